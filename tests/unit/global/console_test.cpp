// Console print, no-echo read, line editor and password prompt, driven through
// a pseudo-terminal (or a pipe) from a child process.
#include "global/cglobal.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTextCodec>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <pty.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct ChildRun
{
    QByteArray output; // what the child wrote to its terminal or standard output
    QByteArray result; // what the child reported through its result pipe
    int status = -1;
};

void writeAll(int fd, const QByteArray &data)
{
    int done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n <= 0)
            return;
        done += int(n);
    }
}

// Reads until end of file (a pty master reports EIO once the child is gone) or
// the time-out.
QByteArray readUntilClosed(int fd, int timeoutMs = 10000)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    char buf[4096];
    while (timer.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, int(n));
    }
    return out;
}

[[noreturn]] void finishChild(int resultFd, const QByteArray &result)
{
    std::fflush(stdout);
    writeAll(resultFd, result);
    ::close(resultFd);
    ::_exit(0);
}

// Runs `body` in a child whose controlling terminal is a fresh pty.
// `adjust` changes the child's terminal settings before the body runs; `feed`
// talks to the master side.
ChildRun runOnPty(const std::function<QByteArray()> &body, const std::function<void(termios &)> &adjust,
                  const std::function<void(int master, pid_t child)> &feed)
{
    ChildRun run;
    int resultPipe[2], syncPipe[2];
    if (::pipe(resultPipe) != 0 || ::pipe(syncPipe) != 0)
        return run;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0) {
        ::close(resultPipe[0]);
        ::close(syncPipe[0]);
        termios t{};
        ::tcgetattr(STDIN_FILENO, &t);
        if (adjust)
            adjust(t);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
        // Input typed before the settings apply would be echoed by the driver.
        writeAll(syncPipe[1], "R");
        ::close(syncPipe[1]);
        finishChild(resultPipe[1], body());
    }
    ::close(resultPipe[1]);
    ::close(syncPipe[1]);
    char ready = 0;
    if (::read(syncPipe[0], &ready, 1) != 1)
        ADD_FAILURE() << "child did not start";
    ::close(syncPipe[0]);
    if (feed)
        feed(master, pid);
    run.output = readUntilClosed(master);
    run.result = readUntilClosed(resultPipe[0]);
    ::close(master);
    ::close(resultPipe[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

// A terminal that passes every byte through as typed, whenever it arrives:
// no echo by the driver, no erase character, no output processing. The code
// under test switches line mode off for each read itself.
void quietTerminal(termios &t)
{
    t.c_lflag &= ~tcflag_t(ECHO);
    t.c_cc[VERASE] = _POSIX_VDISABLE;
    t.c_oflag &= ~tcflag_t(OPOST);
}

// Runs `body` in a child with standard input and output on pipes.
ChildRun runOnPipes(const std::function<QByteArray()> &body, const QByteArray &input)
{
    ChildRun run;
    int in[2], out[2], res[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(res) != 0)
        return run;
    const pid_t pid = ::fork();
    if (pid < 0)
        return run;
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::close(res[0]);
        finishChild(res[1], body());
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(res[1]);
    writeAll(in[1], input);
    ::close(in[1]);
    run.output = readUntilClosed(out[0]);
    run.result = readUntilClosed(res[0]);
    ::close(out[0]);
    ::close(res[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

bool waitForTerminal(int master, const std::function<bool(const termios &)> &ready)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000) {
        termios t{};
        // On Linux the master reports the slave's settings.
        if (::tcgetattr(master, &t) == 0 && ready(t))
            return true;
        ::usleep(1000);
    }
    return false;
}

} // namespace

TEST(Console, ReadCharNoEchoSwitchesLineModeAndEchoOffForTheRead)
{
    bool sawRaw = false;
    const ChildRun run = runOnPty(
        [] {
            const int c = CGlobal::readCharNoEcho();
            termios after{};
            ::tcgetattr(STDIN_FILENO, &after);
            const bool restored = (after.c_lflag & ECHO) && (after.c_lflag & ICANON);
            return QByteArray::number(c) + (restored ? " restored" : " left raw");
        },
        nullptr,
        [&](int master, pid_t) {
            sawRaw = waitForTerminal(master, [](const termios &t) { return !(t.c_lflag & (ECHO | ICANON)); });
            // No line feed: only a read outside line mode returns this byte.
            writeAll(master, "x");
        });
    EXPECT_TRUE(sawRaw);
    EXPECT_EQ(run.result, QByteArray("120 restored"));
    EXPECT_FALSE(run.output.contains('x')) << run.output.toStdString();
}

TEST(Console, LineEditor)
{
    struct Case
    {
        QByteArray typed;
        bool echo;
        QByteArray line;  // UTF-8 of the text returned
        QByteArray shown; // what reaches the screen after the prompt line
    };
    const std::vector<Case> cases = {
        {"abc\x7f" "d\n", true, "abd", "abc\b \bd\n"},
        {"abc\x7f" "d\n", false, "abd", "\n"},
        // DEL on an empty line, or more DELs than characters: no erase sequence.
        {"\x7f\x7fx\x7f\x7f\x7fy\n", true, "y", "x\b \by\n"},
        {"\x7f\n", true, "", "\n"},
        // Backspace is an ordinary byte; blanks are kept.
        {"a\bb  \n", true, "a\bb  ", "a\bb  \n"},
        {"\xc3\xa9t\xc3\xa9\n", true, "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9\n"},
        // Erasing works on bytes: half a character remains.
        {"\xc3\xa9\x7f\n", false, QString::fromUtf8("\xc3").toUtf8(), "\n"},
    };
    for (const Case &c : cases) {
        const ChildRun run = runOnPty(
            [&] { return CGlobal::readConsoleLine(QStringLiteral("Enter private key path :"), c.echo).toUtf8(); },
            quietTerminal, [&](int master, pid_t) { writeAll(master, c.typed); });
        EXPECT_EQ(run.result, c.line) << c.typed.toStdString();
        EXPECT_EQ(run.output, "Enter private key path :\n" + c.shown) << c.typed.toStdString();
    }
}

TEST(Console, PasswordPromptHidesTheAnswerAndTrimsIt)
{
    struct Case
    {
        QString prompt;
        QByteArray shownPrompt;
    };
    const std::vector<Case> cases = {{QString(), "Password: \n"},
                                     {QStringLiteral("Enter private key password :"), "Enter private key password :\n"}};
    for (const Case &c : cases) {
        const ChildRun run = runOnPty([&] { return CGlobal::promptPassword(c.prompt).toUtf8(); }, quietTerminal,
                                      [](int master, pid_t) { writeAll(master, "  s3cr\x7ft!  \n"); });
        EXPECT_EQ(run.result, QByteArray("s3ct!"));
        EXPECT_EQ(run.output, c.shownPrompt + "\n");
        EXPECT_FALSE(run.output.contains("s3c"));
    }
}

TEST(Console, PipedInputIsReadLineByLine)
{
    const ChildRun run = runOnPipes(
        [] {
            QByteArray r;
            r += CGlobal::readConsoleLine(QStringLiteral("first?"), false).toUtf8() + '|';
            r += CGlobal::readConsoleLine(QStringLiteral("second?"), true).toUtf8() + '|';
            // End of input before a line feed ends the line with what came.
            r += CGlobal::readConsoleLine(QStringLiteral("third?"), false).toUtf8() + '|';
            r += CGlobal::readConsoleLine(QStringLiteral("fourth?"), false).toUtf8();
            return r;
        },
        "yes\nno\npartial");
    EXPECT_EQ(run.result, QByteArray("yes|no|partial|"));
    EXPECT_EQ(run.output, QByteArray("first?\n\nsecond?\nno\nthird?\n\nfourth?\n\n"));
}

// One answer read from a pipe that holds more: what follows its line break
// is still in the pipe for the next reader of the same input (the next
// command of a script), whichever reader comes after.
TEST(Console, AnswerFromAPipeLeavesTheRestForTheNextReader)
{
    const ChildRun run = runOnPipes(
        [] {
            QByteArray r = CGlobal::readConsoleLine(QString(), true).toUtf8() + '|';
            r += char(CGlobal::readCharNoEcho());
            r += '|';
            char buf[256];
            ssize_t n;
            while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0)
                r.append(buf, int(n));
            return r;
        },
        "yes\nvek -status\nvek -verify\n");
    EXPECT_EQ(run.result, QByteArray("yes|v|ek -status\nvek -verify\n"));
}

TEST(Console, PrintConsoleWritesUtf8AndLineFeedsOnlyWhenAsked)
{
    const ChildRun run = runOnPipes(
        [] {
            const QByteArray before = QTextCodec::codecForLocale()->name();
            CGlobal::printConsole(QStringLiteral("no feed "), false);
            CGlobal::printConsole(QStringLiteral("then one"), true);
            CGlobal::printConsole(QStringLiteral("Grüße € ✓"), true);
            CGlobal::printConsole(QString::fromLatin1("cut\0hidden", 10), true);
            CGlobal::printConsole(QString(), true);
            return before + " " + QTextCodec::codecForLocale()->name();
        },
        QByteArray());
    EXPECT_EQ(run.output, QByteArray("no feed then one\n") + QStringLiteral("Grüße € ✓").toUtf8() + "\ncut\n\n");
    EXPECT_TRUE(run.result.endsWith(" UTF-8")) << run.result.toStdString();
}

// Console text keeps its own line breaks; a name shown in a log or console
// line keeps none, so it can neither start a line of its own nor move the
// cursor.
TEST(Console, ConsoleSafeTextAndShownTextEscapeControlCharacters)
{
    struct Case
    {
        QString in;
        QString out;   // consoleSafeText
        QString shown; // shownText
    };
    const Case cases[] = {
        {QStringLiteral("plain text, Gr\u00fc\u00dfe"), QStringLiteral("plain text, Gr\u00fc\u00dfe"),
         QStringLiteral("plain text, Gr\u00fc\u00dfe")},
        {QStringLiteral("lines\nand\ttabs\r\nstay"), QStringLiteral("lines\nand\ttabs\r\nstay"),
         QStringLiteral("lines\\nand\\ttabs\\r\\nstay")},
        {QStringLiteral("\x1b[2J\x1b]0;title\x07"), QStringLiteral("\\x1B[2J\\x1B]0;title\\x07"),
         QStringLiteral("\\x1B[2J\\x1B]0;title\\x07")},
        {QStringLiteral("over\rwrite"), QStringLiteral("over\\x0Dwrite"), QStringLiteral("over\\rwrite")},
        {QStringLiteral("back\bspace\x7f"), QStringLiteral("back\\x08space\\x7F"), QStringLiteral("back\\x08space\\x7F")},
        {QString::fromUtf16(u"csi\u009b2J nbsp\u00a0"), QString::fromUtf16(u"csi\\u009B2J nbsp\u00a0"),
         QString::fromUtf16(u"csi\\u009B2J nbsp\u00a0")},
        {QString::fromLatin1("nul\0end", 7), QStringLiteral("nul\\x00end"), QStringLiteral("nul\\x00end")},
        {QStringLiteral("/opt/app/a.cfg\n[ERROR] forged"), QStringLiteral("/opt/app/a.cfg\n[ERROR] forged"),
         QStringLiteral("/opt/app/a.cfg\\n[ERROR] forged")},
        {QString(), QString(), QString()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CGlobal::consoleSafeText(c.in), c.out) << c.in.toStdString();
        EXPECT_EQ(CGlobal::shownText(c.in), c.shown) << c.in.toStdString();
    }
}

TEST(Console, StampedPrintStartsWithTheTime)
{
    const ChildRun run = runOnPipes(
        [] {
            CGlobal::printConsoleStamped(QStringLiteral("stamped"));
            return QByteArray();
        },
        QByteArray());
    const QRegularExpression shape(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d{3}::stamped\\n$"));
    EXPECT_TRUE(shape.match(QString::fromUtf8(run.output)).hasMatch()) << run.output.toStdString();
}

namespace {
std::vector<std::pair<long, long>> g_asked;
int recordSleep(const struct timespec *request, struct timespec *)
{
    g_asked.emplace_back(long(request->tv_sec), request->tv_nsec);
    return 0;
}
} // namespace

TEST(Console, SleepMsAsksTheReplaceableSleepOnce)
{
    g_asked.clear();
    CGlobal::setSleepFunction(&recordSleep);
    EXPECT_EQ(CGlobal::sleepFunction(), &recordSleep);
    for (int ms : {5000, 1150, 999, 0, -5})
        CGlobal::sleepMs(ms);
    CGlobal::setSleepFunction(nullptr);
    EXPECT_EQ(CGlobal::sleepFunction(), &::nanosleep);
    const std::vector<std::pair<long, long>> expected = {{5, 0}, {1, 150000000}, {0, 999000000}};
    EXPECT_EQ(g_asked, expected); // nothing asked for 0 or less
}

TEST(Console, SleepMs)
{
    ASSERT_EQ(CGlobal::sleepFunction(), &::nanosleep);
    QElapsedTimer timer;
    timer.start();
    CGlobal::sleepMs(0);
    CGlobal::sleepMs(-5);
    EXPECT_LT(timer.elapsed(), 50);
    timer.restart();
    CGlobal::sleepMs(1150); // one whole second and 150 ms
    EXPECT_GE(timer.elapsed(), 1150);
    EXPECT_LT(timer.elapsed(), 3000);
}
