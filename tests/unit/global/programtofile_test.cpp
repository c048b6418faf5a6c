// Programs run from an argument list with both outputs in a file, answering
// exit statuses as a shell would.
#include "globaltesthelpers.h"

#include <QElapsedTimer>
#include <QThread>

using globaltest::countLogLines;
using globaltest::logText;
using globaltest::running;

namespace {

using ProgramToFileTest = globaltest::ScratchLogTest;

// Runs a script through sh -c, so a test can pick its exit status, its streams and its signals.
// The final true asks for the return code to be logged, which the log counts below depend on. The
// limit is in seconds.
int run(const QString &workDir, const QString &script, const QString &output, bool append, int limit = 30)
{
    return CGlobal::runProgramToFile(workDir, QStringLiteral("sh"), {QStringLiteral("-c"), script}, output, append,
                                     limit, true);
}

} // namespace

TEST_F(ProgramToFileTest, BothOutputsGoIntoTheFile)
{
    const QString output = dir.file(QStringLiteral("out log"));
    ASSERT_TRUE(vektest::writeFile(output, "older content\n"));
    // Without append the older content must be gone, and both streams share one file in the order
    // they were written.
    EXPECT_EQ(run(QString(), QStringLiteral("echo out; echo err >&2; exit 3"), output, false), 3);
    EXPECT_EQ(vektest::readFile(output), "out\nerr\n");
    EXPECT_EQ(run(QString(), QStringLiteral("echo more"), output, true), 0);
    EXPECT_EQ(vektest::readFile(output), "out\nerr\nmore\n");

    const QString fresh = dir.file(QStringLiteral("fresh.log"));
    EXPECT_EQ(run(QString(), QStringLiteral("echo x"), fresh, true), 0);
    EXPECT_EQ(globaltest::modeOf(fresh), 0600u) << "a new output file is the owner's only";

    // The first log line carries the raw wait status, with the exit status in its high byte: 3 *
    // 256 = 768. The second carries the decoded 3.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("System command completed with return code (768)")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("The operation return code is : (3)")), 1);
    CGlobal::runProgramToFile(QString(), QStringLiteral("true"), {}, fresh, false, 30, false);
    // The two zero lines come from the "echo more" and "echo x" runs. The run of true passed false
    // for logging, so a third line would mean the flag was ignored.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("The operation return code is : (0)")), 2) << "not logged unasked";
}

TEST_F(ProgramToFileTest, ArgumentsReachTheProgramUnchanged)
{
    const QString output = dir.file(QStringLiteral("args.log"));
    // A shell would alter every one of these: it would split the first, execute the second, choke
    // on the open quote of the third and lose the empty fourth.
    const QStringList args = {QStringLiteral("a b"), QStringLiteral("$(touch /tmp/pwned)"), QStringLiteral("';x"),
                              QString()};
    // printf repeats its format for each argument, so the brackets show where one ends and the
    // next begins, and the empty one still leaves a visible [].
    EXPECT_EQ(CGlobal::runProgramToFile(QString(), QStringLiteral("printf"), QStringList{"[%s]"} + args, output,
                                        false, 30, false),
              0);
    EXPECT_EQ(vektest::readFile(output), "[a b][$(touch /tmp/pwned)][';x][]");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/pwned")));
}

TEST_F(ProgramToFileTest, ChildStartsInItsFolderAndOursStays)
{
    const QString folder = dir.file(QStringLiteral("work folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString output = dir.file(QStringLiteral("pwd.log"));
    const QString own = QDir::currentPath();
    EXPECT_EQ(run(folder, QStringLiteral("pwd"), output, false), 0);
    EXPECT_EQ(vektest::readFile(output), QFile::encodeName(folder) + "\n");
    // The working directory belongs to the whole process, so the change of folder may only happen
    // in the child.
    EXPECT_EQ(QDir::currentPath(), own);
}

TEST_F(ProgramToFileTest, ProgramsThatCannotStartAnswer127)
{
    const QString output = dir.file(QStringLiteral("none.log"));
    const QList<QPair<QString, QString>> cases = {
        {QString(), QStringLiteral("/nonexistent/program")},
        {QString(), QStringLiteral("no-such-program-on-path")},
        {dir.file(QStringLiteral("missing folder")), QStringLiteral("true")},
    };
    // The file is filled before each case, so finding it empty shows that it was opened and
    // truncated although the program never ran.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second.toStdString());
        ASSERT_TRUE(vektest::writeFile(output, "older content"));
        EXPECT_EQ(CGlobal::runProgramToFile(c.first, c.second, {}, output, false, 30, true), 127);
        EXPECT_TRUE(QFileInfo(output).isFile());
        EXPECT_EQ(vektest::readFile(output), QByteArray());
    }
    // An output file that cannot be made: nothing runs.
    const QString marker = dir.file(QStringLiteral("ran"));
    // The marker would be created if touch ran, so its absence shows that the output is opened
    // before the program starts.
    EXPECT_EQ(CGlobal::runProgramToFile(QString(), QStringLiteral("touch"), {marker},
                                        dir.file(QStringLiteral("missing/out.log")), false, 30, true),
              127);
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to open the output file %1 of command (touch %2)")
                                           .arg(dir.file(QStringLiteral("missing/out.log")), marker)),
              1);
    // 127 * 256 = 32512. The four lines are the three cases of the loop plus the output file that
    // could not be made, which is logged like a failed start.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("System command completed with return code (32512)")), 4);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("The operation return code is : (127)")), 4);
}

