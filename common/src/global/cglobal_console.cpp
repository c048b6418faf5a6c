#include "cglobal.h"

#include <QTextCodec>
#include <QTime>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <termios.h>
#include <unistd.h>

namespace {
// Any thread may sleep while a test swaps the function.
std::atomic<CGlobal::SleepFunction> s_sleepFunction{&::nanosleep};


const int kDel = 127;

// The terminal on standard input reads key by key and echoes nothing while
// this lives; its settings come back at the end. Without a terminal (input
// from a pipe or a file) it does nothing.
class TerminalEchoOff
{
public:
    TerminalEchoOff() : m_haveTerminal(::tcgetattr(STDIN_FILENO, &m_saved) == 0)
    {
        if (!m_haveTerminal)
            return;
        termios raw = m_saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    ~TerminalEchoOff()
    {
        if (m_haveTerminal)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    TerminalEchoOff(const TerminalEchoOff &) = delete;
    TerminalEchoOff &operator=(const TerminalEchoOff &) = delete;

private:
    termios m_saved{};
    const bool m_haveTerminal;
};

// One byte of standard input, straight from the descriptor: a buffered
// read would take what follows the answer from a pipe, which belongs to the
// next reader of the same input (a script feeding several commands). EOF at
// the end of input or on a read error.
int readInputByte()
{
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return EOF;
    }
}

} // namespace

void CGlobal::printConsole(const QString &text, bool lineFeed)
{
    const QByteArray bytes = text.toUtf8();
    // fputs stops at a NUL inside the text.
    std::fputs(bytes.constData(), stdout);
    if (lineFeed)
        std::fputc('\n', stdout);
    // Through a pipe stdout is block-buffered: a reader would see nothing
    // until the buffer fills or the command ends.
    std::fflush(stdout);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

namespace {

// The one escaper: every control character as a visible escape, C0 and DEL
// as \xHH, the C1 controls (CSI among them) as \uHHHH. A whole message keeps
// its line feeds, tabs and the CR of a CR LF pair; a single name escapes
// them too ("\n", "\r", "\t"), so it can never start a line of its own.
QString escapeControls(const QString &text, bool keepLineBreaks)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        const bool crOfPair = c == '\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n');
        if ((c >= 0x20 && c < 0x7F) || c > 0x9F) {
            out.append(text.at(i));
        } else if (keepLineBreaks && (c == '\n' || c == '\t' || crOfPair)) {
            out.append(text.at(i));
        } else if (!keepLineBreaks && (c == '\n' || c == '\r' || c == '\t')) {
            out.append(c == '\n' ? QLatin1String("\\n") : c == '\r' ? QLatin1String("\\r") : QLatin1String("\\t"));
        } else {
            const int width = c < 0x80 ? 2 : 4;
            out.append(c < 0x80 ? QLatin1String("\\x") : QLatin1String("\\u"));
            out.append(QString::number(c, 16).toUpper().rightJustified(width, QLatin1Char('0')));
        }
    }
    return out;
}

} // namespace

QString CGlobal::consoleSafeText(const QString &text)
{
    return escapeControls(text, true);
}

QString CGlobal::shownText(const QString &text)
{
    return escapeControls(text, false);
}

void CGlobal::printConsoleStamped(const QString &text)
{
    printConsole(QTime::currentTime().toString(QStringLiteral("hh:mm:ss:zzz::")) + text, true);
}

int CGlobal::readCharNoEcho()
{
    const TerminalEchoOff echoOff;
    return readInputByte();
}

QString CGlobal::readConsoleLine(const QString &prompt, bool echo)
{
    // The terminal stops echoing before the prompt shows and until the line
    // is read, so nothing typed ahead of a read is echoed by the terminal.
    QByteArray line;
    {
        const TerminalEchoOff echoOff;
        // Without a prompt the caller has asked the question itself.
        if (!prompt.isEmpty())
            printConsole(prompt, true);
        std::fflush(stdout);
        for (;;) {
            const int c = readInputByte();
            // End of input (or a read error) ends the line with what was typed.
            if (c == EOF || c == '\n')
                break;
            if (c == kDel) {
                if (!line.isEmpty()) {
                    line.chop(1);
                    if (echo) {
                        std::fputs("\b \b", stdout);
                        std::fflush(stdout);
                    }
                }
                continue;
            }
            line.append(char(c));
            if (echo) {
                std::fputc(c, stdout);
                std::fflush(stdout);
            }
        }
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
    const int nul = line.indexOf('\0');
    if (nul >= 0)
        line.truncate(nul);
    return QString::fromUtf8(line);
}

QString CGlobal::promptPassword(const QString &prompt)
{
    const QString shown = prompt.isEmpty() ? QStringLiteral("Password: ") : prompt;
    return readConsoleLine(shown, false).trimmed();
}

void CGlobal::setSleepFunction(SleepFunction function)
{
    s_sleepFunction.store(function ? function : &::nanosleep);
}

CGlobal::SleepFunction CGlobal::sleepFunction()
{
    return s_sleepFunction.load();
}

void CGlobal::sleepMs(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = long(milliseconds % 1000) * 1000000L;
    s_sleepFunction.load()(&ts, nullptr);
}
