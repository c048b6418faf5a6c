// `vek -activate force` of the installed agent, wall time from start to
// exit: the gate, the Activating write, the audit record and the reboot
// request to the esxcli stand-in (which never reboots anything). The
// simulator in state 3 on the host channel; before each round, untimed, the
// request is put back to InstalledPendingReboot with no reboot since. Its
// REST request count beside it.
//
// Bare round, the same work apart from our code (target: at most 1.5 times
// it): a minimal Qt program started; the controller probe's pipeline and the
// platform programs the run started (the reboot request among them), run
// alone; the packets the run sent (its REST requests among them) replayed on
// plain sockets, each channel opened afresh with the channel layer's 100 ms
// settle pause before its first packet; the record files it read and
// replaced, as often.
#include "agentcommandbench.h"
#include "benchroad.h"

#include "deployment/boottime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>

using namespace agentcommandbench;

namespace {

const int kRounds = 11;
const qint64 kBoot = QDateTime::currentSecsSinceEpoch() - 3600;

bool pendingReboot(vektest::ArosimProcess &sim)
{
    const QString lastBoot = boottime::format(QDateTime::fromSecsSinceEpoch(kBoot));
    return change(sim, kRootPath, QStringLiteral("CVEKData"), {{"Mode", "ondemand"}, {"LastBootUptime", lastBoot}})
           && change(sim, kSettingsPath, QStringLiteral("CVEKSettingsData"),
                     {{"EnableAroQueuedUpdates", false}, {"RequestStatus", "InstalledPendingReboot"}});
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    if (!startInstalledAgent(sim))
        return 1;
    // The reboot request's output goes into the staging directory.
    const QString staging = vektest::agentStagingDirectory();
    if (staging.isEmpty() || !QDir().mkpath(staging))
        return 1;
    QProcessEnvironment env;
    env.insert(QStringLiteral("VEK_FAKE_ESXI_BOOT_TIME"), QString::number(kBoot));
    const auto prepare = [&] { return pendingReboot(sim); };
    const QStringList args{QStringLiteral("-activate"), QStringLiteral("force")};

    const double ms = benchroad::medianOf(kRounds, prepare, [&] { return agentRuns(args, env); });

    RunWork work;
    if (!prepare() || !observe(sim, args, work, env)) {
        std::fprintf(stderr, "the observed run failed\n");
        return 1;
    }
    int reboots = 0;
    for (const QStringList &program : work.programs)
        reboots += program.mid(0, 3) == QStringList{"esxcli", "system", "shutdown"};
    const double bare = benchroad::medianOf(kRounds, prepare, [&] { return bareRound(sim, work); });
    if (ms < 0 || bare < 0 || reboots != 1) {
        std::fprintf(stderr, "a round failed: %.2f %.2f, %d reboot requests\n", ms, bare, reboots);
        return 1;
    }
    std::printf("The installed vek, start to exit, simulator in state 3 (plain channel), %d rounds, median\n", kRounds);
    report("vek -activate force", ms, work, bare, ", the esxcli reboot request among the programs");
    return 0;
}
