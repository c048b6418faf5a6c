// REGISTER through execute: the gate by request state, the service path by
// mode, chain flags and controller reach, the installation with its pause,
// the start, the outcome on the console and in the audit records, and the
// staging folder.
#include "lifecycletesthelpers.h"

#include "deployment/registercommandexecutor.h"
#include "records/stagingdirectorypolicy.h"

#include <QFileInfo>

using namespace servicecommandtest;
using namespace lifecycletest;

namespace {

const QString kOk = QStringLiteral("Registration successful");
const QString kFailed = QStringLiteral("Registration failed");
const QString kAlready = QStringLiteral("Service already registered");

// Runs REGISTER with a stub service manager and a counting start executor, so that installs and
// starts can be counted without touching the host's services. The staging directory points into
// the scratch folder, at a path not made yet.
class RegisterVerb : public ServiceCommandTest
{
protected:
    void SetUp() override
    {
        ServiceCommandTest::SetUp();
        m_staging = m_scratch.path() + QStringLiteral("/new/staging");
        setLocal("CVEKData", "StagingDirectory", m_staging);
    }
    void TearDown() override
    {
        // The generation is cached beyond a single case, so an old one set by
        // `makeControllerInaccessible` would otherwise reach the cases after it.
        Aro::ResetCachedGeneration();
        ServiceCommandTest::TearDown();
    }
    // The controller answers, but is too old to be counted as accessible.
    void makeControllerInaccessible()
    {
        // The cache has to be dropped after the simulator has changed, or the earlier generation
        // would still be used. The closing check for 25 stops the helper if the controller still
        // counts as accessible.
        ASSERT_TRUE(m_sim->act(QStringLiteral("set"), {{"generation", 4}, {"major", 2}, {"minor", 10}}));
        Aro::ResetCachedGeneration();
        ASSERT_EQ(m_metadata->checkControllerVersion(), 25);
    }
    // Returns what `execute` returned and puts the console lines into `out`. The executor is made
    // anew for each call, while `manager` and `start` belong to the caller, who reads their
    // counters afterwards.
    int run(const QSharedPointer<ServiceManager> &manager, const QSharedPointer<CountingExecutor> &start,
            bool always, bool skip, QStringList *out)
    {
        CRegisterCommandExecutor reg(false, false, manager, start, QStringLiteral("/opt/vek/bin/vek"),
                                     m_metadata.get(), always, skip);
        int result = -1;
        *out = printed([&] { result = reg.execute(); });
        return result;
    }
    QString m_staging;
};

} // namespace

