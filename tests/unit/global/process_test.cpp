// Child processes and shell commands.
#include "globaltesthelpers.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using globaltest::logText;
using globaltest::running;

namespace {

// A zombie keeps its /proc entry until its parent waits for it, so false means that the process
// was reaped, not merely killed.
bool existsAtAll(int pid)
{
    return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// Text that is empty or not a number gives 0, which is no child's id, so callers can poll while it
// is 0 or assert that it is greater.
int readPid(const QString &path)
{
    return QString::fromUtf8(vektest::readFile(path)).trimmed().toInt();
}

using ProcessTest = globaltest::ScratchLogTest;

} // namespace

TEST_F(ProcessTest, MissingProgramFailsAtOnceLeavingOutputsAndLogAlone)
{
    const QString missing = QStringLiteral("/nonexistent/program-that-is-not-there");
    const QString logBefore = logText();
    // Marker values that must survive: a program that cannot be started may not touch the caller's
    // variables, not even to clear them.
    QByteArray out = "keep-out", err = "keep-err";
    int code = 77;
    qint64 pid = 55;
    QElapsedTimer timer;
    timer.start();

    EXPECT_FALSE(CGlobal::runProcess(QString(), missing, {}, out, 10000));
    EXPECT_FALSE(CGlobal::runProcessCapture(QString(), missing, {}, out, err, 10000));
    EXPECT_FALSE(CGlobal::runProcessWithExitCode(QString(), missing, {}, out, err, code, 10000));
    EXPECT_FALSE(CGlobal::runRukProcess(QString(), missing, {}, "line", out, err, code, 10000,
                                        QStringLiteral("/opt/ruk"), true));
    EXPECT_FALSE(CGlobal::runProcessWithTerm(QString(), missing, {}, 10000));
    EXPECT_FALSE(CGlobal::startDetachedProcess(QString(), missing, {}, pid));

    // The runners get a limit of 10000 ms each, so a total below 5000 ms shows that none of them
    // sat out its limit.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(out, "keep-out");
    EXPECT_EQ(err, "keep-err");
    EXPECT_EQ(code, 77);
    EXPECT_EQ(pid, 55);
    EXPECT_EQ(logText(), logBefore);
}

TEST_F(ProcessTest, TimedOutChildIsKilledWithItsGroupAndReaped)
{
    // The child starts a grandchild in its own process group and both sleep.
    const QString childPid = dir.file(QStringLiteral("child.pid"));
    const QString grandPid = dir.file(QStringLiteral("grand.pid"));
    // In the shell, $$ is the child's own id and $! that of the sleep in the background. The wait
    // keeps the shell alive, so both processes still run when the 700 ms are over.
    const QString script = QStringLiteral("echo $$ > '%1'; sleep 60 & echo $! > '%2'; wait").arg(childPid, grandPid);
    QByteArray out = "untouched", err;
    int code = -5;
    QElapsedTimer timer;
    timer.start();

    EXPECT_FALSE(CGlobal::runProcessWithExitCode(QString(), QStringLiteral("sh"), {QStringLiteral("-c"), script},
                                                 out, err, code, 700));
    // Far below the 60 seconds of the sleep: the call must not wait for the grandchild. A timeout
    // also leaves out and code as they were.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(code, -5);
    EXPECT_TRUE(logText().contains(QStringLiteral("Timeout occurred = 700")));

    const int child = readPid(childPid);
    const int grand = readPid(grandPid);
    ASSERT_GT(child, 0);
    ASSERT_GT(grand, 0);
    // Our own child is reaped before the call returns: no zombie left.
    EXPECT_FALSE(existsAtAll(child));
    // The grandchild went with the group (whoever reaps it, it no longer runs).
    for (int i = 0; i < 50 && running(grand); ++i)
        QThread::msleep(20);
    // The loop above allows up to 50 waits of 20 ms, about a second, because the grandchild is not
    // ours to wait for and may vanish a little later than the call returns.
    EXPECT_FALSE(running(grand));
}

TEST_F(ProcessTest, OnlyTheExitCodeRunnersLogTheTimeout)
{
    QByteArray out, err;
    const QStringList sleepLong = {QStringLiteral("5")};
    // Counted before and after instead of looked for, so that lines already in the log cannot
    // disturb the result.
    const QString before = logText();
    EXPECT_FALSE(CGlobal::runProcess(QString(), QStringLiteral("sleep"), sleepLong, out, 100));
    EXPECT_FALSE(CGlobal::runProcessCapture(QString(), QStringLiteral("sleep"), sleepLong, out, err, 100));
    EXPECT_FALSE(CGlobal::runProcessWithTerm(QString(), QStringLiteral("sleep"), sleepLong, 100));
    // The three runners above fail on the timeout without a log line; runRukProcess() below, which
    // hands back an exit code, has to write one.
    EXPECT_EQ(logText().count(QStringLiteral("Timeout occurred")), before.count(QStringLiteral("Timeout occurred")));
    int code = 0;
    EXPECT_FALSE(CGlobal::runRukProcess(QString(), QStringLiteral("sleep"), sleepLong, "x", out, err, code, 100,
                                        QString(), true));
    EXPECT_TRUE(logText().contains(QStringLiteral("Timeout occurred = 100")));
}

TEST_F(ProcessTest, OutputsAreSplitOrMergedAndTrimmed)
{
    // The blanks at both ends test the trimming and the double blank inside tests that the middle
    // is left alone. The doubled backslashes reach the shell as single ones, for printf to
    // interpret.
    const QStringList args = {QStringLiteral("-c"),
                              QStringLiteral("printf '  out  put \\n\\n'; printf '\\t err \\n' >&2; exit 4")};
    QByteArray out, err;
    int code = 0;

    // Returns true although the child exits with 4: the result tells that the run was completed,
    // and the code carries the child's verdict.
    ASSERT_TRUE(CGlobal::runProcessWithExitCode(QString(), QStringLiteral("sh"), args, out, err, code, 10000));
    EXPECT_EQ(out, "out  put");
    EXPECT_EQ(err, "err");
    EXPECT_EQ(code, 4);

    // This runner merges standard error into out and must empty err, so old text is put there
    // first. Only the presence of both parts is checked, not their order.
    err = "stale";
    ASSERT_TRUE(CGlobal::runProcessCapture(QString(), QStringLiteral("sh"), args, out, err, 10000));
    EXPECT_TRUE(out.contains("out  put"));
    EXPECT_TRUE(out.contains("err"));
    EXPECT_TRUE(err.isEmpty());

    // Exact equality shows that standard error is left out here, neither merged nor reported.
    ASSERT_TRUE(CGlobal::runProcess(QString(), QStringLiteral("sh"), args, out, 10000));
    EXPECT_EQ(out, "out  put");
}

// A child that floods both outputs: each keeps the bound's worth, the rest
// is read and dropped while it runs (the child is not held up), one ERROR
// line says so, and the engine runner tells its caller.
TEST_F(ProcessTest, OutputsAboveTheBoundAreCutWhileTheChildRuns)
{
    // Both amounts, 40000000 and 20000000 bytes, exceed the bound of 16777216. A pipe holds far
    // less, so a child whose output was no longer read would block and never reach its exit 3.
    const QStringList args = {QStringLiteral("-c"),
                              QStringLiteral("head -c 40000000 /dev/zero | tr '\\0' a; "
                                             "head -c 20000000 /dev/zero | tr '\\0' b >&2; exit 3")};
    QByteArray out, err;
    int code = 0;
    // Both flags start as the opposite of what is expected, so the checks prove that the runner
    // writes them.
    bool signalled = true, cut = false;
    ASSERT_TRUE(CGlobal::runRukProcess(QString(), QStringLiteral("sh"), args, QByteArray(), out, err, code, 60000,
                                       QString(), true, &signalled, &cut));
    EXPECT_EQ(out.size(), CGlobal::kMaxProcessOutputBytes);
    EXPECT_EQ(err.size(), CGlobal::kMaxProcessOutputBytes);
    // Every byte kept is an 'a', so nothing from standard error slipped into standard output.
    EXPECT_EQ(out.count('a'), out.size());
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(signalled);
    EXPECT_TRUE(cut);
    // One line for the whole run, even though both streams passed the bound.
    EXPECT_EQ(logText().count(QStringLiteral("The output of sh passed 16777216 bytes; the rest was not kept")), 1);

    // The flag still holds true from the run before and has to be reset. The null pointer shows
    // that a caller may leave out the signal flag.
    ASSERT_TRUE(CGlobal::runRukProcess(QString(), QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo small")},
                                       QByteArray(), out, err, code, 10000, QString(), true, nullptr, &cut));
    EXPECT_EQ(out, "small");
    EXPECT_FALSE(cut);
}

TEST_F(ProcessTest, WorkingDirectoryIsHonoured)
{
    QByteArray out;
    ASSERT_TRUE(CGlobal::runProcess(dir.path(), QStringLiteral("pwd"), {}, out, 10000));
    // The pwd program prints the directory with symbolic links resolved, hence the canonical path
    // on this side.
    EXPECT_EQ(QString::fromUtf8(out), QFileInfo(dir.path()).canonicalFilePath());
}

TEST_F(ProcessTest, EngineRunGetsItsRootVariableAndOneStdinLine)
{
    // The child reports the two variables, the first stdin line, and whether
    // a second read sees end-of-file (status 1) or waits (status above 128).
    const QString script = QStringLiteral(
        "echo \"RUK_ROOT=${RUK_ROOT-unset}\"; echo \"KIVRUK_ROOT=${KIVRUK_ROOT-unset}\"; "
        "IFS= read -r line; echo \"line=$line\"; read -r -t 1 more; echo \"second=$?\"");
    struct Case
    {
        QString root;
        bool newNames;
        QString preset; // KIVRUK_ROOT in the agent's own environment
        QString ruk;
        QString kivruk;
    };
    // With a root given, newNames picks the variable: RUK_ROOT when true, KIVRUK_ROOT when false.
    // Without one neither is set, and a KIVRUK_ROOT from the agent's environment passes through,
    // as in the second row. In the fourth row the given root wins over that inherited value.
    const Case cases[] = {
        {QString(), true, QString(), QStringLiteral("unset"), QStringLiteral("unset")},
        {QString(), false, QStringLiteral("/agent/own"), QStringLiteral("unset"), QStringLiteral("/agent/own")},
        {QStringLiteral("/opt/engine root"), false, QString(), QStringLiteral("unset"),
         QStringLiteral("/opt/engine root")},
        {QStringLiteral("/opt/engine"), false, QStringLiteral("/agent/own"), QStringLiteral("unset"),
         QStringLiteral("/opt/engine")},
        {QStringLiteral("/opt/engine"), true, QString(), QStringLiteral("/opt/engine"), QStringLiteral("unset")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root.toStdString() + (c.newNames ? " new names" : " old names"));
        // Unset rather than set to nothing: the script's ${KIVRUK_ROOT-unset} prints "unset" only
        // for a variable that does not exist.
        if (c.preset.isEmpty())
            qunsetenv("KIVRUK_ROOT");
        else
            qputenv("KIVRUK_ROOT", c.preset.toUtf8());
        // Cleared for each case, so a RUK_ROOT seen by the child can only come from the runner.
        qunsetenv("RUK_ROOT");
        QByteArray out, err;
        int code = -1;
        // Needs bash: the time limit of read, and its status above 128 when that runs out, are not
        // in every sh. The input line holds shell syntax that must arrive as plain text.
        ASSERT_TRUE(CGlobal::runRukProcess(QString(), QStringLiteral("bash"), {QStringLiteral("-c"), script},
                                           "pass phrase; $(not run)", out, err, code, 20000, c.root, c.newNames));
        const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'));
        // The script prints four lines; the last line break is trimmed, so the split adds no empty
        // fifth entry.
        ASSERT_EQ(lines.size(), 4) << out.constData();
        EXPECT_EQ(lines[0], QStringLiteral("RUK_ROOT=") + c.ruk);
        EXPECT_EQ(lines[1], QStringLiteral("KIVRUK_ROOT=") + c.kivruk);
        EXPECT_EQ(lines[2], QStringLiteral("line=pass phrase; $(not run)"));
        // Skips the seven characters of "second=" to reach the status. End of file would give 1,
        // while an open but silent input lets the read time out.
        EXPECT_GT(lines[3].mid(7).toInt(), 128) << "standard input must stay open";
        EXPECT_EQ(code, 0);
    }
}

TEST_F(ProcessTest, TermRunSetsVt100)
{
    // The child writes to a file because this runner has no parameter through which output could
    // come back.
    const QString envFile = dir.file(QStringLiteral("term"));
    // A different value in the parent, so that vt100 in the child can only have been set by the
    // runner.
    qputenv("TERM", "dumb");
    ASSERT_TRUE(CGlobal::runProcessWithTerm(
        QString(), QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo \"$TERM\" > '%1'").arg(envFile)},
        10000));
    EXPECT_EQ(vektest::readFile(envFile).trimmed(), "vt100");
}

