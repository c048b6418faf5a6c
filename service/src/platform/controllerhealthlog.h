#pragma once
// The audit log's health-log interface over the controller client library.
//
// It holds the channel module for as long as the health-log library is in use,
// so the audit log works before any controller session exists and the
// session's own module release never closes the health-log channel under it.
#include "global/healthlogclient.h"

class CControllerHealthLog : public CHealthLogClient
{
public:
    CControllerHealthLog() = default;
    ~CControllerHealthLog() override;

    int InitBlackboxLibrary() override;
    void TerminateBlackboxLibrary() override;
    int AllocateBlackboxClass(const char *className) override;
    int RegisterBlackboxFeeder(const char *feederName, int classNumber, quint32 flags, quint32 recordSize,
                               quint32 *handle) override;
    int UnregisterBlackboxFeeder(quint32 handle) override;
    int SetBlackboxFeederCode(quint32 handle, quint32 code) override;
    int DescribeBlackboxCode(quint32 handle, quint32 size, const unsigned char *descriptors) override;
    int DescribeBlackboxField(quint32 handle, quint32 size, const unsigned char *descriptors) override;
    int LogBlackboxData(quint32 handle, const unsigned char *data, quint32 size) override;

    // Registers a new instance as the audit log's health-log client.
    static void install();

private:
    int m_held = 0; // InitBlackboxLibrary calls not yet terminated
};
