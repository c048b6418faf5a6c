// The move of a staged tree (2,000 files, 512 MiB in 20 folders) to a new
// staging directory: the set command's STAGINGDIRECTORY in the state Staged,
// in process against the simulator (state 3), beside `cp -a` of the same
// tree on the same file system (a folder of the build tree, a real disk).
// Target: at most 1.15 times the `cp -a` time. Median of 3 rounds each,
// after one untimed `cp -a` that warms the page cache.
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "channel/pask.h"
#include "records/settingkeys.h"
#include "global/cglobal.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "settings/setcommandexecutor.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

using benchroad::medianOf;

namespace {

bool makeTree(const QString &root)
{
    const QByteArray block(256 * 1024, 'c');
    for (int d = 0; d < 20; ++d) {
        const QString dir = root + QStringLiteral("/pkg%1").arg(d);
        if (!QDir().mkpath(dir))
            return false;
        for (int f = 0; f < 100; ++f) {
            QFile file(dir + QStringLiteral("/component%1.rpm").arg(f));
            if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size())
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!benchroad::prepareAgent())
        return 1;
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    const QString base = vektest::binaryDir() + QStringLiteral("/bench-stagingmove");
    const QString source = base + QStringLiteral("/staged");
    const QString target = base + QStringLiteral("/moved");
    const QString copy = base + QStringLiteral("/copied");
    QDir(base).removeRecursively();
    if (!makeTree(source)) {
        std::fprintf(stderr, "could not make the tree in %s\n", qPrintable(base));
        return 1;
    }
    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    PaskInitialize(nullptr);
    int rc = 1;
    {
        benchroad::AgentStack stack;
        CJsonInterface &store = stack.store;
        CVEKMetadataInterface &metadata = stack.metadata;
        metadata.registerProvider(true);
        HSharedPtr record(new CHIntent());
        record->setString(QStringLiteral("parameter_name"), QStringLiteral("STAGINGDIRECTORY"));
        record->setString(QStringLiteral("parameter_value"), target);
        record->setInt(QStringLiteral("parameter_index"), SettingStagingDirectory);
        const auto prepareSet = [&] {
            QDir(target).removeRecursively();
            // The staged tree is not the agent's own, so the set keeps it.
            return store.setString(QStringLiteral("CVEKData"), QStringLiteral("StagingDirectory"), source) == 0 &&
                   store.setString(QStringLiteral("CVEKSettingsData"), QStringLiteral("RequestStatus"),
                                   QStringLiteral("Staged")) == 0;
        };
        const auto prepareCopy = [&] { return QDir(copy).removeRecursively() || !QFileInfo::exists(copy); };
        const auto cpA = [&] { return vektest::runProgram(QStringLiteral("cp"), {"-a", source, copy}) == 0; };
        prepareCopy();
        cpA(); // warms the page cache
        const int rounds = 3;
        const double setMs = medianOf(rounds, prepareSet, [&] {
            CSetCommandExecutor set(true, true, &metadata, HIntentList{record}, {}, {}, {}, false);
            return set.execute() == 0 && QFileInfo::exists(target + QStringLiteral("/pkg19/component99.rpm"));
        });
        const double cpMs = medianOf(rounds, prepareCopy, cpA);
        if (setMs < 0 || cpMs < 0) {
            std::fprintf(stderr, "a round failed (set %.1f ms, cp -a %.1f ms)\n", setMs, cpMs);
        } else {
            std::printf("Staged tree moved by the set command (2,000 files, 512 MiB, disk), median of %d\n", rounds);
            std::printf("  %-30s %9.1f ms (target <= 1.15x cp -a); cp -a %9.1f ms, ratio %.2fx%s\n",
                        "set stagingdirectory, Staged", setMs, cpMs, setMs / cpMs,
                        vektest::missedUnless(setMs <= 1.15 * cpMs));
            rc = 0;
        }
    }
    PaskTerminate();
    sim.stop();
    QDir(base).removeRecursively();
    return rc;
}
