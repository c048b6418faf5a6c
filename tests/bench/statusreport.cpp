// The status report: CReport::generate on the console against the controller
// simulator in state 3 with a stored inventory of 300 components and 20
// failed dependencies (target median under 150 ms), beside the same records
// read and parsed plainly and the bare session
// asking the same controller resources and printing the same text; and the
// inventory section alone from the local records (target under 10 ms),
// beside reading the record file and printing the same text. The console is
// /dev/null while timed.
#include "benchroad.h"

#include "adapter/redfishlib.h"
#include "application/report.h"
#include "channel/pask.h"
#include "hintent/chintent.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "records/recordfile.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Stores three records, captures the text the report prints from them, and then times four loops:
// the full report, its bare counterpart, the inventory section and its bare counterpart. The bare
// loops write the captured bytes back, so both sides of a pair put out the same amount of text.
// Records must be stored and the simulator started before the first report is generated. The
// captures come before the console is silenced, and the results are printed after it is restored.
const int kRounds = 31;

// Runs a round kRounds times with no preparation step between them. A round reports failure by
// returning false, which main sees as a negative median.
double medianOf(const std::function<bool()> &round)
{
    return benchroad::medianOf(kRounds, round);
}

// Only value is judged against the target, and strictly: exactly 150 ms misses a target of 150.
// The bare time serves the ratio alone, so 120 ms beside 40 ms prints 3.0x, and a bare time of
// zero prints 0.0 instead of dividing by it.
void report(const char *what, double value, double target, double bare)
{
    std::printf("  %-52s %9.3f ms (target < %g ms)  bare %9.3f ms  ratio %6.1fx%s\n", what, value, target, bare,
                bare > 0 ? value / bare : 0.0, vektest::missedUnless(value < target));
}

