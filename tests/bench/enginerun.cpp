// The adapter's engine run (runKIVRUK: the execution-details listing, the
// watcher thread, the child with its key line, the exit mapping) against
// the engine stand-in that exits at once, beside the same program started by
// a bare fork, exec and wait loop with the same arguments and key line.
// Grace 0 and a 10 ms poll, as a test would inject them. Figures only.
#include "engine/kivrukadapter.h"
#include "engine/rukgranularupdate.h"
#include "fakeengine.h"
#include "global/cglobal.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// fork, exec in the program's directory with the key line on a pipe, wait.
bool bareRun(const QByteArray &program, const QByteArray &directory, const std::vector<QByteArray> &args,
             const QByteArray &keyLine)
{
    // The child reads the key line from fds[0] as its standard input; the parent writes it to
    // fds[1].
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    // Built before the fork, so the child has nothing left to allocate. The pointers borrow from
    // program and args, which outlive the call, and execv needs the closing null.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.constData()));
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        // _exit skips the exit handlers and buffered output copied from the parent, which would
        // otherwise run or appear twice. 127 makes a failed start count as a failed run.
        if (::chdir(directory.constData()) != 0)
            ::_exit(127);
        ::execv(program.constData(), argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    const QByteArray line = keyLine + '\n';
    const bool written = ::write(fds[1], line.constData(), static_cast<size_t>(line.size())) == line.size();
    // The write end stays open until the child has ended, so the program must stop reading at the
    // newline; one that waits for end of file would never return.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[1]);
    // A short write, death by a signal and a nonzero exit code all count as failure.
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    // 40 rounds by default; an argument below 1 or not a number gives 1.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 40;

    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    CGlobal::initTempDirectory();
    if (CGlobal::loadCryptoLibrary() != 0) {
        std::fprintf(stderr, "libcrypto could not be loaded\n");
        return 1;
    }
    QDir().mkpath(QStringLiteral("/var/log/ruk"));
    const QString engineDir = QStringLiteral("/var/tmp/vek/bench-engine");
    vektest::FakeEngine engine(engineDir);
    if (!engine.installed()) {
        std::fprintf(stderr, "the engine stand-in could not be installed\n");
        return 1;
    }
    // Both are static members, so setting them once covers every run below. Longer fixed waits
    // would outweigh the few milliseconds being compared.
    CKIVRUKAdapter::s_watcherGraceMs = 0;
    CRukGranularUpdate::s_pollIntervalMs = 10;

    CKIVRUKAdapter adapter(engineDir, engineDir, nullptr, false, true);
    const QString inputFile = engineDir + QStringLiteral("/deployinputfile.txt");
    // Filled in by writeEncryptedInputFile and then handed to both roads. One input file and one
    // key serve all rounds, so preparing them is never timed.
    QString key;
    if (adapter.writeEncryptedInputFile(adapter.prepareInputFileContents(QStringLiteral("Deploy")), inputFile, key) != 0) {
        std::fprintf(stderr, "the input file could not be written\n");
        return 1;
    }
    QStringList arguments;
    adapter.buildEngineArguments(arguments, inputFile, QStringLiteral("Deploy"));
    // The adapter's own argument list, converted once, so both roads start the program with the
    // same arguments.
    std::vector<QByteArray> bareArgs;
    for (const QString &a : arguments)
        bareArgs.push_back(a.toLocal8Bit());
    const QByteArray program = engine.program().toLocal8Bit();
    const QByteArray directory = engine.programDirectory().toLocal8Bit();

    // Warm both roads once.
    adapter.runKIVRUK(arguments, 20000, key, QString());
    bareRun(program, directory, bareArgs, key.toLatin1());

    std::vector<double> adapterMs, bareMs;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        const int result = adapter.runKIVRUK(arguments, 20000, key, QString());
        adapterMs.push_back(vektest::elapsedMs(t));
        t.restart();
        const bool ok = bareRun(program, directory, bareArgs, key.toLatin1());
        bareMs.push_back(vektest::elapsedMs(t));
        // The same clean exit shows up as 2 from runKIVRUK, after its exit mapping, and as true
        // from bareRun, which accepts exit code 0 only.
        if (result != 2 || !ok) {
            std::fprintf(stderr, "round %d failed (adapter %d, bare %d)\n", r + 1, result, ok ? 1 : 0);
            return 1;
        }
        engine.clearJournal();
    }
    // Medians keep a single slow round from deciding the result. 9.00 ms against 5.00 ms gives
    // 1.80x and meets the target; 11.00 ms gives 2.20x and misses it.
    const double a = vektest::median(adapterMs);
    const double b = vektest::median(bareMs);
    std::printf("engine run (stand-in exiting at once, %d rounds): runKIVRUK %.2f ms, fork/exec/wait %.2f ms, "
                "ratio %.2fx (target <= 2.00x)%s\n",
                rounds, a, b, a / b, vektest::missedUnless(a / b <= 2.0));
    return 0;
}
