// Child processes and shell commands.
#include "cglobal.h"
#include "logger.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

int CGlobal::s_processStartTimeoutMs = 30000;

namespace {

// Puts the child into a process group of its own, so that a child that runs
// out of time can be killed together with everything it started.
// Its standard output and error go to the descriptors given (the runner's
// own pipes), not to pipes QProcess would read whole on its own.
class GroupedProcess : public QProcess
{
public:
    int childOut = -1;
    int childErr = -1;

protected:
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        if (childOut >= 0)
            ::dup2(childOut, STDOUT_FILENO);
        if (childErr >= 0)
            ::dup2(childErr, STDERR_FILENO);
    }
};

// One output pipe of a child: the runner reads its end without blocking.
struct OutputPipe
{
    int readEnd = -1;
    int writeEnd = -1;
    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        readEnd = fds[0];
        writeEnd = fds[1];
        return ::fcntl(readEnd, F_SETFL, O_NONBLOCK) == 0;
    }
    void closeWriteEnd()
    {
        if (writeEnd >= 0)
            ::close(writeEnd);
        writeEnd = -1;
    }
    ~OutputPipe()
    {
        closeWriteEnd();
        if (readEnd >= 0)
            ::close(readEnd);
    }
};

// Kills the child's whole process group and reaps the child; nothing of it is
// left behind when this returns.
void killGroupAndReap(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    const qint64 pid = process.processId();
    if (pid > 0 && ::kill(static_cast<pid_t>(-pid), SIGKILL) != 0)
        process.kill();
    else if (pid <= 0)
        process.kill();
    for (int tries = 0; tries < 12 && process.state() != QProcess::NotRunning; ++tries) {
        if (!process.waitForFinished(5000))
            process.kill();
    }
}

enum class Channels { Separate, Merged, None };

// How long the runner lets the child's pipes fill between two reads: short
// enough that a flooding child adds little above the bound meanwhile.
const int kReadSliceMs = 10;

// Appends what fits below the bound; true when something had to be dropped.
bool keepBounded(QByteArray &kept, const char *more, int size)
{
    const int room = CGlobal::kMaxProcessOutputBytes - kept.size();
    if (size <= room) {
        kept.append(more, size);
        return false;
    }
    if (room > 0)
        kept.append(more, room);
    return true;
}

// Reads what the pipe holds now, at most 1 MB (the other pipe gets its turn),
// keeping what fits; false once the pipe is at its end or failed.
bool readAvailable(int fd, QByteArray &kept, bool &cut)
{
    char chunk[65536];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            cut |= keepBounded(kept, chunk, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// The runner sequence shared by all timed runners. Returns true when the child
// started and finished in time; out-parameters are written only then.
bool runTimed(const QString &workDir, const QString &program, const QStringList &args, Channels channels,
              const QProcessEnvironment *env, const QByteArray *stdinLine, QByteArray *out, QByteArray *err,
              int *exitCode, int timeoutMs, bool logTimeout, bool *endedBySignal = nullptr,
              bool *outputCut = nullptr)
{
    // The outputs go into pipes of the runner's own, read here while the
    // child runs, a slice at a time and never past the bound: QProcess's
    // own pipes would be read whole into memory during a wait. Merged (and
    // unread) outputs share one pipe.
    OutputPipe pipes[2];
    const bool separate = channels == Channels::Separate;
    if (!pipes[0].open() || (separate && !pipes[1].open()))
        return false;
    GroupedProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.childOut = pipes[0].writeEnd;
    process.childErr = separate ? pipes[1].writeEnd : pipes[0].writeEnd;
    if (env)
        process.setProcessEnvironment(*env);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, args, QIODevice::ReadWrite);
    // The child holds its copies now; ours would keep the pipes from ending.
    pipes[0].closeWriteEnd();
    pipes[1].closeWriteEnd();
    if (!process.waitForStarted(CGlobal::s_processStartTimeoutMs)) {
        killGroupAndReap(process);
        return false;
    }
    if (stdinLine) {
        process.write(*stdinLine);
        process.write("\n", 1);
        process.waitForBytesWritten(CGlobal::s_processStartTimeoutMs);
        // Standard input stays open: the engine reads one line and no end-of-file.
    }
    QByteArray kept[2];
    bool cut = false;
    bool open[2] = {true, separate};
    const auto drain = [&](int waitMs) {
        pollfd fds[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (open[i]) {
                fds[count] = pollfd{pipes[i].readEnd, POLLIN, 0};
                which[count++] = i;
            }
        }
        if (count == 0) {
            process.waitForFinished(waitMs);
            return;
        }
        if (::poll(fds, nfds_t(count), waitMs) <= 0)
            return;
        for (int k = 0; k < count; ++k) {
            if (fds[k].revents != 0 && !readAvailable(fds[k].fd, kept[which[k]], cut))
                open[which[k]] = false;
        }
    };
    QElapsedTimer clock;
    clock.start();
    while (!process.waitForFinished(0) && process.state() != QProcess::NotRunning) {
        const qint64 left = timeoutMs < 0 ? kReadSliceMs : timeoutMs - clock.elapsed();
        if (left <= 0) {
            if (logTimeout)
                VEK_LOG(LOG_INFO, QStringLiteral("Timeout occurred = %1 \n").arg(timeoutMs));
            killGroupAndReap(process);
            return false;
        }
        drain(int(qMin<qint64>(left, kReadSliceMs)));
    }
    // What the child left in the pipes; a descendant that keeps them open
    // holds nothing up.
    for (int round = 0; round < 64 && (open[0] || open[1]); ++round) {
        const bool before[2] = {open[0], open[1]};
        drain(0);
        if (before[0] == open[0] && before[1] == open[1] && round > 0)
            break;
    }
    if (cut)
        VEK_LOG(LOG_ERROR, QStringLiteral("The output of %1 passed %2 bytes; the rest was not kept")
                               .arg(program)
                               .arg(CGlobal::kMaxProcessOutputBytes));
    if (outputCut)
        *outputCut = cut;
    if (channels == Channels::None)
        return true;
    if (out)
        *out = kept[0].trimmed();
    if (err)
        *err = channels == Channels::Merged ? QByteArray() : kept[1].trimmed();
    if (exitCode)
        *exitCode = process.exitCode();
    if (endedBySignal)
        *endedBySignal = process.exitStatus() == QProcess::CrashExit;
    return true;
}

} // namespace

