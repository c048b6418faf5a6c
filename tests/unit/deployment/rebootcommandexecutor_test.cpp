// ACTIVATE's reboot executor: the gate over request state, mode, sub-operation,
// mini-ISO mode, requestor and boot times; execute over the reboot action, the
// operator's answer, the state writes and their failures; the esxcli calls
// through the stand-in with the exact argument vector, the log files and the
// maintenance-mode report.
#include "lifecycletesthelpers.h"

#include "deployment/boottime.h"
#include "deployment/rebootcommandexecutor.h"

#include <QFileInfo>

#include "records/recordfile.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

using namespace servicecommandtest;
using namespace lifecycletest;

namespace {

// The cases compare these texts with complete console lines, so a changed word or space in the
// executor's output shows up as a failed comparison.
const QString kManual = QStringLiteral("Manual reboot is required as Operation requestor requested a manual reboot");
// The question ends without a line break, and what is printed next continues its line. That is why
// the cases expect kQuestion followed directly by the answer, for example kQuestion + "YES", as
// one entry.
const QString kQuestion = QStringLiteral("Ready to activate need to reboot the server proceed with reboot?[yes/no]:");
const QString kRebooting = QStringLiteral("System is going to be rebooted in 10 seconds");
const QString kDetected = QStringLiteral("Reboot detected. Use -verify command to move the state to activated");


// A directory whose files stay readable while nothing more can be written
// into it: its content copied onto a small tmpfs over it, filled up. The
// mount goes with the object.
class FullDirectory
{
public:
    explicit FullDirectory(const QString &path) : m_path(path)
    {
        // The files are put aside first because the mount hides the directory's own content. They
        // are copied back onto the tmpfs afterwards, and the originals reappear unchanged when it
        // is unmounted.
        const QString copy = path + QStringLiteral(".copy");
        QDir().mkpath(copy);
        QDir dir(path);
        // QDir::Files lists neither subdirectories nor dot files, so only the plain files at the
        // top level stay readable through the mount.
        for (const QString &name : dir.entryList(QDir::Files))
            QFile::copy(dir.filePath(name), copy + QLatin1Char('/') + name);
        // Mounting needs the privilege to do so. When it is refused the object stays inert,
        // isFull() answers false, and the directory remains writable.
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            return;
        // Set before the filling starts, so that the destructor unmounts even when the filler file
        // cannot be opened.
        m_mounted = true;
        for (const QString &name : QDir(copy).entryList(QDir::Files))
            QFile::copy(copy + QLatin1Char('/') + name, dir.filePath(name));
        QDir(copy).removeRecursively();
        QFile filler(dir.filePath(QStringLiteral(".filler")));
        if (!filler.open(QIODevice::WriteOnly))
            return;
        // At most 64 blocks of 4096 bytes fit into the 256k, fewer after the copied files, so the
        // loop ends soon. The flush after each block matters: QFile buffers, and without it the
        // lack of space would be noticed late.
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        m_full = true;
    }
    ~FullDirectory()
    {
        // MNT_DETACH takes the mount out of the tree at once even if some file on it is still
        // open, where a plain unmount would fail as busy.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    // True only after both the mount and the filling worked. A test has to assert it first, or it
    // would run against an ordinary writable directory and test something else.
    bool isFull() const { return m_full; }

private:
    QString m_path;
    bool m_mounted = false;
    bool m_full = false;
};

// Fixture for the gate and for execute: it fixes the boot time, points esxcli at the fake one that
// logs its arguments, and gives helpers to prepare a request, feed standard input and read back
// what the run did.
class RebootVerb : public ServiceCommandTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because the lines below already use its scratch directory,
        // metadata interface and simulated controller.
        ServiceCommandTest::SetUp();
        globaltest::useFakebin();
        m_staging = m_scratch.path() + QStringLiteral("/staging");
        ASSERT_TRUE(QDir().mkpath(m_staging));
        m_argvLog = m_scratch.path() + QStringLiteral("/esxcli.argv");
        qputenv("VEK_FAKE_ESXCLI_ARGV_LOG", m_argvLog.toLocal8Bit());
        // A value inherited from the environment would let staged requests through the gate, so
        // the variable is cleared for each test and set again only by the cases that want it.
        qunsetenv("MINISOHALCYX");
        setting(VEK_NAMESPACE, "StagingDirectory", m_staging);
        // The management product's namespace, which the state writes mirror.
        ASSERT_TRUE(m_sim->act(QStringLiteral("product_write"),
                               {{"doc", QJsonObject{{"InstallType", "FirmwareAndOSDrivers"}}}}));
        g_boot = QDateTime(QDate(2026, 5, 1), QTime(8, 0, 0));
        // The source is process-wide, not a member of the fixture. From here on the current boot
        // time is whatever g_boot holds, until TearDown puts the real query back.
        boottime::setSource(&fixedBoot);
    }
    void TearDown() override
    {
        boottime::setSource(nullptr);
        // Standard input is put back while the fixture's own state is still there and before the
        // base tears down, so a test that ended early on a failed ASSERT does not leave the next
        // one reading its answer file.
        restoreStdin();
        ServiceCommandTest::TearDown();
    }
    void setting(const QString &ns, const char *key, const QString &value)
    {
        // The ASSERT leaves this helper only. A failed write is reported with its key, but the
        // calling test carries on.
        ASSERT_EQ(m_metadata->setString(ns, QLatin1String(key), value), 0) << key;
    }
    void setRebootOptions(const QString &action, const QString &message = QString())
    {
        HSharedPtr options(new CHIntent());
        options->setString(QStringLiteral("Action"), action);
        // The recorded delay is 60, yet the expected esxcli call carries "-d 10" and the console
        // speaks of 10 seconds. The difference shows that the delay passed on is not taken from
        // this record.
        options->setInt(QStringLiteral("DelaySeconds"), 60);
        options->setString(QStringLiteral("RebootMessage"), message);
        ASSERT_EQ(m_metadata->setObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"), options), 0);
    }
    // A request ready for activation: InstalledPendingReboot on demand, the
    // recorded boot time the current one.
    void readyToActivate(const QString &action = QStringLiteral("Always"), const QString &message = QString())
    {
        // A successful run moves RequestStatus to Activating and a failed one to ActivateFailed,
        // so a test that runs several cases calls this again for each of them. MessageID is not
        // reset here; a case that checks it must write it first.
        setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("InstalledPendingReboot"));
        setting(SETTINGS_NAMESPACE, "UpdateSubOperationAllowed", QStringLiteral("StageDeploy"));
        setting(VEK_NAMESPACE, "Mode", QStringLiteral("ondemand"));
        setting(VEK_NAMESPACE, "OperationRequestor", QStringLiteral("Aro Threnn Pack"));
        // The recorded and the current boot time are equal, so the gate sees no reboot since the
        // installation. An older record would end the run with the "Reboot detected" line.
        setting(VEK_NAMESPACE, "LastBootUptime", boottime::format(g_boot));
        setRebootOptions(action, message);
    }
    // Standard input from `text` (end of input after it) until restoreStdin.
    void answer(const QByteArray &text)
    {
        const QString path = m_scratch.path() + QStringLiteral("/stdin");
        ASSERT_TRUE(globaltest::writeText(path, text));
        // Only the first call saves the original descriptor. A second call in the same test would
        // otherwise save the previous answer file as if it were the real standard input.
        if (m_savedStdin < 0)
            m_savedStdin = ::dup(0);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // The stdio buffer is separate from the descriptor: text left unread from an earlier case
        // would still be delivered after dup2, so it is discarded before the switch.
        __fpurge(stdin);
        ::dup2(fd, 0);
        ::close(fd);
        // The end-of-input flag of stdin sticks once it is set. Without clearing it, the next case
        // could be told that the input had ended although its file has text.
        clearerr(stdin);
    }
    void restoreStdin()
    {
        // Nothing was redirected, so nothing is put back. This lets TearDown call the function
        // whether or not the test used answer().
        if (m_savedStdin < 0)
            return;
        __fpurge(stdin);
        ::dup2(m_savedStdin, 0);
        ::close(m_savedStdin);
        // Back to the unsaved mark, so that a later answer() saves the descriptor anew and a
        // second restore does nothing.
        m_savedStdin = -1;
        clearerr(stdin);
    }
    int run(CRebootCommandExecutor &reboot, QStringList *out)
    {
        // The result starts at -1, which no case expects, so an execute that did not run cannot
        // pass for a result. The console lines printed meanwhile go to `out`, replacing what an
        // earlier run left there.
        int result = -1;
        *out = printed([&] { result = reboot.execute(); });
        return result;
    }
    // The argument vectors the stand-in recorded, one list per call.
    QList<QStringList> esxcliCalls()
    {
        QList<QStringList> calls;
        const QStringList lines = QString::fromUtf8(vektest::readFile(m_argvLog)).split(QLatin1Char('\n'));
        for (int i = 0; i < lines.size(); ++i) {
            // Splitting leaves an empty piece after the last line break, and an empty log gives a
            // single empty piece. Both are skipped here, so an empty log yields no calls.
            if (!lines[i].startsWith(QLatin1String("argc=")))
                continue;
            const int n = lines[i].mid(5).toInt();
            calls << lines.mid(i + 1, n);
            i += n;
        }
        return calls;
    }
    int rebootCalls()
    {
        int n = 0;
        // The comparison counts as 0 or 1. Looking at the first two arguments alone leaves out the
        // maintenance-mode query, which also begins with "system".
        for (const QStringList &call : esxcliCalls())
            n += call.mid(0, 2) == QStringList{"system", "shutdown"};
        return n;
    }
    QString settingsField(const char *key)
    {
        // The value is read from the controller's document and not through the metadata interface,
        // so it shows what has reached the controller. A missing field reads as an empty string.
        return controllerDoc(metadatatest::kSettingsPath).value(QLatin1String(key)).toString();
    }

