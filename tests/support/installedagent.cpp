/*
 * Installs the built agent into the private /opt/vek, runs it as a child process and reads back
 * what it leaves there. installAgent has to come first, since the other calls use fixed paths
 * below /opt/vek. A run goes from AgentProcess::start to wait, which gathers output, exit status,
 * duration and peak memory into an AgentRun; runAgent does both in one call. The log functions
 * turn wrapped log files into one-line records and search them, and the rest looks at record files
 * and at files holding a given text.
 */
#include "installedagent.h"

#include "hermetic.h"
#include "testhelpers.h"

#include <QCollator>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>

namespace vektest {

QString installedAgentPath()
{
    return QStringLiteral("/opt/vek/bin/vek");
}

QString installAgent(bool withServiceScript)
{
    // The install writes to the real path /opt/vek, so outside the namespace it would change the
    // host's own copy.
    if (!insideHermeticNamespace())
        return QStringLiteral("not inside the private namespace: the host's /opt/vek stays untouched");
    QByteArray out, err;
    const int rc = runProgram(QStringLiteral(VEK_CMAKE_COMMAND),
                              {QStringLiteral("--install"), binaryDir(), QStringLiteral("--prefix"),
                               QStringLiteral("/opt/vek")},
                              &out, &err, 60000);
    if (rc != 0)
        return QStringLiteral("cmake --install ended with %1: %2%3")
            .arg(rc)
            .arg(QString::fromLocal8Bit(out), QString::fromLocal8Bit(err));
    if (!QFileInfo(installedAgentPath()).isExecutable())
        return QStringLiteral("no %1 after the install").arg(installedAgentPath());
    // The install registers the agent as a service (its service script);
    // the cases start from an agent that is not registered yet, and a case
    // that needs the registration writes the script itself.
    if (!withServiceScript && !QFile::remove(QStringLiteral("/opt/vek/bin/vekd.sh")))
        return QStringLiteral("the install left no /opt/vek/bin/vekd.sh");
    return QString();
}

QProcessEnvironment agentEnvironment(const QProcessEnvironment &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString path = env.value(QStringLiteral("PATH"));
    // With an empty PATH no colon is added, because an empty entry in PATH means the current
    // directory.
    env.insert(QStringLiteral("PATH"), fakebinDir() + (path.isEmpty() ? QString() : QLatin1Char(':') + path));
    for (const QString &name : extra.keys()) {
        const QString value = extra.value(name);
        if (value.isEmpty())
            env.remove(name);
        else
            env.insert(name, value);
    }
    return env;
}

QStringList AgentRun::lines() const
{
    // Only one line end is dropped, so blank lines at the end still show: "a\n\n" gives "a" and an
    // empty line.
    QString text = QString::fromUtf8(out);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

AgentProcess::~AgentProcess()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool AgentProcess::start(const QStringList &args, const QProcessEnvironment &extra, const QByteArray &input)
{
    process_.setProcessEnvironment(agentEnvironment(extra));
    // Taken before the launch, so the run's duration includes the time the process needs to start.
    startedMs_ = QDateTime::currentMSecsSinceEpoch();
    process_.start(installedAgentPath(), args);
    if (!process_.waitForStarted(10000))
        return false;
    if (!input.isEmpty())
        process_.write(input);
    // QProcess closes the channel only after the pending input is written; the agent then reads
    // end of file instead of waiting for more.
    process_.closeWriteChannel();
    return true;
}

qint64 AgentProcess::pid() const
{
    return process_.processId();
}

bool AgentProcess::running() const
{
    return process_.state() == QProcess::Running;
}

bool AgentProcess::signal(int number)
{
    // Without a running process processId() is 0, and kill(0, ...) would signal the test's own
    // process group.
    if (!running())
        return false;
    return ::kill(static_cast<pid_t>(process_.processId()), number) == 0;
}

namespace {

// VmHWM of a running process, in kB; -1 when it cannot be read.
qint64 peakRssKb(qint64 pid)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("VmHWM:");
    if (at < 0)
        return -1;
    const int end = status.indexOf('\n', at);
    bool ok = false;
    const qint64 kb = status.mid(at + 6, end - at - 6).replace("kB", "").trimmed().toLongLong(&ok);
    return ok ? kb : -1;
}

} // namespace

AgentRun AgentProcess::wait(int timeoutMs)
{
    AgentRun run;
    QElapsedTimer waited;
    waited.start();
    const qint64 pid = process_.processId();
    // Waits in slices of at most 20 ms so that memory is sampled between them; the status file has
    // no such line once the process is gone. With 5 ms left the slice is 5 ms, and it never drops
    // below 1, as a negative value would make QProcess wait without limit.
    while (process_.state() != QProcess::NotRunning && waited.elapsed() < timeoutMs) {
        run.peakRssKb = qMax(run.peakRssKb, peakRssKb(pid));
        process_.waitForFinished(int(qMin<qint64>(20, qMax<qint64>(1, timeoutMs - waited.elapsed()))));
    }
    run.finished = process_.state() == QProcess::NotRunning;
    // `finished` was settled before the kill, so a run that overran keeps finished false and
    // status -1 even though the process has ended by now.
    if (!run.finished) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    run.ms = QDateTime::currentMSecsSinceEpoch() - startedMs_;
    // Output that waitForOutputWhileRunning already took from the process comes first, which keeps
    // the whole stream in order.
    run.out = out_ + process_.readAllStandardOutput();
    out_.clear();
    run.err = process_.readAllStandardError();
    if (run.finished && process_.exitStatus() == QProcess::NormalExit)
        run.status = process_.exitCode();
    return run;
}

bool AgentProcess::waitForOutputWhileRunning(const QByteArray &text, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (running() && waited.elapsed() < timeoutMs) {
        // The search covers everything gathered so far, so a text split over two reads is found,
        // and one that arrived during an earlier call matches at once.
        out_ += process_.readAllStandardOutput();
        if (out_.contains(text))
            return running();
        process_.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(500, timeoutMs - waited.elapsed()))));
    }
    return false;
}

