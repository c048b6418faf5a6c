// The executor factory: ids without a branch, the controller-queued update
// outside its mode, ids whose executors this build lacks, and the parameter
// tests its branches use.
#include "commands/commandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"

#include "commandtesthelpers.h"
#include "namespaces/nyrinterface.h"
#include "settings/addcertificatecommandexecutor.h"
#include "settings/configurecommandexecutor.h"
#include "settings/deletecertificatecommandexecutor.h"
#include "settings/importkeyscommandexecutor.h"
#include "staging/highsecurityofflinedeploycommandexecutor.h"

#include <climits>
#include <stdexcept>

using commandtest::logRecordsSince;

namespace {

class HeldExecutor : public CCommandExecutor
{
public:
    HeldExecutor() : CCommandExecutor(false, false, nullptr) {}
    int execute() override { return 0; }
};

HSharedPtr record(const char *name, const char *value = "")
{
    HSharedPtr r(new CHIntent());
    r->setString(QStringLiteral("parameter_name"), QString::fromLatin1(name));
    r->setString(QStringLiteral("parameter_value"), QString::fromLatin1(value));
    r->setInt(QStringLiteral("parameter_index"), -1);
    return r;
}

class Factory : public ::testing::Test
{
protected:
    void SetUp() override { commandtest::startLog(); }
    // A factory of the command run (or of the queued update). Of the
    // application's objects only the controller interface is asked (by
    // STATUS), and only for its update mode.
    CCommandExecutorFactory make(bool queued)
    {
        return CCommandExecutorFactory(nullptr, nullptr, &nyr, false, false, false, queued);
    }
    CNYRInterface nyr{nullptr, false, false};
    QSharedPointer<CCommandExecutor> held{new HeldExecutor()};
};

} // namespace

TEST_F(Factory, IdsWithoutABranchThrowAndLeaveTheExecutor)
{
    for (int id : {0, 24, 29, 100, -1, INT_MIN, INT_MAX}) {
        for (bool queued : {false, true}) {
            CCommandExecutorFactory factory = make(queued);
            QSharedPointer<CCommandExecutor> executor = held;
            HIntentList parameters{record("serversettings")};
            try {
                factory.createExecutor(id, parameters, executor, false);
                ADD_FAILURE() << "id " << id << " must throw";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Failed to initialize command execution object; unsupported command") << id;
            }
            EXPECT_EQ(executor, held) << id;
            EXPECT_FALSE(CCommandExecutorFactory::hasBranch(id)) << id;
        }
    }
}

TEST_F(Factory, QueuedUpdateOutsideItsModeBuildsNothingAndSaysNothing)
{
    CCommandExecutorFactory factory = make(false);
    QSharedPointer<CCommandExecutor> executor = held;
    HIntentList parameters{record("vekreturncode", "0")};
    const int mark = commandtest::logRecords().size();
    EXPECT_FALSE(factory.createExecutor(CommandAroQueuedUpdate, parameters, executor, false));
    EXPECT_EQ(executor, held);
    EXPECT_TRUE(logRecordsSince(mark).isEmpty());
    EXPECT_EQ(parameters.size(), 1);
}