// Each row is one way through REGISTER. States at work give 15 before the service is looked at,
// with the exception of a self-update's Installing. After that the mode decides: "ondemand"
// without the chain flags ends successfully with no install or start, an automatic mode installs
// where needed and then starts.
TEST_F(RegisterVerb, GateModeAndServicePath)
{
    const struct
    {
        const char *name;
        QString requestStatus;
        bool selfUpdate;
        QString mode;
        // The rows set both flags together. With them "ondemand" installs as well, and no start
        // follows, neither after the installation nor for a service that is registered already.
        bool always, skip;
        // The service states handed to the stub manager. In the rows 9 and 10 count as registered
        // and print `kAlready`, while 11, 13 and 14 lead to an installation when the mode or the
        // flags ask for a service.
        QList<int> statuses;
        int installResult, startResult;
        int result;
        QStringList console;
        // `waits` counts pauses of 5000. One follows each installation, even one that failed (the
        // row with result 3), and there is none when the service was registered already.
        int installs, starts, waits;
    } cases[] = {
        {"pending is no operation", "Pending", false, "ondemand", false, false, {11}, 0, 0, 0, {kOk}, 0, 0, 0},
        {"staging", "Staging", false, "autostage", false, false, {11}, 0, 0, 15,
         {"Current deploy status is Staging. Register command is not allowed"}, 0, 0, 0},
        {"activating", "activating", false, "autostage", false, false, {11}, 0, 0, 15,
         {"Current deploy status is activating. Register command is not allowed"}, 0, 0, 0},
        {"installing", "Installing", false, "autodeploy", false, false, {11}, 0, 0, 15,
         {"Current deploy status is Installing. Register command is not allowed"}, 0, 0, 0},
        {"installing self-update", "Installing", true, "ondemand", false, false, {11}, 0, 0, 0, {kOk}, 0, 0, 0},
        {"ondemand: no service", "Idle", false, "ondemand", false, false, {11}, 0, 0, 0, {kOk}, 0, 0, 0},
        {"auto, running: start", "Idle", false, "autodeploy", false, false, {9}, 0, 0, 0, {kAlready, kOk}, 0, 1, 0},
        {"auto, stopped, chain", "Idle", false, "AutoStage", true, true, {10}, 0, 0, 0, {kAlready, kOk}, 0, 0, 0},
        {"auto, not registered", "Idle", false, "autostage", false, false, {11}, 0, 0, 0, {kOk}, 1, 1, 1},
        {"start pending installs", "Idle", false, "autostage", false, false, {13}, 0, 0, 0, {kOk}, 1, 1, 1},
        {"chain installs, no start", "Failed", false, "ondemand", true, true, {14}, 0, 0, 0, {kOk}, 1, 0, 1},
        {"installation fails", "Idle", false, "autostage", false, false, {11}, 3, 0, 3, {kFailed}, 1, 0, 1},
        {"start fails", "Idle", false, "autostage", false, false, {11}, 0, 1, 1, {kFailed}, 1, 1, 1},
        {"already, start fails", "Idle", false, "autostage", false, false, {10}, 0, 1, 1, {kAlready, kFailed}, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setRequestState(c.requestStatus, c.selfUpdate, c.mode);
        auto manager = QSharedPointer<ServiceManager>::create(c.statuses);
        manager->installResult = c.installResult;
        auto start = QSharedPointer<CountingExecutor>::create(c.startResult);
        // The list of waits is shared by the whole program, so without clearing it a row would
        // also see the pauses of the rows before it.
        g_waits.clear();
        QStringList console;
        EXPECT_EQ(run(manager, start, c.always, c.skip, &console), c.result);
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(manager->installCalls, c.installs);
        EXPECT_EQ(start->calls, c.starts);
        EXPECT_EQ(g_waits, times(c.waits, 5000));
        if (c.installs) {
            EXPECT_EQ(manager->installedPath, QStringLiteral("/opt/vek/bin/vek"));
        }
    }
}

// State 10 in an automatic mode means already registered, so nothing is installed and the start's
// result alone decides: 0 gives the success texts, 1 the failure texts.
TEST_F(RegisterVerb, OutcomesAreLoggedAndAudited)
{
    setRequestState(QStringLiteral("Idle"), false, QStringLiteral("autostage"));
    const struct
    {
        int startResult;
        QString text;
        int level;
        QString auditText;
    } cases[] = {
        {0, kOk, LOG_INFO, "VEK service is registered successfully"},
        {1, kFailed, LOG_ERROR, "VEK service registration failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.auditText.toStdString());
        auto manager = QSharedPointer<ServiceManager>::create(QList<int>{10});
        auto start = QSharedPointer<CountingExecutor>::create(c.startResult);
        // The log, the syslog and the controller's records keep growing over the rows, so each is
        // counted before the run and the difference is compared. The first two must grow by
        // exactly one, the controller's records by at least one.
        const int logged = logLines(c.level, c.text);
        const int syslogged = m_syslog.countHolding(c.auditText.toUtf8());
        const int controllerRecords = healthLogRecordsHolding(c.auditText);
        QStringList console;
        run(manager, start, false, false, &console);
        EXPECT_EQ(logLines(c.level, c.text) - logged, 1);
        EXPECT_EQ(m_syslog.countHolding(c.auditText.toUtf8()) - syslogged, 1);
        EXPECT_GT(healthLogRecordsHolding(c.auditText), controllerRecords);
    }
}

// On demand with state 11 neither installs nor starts anything, so what remains visible of the
// three runs is how they treat the staging folder.
TEST_F(RegisterVerb, AReachableControllerGetsTheStagingFolderMadePrivate)
{
    setRequestState(QStringLiteral("Idle"), false, QStringLiteral("ondemand"));
    QStringList console;
    ASSERT_EQ(run(QSharedPointer<ServiceManager>::create(QList<int>{11}),
                  QSharedPointer<CountingExecutor>::create(0), false, false, &console),
              0);
    ASSERT_TRUE(QFileInfo(m_staging).isDir());
    // The mask drops the file type and special bits, leaving the permissions: 0700 gives nothing
    // to group or others.
    EXPECT_EQ(globaltest::modeOf(m_staging) & 0777, 0700u);
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(m_staging));

    // A folder that is there already is left as it is.
    ASSERT_TRUE(QFile::setPermissions(m_staging, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                     | QFileDevice::ExeGroup));
    run(QSharedPointer<ServiceManager>::create(QList<int>{11}), QSharedPointer<CountingExecutor>::create(0), false,
        false, &console);
    // 0750 is what the case has just set; 0700 here would mean that the second run had changed an
    // existing folder.
    EXPECT_EQ(globaltest::modeOf(m_staging) & 0777, 0750u);

    // A path the policy refuses is not made and changes nothing of the
    // outcome.
    setLocal("CVEKData", "StagingDirectory", QStringLiteral("/etc/vekstaging"));
    EXPECT_EQ(run(QSharedPointer<ServiceManager>::create(QList<int>{11}),
                  QSharedPointer<CountingExecutor>::create(0), false, false, &console),
              0);
    // The refused folder shows neither in the result nor on the console; the missing directory is
    // the sign that the policy was asked.
    EXPECT_EQ(console, QStringList{kOk});
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/vekstaging")));
}

// The request state cannot be asked for here, so Staging, refused with 15 when the controller is
// reachable, now gives 0. "ondemand" does not hold the service back either: each state costs one
// installation and one start.
TEST_F(RegisterVerb, WithoutTheControllerEveryStateTakesTheServicePath)
{
    makeControllerInaccessible();
    for (const QString state : {"Staging", "Installing", "Activating", "Idle"}) {
        SCOPED_TRACE(state.toStdString());
        setRequestState(state, false, QStringLiteral("ondemand"));
        auto manager = QSharedPointer<ServiceManager>::create(QList<int>{11});
        auto start = QSharedPointer<CountingExecutor>::create(0);
        QStringList console;
        EXPECT_EQ(run(manager, start, false, false, &console), 0);
        EXPECT_EQ(console, QStringList{kOk});
        EXPECT_EQ(manager->installCalls, 1);
        EXPECT_EQ(start->calls, 1);
    }
    // Four states were run and each logs the line at least once, hence at least 4.
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Aro Accessibility = 0")), 4);
    // The staging folder is not made without the controller.
    EXPECT_FALSE(QFileInfo::exists(m_staging));
}

TEST_F(RegisterVerb, AnEmptyServiceManagerIsRefused)
{
    try {
        // `execute` is never called, so the refusal has to come from the constructor itself.
        // Should nothing be thrown, ADD_FAILURE is reached; an exception of another type is not
        // caught here and fails the case too.
        CRegisterCommandExecutor(false, false, CKIVToolsServiceManagerSharedPtr(),
                                 QSharedPointer<CountingExecutor>::create(0), QString(), m_metadata.get(), false,
                                 false);
        ADD_FAILURE() << "must throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Uninitialized pointer of type CKIVToolsServiceManagerSharedPtr");
    }
}