AgentRun runAgent(const QStringList &args, const QProcessEnvironment &extra, int timeoutMs, const QByteArray &input)
{
    AgentProcess process;
    // A failed start gives the default AgentRun: finished false, status -1 and no output.
    if (!process.start(args, extra, input))
        return AgentRun();
    return process.wait(timeoutMs);
}

QStringList agentLogRecords(const QString &baseName)
{
    QDir dir(QStringLiteral("/opt/vek/tmp"));
    QStringList files =
        dir.entryList(QStringList{baseName + QStringLiteral("_*.log")}, QDir::Files);
    // vek_2.log after vek_1.log, vek_10.log after vek_9.log.
    QCollator numeric;
    // Plain text order would put vek_10.log before vek_2.log and so mix up the order of the
    // records.
    numeric.setNumericMode(true);
    std::sort(files.begin(), files.end(), numeric);
    // Splits only at a line break that a level heading follows. The lookahead leaves the heading
    // with its record, and a wrapped line that merely begins with "[" stays part of the record
    // before it.
    static const QRegularExpression recordStart(QStringLiteral("\n(?=\\[(INFO|WARN|ERROR|DEBUG)\\] :: )"));
    QStringList records;
    for (const QString &name : files) {
        const QString text = QString::fromUtf8(readFile(dir.absoluteFilePath(name)));
        for (QString record : text.split(recordStart)) {
            if (!record.startsWith(QLatin1Char('[')))
                continue; // the banner
            // Line breaks go without a space in their place, so a word cut by the wrapping is
            // whole again.
            record.remove(QLatin1Char('\n'));
            records << record;
        }
    }
    return records;
}

