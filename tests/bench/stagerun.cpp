// The stage run in process from the gate to a ready engine: the gate, the
// stage start (clearing, "Staging" published), the offline media under
// "/mnt/boot" and the engine preparation (space check, engine copy, the
// aggregate signature check, one "-v" run of the engine stand-in, the
// remaining files) over a 300 MB engine folder of the new engine. Against a
// plain script doing the same file work: `cp -a` of the engine files,
// `sha512sum` over the hashed ones and one "-v" run of the stand-in.
// Alternating rounds in one process on the benchmark's private tmpfs; the
// agent's waits hooked, the stand-in answers its version at once. The stack
// runs against the simulator in state 3. Figures are printed; nothing is
// asserted. Target: at most 1.3x the script.
#include "benchroad.h"
#include "enginefolder.h"
#include "fakeengine.h"

#include "application/kivtoolsapplication.h"
#include "engine/engineconstants.h"
#include "engine/securityutilitylinux.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/stagecommandexecutor.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const QString kEngine = QStringLiteral("/mnt/boot/packages");
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kPlainTarget = QStringLiteral("/var/tmp/plainstage");
const QString kWork = QStringLiteral("/tmp/stagerun");

int noSleep(const struct timespec *, struct timespec *)
{
    return 0;
}

// The engine folder with the stand-in as its program, its bundle XML, the
// hash list over the hashed files and its signature by the test trust set.
bool buildEngine()
{
    const QByteArray program = vektest::readFile(vektest::FakeEngine::standInProgram());
    if (program.isEmpty()) {
        std::fprintf(stderr, "the engine stand-in is not built\n");
        return false;
    }
    if (enginebench::buildEngineFolder(kEngine, program).isEmpty()
        || !vektest::writeFile(kEngine + QStringLiteral("/bp0001.xml"),
                               "<bundle><version value=\"2024.09.0\" revision=\"7\"/></bundle>\n"))
        return false;
    return enginebench::signHashedFiles(kEngine, kEngine + QStringLiteral("/assets/signature"));
}

// The same file work as plain tools, in one script.
QString plainScript()
{
    QStringList top, x64;
    for (const enginebench::EngineFile &file : enginebench::kFiles) {
        const QString path = QLatin1String(file.path);
        if (path.startsWith(QLatin1String("x64/rest/")) || path.startsWith(QLatin1String("x64/paskdriver/")))
            continue;
        (path.startsWith(QLatin1String("x64/")) ? x64 : top) << QStringLiteral("\"$src/%1\"").arg(path);
    }
    top << QStringLiteral("\"$src/assets/signature/ruk_aggr_linux64.hash\"")
        << QStringLiteral("\"$src/assets/signature/ruk_aggr_linux64.compsig\"");
    return QStringLiteral("set -e\n"
                          "src=%1\n"
                          "dst=%2\n"
                          "mkdir -p \"$dst/x64/rest\" \"$dst/x64/paskdriver\"\n"
                          "cp -a %3 \"$dst/\"\n"
                          "cp -a %4 \"$dst/x64/\"\n"
                          "cp -a \"$src/x64/rest/.\" \"$dst/x64/rest/\"\n"
                          "cp -a \"$src/x64/paskdriver/.\" \"$dst/x64/paskdriver/\"\n"
                          "cd \"$dst\"\n"
                          "sha512sum %5 >/dev/null\n"
                          "cd \"$dst/x64\"\n"
                          "./ruk_bin_x64 -v >/dev/null\n")
        .arg(kEngine, kPlainTarget, top.join(QLatin1Char(' ')), x64.join(QLatin1Char(' ')),
             QString::fromLatin1(EngineFiles::kNewerHashedFiles));
}

