// The stage's engine copy: copyEngineFiles and copyRemainingEngineFiles over
// the 300 MB engine folder of the new engine (enginefolder.h)
// against `cp -a` of the same files into an empty folder, alternating runs in
// one process on the benchmark's private tmpfs. The executor runs over the
// agent's stack against the simulator in state 3 (its progress message goes
// there). Figures are printed; nothing is asserted.
#include "benchroad.h"
#include "enginefolder.h"

#include "adapter/nyradapter.h"
#include "channel/pask.h"
#include "engine/securityutilitylinux.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/stagecommandexecutor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <vector>

namespace {

// Builds one source tree, then has timeCp and timeEngineCopy copy it in turn, each into a folder
// it has just emptied, and compares the medians of their times. The path list from buildEngine
// feeds only the cp side; the executor finds its files through its own name lists. Both timing
// functions end the program on a failed copy, so a printed figure stands for a complete one. The
// private namespace has to be entered first, and the simulator has to run before the adapter stack
// is built.
const QString kEngine = QStringLiteral("/var/tmp/bench/packages");
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kCpTarget = QStringLiteral("/var/tmp/cp-target");

// The copied files as cp gets them: relative paths, their folders made
// first; the two signature files beside them.
QStringList buildEngine()
{
    // An empty list means the folder could not be built; the first pass of the loop below catches
    // it and exits.
    QStringList paths = enginebench::buildEngineFolder(kEngine);
    // One block of 1000 bytes serves both files, so their contents are filler and not a real hash
    // list and signature.
    const QByteArray block = vektest::pseudoRandomBytes(1000);
    for (const char *path : {"assets/signature/ruk_aggr_linux64.hash", "assets/signature/ruk_aggr_linux64.compsig"}) {
        if (paths.isEmpty() || !enginebench::writeFile(kEngine + QLatin1Char('/') + QLatin1String(path), 1000, block))
            std::exit(1);
        paths << QLatin1String(path);
    }
    return paths;
}

// Returns seconds. Clearing the target lies outside the measured span, while grouping the paths,
// making the folders and starting each cp process lie inside it.
double timeCp(const QStringList &paths)
{
    QDir(kCpTarget).removeRecursively();
    QDir().mkpath(kCpTarget);
    QElapsedTimer t;
    t.start();
    // The same files into the same layout: one cp per folder.
    QMap<QString, QStringList> byFolder;
    for (const QString &path : paths) {
        // A bare file name gives "." here, and "x64/rest/a" gives "x64/rest". Paths under assets
        // are turned into "." as well, so "assets/signature/ruk_aggr_linux64.hash" lands directly
        // in the target's top folder.
        QString folder = QFileInfo(path).path();
        if (folder.startsWith(QLatin1String("assets")))
            folder = QStringLiteral(".");
        byFolder[folder] << kEngine + QLatin1Char('/') + path;
    }
    for (auto it = byFolder.begin(); it != byFolder.end(); ++it) {
        const QString target = kCpTarget + QLatin1Char('/') + it.key();
        QDir().mkpath(target);
        // QProcess::execute waits for cp and returns a negative value when it cannot start or
        // crashes, so the test for non-zero covers those cases as well as cp's own errors.
        if (QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("-a")} + it.value() + QStringList{target})
            != 0)
            std::exit(1);
    }
    const double s = t.nsecsElapsed() / 1e9;
    QDir(kCpTarget).removeRecursively();
    return s;
}

// Returns the seconds both copy steps take together, starting from an empty staging folder. The
// main files go first and the remaining ones second, and both calls must return 0.
double timeEngineCopy(CStageCommandExecutor &stage)
{
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
    // A static timer apart from the local one below; it is restarted for each round, and the
    // returned figure does not come from it.
    CGlobal::s_stageTimer.start();
    QElapsedTimer t;
    t.start();
    const int engine = stage.copyEngineFiles(kEngine, kStaging, true, CStageCommandExecutor::engineFileNames(true),
                                             CStageCommandExecutor::restToolFileNames(true));
    const int remaining = stage.copyRemainingEngineFiles(kEngine, kStaging, true,
                                                         CStageCommandExecutor::remainingEngineFileNames());
    const double s = t.nsecsElapsed() / 1e9;
    if (engine != 0 || remaining != 0) {
        std::fprintf(stderr, "the engine copy failed (%d, %d)\n", engine, remaining);
        std::exit(1);
    }
    QDir(kStaging).removeRecursively();
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // Must precede the first folder made below, or the writes under /opt/vek and /var/tmp would
    // miss the private tmpfs.
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    // atoi yields 0 for text that is no number, and the lower bound turns that into one round;
    // without an argument there are five.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    CGlobal::initTempDirectory();
    if (!vektest::installDataFiles())
        return 1;
    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    const QStringList paths = buildEngine();
    PaskInitialize(nullptr);
    {
        // The inner block destroys the adapter, the interfaces and the executor before
        // PaskTerminate runs.
        CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
        CNYRInterface nyr(&adapter, false, false);
        CJsonInterface store(&adapter);
        CVEKMetadataInterface metadata(&nyr, &store, false);
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            store.ensureRecordInitialised(QLatin1String(name));
        metadata.registerProvider(true);
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, true, &metadata, true, false));
        // One executor serves all the rounds; only the staging folder is renewed between them.
        CStageCommandExecutor stage(false, true, &adapter, &metadata, clear,
                                    QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), false, false);
        std::printf("engine folder of 300 MB (%d files) on the private tmpfs\n", int(paths.size()));
        std::vector<double> cpTimes, vekTimes;
        for (int r = 0; r < rounds; ++r) {
            // timeCp deletes its copy before it returns, so the tmpfs holds the source and at most
            // one copy at a time.
            cpTimes.push_back(timeCp(paths));
            vekTimes.push_back(timeEngineCopy(stage));
            std::printf("round %d: cp -a %.3f s, engine copy %.3f s, ratio %.2fx\n", r + 1, cpTimes.back(),
                        vekTimes.back(), cpTimes.back() / vekTimes.back());
        }
        const double cpMed = vektest::median(cpTimes);
        const double vekMed = vektest::median(vekTimes);
        // The ratio is cp time over engine time, so larger is better for the engine copy. Medians
        // of 0.20 s and 0.25 s print 1500 and 1200 MB/s and 0.80x, which misses the target.
        std::printf("median: cp -a %.0f MB/s, engine copy %.0f MB/s, ratio %.2fx (target >= 0.90x)%s\n", 300 / cpMed,
                    300 / vekMed, cpMed / vekMed, vektest::missedUnless(cpMed / vekMed >= 0.9));
    }
    PaskTerminate();
    sim.stop();
    return 0;
}