bool CGlobal::runProcess(const QString &workDir, const QString &program, const QStringList &args,
                         QByteArray &out, int timeoutMs)
{
    return runTimed(workDir, program, args, Channels::Separate, nullptr, nullptr, &out, nullptr, nullptr,
                    timeoutMs, false);
}

bool CGlobal::runProcessCapture(const QString &workDir, const QString &program, const QStringList &args,
                                QByteArray &out, QByteArray &err, int timeoutMs)
{
    return runTimed(workDir, program, args, Channels::Merged, nullptr, nullptr, &out, &err, nullptr, timeoutMs,
                    false);
}

bool CGlobal::runProcessWithExitCode(const QString &workDir, const QString &program, const QStringList &args,
                                     QByteArray &out, QByteArray &err, int &exitCode, int timeoutMs)
{
    return runTimed(workDir, program, args, Channels::Separate, nullptr, nullptr, &out, &err, &exitCode,
                    timeoutMs, true);
}

bool CGlobal::runRukProcess(const QString &workDir, const QString &program, const QStringList &args,
                            const QByteArray &stdinBytes, QByteArray &out, QByteArray &err, int &exitCode,
                            int timeoutMs, const QString &engineRoot, bool newNames, bool *endedBySignal,
                            bool *outputCut)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const bool setRoot = !engineRoot.isEmpty();
    if (setRoot)
        env.insert(newNames ? QStringLiteral("RUK_ROOT") : QStringLiteral("KIVRUK_ROOT"), engineRoot);
    return runTimed(workDir, program, args, Channels::Separate, setRoot ? &env : nullptr, &stdinBytes, &out,
                    &err, &exitCode, timeoutMs, true, endedBySignal, outputCut);
}

bool CGlobal::runProcessWithTerm(const QString &workDir, const QString &program, const QStringList &args,
                                 int timeoutMs)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TERM"), QStringLiteral("vt100"));
    return runTimed(workDir, program, args, Channels::None, &env, nullptr, nullptr, nullptr, nullptr, timeoutMs,
                    false);
}

bool CGlobal::startDetachedProcess(const QString &workDir, const QString &program, const QStringList &args,
                                   qint64 &pid)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    // Nothing of this process's terminal or pipes reaches the detached one.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 started = 0;
    if (!process.startDetached(&started))
        return false;
    pid = started;
    return true;
}

bool CGlobal::isProcessAlive(int pid)
{
    // 0 and negative numbers name process groups to kill(), not a process.
    if (pid < 1)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0)
        return true;
    return errno != ESRCH;
}

int CGlobal::runSystemCommand(const QString &command, bool log)
{
    const int status = std::system(command.toLatin1().constData());
    if (log)
        VEK_LOG(LOG_INFO, QStringLiteral("System command completed with return code (%1)").arg(status));
    int result = 1;
    if (status != -1) {
        if (WIFEXITED(status))
            result = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result = WTERMSIG(status);
    }
    if (log)
        VEK_LOG(LOG_INFO, QStringLiteral("The operation return code is : (%1)").arg(result));
    return result;
}

