// The stage run's component analysis driven as a phase, over the agent's
// stack against the simulator, with hand-made bundle folders and the stage
// timer on a clock of the case's own: which copy comes before the analysis,
// the outcomes that need no engine run (DirectDeploy, the staging budget, a
// bundle without components, a failed Settings read) and the Staged decision
// with its self-update values and the higher-mode hint.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "../namespaces/metadatafixture.h"
#include "engine/securityutility.h"
#include "global/messageids.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/stagecommandexecutor.h"
#include "records/stagingdirectorypolicy.h"
#include "stagingtesthelpers.h"

namespace {

const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");

class TestStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    using CStageCommandExecutor::analyseComponents;
    using CStageCommandExecutor::StageRun;
};

// A security utility whose component check answers what the case says.
class ScriptedSecurity : public CSecurityUtility
{
public:
    int verifyComponents(const QString &) override
    {
        ++checks;
        return answer;
    }
    int checkRpmSignature(const QString &) override { return 0; }
    int verifyEngineFiles(const QString &) override { return 0; }
    int importKnownKeys() override { return 0; }
    int checkKnownSignerKey(const QString &) override { return 0; }
    int answer = 0;
    int checks = 0;
};

qint64 g_now = 0;
qint64 fixedNow()
{
    return g_now;
}

struct Row
{
    const char *name;
    bool directDeploy;
    QStringList installSet;
    bool newEngine;
    qint64 elapsedMs;
    bool resultsStepFollows;
    int result;
    const char *requestStatus;
    const char *mode = "ondemand";
    const char *subOperation = "";
    bool withComponents = true;
    bool noAdapter = false; // the Settings read fails
};

class Analysis : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
        m_savedSleep = CGlobal::sleepFunction();
        CGlobal::setSleepFunction(&stagingtest::recordWait);
        CGlobal::s_stageTimer.m_clock = &fixedNow;
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), kStaging);
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
        engine = scratch.file(QStringLiteral("packages"));
    }
    void TearDown() override
    {
        CGlobal::setSleepFunction(m_savedSleep);
        CGlobal::s_stageTimer.m_clock = nullptr;
        CGlobal::s_stageTimer.invalidate();
        QDir(kStaging).removeRecursively();
        MetadataTest::TearDown();
    }
    void put(const QString &relative)
    {
        const QString path = engine + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(vektest::writeFile(path, "x"));
    }
    void setInstallSet(const QStringList &names)
    {
        HIntentList list;
        for (const QString &n : names) {
            HSharedPtr r(new CHIntent());
            r->setString(QStringLiteral("InstallComponent"), n);
            list << r;
        }
        ASSERT_EQ(m_metadata->setObjectList(SETTINGS_NAMESPACE, QStringLiteral("InstallSet"), list), 0);
    }
    std::unique_ptr<TestStage> make(bool noAdapter = false)
    {
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, false, m_metadata.get(), true, false));
        security = new ScriptedSecurity();
        return std::make_unique<TestStage>(false, true, noAdapter ? nullptr : m_adapter.get(), m_metadata.get(),
                                           clear, QSharedPointer<CSecurityUtility>(security), false, false);
    }
    // A run as the engine preparation leaves it, the stage timer just
    // started.
    void prepare(TestStage::StageRun &run, bool newEngine)
    {
        g_now = 10000000;
        CGlobal::s_stageTimer.startMsAgo(0);
        run.stagingDirectory = kStaging;
        run.engineFolder = engine;
        run.engineRoot = engine;
        run.newEngine = newEngine;
    }
    int lines(int level, const QString &text)
    {
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    QString settings(const char *key) { return m_metadata->getString(SETTINGS_NAMESPACE, QLatin1String(key)); }

    globaltest::ScratchDir scratch;
    QString engine;
    ScriptedSecurity *security = nullptr;
    CGlobal::SleepFunction m_savedSleep = nullptr;
    int m_logStart = 0;
};

