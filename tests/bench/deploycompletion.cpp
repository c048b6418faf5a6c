// The completion of a deployment alone: finishDeployment in process on a
// prepared install-details report of 50 components (engine code 2, online:
// Activating, the results into the system inventory, the deploy results
// file, a verification stand-in answering 34, Activated), against the
// controller simulator in state 3 (plain channel). Target: at most 3 times
// the bare work, the same inventory record read from its record file, put to
// the controller through the agent's REST session and written back plainly
// (temporary, flush, rename, folder flushed), in the same run. Beside it the
// REST requests of one completion. Journal off while timed.
#include "benchroad.h"

#include "adapter/redfishlib.h"
#include "channel/pask.h"
#include "commands/commandexecutor.h"
#include "deployment/installcommandexecutor.h"
#include "engine/kivrukadapter.h"
#include "records/recordfile.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QElapsedTimer>

#include <vector>

namespace {

// An odd number, so the sorted rounds have one middle value (the 11th of 21). The bare loop in
// main runs as many rounds as the completion.
const int kRounds = 21;
// Sizes both the inventory and the report. The ComponentCount element in installDetails() spells
// 50 out as text, so the two must change together.
const int kComponents = 50;
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
using benchroad::kInventoryPath;

// Answers a fixed result and does no work, so the steps it stands for add next to nothing to the
// timed completion. One each is made for the caller, the reboot, the registration and the
// verification.
class Stub : public CCommandExecutor
{
public:
    Stub(int result, CVEKMetadataInterface *metadata) : CCommandExecutor(false, true, metadata), m_result(result) {}
    int execute() override { return m_result; }

private:
    int m_result;
};

// The record before completion: each component is Pending, with 1.0 installed and 2.0 in the
// baseline. ComponentFileName carries the same text as ComponentName in installDetails(),
// component-7.rpm for i = 7 in both, so a report entry can be matched to its inventory entry.
QJsonObject inventory()
{
    QJsonArray components;
    for (int i = 0; i < kComponents; ++i)
        components.append(QJsonObject{{"ComponentFileName", QStringLiteral("component-%1.rpm").arg(i)},
                                      {"ComponentName", QStringLiteral("Component %1").arg(i)},
                                      {"ComponentType", "Firmware"},
                                      {"VersionInBaseline", "2.0"},
                                      {"InstalledVersion", "1.0"},
                                      {"RebootRequired", "No"},
                                      {"DeploymentResult", "Pending"}});
    return QJsonObject{{"NodeStatus", "Ready"}, {"ComponentInventory", components}};
}

// The engine's report for the same components, all successful and moved from 1.0 to 2.0.
// ComponentName holds the package's file name here and ComponentDescription the readable name,
// unlike the inventory, where ComponentName is the readable one.
QByteArray installDetails()
{
    QByteArray components;
    // One arg(i) fills both places, since QString::arg replaces every occurrence of the
    // lowest-numbered marker.
    for (int i = 0; i < kComponents; ++i)
        components += QStringLiteral("<Component><ComponentName>component-%1.rpm</ComponentName>"
                                     "<ComponentDescription>Component %1</ComponentDescription>"
                                     "<InstalledVersion>2.0</InstalledVersion><PreviousVersion>1.0</PreviousVersion>"
                                     "<ResultCode>0</ResultCode><IsComponentSuccess>true</IsComponentSuccess>"
                                     "<ComponentReturnCode>Success</ComponentReturnCode></Component>")
                          .arg(i)
                          .toUtf8();
    return "<?xml version=\"1.0\"?>\n<installdetails><NodeReturnCode>0</NodeReturnCode>"
           "<IsInstallerSuccess>true</IsInstallerSuccess><HasOmittedComponents>false</HasOmittedComponents>"
           "<HasFailedDependencies>false</HasFailedDependencies><ComponentCount>50</ComponentCount>"
           "<ComponentResults>"
        + components + "</ComponentResults></installdetails>\n";
}

// Turns the JSON into the agent's own record object and saves it under its class name, so a round
// starts from a file written by CRecordFile itself. A document that gives no record returns false
// before anything is dereferenced or saved.
bool store(const char *className, const QJsonObject &doc)
{
    const HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(QJsonDocument(doc).toJson()));
    return record && CRecordFile::save(*record, QLatin1String(className));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!benchroad::prepareAgent())
        return 1;
    CGlobal::s_appDir = QDir(QStringLiteral("/opt/vek/bin"));
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    QDir().mkpath(kStaging);
    // The newer engine's build file: its install details are read.
    if (!vektest::writeFile(kStaging + QStringLiteral("/ruk810_b1.txt"), "build\n"))
        return 1;
    // The path is asked of the adapter rather than spelled out, so the report lies where the
    // adapter's own path function points.
    const QString details = CKIVRUKAdapter::installDetailsPath(true);
    QDir().mkpath(QFileInfo(details).path());
    if (!vektest::writeFile(details, installDetails()))
        return 1;

    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!benchroad::startSeeded(sim, {{"server_settings", true}, {"task_queue", QJsonArray()}}))
        return 1;
    PaskInitialize(nullptr);
    // Stays 1 until both medians are valid and printed, so a failed round cannot end as success.
    int rc = 1;
    {
        // The inner block ends the life of the stack, the stubs and the REST session before
        // PaskTerminate() below; without it they would outlive the channel they may still use.
        benchroad::AgentStack stack;
        if (!benchroad::registerAgentNamespaces(stack.adapter))
            return 1;
        CNYRAdapter &adapter = stack.adapter;
        CNYRInterface &nyr = stack.nyr;
        CVEKMetadataInterface &metadata = stack.metadata;
        // Set once for the whole run: prepare() restores only the inventory and RequestStatus, so
        // these three values must hold for each round.
        metadata.setString(QStringLiteral("KIVVEK"), QStringLiteral("StagingDirectory"), kStaging);
        metadata.setString(QStringLiteral("KIVVEK"), QStringLiteral("Mode"), QStringLiteral("ondemand"));
        metadata.setString(QStringLiteral("KIVVEK"), QStringLiteral("Verify"), QStringLiteral("noVerify"));

        const QSharedPointer<CCommandExecutor> reboot(new Stub(0, &metadata));
        const QSharedPointer<CCommandExecutor> registration(new Stub(0, &metadata));
        const QSharedPointer<CCommandExecutor> verify(new Stub(CInstallCommandExecutor::ResultSuccess, &metadata));
        Stub caller(0, &metadata);
        // Joined with && over the rounds, so one wrong result keeps it false to the end.
        bool allActivated = true;
        // Each round starts from the install's end: the request Installing,
        // the inventory as the stage left it.
        const auto prepare = [&] {
            // setString answers 0 on success, hence the comparison. When the inventory cannot be
            // stored, the status is left as it was and the round counts as not prepared.
            return store("CSystemInventory", inventory())
                && metadata.setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"),
                                      QStringLiteral("Installing"))
                == 0;
        };
        const double completion = benchroad::medianOf(kRounds, prepare, [&] {
            const int result = CInstallCommandExecutor::finishDeployment(&caller, &metadata, &adapter, &nyr, false,
                                                                         false, false, registration, reboot, verify);
            // A wrong result does not stop the rounds, as the lambda still returns true; it is
            // kept here and checked once the medians are known.
            allActivated = allActivated && result == CInstallCommandExecutor::ResultSuccess;
            return true;
        });

        // The REST requests of one completion, beside the figure.
        prepare();
        // Taken after prepare(), so requests made by the preparation are not counted. With 40
        // entries before the completion and 52 after it, the figure is 12.
        const int from = int(sim.journal(QStringLiteral("rest")).size());
        vektest::recordRequests(sim, [&] {
            CInstallCommandExecutor::finishDeployment(&caller, &metadata, &adapter, &nyr, false, false, false,
                                                      registration, reboot, verify);
            return true;
        });
        const int requests = int(sim.journal(QStringLiteral("rest")).size()) - from;

        // Built once ahead of the loop, which keeps its construction out of the bare rounds.
        CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
        const QString recordName = QStringLiteral("CSystemInventory.json");
        // One read and one write of the record file, the plain file work that recordTrafficMs()
        // times in each bare round.
        benchroad::RecordTraffic traffic;
        traffic.reads.insert(recordName, 1);
        traffic.writes.insert(recordName, 1);
        std::vector<double> bareMs;
        for (int i = 0; i < kRounds; ++i) {
            // Outside the timer, and needed each time so that the bare work handles the same
            // unfinished inventory that a completion starts from.
            if (!prepare())
                return 1;
            QElapsedTimer t;
            t.start();
            QByteArray out;
            QString etag;
            const QByteArray body = vektest::readFile(CRecordFile::path(QStringLiteral("CSystemInventory")));
            if (session.executeRedfishCall(QStringLiteral("rawput"), kInventoryPath, QString::fromUtf8(body), out,
                                           etag, 0)
                != 0)
                return 1;
            // Read before recordTrafficMs() runs, because that call reports its own time and would
            // otherwise count twice. A put of 4 ms and file work of 1 ms make a bare round of 5
            // ms.
            const double put = vektest::elapsedMs(t);
            const double file = benchroad::recordTrafficMs(traffic);
            if (file < 0)
                return 1;
            bareMs.push_back(put + file);
        }
        const double bare = vektest::median(bareMs);
        // A negative median marks a failed measurement. Such a run prints no ratio and leaves rc
        // at 1.
        if (completion < 0 || bare < 0 || !allActivated) {
            std::fprintf(stderr, "a round failed (completion %.2f, bare %.2f, every run activated: %d)\n",
                         completion, bare, int(allActivated));
        } else {
            // A completion of 12 ms over 5 ms of bare work gives 2.40x and meets the target; 16 ms
            // would give 3.20x and miss it.
            const double ratio = completion / bare;
            std::printf("The completion of a deployment in process (engine code 2, %d components, online, "
                        "verification stand-in), simulator in state 3, %d rounds, median\n",
                        kComponents, kRounds);
            std::printf("  %-22s %9.2f ms, %d REST requests  bare (the inventory record read, put, written) %8.2f "
                        "ms, 1 REST request  ratio %5.2fx (target <= 3)%s\n",
                        "finishDeployment", completion, requests, bare, ratio, vektest::missedUnless(ratio <= 3));
            rc = 0;
        }
    }
    // The channel is closed while the simulator still runs, and only then is the simulator
    // stopped.
    PaskTerminate();
    sim.stop();
    return rc;
}
