// P-384 key agreement as a channel does it per connection, in two figures:
// - the shared-secret step alone (peer point imported, own key made, both
//   untimed), like with like against `openssl speed ecdhp384`, which times
//   the same step (EVP_PKEY_derive on keys made beforehand) in the same run;
// - the whole agreement with the channel key derivation (key generation,
//   export, peer import, secret, the 0x208 derivation), target at most 2 ms.
//   No plain tool does this whole sequence; its nearest counterpart is the
//   secret step above, which is most of its cost, so its ratio to openssl's
//   secret step is printed as what the other steps add.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <memory>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/ecdh.h"
#include "crypto/symmetrickey.h"
#include "testhelpers.h"

using namespace kivsrv::crypto;

namespace {

const int kAgreements = 500;

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    if (EnsureInitialized() != 0)
        return 1;
    ECDH controller;
    controller.SetAlgorithm(AlgEcdhP384);
    controller.GenerateKey();
    unsigned char peer[129];
    size_t peerSize = sizeof peer;
    if (controller.ExportPublicKey(peer, &peerSize) != 0)
        return 1;

    bool ok = true;
    // The secret step alone: each object set up untimed, then its one secret.
    std::vector<std::unique_ptr<ECDH>> ready;
    for (int i = 0; i < kAgreements; ++i) {
        ready.emplace_back(new ECDH);
        ECDH &e = *ready.back();
        ok = e.SetAlgorithm(AlgEcdhP384) == 0 && e.GenerateKey() == 0 && e.ImportPeerPublicKey(peer, peerSize) == 0
             && ok;
    }
    std::vector<double> secretMs;
    for (auto &e : ready) {
        QElapsedTimer t;
        t.start();
        ok = e->ComputeSecret() == 0 && ok;
        secretMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    ready.clear();

    std::vector<double> ms;
    for (int i = 0; i < kAgreements; ++i) {
        QElapsedTimer t;
        t.start();
        ECDH ecdh;
        SymmetricKey key(AlgAes256Gcm);
        unsigned char own[129];
        size_t ownSize = sizeof own;
        ok = ecdh.SetAlgorithm(AlgEcdhP384) == 0 && ecdh.GenerateKey() == 0 && ecdh.ExportPublicKey(own, &ownSize) == 0
             && ecdh.ImportPeerPublicKey(peer, peerSize) == 0 && ecdh.ComputeSecret() == 0
             && ecdh.DeriveKey(KdfChannel, &key) == 0 && ok;
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    const double ops = vektest::opensslSpeedFigure({"-seconds", "2", "ecdhp384"}, "ecdh (nistp384)");
    const double opensslMs = ops > 0 ? 1000.0 / ops : 0;
    const double secret = vektest::median(secretMs), whole = vektest::median(ms);
    std::printf("P-384 key agreement, %d agreements\n", kAgreements);
    if (opensslMs > 0) {
        std::printf("  openssl speed ecdhp384 (secret step):  %.3f ms per operation\n", opensslMs);
        std::printf("  library secret step alone:            %.3f ms, %.2fx openssl's time\n", secret,
                    secret / opensslMs);
        std::printf("  library whole agreement with the KDF: %.3f ms (target <= 2 ms)%s, %.2fx openssl's secret "
                    "step (no plain tool does the whole agreement)\n",
                    whole, vektest::missedUnless(whole <= 2.0), whole / opensslMs);
    } else {
        std::printf("  openssl speed ecdhp384 gave no figure MISSED\n");
        std::printf("  library secret step alone:            %.3f ms\n", secret);
        std::printf("  library whole agreement with the KDF: %.3f ms (target <= 2 ms)%s\n", whole,
                    vektest::missedUnless(whole <= 2.0));
    }
    std::printf("  all agreements succeeded: %s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
