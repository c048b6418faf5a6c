// The session's BLOB write ("kivgooey": own channel made, closed and made
// again, ping, create, 275 pieces, close) of a 1 MiB file against the
// controller simulator, in the Production state (plain channel) and in High
// Security (sealed channel, user log-in). Targets: < 0.5 s in state 3,
// < 0.7 s in state 4. Beside it the bare loop: the create and write packets
// the library sent for the same bytes, recorded once, sent again on a plain
// socket to the device (no library), so the cost of the session's own
// channel, ping and file read shows. A sealed channel has no plain
// counterpart (the packets are sealed with a key agreed per channel, so none
// can be sent again): state 4 is set beside the same plain loop, which shows
// what sealing and the log-in add. Journal off.
#include "adapter/redfishlib.h"
#include "arosimprocess.h"
#include "blob/blob.h"
#include "channel/pask.h"
#include "commands/paskchannel.h"
#include "fakelibclock.h"
#include "global/cglobal.h"
#include "security/security.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kRounds = 7;
const int kBytes = 1 << 20;

struct Figures
{
    double session = -1;
    double bare = -1;
};

// The plain socket loop of one create and write of `data` (and the delete
// that lets it run again); -1 when it could not be recorded or sent.
double plainLoop(vektest::ArosimProcess &sim, const QByteArray &data)
{
    PaskChannel holder(0);
    const QList<QByteArray> write = vektest::recordRequests(sim, [&] {
        return Aro::BLOB::Create(&holder, "tmp", "plainloop", nullptr, nullptr) == 0
               && Aro::BLOB::Write(&holder, "tmp", "plainloop", data.constData(), kBytes, nullptr, nullptr) == 0;
    });
    const QList<QByteArray> remove =
        vektest::recordRequests(sim, [&] { return Aro::BLOB::Delete(&holder, "tmp", "plainloop", nullptr) == 0; });
    holder.Close();
    if (remove.isEmpty())
        return -1;
    vektest::PlainChannelSocket plain(sim);
    return plain.medianReplayMs(write, kRounds, remove);
}

double sessionWrites(CRedfishLib &session, const QString &file, const char *prefix)
{
    std::vector<double> sessionMs;
    PaskChannel holder(0);
    for (int round = 0; round < kRounds; ++round) {
        const std::string key = std::string(prefix) + std::to_string(round);
        QByteArray unused;
        QElapsedTimer t;
        t.start();
        const QString text =
            QStringLiteral("--write --key %1 --namespace tmp -f %2").arg(QString::fromStdString(key), file);
        if (session.executeBlobOperation(text, unused) != 0)
            return -1;
        sessionMs.push_back(vektest::elapsedMs(t));
        Aro::BLOB::Delete(&holder, "tmp", key.c_str(), nullptr);
    }
    holder.Close();
    return vektest::median(sessionMs);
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
    const QString file = QStringLiteral("/tmp/sessionblob.bin");
    const QByteArray data = vektest::pseudoRandomBytes(kBytes);
    if (!vektest::writeFile(file, data))
        return 1;

    PaskInitialize(nullptr);
    int rc = 1;
    {
        CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
        PaskSetSecurityDisabled(); // as the Production log-in does
        Figures production, high;
        production.session = sessionWrites(session, file, "p");
        production.bare = plainLoop(sim, data);
        sim.act(QStringLiteral("set"), QJsonObject{{"security", 4}});
        PaskClearSecurityDisabled();
        if (vektest::useSimulatorUser(sim, "bench", "bench-password"))
            high.session = sessionWrites(session, file, "h");
        if (production.session < 0 || production.bare < 0 || high.session < 0) {
            std::fprintf(stderr, "a write failed: %.1f %.1f %.1f\n", production.session, production.bare,
                         high.session);
        } else {
            const double p = production.session, h = high.session, b = production.bare;
            std::printf("Session BLOB write (kivgooey) of 1 MiB to the simulator, %d rounds, median\n", kRounds);
            std::printf("  plain socket loop of the same create + write packets: %7.1f ms\n", b);
            std::printf("  state 3 (plain):  session %7.1f ms (target < 500 ms)%s, %.2fx the plain loop's time\n", p,
                        vektest::missedUnless(p < 500), p / b);
            std::printf("  state 4 (sealed): session %7.1f ms (target < 700 ms)%s, %.2fx the plain loop's time "
                        "(sealed packets have no plain counterpart)\n",
                        h, vektest::missedUnless(h < 700), h / b);
            rc = 0;
        }
    }
    PaskTerminate();
    sim.stop();
    return rc;
}
