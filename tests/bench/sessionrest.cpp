// The session's REST read ("rawget" with the security-state read that follows
// every exchange) and its construction up to logged in, against the
// controller simulator over the host channel, in the Production state (plain
// channel, credential-free session) and in High Security (sealed channel,
// user log-in). Targets: rawget <= 2 ms in state 3 and <= 3 ms in state 4;
// construction to logged in <= 60 ms in state 4. Beside the read, the bare
// security-state query on the same channel, the part of the call that is not
// the REST exchange. Journal off.
#include "adapter/redfishlib.h"
#include "arosimprocess.h"
#include "channel/pask.h"
#include "commands/paskchannel.h"
#include "commands/status.h"
#include "fakelibclock.h"
#include "global/cglobal.h"
#include "security/security.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

const int kRounds = 41;
const char kPath[] = "/redfish/v1/vektest/doc/";

struct Figures
{
    double construct = -1, get = -1, stateQuery = -1, plainLoop = -1;
};

// With `sim`, also the plain socket loop of the packets one rawget sent
// (recorded once, then sent again as they are, no library).
Figures measure(const char *user, const char *password, vektest::ArosimProcess *sim = nullptr)
{
    Figures f;
    std::vector<double> constructMs, getMs, stateMs;
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        t.start();
        CRedfishLib s(QString::fromLatin1(user), QString::fromLatin1(password), true, QString(), QString(), QString());
        constructMs.push_back(vektest::elapsedMs(t));
    }
    CRedfishLib session(QString::fromLatin1(user), QString::fromLatin1(password), true, QString(), QString(),
                        QString());
    QByteArray output;
    QString etag;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (session.executeRedfishCall(QStringLiteral("rawget"), QString::fromLatin1(kPath), QString(), output, etag,
                                       0)
            != 0)
            return f;
        getMs.push_back(vektest::elapsedMs(t));
        QString state;
        t.restart();
        session.getSecurityState(state);
        stateMs.push_back(vektest::elapsedMs(t));
    }
    if (sim) {
        const QList<QByteArray> packets = vektest::recordRequests(*sim, [&] {
            return session.executeRedfishCall(QStringLiteral("rawget"), QString::fromLatin1(kPath), QString(), output,
                                              etag, 0)
                   == 0;
        });
        vektest::PlainChannelSocket plain(*sim, 3);
        f.plainLoop = plain.medianReplayMs(packets, kRounds);
    }
    f.construct = vektest::median(constructMs);
    f.get = vektest::median(getMs);
    f.stateQuery = vektest::median(stateMs);
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    vektest::FakeLibClock clock; // the open pauses only; the peer answers at once
    sim.act(QStringLiteral("rest_put"), QJsonObject{{"path", kPath}, {"doc", QJsonObject{{"Name", "bench"}}}});
    sim.act(QStringLiteral("security"),
            QJsonObject{{"users", QJsonObject{{"bench", QJsonObject{{"password", "bench-pw"}, {"privileges", 0x1FF}}}}}});

    PaskInitialize(nullptr);
    const Figures production = measure("", "", &sim);
    sim.act(QStringLiteral("set"), QJsonObject{{"security", 4}});
    const Figures high = measure("bench", "bench-pw");
    PaskClearSecurityDisabled();
    PaskTerminate();
    sim.stop();
    if (production.get < 0 || high.get < 0 || production.plainLoop <= 0) {
        std::fprintf(stderr, "a read failed: %.2f %.2f %.2f\n", production.get, high.get, production.plainLoop);
        return 1;
    }
    const double loop = production.plainLoop;
    std::printf("Session REST read and log-in against the simulator over the host channel, median\n");
    std::printf("  plain socket loop of the packets of one state-3 rawget: %6.3f ms\n", loop);
    std::printf("  state 3: rawget %6.2f ms (target <= 2 ms)%s, %.2fx the plain loop; the state query alone %6.2f ms\n",
                production.get, vektest::missedUnless(production.get <= 2), production.get / loop,
                production.stateQuery);
    std::printf("  state 4: rawget %6.2f ms (target <= 3 ms)%s, %.2fx the plain loop (sealed packets have no plain "
                "counterpart); the state query alone %6.2f ms\n",
                high.get, vektest::missedUnless(high.get <= 3), high.get / loop, high.stateQuery);
    std::printf("  construction: state 3 %6.1f ms, state 4 to logged in %6.1f ms (target <= 60 ms)%s; no plain tool "
                "opens a session over the host channel\n",
                production.construct, high.construct, vektest::missedUnless(high.construct <= 60));
    return 0;
}
