// `vek -verify` of the installed agent, wall time from start to exit, with
// the older engine's staged tree (signed with the test trust set, the engine
// stand-in as its program): no verification run, so its own cost is the
// file checks, the engine files proven again, the engine's version query and
// the writes. The simulator in state 3 on the host channel; before each
// round, untimed, the request is put back to InstalledPendingReboot with a
// reboot since. Its REST request count beside it.
//
// Bare round, the same work apart from our code (target: at most 1.5 times
// it): a minimal Qt program started; the controller probe's pipeline and the
// platform programs the run started, run alone; the packets the run sent
// (its REST requests among them) replayed on plain sockets, each channel
// opened afresh with the channel layer's 100 ms settle pause before its
// first packet; the record files it read and replaced, as often; sha512sum
// over the staged engine files; one "-v" run of the stand-in.
#include "agentcommandbench.h"
#include "benchroad.h"
#include "fakeengine.h"

#include "deployment/boottime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>

using namespace agentcommandbench;

namespace {

const int kRounds = 11;
const qint64 kBoot = QDateTime::currentSecsSinceEpoch() - 3600;

// The deployment waiting for its reboot, recorded a minute before the
// host's boot time, its two components staged.
bool pendingVerification(vektest::ArosimProcess &sim)
{
    QJsonArray components;
    for (const char *file : {"a.rpm", "b.rpm"})
        components.append(QJsonObject{{"ComponentFileName", file}, {"DeploymentResult", "SuccessRebootRequired"}});
    return change(sim, kRootPath, QStringLiteral("CVEKData"),
                  {{"Mode", "ondemand"}, {"Verify", "autoVerify"}, {"LastBootUptime", boottime::format(QDateTime::fromSecsSinceEpoch(kBoot - 60))}})
           && change(sim, kSettingsPath, QStringLiteral("CVEKSettingsData"),
                     {{"EnableAroQueuedUpdates", false}, {"RequestStatus", "InstalledPendingReboot"},
                      {"MessageID", "Success"}})
           && change(sim, kInventoryPath, QStringLiteral("CSystemInventory"),
                     {{"NodeStatus", "SuccessRebootRequired"}, {"ComponentInventory", components}});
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
    const QString staging = vektest::agentStagingDirectory();
    if (staging.isEmpty()
        || !vektest::FakeEngine::stageOlderEngineTree(staging, {QStringLiteral("a.rpm"), QStringLiteral("b.rpm")})) {
        std::fprintf(stderr, "the staged tree could not be laid out\n");
        return 1;
    }
    QProcessEnvironment env;
    env.insert(QStringLiteral("VEK_FAKE_ESXI_BOOT_TIME"), QString::number(kBoot));
    env.insert(QStringLiteral("FAKERUK_JOURNAL"), QStringLiteral("/dev/null"));
    const auto prepare = [&] { return pendingVerification(sim); };

    const double ms = benchroad::medianOf(kRounds, prepare, [&] { return agentRuns({"-verify"}, env); });

    RunWork work;
    if (!prepare() || !observe(sim, {"-verify"}, work, env)) {
        std::fprintf(stderr, "the observed run failed\n");
        return 1;
    }
    QStringList hashed{QStringLiteral("gatherlogs.sh")};
    for (const QString &name : QDir(staging + QStringLiteral("/x64")).entryList(QDir::Files))
        hashed << QStringLiteral("x64/") + name;
    const QString engine = staging + QStringLiteral("/x64/kivruk_bin_x64");
    const double bare = benchroad::medianOf(kRounds, prepare, [&] {
        return bareRound(sim, work) && programRuns(QStringLiteral("sha512sum"), hashed, staging)
               && programRuns(engine, {QStringLiteral("-v")}, staging + QStringLiteral("/x64"));
    });
    if (ms < 0 || bare < 0) {
        std::fprintf(stderr, "a round failed: %.2f %.2f\n", ms, bare);
        return 1;
    }
    std::printf("The installed vek, start to exit, simulator in state 3 (plain channel), %d rounds, median\n", kRounds);
    const QByteArray more = QStringLiteral(", sha512sum over %1 engine files, one \"-v\" run of the engine")
                                .arg(hashed.size())
                                .toUtf8();
    report("vek -verify", ms, work, bare, more.constData());
    return 0;
}
