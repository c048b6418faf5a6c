// BLOB store and repository transfers against the controller simulator.
// Targets: a 1 MiB BLOB write and read each under 0.3 s; a 64 MiB repository
// download at least 0.5x the throughput of a bare loop of the same exchanges
// (the same requests on a plain socket to the same device, no library, pieces
// thrown away) on the same simulator, with resident memory flat. The BLOB
// write and read have their bare loops too: the packets the library sent,
// recorded once and sent again on the plain socket. The simulator's journal
// is off for all timed work, so the figures are the channel's and not the
// journal's.
#include "arosimprocess.h"
#include "blob/blob.h"
#include "channel/pask.h"
#include "commands/paskchannel.h"
#include "security/security.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const int kRounds = 5;
const uint32_t kBlobBytes = 1u << 20;
const qint64 kRepoBytes = qint64(64) << 20;

long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The download's exchanges without the library: the same 152-byte requests
// on a plain socket, each piece only counted.
qint64 bareDownload(vektest::PlainChannelSocket &socket, const char *name)
{
    QByteArray request(152, '\0'), reply;
    const uint16_t header[4] = {152, 0, 0x0129, 0};
    std::memcpy(request.data(), header, sizeof header);
    request[8] = 7;
    std::strcpy(request.data() + 24, name);
    uint32_t offset = 0;
    uint16_t sequence = 1;
    for (;;) {
        std::memcpy(request.data() + 2, &sequence, 2);
        sequence = sequence == 65534 ? 1 : sequence + 1;
        std::memcpy(request.data() + 16, &offset, 4);
        if (socket.exchange(request, &reply) < 28)
            return -1;
        uint32_t count = 0;
        std::memcpy(&count, reply.constData() + 24, 4);
        offset += count;
        if (count < 2048)
            return offset;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);

    vektest::ArosimProcess sim(vektest::benchSimulatorOptions());
    if (!vektest::startBenchSimulator(sim))
        return 1;
    const QString served = QStringLiteral("/tmp/blobtransfer/served");
    const QString target = QStringLiteral("/tmp/blobtransfer/target");
    QDir().mkpath(served);
    QDir().mkpath(target);
    {
        QFile file(served + QStringLiteral("/repo.bin"));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(1 << 20, '\0');
        for (int i = 0; i < chunk.size(); ++i)
            chunk[i] = char((i * 131 + 17) & 0xFF);
        for (qint64 written = 0; written < kRepoBytes; written += chunk.size())
            file.write(chunk);
    }
    sim.act(QStringLiteral("repository"), QJsonObject{{"directory", served}});

    PaskInitialize(nullptr);
    PaskSetSecurityDisabled(); // plain channel; the sealed read is in bench_channelsecurity
    int rc = 1;
    {
        PaskChannel holder(0);
        std::vector<uint8_t> data(kBlobBytes);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7);

        std::vector<double> writeMs, readMs, repoMs, bareMs, bareWriteMs, bareReadMs;
        bool ok = true;
        kivsrv::Buffer back;
        // The library's packets of one write (with the delete that lets it
        // run again) and of one read, for the plain socket.
        QList<QByteArray> writePackets, readPackets;
        writePackets = vektest::recordRequests(sim, [&] {
            return Aro::BLOB::Create(&holder, "tmp", "bare", nullptr, nullptr) == 0
                   && Aro::BLOB::Write(&holder, "tmp", "bare", data.data(), kBlobBytes, nullptr, nullptr) == 0;
        });
        readPackets = vektest::recordRequests(sim, [&] {
            return Aro::BLOB::Read(&holder, "tmp", "bare", &back, nullptr, nullptr) == 0 && back.size == kBlobBytes;
        });
        const QList<QByteArray> deletePackets = vektest::recordRequests(
            sim, [&] { return Aro::BLOB::Delete(&holder, "tmp", "bare", nullptr) == 0; });
        vektest::PlainChannelSocket plain(sim, 1);
        ok = !writePackets.isEmpty() && !readPackets.isEmpty() && !deletePackets.isEmpty() && plain.isOpen();
        for (int round = 0; round < kRounds && ok; ++round) {
            const std::string key = "bench" + std::to_string(round);
            QElapsedTimer t;
            t.start();
            ok = Aro::BLOB::Create(&holder, "tmp", key.c_str(), nullptr, nullptr) == 0 &&
                 Aro::BLOB::Write(&holder, "tmp", key.c_str(), data.data(), kBlobBytes, nullptr, nullptr) == 0;
            writeMs.push_back(vektest::elapsedMs(t));
            t.restart();
            ok = ok && Aro::BLOB::Read(&holder, "tmp", key.c_str(), &back, nullptr, nullptr) == 0 &&
                 back.size == kBlobBytes && std::memcmp(back.data, data.data(), kBlobBytes) == 0;
            readMs.push_back(vektest::elapsedMs(t));
            Aro::BLOB::Delete(&holder, "tmp", key.c_str(), nullptr);
            t.restart();
            ok = ok && plain.exchangeAll(writePackets);
            bareWriteMs.push_back(vektest::elapsedMs(t));
            t.restart();
            ok = ok && plain.exchangeAll(readPackets);
            bareReadMs.push_back(vektest::elapsedMs(t));
            ok = ok && plain.exchangeAll(deletePackets);
        }

        const long rssBefore = residentKb();
        long rssPeak = rssBefore;
        const QByteArray path = QFile::encodeName(target + QStringLiteral("/repo.bin"));
        for (int round = 0; round < kRounds && ok; ++round) {
            QElapsedTimer t;
            t.start();
            ok = !Aro::GetFileFromRepo(&holder, "repo.bin", path.constData());
            repoMs.push_back(vektest::elapsedMs(t));
            rssPeak = std::max(rssPeak, residentKb());
            ok = ok && QFileInfo(QString::fromLocal8Bit(path)).size() == kRepoBytes;
            t.restart();
            ok = ok && bareDownload(plain, "repo.bin") == kRepoBytes;
            bareMs.push_back(vektest::elapsedMs(t));
        }
        if (!ok) {
            std::fprintf(stderr, "a transfer failed (last status %u)\n", holder.LastStatus());
        } else {
            const double w = vektest::median(writeMs), r = vektest::median(readMs);
            const double bw = vektest::median(bareWriteMs), br = vektest::median(bareReadMs);
            const double repo = vektest::median(repoMs), bare = vektest::median(bareMs);
            const double mib = double(kRepoBytes) / (1 << 20);
            std::printf("BLOB store and repository over the host channel to the simulator, %d rounds, median\n",
                        kRounds);
            std::printf("  1 MiB BLOB write (create + pieces):  %8.1f ms (target < 300 ms)%s, %.2fx the bare "
                        "loop's time (%d packets, %.1f ms)\n",
                        w, vektest::missedUnless(w < 300), w / bw, int(writePackets.size()), bw);
            std::printf("  1 MiB BLOB read (GetInfo + pieces):  %8.1f ms (target < 300 ms)%s, %.2fx the bare "
                        "loop's time (%d packets, %.1f ms)\n",
                        r, vektest::missedUnless(r < 300), r / br, int(readPackets.size()), br);
            std::printf("  64 MiB repository download to a file: %8.1f ms (%6.1f MiB/s)\n", repo, mib / (repo / 1000));
            std::printf("  64 MiB bare loop of the same requests: %8.1f ms (%6.1f MiB/s)\n", bare, mib / (bare / 1000));
            std::printf("  download throughput ratio: %.2fx the bare loop (target >= 0.50x)%s\n", bare / repo,
                        vektest::missedUnless(bare / repo >= 0.5));
            std::printf("  resident memory: %ld kB before the downloads, %ld kB at most after each (%+ld kB)\n",
                        rssBefore, rssPeak, rssPeak - rssBefore);
            rc = 0;
        }
        holder.Close();
    }
    PaskTerminate();
    sim.stop();
    return rc;
}
