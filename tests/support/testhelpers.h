#pragma once
// Small helpers shared by the test suites.
#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonValue>
#include <QString>
#include <QStringList>

class QProcess;

#include <functional>
#include <string>
#include <vector>

namespace vektest {

QString sourceDir();       // the checkout
QString binaryDir();       // the build tree
QString fakebinDir();      // tools/fakebin (stand-ins put first on PATH)

// The test PKI made at build time (scripts/make-test-pki lists the files), a
// file of it, and the password of its encrypted keys.
QString testPkiDir();
QString testPkiFile(const QString &name);
QByteArray testPkiPassword();

// A JSON text as a value to compare: records write their members in the
// order of their hash table, which differs between two records holding the
// same members, so their texts are compared parsed.
QJsonValue parsedJson(const QString &text);

// Whole-file helpers; writeFile creates parent directories.
QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);
// Sets the file's access and modification times `seconds` into the past.
bool ageFile(const QString &path, int seconds);

// Polls `condition` every `pollUs` microseconds until it holds or `limitMs`
// have passed; whether it held.
bool waitFor(const std::function<bool()> &condition, int limitMs, int pollUs = 5000);

// Starts `program` and waits (bounded) until its command line shows in /proc:
// QProcess reports the start at the exec's close of the inherited
// descriptors, before the kernel has set up the new image's arguments, so a
// process scan at once may read an empty command line and miss the process.
bool startShownProcess(QProcess &process, const QString &program, const QStringList &args, int limitMs = 10000);

// Copies the program `source` to `path` (its folder made when missing, an
// earlier file replaced), executable by all, writable by its owner: a program of a given name
// in a given place, such as an engine in a staging directory.
bool placeProgram(const QString &source, const QString &path);
// Starts a copy of sleep placed at `path` for `seconds`, shown as above.
bool startSleeperAt(QProcess &process, const QString &path, int seconds = 60);

// Puts `dir` first on PATH for this process and its children.
void prependPath(const QString &dir);

// Runs a program with arguments, waits up to `timeoutMs`, returns its exit code
// (-1 when it did not finish) and its standard output and error.
int runProgram(const QString &program, const QStringList &args, QByteArray *out = nullptr,
               QByteArray *err = nullptr, int timeoutMs = 60000, const QByteArray &input = QByteArray());

// Processes are seen host-wide: a case that counts processes by name runs in
// a copy of its test binary inside a PID namespace of its own, with its own
// /proc, where the processes of tests running beside it are not seen and its
// own are not seen by them. Runs the cases of `gtestFilter` so; answers the
// copy's exit status (-1 when it did not end in time) and output.
int runInOwnPidNamespace(const QString &gtestFilter, QByteArray *out, QByteArray *err, int timeoutMs = 120000);
// True inside such a copy.
bool insideOwnPidNamespace();

// Runs every body on a thread of its own, all at once, and returns when all
// have finished.
void runConcurrently(const std::vector<std::function<void()>> &bodies);

// Runs `body` on a thread of its own inside a new network namespace that has
// only the loopback interface, up: a test may listen on any port there (443
// too) without meeting the host's or another test's listeners. Answers "" or
// what failed (then `body` did not run).
std::string runInPrivateNetwork(const std::function<void()> &body);

// For the benchmarks: enters the private namespace, telling on stderr why when
// it cannot; and the median of a set of timings.
bool enterBenchNamespace();
double median(std::vector<double> values);
// Milliseconds since the timer started, to the nanosecond.
double elapsedMs(const QElapsedTimer &timer);
// The median milliseconds of `rounds` runs of `body`.
double medianMs(int rounds, const std::function<void()> &body);

// For the benchmarks: " MISSED" to print beside a figure that misses its
// target, "" beside one that meets it.
const char *missedUnless(bool met);

// Reproducible filler bytes (xorshift), for benchmark payloads.
QByteArray pseudoRandomBytes(qint64 size);
// The last number of the first output line of `openssl speed args...` that
// contains `row` (case-insensitive), a trailing "k" dropped; 0 when none.
double opensslSpeedFigure(const QStringList &args, const QByteArray &row);

// While it lives, counts the blocks the controller library frees and those of
// them that still hold `needle`: a secret must be wiped before its block goes.
class FreedMemoryScan
{
public:
    explicit FreedMemoryScan(std::string needle);
    ~FreedMemoryScan();
    FreedMemoryScan(const FreedMemoryScan &) = delete;
    FreedMemoryScan &operator=(const FreedMemoryScan &) = delete;
    int blocks = 0;
    int holding = 0;

private:
    static void watch(const void *block, size_t size, void *context);
    std::string needle_;
};

// While it lives, an empty private tmpfs covers each of these host folders in
// this process's mount namespace: a case that shows the agent leaves a host
// place alone (root's home, a programs folder) writes nothing there when the
// agent is wrong.
class PrivateFolders
{
public:
    // The first of `folders` that holds the checkout or the build tree (a
    // cover would hide the stand-ins and the installed agent's sources);
    // empty when none does. A case that covers folders skips then.
    static QString holdingTheTree(const QStringList &folders);
    explicit PrivateFolders(const QStringList &folders);
    ~PrivateFolders();
    PrivateFolders(const PrivateFolders &) = delete;
    PrivateFolders &operator=(const PrivateFolders &) = delete;
    bool covered() const { return m_covered; }

private:
    QStringList m_mounted;
    bool m_covered = true;
};

// While it lives, a small tmpfs (`kib` KiB) over `folder` (made when
// missing) in this process's mount namespace, filled to its last byte by a
// file "filler" once `first` (when given) has put its files there: a real
// full disk, on which every write of data fails with ENOSPC.
class FullFileSystem
{
public:
    explicit FullFileSystem(const QString &folder, int kib = 64, const std::function<void()> &first = {});
    ~FullFileSystem();
    FullFileSystem(const FullFileSystem &) = delete;
    FullFileSystem &operator=(const FullFileSystem &) = delete;
    bool isFull() const { return m_full; }

private:
    QString m_folder;
    bool m_mounted = false;
    bool m_full = false;
};

} // namespace vektest
