// P-384 key agreement and the key derivations, against the simulator's
// Python implementation of the controller side.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/ecdh.h"
#include "crypto/symmetrickey.h"
#include "cryptotesthelpers.h"
#include "support/result.h"

using namespace kivsrv;
using namespace kivsrv::crypto;

namespace {

// Each case needs EnsureInitialized() to return 0 first. gtest doesn't run a case body after a
// fatal failure in SetUp, so a library that can't be bound shows up as that one failure.
class Ecdh : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(EnsureInitialized(), 0); }
};

// The size passed to ExportPublicKey() is the capacity on the way in (256) and the length written
// on the way out (97 for P-384), so the array is cut to it. A failed export gives an empty array,
// which the callers' size checks or the import then catch.
QByteArray publicPoint(ECDH &ecdh)
{
    QByteArray point(256, '\0');
    size_t size = size_t(point.size());
    if (ecdh.ExportPublicKey(point.data(), &size) != ResultOk)
        return QByteArray();
    point.truncate(int(size));
    return point;
}

// Copies the bytes, so the result doesn't change if the key is derived into again later.
QByteArray keyOf(const SymmetricKey &key)
{
    return QByteArray(reinterpret_cast<const char *>(key.GetKeyData()), int(key.GetKeySize()));
}

} // namespace

TEST_F(Ecdh, OnlyP384IsAccepted)
{
    // AlgEcP384 names the same curve and is still refused: key agreement has an id of its own. A
    // refused id leaves the object without an algorithm, which is why GenerateKey() then reports a
    // wrong state.
    for (uint32_t id : {0u, uint32_t(AlgEcP384), uint32_t(AlgAes256Gcm), 0x1008006u, 0x2008006u, 0x1808106u}) {
        ECDH ecdh;
        EXPECT_EQ(ecdh.SetAlgorithm(id), ResultFailure) << std::hex << id;
        EXPECT_EQ(ecdh.GenerateKey(), ResultInvalidOperation);
    }
    ECDH ecdh;
    EXPECT_EQ(ecdh.SetAlgorithm(AlgEcdhP384), ResultOk);
    // This is an upper bound for sizing buffers, not the length of a P-384 point, which is 97.
    EXPECT_EQ(ecdh.GetMaxPublicKeySize(), 129u);
}

TEST_F(Ecdh, AgreementWithTheSimulatorGivesEqualSecretsAndKeys)
{
    ECDH ecdh;
    ASSERT_EQ(ecdh.SetAlgorithm(AlgEcdhP384), ResultOk);
    ASSERT_EQ(ecdh.GenerateKey(), ResultOk);
    const QByteArray ours = publicPoint(ecdh);
    // An uncompressed point is the byte 0x04 followed by x and y, so 1 + 48 + 48 = 97 bytes for a
    // 384-bit curve.
    ASSERT_EQ(ours.size(), 97);
    EXPECT_EQ(quint8(ours[0]), 0x04);

    // The Python side accepts our point and answers with its own.
    const QList<QByteArray> py = cryptotest::channelPython({"ecdh", ours.toHex()});
    ASSERT_EQ(py.size(), 3) << "the simulator refused the point";
    const QByteArray theirs = py[0], theirSecret = py[1], theirKey = py[2];
    // The secret is the x coordinate of the shared point: 384 / 8 = 48 bytes.
    ASSERT_EQ(theirSecret.size(), 48);

    // The peer's point can only go in after GenerateKey(), and ComputeSecret() needs both.
    ASSERT_EQ(ecdh.ImportPeerPublicKey(theirs.constData(), size_t(theirs.size())), ResultOk);
    ASSERT_EQ(ecdh.ComputeSecret(), ResultOk);

    // 0x108 copies the leading bytes of the secret: the secret itself.
    SymmetricKey prefix(AlgAes256Gcm);
    ASSERT_EQ(ecdh.DeriveKey(KdfSecretPrefix, &prefix), ResultOk);
    EXPECT_EQ(keyOf(prefix).toHex(), theirSecret.left(32).toHex());

    // 0x208, the channel KDF, gives the key the controller side derives.
    SymmetricKey session(AlgAes256Gcm);
    ASSERT_EQ(ecdh.DeriveKey(KdfChannel, &session), ResultOk);
    EXPECT_EQ(keyOf(session).toHex(), theirKey.toHex());

    // Key sizes other than 32 are refused by the channel KDF; unknown kdfs too.
    SymmetricKey small(0x800203); // 16 bytes
    ASSERT_EQ(small.GetKeySize(), 16u);
    EXPECT_EQ(ecdh.DeriveKey(KdfChannel, &small), ResultInvalidSize);
    EXPECT_EQ(ecdh.DeriveKey(0x308, &session), ResultInvalidAlgorithm);
    // Both refusals above were given a chance to touch a key; this one held the result of the
    // earlier derivation and must still hold it.
    EXPECT_EQ(keyOf(session).toHex(), theirKey.toHex()) << "a refused derivation keeps the key";
}

