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
#include <sys/wait.h>
#include <unistd.h>

int CGlobal::s_processStartTimeoutMs = 30000;

namespace {

// Puts the child into a process group of its own, so that a child that runs
// out of time can be killed together with everything it started.
class GroupedProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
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
bool keepBounded(QByteArray &kept, const QByteArray &more)
{
    const int room = CGlobal::kMaxProcessOutputBytes - kept.size();
    if (more.size() <= room) {
        kept += more;
        return false;
    }
    if (room > 0)
        kept += more.left(room);
    return true;
}

// The runner sequence shared by all timed runners. Returns true when the child
// started and finished in time; out-parameters are written only then.
bool runTimed(const QString &workDir, const QString &program, const QStringList &args, Channels channels,
              const QProcessEnvironment *env, const QByteArray *stdinLine, QByteArray *out, QByteArray *err,
              int *exitCode, int timeoutMs, bool logTimeout, bool *endedBySignal = nullptr,
              bool *outputCut = nullptr)
{
    GroupedProcess process;
    if (channels == Channels::Merged)
        process.setProcessChannelMode(QProcess::MergedChannels);
    if (env)
        process.setProcessEnvironment(*env);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, args, QIODevice::ReadWrite);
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
    // The pipes are read while the child runs, a slice at a time: what it
    // writes never piles up in memory past the bound.
    QByteArray kept[2];
    bool cut = false;
    const auto drain = [&]() {
        cut |= keepBounded(kept[0], process.readAllStandardOutput());
        cut |= keepBounded(kept[1], process.readAllStandardError());
    };
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
        const qint64 left = timeoutMs < 0 ? kReadSliceMs : timeoutMs - clock.elapsed();
        if (left <= 0) {
            if (logTimeout)
                VEK_LOG(LOG_INFO, QStringLiteral("Timeout occurred = %1 \n").arg(timeoutMs));
            killGroupAndReap(process);
            return false;
        }
        process.waitForFinished(int(qMin<qint64>(left, kReadSliceMs)));
        drain();
    }
    drain();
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
    const QString output = outputPath.isEmpty() ? QProcess::nullDevice() : outputPath;
    // The file is made (owner only) or emptied before the start, as the
    // shell's redirection would, so a child that never starts leaves it empty.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(QFile::encodeName(output).constData(), flags, 0600);
    if (fd < 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open the output file %1 of command (%2)")
                               .arg(output, commandText(program, args)));
    } else {
        ::close(fd);
        GroupedProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(output, append ? QIODevice::Append : QIODevice::Truncate);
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