// The stage executor as the factory's stage branch builds it, run from its
// gate to the end of the engine preparation.
class ReadyEngineStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    bool toReadyEngine()
    {
        if (!isCommandAllowed())
            return false;
        StageRun run;
        const bool ready = stageStart(run) && mountBaseline(run) && prepareEngine(run) && run.engineReady;
        if (!ready)
            std::fprintf(stderr, "the stage run ended with %d\n", run.result);
        return ready;
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (!benchroad::prepareAgent())
        return 2;
    QCoreApplication app(argc, argv);
#ifndef VEK_TEST_TRUST
    std::fprintf(stderr, "another trust set is embedded: the engine cannot be signed\n");
    return 2;
#else
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    if (CGlobal::loadCryptoLibrary() != 0) {
        std::fprintf(stderr, "libcrypto could not be loaded\n");
        return 1;
    }
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    QDir().mkpath(kWork);
    CGlobal::setSleepFunction(&noSleep);
    // The copies' pause between tries too: the second catalogue copy always
    // meets the first one's file and tries three times.
    CGlobal::s_copyRetryDelayMs = 0;
    CKIVTOOLSApplication::setSleepFunction(&noSleep);
    qputenv("FAKERUK_JOURNAL", (kWork + QStringLiteral("/journal.jsonl")).toUtf8());
    qputenv("FAKERUK_SCENARIO", (kWork + QStringLiteral("/scenario.json")).toUtf8());
    if (!buildEngine() || !vektest::writeFile(kWork + QStringLiteral("/plain.sh"), plainScript().toUtf8()))
        return 1;
    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    PaskInitialize(nullptr);
    int status = 0;
    {
        benchroad::AgentStack stack;
        CVEKMetadataInterface &metadata = stack.metadata;
        metadata.registerProvider(true);
        metadata.setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), kStaging);
        metadata.setString(VEK_NAMESPACE, QStringLiteral("Mode"), QStringLiteral("ondemand"));
        metadata.setString(SETTINGS_NAMESPACE, QStringLiteral("OperationMode"), QStringLiteral("Offline"));
        metadata.setString(SETTINGS_NAMESPACE, QStringLiteral("UriBaseline"), QStringLiteral("https://127.0.0.1/b.iso"));

        const auto resetStage = [&metadata] {
            QDir(kStaging).removeRecursively();
            return metadata.setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Pending"))
                   == 0;
        };
        const auto stageRound = [&stack] {
            QSharedPointer<CCommandExecutor> clear(
                new CClearStagingDirectoryCommandExecutor(false, true, &stack.metadata, true, false));
            ReadyEngineStage stage(false, true, &stack.adapter, &stack.metadata, clear,
                                   QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), true, false);
            return stage.toReadyEngine();
        };
        const auto resetPlain = [] { return QDir(kPlainTarget).removeRecursively(); };
        const auto plainRound = [] { return enginebench::runTool(QStringLiteral("sh"), {kWork + QStringLiteral("/plain.sh")}); };

        std::printf("engine folder of 300 MB (new engine, %d files) on the private tmpfs, offline media\n",
                    int(sizeof enginebench::kFiles / sizeof enginebench::kFiles[0]));
        std::vector<double> plainTimes, stageTimes, ratios;
        for (int r = 0; r < rounds; ++r) {
            // Turns of which goes first, so the machine's load weighs on both alike.
            double plain = 0, staged = 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool plainTurn = (r + turn) % 2 == 0;
                const double ms = benchroad::medianOf(1, plainTurn ? std::function<bool()>(resetPlain)
                                                                   : std::function<bool()>(resetStage),
                                                      plainTurn ? std::function<bool()>(plainRound)
                                                                : std::function<bool()>(stageRound));
                if (ms < 0) {
                    std::fprintf(stderr, "round %d failed\n", r + 1);
                    status = 1;
                    break;
                }
                (plainTurn ? plain : staged) = ms;
            }
            if (status != 0)
                break;
            plainTimes.push_back(plain);
            stageTimes.push_back(staged);
            ratios.push_back(staged / plain);
            std::printf("round %d: plain script %.1f ms, stage to a ready engine %.1f ms, ratio %.2fx\n", r + 1,
                        plain, staged, ratios.back());
        }
        if (status == 0) {
            const double ratio = vektest::median(ratios);
            std::printf("median: plain script %.1f ms, stage to a ready engine %.1f ms, ratio %.2fx "
                        "(target <= 1.30x)%s\n",
                        vektest::median(plainTimes), vektest::median(stageTimes), ratio,
                        vektest::missedUnless(ratio <= 1.3));
        }
        QDir(kStaging).removeRecursively();
        QDir(kPlainTarget).removeRecursively();
    }
    PaskTerminate();
    sim.stop();
    return status;
#endif
}