TEST_F(Factory, IdsWhoseExecutorsAreNotBuiltAnswerFalseWithOneErrorLine)
{
    struct Case
    {
        int id;
        bool queued;
    };
    std::vector<Case> cases;
    for (int id = 1; id <= 28; ++id) {
        // 24 has no branch; 25 outside its mode is answered without a line;
        // STOP, START and VERSION are built (commands/servicebranches_test.cpp),
        // STATUS too outside the cloud-managed mode
        // (application/statuscommandexecutor_test.cpp), REGISTER,
        // DEREGISTER, ACTIVATE and VERIFY (deployment/lifecyclebranches_test.cpp),
        // SET (settings/setcommandexecutor_test.cpp), HELP,
        // EXPORTCONFIG and CLEARAROCREDS (settings/smallverbs_test.cpp),
        // CLEARSTAGING (settings/clearstagingdirectorycommandexecutor_test.cpp),
        // STAGE too (its clear-staging executor needs the metadata interface;
        // the update-mode end-to-end cases build it), IMPORTKEYS and the
        // certificate verbs and CONFIGURE (below), the two imports
        // (settings/importconfigcommandexecutor_test.cpp), DEPLOY, DEPLOYREBOOT
        // and the scheduled deploy (commands/deploybranches_test.cpp, their
        // queued forms too), DEPLOYFINISH, the recover chain and ISSELFUPDATE
        // (deployment/deployfinishbranches_test.cpp); in the queued-update
        // mode 25 and DEPLOYFINISH too (taskqueue/queuedupdatebranches_test.cpp).
        if (id != CommandUnused24 && id != CommandAroQueuedUpdate && id != CommandVersion && id != CommandStop
            && id != CommandStart && id != CommandStatus && id != CommandRegister && id != CommandDeregister
            && id != CommandActivate && id != CommandVerify && id != CommandSet && id != CommandHelp
            && id != CommandExportConfig
            && id != CommandClearAroCreds && id != CommandClearStaging && id != CommandStage
            && id != CommandImportKeys && id != CommandAddCertificate && id != CommandClearCertificate
            && id != CommandDeploy && id != CommandDeployReboot && id != CommandScheduledDeploy
            && id != CommandDeployFinish && id != CommandRecover && id != CommandIsSelfUpdate
            && id != CommandConfigure && id != CommandImportConfig && id != CommandImportConfigFromZab)
            cases.push_back({id, false});
    }
    // Every id with a branch has its executors now: an id added to the
    // factory's branches without them shows up here.
    EXPECT_TRUE(cases.empty());
    for (const Case &c : cases) {
        CCommandExecutorFactory factory = make(c.queued);
        QSharedPointer<CCommandExecutor> executor = held;
        HIntentList parameters;
        const int mark = commandtest::logRecords().size();
        EXPECT_FALSE(factory.createExecutor(c.id, parameters, executor, true)) << c.id;
        EXPECT_EQ(executor, held) << c.id;
        const QList<commandtest::LogRecord> records = logRecordsSince(mark);
        ASSERT_EQ(records.size(), 1) << c.id;
        EXPECT_EQ(records[0].level, QStringLiteral("ERROR"));
        EXPECT_EQ(records[0].message, QStringLiteral("No executor for command %1 in this build").arg(c.id));
    }
}

// IMPORTKEYS and the two certificate verbs: one lone executor each, built
// quietly, with the factory's output flags.
TEST_F(Factory, ImportKeysAndCertificateVerbsBuildTheirLoneExecutors)
{
    for (int id : {int(CommandImportKeys), int(CommandAddCertificate), int(CommandClearCertificate)}) {
        CCommandExecutorFactory factory(nullptr, nullptr, &nyr, false, false, true, false);
        QSharedPointer<CCommandExecutor> executor = held;
        HIntentList parameters{record("IMPORTKEYS", "/tmp")};
        const int mark = commandtest::logRecords().size();
        ASSERT_TRUE(factory.createExecutor(id, parameters, executor, false)) << id;
        EXPECT_TRUE(logRecordsSince(mark).isEmpty()) << id;
        EXPECT_TRUE(executor->isSilent()) << id;
        if (id == CommandImportKeys)
            EXPECT_TRUE(dynamic_cast<CImportKeysCommandExecutor *>(executor.data()));
        else if (id == CommandAddCertificate)
            EXPECT_TRUE(dynamic_cast<CAddCertificateCommandExecutor *>(executor.data()));
        else
            EXPECT_TRUE(dynamic_cast<CDeleteCertificateCommandExecutor *>(executor.data()));
    }
}

