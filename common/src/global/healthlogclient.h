#pragma once
// The controller's health-log operations as the audit log needs them.
//
// The controller client library lives above the common library, so the service
// layer registers an adapter over its health-log API at start. Until one is
// registered the health log counts as unreachable: the audit log then behaves as
// for a channel that cannot be opened, and syslog still receives every event.
#include <QSharedPointer>
#include <QtGlobal>

class CHealthLogClient
{
public:
    virtual ~CHealthLogClient() = default;

    // Nonzero when the channel is open; calls are counted.
    virtual int InitBlackboxLibrary() = 0;
    virtual void TerminateBlackboxLibrary() = 0;
    // Class number, or -1.
    virtual int AllocateBlackboxClass(const char *className) = 0;
    // 0 with *handle set, a controller result code, or -1.
    virtual int RegisterBlackboxFeeder(const char *feederName, int classNumber, quint32 flags,
                                       quint32 recordSize, quint32 *handle) = 0;
    virtual int UnregisterBlackboxFeeder(quint32 handle) = 0;
    virtual int SetBlackboxFeederCode(quint32 handle, quint32 code) = 0;
    // `size` bytes of 96-byte descriptor blocks.
    virtual int DescribeBlackboxCode(quint32 handle, quint32 size, const unsigned char *descriptors) = 0;
    // As above; 5 means the feeder handle is no longer valid.
    virtual int DescribeBlackboxField(quint32 handle, quint32 size, const unsigned char *descriptors) = 0;
    // One record of at most 976 bytes under the feeder's current code.
    virtual int LogBlackboxData(quint32 handle, const unsigned char *data, quint32 size) = 0;

    // Registry: the service layer sets the client at start; null unregisters.
    static void setInstance(const QSharedPointer<CHealthLogClient> &client);
    static QSharedPointer<CHealthLogClient> instance();
};