TEST_F(ProcessTest, DetachedStartReportsTheRunningProcess)
{
    const QString pidFile = dir.file(QStringLiteral("pid"));
    qint64 pid = 0;
    // The relative name pid ends up in dir only if the working directory was applied. The exec
    // replaces the shell without changing the process id, so the id written, the id reported and
    // the sleeping process are one.
    ASSERT_TRUE(CGlobal::startDetachedProcess(
        dir.path(), QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$ > pid; echo noise; exec sleep 30")},
        pid));
    ASSERT_GT(pid, 0);
    // A detached start does not wait for the script, so the file may not be there yet; this polls
    // for up to 100 times 20 ms, two seconds.
    for (int i = 0; i < 100 && readPid(pidFile) == 0; ++i)
        QThread::msleep(20);
    EXPECT_EQ(readPid(pidFile), pid);
    EXPECT_TRUE(CGlobal::isProcessAlive(static_cast<int>(pid)));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(ProcessTest, AliveProbe)
{
    EXPECT_TRUE(CGlobal::isProcessAlive(static_cast<int>(::getpid())));
    QProcess gone;
    // Yields an id that did exist and is gone: waitForFinished() has reaped the shell by the time
    // its output is read.
    gone.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$")});
    ASSERT_TRUE(gone.waitForFinished(10000));
    const int reaped = gone.readAllStandardOutput().trimmed().toInt();
    ASSERT_GT(reaped, 0);
    EXPECT_FALSE(CGlobal::isProcessAlive(reaped));
    // Above the kernel's highest possible id: no such process.
    EXPECT_FALSE(CGlobal::isProcessAlive(0x7ffffff0));
    // A pid file reading as 0 or a negative number names no process (to
    // kill() they mean process groups).
    for (int pid : {0, -1, -2, static_cast<int>(-::getpid())})
        EXPECT_FALSE(CGlobal::isProcessAlive(pid)) << pid;
}

TEST_F(ProcessTest, SystemCommandStatus)
{
    struct Case
    {
        const char *command;
        int status;
    };
    // A normal exit gives its code and a death by signal gives the signal's number, here 9. The
    // 127 is the shell's own answer for a command it cannot find.
    const Case cases[] = {
        {"exit 3", 3},
        {"true", 0},
        {"kill -9 $$", 9},
        {"no-such-command-anywhere-xyz 2>/dev/null", 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(CGlobal::runSystemCommand(QString::fromLatin1(c.command), false), c.status);
    }
}

TEST_F(ProcessTest, SystemCommandLogsOnlyWhenAsked)
{
    const QString before = logText();
    EXPECT_EQ(CGlobal::runSystemCommand(QStringLiteral("exit 3"), false), 3);
    EXPECT_EQ(logText(), before);
    EXPECT_EQ(CGlobal::runSystemCommand(QStringLiteral("exit 3"), true), 3);
    const QString log = logText();
    // The first line logs the raw wait status, which holds the exit code in its second byte: 3 *
    // 256 = 768. The next one logs the decoded 3.
    EXPECT_TRUE(log.contains(QStringLiteral("System command completed with return code (768)")));
    EXPECT_TRUE(log.contains(QStringLiteral("The operation return code is : (3)")));
}

TEST_F(ProcessTest, ExecShellNeedsSuccessAndOutput)
{
    // Filled beforehand to show that a failing call empties it. The command true succeeds but
    // prints nothing, which counts as failure, so the log names return code 0.
    QByteArray out = "kept";
    EXPECT_FALSE(CGlobal::execShell(QStringLiteral("true"), out));
    EXPECT_TRUE(logText().contains(QStringLiteral("The command true failed with return code (0)")));
    EXPECT_TRUE(out.isEmpty());

    // The opposite case: there is output, but the status is not 0, so the call fails all the same.
    EXPECT_FALSE(CGlobal::execShell(QStringLiteral("echo partial; exit 2"), out));
    EXPECT_TRUE(logText().contains(QStringLiteral("failed with return code (2)")));

    ASSERT_TRUE(CGlobal::execShell(QStringLiteral("echo '  word  '"), out));
    EXPECT_EQ(out, "word");

    // Standard error is not part of the answer.
    ASSERT_TRUE(CGlobal::execShell(QStringLiteral("echo noise >&2; echo answer"), out));
    EXPECT_EQ(out, "answer");
}

TEST_F(ProcessTest, ExecShellLogsCommandLinesMasked)
{
    QByteArray out;
    // The shell takes everything after the # as a comment, so the address is never used; exit 1
    // forces the failure that logs the command line. The password contains an @ itself, so the
    // mask must reach to the last @ before the host, or its tail would stay readable.
    CGlobal::execShell(QStringLiteral("exit 1 # https://admin:s3cr@t@ctl.example/path"), out);
    const QString log = logText();
    EXPECT_FALSE(log.contains(QStringLiteral("s3cr")));
    EXPECT_TRUE(log.contains(QStringLiteral("https://<********>ctl.example/path")));
}

TEST_F(ProcessTest, FreeSpaceOfAHostilePathRunsNothing)
{
    // A private tmpfs of known size at a path full of shell syntax.
    const QString canary = dir.file(QStringLiteral("ran"));
    // arg() replaces every %1, so the canary would be created by a command after the semicolon, in
    // $( ) or in backquotes. Its slashes turn the name into nested folders, which mkpath()
    // creates.
    const QString hostile = dir.file(QStringLiteral("a b'c\"d;touch %1;$(touch %1)`touch %1`").arg(canary));
    ASSERT_TRUE(QDir().mkpath(hostile));
    // Mounting needs root's rights. A file system of its own keeps the free space from changing
    // between the two measurements.
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(hostile).constData(), "tmpfs", 0, "size=12345k"), 0);
    // Uses up some space, so that reporting the total size in place of the free space would be
    // noticed.
    vektest::writeFile(hostile + QStringLiteral("/filler"), QByteArray(256 * 1024, 'x'));

    quint64 bytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(hostile, bytes));
    EXPECT_FALSE(QFileInfo::exists(canary));

    // The same figure as the portable df listing, asked without a shell.
    QByteArray dfOut;
    // The path goes to df as an argument of its own, with -- before it, so its characters mean
    // nothing here either. -P keeps each file system on one line: a heading and one row.
    ASSERT_EQ(vektest::runProgram(QStringLiteral("df"), {QStringLiteral("-P"), QStringLiteral("--"), hostile}, &dfOut),
              0);
    const QList<QByteArray> rows = dfOut.trimmed().split('\n');
    ASSERT_EQ(rows.size(), 2);
    const QByteArray fields = rows[1].simplified();
    // Available is the fourth column counted from the end side (capacity, mount).
    const QList<QByteArray> cols = fields.split(' ');
    // The blanks in the mount path only add columns at the end of the row, so the first ones keep
    // their places: file system, size, used, available. Index 3 is the available space.
    ASSERT_GE(cols.size(), 6);
    const quint64 availableBlocks = cols[3].toULongLong();
    // df -P counts in blocks of 1024 bytes, whereas getFreeDiskSpace() answers in bytes.
    EXPECT_EQ(bytes, availableBlocks * 1024);
    EXPECT_TRUE(logText().contains(QStringLiteral("space available in bytes  is %1").arg(bytes)));
    ::umount(QFile::encodeName(hostile).constData());
}