    QString m_staging;
    QString m_argvLog;
    // -1 means that standard input is not redirected; otherwise this holds the duplicate of the
    // original descriptor, which restoreStdin closes.
    int m_savedStdin = -1;
};

} // namespace

// The gate is called directly, without execute, so no case gets as far as a reboot request.
// Refusals differ in how they are told: a console line, a MessageID, or nothing at all for an
// automatic run that is not allowed.
TEST_F(RebootVerb, Gate)
{
    // These two sit on either side of the tolerance: a recorded boot 5 seconds before the current
    // one still counts as the same boot, 6 seconds before counts as a reboot.
    const QString before5 = boottime::format(g_boot.addSecs(-5));
    const QString before6 = boottime::format(g_boot.addSecs(-6));
    const QString same = boottime::format(g_boot);
    const struct
    {
        const char *name;
        QString requestStatus, mode, subOperation, lastBoot, requestor;
        // nullptr removes the variable. Its value is taken as a number: "1" and "01" both let a
        // staged request pass, while the word "yes" does not.
        const char *miniIso;
        // unsetCurrentBoot makes the current boot time invalid for that row. A recorded "None"
        // counts as a reboot against a valid current time, but as no reboot when the current one
        // is unset as well.
        bool automatic, rebootAllowed, resetServer, unsetCurrentBoot;
        bool allowed;
        QStringList console;
        QString messageId; // written by the gate ("" none)
    } cases[] = {
        {"pending reboot, lower case", "installedpendingreboot", "ondemand", "", same, "", nullptr, false, true,
         false, false, true, {}, ""},
        {"staged", "Staged", "ondemand", "", same, "", nullptr, false, true, false, false, false,
         {"Current deploy status is Staged. Activation cannot be performed."}, ""},
        {"staged, mini-ISO", "Staged", "ondemand", "", same, "", "1", false, true, false, false, true, {}, ""},
        {"staged, mini-ISO 01", "Staged", "ondemand", "", same, "", "01", false, true, false, false, true, {}, ""},
        {"staged, mini-ISO word", "Staged", "ondemand", "", same, "", "yes", false, true, false, false, false,
         {"Current deploy status is Staged. Activation cannot be performed."}, ""},
        {"reset server, any state", "Idle", "autodeploy", "StageDeploy", same, "", nullptr, false, true, true,
         false, true, {}, ""},
        {"autodeploy waits for instruction", "InstalledPendingReboot", "autodeploy", "StageDeploy", same, "",
         nullptr, false, true, false, false, false, {}, "WaitingForUpdateManagerInstruction"},
        {"autodeploy needs a higher mode", "InstalledPendingReboot", "autodeploy", "StageDeployReboot", same, "",
         nullptr, false, true, false, false, false, {}, "HigherVEKModeIsNeeded"},
        {"autodeployreboot", "InstalledPendingReboot", "autodeployreboot", "StageDeployReboot", same, "", nullptr,
         false, true, false, false, true, {}, ""},
        {"ondemand ignores the sub-operation", "InstalledPendingReboot", "ondemand", "StageDeploy", same, "",
         nullptr, false, true, false, false, true, {}, ""},
        {"ignore in an auto mode", "InstalledPendingReboot", "autostage", "Ignore", same, "", nullptr, false, true,
         false, false, true, {}, ""},
        {"5 s before: no reboot", "InstalledPendingReboot", "ondemand", "", before5, "", nullptr, false, true, false,
         false, true, {}, ""},
        {"6 s before: rebooted", "InstalledPendingReboot", "ondemand", "", before6, "", nullptr, false, true, false,
         false, false, {kDetected}, ""},
        {"None: rebooted", "InstalledPendingReboot", "ondemand", "", "None", "", nullptr, false, true, false, false,
         false, {kDetected}, ""},
        {"both unset: no reboot", "InstalledPendingReboot", "ondemand", "", "None", "", nullptr, false, true, false,
         true, true, {}, ""},
        {"automatic OS administrator", "Staged", "ondemand", "", same, "os administrator", nullptr, true, false,
         false, false, false, {}, ""},
        {"automatic OS administrator allowed", "Idle", "autodeploy", "StageDeploy", "None", "OS Administrator",
         nullptr, true, true, false, false, true, {}, ""},
        {"OS administrator at the console", "Staged", "ondemand", "", same, "OS Administrator", nullptr, false,
         true, false, false, false, {"Current deploy status is Staged. Activation cannot be performed."}, ""},
        {"OS administrator, mini-ISO", "Staged", "ondemand", "", same, "OS Administrator", "1", true, false, false,
         false, true, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row writes all the records the gate is judged by, so that no value is carried over
        // from the row before and the rows can be reordered.
        setting(SETTINGS_NAMESPACE, "RequestStatus", c.requestStatus);
        setting(SETTINGS_NAMESPACE, "UpdateSubOperationAllowed", c.subOperation);
        // Preset to a known value, so that a MessageID the gate wrote can be told from one it left
        // alone.
        setting(SETTINGS_NAMESPACE, "MessageID", QStringLiteral("Success"));
        setting(VEK_NAMESPACE, "Mode", c.mode);
        setting(VEK_NAMESPACE, "LastBootUptime", c.lastBoot);
        // An empty requestor in the table stands for one that is not the OS administrator, so such
        // a row goes through the ordinary checks.
        setting(VEK_NAMESPACE, "OperationRequestor", c.requestor.isEmpty() ? QStringLiteral("Aro Threnn Pack") : c.requestor);
        if (c.miniIso)
            qputenv("MINISOHALCYX", c.miniIso);
        else
            qunsetenv("MINISOHALCYX");
        // The rows' recorded times were computed from this value before the loop, so it has to
        // come back after a row that unsets it.
        const QDateTime boot = g_boot;
        if (c.unsetCurrentBoot)
            g_boot = QDateTime();
        // Confirmation is switched on here, yet no row expects the question on the console: asking
        // the operator belongs to execute, not to the gate.
        CRebootCommandExecutor reboot(false, false, m_metadata.get(), true, c.automatic);
        reboot.setRebootAllowed(c.rebootAllowed);
        if (c.resetServer)
            reboot.overrideForResetServerTask(true);
        // Starts as the opposite of the expected answer, so the check fails if the call inside the
        // capture did not happen.
        bool allowed = !c.allowed;
        const QStringList console = printed([&] { allowed = reboot.isCommandAllowed(); });
        g_boot = boot;
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(settingsField("MessageID"), c.messageId.isEmpty() ? QStringLiteral("Success") : c.messageId);
        // The gate's writes keep the request state as it was.
        EXPECT_EQ(settingsField("RequestStatus"), c.requestStatus);
    }
}

TEST_F(RebootVerb, ResetServerOverrideLogsTheSettingsAndNamesTheTask)
{
    // The two settings after this would each stop a normal run: Idle is not a state to activate
    // from, and autodeploy with StageDeploy waits for an instruction. The reboot below therefore
    // happens because of the override.
    readyToActivate();
    setting(SETTINGS_NAMESPACE, "RequestStatus", QStringLiteral("Idle"));
    setting(VEK_NAMESPACE, "Mode", QStringLiteral("autodeploy"));
    CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, true);
    // The three log lines checked next are already there before execute runs: the override itself
    // writes them, with the settings as they stand at that moment.
    reboot.overrideForResetServerTask(true);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Overriding the present VEK settings to perform reboot action due to "
                                                "reset server task")),
              1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("The present VEK mode value is (autodeploy)")), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("The present suboperation allowed value is (StageDeploy)")), 1);
    const QString audit = QStringLiteral("VEK is requesting system reboot in order to perform reset server task");
    // Counted before the run and compared as a difference, since the captured syslog may already
    // hold the same text from earlier.
    const int syslogged = m_syslog.countHolding(audit.toUtf8());
    QStringList console;
    EXPECT_EQ(run(reboot, &console), 34);
    EXPECT_EQ(m_syslog.countHolding(audit.toUtf8()) - syslogged, 1);
    EXPECT_GT(healthLogRecordsHolding(audit), 0);
    // An automatic run writes no state.
    EXPECT_EQ(settingsField("RequestStatus"), QStringLiteral("Idle"));
}

