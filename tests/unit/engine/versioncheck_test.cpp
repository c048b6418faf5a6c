// The version check against the engine stand-in and the simulator's
// security state, and the adapter's naming by generation.
#include "enginefixture.h"

#include "engine/engineconstants.h"

using namespace enginetest;

// Adds nothing to its base and exists to give these tests a suite name of their own.
class VersionCheck : public EngineRoad
{
};

// For tests that call the adapter's naming functions and need no running engine. They use just the
// log, so the fixture starts that and nothing more.
class EngineNaming : public ::testing::Test
{
protected:
    void SetUp() override { globaltest::startLog(); }
};

// In state 3 the rows accept 7.4, 7.5, 8 and 9.0 and refuse 7.3. In state 5 they accept 8.1 and
// refuse 7.4 and a bare 8, and the refusal has a result code of its own.
TEST_F(VersionCheck, VersionAndSecurityStateDecide)
{
    struct Case
    {
        QByteArray output; // the whole "-v" output
        int security;       // the simulator's state
        const char *engineVersion;
        int result;
    } cases[] = {
        {"Rukman 7.4.0.12\n", 3, "7.4", EngineVersionAccepted},
        {"Rukman 7.4.0.12\n", 4, "7.4", EngineVersionMismatchInHighSecurity},
        {"Rukman 7.4.0.12\n", 5, "7.4", EngineVersionMismatchInHighSecurity},
        {"Rukman 8.1.0.5\n", 5, "8.1", EngineVersionAccepted},
        {"Rukman 7.3.1.1\n", 3, "7.3", EngineVersionMismatch},
        {"Rukman 8\n", 3, "", EngineVersionAccepted},
        {"Rukman 8\n", 5, "", EngineVersionMismatchInHighSecurity},
        {"Rukman only-letters\n", 3, "", EngineVersionMismatch},
        {"RUKMAN 9.0\n", 3, "9.0", EngineVersionAccepted},
        // The long name missing: as many leading characters are dropped.
        {"Engine 7.5.2\n", 3, "7.5", EngineVersionAccepted},
        // Output after a NUL does not count.
        {QByteArray("Rukman 7.4\0 junk", 16), 3, "7.4", EngineVersionAccepted},
        {"", 3, "", EngineVersionMismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output.toStdString());
        // State and scenario are set before the adapter is made and queried, so that the query
        // meets this row's values.
        setSecurity(c.security);
        scenario({{"versionOutput", QString::fromLatin1(c.output)}});
        // A new adapter for each row, so a version found in one row cannot be mistaken for the
        // result of the next.
        auto adapter = makeAdapter();
        EXPECT_EQ(adapter->checkKIVRUKVersion(), c.result);
        EXPECT_EQ(adapter->getEngineVersion(), QLatin1String(c.engineVersion));
    }
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("RUK version : 7.4.0.12")), 3);
}

TEST_F(EngineNaming, ProductionIsComparedWithoutCase)
{
    for (const char *state : {"Production", "PRODUCTION", "production"})
        EXPECT_TRUE(CKIVRUKAdapter::isVersionAllowedInState(QLatin1String(state), QStringLiteral("7.4"))) << state;
    // Version 8.0 lies just below what these states accept, as 8.1 passes for FIPS further down.
    // An empty state name counts as one of the strict states, not as Production.
    for (const char *state : {"High Security", "HighSecurity", "FIPS", "CNSA", ""})
        EXPECT_FALSE(CKIVRUKAdapter::isVersionAllowedInState(QLatin1String(state), QStringLiteral("8.0"))) << state;
    EXPECT_TRUE(CKIVRUKAdapter::isVersionAllowedInState(QStringLiteral("FIPS"), QStringLiteral("8.1")));
    // An unknown version is refused in a strict state.
    EXPECT_FALSE(CKIVRUKAdapter::isVersionAllowedInState(QStringLiteral("FIPS"), QString()));
}

TEST_F(VersionCheck, UnreadableSecurityStatePasses)
{
    // A state the adapter does not know cannot be read: the gate passes.
    setSecurity(9);
    scenario({{"version", "7.4.0.12"}});
    auto adapter = makeAdapter();
    EXPECT_EQ(adapter->checkKIVRUKVersion(), EngineVersionAccepted);
    // The version is still read and kept when the state is unknown. Letting the gate pass does not
    // skip the query.
    EXPECT_EQ(adapter->getEngineVersion(), QStringLiteral("7.4"));
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Security State in Aro is unknown")), 1);
}

TEST_F(VersionCheck, SlowOrMissingEngineIsAnExecutionError)
{
    // The limit is static and so shared by all adapters. At 200 ms it runs out long before the
    // 5000 ms the engine is told to wait.
    CKIVRUKAdapter::s_versionTimeoutMs = 200;
    for (bool newer : {true, false}) {
        SCOPED_TRACE(newer);
        // Each generation has its own program name and its own error code, so both are installed
        // and tried in turn.
        installEngine(newer);
        scenario({{"versionDelayMs", 5000}});
        auto adapter = makeAdapter();
        EXPECT_EQ(adapter->checkKIVRUKVersion(),
                  newer ? EngineVersionNewerExecutionError : EngineVersionOlderExecutionError);
        // Killed: its start line stands without an end line.
        const QList<QJsonObject> starts = m_engine->journal(QStringLiteral("start"));
        // One start means that a query which ran out of time is not repeated. The second pass
        // expects one as well, so the journal has to begin anew with each installed engine.
        ASSERT_EQ(starts.size(), 1);
        EXPECT_EQ(starts.first().value("argv").toArray().at(1).toString(), QStringLiteral("-v"));
        EXPECT_TRUE(m_engine->journal(QStringLiteral("end")).isEmpty());
        // A killed query must leave the version empty rather than half read.
        EXPECT_EQ(adapter->getEngineVersion(), QString());

        // With the program gone, the same adapter must report the same code: failing to start and
        // running out of time are not told apart.
        QFile::remove(m_engine->program());
        EXPECT_EQ(adapter->checkKIVRUKVersion(),
                  newer ? EngineVersionNewerExecutionError : EngineVersionOlderExecutionError);
    }
}

