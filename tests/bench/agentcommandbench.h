#pragma once
// What the benchmarks of one installed-vek command share: the command run
// to its end, the platform programs it starts noted by wrappers put first on
// its PATH (then run again alone in the bare rounds), the controller
// probe's pipeline, the packets it sent (replayed on plain sockets) and the
// record files it read and replaced.
#include "agentchange.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "installedagent.h"
#include "records/recordfile.h"
#include "testhelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace agentcommandbench {

using benchroad::kInventoryPath;
using benchroad::kRootPath;
using benchroad::kSettingsPath;

inline const QString kProgramLog = QStringLiteral("/opt/vek/tmp/bench-programs.log");
inline const QString kWrapperDir = QStringLiteral("/opt/vek/tmp/bench-path");

// The installed vek run with `args` ended with `expected`.
inline bool agentRuns(const QStringList &args, const QProcessEnvironment &extra = QProcessEnvironment(),
                      int expected = 0)
{
    const vektest::AgentRun run = vektest::runAgent(args, extra, 60000);
    if (run.status != expected)
        std::fprintf(stderr, "vek %s ended with %d: %s%s\n", qPrintable(args.join(' ')), run.status,
                     run.out.constData(), run.err.constData());
    return run.status == expected;
}

inline bool programRuns(const QString &program, const QStringList &args = QStringList(),
                        const QString &workingDirectory = QString())
{
    if (workingDirectory.isEmpty())
        return vektest::runProgram(program, args, nullptr, nullptr, 10000) == 0;
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(workingDirectory);
    const bool ran = vektest::runProgram(program, args, nullptr, nullptr, 10000) == 0;
    QDir::setCurrent(cwd);
    return ran;
}

// Platform stand-ins that note each start in kProgramLog (one line, the
// name and its arguments), then run the real one.
inline bool writeWrappers()
{
    for (const char *name : {"vmware", "esxcli", "lspci"}) {
        const QString real = vektest::fakebinDir() + QLatin1Char('/') + QLatin1String(name);
        const QByteArray script = "#!/bin/sh\necho \"" + QByteArray(name) + " $*\" >> " + kProgramLog.toUtf8()
                                  + "\nexec " + real.toUtf8() + " \"$@\"\n";
        if (!vektest::writeFile(kWrapperDir + QLatin1Char('/') + QLatin1String(name), script)
            || !QFile::setPermissions(kWrapperDir + QLatin1Char('/') + QLatin1String(name),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return false;
    }
    return true;
}

// `extra` with the wrappers first on PATH.
inline QProcessEnvironment wrapped(QProcessEnvironment extra)
{
    extra.insert(QStringLiteral("PATH"),
                 kWrapperDir + QLatin1Char(':') + vektest::agentEnvironment().value(QStringLiteral("PATH")));
    return extra;
}

// The programs the wrappers noted since kProgramLog was removed, the probe's
// lspci runs left out (they come with the probe pipeline).
inline QList<QStringList> notedPrograms()
{
    QList<QStringList> programs;
    for (const QByteArray &line : vektest::readFile(kProgramLog).split('\n')) {
        const QStringList words = QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!words.isEmpty() && words.first() != QLatin1String("lspci"))
            programs << words;
    }
    return programs;
}

// The controller probe as the agent runs it: the pipeline's status says only
// whether the controller was listed.
inline bool probeRuns()
{
    const QString probe = QStringLiteral("{ lspci -p 2>/dev/null; lspci -mn 2>/dev/null; } | grep \"%1\" > /dev/null")
                              .arg(CGlobal::controllerPciPattern());
    return programRuns(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), probe});
}

// Each noted program run again alone from the stand-ins' folder.
inline bool notedProgramsRun(const QList<QStringList> &programs)
{
    for (const QStringList &program : programs) {
        if (!programRuns(vektest::fakebinDir() + QLatin1Char('/') + program.first(), program.mid(1))) {
            std::fprintf(stderr, "program %s failed\n", qPrintable(program.join(' ')));
            return false;
        }
    }
    return true;
}

