// The completion of a deployment on a prepared install-details report (as
// the engine leaves it), with stub reboot, register and verify executors: the
// decision table row by row, the reboot tail, the failed-deploy record, the
// offline wait, the boot time and the results file.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ctime>

#include "deploytesthelpers.h"
#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "testhelpers.h"

using namespace deploytest;

namespace {

// The sleep hook is a plain function and can carry no state of its own, so the recorded waits, in
// milliseconds, live at file scope. A test that counts them has to clear the list first.
QList<qint64> g_sleeps;
// Stands in for the real sleep and returns at once. A request of 3 s and 0 ns is recorded as 3 *
// 1000 + 0 = 3000; the answer 0 reports a full sleep, so no time is left over to wait for.
int recordSleep(const struct timespec *request, struct timespec *)
{
    g_sleeps << qint64(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    return 0;
}

// The number is the count of the other cases in this binary: 12 rows of Table and 9 cases of
// Completion. runIsolated looks for exactly that number in the output of the inner run, so adding
// or removing a row or a case means changing it here.
TEST(DeployIsolation, RunsInItsOwnPidNamespace)
{
    runIsolated(21);
}

// Each case writes the report an engine run would leave with report(), lets finish() work on it,
// and then reads the request state, the inventory record, the log and the run counts of the stubs.
class Completion : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        // A skip or a failed assertion in the base SetUp leaves only that function. Without this
        // check the lines below would run on a fixture that was never set up, as happens outside
        // the PID namespace.
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(QDir().mkpath(kStaging));
        seedInventory({QStringLiteral("a.rpm"), QStringLiteral("b.rpm")});
        setKivvek("Verify", QStringLiteral("noVerify"));
        // With zero seconds the offline cases do not sleep at all, and the log line of the wait
        // has a known number in it.
        ASSERT_EQ(m_metadata->setInt(QStringLiteral("Settings"), QStringLiteral("WaitTimeInSeconds"), 0), 0);
        m_savedSleep = CGlobal::sleepFunction();
        CGlobal::setSleepFunction(recordSleep);
        g_sleeps.clear();
        // No esxcli on PATH: the boot time cannot be read.
        m_savedPath = qgetenv("PATH");
        qputenv("PATH", "/nonexistent");
        // The place of the report depends on the engine's version, so both candidates are removed.
        // A report left by an earlier case would otherwise be read where a case expects none.
        QFile::remove(CKIVRUKAdapter::installDetailsPath(true));
        QFile::remove(CKIVRUKAdapter::installDetailsPath(false));
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp. The saved value is still null then, and PATH,
        // which was not changed, must stay as it is.
        if (!m_savedPath.isNull())
            qputenv("PATH", m_savedPath);
        CGlobal::setSleepFunction(m_savedSleep);
        DeployTest::TearDown();
    }

    // The install details the engine leaves; null `nodeReturnCode`: none.
    // `resultFailed` components carry the success flag beside a failed
    // result.
    void report(const char *nodeReturnCode, const QStringList &failed = {}, const QStringList &passed = {},
                bool installerSuccess = true, const QStringList &resultFailed = {})
    {
        // Writing nothing is enough for the case without a report, because SetUp has removed both
        // possible files.
        if (!nodeReturnCode)
            return;
        QString components;
        // The success flag and the component's return code are set independently, so that a
        // component can claim success while its result says "Failed". The arguments are filled in
        // by number, not by their place in the text: %3 is the result although it stands before
        // %2.
        auto add = [&components](const QString &name, bool success, const char *result) {
            components += QStringLiteral("<Component><ComponentName>%1</ComponentName><ComponentDescription>%1"
                                         "</ComponentDescription><InstalledVersion>2</InstalledVersion>"
                                         "<PreviousVersion>1</PreviousVersion><ResultCode>0</ResultCode>"
                                         "<ComponentReturnCode>%3</ComponentReturnCode><IsComponentSuccess>%2"
                                         "</IsComponentSuccess></Component>")
                              .arg(name, success ? QStringLiteral("true") : QStringLiteral("false"),
                                   QLatin1String(result));
        };
        // Failed components are written first and in the order given. That order shows up again in
        // the joined list the tests expect, such as "a.rpm,b.rpm".
        for (const QString &name : failed)
            add(name, false, "Failed");
        for (const QString &name : resultFailed)
            add(name, true, "Failed");
        for (const QString &name : passed)
            add(name, true, "Success");
        // All three values go in with a single arg() call. Chained calls would search the
        // component text already inserted for place markers as well.
        const QString text = QStringLiteral("<?xml version=\"1.0\"?>\n<installdetails><IsInstallerSuccess>%3"
                                            "</IsInstallerSuccess><NodeReturnCode>%1</NodeReturnCode>"
                                            "<ComponentResults>%2</ComponentResults></installdetails>\n")
                                 .arg(QLatin1String(nodeReturnCode), components,
                                      installerSuccess ? QStringLiteral("true") : QStringLiteral("false"));
        // The path is picked by the version check on the staging directory, so the report lands in
        // the one of the two places that belongs to that directory.
        const QString path = CKIVRUKAdapter::installDetailsPath(CKIVRUKAdapter::isRUKDebrandedVersion(kStaging));
        QDir().mkpath(QFileInfo(path).path());
        // An assertion in a helper ends only the helper. The case goes on without a report and
        // will then fail on its own checks too.
        ASSERT_TRUE(vektest::writeFile(path, text.toUtf8()));
    }

