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

namespace vektest {

class ArosimProcess
{
public:
    struct Options
    {
        int devices = 4;
        QString pathTemplate; // empty: the simulator's default (the real device paths)
        bool journal = true;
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

} // namespace vektest