// Two decisions are tested in one table: whether the recorded action permits a reboot, and whether
// the operator agrees. In these rows 34 goes with a requested reboot and 1 with none.
TEST_F(RebootVerb, RebootActionAndTheOperatorsAnswer)
{
    const struct
    {
        const char *name;
        // The action is compared with its exact spelling: "Always", "IfNeeded", "Yes" and even
        // "No" lead to a reboot, while "always", "Never" and "no" end with the manual-reboot line.
        QString action;
        // quiet wins over confirm: the last row has both and empty input, and it reboots without a
        // question or any other console line.
        bool confirm, quiet;
        // The answer agrees if it contains "yes" in either case, at whatever position: "eyesight"
        // has it from the second letter on and is accepted, but a lone "y" is not.
        const char *stdinText; // nullptr: standard input untouched
        int result;
        QStringList console;
        bool rebooted;
    } cases[] = {
        {"always", "Always", false, false, nullptr, 34, {kRebooting}, true},
        {"ifneeded", "IfNeeded", false, false, nullptr, 34, {kRebooting}, true},
        {"yes", "Yes", false, false, nullptr, 34, {kRebooting}, true},
        {"no reboots", "No", false, false, nullptr, 34, {kRebooting}, true},
        {"lower case", "always", false, false, nullptr, 1, {kManual}, false},
        {"never", "Never", false, false, nullptr, 1, {kManual}, false},
        {"lower-case no", "no", false, false, nullptr, 1, {kManual}, false},
        {"YES", "Always", true, false, "YES\n", 34, {kQuestion + QStringLiteral("YES"), kRebooting}, true},
        {"yes and more", "Always", true, false, "yes please\n", 34,
         {kQuestion + QStringLiteral("yes please"), kRebooting}, true},
        {"inside a word", "Always", true, false, "eyesight\n", 34,
         {kQuestion + QStringLiteral("eyesight"), kRebooting}, true},
        {"lone y", "Always", true, false, "y\n", 1, {kQuestion + QStringLiteral("y"), "Activate aborted"}, false},
        {"empty line", "Always", true, false, "\n", 1, {kQuestion, "Activate aborted"}, false},
        {"end of input", "Always", true, false, "", 1, {kQuestion, "Activate aborted"}, false},
        {"quiet asks nothing", "Always", true, true, "", 34, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        readyToActivate(c.action);
        if (c.stdinText)
            answer(c.stdinText);
        // The fake esxcli's log is removed before each run so that the count below belongs to this
        // case alone.
        QFile::remove(m_argvLog);
        CRebootCommandExecutor reboot(c.quiet, false, m_metadata.get(), c.confirm, false);
        QStringList console;
        EXPECT_EQ(run(reboot, &console), c.result);
        EXPECT_EQ(console, c.console);
        // A request that succeeds makes exactly one call. The maintenance-mode query is a second
        // call, seen only when the request fails.
        EXPECT_EQ(esxcliCalls().size(), c.rebooted ? 1 : 0);
        EXPECT_EQ(settingsField("RequestStatus"),
                  c.rebooted ? QStringLiteral("Activating") : QStringLiteral("InstalledPendingReboot"));
    }
}

TEST_F(RebootVerb, WithoutAnActionTheRebootIsManual)
{
    // Once is enough for both passes: a run that ends in a manual reboot leaves RequestStatus at
    // InstalledPendingReboot, so the second pass still gets through the gate.
    readyToActivate();
    for (const bool withAction : {true, false}) {
        SCOPED_TRACE(withAction ? "empty Action" : "RebootOptions without members");
        HSharedPtr options(new CHIntent());
        // The first pass stores an Action that is present but empty, the second an object without
        // the member. Both must end like an action that does not permit a reboot.
        if (withAction)
            options->setString(QStringLiteral("Action"), QString());
        ASSERT_EQ(m_metadata->setObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"), options), 0);
        QFile::remove(m_argvLog);
        CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, false);
        QStringList console;
        EXPECT_EQ(run(reboot, &console), 1);
        EXPECT_TRUE(console.contains(kManual)) << console.join('|').toStdString();
        EXPECT_EQ(rebootCalls(), 0);
    }
}

TEST_F(RebootVerb, TheMessageReachesEsxcliAsOneArgument)
{
    // Quotes, a semicolon, blanks and a dollar sign are what a shell would split or expand.
    // Arriving unchanged as the last of seven arguments shows that the call does not go through
    // one.
    const QString message = QStringLiteral("a \"b\"; $c");
    readyToActivate(QStringLiteral("Always"), message);
    const int audited = m_syslog.countHolding("VEK is requesting system reboot");
    CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, false);
    QStringList console;
    ASSERT_EQ(run(reboot, &console), 34);
    EXPECT_EQ(console, QStringList{kRebooting});
    const QList<QStringList> calls = esxcliCalls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0], (QStringList{"system", "shutdown", "reboot", "-d", "10", "-r", message}));
    EXPECT_EQ(QString::fromUtf8(vektest::readFile(m_staging + QStringLiteral("/veksystemreboot.log"))),
              QStringLiteral("Reboot requested\n"));
    EXPECT_EQ(settingsField("RequestStatus"), QStringLiteral("Activating"));
    EXPECT_EQ(settingsField("MessageID"), QStringLiteral("Success"));
    EXPECT_EQ(m_syslog.countHolding("VEK is requesting system reboot") - audited, 1);
    // The log line joins the arguments with blanks and adds no quoting, so it is text to read and
    // not a command line to paste.
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Rebooting the system using command (esxcli system shutdown reboot "
                                                "-d 10 -r ") + message + QStringLiteral(")")),
              1);
}