TEST_F(Analysis, OutcomesWithoutAnEngineRun)
{
    const std::vector<Row> rows = {
        {"DirectDeploy stages the install set", true, {"comp1.rpm", "COMP1.RPM", "x*.rpm"}, true, 0, true, 34,
         "Staged"},
        {"DirectDeploy in autostage with StageDeploy", true, {"comp1.rpm"}, true, 0, true, 83, "Staged", "AutoStage",
         "StageDeploy"},
        {"DirectDeploy in autodeploy with StageDeploy", true, {"comp1.rpm"}, true, 0, true, 34, "Staged",
         "autodeploy", "StageDeploy"},
        {"DirectDeploy with an empty install set: nothing applies", true, {}, true, 0, true, 34, "Activated"},
        {"DirectDeploy whose Settings read fails", true, {"comp1.rpm"}, true, 0, false, 45, "StageFailed",
         "ondemand", "", true, true},
        {"exactly five minutes left: no engine", false, {}, true, 6900000, false, 55, "StageFailed"},
        {"a bundle without components (older engine, full copy)", false, {}, false, 0, false, 34, "Activated",
         "ondemand", "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(engine).removeRecursively();
        QDir(kStaging).removeRecursively();
        CStagingDirectoryPolicy::prepareDirectory(kStaging);
        put(QStringLiteral("bp0001.xml"));
        if (row.withComponents) {
            put(QStringLiteral("comp1.rpm"));
            put(QStringLiteral("comp1.compsig"));
            put(QStringLiteral("comp1_conf/a.ini"));
        }
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
        m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("DirectDeploy"), row.directDeploy);
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("Mode"), QLatin1String(row.mode));
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"),
                              QLatin1String(row.subOperation));
        setInstallSet(row.installSet);
        m_logStart = globaltest::logText().size();
        auto stage = make(row.noAdapter);
        TestStage::StageRun run;
        prepare(run, row.newEngine);
        CGlobal::s_stageTimer.startMsAgo(row.elapsedMs);
        EXPECT_EQ(stage->analyseComponents(run), row.resultsStepFollows);
        EXPECT_EQ(run.result, row.result);
        EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.requestStatus));
        EXPECT_EQ(security->checks, 0);
        if (row.result == 34 && QLatin1String(row.requestStatus) == QLatin1String("Staged")) {
            // Logged, then shown (and so logged) by the state writer.
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Staged %1 components to [%2]")
                                          .arg(row.installSet.size())
                                          .arg(kStaging)),
                      2);
            EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/comp1.rpm")));
            EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/comp1.compsig")));
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("ISSELFUPDATE=0 VEKCOMPNAME=")), 1);
        }
        if (row.elapsedMs == 6900000) {
            EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("TimeOut occured; total time elapsed = 115 minutes")), 1);
        }
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Analyzing applicable components...")),
                  row.resultsStepFollows || row.result == 55 ? 1 : 0);
    }
}

TEST_F(Analysis, ComponentSignatureFailureBeforeTheAnalysisEmptiesTheFolder)
{
    CStagingDirectoryPolicy::prepareDirectory(kStaging);
    put(QStringLiteral("bp0001.xml"));
    put(QStringLiteral("comp1.rpm"));
    auto stage = make();
    security->answer = 1;
    TestStage::StageRun run;
    prepare(run, false); // the older engine online, no database: the copy comes first
    run.engineReady = true;
    m_logStart = globaltest::logText().size();
    EXPECT_FALSE(stage->analyseComponents(run));
    EXPECT_EQ(run.result, 80);
    EXPECT_FALSE(run.engineReady);
    EXPECT_EQ(security->checks, 1);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/comp1.rpm")));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Successfully cleared staging directory after component signature")), 1);
}

TEST_F(Analysis, SelfDiscoveryCleanUpSparesTheInstallSet)
{
    CStagingDirectoryPolicy::prepareDirectory(kStaging);
    put(QStringLiteral("bp0001.xml"));
    put(QStringLiteral("sd1.rpm"));
    put(QStringLiteral("sd1_conf/a.ini"));
    put(QStringLiteral("sd2.rpm"));
    put(QStringLiteral("sd2_conf/a.ini"));
    m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("DirectDeploy"), true);
    setInstallSet({QStringLiteral("SD1.*"), QStringLiteral("sd2.rpm")});
    auto stage = make();
    TestStage::StageRun run;
    prepare(run, false);
    run.bundleDatabase = true;
    run.selfDiscoveryComponents = QStringList{QStringLiteral("sd1.rpm"), QStringLiteral("other.rpm")};
    QDir().mkpath(kStaging + QStringLiteral("/db"));
    EXPECT_TRUE(stage->analyseComponents(run));
    EXPECT_EQ(run.result, 34);
    // The install set's files stay; the bundle XML and the database go.
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/sd1.rpm")));
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/sd1_conf/a.ini")));
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/sd2.rpm")));
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/bp0001.xml")));
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/db")));
    // Checked before the analysis and after the copy.
    EXPECT_EQ(security->checks, 2);
}

TEST_F(Analysis, DirectDeployOwnNameOutsideTheFolderRemovesNothing)
{
    CStagingDirectoryPolicy::prepareDirectory(kStaging);
    put(QStringLiteral("bp0001.xml"));
    put(QStringLiteral("comp1.rpm"));
    const QString victim = QStringLiteral("/opt/vek/bin/vek");
    ASSERT_TRUE(vektest::writeFile(victim, "agent"));
    m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("DirectDeploy"), true);
    m_metadata->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), true);
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("VEKCompName"), QStringLiteral("../../bin/vek"));
    setInstallSet({QStringLiteral("comp1.rpm")});
    auto stage = make();
    TestStage::StageRun run;
    prepare(run, true);
    EXPECT_TRUE(stage->analyseComponents(run));
    EXPECT_TRUE(QFileInfo::exists(victim));
    EXPECT_FALSE(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
    EXPECT_EQ(run.result, 34);
}

} // namespace
