// The installed vek as an administrator runs it, wall time from start to
// exit, against the controller simulator in state 3 on the host channel
// (plain channel), the agent registered and its records present:
// - `vek -status`, its REST request count beside it;
// - `vek -version` (no controller request).
// Each beside the bare work of the same run apart from our code (target: at
// most 1.5 times it; the older absolute targets, 300 ms and 100 ms, are
// said beside, though the channels' settle pauses alone can pass them): a minimal Qt program started; the platform
// programs the run starts (the controller's PCI probe pipeline, each
// `vmware -v`), started the same way; the packets the run sent, replayed
// on plain sockets, each channel opened afresh with the channel layer's
// 100 ms settle pause before its first packet; and the record files the
// run read and replaced, as often, read and parsed or replaced plainly.
// Timed with the journal off; the requests, channels, programs and record
// traffic are taken in one extra run.
#include "arosimprocess.h"
#include "benchroad.h"
#include "installedagent.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QJsonArray>

#include <cstdio>
#include <functional>

namespace {

const int kRounds = 21;
const QString kProgramLog = QStringLiteral("/opt/vek/tmp/bench-programs.log");
const QString kWrapperDir = QStringLiteral("/opt/vek/tmp/bench-path");

double medianOf(const std::function<bool()> &round)
{
    return benchroad::medianOf(kRounds, round);
}

bool agentRuns(const QStringList &args, const QProcessEnvironment &extra = QProcessEnvironment())
{
    const vektest::AgentRun run = vektest::runAgent(args, extra, 60000);
    if (run.status != 0)
        std::fprintf(stderr, "vek %s ended with %d: %s%s\n", qPrintable(args.join(' ')), run.status,
                     run.out.constData(), run.err.constData());
    return run.status == 0;
}

bool programRuns(const QString &program, const QStringList &args = QStringList())
{
    return vektest::runProgram(program, args, nullptr, nullptr, 10000) == 0;
}

// Platform stand-ins that note each start in kProgramLog, then run the real one.
bool writeWrappers()
{
    for (const char *name : {"vmware", "esxcli", "lspci"}) {
        const QString real = vektest::fakebinDir() + QLatin1Char('/') + QLatin1String(name);
        const QByteArray script = "#!/bin/sh\necho \"" + QByteArray(name) + " $*\" >> " + kProgramLog.toUtf8() +
                                  "\nexec " + real.toUtf8() + " \"$@\"\n";
        if (!vektest::writeFile(kWrapperDir + QLatin1Char('/') + QLatin1String(name), script) ||
            !QFile::setPermissions(kWrapperDir + QLatin1Char('/') + QLatin1String(name),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return false;
    }
    return true;
}

// What one run did beside our own code.
struct RunWork
{
    QList<vektest::ChannelRequest> requests;
    benchroad::RecordTraffic records;
    QList<QStringList> programs; // started directly (the probe's lspci runs come with the probe)
    int rest = 0;
};

bool observe(vektest::ArosimProcess &sim, const QStringList &args, RunWork &work)
{
    QFile::remove(kProgramLog);
    const int restBefore = sim.journal(QStringLiteral("rest")).size();
    const QString path = kWrapperDir + QLatin1Char(':') + vektest::agentEnvironment().value(QStringLiteral("PATH"));
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("PATH"), path);
    bool ran = false;
    work.requests = vektest::recordChannelRequests(sim, [&] {
        return benchroad::watchRecordTraffic([&] { return ran = agentRuns(args, extra); }, work.records);
    });
    work.rest = sim.journal(QStringLiteral("rest")).size() - restBefore;
    for (const QByteArray &line : vektest::readFile(kProgramLog).split('\n')) {
        const QStringList words = QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (!words.isEmpty() && words.first() != QLatin1String("lspci"))
            work.programs << words;
    }
    return ran;
}

// One bare round of a run's work.
bool bareRound(const vektest::ArosimProcess &sim, const RunWork &work)
{
    if (!programRuns(QStringLiteral(VEK_QT_BARE_EXECUTABLE)))
        return false;
    // The probe pipeline runs whatever it finds; its status says only
    // whether the controller was listed.
    const QString probe = QStringLiteral("{ lspci -p 2>/dev/null; lspci -mn 2>/dev/null; } | grep \"%1\" > /dev/null")
                              .arg(CGlobal::controllerPciPattern());
    if (!programRuns(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), probe})) {
        std::fprintf(stderr, "the probe failed\n");
        return false;
    }
    for (const QStringList &program : work.programs)
        if (!programRuns(vektest::fakebinDir() + QLatin1Char('/') + program.first(), program.mid(1))) {
            std::fprintf(stderr, "program %s failed\n", qPrintable(program.join(' ')));
            return false;
        }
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

void report(const char *what, double ms, double targetMs, const RunWork &work, double bareMs, bool noRequests)
{
    // The bare work alone may pass the absolute target (each channel's
    // settle pause is part of it): the ratio is the target, the absolute
    // figure is said beside it.
    const double ratio = bareMs > 0 ? ms / bareMs : 0.0;
    std::printf("  %-13s %8.2f ms, %2d REST requests%s; bare %8.2f ms, ratio %.2fx (target <= 1.5x)%s\n", what, ms,
                work.rest, noRequests ? " (target none)" : "", bareMs, ratio,
                vektest::missedUnless(ratio <= 1.5 && (!noRequests || work.rest == 0)));
    std::printf("  %-13s absolute target <= %.0f ms: %s\n", "", targetMs,
                ms <= targetMs ? "met" : bareMs > targetMs ? "missed, the bare work alone takes longer" : "missed");
    std::printf("  %-13s bare work: %d channels (each with its 100 ms settle pause), %d packets, %d programs "
                "besides the probe, %d record reads and %d writes\n",
                "", vektest::channelCount(work.requests), int(work.requests.size()), int(work.programs.size()),
                work.records.readCount(), work.records.writeCount());
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    if (!benchroad::installAgent())
        return 1;
    // The bare rounds start the platform programs the agent finds on its PATH.
    qputenv("PATH", vektest::agentEnvironment().value(QStringLiteral("PATH")).toUtf8());
    if (!writeWrappers()) {
        std::fprintf(stderr, "the program wrappers could not be written\n");
        return 1;
    }
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    if (!benchroad::startSeeded(sim, {{"server_settings", true}, {"task_queue", QJsonArray()}}))
        return 1;
    // The first run registers the agent and creates its records.
    if (!agentRuns({"-status"}))
        return 1;

    const double status = medianOf([] { return agentRuns({"-status"}); });
    const double version = medianOf([] { return agentRuns({"-version"}); });
    RunWork statusWork, versionWork;
    if (!observe(sim, {"-status"}, statusWork) || !observe(sim, {"-version"}, versionWork)) {
        std::fprintf(stderr, "an observed run failed\n");
        return 1;
    }
    const double statusBare = medianOf([&] { return bareRound(sim, statusWork); });
    const double versionBare = medianOf([&] { return bareRound(sim, versionWork); });
    const double qtStart = medianOf([] { return programRuns(QStringLiteral(VEK_QT_BARE_EXECUTABLE)); });
    const double trueStart = medianOf([] { return programRuns(QStringLiteral("/bin/true")); });
    if (status < 0 || version < 0 || statusBare < 0 || versionBare < 0 || qtStart < 0 || trueStart < 0) {
        std::fprintf(stderr, "a round failed: %.1f %.1f %.1f %.1f %.1f %.1f\n", status, version, statusBare, versionBare, qtStart, trueStart);
        return 1;
    }
    std::printf("The installed vek, start to exit, simulator in state 3 (plain channel), %d rounds, median\n", kRounds);
    report("vek -status", status, 300, statusWork, statusBare, false);
    report("vek -version", version, 100, versionWork, versionBare, true);
    std::printf("  (a minimal Qt program alone starts in %.2f ms, /bin/true in %.2f ms)\n", qtStart, trueStart);
    return 0;
}
