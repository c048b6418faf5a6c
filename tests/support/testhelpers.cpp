/*
 * Gives tests and benchmarks their files, child processes, isolation and timing. Child programs
 * run through QProcess with bounded waits, and process scans go through waitFor and /proc.
 * Isolation comes from namespaces or from guard objects that mount a tmpfs when built and detach
 * it when destroyed; those guards change the mount namespace of the whole process, so it must
 * already be a private one. PATH and the marker for the PID namespace copy are process
 * environment, which children inherit.
 */
#include "testhelpers.h"

#include "support/memory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "hermetic.h"

namespace vektest {

QString sourceDir() { return QStringLiteral(VEK_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(VEK_BINARY_DIR); }
QString fakebinDir() { return sourceDir() + QStringLiteral("/tools/fakebin"); }
QString testPkiDir() { return QStringLiteral(VEK_TEST_PKI_DIR); }
QString testPkiFile(const QString &name) { return testPkiDir() + QLatin1Char('/') + name; }
QByteArray testPkiPassword() { return readFile(testPkiFile(QStringLiteral("password.txt"))); }

// Text that does not parse as an object or array gives Undefined, which is distinct from a JSON
// null or an empty object.
QJsonValue parsedJson(const QString &text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (document.isObject())
        return document.object();
    if (document.isArray())
        return document.array();
    return QJsonValue(QJsonValue::Undefined);
}

// An unreadable file and an empty one both give an empty array, so callers that must tell them
// apart need another check.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A short write counts as failure, not just an error return.
    return f.write(data) == data.size();
}

bool ageFile(const QString &path, int seconds)
{
    const time_t then = ::time(nullptr) - seconds;
    const struct timeval times[2] = {{then, 0}, {then, 0}};
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

bool waitFor(const std::function<bool()> &condition, int limitMs, int pollUs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so it runs at least once even with a limit of 0,
    // and once more after the sleep that crosses the limit.
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QThread::usleep(static_cast<unsigned long>(pollUs));
    }
    return true;
}

// The start and the wait for the command line each get the full limit, so the call may take about
// twice limitMs.
bool startShownProcess(QProcess &process, const QString &program, const QStringList &args, int limitMs)
{
    process.start(program, args);
    if (!process.waitForStarted(limitMs))
        return false;
    const QString cmdline = QStringLiteral("/proc/%1/cmdline").arg(process.processId());
    const QByteArray wanted = QFile::encodeName(program);
    // A script's command line names its interpreter first.
    return waitFor([&] { return readFile(cmdline).split('\0').contains(wanted); }, limitMs, 1000);
}

bool placeProgram(const QString &source, const QString &path)
{
    // QFile::copy refuses to overwrite, so an earlier file has to go first.
    QFile::remove(path);
    return QDir().mkpath(QFileInfo(path).path()) && QFile::copy(source, path)
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                     | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                     | QFileDevice::ExeOther);
}

bool startSleeperAt(QProcess &process, const QString &path, int seconds)
{
    return placeProgram(QStringLiteral("/bin/sleep"), path)
        && startShownProcess(process, path, {QString::number(seconds)});
}

void prependPath(const QString &dir)
{
    QByteArray path = qgetenv("PATH");
    // The colon is added only when PATH had a value: an empty element would mean the current
    // directory. "/a" before "/usr/bin" gives "/a:/usr/bin".
    qputenv("PATH", QFile::encodeName(dir) + (path.isEmpty() ? QByteArray() : ":" + path));
}

namespace {
const char kOwnPidNamespaceEnv[] = "VEKTEST_OWN_PID_NAMESPACE";
} // namespace

int runInOwnPidNamespace(const QString &gtestFilter, QByteArray *out, QByteArray *err, int timeoutMs)
{
    // The copy inherits this marker, which is how insideOwnPidNamespace tells it from the parent;
    // it is removed afterwards so that the parent and its later children do not look like copies.
    qputenv(kOwnPidNamespaceEnv, "1");
    const int rc = runProgram(QStringLiteral("unshare"),
                              {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                               // The running binary: no application object is needed.
                               QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                               QStringLiteral("--gtest_filter=") + gtestFilter},
                              out, err, timeoutMs);
    qunsetenv(kOwnPidNamespaceEnv);
    return rc;
}

bool insideOwnPidNamespace()
{
    return qEnvironmentVariableIsSet(kOwnPidNamespaceEnv);
}

int runProgram(const QString &program, const QStringList &args, QByteArray *out, QByteArray *err,
               int timeoutMs, const QByteArray &input)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(timeoutMs))
        return -1;
    if (!input.isEmpty())
        p.write(input);
    // Closing standard input lets a program that reads to the end of its input finish, also when
    // no input was given.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    // A crash gives -1, as do a failed start and a timeout, so a non-negative result is always a
    // real exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

void runConcurrently(const std::vector<std::function<void()>> &bodies)
{
    std::vector<std::unique_ptr<QThread>> threads;
    for (const std::function<void()> &body : bodies)
        threads.emplace_back(QThread::create(body));
    for (const auto &t : threads)
        t->start();
    // Every thread must have ended before the vector goes, since destroying a running QThread
    // aborts the process.
    for (const auto &t : threads)
        t->wait();
}

