// The session's BLOB write ("kivgooey": own channel made, closed and made
// again, ping, create, 275 pieces, close) of a 1 MiB file against the
// controller simulator, in the Production state (plain channel) and in High
// Security (sealed channel, user log-in). Targets: < 0.5 s in state 3,
// < 0.7 s in state 4. Beside each figure the bare loop of the same exchanges
// on an open channel (create + write of the same bytes), so the cost of the
// session's own channel, ping and file read shows. Journal off.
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

Figures measure(CRedfishLib &session, const QString &file, const QByteArray &data, const char *prefix)
{
    Figures f;
    std::vector<double> sessionMs, bareMs;
    PaskChannel holder(0);
    for (int round = 0; round < kRounds; ++round) {
        const std::string key = std::string(prefix) + std::to_string(round);
        QByteArray unused;
        QElapsedTimer t;
        t.start();
        const QString text = QStringLiteral("--write --key %1 --namespace tmp -f %2")
                                 .arg(QString::fromStdString(key + "s"), file);
        if (session.executeBlobOperation(text, unused) != 0)
            return f;
        sessionMs.push_back(vektest::elapsedMs(t));
        const std::string bareKey = key + "b";
        t.restart();
        if (Aro::BLOB::Create(&holder, "tmp", bareKey.c_str(), nullptr, nullptr) != 0
            || Aro::BLOB::Write(&holder, "tmp", bareKey.c_str(), data.constData(), kBytes, nullptr, nullptr) != 0)
            return f;
        bareMs.push_back(vektest::elapsedMs(t));
        Aro::BLOB::Delete(&holder, "tmp", (key + "s").c_str(), nullptr);
        Aro::BLOB::Delete(&holder, "tmp", bareKey.c_str(), nullptr);
    }
    holder.Close();
    f.session = vektest::median(sessionMs);
    f.bare = vektest::median(bareMs);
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
    const QString file = QStringLiteral("/tmp/sessionblob.bin");
    const QByteArray data = vektest::pseudoRandomBytes(kBytes);
    if (!vektest::writeFile(file, data))
        return 1;

    PaskInitialize(nullptr);
    int rc = 1;
    {
        CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
        PaskSetSecurityDisabled(); // as the Production log-in does
        const Figures production = measure(session, file, data, "p");
        sim.act(QStringLiteral("set"), QJsonObject{{"security", 4}});
        PaskClearSecurityDisabled();
        Figures high;
        if (vektest::useSimulatorUser(sim, "bench", "bench-password"))
            high = measure(session, file, data, "h");
        if (production.session < 0 || high.session < 0) {
            std::fprintf(stderr, "a write failed: %.1f %.1f\n", production.session, high.session);
        } else {
            std::printf("Session BLOB write (kivgooey) of 1 MiB to the simulator, %d rounds, median\n", kRounds);
            std::printf("  state 3 (plain):  session %7.1f ms (target < 500 ms), bare create+write %7.1f ms\n",
                        production.session, production.bare);
            std::printf("  state 4 (sealed): session %7.1f ms (target < 700 ms), bare create+write %7.1f ms\n",
                        high.session, high.bare);
            rc = 0;
        }
    }
    PaskTerminate();
    sim.stop();
    return rc;
}