    // The caller from build() and the direct arguments share the same stubs, so a run through
    // either is counted in the same place. `engineRun` is how the engine process ended, which is
    // separate from the node return code in the report; its default is a plain success.
    int finish(bool offline, bool rebootAfterDeploy, int engineRun = EngineRunSuccess)
    {
        auto caller = build(rebootAfterDeploy, offline);
        return CInstallCommandExecutor::finishDeployment(caller.data(), m_metadata.get(), m_adapter.get(), m_nyr.get(),
                                                         offline, false, rebootAfterDeploy, registrar, reboot, verify,
                                                         engineRun);
    }

    CGlobal::SleepFunction m_savedSleep = nullptr;
    QByteArray m_savedPath;
};

// The first fields prepare the run: the report's code, the two flags, the mode, the sub-operation
// and the answer of the verify stub. The fields from `result` on are expected afterwards.
struct Row
{
    const char *name;
    const char *nodeReturnCode; // null: no install details
    bool offline;
    bool rebootAfterDeploy;
    const char *mode;
    const char *subOperation;
    // What the verify stub answers, as opposed to `result`, which finishDeployment returns. They
    // can differ: in UpToDateVerifyFails the stub answers 76 and the deployment ends with 74,
    // while 76 stays as the message id.
    int verifyResult;
    int result;
    const char *status;
    int messageId;
    int rebootRuns;
    int verifyRuns;
    QStringList shown; // lines the run logged
};

class Table : public Completion, public ::testing::WithParamInterface<Row>
{
};

TEST_P(Table, EndsAsTheEngineSaid)
{
    const Row &row = GetParam();
    setKivvek("Mode", QLatin1String(row.mode));
    setSettings("UpdateSubOperationAllowed", QLatin1String(row.subOperation));
    // The base fixture leaves the request at "Staged". A deployment that reaches its completion is
    // already at "Installing", so the status is moved on before the run.
    setSettings("RequestStatus", QStringLiteral("Installing"));
    verify->result = row.verifyResult;
    report(row.nodeReturnCode);
    EXPECT_EQ(finish(row.offline, row.rebootAfterDeploy), row.result);
    EXPECT_EQ(settings("RequestStatus"), QLatin1String(row.status));
    EXPECT_EQ(settings("MessageID"), messageIdName(row.messageId));
    EXPECT_EQ(reboot->runs, row.rebootRuns);
    EXPECT_EQ(verify->runs, row.verifyRuns);
    for (const QString &line : row.shown)
        EXPECT_GE(logged(line), 1) << line.toStdString();
    const QJsonObject inventory = recordFile(QStringLiteral("CSystemInventory"));
    // The end time depends on whether there is a report, not on success: the row with code 255
    // fails and still has one, while the row without a report has none.
    EXPECT_EQ(inventory.contains("DeployEndTime"), row.nodeReturnCode != nullptr);
    EXPECT_FALSE(inventory.contains("FailedComponents"));
}