TEST_F(RebootVerb, AFailedRequestReportsMaintenanceModeThenRebootError)
{
    const struct
    {
        // The maintenance state does not change the result, which is 56 in each row. It decides
        // whether SystemNotInMaintenanceMode is reported on the way.
        const char *maintenance;
        bool automatic;
        int result;
        QString requestStatus, messageId;
    } cases[] = {
        {"Disabled", false, 56, "ActivateFailed", "RebootError"},
        {"Enabled", false, 56, "ActivateFailed", "RebootError"},
        // An automatic run writes no state: the maintenance report stays.
        {"Disabled", true, 56, "InstalledPendingReboot", "SystemNotInMaintenanceMode"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.maintenance) + (c.automatic ? " automatic" : ""));
        readyToActivate();
        setting(SETTINGS_NAMESPACE, "MessageID", QStringLiteral("Success"));
        qputenv("VEK_FAKE_ESXCLI_REBOOT_STATUS", "1");
        qputenv("VEK_FAKE_ESXI_MAINTENANCE", c.maintenance);
        QFile::remove(m_argvLog);
        // The journal grows over the whole test, so its size is noted here and only the requests
        // of this case are read further down.
        const int from = journalSize();
        CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, c.automatic);
        QStringList console;
        EXPECT_EQ(run(reboot, &console), c.result);
        EXPECT_EQ(console, QStringList{"Reboot Failed"});
        // First the refused shutdown request, then the query that looks for the cause. The order
        // is fixed by checking the second entry.
        EXPECT_EQ(esxcliCalls().size(), 2);
        EXPECT_EQ(esxcliCalls().value(1), (QStringList{"system", "maintenanceMode", "get"}));
        EXPECT_EQ(settingsField("RequestStatus"), c.requestStatus);
        EXPECT_EQ(settingsField("MessageID"), c.messageId);
        // SystemNotInMaintenanceMode is pushed before RebootError replaces it.
        QStringList messageIds;
        // The final document shows just the last MessageID. To see the one that was replaced, the
        // PATCH bodies sent to the settings path are collected in the order they were sent.
        for (const QJsonObject &r : records(from)) {
            if (r.value("method").toString() != QLatin1String("PATCH")
                || r.value("path").toString() != metadatatest::kSettingsPath)
                continue;
            const QJsonObject doc = QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
            if (doc.contains(QLatin1String("MessageID")))
                messageIds << doc.value(QLatin1String("MessageID")).toString();
        }
        // indexOf gives -1 when the report was not pushed, which the next check expects for
        // "Enabled". For "Disabled" the later RebootError must have a higher index.
        const int pushed = messageIds.indexOf(QStringLiteral("SystemNotInMaintenanceMode"));
        EXPECT_EQ(pushed >= 0, QLatin1String(c.maintenance) == QLatin1String("Disabled")) << messageIds.join(',').toStdString();
        if (!c.automatic && pushed >= 0) {
            EXPECT_GT(messageIds.lastIndexOf(QStringLiteral("RebootError")), pushed);
        }
        EXPECT_TRUE(vektest::readFile(m_staging + QStringLiteral("/veksystemreboot.log")).contains("Error:"));
        EXPECT_EQ(QString::fromUtf8(vektest::readFile(m_staging + QStringLiteral("/vekmaintenancemode.log"))),
                  QString::fromLatin1(c.maintenance) + QLatin1Char('\n'));
    }
}

