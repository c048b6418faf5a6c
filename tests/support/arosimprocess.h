#pragma once
// Runs the controller simulator (tools/arosim) for one test, inside the test's
// own namespace, so its sockets appear at the real device paths on the private
// /vmfs. start() waits until the device sockets and the control socket answer;
// a simulator that dies or never comes up makes start() fail with its own
// stderr, never hang. The destructor stops it by its pid.
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace vektest {

class ArosimProcess
{
public:
    struct Options
    {
        int devices = 4;
        QString pathTemplate; // empty: the simulator's default (the real device paths)
        bool journal = true;  // false: the journal starts switched off
        QJsonObject status;   // initial status fields
        QString pkiDir;       // controller certificates and the CA (HTTPS: empty means the build's test PKI)
        bool https = false;   // HTTPS on 127.0.0.1 at a port the simulator picks
        int startTimeoutMs = 15000;
    };

    ArosimProcess();
    explicit ArosimProcess(const Options &options);
    ~ArosimProcess();
    ArosimProcess(const ArosimProcess &) = delete;
    ArosimProcess &operator=(const ArosimProcess &) = delete;

    // Starts and waits until ready; false with the reason (and stderr) in `error`.
    bool start(QString *error);
    void stop();
    bool running() const;
    qint64 pid() const;

    // One control request; the answer, or {"ok": false, "error": ...} when the
    // simulator does not answer within a few seconds.
    QJsonObject control(const QJsonObject &request);
    // A control action with fields; true when the simulator answered ok.
    bool act(const QString &action, const QJsonObject &fields = QJsonObject(), QString *error = nullptr);

    // Every journal record so far (the simulator flushes first); `event`
    // keeps only records of that event.
    QList<QJsonObject> journal(const QString &event = QString());
    // The packets of the journal as (direction, connection, hex) in order.
    QList<QJsonObject> packets();

    // The HTTPS port (0 when HTTPS is off or the simulator does not say).
    int httpsPort();

    QString devicePath(int n) const;
    QString stderrText() const;
    QString journalPath() const;

private:
    bool connectControl(QString *error);

    Options options_;
    QTemporaryDir dir_;
    QProcess process_;
    int controlFd_ = -1;
    QByteArray pending_;
    int httpsPort_ = 0;
};

// Gives the simulator a channel user with this password and has the
// library's channels log in as it; false when either step fails.
bool useSimulatorUser(ArosimProcess &sim, const char *user, const char *password);

// A benchmark's simulator: the journal off (writing it would cost more than
// the work measured); with `security` >= 0 also generation 5 in that
// security state and the build's test PKI.
ArosimProcess::Options benchSimulatorOptions(int security = -1);
// Starts a benchmark's simulator; false after saying why on stderr.
bool startBenchSimulator(ArosimProcess &sim);

// The benchmarks' bare loop: a plain SOCK_SEQPACKET connection to one of the
// simulator's channel devices, no library at all. Each packet goes out as it
// is and its one reply is read and thrown away.
class PlainChannelSocket
{
public:
    explicit PlainChannelSocket(const ArosimProcess &sim, int device = 0);
    ~PlainChannelSocket();
    PlainChannelSocket(const PlainChannelSocket &) = delete;
    PlainChannelSocket &operator=(const PlainChannelSocket &) = delete;
    bool isOpen() const { return fd_ >= 0; }
    // One request and its reply (into `reply`, at most 4096 bytes); the
    // reply's length, or -1 when the socket failed or stayed silent for 15 s.
    int exchange(const QByteArray &request, QByteArray *reply = nullptr);
    // Every packet in turn; false at the first that fails.
    bool exchangeAll(const QList<QByteArray> &requests);
    // The median milliseconds of `rounds` runs of `requests` (each run
    // followed, untimed, by `between`); -1 when one failed.
    double medianReplayMs(const QList<QByteArray> &requests, int rounds,
                          const QList<QByteArray> &between = QList<QByteArray>());

private:
    int fd_ = -1;
};

// The request packets of `work` as the simulator receives them: the journal
// is switched on around it (and off again), and the packets that came in on
// the channel devices are answered in order. Empty when the work failed.
QList<QByteArray> recordRequests(ArosimProcess &sim, const std::function<bool()> &work);

// One request packet with the channel it came on: the device and the
// simulator's connection number.
struct ChannelRequest
{
    int device = 0;
    int conn = 0;
    QByteArray bytes;
    bool opened = false; // its channel was opened during the work
};
// As recordRequests, each packet with its channel.
QList<ChannelRequest> recordChannelRequests(ArosimProcess &sim, const std::function<bool()> &work);
// The milliseconds of replaying `requests` as the work sent them: each of
// its channels on a plain socket of its own to its device, the channel
// layer's settle pause of kChannelSettleMs taken before the first packet of
// each channel the work opened, every packet in turn with its reply read.
// -1 when one failed.
constexpr int kChannelSettleMs = 100;
double channelReplayMs(const ArosimProcess &sim, const QList<ChannelRequest> &requests);
// How many channels the work opened.
int channelCount(const QList<ChannelRequest> &requests);

} // namespace vektest