// Standard output to /dev/null and back.
struct QuietConsole
{
    QuietConsole()
    {
        // Text still buffered belongs to the real console; without this flush it would go to
        // /dev/null after the switch.
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        // dup2 gives standard output its own reference to the device, so this descriptor can be
        // closed straight away.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietConsole()
    {
        // Flushed while output still points at /dev/null, otherwise leftover report text would
        // appear on the console once it is restored.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    // The duplicate of the real console, owned from constructor to destructor. A copied object
    // would restore and close it a second time.
    int saved;
};

// Builds the stored inventory. The counts in the returned object are written by hand and have to
// be kept in step with the two loops.
QJsonObject inventory()
{
    QJsonArray components;
    // Even indexes become software and odd ones firmware, which gives the 150 of each stated in
    // the counts below.
    for (int i = 0; i < 300; ++i)
        components.append(QJsonObject{{"ComponentType", i % 2 ? "firmware" : "software"},
                                      {"ComponentFileName", QStringLiteral("component-%1.rpm").arg(i)},
                                      {"ComponentName", QStringLiteral("Component number %1").arg(i)},
                                      {"DeploymentResult", "Success"},
                                      {"InstalledVersion", "2.1.0"},
                                      {"PreviousInstalledVersion", "2.0.9"},
                                      {"VersionInBaseline", "2.1.0"},
                                      {"RebootRequired", "No"}});
    QJsonArray failed;
    // Splitting the reason at its commas gives four pieces, the third of them empty, so each entry
    // also carries a blank dependency name.
    for (int i = 0; i < 20; ++i)
        failed.append(QJsonObject{{"ComponentFileName", QStringLiteral("dependent-%1.rpm").arg(i)},
                                  {"ComponentName", QStringLiteral("Dependent %1").arg(i)},
                                  {"VersionInBaseline", "1.0"},
                                  {"ReasonForFailedDependency", "libfoo.so.1,libbar.so.2,,libbaz"}});
    return QJsonObject{{"IsInstallerSuccess", true},
                       {"NodeStatus", "Ready"},
                       {"HasFailedDependencies", true},
                       {"HasOmittedComponents", false},
                       {"RebootRequiredAfterDeploy", false},
                       {"ComponentCount", 300},
                       {"SoftwareAndDriverComponentCount", 150},
                       {"FirmwareComponentCount", 150},
                       {"ComponentInventory", components},
                       {"FailedDependencyComponents", failed}};
}

// Goes through JSON text to get a CHIntent, the form CRecordFile saves. A document that yields no
// record returns false and nothing is saved.
bool store(const char *className, const QJsonObject &doc)
{
    const HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(QJsonDocument(doc).toJson()));
    return record && CRecordFile::save(*record, QLatin1String(className));
}

// What the report printed, to print the same bytes in the bare loops.
QByteArray captured(const std::function<void()> &body)
{
    // mkstemp replaces the X characters in place, so this has to be a writable array, and
    // /opt/vek/tmp must already exist.
    char path[] = "/opt/vek/tmp/benchreportXXXXXX";
    const int fd = ::mkstemp(path);
    // Keeps earlier buffered output out of the captured file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    body();
    // Must come before standard output is restored; otherwise the tail of the body's text would
    // reach the console and be lacking from the returned bytes.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    // Read back by name, since the descriptor is closed by now; the file is removed once its bytes
    // are in memory.
    const QByteArray bytes = vektest::readFile(QString::fromLatin1(path));
    ::unlink(path);
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!benchroad::prepareAgent())
        return 1;
    CGlobal::s_appDir = QDir(QStringLiteral("/opt/vek/bin"));
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));

    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!benchroad::startSeeded(sim, {{"server_settings", true},
                                      {"baseline", QJsonObject{{"InstallState", QJsonObject{{"State", "Uninitialized"}}},
                                                               {"Downgrade", false},
                                                               {"Rewrite", false}}}}))
        return 1;
    const QJsonObject root{{"Mode", "autodeploy"},
                           {"OperationRequestor", "OS Administrator"},
                           {"StagingDirectory", "/opt/vek/tmp/stagingdirectory"},
                           {"PollingIntervalInMinutes", 60}};
    const QJsonObject settings{{"RequestStatus", "Activated"}, {"OperationMode", "Online"},
                               {"UriBaseline", "https://depot.example/zab.iso"}, {"UriBaselineVersion", "2026.12"},
                               {"EnableAroQueuedUpdates", false}, {"DirectDeploy", false}};
    // The stores run in order and stop at the first failure. The bare loop later reads these same
    // three record classes back from their files.
    if (!store("CVEKData", root) || !store("CVEKSettingsData", settings) || !store("CSystemInventory", inventory())) {
        std::fprintf(stderr, "records could not be stored\n");
        return 1;
    }

    PaskInitialize(nullptr);
    int rc = 1;
    {
        CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
        CNYRInterface nyr(&adapter, false, false);
        CJsonInterface records(&adapter);
        CVEKMetadataInterface metadata(&nyr, &records, false);

        // An untimed run of the same calls as the first timed loop; its bytes are what the bare
        // loop writes.
        const QByteArray whole = captured([&] {
            CReport r(&metadata, QString(), false);
            r.generate(false);
        });
        const QByteArray section = captured([&] {
            CReport r(&metadata, QString(), false);
            if (r.loadInventoryValues(true))
                r.writeInventoryReport(1);
        });
        const int lines = whole.count('\n');

        // Declared outside the next block so that the medians outlive the silenced console and can
        // be printed after it.
        double full = -1, bareFull = -1, alone = -1, bareAlone = -1;
        {
            // Stays in force for all four loops; its destructor at the end of the block brings the
            // console back.
            QuietConsole quiet;
            // Each report object reads the product namespace afresh, as the
            // status verb of a new process would.
            full = medianOf([&] {
                nyr.invalidateNamespace(QStringLiteral("KivServerSettings"));
                CReport r(&metadata, QString(), false);
                r.generate(false);
                return true;
            });
            // Created once and shared by the rounds, so constructing the session is not part of
            // the bare time.
            CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
            QByteArray out;
            QString etag;
            const char *paths[] = {"/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/",
                                   "/redfish/v1/", "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/"};
            bareFull = medianOf([&] {
                // The same records the report reads, the 300 components among them.
                for (const char *recordClass : {"CVEKData", "CVEKSettingsData", "CSystemInventory"}) {
                    QByteArray bytes;
                    // An unreadable file or one that is not valid JSON fails the round, so the
                    // bare time cannot come from skipped parsing.
                    if (!CGlobal::readRegularFile(CRecordFile::path(QLatin1String(recordClass)), bytes) ||
                        QJsonDocument::fromJson(bytes).isNull())
                        return false;
                }
                for (const char *path : paths)
                    if (session.executeRedfishCall(QStringLiteral("rawget"), QLatin1String(path), QString(), out,
                                                   etag, 0) != 0)
                        return false;
                QString state;
                // Asked through the adapter and not the bare session, and its result is not
                // checked.
                adapter.getSecurityState(state);
                std::fwrite(whole.constData(), 1, size_t(whole.size()), stdout);
                // Pushes the buffered text out within the round, so the cost of writing it is
                // counted there.
                std::fflush(stdout);
                return true;
            });
            // Unlike the full report loop, this one does not invalidate the product namespace.
            alone = medianOf([&] {
                CReport r(&metadata, QString(), false);
                if (r.loadInventoryValues(true))
                    r.writeInventoryReport(1);
                std::fflush(stdout);
                return true;
            });
            bareAlone = medianOf([&] {
                QByteArray bytes;
                if (!CGlobal::readRegularFile(CRecordFile::path(QStringLiteral("CSystemInventory")), bytes))
                    return false;
                // Parses into a CHIntent, where the full bare loop uses QJsonDocument. The null
                // check waits until after the write, so a failed parse still fails the round.
                const HSharedPtr parsed = CHIntent::fromJson(QString::fromUtf8(bytes));
                std::fwrite(section.constData(), 1, size_t(section.size()), stdout);
                std::fflush(stdout);
                return !parsed.isNull();
            });
        }
        // One failed loop discards the whole result: the four values go to stderr, where a
        // negative one marks the loop that failed, and rc stays 1.
        if (full < 0 || bareFull < 0 || alone < 0 || bareAlone < 0) {
            std::fprintf(stderr, "a round failed: %.3f %.3f %.3f %.3f\n", full, bareFull, alone, bareAlone);
        } else {
            std::printf("Status report, simulator in state 3 (plain channel), 300 components and 20 failed\n"
                        "dependencies stored, %d lines, %d rounds, median\n",
                        lines, kRounds);
            report("CReport::generate on the console", full, 150, bareFull);
            report("inventory section alone from the local records", alone, 10, bareAlone);
            std::printf("  (bare: the root, settings and inventory records read and parsed, the session's GETs of\n"
                        "   the product namespace, the service root and the CAC state with the security query, then\n"
                        "   the same text written; the record file read and parsed once, then the same section text\n"
                        "   written)\n");
            // Set once all four medians exist. A missed target shows only in the printed row and
            // does not change the exit code.
            rc = 0;
        }
    }
    // Runs after the block above has destroyed the session, the adapter and the interfaces, and
    // before the simulator is stopped.
    PaskTerminate();
    sim.stop();
    return rc;
}