int CGlobal::runProgramToFile(const QString &workDir, const QString &program, const QStringList &args,
                              const QString &outputPath, bool append, int timeLimitSeconds, bool log)
{
    // Exit statuses as a shell answers them.
    enum { NotStarted = 127, TimedOut = 124, SignalBase = 128 };
    int raw = NotStarted << 8;
    int result = NotStarted;
    // The file is made (owner only) or emptied before the start, as the
    // shell's redirection would, so a child that never starts leaves it empty.
    // It is opened once, no link followed and a regular file only, and the
    // child's output goes to that very file (its descriptor's name), never
    // to whatever the path names by then.
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    const int fd = outputPath.isEmpty() ? -1 : CGlobal::openRegularFile(outputPath, flags, 0600);
    if (!outputPath.isEmpty() && fd < 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open the output file %1 of command (%2)")
                               .arg(outputPath, commandText(program, args)));
    } else {
        const QString output = fd < 0 ? QProcess::nullDevice() : QStringLiteral("/proc/self/fd/%1").arg(fd);
        GroupedProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(output, QIODevice::Append);
        if (!workDir.isEmpty())
            process.setWorkingDirectory(workDir);
        process.start(program, args);
        if (!process.waitForStarted(s_processStartTimeoutMs)) {
            killGroupAndReap(process);
        } else {
            const qint64 limitMs = qMax<qint64>(0, timeLimitSeconds) * 1000;
            if (!process.waitForFinished(static_cast<int>(qMin<qint64>(limitMs, INT_MAX)))) {
                killGroupAndReap(process);
                VEK_LOG(LOG_ERROR, QStringLiteral("Command (%1) did not finish within %2 seconds and was stopped")
                                       .arg(commandText(program, args))
                                       .arg(timeLimitSeconds));
                raw = TimedOut << 8;
                result = TimedOut;
            } else if (process.exitStatus() == QProcess::CrashExit) {
                // Qt hands the signal number as the exit code then.
                raw = process.exitCode();
                result = SignalBase + process.exitCode();
            } else {
                raw = process.exitCode() << 8;
                result = process.exitCode();
            }
        }
        if (fd >= 0)
            ::close(fd);
    }
    if (log) {
        VEK_LOG(LOG_INFO, QStringLiteral("System command completed with return code (%1)").arg(raw));
        VEK_LOG(LOG_INFO, QStringLiteral("The operation return code is : (%1)").arg(result));
    }
    return result;
}

QString CGlobal::commandText(const QString &program, const QStringList &args)
{
    QStringList words{shellWord(program)};
    for (const QString &arg : args)
        words.append(shellWord(arg));
    return words.join(QLatin1Char(' '));
}

bool CGlobal::execShell(const QString &command, QByteArray &out)
{
    const QString shown = maskedUri(command);
    VEK_LOG(LOG_DEBUG, QStringLiteral("exec command: %1").arg(shown));
    GroupedProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("sh"), {QStringLiteral("-c"), command}, QIODevice::ReadWrite);
    if (!process.waitForFinished(30000)) {
        killGroupAndReap(process);
        return false;
    }
    out = process.readAllStandardOutput().trimmed();
    const int code = process.exitCode();
    if (code != 0 || out.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The command %1 failed with return code (%2)").arg(shown).arg(code));
        return false;
    }
    return true;
}

bool CGlobal::getFreeDiskSpace(const QString &path, quint64 &freeBytes)
{
    // Asked of the file system directly: the path never passes through a shell.
    struct statvfs st;
    const QByteArray native = QFile::encodeName(path);
    if (path.isEmpty() || ::statvfs(native.constData(), &st) != 0)
        return false;
    const quint64 bytes = static_cast<quint64>(st.f_bavail) * static_cast<quint64>(st.f_frsize);
    freeBytes = bytes;
    VEK_LOG(LOG_INFO, QStringLiteral("space available in bytes  is %1").arg(bytes));
    return true;
}

bool CGlobal::closeStandardFds()
{
    VEK_LOG(LOG_INFO, QStringLiteral("KivTools: closeStandardFds\n"));
    return true;
}

QString CGlobal::shellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString CGlobal::shellWord(const QString &text)
{
    // Characters that mean nothing to the shell anywhere in a word.
    static const QString plain = QStringLiteral("+,-./0123456789:=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_"
                                                "abcdefghijklmnopqrstuvwxyz%");
    if (text.isEmpty())
        return shellQuote(text);
    for (const QChar c : text) {
        if (!plain.contains(c))
            return shellQuote(text);
    }
    return text;
}