TEST_F(Ecdh, ChannelKdfMatchesThePythonKdf)
{
    // 48 is the length of a real P-384 secret; the others show that the KDF takes shorter and
    // longer input too.
    for (int size : {48, 1, 66, 128}) {
        QByteArray secret(size, '\0');
        // The values wrap at 256 and start from the size, so each length has different content:
        // with size 48, byte 0 is 48 and byte 16 is 16 * 13 + 48 = 256, stored as 0.
        for (int i = 0; i < size; ++i)
            secret[i] = char(i * 13 + size);
        unsigned char out[32];
        ASSERT_EQ(DeriveKeyBytes(KdfChannel, secret.constData(), size_t(size), out, 32), ResultOk);
        const QList<QByteArray> py = cryptotest::channelPython({"kdf", secret.toHex()});
        ASSERT_EQ(py.size(), 1);
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(out), 32).toHex(), py[0].toHex()) << size;
    }
    // One byte longer than a key, so that the request for 33 bytes names a buffer that really has
    // them. Only exactly 32 is accepted.
    unsigned char out[33];
    EXPECT_EQ(DeriveKeyBytes(KdfChannel, "s", 1, out, 33), ResultInvalidSize);
    EXPECT_EQ(DeriveKeyBytes(KdfChannel, "s", 1, out, 31), ResultInvalidSize);
    // 0x108 into a longer output copies what there is and leaves zeros.
    ASSERT_EQ(DeriveKeyBytes(KdfSecretPrefix, "abc", 3, out, 8), ResultOk);
    // The explicit length keeps the zeros in the comparison; without it the array would end at
    // "abc".
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(out), 8), QByteArray("abc\0\0\0\0\0", 8));
}

TEST_F(Ecdh, OperationsOutOfOrderAreRefused)
{
    ECDH ecdh;
    unsigned char buffer[256];
    size_t size = sizeof buffer;
    SymmetricKey key(AlgAes256Gcm);
    EXPECT_EQ(ecdh.ExportPublicKey(buffer, &size), ResultInvalidOperation);
    // 97 is the right length for a point, so this refusal is about the missing algorithm and key,
    // not the size.
    EXPECT_EQ(ecdh.ImportPeerPublicKey(buffer, 97), ResultInvalidOperation);
    EXPECT_EQ(ecdh.ComputeSecret(), ResultInvalidOperation);
    EXPECT_EQ(ecdh.DeriveKey(KdfChannel, &key), ResultInvalidOperation);

    ASSERT_EQ(ecdh.SetAlgorithm(AlgEcdhP384), ResultOk);
    EXPECT_EQ(ecdh.ComputeSecret(), ResultInvalidOperation); // no key yet
    ASSERT_EQ(ecdh.GenerateKey(), ResultOk);
    // A second key would no longer match a public point that was already handed out.
    EXPECT_EQ(ecdh.GenerateKey(), ResultInvalidOperation);
    EXPECT_EQ(ecdh.ComputeSecret(), ResultInvalidOperation); // no peer yet

    // The exported size is checked against the buffer.
    size = 96;
    EXPECT_EQ(ecdh.ExportPublicKey(buffer, &size), ResultBufferTooSmall);
    size = 97;
    EXPECT_EQ(ecdh.ExportPublicKey(buffer, &size), ResultOk);
    EXPECT_EQ(size, 97u);

    // A point that is not on the curve is refused; a good one can follow.
    QByteArray bad(reinterpret_cast<char *>(buffer), 97);
    // The last byte belongs to y. For a given x only y and p - y lie on the curve, so changing the
    // lowest bit of y in practice leaves it.
    bad[96] = char(bad[96] ^ 1);
    EXPECT_EQ(ecdh.ImportPeerPublicKey(bad.constData(), 97), ResultFailure);
    // A truncated point fails in the same way. Neither failure uses up the one import allowed, so
    // the good point below is still accepted.
    EXPECT_EQ(ecdh.ImportPeerPublicKey(buffer, 50), ResultFailure);

    ECDH peer;
    ASSERT_EQ(peer.SetAlgorithm(AlgEcdhP384), ResultOk);
    ASSERT_EQ(peer.GenerateKey(), ResultOk);
    const QByteArray peerPoint = publicPoint(peer);
    ASSERT_EQ(ecdh.ImportPeerPublicKey(peerPoint.constData(), size_t(peerPoint.size())), ResultOk);
    EXPECT_EQ(ecdh.ImportPeerPublicKey(peerPoint.constData(), size_t(peerPoint.size())), ResultInvalidOperation);
    ASSERT_EQ(ecdh.ComputeSecret(), ResultOk);
    EXPECT_EQ(ecdh.ComputeSecret(), ResultInvalidOperation);

    // Both directions agree.
    size = sizeof buffer;
    // The public key can still be exported once the secret has been computed.
    ASSERT_EQ(ecdh.ExportPublicKey(buffer, &size), ResultOk);
    ASSERT_EQ(peer.ImportPeerPublicKey(buffer, size), ResultOk);
    ASSERT_EQ(peer.ComputeSecret(), ResultOk);
    SymmetricKey a(AlgAes256Gcm), b(AlgAes256Gcm);
    ASSERT_EQ(ecdh.DeriveKey(KdfChannel, &a), ResultOk);
    ASSERT_EQ(peer.DeriveKey(KdfChannel, &b), ResultOk);
    // Each side combined its own private key with the other's public point, so equal keys mean
    // equal secrets.
    EXPECT_EQ(keyOf(a), keyOf(b));
}