// The code "1" asks for a reboot, and `rebootAfterDeploy` decides whether it is done. In
// RebootNeededAndRequested the reboot stub runs once and its 0 is the result; with the flag off,
// as in the first two rows, nothing runs and the result is 34. The codes "0" and "3" lead to the
// verify stub instead when the run is online.
const Row kRows[] = {
    {"RebootNeededAutodeployWithRebootSubOperation", "1", false, false, "autodeploy", "Deploy,REBOOT", 34, 34,
     "InstalledPendingReboot", 83, 0, 0,
     {"Higher VEK mode is needed to perform reboot", "Reboot required", "Deployment successful"}},
    {"RebootNeededAutodeployreboot", "1", false, false, "autodeployreboot", "Deploy,Reboot", 34, 34,
     "InstalledPendingReboot", 34, 0, 0, {"Reboot required"}},
    {"RebootNeededAndRequested", "1", false, true, "ondemand", "Ignore", 34, 0, "InstalledPendingReboot", 34, 1, 0,
     {"Reboot required"}},
    {"RebootNeededHigherModeStillReboots", "1", false, true, "autodeploy", "reboot", 34, 0, "InstalledPendingReboot",
     83, 1, 0, {"Reboot required"}},
    {"RebootNeededOffline", "1", true, true, "ondemand", "Ignore", 34, 0, "Activated", 34, 1, 0,
     {"Deploy finished, putting the F/W deployment status to ACTIVATED since Mode is Offline", "Reboot required"}},
    {"NoRebootVerified", "0", false, false, "ondemand", "Ignore", 34, 34, "Activated", 34, 0, 1,
     {"Deployment successful", "reboot not required"}},
    {"UpToDateVerifyFails", "3", false, false, "ondemand", "Ignore", 76, 74, "ActivateFailed", 76, 0, 1, {}},
    // Results without a message name are written as 74, never left "Activating".
    {"VerifyRefusedByItsGate", "0", false, false, "ondemand", "Ignore", 15, 74, "ActivateFailed", 74, 0, 1, {}},
    {"VerifyFailedPlainly", "0", false, false, "ondemand", "Ignore", 1, 74, "ActivateFailed", 74, 0, 1, {}},
    {"NoRebootOffline", "0", true, false, "ondemand", "Ignore", 34, 0, "Activated", 34, 0, 0,
     {"Waiting for 0 seconds for the client to read system inventory results"}},
    {"NoReport", nullptr, false, false, "ondemand", "Ignore", 34, 48, "InstallFailed", 48, 0, 0,
     {"Failed to update deploy results", "Deployment Failed"}},
    {"GeneralFailure", "255", false, false, "ondemand", "Ignore", 34, 48, "InstallFailed", 48, 0, 0,
     {"Deployment Failed"}},
};

// The names go into the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, Table, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST_F(Completion, FailedComponentsGoIntoOneArgument)
{
    // This case sets DirectDeploy on top of the common set-up; the table rows run without setting
    // it.
    ASSERT_EQ(m_metadata->setBool(QStringLiteral("Settings"), QStringLiteral("DirectDeploy"), true), 0);
    report("253", {QStringLiteral("a.rpm"), QStringLiteral("b.rpm")}, {QStringLiteral("c.rpm")});
    EXPECT_EQ(finish(false, false), 48);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
    EXPECT_TRUE(additionalIds().contains(fullId(7)));
    // Both failed names form one argument joined by a comma, not two arguments, and c.rpm, which
    // passed, is not in it.
    EXPECT_EQ(additionalArgs(7), QStringList(QStringLiteral("a.rpm,b.rpm")));
    EXPECT_EQ(logged(QStringLiteral("Failed Components are a.rpm,b.rpm")), 1);
}

