#pragma once
// The START and STOP executors over the whole stack: the real adapter,
// namespace cache and local records against the controller simulator (a
// registered generation-5 controller in Production), a service manager that
// answers from a script, the waits injected, and the audit records caught on
// a syslog socket of the case's own and in the simulator's health log.
#include "../namespaces/metadatafixture.h"
#include "servicetesthelpers.h"
#include "privatesyslog.h"

#include "application/kivtoolsapplication.h"
#include "global/auditlog.h"
#include "global/healthlogclient.h"
#include "platform/controllerhealthlog.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace servicecommandtest {

using vektest::PrivateSyslog;

// A service manager that answers getServiceStatus from a script (the last
// answer repeats) and counts the requests.
class ScriptedServiceManager : public CKIVToolsServiceManager
{
public:
    explicit ScriptedServiceManager(QList<int> statuses) : m_statuses(std::move(statuses)) {}
    int getServiceStatus() override
    {
        ++statusCalls;
        return m_statuses.size() > 1 ? m_statuses.takeFirst() : m_statuses.value(0, ServiceStopped);
    }
    int startService() override
    {
        ++startCalls;
        return startResult;
    }
    int stopService() override
    {
        ++stopCalls;
        return stopResult;
    }
    int installService(const QString &) override { return 0; }
    int uninstallService() override { return 0; }
    bool isSystemdDistribution() override { return false; }

    int startResult = 0;
    int stopResult = 0;
    int statusCalls = 0;
    int startCalls = 0;
    int stopCalls = 0;

private:
    QList<int> m_statuses;
};

// The waits of waitMilliseconds, recorded; none of them sleeps unless a case
// gives it something to wait for.
inline QList<long> g_waits;
inline std::function<void()> g_duringWait;
inline int recordWait(const struct timespec *request, struct timespec *)
{
    g_waits << long(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    if (g_duringWait)
        g_duringWait();
    return 0;
}

class ServiceCommandTest : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.isValid());
        ASSERT_TRUE(m_syslog.start(m_scratch.path())) << std::strerror(errno);
        CSyslogWriter::setInstance({});
        MetadataTest::SetUp();
        CControllerHealthLog::install();
        registerAgent();
        g_waits.clear();
        g_duringWait = nullptr;
        CKIVTOOLSApplication::setSleepFunction(&recordWait);
    }
    void TearDown() override
    {
        CKIVTOOLSApplication::setSleepFunction(nullptr);
        g_duringWait = nullptr;
        // The audit objects go with the logger, before the health log does.
        CGlobal::closeGlobalLogger();
        CHealthLogClient::setInstance({});
        CSyslogWriter::setInstance({});
        MetadataTest::TearDown();
    }

    // Local settings as the verbs read them.
    void setLocal(const char *recordClass, const char *key, const QString &value)
    {
        ASSERT_EQ(m_store->setString(QLatin1String(recordClass), QLatin1String(key), value), 0);
    }
    void setLocalBool(const char *recordClass, const char *key, bool value)
    {
        ASSERT_EQ(m_store->setBool(QLatin1String(recordClass), QLatin1String(key), value), 0);
    }
    void setRequestState(const QString &requestStatus, bool selfUpdate = false, const QString &mode = "autostage")
    {
        setLocal("CVEKSettingsData", "RequestStatus", requestStatus);
        setLocalBool("CVEKData", "IsSelfUpdate", selfUpdate);
        setLocal("CVEKData", "Mode", mode);
    }

    // What `body` printed, as lines.
    static QStringList printed(const std::function<void()> &body)
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        body();
        std::fflush(stdout);
        return QString::fromStdString(testing::internal::GetCapturedStdout()).split('\n', Qt::SkipEmptyParts);
    }

    // The health-log records the simulator received that hold `text`.
    int healthLogRecordsHolding(const QString &text)
    {
        int n = 0;
        for (const QJsonObject &e : m_sim->journal(QStringLiteral("healthlog")))
            n += QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)).contains(text);
        return n;
    }

    globaltest::ScratchDir m_scratch;
    PrivateSyslog m_syslog;
};

} // namespace servicecommandtest
