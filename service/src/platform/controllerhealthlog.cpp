/*
 * Forwards the audit log's health-log calls to library functions of the same names and adds two
 * things: a hold on the channel module, counted in m_held around each init and terminate pair, and
 * a bound on sizes that travel as int. install() makes a new instance the client, and the
 * destructor gives back the holds still open.
 */
#include "controllerhealthlog.h"

#include "channel/pask.h"
#include "healthlog/healthlog.h"

#include <QSharedPointer>

#include <climits>

namespace {

// Sizes above INT_MAX would turn negative in the library's int arguments.
int boundedSize(quint32 size)
{
    // 0x7FFFFFFF passes unchanged, while 0x80000000 becomes -1.
    return size > static_cast<quint32>(INT_MAX) ? -1 : static_cast<int>(size);
}

} // namespace

CControllerHealthLog::~CControllerHealthLog()
{
    // Each pass lowers m_held by one, so the loop ends.
    while (m_held > 0)
        TerminateBlackboxLibrary();
}

void CControllerHealthLog::install()
{
    CHealthLogClient::setInstance(QSharedPointer<CControllerHealthLog>::create());
}

int CControllerHealthLog::InitBlackboxLibrary()
{
    PaskInitialize(nullptr);
    // Counted whatever the library call below answers, because PaskInitialize has already been
    // called and needs its PaskTerminate.
    ++m_held;
    return ::InitBlackboxLibrary() ? 1 : 0;
}

void CControllerHealthLog::TerminateBlackboxLibrary()
{
    // A surplus call is ignored, so it releases no hold taken elsewhere.
    if (m_held <= 0)
        return;
    --m_held;
    ::TerminateBlackboxLibrary();
    // Reverse order of the init: the library closes while the channel module is still held.
    PaskTerminate();
}

int CControllerHealthLog::AllocateBlackboxClass(const char *className)
{
    return ::AllocateBlackboxClass(className);
}

int CControllerHealthLog::RegisterBlackboxFeeder(const char *feederName, int classNumber, quint32 flags,
                                                 quint32 recordSize, quint32 *handle)
{
    return ::RegisterBlackboxFeeder(feederName, classNumber, flags, boundedSize(recordSize), handle);
}

int CControllerHealthLog::UnregisterBlackboxFeeder(quint32 handle)
{
    return ::UnregisterBlackboxFeeder(handle);
}

int CControllerHealthLog::SetBlackboxFeederCode(quint32 handle, quint32 code)
{
    return ::SetBlackboxFeederCode(handle, code);
}

int CControllerHealthLog::DescribeBlackboxCode(quint32 handle, quint32 size, const unsigned char *descriptors)
{
    return ::DescribeBlackboxCode(handle, boundedSize(size), descriptors);
}

int CControllerHealthLog::DescribeBlackboxField(quint32 handle, quint32 size, const unsigned char *descriptors)
{
    return ::DescribeBlackboxField(handle, boundedSize(size), descriptors);
}

int CControllerHealthLog::LogBlackboxData(quint32 handle, const unsigned char *data, quint32 size)
{
    return ::LogBlackboxData(handle, data, size);
}
