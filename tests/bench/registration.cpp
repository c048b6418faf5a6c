// The whole provider registration (provider POST, four namespace pages with
// their read-backs, two registries and eight schemas) through the adapter's
// session and the host channel to the controller simulator in the Production
// state 3. Target: <= 0.3 s. Beside it, the adapter's own share: the same
// registration over a stand-in exchange that answers at once.
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "namespacedocs.h"
#include "datafiles.h"
#include "fakelibclock.h"
#include "global/cglobal.h"
#include "records/namespacerecords.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>
#include <vector>

namespace {

const int kRounds = 5;

double registration(CNYRAdapter &adapter, int *result)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        CKIVToolsNS root;
        vektest::fillValidRoot(root);
        CKIVToolsSettingsNS settings;
        vektest::fillValidSettings(settings);
        CKIVToolsSystemInventoryNS inventory;
        QElapsedTimer t;
        t.start();
        *result = adapter.registerProvider(root, settings, inventory, true);
        times.push_back(vektest::elapsedMs(t));
        if (*result != 0)
            return -1;
    }
    return vektest::median(times);
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    CGlobal::initTempDirectory();
    if (!vektest::installDataFiles()) {
        std::fprintf(stderr, "data files missing\n");
        return 1;
    }

    // Generation 5 secures its channels even in Production, so the simulator
    // needs the test PKI for the key agreement.
    vektest::ArosimProcess::Options options = vektest::benchSimulatorOptions(3);
    vektest::ArosimProcess sim(options);
    if (!vektest::startBenchSimulator(sim))
        return 1;
    sim.act(QStringLiteral("rest_put"),
            QJsonObject{{"path", "/redfish/v1/Providers/"}, {"doc", QJsonObject{{"Members", QJsonArray()}}}});
    vektest::FakeLibClock clock;

    int channelResult = 0, standInResult = 0;
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    const double channel = registration(adapter, &channelResult);

    CNYRAdapter standIn(QStringLiteral("/opt/vek/bin"), false, true);
    standIn.setExchange([](const QString &, const QString &, const QString &, QByteArray &out, QString &) {
        out = R"({"Name":"resource"})";
        return 0;
    });
    standIn.setUpload([](const QString &, const char *, int) { return 0; });
    standIn.setContentCheck(vektest::acceptAllContent()); // its answers are no namespace documents
    const double bare = registration(standIn, &standInResult);
    sim.stop();

    std::printf("Provider registration, state 3, median of %d\n", kRounds);
    std::printf("  over an exchange that answers at once: %6.2f ms (result %d)\n", bare, standInResult);
    if (channel < 0)
        std::printf("  through the session and the channel:   failed with %d (see the log) MISSED\n", channelResult);
    else
        std::printf("  through the session and the channel: %8.1f ms (target <= 300 ms)%s, %.1fx the stand-in's "
                    "time\n",
                    channel, vektest::missedUnless(channel <= 300), bare > 0 ? channel / bare : 0.0);
    std::printf("  no plain tool: a generation-5 channel is sealed with a key agreed per channel, so its packets\n"
                "  cannot be sent again on a plain socket; the stand-in exchange is the nearest counterpart\n");
    return 0;
}
