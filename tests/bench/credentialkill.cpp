// Stored credentials against kill -9. One process stores credentials over and
// over through one adapter (each store after the first changes the keys: a
// new pass phrase in the record and a new key file); it is killed with
// SIGKILL at a random moment, and a fresh process then reads what is stored.
// Every kill must leave the credentials of the last store or of the one
// before readable: user "user-K" with password "pw-K" for one K.
//
//   bench_credentialkill [KILLS]   (default 500)
// prints "lost L of KILLS kills" (target 0; "MISSED" otherwise) and exits 0,
// or 1 when a child could not be run. The suite runs a smaller loop.
#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/opensslloader.h"
#include "testhelpers.h"

namespace {

std::unique_ptr<CNYRAdapter> newAdapter()
{
    return std::make_unique<CNYRAdapter>(QString(), false, true);
}

// The child: stores without end, from `first` on.
int storeForever(int first)
{
    const auto adapter = newAdapter();
    // One line on the pipe once the first store is whole, so that the parent
    // kills only stores that change keys already on disk.
    for (int k = first;; ++k) {
        if (adapter->setCredentials(QStringLiteral("user-%1").arg(k), QStringLiteral("pw-%1").arg(k)) != 0)
            return 3;
        if (k == first) {
            (void)!::write(STDOUT_FILENO, "s\n", 2);
        }
    }
}

// A fresh process: 0 when the stored pair is one that was stored whole.
int checkStored()
{
    const auto adapter = newAdapter();
    if (adapter->reloadCredentials() != 0)
        return 4;
    QString user, password;
    adapter->getClientCredentials(user, password);
    if (!user.startsWith(QStringLiteral("user-")) || password != QStringLiteral("pw-") + user.mid(5))
        return 5;
    return 0;
}

pid_t start(const char *self, const char *mode, const QByteArray &argument, int *out)
{
    int pipeFds[2] = {-1, -1};
    if (out && ::pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        ::execl(self, self, mode, argument.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (out) {
        ::close(pipeFds[1]);
        *out = pipeFds[0];
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--store") == 0) {
        QCoreApplication app(argc, argv);
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        setCryptoLibraryDirectories(QStringList()); // the system's libcrypto
        if (CGlobal::loadCryptoLibrary() != 0)
            return 6;
        return storeForever(argc >= 3 ? std::atoi(argv[2]) : 1);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--check") == 0) {
        QCoreApplication app(argc, argv);
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        setCryptoLibraryDirectories(QStringList());
        if (CGlobal::loadCryptoLibrary() != 0)
            return 6;
        return checkStored();
    }
    if (!vektest::enterBenchNamespace())
        return 2;
    const int kills = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 500;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));

    int lost = 0;
    int reasons[8] = {};
    int next = 1;
    for (int i = 0; i < kills; ++i) {
        int out = -1;
        const pid_t child = start(self, "--store", QByteArray::number(next), &out);
        if (child < 0)
            return 1;
        char line[2];
        const bool stored = ::read(out, line, 2) == 2;
        ::close(out);
        // Somewhere within the next stores (one takes a few milliseconds).
        const long delayUs = long(QRandomGenerator::global()->bounded(20000));
        const timespec pause{0, delayUs * 1000};
        ::nanosleep(&pause, nullptr);
        ::kill(child, SIGKILL);
        const int died = waitFor(child);
        if (!stored) {
            std::fprintf(stderr, "the storing process ended before its first store (%d)\n", died);
            return 1;
        }
        next += 100000;
        const int checked = waitFor(start(self, "--check", QByteArray(), nullptr));
        if (checked != 0) {
            ++lost;
            ++reasons[checked < 8 ? checked : 7];
        }
    }
    std::printf("Stored credentials after kill -9 during key changes: lost %d of %d kills (target 0)%s\n", lost,
                kills, lost ? "  MISSED" : "");
    if (lost)
        std::printf("  not reloaded: %d, wrong pair: %d, other: %d\n", reasons[4], reasons[5],
                    lost - reasons[4] - reasons[5]);
    return 0;
}
