// The stage's engine copy: copyEngineFiles and copyRemainingEngineFiles over
// a 300 MB engine folder of the new engine (its files at the top, in x64,
// x64/rest and x64/paskdriver, beside 20 components the copy leaves alone)
// against `cp -a` of the same files into an empty folder, alternating runs in
// one process on the benchmark's private tmpfs. The executor runs over the
// agent's stack against the simulator in state 3 (its progress message goes
// there). Figures are printed; nothing is asserted.
#include "benchroad.h"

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

const QString kEngine = QStringLiteral("/var/tmp/bench/packages");
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kCpTarget = QStringLiteral("/var/tmp/cp-target");

struct EngineFile
{
    const char *path;
    qint64 bytes;
};

// 300,000,000 bytes of engine files in all.
const EngineFile kFiles[] = {
    {"gatherlogs.sh", 20000},          {"ruk830_b900.txt", 100},
    {"tavi_cn.qm", 2000000},           {"tavi_en.qm", 2000000},
    {"tavi_ja.qm", 2000000},           {"masterdependency.xml", 3000000},
    {"platformdependency.xml", 979900}, {"x64/kivoncfg", 10000000},
    {"x64/libkivoncfg64.so", 40000000}, {"x64/ruk_bin_x64", 150000000},
    {"x64/ruk_drop_table_x64", 5000000}, {"x64/ruk_migration_x64", 5000000},
    {"x64/ruk_service_x64", 30000000},  {"x64/rest/arorest", 20000000},
    {"x64/rest/arorest_pask.so", 5000000}, {"x64/rest/arorest.conf", 10000},
    {"x64/rest/redfish.conf", 10000},   {"x64/paskdriver/pask.ko", 12000000},
    {"x64/paskdriver/el9/pask.ko", 12980000},
    {"assets/signature/ruk_aggr_linux64.hash", 1000}, {"assets/signature/ruk_aggr_linux64.compsig", 1000},
    {"assets/RUKRegistryEN.json", 1000000},
};

bool write(const QString &path, qint64 bytes, const QByteArray &block)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    for (qint64 left = bytes; left > 0; left -= block.size())
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    return true;
}

// The copied files as cp gets them: relative paths, their folders made first.
QStringList buildEngine()
{
    const QByteArray block = vektest::pseudoRandomBytes(1 << 20);
    QStringList paths;
    for (const EngineFile &file : kFiles) {
        if (!write(kEngine + QLatin1Char('/') + QLatin1String(file.path), file.bytes, block))
            std::exit(1);
        paths << QLatin1String(file.path);
    }
    for (int i = 0; i < 20; ++i)
        write(kEngine + QStringLiteral("/component%1.rpm").arg(i), 1000000, block);
    return paths;
}

double timeCp(const QStringList &paths)
{
    QDir(kCpTarget).removeRecursively();
    QDir().mkpath(kCpTarget);
    QElapsedTimer t;
    t.start();
    // The same files into the same layout: one cp per folder.
    QMap<QString, QStringList> byFolder;
    for (const QString &path : paths) {
        QString folder = QFileInfo(path).path();
        if (folder.startsWith(QLatin1String("assets")))
            folder = QStringLiteral(".");
        byFolder[folder] << kEngine + QLatin1Char('/') + path;
    }
    for (auto it = byFolder.begin(); it != byFolder.end(); ++it) {
        const QString target = kCpTarget + QLatin1Char('/') + it.key();
        QDir().mkpath(target);
        if (QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("-a")} + it.value() + QStringList{target})
            != 0)
            std::exit(1);
    }
    const double s = t.nsecsElapsed() / 1e9;
    QDir(kCpTarget).removeRecursively();
    return s;
}

double timeEngineCopy(CStageCommandExecutor &stage)
{
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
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
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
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
        CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
        CNYRInterface nyr(&adapter, false, false);
        CJsonInterface store(&adapter);
        CVEKMetadataInterface metadata(&nyr, &store, false);
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            store.ensureRecordInitialised(QLatin1String(name));
        metadata.registerProvider(true);
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, true, &metadata, true, false));
        CStageCommandExecutor stage(false, true, &adapter, &metadata, clear,
                                    QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), false, false);
        std::printf("engine folder of 300 MB (%d files) on the private tmpfs\n", int(paths.size()));
        std::vector<double> cpTimes, vekTimes;
        for (int r = 0; r < rounds; ++r) {
            cpTimes.push_back(timeCp(paths));
            vekTimes.push_back(timeEngineCopy(stage));
            std::printf("round %d: cp -a %.3f s, engine copy %.3f s, ratio %.2fx\n", r + 1, cpTimes.back(),
                        vekTimes.back(), cpTimes.back() / vekTimes.back());
        }
        const double cpMed = vektest::median(cpTimes);
        const double vekMed = vektest::median(vekTimes);
        std::printf("median: cp -a %.0f MB/s, engine copy %.0f MB/s, ratio %.2fx (target >= 0.90x)%s\n", 300 / cpMed,
                    300 / vekMed, cpMed / vekMed, vektest::missedUnless(cpMed / vekMed >= 0.9));
    }
    PaskTerminate();
    sim.stop();
    return 0;
}