// The console logs go into the staging directory: never through a link
// planted at their names, and nothing runs while the folder is refused.
TEST_F(RebootVerb, TheConsoleLogsAreWrittenNeitherThroughALinkNorIntoARefusedFolder)
{
    const QString target = m_scratch.path() + QStringLiteral("/target");
    for (const char *name : {"veksystemreboot.log", "vekmaintenancemode.log"}) {
        SCOPED_TRACE(name);
        readyToActivate();
        ASSERT_TRUE(vektest::writeFile(target, "secret\n"));
        const QString link = m_staging + QLatin1Char('/') + QLatin1String(name);
        // Both names are cleared on each pass: symlink fails if its name is taken, and the other
        // log has to be created anew as an ordinary file.
        QFile::remove(m_staging + QStringLiteral("/veksystemreboot.log"));
        QFile::remove(m_staging + QStringLiteral("/vekmaintenancemode.log"));
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
        // The request has to fail for the second log to matter at all, because the
        // maintenance-mode query runs only after a failure.
        qputenv("VEK_FAKE_ESXCLI_REBOOT_STATUS", "1");
        CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, false);
        QStringList console;
        EXPECT_EQ(run(reboot, &console), 56);
        EXPECT_EQ(vektest::readFile(target), "secret\n");
        // The link is still there afterwards, so the executor neither wrote through it nor
        // replaced it with a file of its own.
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        // The other direction: the target's text must not be read through the link and end up in
        // the program's log either.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("secret")), 0);
    }
    // The fake esxcli succeeds again from here, so the 56 expected below can come only from the
    // refused directory.
    qunsetenv("VEK_FAKE_ESXCLI_REBOOT_STATUS");

    readyToActivate();
    // The loop's second pass left an ordinary log under this name. It has to go, or the final
    // check that no such file exists would fail for the wrong reason.
    QFile::remove(m_staging + QStringLiteral("/veksystemreboot.log"));
    ASSERT_EQ(::chmod(QFile::encodeName(m_staging).constData(), 0777), 0);
    QFile::remove(m_argvLog);
    CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, false);
    QStringList console;
    EXPECT_EQ(run(reboot, &console), 56);
    // Not even the maintenance-mode query is made: the directory is refused before a command
    // starts.
    EXPECT_EQ(esxcliCalls().size(), 0);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Staging directory %1 is not allowed: is writable by group or others")
                                      .arg(m_staging)),
              1);
    EXPECT_FALSE(QFileInfo::exists(m_staging + QStringLiteral("/veksystemreboot.log")));
}