// A report that reads success does not hide a failure: a component it lists
// as failed (by its flag or by its result), a report whose installer failed,
// or an engine that ended with a failure code or by a signal, fails the
// deploy with the failed components, and nothing is verified or rebooted.
TEST_F(Completion, ReportedSuccessOverruledByAFailure)
{
    // The last two fields have defaults, so a row names them only when the installer flag or a
    // component's result is what contradicts the report. `failed` lists components whose success
    // flag is false, `resultFailed` those whose flag is true beside a failed result.
    struct Case
    {
        const char *nodeReturnCode;
        bool offline;
        QStringList failed;
        int engineRun;
        bool installerSuccess = true;
        QStringList resultFailed = {};
    } cases[] = {
        {"0", false, {QStringLiteral("a.rpm")}, EngineRunSuccess},
        {"1", false, {QStringLiteral("a.rpm")}, EngineRunSuccessRebootRequired},
        {"0", true, {QStringLiteral("a.rpm")}, EngineRunSuccess},
        {"0", false, {}, EngineRunGeneralFailure}, // exit 255
        {"1", false, {}, EngineRunFailed},         // killed by a signal
        {"0", false, {}, EngineRunSuccess, false},
        {"1", false, {}, EngineRunSuccessRebootRequired, false},
        {"0", false, {}, EngineRunSuccess, true, {QStringLiteral("a.rpm")}},
        {"1", true, {}, EngineRunSuccessRebootRequired, true, {QStringLiteral("a.rpm")}},
    };
    for (const Case &c : cases) {
        // Both kinds of failed component must end up in the same message argument, so they are
        // joined here in the order report() writes them.
        const QStringList failed = c.failed + c.resultFailed;
        SCOPED_TRACE(std::string(c.nodeReturnCode) + (c.offline ? " offline " : " ") + std::to_string(c.engineRun)
                     + (c.installerSuccess ? " " : " installer failed ") + failed.join(QLatin1Char(',')).toStdString());
        // The cases share one fixture: the previous round left the request at "InstallFailed", and
        // the stubs keep counting. Status and counters are therefore set back before every round.
        setSettings("RequestStatus", QStringLiteral("Installing"));
        reboot->runs = 0;
        verify->runs = 0;
        report(c.nodeReturnCode, c.failed, {QStringLiteral("b.rpm")}, c.installerSuccess, c.resultFailed);
        // The reboot is asked for in every case. A run that believed the report's "1" would start
        // the reboot stub and be caught by the count below.
        EXPECT_EQ(finish(c.offline, true, c.engineRun), 48);
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
        EXPECT_EQ(settings("MessageID"), messageIdName(48));
        // Where the engine or the installer failed as a whole, no component is named, so there is
        // no argument to compare; the status and the message id are still checked.
        if (!failed.isEmpty()) {
            EXPECT_TRUE(additionalIds().contains(fullId(7)));
            EXPECT_EQ(additionalArgs(7), QStringList(failed.join(QLatin1Char(','))));
        }
        EXPECT_EQ(reboot->runs, 0);
        EXPECT_EQ(verify->runs, 0);
        // The log is not cleared between rounds, so this looks at all rounds so far. One success
        // line in an earlier round would make every later one fail as well.
        EXPECT_EQ(logged(QStringLiteral("Deployment successful")), 0);
    }
}

// An unwritten InstalledPendingReboot is no success (the writer's own answer
// would be 34): no reboot, no "Reboot required".
TEST_F(Completion, UnwrittenRebootStateEndsWithoutTheReboot)
{
    setSettings("RequestStatus", QStringLiteral("Installing"));
    report("1");
    // This has to come after the status and the report are written. Afterwards setSettings would
    // fail its own assertion, as the controller and the local record both refuse writes; TearDown
    // lifts the mount again.
    refuseStateWrites();
    EXPECT_EQ(finish(false, true), 1);
    EXPECT_EQ(reboot->runs, 0);
    EXPECT_EQ(logged(QStringLiteral("Reboot required")), 0);
}

TEST_F(Completion, OfflineWaitSleepsOnlyAboveZero)
{
    // Zero and a negative number must not reach the sleep function at all, while 3 must reach it
    // once as 3000 ms.
    for (int seconds : {0, -1, 3}) {
        g_sleeps.clear();
        ASSERT_EQ(m_metadata->setInt(QStringLiteral("Settings"), QStringLiteral("WaitTimeInSeconds"), seconds), 0);
        CInstallCommandExecutor::waitForInventoryRead(m_nyr.get());
        // The number of seconds is part of the line, so each round looks for a text of its own and
        // finds it exactly once although the log keeps growing. The line is written even when no
        // sleep follows.
        EXPECT_EQ(logged(QStringLiteral("Waiting for %1 seconds for the client to read system inventory results")
                             .arg(seconds)),
                  1);
        EXPECT_EQ(g_sleeps, seconds > 0 ? QList<qint64>{3000} : QList<qint64>{}) << seconds;
    }
}