QString agentLogText(const QString &record)
{
    // Matches the level, time and source position up to the third " :: ", so a later " :: " stays
    // in the text. A record without this head is returned whole.
    static const QRegularExpression head(QStringLiteral("^\\[[A-Z]+\\] :: [^\\[]* :: \\[[^\\]]*\\] :: "));
    const QRegularExpressionMatch m = head.match(record);
    return m.hasMatch() ? record.mid(m.capturedLength()) : record;
}

int findLogRecord(const QStringList &records, const QString &text, int from)
{
    // The records have lost their line breaks, so the wanted text must lose its own to match.
    QString wanted = text;
    wanted.remove(QLatin1Char('\n'));
    for (int i = qMax(0, from); i < records.size(); ++i) {
        if (agentLogText(records.at(i)).contains(wanted))
            return i;
    }
    return -1;
}

QList<int> findLogRecordsInOrder(const QStringList &records, const QStringList &texts)
{
    QList<int> found;
    int from = 0;
    for (const QString &text : texts) {
        // A negative `from` marks an earlier miss and has to be caught here, because findLogRecord
        // would take it as 0 and search from the start. If the first of three texts is at 2 and
        // the second is missing, the result is 2, -1, -1.
        const int at = from < 0 ? -1 : findLogRecord(records, text, from);
        found << at;
        // Going on one past the hit keeps a single record from answering for two texts.
        from = at < 0 ? -1 : at + 1;
    }
    return found;
}

QJsonObject agentRecordFile(const QString &recordClass)
{
    return QJsonDocument::fromJson(readFile(QStringLiteral("/opt/vek/vital/%1.json").arg(recordClass))).object();
}

bool agentRecordFileExists(const QString &recordClass)
{
    return QFileInfo(QStringLiteral("/opt/vek/vital/%1.json").arg(recordClass)).isFile();
}

QString agentStagingDirectory()
{
    return agentRecordFile(QStringLiteral("CVEKData")).value(QStringLiteral("StagingDirectory")).toString();
}

namespace {

// The trees the private namespace keeps from the host: the checkout, the
// build tree and VEK_HERMETIC_KEEP. A checkout below /tmp must not count as
// something the agent wrote.
QStringList keptTrees()
{
    // Paths are cleaned here and again at each comparison, since trees are recognised by equal
    // text and a trailing slash would hide a match.
    QStringList trees{QDir::cleanPath(sourceDir()), QDir::cleanPath(binaryDir())};
    for (const QString &dir : QString::fromLocal8Bit(qgetenv("VEK_HERMETIC_KEEP")).split(QLatin1Char(':')))
        if (!dir.isEmpty())
            trees << QDir::cleanPath(dir);
    return trees;
}

void collectFilesContaining(const QString &dir, const QByteArray &needle, const QStringList &skip,
                            QStringList &found)
{
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.filePath();
        // Skipping a kept tree at its root leaves out everything below it. Links are passed over
        // so that a link to a parent folder cannot cause endless recursion.
        if (entry.isSymLink() || skip.contains(QDir::cleanPath(path)))
            continue;
        if (entry.isDir())
            collectFilesContaining(path, needle, skip, found);
        else if (entry.isFile() && readFile(path).contains(needle))
            found << path;
    }
}

} // namespace

QStringList filesContaining(const QStringList &dirs, const QByteArray &needle)
{
    const QStringList skip = keptTrees();
    QStringList found;
    for (const QString &dir : dirs) {
        // The recursion tests only the entries it finds, so a starting folder that is itself a
        // kept tree has to be ruled out here.
        if (!skip.contains(QDir::cleanPath(dir)))
            collectFilesContaining(dir, needle, skip, found);
    }
    return found;
}

ArosimProcess::Options agentControllerOptions(int security)
{
    // Returned by value, so a case can adjust its own copy before using it.
    ArosimProcess::Options options;
    options.status = QJsonObject{{"generation", 5}, {"security", security}};
    options.pkiDir = testPkiDir();
    return options;
}

} // namespace vektest
