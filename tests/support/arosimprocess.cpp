/*
 * Launches the Python controller simulator as a child process and talks to it over two kinds of
 * Unix socket. Control requests go over a stream socket as one JSON line each, answered by one
 * line; a leftover buffer and a lazily opened descriptor carry over between calls. Channel traffic
 * goes straight to the device sockets, one packet per message. start() has to succeed before
 * control(), act() or the journal readers are of use. The recording functions take a slice of the
 * journal file around a piece of work, and the replay functions send those packets again on plain
 * sockets and time them.
 */
#include "arosimprocess.h"

#include "testhelpers.h"

#include "channel/pask.h"
#include "credentials/credentials.h"
#include "security/security.h"
#include "support/memory.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace vektest {
namespace {

const char *const kDefaultTemplate = "/vmfs/devices/char/vmkdriver/kivaro-d0ccb%d";

// Follows symbolic links, and a path that is missing or cannot be read counts as not a socket, so
// start() can poll with it before the simulator has created anything.
bool isSocket(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

ArosimProcess::ArosimProcess() : ArosimProcess(Options()) {}

ArosimProcess::ArosimProcess(const Options &options) : options_(options) {}

ArosimProcess::~ArosimProcess()
{
    stop();
}

// The number goes in by text replacement, not by printf, so other percent signs in a template do
// no harm. With the default template, device 2 gives /vmfs/devices/char/vmkdriver/kivaro-d0ccb2.
QString ArosimProcess::devicePath(int n) const
{
    QString t = options_.pathTemplate.isEmpty() ? QString::fromLatin1(kDefaultTemplate) : options_.pathTemplate;
    return t.replace(QStringLiteral("%d"), QString::number(n));
}

QString ArosimProcess::journalPath() const
{
    return dir_.filePath(QStringLiteral("journal.jsonl"));
}

QString ArosimProcess::stderrText() const
{
    return QString::fromUtf8(readFile(dir_.filePath(QStringLiteral("stderr.txt"))));
}

bool ArosimProcess::running() const
{
    return process_.state() == QProcess::Running;
}

qint64 ArosimProcess::pid() const
{
    return process_.processId();
}

bool ArosimProcess::start(QString *error)
{
    if (!dir_.isValid()) {
        *error = QStringLiteral("no scratch directory for the simulator");
        return false;
    }
    QStringList args = {sourceDir() + QStringLiteral("/tools/arosim/arosim.py"), QStringLiteral("--devices"),
                        QString::number(options_.devices), QStringLiteral("--control"),
                        dir_.filePath(QStringLiteral("control"))};
    if (!options_.pathTemplate.isEmpty())
        args << QStringLiteral("--template") << options_.pathTemplate;
    // The journal has its file either way: one started off can be switched
    // on for a while (recordRequests).
    args << QStringLiteral("--journal") << journalPath();
    // HTTPS needs certificates, so asking for it alone brings in the test PKI; a directory given
    // in the options is passed on even with HTTPS off.
    if (!options_.pkiDir.isEmpty() || options_.https)
        args << QStringLiteral("--pki") << (options_.pkiDir.isEmpty() ? testPkiDir() : options_.pkiDir);
    if (options_.https)
        args << QStringLiteral("--https") << QStringLiteral("0");
    if (!options_.status.isEmpty())
        args << QStringLiteral("--status")
             << QString::fromUtf8(QJsonDocument(options_.status).toJson(QJsonDocument::Compact));
    process_.setStandardOutputFile(QProcess::nullDevice());
    // A file rather than a pipe: nothing here drains a pipe, and a full one would block the
    // simulator. It also keeps the text readable after the process has died, for the error
    // messages.
    process_.setStandardErrorFile(dir_.filePath(QStringLiteral("stderr.txt")));
    // Prepended because the interpreter takes its own options only before the script path; after
    // it, the script would receive them.
    args.prepend(QStringLiteral("-B")); // no byte-code files in the checkout
    process_.start(QStringLiteral("python3"), args);
    if (!process_.waitForStarted(5000)) {
        *error = QStringLiteral("the simulator did not start: ") + process_.errorString();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // QProcess notices an exit only while its events are processed, and no event loop need be
        // running here. waitForFinished(0) processes them without blocking, so an early death ends
        // the loop at once instead of using up the timeout.
        if (process_.state() != QProcess::Running || process_.waitForFinished(0)) {
            *error = QStringLiteral("the simulator ended while starting (exit %1): %2")
                         .arg(process_.exitCode())
                         .arg(stderrText());
            return false;
        }
        // The control socket is looked at first, then the devices in order, stopping at the first
        // that is absent. With 4 devices, numbers 0 to 3 must all exist before a connection is
        // tried.
        bool ready = isSocket(dir_.filePath(QStringLiteral("control")));
        for (int n = 0; ready && n < options_.devices; ++n)
            ready = isSocket(devicePath(n));
        // A socket file can exist before its owner listens, so a refused connect just leads to
        // another round. The ping then proves that requests are really being answered.
        if (ready && connectControl(error)) {
            const QJsonObject answer = control(QJsonObject{{QStringLiteral("action"), QStringLiteral("ping")}});
            if (answer.value(QStringLiteral("ok")).toBool())
                return options_.journal || act(QStringLiteral("journal"), {{QStringLiteral("on"), false}}, error);
        }
        if (timer.elapsed() > options_.startTimeoutMs) {
            *error = QStringLiteral("the simulator did not come up within %1 ms: %2")
                         .arg(options_.startTimeoutMs)
                         .arg(stderrText());
            stop();
            return false;
        }
        QThread::msleep(10);
    }
}

// Asked for on first use and then kept. A 0 is not kept as an answer, so the next call asks again.
int ArosimProcess::httpsPort()
{
    if (httpsPort_ == 0 && options_.https) {
        const QJsonObject answer = control(QJsonObject{{QStringLiteral("action"), QStringLiteral("https")}});
        httpsPort_ = answer.value(QStringLiteral("port")).toInt();
    }
    return httpsPort_;
}

// Does nothing when already connected, which lets control() call it before every request. The
// descriptor is stored only after connect succeeds, so a failed try leaves the object ready for
// another.
bool ArosimProcess::connectControl(QString *error)
{
    if (controlFd_ >= 0)
        return true;
    const QByteArray path = QFile::encodeName(dir_.filePath(QStringLiteral("control")));
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Equality is refused too, since the zero byte after the path needs room: with a 108-byte
    // sun_path, 107 bytes is the longest path that passes.
    if (size_t(path.size()) >= sizeof addr.sun_path) {
        *error = QStringLiteral("control socket path too long");
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    controlFd_ = fd;
    return true;
}

// Requests and answers are matched by order alone: one line out, then the next line in. Failures
// made here have the same shape as a refusal by the simulator, so callers check only "ok".
QJsonObject ArosimProcess::control(const QJsonObject &request)
{
    auto failure = [this](const QString &why) {
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), why + QStringLiteral("; simulator stderr: ") + stderrText()}};
    };
    QString error;
    if (!connectControl(&error))
        return failure(QStringLiteral("no control connection"));
    // Compact JSON escapes line breaks inside strings, so the added newline is the only one and
    // marks the end of the request.
    QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    const char *data = line.constData();
    size_t left = size_t(line.size());
    while (left) {
        // A stream socket may take only part of the line, hence the loop. MSG_NOSIGNAL turns a
        // closed peer into an error return; otherwise SIGPIPE would kill the test.
        const ssize_t n = ::send(controlFd_, data, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(QStringLiteral("control send failed"));
        }
        data += n;
        left -= size_t(n);
    }
    QElapsedTimer timer;
    timer.start();
    while (!pending_.contains('\n')) {
        const int wait = 10000 - int(timer.elapsed());
        if (wait <= 0)
            return failure(QStringLiteral("no control answer within 10 s"));
        struct pollfd pfd = {controlFd_, POLLIN, 0};
        // Waits in slices of at most 100 ms, so the process state is looked at between them. With
        // 9970 ms gone, the last slice is 30 ms.
        const int rc = ::poll(&pfd, 1, wait < 100 ? wait : 100);
        if (rc < 0 && errno != EINTR)
            return failure(QStringLiteral("control poll failed"));
        if (rc <= 0) {
            if (process_.state() != QProcess::Running)
                return failure(QStringLiteral("the simulator has ended"));
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(controlFd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return failure(QStringLiteral("the control connection closed"));
        pending_.append(buffer, int(n));
    }
    // One read may bring more than a line, so only the bytes through the first newline are taken
    // and the rest stays for the next call. An answer that is not JSON becomes an empty object,
    // which act() reads as a failure.
    const int end = pending_.indexOf('\n');
    const QByteArray answer = pending_.left(end);
    pending_.remove(0, end + 1);
    return QJsonDocument::fromJson(answer).object();
}

bool ArosimProcess::act(const QString &action, const QJsonObject &fields, QString *error)
{
    QJsonObject request = fields;
    // Inserted after the fields are copied, so `action` wins over a field of the same name.
    request.insert(QStringLiteral("action"), action);
    const QJsonObject answer = control(request);
    if (answer.value(QStringLiteral("ok")).toBool())
        return true;
    if (error)
        *error = answer.value(QStringLiteral("error")).toString();
    return false;
}

QList<QJsonObject> ArosimProcess::journal(const QString &event)
{
    // The records are read from the file, not over the control socket, so what the simulator still
    // buffers has to be written out first.
    act(QStringLiteral("flush"));
    QList<QJsonObject> records;
    for (const QByteArray &line : readFile(journalPath()).split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (event.isEmpty() || record.value(QStringLiteral("event")).toString() == event)
            records.append(record);
    }
    return records;
}

QList<QJsonObject> ArosimProcess::packets()
{
    return journal(QStringLiteral("packet"));
}

// May be called repeatedly, or after a failed start. SIGTERM gets 5 s to work before SIGKILL, and
// the second wait collects the killed child.
void ArosimProcess::stop()
{
    if (controlFd_ >= 0) {
        ::close(controlFd_);
        controlFd_ = -1;
    }
    if (process_.state() == QProcess::NotRunning)
        return;
    const qint64 id = process_.processId();
    // processId() is 0 when there is no process, and kill() with pid 0 would signal the test's own
    // process group.
    if (id > 0)
        ::kill(pid_t(id), SIGTERM);
    if (!process_.waitForFinished(5000)) {
        if (id > 0)
            ::kill(pid_t(id), SIGKILL);
        process_.waitForFinished(5000);
    }
}

// The simulator learns the user first; if it refuses, the library's credentials are left as they
// were.
bool useSimulatorUser(ArosimProcess &sim, const char *user, const char *password)
{
    if (!sim.act(QStringLiteral("security"),
                 QJsonObject{{"users", QJsonObject{{user, QJsonObject{{"password", password}}}}}}))
        return false;
    kivsrv::CredentialRecord record{};
    record.type = kivsrv::CredentialTypeUserPassword;
    record.user.userName = kivsrv::CopyText(user);
    record.user.password = kivsrv::CopyText(password);
    // The result is kept in a variable so the record is cleared whether or not the library
    // accepted it.
    const bool used = PaskUseCredentials(&record) == PASK_SUCCESS;
    kivsrv::ClearCredentials(&record);
    return used;
}

ArosimProcess::Options benchSimulatorOptions(int security)
{
    ArosimProcess::Options options;
    options.journal = false;
    // 0 is a security state like the others; only a negative value leaves status and PKI unset,
    // and start() then passes neither option.
    if (security >= 0) {
        options.status = QJsonObject{{"generation", 5}, {"security", security}};
        options.pkiDir = testPkiDir();
    }
    return options;
}

bool startBenchSimulator(ArosimProcess &sim)
{
    QString error;
    if (sim.start(&error))
        return true;
    std::fprintf(stderr, "simulator: %s\n", qPrintable(error));
    return false;
}

// A constructor cannot return failure, so each failing path leaves fd_ at -1 and the caller has to
// ask isOpen().
PlainChannelSocket::PlainChannelSocket(const ArosimProcess &sim, int device)
{
    const QByteArray path = QFile::encodeName(sim.devicePath(device));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PlainChannelSocket::~PlainChannelSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int PlainChannelSocket::exchange(const QByteArray &request, QByteArray *reply)
{
    if (fd_ < 0 || ::send(fd_, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return -1;
    pollfd p{fd_, POLLIN, 0};
    // Anything but 1 fails the exchange: 0 is the 15 s timeout, -1 an error, an interrupting
    // signal included.
    if (::poll(&p, 1, 15000) != 1)
        return -1;
    char buffer[4096];
    // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole reply and no loop is
    // needed.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0)
        return -1;
    if (reply)
        *reply = QByteArray(buffer, int(n));
    return int(n);
}

bool PlainChannelSocket::exchangeAll(const QList<QByteArray> &requests)
{
    for (const QByteArray &request : requests)
        if (exchange(request) < 0)
            return false;
    return true;
}

// Only `requests` is timed: the time is taken before `between` is sent. An empty `between`
// succeeds at once, and one failed exchange discards the whole measurement.
double PlainChannelSocket::medianReplayMs(const QList<QByteArray> &requests, int rounds,
                                          const QList<QByteArray> &between)
{
    if (requests.isEmpty() || !isOpen())
        return -1;
    std::vector<double> ms;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer t;
        t.start();
        if (!exchangeAll(requests))
            return -1;
        ms.push_back(elapsedMs(t));
        if (!exchangeAll(between))
            return -1;
    }
    return median(ms);
}

QList<ChannelRequest> recordChannelRequests(ArosimProcess &sim, const std::function<bool()> &work)
{
    // The journal file may already hold records, so both counts mark where the work's own begin.
    // With 12 packets before and 20 after, indexes 12 to 19 belong to the work.
    const int before = sim.packets().size();
    const int connectsBefore = sim.journal(QStringLiteral("connect")).size();
    if (!sim.act(QStringLiteral("journal"), QJsonObject{{QStringLiteral("on"), true}}))
        return {};
    const bool done = work();
    const QList<QJsonObject> packets = sim.packets();
    const QList<QJsonObject> connects = sim.journal(QStringLiteral("connect"));
    // Switched off before `done` is looked at, so failed work does not leave the journal running.
    sim.act(QStringLiteral("journal"), QJsonObject{{QStringLiteral("on"), false}});
    QList<ChannelRequest> requests;
    if (!done)
        return requests;
    // A connection with a connect record from during the work was opened by it; packets on other
    // numbers used a channel that was already open.
    QSet<int> opened;
    for (int i = connectsBefore; i < connects.size(); ++i)
        opened.insert(connects[i].value(QStringLiteral("conn")).toInt());
    for (int i = before; i < packets.size(); ++i) {
        if (packets[i].value(QStringLiteral("dir")).toString() != QLatin1String("in"))
            continue;
        const int conn = packets[i].value(QStringLiteral("conn")).toInt();
        requests << ChannelRequest{packets[i].value(QStringLiteral("device")).toInt(), conn,
                                   QByteArray::fromHex(packets[i].value(QStringLiteral("hex")).toString().toLatin1()),
                                   opened.contains(conn)};
    }
    return requests;
}

// A channel appears once per packet in the list, so numbers are collected in a set: opened
// connections 3, 3 and 5 count as 2. A channel that sent no packet is not counted.
int channelCount(const QList<ChannelRequest> &requests)
{
    QSet<int> conns;
    for (const ChannelRequest &r : requests)
        if (r.opened)
            conns.insert(r.conn);
    return conns.size();
}

double channelReplayMs(const ArosimProcess &sim, const QList<ChannelRequest> &requests)
{
    QElapsedTimer t;
    t.start();
    // Keyed by recorded connection number, so interleaved packets each return to their own socket.
    // The sockets stay open until the function returns, and closing them falls outside the
    // measured time.
    std::map<int, std::unique_ptr<PlainChannelSocket>> channels;
    for (const ChannelRequest &r : requests) {
        std::unique_ptr<PlainChannelSocket> &channel = channels[r.conn];
        if (!channel) {
            channel = std::make_unique<PlainChannelSocket>(sim, r.device);
            if (!channel->isOpen())
                return -1;
            // This pause is part of the result: a replay with two opened channels includes at
            // least 200 ms of it.
            if (r.opened)
                QThread::msleep(kChannelSettleMs);
        }
        if (channel->exchange(r.bytes) < 0)
            return -1;
    }
    return elapsedMs(t);
}

QList<QByteArray> recordRequests(ArosimProcess &sim, const std::function<bool()> &work)
{
    QList<QByteArray> requests;
    for (const ChannelRequest &r : recordChannelRequests(sim, work))
        requests << r.bytes;
    return requests;
}

} // namespace vektest