// CONFIGURE alone, with the factory's offline flag and "serversettings" in
// any case: outside the offline environment it refuses at once.
TEST_F(Factory, ConfigureBuildsItsLoneExecutorWithTheOfflineFlag)
{
    for (bool offline : {false, true}) {
        CCommandExecutorFactory factory(nullptr, nullptr, &nyr, false, offline, false, false);
        QSharedPointer<CCommandExecutor> executor = held;
        HIntentList parameters{record("OPTIONS", "BIOS"), record("ServerSettings")};
        ASSERT_TRUE(factory.createExecutor(CommandConfigure, parameters, executor, false)) << offline;
        ASSERT_TRUE(dynamic_cast<CConfigureCommandExecutor *>(executor.data())) << offline;
        EXPECT_EQ(executor->isCommandAllowed(), offline);
    }
}

// DEPLOY with "offlinehighsecurity" anywhere builds the offline deploy alone,
// with the factory's offline flag.
TEST_F(Factory, DeployOfTheOfflineEnvironment)
{
    const QString gate = QStringLiteral("This command is not supported; it is supported only in offline mode");
    for (bool offline : {false, true}) {
        // No metadata interface: building it must write nothing.
        CCommandExecutorFactory factory(nullptr, nullptr, &nyr, false, offline, false, false);
        QSharedPointer<CCommandExecutor> executor = held;
        HIntentList parameters{record("noautoverify"), record("OfflineHighSecurity")};
        const int mark = commandtest::logRecords().size();
        ASSERT_TRUE(factory.createExecutor(CommandDeploy, parameters, executor, false)) << offline;
        ASSERT_TRUE(dynamic_cast<CHighSecurityOfflineDeployCommandExecutor *>(executor.data())) << offline;
        EXPECT_TRUE(logRecordsSince(mark).isEmpty());
        if (!offline) {
            // The gate shows which flag it was given.
            EXPECT_EQ(executor->execute(), 1);
            const QList<commandtest::LogRecord> records = logRecordsSince(mark);
            ASSERT_EQ(records.size(), 1);
            EXPECT_EQ(records[0].message, gate);
        }
    }
}

TEST_F(Factory, ParameterTests)
{
    struct Case
    {
        HIntentList parameters;
        bool anyServerSettings;
        bool firstShort;
        QString returnCode; // with the fallback "1"
        bool noAutoVerify;
        bool offlineHighSecurity;
    };
    const std::vector<Case> cases = {
        {{}, false, false, "1", false, false},
        {{record("short")}, false, true, "1", false, false},
        {{record("SHORT")}, false, true, "1", false, false},
        {{record("x"), record("short")}, false, false, "1", false, false},
        {{record("serversettings")}, true, false, "1", false, false},
        {{record("stage"), record("ServerSettings")}, true, false, "1", false, false},
        {{record("VEKRETURNCODE", " 3 ")}, false, false, "3", false, false},
        {{record("vekreturncode", "")}, false, false, "", false, false},
        {{record("x"), record("vekreturncode", "3")}, false, false, "1", false, false},
        {{record("simulate"), record("offlinehighsecurity"), record("NOAUTOVERIFY")}, false, false, "1", true, true},
        {{record("noautoverify")}, false, false, "1", true, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(CCommandExecutorFactory::anyRecordNamed(c.parameters, QStringLiteral("serversettings")),
                  c.anyServerSettings) << i;
        EXPECT_EQ(CCommandExecutorFactory::firstRecordNamed(c.parameters, QStringLiteral("short")), c.firstShort) << i;
        EXPECT_EQ(CCommandExecutorFactory::returnCodeOf(c.parameters, QStringLiteral("1")), c.returnCode) << i;
        bool noAutoVerify = false, offlineHighSecurity = false;
        CCommandExecutorFactory::scanDeployParameters(c.parameters, noAutoVerify, offlineHighSecurity);
        EXPECT_EQ(noAutoVerify, c.noAutoVerify) << i;
        EXPECT_EQ(offlineHighSecurity, c.offlineHighSecurity) << i;
    }
}