TEST_F(ProgramToFileTest, OutputThroughALinkOrIntoAFifoIsRefusedAndNothingRuns)
{
    const QString target = dir.file(QStringLiteral("target"));
    ASSERT_TRUE(vektest::writeFile(target, "precious\n"));
    const QString link = dir.file(QStringLiteral("link.log"));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const QString fifo = dir.file(QStringLiteral("fifo.log"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString marker = dir.file(QStringLiteral("ran"));
    // Two outputs times two append modes give the four error lines counted below. Truncating
    // through the link would destroy the target's content, and a plain blocking open of the fifo
    // for writing would hang, as it has no reader.
    for (const QString &output : {link, fifo}) {
        SCOPED_TRACE(output.toStdString());
        for (const bool append : {false, true}) {
            EXPECT_EQ(CGlobal::runProgramToFile(QString(), QStringLiteral("touch"), {marker}, output, append, 30,
                                                false),
                      127);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(vektest::readFile(target), "precious\n");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to open the output file")), 4);
}

TEST_F(ProgramToFileTest, SignalEndIsAnsweredAsAShellWould)
{
    const QString output = dir.file(QStringLiteral("signal.log"));
    // Never the bare signal number: SIGHUP would read as exit status 1.
    EXPECT_EQ(run(QString(), QStringLiteral("kill -HUP $$"), output, false), 129);
    // A death by signal is answered as 128 plus the signal number: 128 + 9 = 137 here, and 128 + 1
    // = 129 for the hangup above.
    EXPECT_EQ(run(QString(), QStringLiteral("kill -KILL $$"), output, false), 137);
}

TEST_F(ProgramToFileTest, ChildOutlivingTheLimitIsStoppedWithItsGroup)
{
    const QString output = dir.file(QStringLiteral("slow.log"));
    const QString grandPid = dir.file(QStringLiteral("grand.pid"));
    QElapsedTimer timer;
    timer.start();
    // The shell puts a sleep in the background and waits for it, so killing the shell alone would
    // leave the sleep running. Its process id goes to a file so that the test can look for it
    // afterwards.
    EXPECT_EQ(run(QString(), QStringLiteral("echo started; sleep 60 & echo $! > '%1'; wait").arg(grandPid), output,
                  false, 1),
              124);
    // Far below the 60 seconds of the sleep, so the call cannot have waited for it to end, yet
    // generous enough for a slow machine.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(vektest::readFile(output), "started\n");
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Command (sh -c 'echo started; sleep 60 & echo $! > '\\''%1'\\''; "
                                                      "wait') did not finish within 1 seconds and was stopped")
                                           .arg(grandPid)),
              1)
        << logText().toStdString();
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("The operation return code is : (124)")), 1);
    const int grand = QString::fromUtf8(vektest::readFile(grandPid)).trimmed().toInt();
    ASSERT_GT(grand, 0);
    // The grandchild may take a moment to disappear after the kill, so it is polled for up to 50 *
    // 20 ms, one second in all.
    for (int i = 0; i < 50 && running(grand); ++i)
        QThread::msleep(20);
    EXPECT_FALSE(running(grand));
}

TEST(ProgramToFileCommandText, WordsAreQuotedOnlyWhereNeeded)
{
    // The third case lists punctuation that needs no quotes. An empty word becomes '' because it
    // would otherwise vanish from the text, and a single quote is written by closing the quotes,
    // adding an escaped quote and opening them again.
    const QList<QPair<QString, QString>> cases = {
        {"plain", "plain"},
        {"/opt/vek/tmp/cp1_vmexe.log", "/opt/vek/tmp/cp1_vmexe.log"},
        {"--tmp=/a/b,c:d@e+f%g", "--tmp=/a/b,c:d@e+f%g"},
        {"a b", "'a b'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"$HOME", "'$HOME'"},
        {"*", "'*'"},
        {"~root", "'~root'"},
        {"a;b", "'a;b'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CGlobal::shellWord(c.first), c.second) << c.first.toStdString();
    // The program's own path is quoted by the same rule as its arguments.
    EXPECT_EQ(CGlobal::commandText(QStringLiteral("/x y/run"), {QStringLiteral("-s"), QStringLiteral("a'b")}),
              QStringLiteral("'/x y/run' -s 'a'\\''b'"));
}
