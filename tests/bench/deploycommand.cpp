// The installed `vek -deploy` in update mode 1 (the queue counts an item
// whose read fails) on a staged tree of the older engine with one package,
// the stand-in engine's install having nothing to do (code 2; the older
// engine's verification runs no engine), against the controller simulator in
// state 3 (plain channel): wall time from start to exit, median of 5 runs,
// and the REST requests of one run. The bare work, in the same run: those
// REST requests replayed in a plain loop through the agent's REST session on
// the same road, one run of the stand-in engine with the same scenario and
// input, and the pauses the road must sit through (the engine watcher's
// grace after the engine, the adapter's pauses before retrying the failed
// reads). Target: at most 1.5 times the bare work. Beside it the same ratio
// with the pauses left out of both sides, and `vek -version` for the agent's
// own start and exit.
#include "agentchange.h"
#include "agentdocuments.h"
#include "arosimprocess.h"
#include "benchroad.h"
#include "fakeengine.h"
#include "installedagent.h"
#include "testhelpers.h"

#include "adapter/redfishlib.h"
#include "channel/pask.h"
#include "engine/engineconstants.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QProcess>

#include <cstdio>

namespace {

using benchroad::kInventoryPath;
using benchroad::kRootPath;
using benchroad::kSettingsPath;

const int kRounds = 5;
const QString kScenario = QStringLiteral("/tmp/benchdeploy/scenario.json");
const QString kJournal = QStringLiteral("/tmp/benchdeploy/engine.jsonl");
const QString kRetryLine = QStringLiteral("REST call failed, wait 2 seconds before retrying");

QProcessEnvironment engineEnvironment()
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("FAKERUK_SCENARIO"), kScenario);
    env.insert(QStringLiteral("FAKERUK_JOURNAL"), kJournal);
    return env;
}

bool fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "%s %s\n", what, qPrintable(detail));
    return false;
}

// The request Staged again, the inventory as the stage left it.
bool stagedRequest(vektest::ArosimProcess &sim)
{
    QString error;
    return (vektest::changeAgentDocument(sim, kRootPath, QStringLiteral("CVEKData"), {{"Mode", "ondemand"}}, &error)
            && vektest::changeAgentDocument(sim, kSettingsPath, QStringLiteral("CVEKSettingsData"),
                                            {{"RequestStatus", "Staged"}, {"SaveLogs", false}}, &error)
            && vektest::changeAgentDocument(sim, kInventoryPath, QStringLiteral("CSystemInventory"),
                                            vektest::stagedSystemInventory({QStringLiteral("a.rpm")}), &error))
        || fail("set-up:", error);
}

bool deployRuns()
{
    const vektest::AgentRun run = vektest::runAgent({"-deploy"}, engineEnvironment(), 120000);
    if (run.status != 0 || !run.out.contains("Verification successful"))
        return fail("vek -deploy:", QString::fromUtf8(run.out + run.err));
    return true;
}

