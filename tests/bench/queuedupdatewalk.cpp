// The queued-update walk over 50 controller-owned Pending items whose
// windows have passed (each read, judged and skipped), against the simulator
// in state 3 (plain channel): median time and requests (target <= 3 per item
// plus the fixed ones of the queue read and the end of the walk), and the
// ratio to the same requests sent bare through the session right after each
// walk (target <= 1.3x).
// Then the package check of a 64 MiB package against sha512sum of the same
// file in the same run (target <= 1.1x).
#include "nsbenchroad.h"

#include "engine/securityutilitylinux.h"
#include "global/constants.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "taskqueue/aroqueuedupdateexecutor.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

namespace {

const int kItems = 50;
// The queue read, and the end of the walk: the two synchronisations and the
// MessageID write, which this fixed road answers in a handful of requests.
const int kFixedAllowance = 12;

double packageCheck(const QString &path, bool viaTool, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (viaTool)
            vektest::runProgram(QStringLiteral("sha512sum"), {path}, nullptr, nullptr, 600000);
        else
            CSecurityUtilityLinux::isTrustedPackage(path);
        times.push_back(vektest::elapsedMs(t));
    }
    return vektest::median(times);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    nsbench::Road road;
    if (!road.start())
        return 1;
    QJsonArray items;
    for (int i = 0; i < kItems; ++i)
        items.append(QJsonObject{{"Command", "ApplyUpdate"},
                                 {"Filename", QStringLiteral("fw%1.zip").arg(i)},
                                 {"State", "Pending"},
                                 {"UpdatableBy", QJsonArray{"Bmc"}},
                                 {"Expire", "2001-01-01T00:00:00Z"}});
    int rc = 1;
    // The product's namespaces exist, so that the end of the walk reads them
    // at once; a refused read would be retried after the adapter's pause.
    if (road.act(QStringLiteral("namespaces_seed"), {{"task_queue", items}, {"server_settings", true}})) {
        CNYRInterface nyr(road.adapter(), false, false);
        CJsonInterface store(road.adapter());
        CVEKMetadataInterface metadata(&nyr, &store, false);
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            store.ensureRecordInitialised(QLatin1String(name));
        metadata.registerProvider(true);
        metadata.setString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
        int result = -1;
        double bare = 0;
        const double walk = road.measureInterleaved(
            nullptr,
            [&] {
                CAROQueuedUpdateExecutor executor(true, true, &metadata, road.adapter(), {}, {}, {}, false, false, {});
                result = executor.execute();
                return result == 0;
            },
            &bare);
        const int requests = road.lastRequestCount();
        if (walk < 0) {
            std::fprintf(stderr, "a walk failed with %d\n", result);
        } else {
            const double ratio = walk / bare;
            std::printf("Queued-update walk against the simulator, state 3 (plain channel), %d rounds, median\n",
                        nsbench::kRounds);
            std::printf("  %-44s %7.2f ms, %d requests (target <= %d); the same requests bare %7.2f ms, ratio %.2fx "
                        "(target <= 1.3x)%s\n",
                        "50 controller items past their window", walk, requests, 3 * kItems + kFixedAllowance, bare,
                        ratio, vektest::missedUnless(requests <= 3 * kItems + kFixedAllowance && ratio <= 1.3));
            // The gate looks for the engine's service among every process of
            // the host, which the bare loop does not: its share, for reading
            // the ratio (it grows with the host's process count).
            std::vector<double> scans;
            for (int i = 0; i < nsbench::kRounds; ++i) {
                QElapsedTimer t;
                t.start();
                CGlobal::isRukServiceRunning();
                scans.push_back(vektest::elapsedMs(t));
            }
            const double scan = vektest::median(scans);
            const int processes =
                QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs).size();
            std::printf("  %-44s %7.2f ms; the walk less it %7.2f ms, ratio %.2fx\n",
                        qPrintable(QStringLiteral("of which the gate's scan of %1 processes").arg(processes)), scan,
                        walk - scan, (walk - scan) / bare);
            rc = 0;
        }
    }
    road.stop();

    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("fw.zip"));
    {
        QFile f(package);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < 64; ++i) {
            for (int j = 0; j < block.size(); j += 4096)
                block[j] = char(i + j);
            f.write(block);
        }
    }
    const int rounds = 11;
    const double check = packageCheck(package, false, rounds);
    const double tool = packageCheck(package, true, rounds);
    const double ratio = check / tool;
    std::printf("Package check of a 64 MiB package, %d rounds, median\n", rounds);
    std::printf("  %-44s %7.2f ms; sha512sum %7.2f ms, ratio %.2fx (target <= 1.1x)%s\n", "isTrustedPackage", check,
                tool, ratio, vektest::missedUnless(ratio <= 1.1));
    return rc;
}
