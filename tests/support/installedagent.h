#pragma once
// The built agent as an administrator meets it: installed by the project's own
// install rules into the private /opt/vek of a test's namespace (the binary in
// /opt/vek/bin, the data files in /opt/vek/data), run as a separate process
// with the stand-ins first on PATH, and judged by what it leaves behind: its
// console, exit status, log files and record files.
#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "arosimprocess.h"

namespace vektest {

// "/opt/vek/bin/vek".
QString installedAgentPath();

// Lays out the build's install tree in /opt/vek (`cmake --install <build>
// --prefix /opt/vek`). Only inside the private namespace; an empty text on
// success, else what failed. Without `withServiceScript` the service script
// the install lays down is removed again: the agent is not registered as a
// service yet.
QString installAgent(bool withServiceScript = false);

// The environment the agent runs with: this process's, with tools/fakebin
// first on PATH, then `extra` over it (an empty value removes the variable).
QProcessEnvironment agentEnvironment(const QProcessEnvironment &extra = QProcessEnvironment());

// What one run left: exit status (-1 when it did not exit normally or not in
// time), whether it ended in time, its output and how long it took.
struct AgentRun
{
    int status = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
    qint64 ms = 0;
    // The process's peak resident memory (VmHWM) as last seen while it ran,
    // in kB, read every few milliseconds; -1 when never read.
    qint64 peakRssKb = -1;
    // Standard output split into lines, the last line end dropped.
    QStringList lines() const;
};

// One agent process: started with arguments and environment, stdin closed
// unless input is given; every wait is bounded, and a process still running
// when the object goes is killed.
class AgentProcess
{
public:
    AgentProcess() = default;
    ~AgentProcess();
    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    bool start(const QStringList &args, const QProcessEnvironment &extra = QProcessEnvironment(),
               const QByteArray &input = QByteArray());
    qint64 pid() const;
    bool running() const;
    // Sends a signal to the process; false when it is not running.
    bool signal(int number);
    // Waits up to `timeoutMs` for the end; the process is killed when it
    // runs longer (then `finished` is false).
    AgentRun wait(int timeoutMs);
    // Reads standard output while the process runs, up to `timeoutMs`: true
    // once it holds `text` and the process still runs. What was read stays
    // part of the run's output.
    bool waitForOutputWhileRunning(const QByteArray &text, int timeoutMs);

private:
    QProcess process_;
    QByteArray out_;
    qint64 startedMs_ = 0;
};

// Runs the installed agent to its end, at most `timeoutMs`.
AgentRun runAgent(const QStringList &args, const QProcessEnvironment &extra = QProcessEnvironment(),
                  int timeoutMs = 60000, const QByteArray &input = QByteArray());

// The records of the agent's log files "<baseName>_<N>.log" in /opt/vek/tmp,
// oldest file first, each record ("[LEVEL] :: time :: [file:line] :: text")
// with its line breaks removed (the logger wraps long records).
QStringList agentLogRecords(const QString &baseName = QStringLiteral("vek"));
// The text of a record: what follows its source position.
QString agentLogText(const QString &record);
// The index of the first record at or after `from` whose text contains
// `text` (line breaks in `text` ignored); -1 when none.
int findLogRecord(const QStringList &records, const QString &text, int from = 0);
// The indexes of each text in turn, each searched after the one before; the
// first missing one and those after it are -1.
QList<int> findLogRecordsInOrder(const QStringList &records, const QStringList &texts);

// A record file of the agent ("/opt/vek/vital/<recordClass>.json") as JSON;
// empty when missing or not an object.
QJsonObject agentRecordFile(const QString &recordClass);
bool agentRecordFileExists(const QString &recordClass);
// The staging directory the agent's CVEKData record names; empty before
// a first command has written it.
QString agentStagingDirectory();

// Every regular file below the directories that contains `needle`, links not
// followed; the checkout and build trees (kept visible in the private
// namespace, even below /tmp) are left out.
QStringList filesContaining(const QStringList &dirs, const QByteArray &needle);

// The controller the agent meets on the host channel: a generation-5
// controller in security state `security` (3 Production, 4 High Security)
// with the build's test PKI, its sockets at the default device paths.
ArosimProcess::Options agentControllerOptions(int security = 3);

} // namespace vektest
