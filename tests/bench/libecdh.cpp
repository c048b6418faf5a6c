// One P-384 key agreement with the channel key derivation, as a channel does
// it per connection: key generation, export, peer import, shared secret and
// the 0x208 derivation. Target: at most 2 ms. `openssl speed ecdhp384` (the
// shared-secret step alone) is shown beside it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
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

    std::vector<double> ms;
    bool ok = true;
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
    std::printf("P-384 key agreement with the channel KDF, %d agreements\n", kAgreements);
    std::printf("  library: median %.3f ms per agreement (target <= 2 ms)\n", vektest::median(ms));
    if (ops > 0)
        std::printf("  openssl speed ecdhp384 (secret only): %.3f ms per operation\n", 1000.0 / ops);
    std::printf("  all agreements succeeded: %s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
