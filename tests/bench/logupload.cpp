// Upload of a 1 MiB engine-log archive (69 chunks) into the simulator's BLOB
// store, each BLOB operation on a channel of its own as the adapter's generic
// call makes it. Targets: <= 1 s in "High Security" state 3 on a plain
// channel, <= 10 s sealed in state 4 (key agreement and log-in per operation).
// Beside each, the bare work: the packets of the same 69 chunk writes (each a
// delete, a create and the write), recorded once from the library and sent
// again on a plain socket to the device, no library, no scratch files, no
// listing. Sealed packets cannot be sent again (their key is agreed per
// channel), so state 4 has no plain counterpart of its own and stands beside
// the same plain loop, which shows what sealing and the log-ins add. The
// library's fixed pauses while a device opens are skipped with the fake clock,
// and the simulator's journal is off.
#include "arosimprocess.h"
#include "blob/blob.h"
#include "channel/pask.h"
#include "commands/paskchannel.h"
#include "adapter/nyradapter.h"
#include "namespaces/enginelogs.h"
#include "fakelibclock.h"
#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "namespaces/nyrinterface.h"
#include "security/security.h"
#include "support/memory.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kRounds = 5;
const qint64 kArchiveBytes = qint64(1) << 20;
const qint64 kChunk = 15280;
const QString kArchive = QStringLiteral("/tmp/logupload/gatherlogs.zip");

struct BenchEngine : CEngineLogs
{
    QByteArray data = vektest::pseudoRandomBytes(kArchiveBytes);
    bool isRUKDebrandedVersion(const QString &) override { return true; }
    bool gatherEngineLogs(const QString &, int, int, const QString &, QString &path, int, bool) override
    {
        path = kArchive;
        return vektest::writeFile(kArchive, data);
    }
};

// The BLOB tool's argument text on a channel of its own per operation: the
// road the adapter's generic call takes for "kivgooey".
int blobOnOwnChannel(const QString &, const QString &arguments, QByteArray &response, QString &, const CHIntent &)
{
    const QStringList words = arguments.split(QLatin1Char(' '));
    PaskChannel holder(0);
    if (!holder.Handle())
        return 1;
    const std::string key = words.value(2).toStdString();
    if (words.value(0) == QStringLiteral("--list")) {
        std::vector<std::string> names;
        if (Aro::BLOB::List(&holder, "tmp", &names) != 0)
            return 1;
        for (const std::string &n : names)
            response += QByteArray::fromStdString(n) + '\n';
        return 0;
    }
    if (words.value(0) == QStringLiteral("--delete"))
        return Aro::BLOB::Delete(&holder, "tmp", key.c_str(), nullptr) == 0 ? 0 : 1;
    const QByteArray data = vektest::readFile(words.value(6));
    if (Aro::BLOB::Create(&holder, "tmp", key.c_str(), nullptr, nullptr) != 0)
        return 1;
    return Aro::BLOB::Write(&holder, "tmp", key.c_str(), data.constData(), uint32_t(data.size()), nullptr, nullptr) == 0
               ? 0
               : 1;
}

// Median time of one upload; -1 when one failed.
double upload(CNYRInterface &nyr)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (nyr.gatherOfflineLogs(QStringLiteral("/tmp/logupload"), QStringLiteral("Stage")) != 0)
            return -1;
        times.push_back(vektest::elapsedMs(t));
    }
    return vektest::median(times);
}

// The packets of the same chunk writes on a plain socket: recorded once from
// the library on one channel, then sent again as they are.
double bare(vektest::ArosimProcess &sim, const QByteArray &data)
{
    PaskChannel holder(0);
    const QList<QByteArray> packets = vektest::recordRequests(sim, [&] {
        for (qint64 index = 0; index <= data.size() / kChunk; ++index) {
            const std::string key = "BARE_CHUNK" + std::to_string(index);
            const qint64 offset = index * kChunk;
            const uint32_t length = uint32_t(qMin(kChunk, data.size() - offset));
            Aro::BLOB::Delete(&holder, "tmp", key.c_str(), nullptr);
            if (Aro::BLOB::Create(&holder, "tmp", key.c_str(), nullptr, nullptr) != 0
                || Aro::BLOB::Write(&holder, "tmp", key.c_str(), data.constData() + offset, length, nullptr, nullptr)
                       != 0)
                return false;
        }
        return true;
    });
    holder.Close();
    vektest::PlainChannelSocket plain(sim);
    return plain.medianReplayMs(packets, kRounds);
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    QDir().mkpath(QStringLiteral("/tmp/logupload"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    vektest::ArosimProcess sim(vektest::benchSimulatorOptions(3));
    if (!vektest::startBenchSimulator(sim))
        return 1;
    vektest::FakeLibClock clock;
    PaskInitialize(nullptr);
    if (!vektest::useSimulatorUser(sim, "bench", "bench-password")) {
        std::fprintf(stderr, "simulator user: %s\n", qPrintable(sim.stderrText()));
        return 1;
    }

    BenchEngine engine;
    CEngineLogs::setRegistered(&engine);
    CNYRInterface nyr(nullptr, true, false);
    nyr.setDataStoreOperation(&blobOnOwnChannel);

    PaskSetSecurityDisabled();
    // The same through the adapter's generic call and its session.
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    CNYRInterface viaAdapter(&adapter, true, false);
    const double adapterUpload = upload(viaAdapter);
    const double plainUpload = upload(nyr);
    const double plainBare = bare(sim, engine.data);
    sim.act(QStringLiteral("set"), QJsonObject{{"security", 4}});
    PaskClearSecurityDisabled();
    const double sealedUpload = upload(nyr);
    PaskTerminate();
    CEngineLogs::setRegistered(nullptr);
    sim.stop();

    if (plainUpload < 0 || plainBare < 0 || sealedUpload < 0) {
        std::fprintf(stderr, "a step failed: %.1f %.1f %.1f\n", plainUpload, plainBare, sealedUpload);
        return 1;
    }
    std::printf("Log upload of a 1 MiB archive, 69 chunks, median of %d\n", kRounds);
    std::printf("  plain socket loop of the same chunk packets:   %8.1f ms\n", plainBare);
    std::printf("  state 3, plain, a channel per BLOB operation:  %8.1f ms (target <= 1000 ms)%s, %.2fx the plain "
                "loop's time\n",
                plainUpload, vektest::missedUnless(plainUpload <= 1000), plainUpload / plainBare);
    if (adapterUpload < 0)
        std::printf("  state 3, through the adapter's session:        failed (see the log)\n");
    else
        std::printf("  state 3, through the adapter's session:        %8.1f ms, %.2fx the plain loop's time\n",
                    adapterUpload, adapterUpload / plainBare);
    std::printf("  state 4, sealed, a channel per BLOB operation: %8.1f ms (target <= 10000 ms)%s, %.2fx the plain "
                "loop's time (sealed packets have no plain counterpart)\n",
                sealedUpload, vektest::missedUnless(sealedUpload <= 10000), sealedUpload / plainBare);
    return 0;
}