TEST_F(RebootVerb, WithoutEsxcliTheRequestFails)
{
    readyToActivate();
    // Done after the set-up put the fake esxcli on the path, so the command cannot be found. The
    // run then reports and records the failure just as it does for a request that esxcli rejects.
    globaltest::useSystemPathOnly();
    CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, false);
    QStringList console;
    EXPECT_EQ(run(reboot, &console), 56);
    EXPECT_EQ(console, QStringList{"Reboot Failed"});
    EXPECT_EQ(settingsField("RequestStatus"), QStringLiteral("ActivateFailed"));
}

TEST_F(RebootVerb, AFailedActivatingWriteRequestsNoReboot)
{
    // The controller refuses the writes and the local record store is full:
    // the state writer cannot write MessageID and answers with the 34 it was
    // given.
    readyToActivate();
    // The order matters: readyToActivate must have stored its settings before the controller
    // starts refusing writes and before the record directory is filled, or the preparation itself
    // would fail.
    ASSERT_TRUE(m_sim->act(QStringLiteral("write_fault"), {{"path", metadatatest::kSettingsPath}, {"count", -1}}));
    QFile::remove(m_argvLog);
    // The mount lasts until this object leaves the test's scope, which is before TearDown, so the
    // base tears down with the original directory back in place.
    FullDirectory full(CRecordFile::directory());
    ASSERT_TRUE(full.isFull());
    CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, false);
    QStringList console;
    // The result is 1 and not the 56 of a failed request, and the empty console shows that the
    // state write comes before the announcement of the reboot. A failed write therefore stops the
    // run while nothing has been started.
    EXPECT_EQ(run(reboot, &console), 1);
    EXPECT_TRUE(console.isEmpty()) << console.join('|').toStdString();
    EXPECT_TRUE(esxcliCalls().isEmpty());
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Failed to set state & message")), 1);
}