TEST_F(Completion, AutoVerifyRegistersOnlyOndemandWithAutoVerify)
{
    // The first two rows must register: the status may be either of two values, and the spellings
    // "autoverify" and "activating" show that case is ignored. Each of the other three changes one
    // thing, namely the verify setting, the mode or the status, and must not register.
    struct Case
    {
        const char *verify;
        const char *mode;
        const char *status;
        int runs;
    } cases[] = {{"autoVerify", "ondemand", "InstalledPendingReboot", 1},
                 {"autoverify", "ondemand", "activating", 1},
                 {"noVerify", "ondemand", "InstalledPendingReboot", 0},
                 {"autoVerify", "autodeploy", "InstalledPendingReboot", 0},
                 {"autoVerify", "ondemand", "Activated", 0}};
    for (const Case &c : cases) {
        registrar->runs = 0;
        setKivvek("Verify", QLatin1String(c.verify));
        setKivvek("Mode", QLatin1String(c.mode));
        setSettings("RequestStatus", QLatin1String(c.status));
        QString text;
        CInstallCommandExecutor::configureAutoVerify(m_metadata.get(), text, registrar, m_nyr.get());
        EXPECT_EQ(registrar->runs, c.runs) << c.verify << c.mode << c.status;
        // The text is an output that stays empty when nothing is registered, so it must agree with
        // the run count.
        EXPECT_EQ(text, c.runs ? QStringLiteral("Registering VEK service for autoVerification") : QString());
    }
}

TEST_F(Completion, DeployTimesFromTheRecordedStart)
{
    // Only the last value has the 14-digit form of a recorded time. The other two, a date with
    // dashes and an empty string, give a duration of 0 rather than an error, and the rest of the
    // results is still written.
    for (const char *start : {"2024-01-01", "", "20240101000000"}) {
        QJsonObject doc = recordFile(QStringLiteral("CSystemInventory"));
        doc.insert("DeployStartTime", QLatin1String(start));
        // The start time is put straight into the record file, which allows values that are no
        // valid time.
        writeRecordFile(QStringLiteral("CSystemInventory"), doc);
        report("0");
        QString text;
        QStringList failed;
        // The answer is the same for all three starts: a start time that cannot be read does not
        // change how the report is judged.
        EXPECT_EQ(CInstallCommandExecutor::updateDeployResults(kStaging, false, m_metadata.get(), text, failed), 2);
        const QJsonObject after = recordFile(QStringLiteral("CSystemInventory"));
        const qint64 seconds = after.value("TotalDeployTimeInSecs").toVariant().toLongLong();
        if (QLatin1String(start) == QLatin1String("20240101000000"))
            EXPECT_GT(seconds, 0);
        else
            EXPECT_EQ(seconds, 0) << start;
        // Fourteen characters are the length of a time such as 20240101000000. The exact value
        // depends on the clock, so only its length is checked.
        EXPECT_EQ(after.value("DeployEndTime").toString().size(), 14);
    }
}

TEST_F(Completion, BootTimeWrittenEmptyWithoutEsxcli)
{
    // An old value is stored first. Without it an empty answer could not be told from a key that
    // was never written.
    setKivvek("LastBootUptime", QStringLiteral("20200101000000"));
    CInstallCommandExecutor::saveLastBootUptime(m_metadata.get());
    EXPECT_EQ(kivvek("LastBootUptime"), QString());
}

TEST_F(Completion, ResultsFileHoldsTheReport)
{
    QString text;
    CInstallCommandExecutor::writeDeployResultsFile(m_metadata.get(), text);
    const QString path = QStringLiteral("/opt/vek/tmp/logs/vek_deploy_results.txt");
    EXPECT_EQ(CInstallCommandExecutor::deployResultsPath(), path);
    // The file is asserted to exist before it is read, so a missing file and an empty one give
    // different failures.
    ASSERT_TRUE(QFileInfo(path).isFile());
    EXPECT_FALSE(vektest::readFile(path).isEmpty());
    EXPECT_EQ(text, QStringLiteral("For more details use vek -status command or review %1").arg(path));
}

TEST_F(Completion, TimeoutFailsTheDeployment)
{
    // The stub executors play no part in the checks here: the timeout alone must write the failed
    // state and return the same 103 that appears as the message id.
    auto caller = build(false, false);
    EXPECT_EQ(CInstallCommandExecutor::failOnRukTimeout(caller.data(), true), 103);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("InstallFailed"));
    EXPECT_EQ(settings("MessageID"), messageIdName(103));
    EXPECT_EQ(logged(QStringLiteral("Ruk process is still running after 6 hour; timeout happened")), 1);
}

} // namespace