TEST_F(VersionCheck, QueryRunsTheProgramInItsDirectory)
{
    auto adapter = makeAdapter();
    EXPECT_EQ(adapter->checkKIVRUKVersion(), EngineVersionAccepted);
    const QList<QJsonObject> ends = m_engine->journal(QStringLiteral("end"));
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends.first().value("operation").toString(), QStringLiteral("version"));
    EXPECT_EQ(ends.first().value("program").toString(), kEngineDir + QStringLiteral("/x64/ruk_bin_x64"));
    // The engine has to run in the folder of its own program, not in the caller's working
    // directory.
    EXPECT_EQ(ends.first().value("cwd").toString(), kEngineDir + QStringLiteral("/x64"));
    // Two arguments are the program itself and "-v", so nothing else may be passed along.
    EXPECT_EQ(ends.first().value("argv").toArray().size(), 2);
}

TEST_F(EngineNaming, NamesFollowTheGeneration)
{
    // The two adapters differ in the last argument alone, so each difference checked below comes
    // from the generation.
    CKIVRUKAdapter newer(kEngineDir, kSourceDir, nullptr, false, true);
    CKIVRUKAdapter older(kEngineDir, kSourceDir, nullptr, false, false);
    EXPECT_EQ(newer.getEngineFiles(), vektest::FakeEngine::engineFileNames(true));
    EXPECT_EQ(older.getEngineFiles(), vektest::FakeEngine::engineFileNames(false));
    EXPECT_EQ(newer.engineProgram(), kEngineDir + QStringLiteral("/x64/ruk_bin_x64"));
    EXPECT_EQ(older.engineProgram(), kEngineDir + QStringLiteral("/x64/kivruk_bin_x64"));
    EXPECT_EQ(CKIVRUKAdapter::engineLogDirectory(true), QStringLiteral("/var/log/ruk/localhost"));
    EXPECT_EQ(CKIVRUKAdapter::engineLogDirectory(false), QStringLiteral("/var/kiv/log/localhost"));
    EXPECT_EQ(CKIVRUKAdapter::installDetailsPath(true), QStringLiteral("/var/log/ruk/localhost/RUK_InstallDetails.xml"));
    EXPECT_EQ(CKIVRUKAdapter::installDetailsPath(false),
              QStringLiteral("/var/kiv/log/localhost/KIVRUK_InstallDetails.xml"));
    QString folder;
    EXPECT_TRUE(newer.engineDatabasePaths(false, folder));
    // The folder is answered with its trailing slash, so a caller can append a file name directly.
    EXPECT_EQ(folder, QStringLiteral("/tmp/KIVRUK/"));
    // A new adapter that has checked nothing yet must not report failed dependencies.
    EXPECT_FALSE(newer.hasFailedDependencies());
    EXPECT_TRUE(newer.getFailedDependencyComponents().isEmpty());
}

TEST_F(EngineNaming, BuildFileDecidesTheGeneration)
{
    const QString dir = QStringLiteral("/var/tmp/vek/generation");
    struct Case
    {
        const char *file;
        // The border lies between 799 and 800: ruk799 is false, ruk800 and ruk810 are true. A
        // kivruk740 file and a folder without any build file also give false.
        bool debranded;
    } cases[] = {{"ruk800_b1.txt", true}, {"ruk799_b3.txt", false}, {"kivruk740_b5.txt", false},
                 {"ruk810_b1.txt", true}, {nullptr, false}};
    for (const Case &c : cases) {
        // The folder is emptied for each case. Otherwise the build file of an earlier case would
        // still be there, and the answer could come from either one.
        QDir(dir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir));
        if (c.file) {
            ASSERT_TRUE(vektest::writeFile(dir + QLatin1Char('/') + QLatin1String(c.file), "b"));
        }
        EXPECT_EQ(CKIVRUKAdapter::isRUKDebrandedVersion(dir), c.debranded) << (c.file ? c.file : "none");
    }
    QDir(dir).removeRecursively();
}

TEST_F(EngineNaming, RemovingInstallDetailsAnswersWhetherItStayed)
{
    for (bool newer : {true, false}) {
        const QString path = CKIVRUKAdapter::installDetailsPath(newer);
        // The answer is true when something is still at the path afterwards, so a file that was
        // missing from the start gives false, just like one that was removed.
        EXPECT_FALSE(CKIVRUKAdapter::removeInstallDetailsFile(newer)) << "missing";
        ASSERT_TRUE(vektest::writeFile(path, "<x/>"));
        EXPECT_FALSE(CKIVRUKAdapter::removeInstallDetailsFile(newer));
        EXPECT_FALSE(QFile::exists(path));
        // A directory in its place cannot be removed as a file.
        ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inner")));
        // The non-empty directory survives the attempt, and that is the case which answers true.
        EXPECT_TRUE(CKIVRUKAdapter::removeInstallDetailsFile(newer));
        // Cleared by hand, since the call under test leaves it in place and later tests may need a
        // file at this path.
        QDir(path).removeRecursively();
    }
}