TEST_F(ProcessTest, FreeSpaceBeyond32BitBlockCounts)
{
    const QString big = dir.file(QStringLiteral("big"));
    ASSERT_TRUE(QDir().mkpath(big));
    // A tmpfs takes memory only for what is written to it, so five tebibytes can be declared on an
    // ordinary machine.
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(big).constData(), "tmpfs", 0, "size=5t"), 0);
    quint64 bytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(big, bytes));
    EXPECT_EQ(bytes, 5ULL * 1024 * 1024 * 1024 * 1024);
    // The 5497558138880 bytes make 5368709120 blocks of 1024 bytes, more than an unsigned 32-bit
    // number holds; a count cut to 32 bits would come out far too small.
    EXPECT_GT(bytes / 1024, 4294967295ULL);
    ::umount(QFile::encodeName(big).constData());
}

TEST_F(ProcessTest, FreeSpaceOfAMissingPathFails)
{
    // Must still be 42 after both failures, for a missing path and for an empty one.
    quint64 bytes = 42;
    EXPECT_FALSE(CGlobal::getFreeDiskSpace(dir.file(QStringLiteral("missing")), bytes));
    EXPECT_FALSE(CGlobal::getFreeDiskSpace(QString(), bytes));
    EXPECT_EQ(bytes, 42u);
}