TEST_F(RebootVerb, ReallowedOrNotByTheQueuedUpdatesAnswer)
{
    readyToActivate();
    // An automatic run for this requestor depends on the reboot permission alone, so the two runs
    // below differ in that one setting.
    setting(VEK_NAMESPACE, "OperationRequestor", QStringLiteral("OS Administrator"));
    CRebootCommandExecutor reboot(false, false, m_metadata.get(), false, true);
    // The base's hook is the same setting.
    static_cast<CCommandExecutor &>(reboot).setVerifyAfterReboot(false);
    EXPECT_FALSE(reboot.isRebootAllowed());
    QStringList console;
    EXPECT_EQ(run(reboot, &console), 1);
    EXPECT_TRUE(esxcliCalls().isEmpty());
    // The same object is run again after the permission changed. The gate is evaluated anew on
    // each execute, so the earlier refusal does not stick.
    reboot.setRebootAllowed(true);
    EXPECT_EQ(run(reboot, &console), 34);
    EXPECT_FALSE(reboot.writesStates());
    EXPECT_EQ(settingsField("RequestStatus"), QStringLiteral("InstalledPendingReboot"));
}

TEST_F(RebootVerb, TheBootTimeComesFromTheEsxcliUptime)
{
    // Removes the fixed time that SetUp installed, so that current() really asks esxcli.
    boottime::setSource(nullptr);
    const qint64 boot = QDateTime::currentSecsSinceEpoch() - 7200;
    qputenv("VEK_FAKE_ESXI_BOOT_TIME", QByteArray::number(boot));
    const QDateTime current = boottime::current();
    ASSERT_TRUE(current.isValid());
    // One second of difference is allowed because the uptime is turned back into a point in time
    // using the clock, which may tick over between the two readings.
    EXPECT_LE(qAbs(current.toSecsSinceEpoch() - boot), 1);
    // A record 60 seconds older than the current boot means that a reboot took place; one 60
    // seconds newer does not. Both lie well outside the 5-second tolerance seen in the gate.
    EXPECT_TRUE(boottime::isRebootPerformed(boottime::format(current.addSecs(-60)), current));
    EXPECT_FALSE(boottime::isRebootPerformed(boottime::format(current.addSecs(60)), current));
    globaltest::useSystemPathOnly();
    // Without esxcli the boot time is an invalid date, not an error. This is the state that the
    // gate's row with both times unset reproduces.
    EXPECT_FALSE(boottime::current().isValid());
}