std::string runInPrivateNetwork(const std::function<void()> &body)
{
    std::string error;
    // A network namespace belongs to a thread, so the process keeps its own.
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        // The socket is opened after the unshare, since a socket belongs to the network namespace
        // it was created in.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq request;
        std::memset(&request, 0, sizeof request);
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // The current flags are read first so that IFF_UP is added to them and the others are
        // kept.
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (!up)
            error = std::string("loopback up: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        if (up)
            body();
    });
    // The join also makes it sound to read error, which the thread writes by reference.
    thread.join();
    return error;
}

bool enterBenchNamespace()
{
    const std::string err = enterHermeticNamespace();
    if (err.empty())
        return true;
    std::fprintf(stderr, "cannot enter the hermetic namespace: %s\n", err.c_str());
    return false;
}

// The set must not be empty. For an even count this takes the upper middle value: 4, 1, 3, 2 sorts
// to 1, 2, 3, 4 and index 2 gives 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

QByteArray pseudoRandomBytes(qint64 size)
{
    QByteArray bytes(int(size), '\0');
    // The fixed seed makes each run produce the same bytes. It must not be zero, because xorshift
    // would then yield only zeros.
    quint64 x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last step copies only what is left: for 20 bytes the steps start at 0, 8 and 16, and
        // the third copies 4.
        std::memcpy(bytes.data() + i, &x, size_t(qMin(8, bytes.size() - i)));
    }
    return bytes;
}

double opensslSpeedFigure(const QStringList &args, const QByteArray &row)
{
    QByteArray out;
    if (runProgram(QStringLiteral("openssl"), QStringList{QStringLiteral("speed")} + args, &out, nullptr, 120000) != 0)
        return 0;
    for (const QByteArray &line : out.split('\n')) {
        if (!line.toLower().contains(row.toLower()))
            continue;
        // A row ending in "100.00k 200.50k" yields 200.5.
        QByteArray last = line.simplified().split(' ').last();
        if (last.endsWith('k'))
            last.chop(1);
        return last.toDouble();
    }
    return 0;
}

double medianMs(int rounds, const std::function<void()> &body)
{
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer t;
        t.start();
        body();
        ms.push_back(elapsedMs(t));
    }
    return median(ms);
}

const char *missedUnless(bool met)
{
    return met ? "" : " MISSED";
}

FreedMemoryScan::FreedMemoryScan(std::string needle) : needle_(std::move(needle))
{
    // The library is handed this object's address as context, so the object must stay in place
    // until the destructor clears the watcher.
    kivsrv::SetFreeWatcher(&FreedMemoryScan::watch, this);
}

FreedMemoryScan::~FreedMemoryScan()
{
    kivsrv::SetFreeWatcher(nullptr, nullptr);
}

void FreedMemoryScan::watch(const void *block, size_t size, void *context)
{
    auto *self = static_cast<FreedMemoryScan *>(context);
    ++self->blocks;
    const char *bytes = static_cast<const char *>(block);
    // std::search returns the end when nothing matches. Only a needle lying whole within one block
    // is counted.
    if (std::search(bytes, bytes + size, self->needle_.begin(), self->needle_.end()) != bytes + size)
        ++self->holding;
}

QString PrivateFolders::holdingTheTree(const QStringList &folders)
{
    const auto below = [](const QString &path, const QString &folder) {
        const QString tree = QFileInfo(path).canonicalFilePath();
        const QString cover = QFileInfo(folder).canonicalFilePath();
        // The slash keeps the match to whole path components: "/opt/vek" covers "/opt/vek/src" but
        // not "/opt/vek2". The root already ends in one. A path that does not exist has an empty
        // canonical form and never matches.
        return !tree.isEmpty() && !cover.isEmpty()
               && (tree == cover || tree.startsWith(cover.endsWith(QLatin1Char('/')) ? cover : cover + QLatin1Char('/')));
    };
    for (const QString &folder : folders) {
        if (below(sourceDir(), folder) || below(binaryDir(), folder))
            return folder;
    }
    return QString();
}

PrivateFolders::PrivateFolders(const QStringList &folders)
{
    for (const QString &folder : folders) {
        const QByteArray path = QFile::encodeName(folder);
        if (::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            // One failed mount makes covered() false, but the remaining folders are still tried.
            m_covered = false;
            continue;
        }
        // Prepending makes the destructor unmount in reverse order, so a cover laid over a parent
        // folder goes before the one beneath it.
        m_mounted.prepend(folder);
    }
}

PrivateFolders::~PrivateFolders()
{
    for (const QString &folder : m_mounted)
        ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

FullFileSystem::FullFileSystem(const QString &folder, int kib, const std::function<void()> &first) : m_folder(folder)
{
    QDir().mkpath(folder);
    const QByteArray path = QFile::encodeName(folder);
    const QByteArray options = "size=" + QByteArray::number(kib) + "k,mode=0755";
    m_mounted = ::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    if (!m_mounted)
        return;
    // This runs after the mount and before the filler, so its files land on the small tmpfs while
    // there is still room.
    if (first)
        first();
    const int fd = ::open((path + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Whole blocks first, then the bytes that still fit.
    const QByteArray block(4096, 'f');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    // The loop above ends on a failed write, and only ENOSPC proves that the disk is full; any
    // other error leaves isFull() false.
    m_full = errno == ENOSPC;
    ::close(fd);
}

FullFileSystem::~FullFileSystem()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}

} // namespace vektest