TEST_F(ProcessTest, StandardDescriptorStepOnlyLogs)
{
    EXPECT_TRUE(CGlobal::closeStandardFds());
    EXPECT_TRUE(logText().contains(QStringLiteral("KivTools: closeStandardFds")));
    // fcntl() gives -1 for a closed descriptor, so this shows that standard output is still open
    // after the call, whatever its name suggests.
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
}

TEST(ProcessShellQuote, KeepsEveryCharacterLiteral)
{
    const QString texts[] = {QStringLiteral("plain"), QStringLiteral("a b"), QStringLiteral("it's"),
                             QStringLiteral("$(x) `y` \"z\" ;|&"), QString()};
    for (const QString &t : texts) {
        QByteArray out;
        // A real shell judges the quoting: the text is appended as the argument of printf and must
        // come back unchanged. The brackets show where it begins and ends, and keep the runner's
        // trimming away from it.
        ASSERT_TRUE(CGlobal::runProcess(QString(), QStringLiteral("sh"),
                                        {QStringLiteral("-c"), QStringLiteral("printf '[%s]' ") + CGlobal::shellQuote(t)},
                                        out, 10000));
        EXPECT_EQ(QString::fromUtf8(out), QLatin1Char('[') + t + QLatin1Char(']'));
    }
}
