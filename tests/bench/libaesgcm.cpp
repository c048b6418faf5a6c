// The library's AES-256-GCM sealing and opening of 4 KiB packets as the host
// channel does it (the cipher context kept per key, a new IV and tag per
// packet), against `openssl speed -evp aes-256-gcm -bytes 4096` in the same
// run, rounds of each in turn. Target: the library's time per packet at most
// 1.1x openssl's.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <cstdio>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/symmetriccipher.h"
#include "crypto/symmetrickey.h"
#include "testhelpers.h"

using namespace kivsrv::crypto;

namespace {

const size_t kPacket = 4096;
const int kPackets = 50000;
const int kRounds = 5;

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    if (EnsureInitialized() != 0)
        return 1;
    SymmetricKey key(AlgAes256Gcm);
    key.Generate();
    SymmetricCipher cipher(&key);
    std::vector<unsigned char> plain(kPacket, 0x5a), sealed(kPacket), opened(kPacket);
    unsigned char iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}, tag[16];

    // Rounds of the library and of openssl speed alternate, so a busy
    // machine slows both alike.
    std::vector<double> sealMBps, openMBps, speedMBps;
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        // 1000s of bytes per second, as MB/s.
        speedMBps.push_back(
            vektest::opensslSpeedFigure({"-evp", "aes-256-gcm", "-bytes", "4096", "-seconds", "1"}, "AES-256-GCM")
            / 1000.0);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kPackets; ++i) {
            iv[8] = static_cast<unsigned char>(i);
            size_t n = sealed.size();
            ok = cipher.EncryptAead(plain.data(), kPacket, sealed.data(), &n, iv, 12, tag, 16) == 0 && ok;
        }
        sealMBps.push_back(double(kPackets) * kPacket / (double(t.nsecsElapsed()) / 1e9) / 1e6);
        t.restart();
        for (int i = 0; i < kPackets; ++i) {
            size_t n = opened.size();
            // The last sealed packet again: same IV and tag, so each one verifies.
            ok = cipher.DecryptAead(sealed.data(), kPacket, opened.data(), &n, iv, 12, tag, 16) == 0 && ok;
        }
        openMBps.push_back(double(kPackets) * kPacket / (double(t.nsecsElapsed()) / 1e9) / 1e6);
    }
    const double speed = vektest::median(speedMBps);
    const double s = vektest::median(sealMBps), o = vektest::median(openMBps);
    std::printf("AES-256-GCM, 4 KiB packets, context per key and IV per packet, %d x %d packets\n", kRounds,
                kPackets);
    std::printf("  openssl speed -evp aes-256-gcm -bytes 4096: %8.1f MB/s\n", speed);
    for (const auto &row : {std::make_pair("seal", s), std::make_pair("open", o)}) {
        if (speed > 0) {
            const double timeRatio = speed / row.second;
            std::printf("  library %s: median %8.1f MB/s, %.2fx openssl's time (target <= 1.10x)%s\n", row.first,
                        row.second, timeRatio, vektest::missedUnless(timeRatio <= 1.1));
        } else {
            std::printf("  library %s: median %8.1f MB/s, openssl speed gave no figure MISSED\n", row.first,
                        row.second);
        }
    }
    std::printf("  all packets verified: %s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