// The members changed in the controller's copy of `path` and in the agent's
// local record of `recordClass`, as a deployment leaves them in both.
inline bool change(vektest::ArosimProcess &sim, const QString &path, const QString &recordClass,
                   const QJsonObject &members)
{
    return vektest::changeAgentDocument(sim, path, recordClass, members);
}

// After the bench namespace and the application object: the build
// installed, this process's PATH that of the agent (the bare rounds start
// the platform programs it finds there), the wrappers written, `sim` started
// with the product's settings and an empty task queue, and a first
// `vek -status` that registers the agent and creates its records (with the
// service script installed, it also starts the service), its wall time in
// `firstMs` when given. False after saying why on stderr.
inline bool startInstalledAgent(vektest::ArosimProcess &sim, bool withServiceScript = false,
                                double *firstMs = nullptr)
{
    if (!benchroad::installAgent(withServiceScript))
        return false;
    qputenv("PATH", vektest::agentEnvironment().value(QStringLiteral("PATH")).toUtf8());
    if (!writeWrappers()) {
        std::fprintf(stderr, "the program wrappers could not be written\n");
        return false;
    }
    if (!benchroad::startSeeded(sim, {{"server_settings", true}, {"task_queue", QJsonArray()}}))
        return false;
    QElapsedTimer first;
    first.start();
    const bool ran = agentRuns({"-status"});
    if (firstMs)
        *firstMs = vektest::elapsedMs(first);
    return ran;
}

// What one run did beside our own code.
struct RunWork
{
    QList<vektest::ChannelRequest> requests;
    benchroad::RecordTraffic records;
    QList<QStringList> programs; // started directly (the probe's lspci runs come with the probe)
    int rest = 0;
};

// One run of `args` (ending with `expected`) observed: its packets with their
// channels, its record traffic, the programs it started and its REST request
// count.
inline bool observe(vektest::ArosimProcess &sim, const QStringList &args, RunWork &work,
                    const QProcessEnvironment &extra = QProcessEnvironment(), int expected = 0)
{
    QFile::remove(kProgramLog);
    const int restBefore = sim.journal(QStringLiteral("rest")).size();
    bool ran = false;
    work.requests = vektest::recordChannelRequests(sim, [&] {
        return benchroad::watchRecordTraffic([&] { return ran = agentRuns(args, wrapped(extra), expected); },
                                             work.records);
    });
    work.rest = sim.journal(QStringLiteral("rest")).size() - restBefore;
    work.programs = notedPrograms();
    return ran;
}

// One bare round of a run's work: a minimal Qt program started, the probe
// and the noted programs run alone, the packets replayed on plain sockets
// (each channel the run opened opened afresh, with the channel layer's
// settle pause), the record files read and replaced plainly.
inline bool bareRound(const vektest::ArosimProcess &sim, const RunWork &work)
{
    if (!programRuns(QStringLiteral(VEK_QT_BARE_EXECUTABLE)))
        return false;
    if (!probeRuns()) {
        std::fprintf(stderr, "the probe failed\n");
        return false;
    }
    if (!notedProgramsRun(work.programs))
        return false;
    if (!work.requests.isEmpty() && vektest::channelReplayMs(sim, work.requests) < 0) {
        std::fprintf(stderr, "the replay failed\n");
        return false;
    }
    if (benchroad::recordTrafficMs(work.records) < 0) {
        std::fprintf(stderr, "the record traffic failed\n");
        return false;
    }
    return true;
}

// The figure with its ratio to the bare work, its REST requests and what
// the bare work held.
inline void report(const char *what, double ms, const RunWork &work, double bareMs, const char *more = "")
{
    const double ratio = bareMs > 0 ? ms / bareMs : 0.0;
    std::printf("  %-19s %8.2f ms, %2d REST requests; bare %8.2f ms, ratio %.2fx (target <= 1.5x)%s\n", what, ms,
                work.rest, bareMs, ratio, vektest::missedUnless(bareMs > 0 && ratio <= 1.5));
    std::printf("  %-19s bare work: %d channels (each with its 100 ms settle pause), %d packets, %d programs "
                "besides the probe, %d record reads and %d writes%s\n",
                "", vektest::channelCount(work.requests), int(work.requests.size()), int(work.programs.size()),
                work.records.readCount(), work.records.writeCount(), more);
}

} // namespace agentcommandbench
