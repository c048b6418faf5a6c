// The library's AES-256-GCM sealing and opening of 4 KiB packets as the host
// channel does it (the cipher context kept per key, a new IV and tag per
// packet), against `openssl speed -evp aes-256-gcm -bytes 4096` in the same
// run, rounds of each in turn, each ratio taken within its round. Target: the
// library's time per packet at most 1.1x openssl's.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <cstdio>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/symmetriccipher.h"
#include "crypto/symmetrickey.h"
#include "testhelpers.h"

using namespace kivsrv::crypto;

namespace {

const size_t kPacket = 4096;
// Each library round runs about as long as a third of openssl's second, so
// that the two share the machine's moment.
const qint64 kRoundNs = 300 * 1000 * 1000;
const int kRounds = 7;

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

    // Rounds of the library and of openssl speed alternate and each round's
    // ratio is its own: this machine's speed drifts from second to second, so
    // figures of different moments would compare the moments.
    std::vector<double> sealMBps, openMBps, speedMBps, sealRatios, openRatios;
    bool ok = true;
    long long packets = 0;
    for (int round = 0; round < kRounds; ++round) {
        // 1000s of bytes per second, as MB/s.
        const double speed =
            vektest::opensslSpeedFigure({"-evp", "aes-256-gcm", "-bytes", "4096", "-seconds", "1"}, "AES-256-GCM")
            / 1000.0;
        speedMBps.push_back(speed);
        QElapsedTimer t;
        t.start();
        long long n = 0;
        for (; t.nsecsElapsed() < kRoundNs; ++n) {
            iv[8] = static_cast<unsigned char>(n);
            size_t size = sealed.size();
            ok = cipher.EncryptAead(plain.data(), kPacket, sealed.data(), &size, iv, 12, tag, 16) == 0 && ok;
        }
        sealMBps.push_back(double(n) * kPacket / (double(t.nsecsElapsed()) / 1e9) / 1e6);
        packets += n;
        t.restart();
        n = 0;
        for (; t.nsecsElapsed() < kRoundNs; ++n) {
            size_t size = opened.size();
            // The last sealed packet again: same IV and tag, so each one verifies.
            ok = cipher.DecryptAead(sealed.data(), kPacket, opened.data(), &size, iv, 12, tag, 16) == 0 && ok;
        }
        openMBps.push_back(double(n) * kPacket / (double(t.nsecsElapsed()) / 1e9) / 1e6);
        packets += n;
        if (speed > 0) {
            sealRatios.push_back(speed / sealMBps.back());
            openRatios.push_back(speed / openMBps.back());
        }
    }
    const double speed = vektest::median(speedMBps);
    std::printf("AES-256-GCM, 4 KiB packets, context per key and IV per packet, %d rounds, %lld packets\n", kRounds,
                packets);
    std::printf("  openssl speed -evp aes-256-gcm -bytes 4096: median %8.1f MB/s\n", speed);
    const struct
    {
        const char *name;
        const std::vector<double> &rates;
        const std::vector<double> &ratios;
    } rows[] = {{"seal", sealMBps, sealRatios}, {"open", openMBps, openRatios}};
    for (const auto &row : rows) {
        if (row.ratios.size() == size_t(kRounds)) {
            const double timeRatio = vektest::median(row.ratios);
            std::printf("  library %s: median %8.1f MB/s, %.2fx openssl's time (median of the rounds' own ratios; "
                        "target <= 1.10x)%s\n",
                        row.name, vektest::median(row.rates), timeRatio, vektest::missedUnless(timeRatio <= 1.1));
        } else {
            std::printf("  library %s: median %8.1f MB/s, openssl speed gave no figure MISSED\n", row.name,
                        vektest::median(row.rates));
        }
    }
    std::printf("  all packets verified: %s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