// The stand-in's input file as the engine reads it: AES-128-CBC under `key`
// (hexadecimal) with a zero IV over a leading block of the pad length, the
// text and the pad, written as lowercase hexadecimal.
bool writeEngineInput(const QString &path, const QByteArray &key, const QByteArray &text)
{
    const int pad = (16 - text.size() % 16) % 16;
    QByteArray plain(16, char(pad));
    plain += text + QByteArray(pad, char(pad));
    QByteArray cipher;
    return vektest::runProgram(QStringLiteral("openssl"),
                               {QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-nopad"),
                                QStringLiteral("-K"), QString::fromLatin1(key), QStringLiteral("-iv"),
                                QString(32, QLatin1Char('0'))},
                               &cipher, nullptr, 10000, plain)
               == 0
           && vektest::writeFile(path, cipher.toHex());
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
#ifndef VEK_TEST_TRUST
    std::fprintf(stderr, "another trust set is embedded: the staged engine cannot be signed\n");
    return 2;
#else
    if (!benchroad::installAgent())
        return 1;
    vektest::ArosimProcess sim(benchroad::installedAgentController());
    if (!benchroad::startSeeded(sim, {{"server_settings", true}, {"task_queue", QJsonArray()}}))
        return 1;
    // The first command registers the agent and creates its records.
    if (vektest::runAgent({"-status"}, QProcessEnvironment(), 60000).status != 0) {
        fail("vek -status failed");
        return 1;
    }
    const QString staging = vektest::agentStagingDirectory();
    QByteArray out, err;
    if (vektest::runProgram(QStringLiteral("python3"),
                            {QStringLiteral(VEK_MKBUNDLE), QStringLiteral("staged"), staging, QStringLiteral("--trust"),
                             QStringLiteral(VEK_TEST_TRUST), QStringLiteral("--generation"), QStringLiteral("older"),
                             QStringLiteral("--engine"), vektest::FakeEngine::standInProgram(),
                             QStringLiteral("--rpm"), QStringLiteral("a.rpm=1")},
                            &out, &err, 120000)
        != 0) {
        fail("mkbundle:", QString::fromUtf8(err));
        return 1;
    }
    QDir().mkpath(QStringLiteral("/tmp/benchdeploy"));
    const QJsonObject scenario{
        {"components", QJsonArray{QJsonObject{
                           {"filename", "a.rpm"}, {"name", "a"}, {"version", "2.0"}, {"installedversion", "1.0"}}}},
        {"deploy", QJsonObject{{"exitCode", 0}}}};
    if (!vektest::writeFile(kScenario, QJsonDocument(scenario).toJson()))
        return 1;
    // Update mode 1: one item counted, the expanded queue unreadable.
    QString error;
    if (!sim.act(QStringLiteral("namespaces_seed"),
                 {{"task_queue", QJsonArray{QJsonObject{{"State", "Pending"}, {"Name", "Firmware update"}}}}}, &error)
        || !sim.act(QStringLiteral("rest_fault"),
                    {{"kind", "status"},
                     {"status", 500},
                     {"count", -1},
                     {"match", QJsonObject{{"method", "GET"},
                                           {"path", QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/")}}}},
                    &error)) {
        fail("seed:", error);
        return 1;
    }

    const double deploy = benchroad::medianOf(kRounds, [&] { return stagedRequest(sim); }, deployRuns);

    // One more run with the journal on: its requests and its retry pauses.
    if (!stagedRequest(sim))
        return 1;
    const int from = int(sim.journal(QStringLiteral("rest")).size());
    const int logFrom = int(vektest::agentLogRecords(QStringLiteral("vek")).size());
    bool recordedOk = false;
    vektest::recordRequests(sim, [&] { return recordedOk = deployRuns(); });
    const QList<QJsonObject> records = sim.journal(QStringLiteral("rest")).mid(from);
    int retries = 0;
    const QStringList logRecords = vektest::agentLogRecords(QStringLiteral("vek"));
    for (int i = logFrom; i < logRecords.size(); ++i)
        retries += logRecords.at(i).contains(kRetryLine);
    if (!recordedOk || deploy < 0)
        return 1;

    // The bare work: the requests through the agent's REST session, one
    // engine run, the pauses.
    PaskInitialize(nullptr);
    double replay = -1;
    {
        CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
        replay = benchroad::medianOf(kRounds, [&] { return stagedRequest(sim); }, [&] {
            for (const QJsonObject &r : records) {
                QByteArray response;
                QString etag;
                session.executeRedfishCall(QStringLiteral("raw") + r.value("method").toString().toLower(),
                                           r.value("path").toString(), r.value("body").toString(), response, etag,
                                           0);
            }
            return true;
        });
    }
    PaskTerminate();
    const QByteArray key = QByteArray(16, '\x5a').toHex();
    const QString input = staging + QStringLiteral("/benchinputfile.txt");
    if (!writeEngineInput(input, key, "SILENT=YES\nSOURCEPATH=" + QFile::encodeName(staging))) {
        fail("the engine's input could not be written");
        return 1;
    }
    const double engine = benchroad::medianOf(kRounds, [&] {
        QProcess ruk;
        ruk.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        QProcessEnvironment env = ruk.processEnvironment();
        env.insert(engineEnvironment());
        ruk.setProcessEnvironment(env);
        ruk.setWorkingDirectory(staging + QStringLiteral("/x64"));
        ruk.start(staging + QStringLiteral("/x64/kivruk_bin_x64"), {QStringLiteral("-inputfileenc"), input});
        ruk.write(key + '\n');
        ruk.closeWriteChannel();
        return ruk.waitForFinished(60000) && ruk.exitStatus() == QProcess::NormalExit && ruk.exitCode() == 0;
    });
    // The agent's own start and exit, without the controller, for scale.
    const double version = benchroad::medianOf(kRounds, [] {
        return vektest::runAgent({"-version"}, QProcessEnvironment(), 60000).status == 0;
    });
    if (replay < 0 || engine < 0 || version < 0) {
        fail("a bare round failed");
        return 1;
    }
    const double pauses = ENGINE_WATCHER_GRACE_MS + retries * 2000.0;
    const double bare = replay + engine + pauses;
    const double ratio = deploy / bare;
    const double workRatio = (deploy - pauses) / (replay + engine);
    std::printf("The installed vek -deploy in update mode 1, staged older engine, install code 2, simulator in "
                "state 3 (plain channel), %d rounds, median\n",
                kRounds);
    std::printf("  %-12s %9.1f ms, %d REST requests; bare: their replay %.1f ms + one engine run %.1f ms + the "
                "pauses %.0f ms (engine watcher's grace %d ms, %d retry pauses of 2000 ms) = %.1f ms, ratio %.2fx "
                "(target <= 1.5)%s\n",
                "vek -deploy", deploy, int(records.size()), replay, engine, pauses, ENGINE_WATCHER_GRACE_MS, retries,
                bare, ratio, vektest::missedUnless(ratio <= 1.5));
    std::printf("  %-12s %9.1f ms against %.1f ms with the pauses left out of both, ratio %.2fx (target <= 1.5)%s\n",
                "without them", deploy - pauses, replay + engine, workRatio, vektest::missedUnless(workRatio <= 1.5));
    std::printf("  %-12s %9.1f ms in the same run: the agent's start and exit alone, no controller request\n",
                "vek -version", version);
    sim.stop();
    return 0;
#endif
}
