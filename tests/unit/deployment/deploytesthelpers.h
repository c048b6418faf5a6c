#pragma once
// The deploy executor's fixture: the agent's stack over the simulator, stub
// executors that answer scripted results (and may change the request while
// they run), a security utility with scripted answers, and readers of what
// the state writer left in Settings.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QSharedPointer>

#include <functional>

#include <sys/mount.h>

#include "../namespaces/metadatafixture.h"
#include "agentdocuments.h"
#include "testhelpers.h"
#include "commands/commandexecutor.h"
#include "deployment/installcommandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "engine/securityutility.h"
#include "global/logger.h"
#include "global/messageids.h"

namespace deploytest {

class StubExecutor : public CCommandExecutor
{
public:
    explicit StubExecutor(int result, std::function<void()> onRun = nullptr)
        : CCommandExecutor(true, true, nullptr), result(result), m_onRun(std::move(onRun))
    {
    }
    int execute() override
    {
        ++runs;
        if (m_onRun)
            m_onRun();
        return result;
    }
    bool isCommandAllowed() override { return true; }
    int result;
    int runs = 0;

private:
    std::function<void()> m_onRun;
};

class StubSecurity : public CSecurityUtility
{
public:
    int verifyComponents(const QString &) override { return 0; }
    int checkRpmSignature(const QString &path) override
    {
        checked << path;
        return rpm;
    }
    int verifyEngineFiles(const QString &) override
    {
        ++engineChecks;
        return engine;
    }
    int importKnownKeys() override { return 0; }
    int checkKnownSignerKey(const QString &) override { return signer; }
    int rpm = 0;
    int signer = 0;
    int engine = 0;
    int engineChecks = 0;
    QStringList checked;
};

inline const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");

class DeployTest : public metadatatest::MetadataTest
{
protected:
    // The gate looks at every process of the host for the engine's service:
    // the cases run in a copy of the binary in a PID namespace of its own
    // (started by the RunsInItsOwnPidNamespace case of each binary; run
    // alone they skip), where no other test's stand-in can be seen.
    void SetUp() override
    {
        if (!vektest::insideOwnPidNamespace())
            GTEST_SKIP() << "runs inside its own PID namespace only";
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
        stage = QSharedPointer<StubExecutor>::create(34);
        reboot = QSharedPointer<StubExecutor>::create(0);
        registrar = QSharedPointer<StubExecutor>::create(0);
        verify = QSharedPointer<StubExecutor>::create(34);
        security = QSharedPointer<StubSecurity>::create();
        setKivvek("StagingDirectory", kStaging);
        setKivvek("Mode", QStringLiteral("ondemand"));
        setSettings("OperationMode", QStringLiteral("Online"));
        setSettings("RequestStatus", QStringLiteral("Staged"));
        setSettings("UpdateSubOperationAllowed", QStringLiteral("Ignore"));
    }

    void TearDown() override
    {
        allowStateWrites();
        MetadataTest::TearDown();
    }
    // From here on no request state can be written, while it can still be
    // read: the controller refuses the Settings writes and the local record
    // is a read-only mount of itself (in the test's own mount namespace).
    void refuseStateWrites()
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("write_fault"),
                               {{"path", metadatatest::kSettingsPath}, {"status", 500}, {"count", 0}}));
        const QByteArray path = QFile::encodeName(CRecordFile::path(QStringLiteral("CVEKSettingsData")));
        ASSERT_EQ(::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr), 0);
        m_blockedRecord = QString::fromLocal8Bit(path);
        ASSERT_EQ(::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }
    void allowStateWrites()
    {
        if (!m_blockedRecord.isEmpty())
            ::umount2(QFile::encodeName(m_blockedRecord).constData(), MNT_DETACH);
        m_blockedRecord.clear();
    }

    void setKivvek(const char *key, const QString &value)
    {
        ASSERT_EQ(m_metadata->setString(QStringLiteral("KIVVEK"), QLatin1String(key), value), 0) << key;
    }
    void setSettings(const char *key, const QString &value)
    {
        ASSERT_EQ(m_metadata->setString(QStringLiteral("Settings"), QLatin1String(key), value), 0) << key;
    }
    // Records of any level holding `text`.
    int logged(const QString &text)
    {
        int n = 0;
        for (int level : {LOG_INFO, LOG_WARN, LOG_ERROR, LOG_DEBUG})
            n += logLines(level, text);
        return n;
    }
    QString kivvek(const char *key) { return m_metadata->getString(QStringLiteral("KIVVEK"), QLatin1String(key)); }
    QString settings(const char *key)
    {
        return m_metadata->getString(QStringLiteral("Settings"), QLatin1String(key));
    }
    // The message ids of AdditionalMessageIDs, empty ones left out.
    QStringList additionalIds()
    {
        return CVEKMetadataInterface::collectMessageIDs(
            m_metadata->getObjectList(QStringLiteral("Settings"), QStringLiteral("AdditionalMessageIDs")));
    }
    QStringList additionalArgs(int code)
    {
        QString full;
        CGlobal::fullMessageId(code, full);
        for (const HSharedPtr &r :
             m_metadata->getObjectList(QStringLiteral("Settings"), QStringLiteral("AdditionalMessageIDs")))
            if (r->getString(QStringLiteral("MessageID"), nullptr) == full)
                return r->getStringList(QStringLiteral("MessageArgs"), nullptr);
        return {};
    }
    static QString fullId(int code)
    {
        QString full;
        CGlobal::fullMessageId(code, full);
        return full;
    }

    QSharedPointer<CInstallCommandExecutor> build(bool rebootAfterDeploy, bool offline, bool automode = false)
    {
        return QSharedPointer<CInstallCommandExecutor>::create(automode, true, m_metadata.get(), m_adapter.get(),
                                                               m_nyr.get(), stage, reboot, registrar, verify, security,
                                                               rebootAfterDeploy, offline,
                                                               &CCommandExecutorFactory::buildConfigBackupExecutor);
    }

    // A system inventory of these component file names.
    void seedInventory(const QStringList &files)
    {
        writeRecordFile(QStringLiteral("CSystemInventory"),
                        vektest::withMembers(recordFile(QStringLiteral("CSystemInventory")),
                                             vektest::stagedSystemInventory(files)));
    }

    QSharedPointer<StubExecutor> stage, reboot, registrar, verify;
    QSharedPointer<StubSecurity> security;
    QString m_blockedRecord;
};

// Runs every other case of the binary in its own PID namespace.
inline void runIsolated(int expectedPassed)
{
    QByteArray out, err;
    const int rc = vektest::runInOwnPidNamespace(QStringLiteral("*:-DeployIsolation.*"), &out, &err);
    EXPECT_EQ(rc, 0) << out.constData() << err.constData();
    EXPECT_TRUE(out.contains(QByteArray("[  PASSED  ] ") + QByteArray::number(expectedPassed) + " tests."))
        << out.constData() << err.constData();
}

} // namespace deploytest
