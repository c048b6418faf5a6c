// AES-256 in GCM and CBC mode over the library's symmetric key and cipher
// objects: the published GCM vectors, forged packets, the openssl CLI for CBC
// and the simulator's packet sealing.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/symmetriccipher.h"
#include "crypto/symmetrickey.h"
#include "cryptotesthelpers.h"
#include "support/result.h"

using namespace kivsrv;
using namespace kivsrv::crypto;
using cryptotest::fromHex;

namespace {

// A fatal failure in SetUp keeps the test body from running, so no case works on a library that
// did not initialize.
class Cipher : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(EnsureInitialized(), 0); }
};

// Carries the return code beside the output, so that the test itself can assert on it before it
// compares ciphertext and tag.
struct Sealed
{
    int rc;
    QByteArray data;
    QByteArray tag;
};

// Builds a new key and cipher object on each call, so nothing carries over between calls. SetKey
// gets a bare pointer, so keyBytes must hold all 32 bytes of an AES-256 key.
Sealed seal(const QByteArray &keyBytes, const QByteArray &iv, const QByteArray &plain)
{
    SymmetricKey key(AlgAes256Gcm);
    key.SetKey(keyBytes.constData());
    SymmetricCipher cipher(&key);
    // GCM does not pad, so the ciphertext needs exactly as many bytes as the plaintext; the
    // 16-byte tag has a buffer of its own.
    Sealed s{0, QByteArray(plain.size(), '\0'), QByteArray(16, '\0')};
    // The length goes in as the room in the buffer and comes back as the number of bytes produced.
    size_t length = size_t(s.data.size());
    s.rc = cipher.EncryptAead(plain.constData(), size_t(plain.size()), s.data.data(), &length, iv.constData(),
                              size_t(iv.size()), s.tag.data(), 16);
    s.data.truncate(int(length));
    return s;
}

// Counterpart of seal(). It returns the code instead of asserting, because the forgery cases
// expect a failure. Whatever was in plain before is replaced.
int open(const QByteArray &keyBytes, const QByteArray &iv, const QByteArray &data, const QByteArray &tag,
         QByteArray *plain)
{
    SymmetricKey key(AlgAes256Gcm);
    key.SetKey(keyBytes.constData());
    SymmetricCipher cipher(&key);
    // The buffer starts as 0x5a and not as zeros, so bytes the library left untouched can be told
    // from bytes it cleared.
    plain->fill('\x5a', data.size());
    size_t length = size_t(plain->size());
    const int rc = cipher.DecryptAead(data.constData(), size_t(data.size()), plain->data(), &length, iv.constData(),
                                      size_t(iv.size()), tag.constData(), size_t(tag.size()));
    plain->truncate(int(length));
    return rc;
}

// One helper for both directions, again with a new key and cipher each time. The IV must be one
// block, 16 bytes.
int cbc(bool encrypt, const QByteArray &keyBytes, const QByteArray &iv, const QByteArray &in, QByteArray *out)
{
    SymmetricKey key(AlgAes256Cbc);
    key.SetKey(keyBytes.constData());
    SymmetricCipher cipher(&key);
    // Padding adds 1 to 16 bytes, so 16 more than the input is enough for every size: 15 bytes
    // become 16, but 16 become 32.
    out->fill('\0', in.size() + 16);
    size_t length = size_t(out->size());
    const int rc = encrypt ? cipher.Encrypt(in.constData(), size_t(in.size()), out->data(), &length, iv.constData(),
                                            size_t(iv.size()))
                           : cipher.Decrypt(in.constData(), size_t(in.size()), out->data(), &length, iv.constData(),
                                            size_t(iv.size()));
    // Cuts off the slack. Without this the size checks and the comparison with the openssl output
    // would see trailing zeros.
    out->truncate(int(length));
    return rc;
}

} // namespace

TEST_F(Cipher, GcmMatchesTestCases13To15)
{
    // All fields are hex. The ciphertext and tag must be in lower case, since they are compared
    // with toHex() output as text. Case 13 has no plaintext, so only its tag carries a result.
    struct
    {
        const char *name, *key, *iv, *plain, *cipher, *tag;
    } const cases[] = {
        {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
         "aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
         "93ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto &c : cases) {
        const Sealed s = seal(fromHex(c.key), fromHex(c.iv), fromHex(c.plain));
        ASSERT_EQ(s.rc, ResultOk) << c.name;
        EXPECT_EQ(s.data.toHex(), QByteArray(c.cipher)) << c.name;
        EXPECT_EQ(s.tag.toHex(), QByteArray(c.tag)) << c.name;
        QByteArray plain;
        // Opens what seal() just produced, so each vector also covers the way back, including the
        // empty message of case 13.
        EXPECT_EQ(open(fromHex(c.key), fromHex(c.iv), s.data, s.tag, &plain), ResultOk) << c.name;
        EXPECT_EQ(plain.toHex(), QByteArray(c.plain)) << c.name;
    }
}

TEST_F(Cipher, GcmRefusesChangedTagOrCiphertext)
{
    // Has to exist before the first refused call, or the line looked for at the end would not be
    // in the file.
    cryptotest::LibraryLog log;
    const QByteArray key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const QByteArray iv = fromHex("cafebabefacedbaddecaf888");
    const Sealed s = seal(key, iv, QByteArray("a packet for the controller, 40 bytes.."));
    ASSERT_EQ(s.rc, ResultOk);
    // These copies detach when they are written to, so s keeps the genuine ciphertext and tag for
    // the checks that change only one of them.
    QByteArray badTag = s.tag, badData = s.data, plain;
    // The lowest bit of the last tag byte: a comparison that stopped before byte 16 would let this
    // packet through.
    badTag[15] = char(badTag[15] ^ 1);
    badData[3] = char(badData[3] ^ 0x80);
    EXPECT_EQ(open(key, iv, s.data, badTag, &plain), ResultGcmTagMismatch);
    // Passes when the reported length is zero or the bytes within it are zeroed. Leftover 0x5a
    // filler or decrypted text within that length would fail.
    EXPECT_EQ(plain, QByteArray(plain.size(), '\0')) << "nothing of a forged packet comes out";
    EXPECT_EQ(open(key, iv, badData, s.tag, &plain), ResultGcmTagMismatch);
    // Ciphertext and tag are genuine here and only the last IV byte differs, 88 against 89. The
    // tag depends on the IV too, so the result is the same as for a forged tag.
    EXPECT_EQ(open(key, fromHex("cafebabefacedbaddecaf889"), s.data, s.tag, &plain), ResultGcmTagMismatch);
    EXPECT_TRUE(log.text().contains("crypto::SymmetricCipherImpl: EVP_CipherFinal_ex failed"));
}

TEST_F(Cipher, ModeAndKeyChecks)
{
    SymmetricKey gcm(AlgAes256Gcm), plainKey(AlgAes256Cbc);
    // The size follows from the algorithm alone; no key bytes have been set yet.
    EXPECT_EQ(gcm.GetKeySize(), 32u);
    EXPECT_EQ(gcm.Generate(), ResultOk);
    unsigned char in[32] = {}, out[64], iv[16] = {}, tag[16];
    size_t length = sizeof out;

    SymmetricCipher onGcm(&gcm);
    // The mode of the key decides which calls a cipher accepts: the calls without a tag refuse a
    // GCM key, and the Aead calls below refuse a CBC key.
    EXPECT_EQ(onGcm.Encrypt(in, 32, out, &length, iv, 16), ResultNotSupported);
    EXPECT_EQ(onGcm.Decrypt(in, 32, out, &length, iv, 16), ResultNotSupported);
    SymmetricCipher onCbc(&plainKey);
    EXPECT_EQ(onCbc.EncryptAead(in, 32, out, &length, iv, 12, tag, 16), ResultNotSupported);
    EXPECT_EQ(onCbc.DecryptAead(in, 32, out, &length, iv, 12, tag, 16), ResultNotSupported);
    // A cipher without a key reports a different code from one whose key has the wrong mode.
    SymmetricCipher none;
    EXPECT_EQ(none.Encrypt(in, 32, out, &length, iv, 16), ResultInvalidOperation);
    EXPECT_EQ(none.EncryptAead(in, 32, out, &length, iv, 12, tag, 16), ResultInvalidOperation);

    // Output space and IV size are checked before anything is written.
    length = 47;
    // 32 bytes are two full blocks, so padding adds a whole third one: 48 bytes are needed and 47
    // is one short.
    EXPECT_EQ(onCbc.Encrypt(in, 32, out, &length, iv, 16), ResultBufferTooSmall);
    length = sizeof out;
    // The room is back to 64 bytes, which leaves the IV as the only thing wrong: CBC needs 16
    // bytes, and 12 is the usual GCM size.
    EXPECT_EQ(onCbc.Encrypt(in, 32, out, &length, iv, 12), ResultInvalidSize);
    length = 31;
    // GCM output is as long as its input, so here the limit is 32 and 31 is one short.
    EXPECT_EQ(onGcm.EncryptAead(in, 32, out, &length, iv, 12, tag, 16), ResultBufferTooSmall);

    // A key length beyond the 32 key bytes is refused, the old one kept.
    SymmetricKey key(AlgAes256Gcm);
    EXPECT_EQ(key.SetAlgorithm(0x2000203), ResultInvalidAlgorithm);
    // Algorithm and size are both read back, so a refused change that was applied halfway would
    // show.
    EXPECT_EQ(key.GetAlgorithm(), uint32_t(AlgAes256Gcm));
    EXPECT_EQ(key.GetKeySize(), 32u);
}

TEST_F(Cipher, CbcMatchesOpensslEnc)
{
    const QByteArray key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = fromHex("000102030405060708090a0b0c0d0e0f");
    // Sizes on both sides of a block edge, plus empty and long input. 0, 1 and 15 bytes give 16,
    // 16 and 17 give 32, and 1000 gives 1008.
    for (int size : {0, 1, 15, 16, 17, 1000}) {
        QByteArray plain(size, '\0');
        for (int i = 0; i < size; ++i)
            plain[i] = char(i * 7 + 3);
        QByteArray ours, theirs, back;
        ASSERT_EQ(cbc(true, key, iv, plain, &ours), ResultOk) << size;
        // With -K and -iv the key and IV are taken as they are, with no passphrase or salt header,
        // so stdout is the bare ciphertext.
        ASSERT_EQ(cryptotest::openssl({"enc", "-aes-256-cbc", "-K", key.toHex(), "-iv", iv.toHex()}, &theirs, plain),
                  0);
        EXPECT_EQ(ours.toHex(), theirs.toHex()) << size;
        EXPECT_EQ(ours.size(), (size / 16 + 1) * 16);
        // Decrypts the output of openssl and not our own, so a mistake shared by both of our
        // directions cannot cancel itself out.
        ASSERT_EQ(cbc(false, key, iv, theirs, &back), ResultOk) << size;
        EXPECT_EQ(back, plain) << size;
    }
    // Bad padding (a wrong key) fails as a plain failure, not as a tag error.
    QByteArray ours, back;
    ASSERT_EQ(cbc(true, key, iv, QByteArray("some text"), &ours), ResultOk);
    QByteArray otherKey = key;
    otherKey[0] = char(otherKey[0] ^ 1);
    // A wrong key can yield valid padding by chance, roughly once in 256 tries. Key, IV and text
    // are fixed, so the result is the same on every run; check it again after changing any of
    // them.
    EXPECT_EQ(cbc(false, otherKey, iv, ours, &back), ResultFailure);
}

TEST_F(Cipher, SealingMatchesTheSimulator)
{
    // A log-in request as the channel seals it: payload and session token
    // encrypted under the send IV, the tag behind them.
    SymmetricKey key(AlgAes256Gcm);
    // The key is new on every run and reaches the script as hex, so both sides must agree for any
    // key and not just for a recorded one.
    ASSERT_EQ(key.Generate(), ResultOk);
    const QByteArray keyBytes(reinterpret_cast<const char *>(key.GetKeyData()), 32);
    // Eight bytes and four bytes make up the 12-byte IV.
    const QByteArray iv = fromHex("0102030405060708") + fromHex("07000000");
    const QByteArray token(32, '\x42');
    QByteArray packet = fromHex("1c0005ff78000001");
    packet += QByteArray("user and password here");
    // The first header byte holds the packet length: 8 header bytes and 22 of payload give 30. One
    // byte holds at most 255, so the payload must stay short.
    packet[0] = char(packet.size());

    // The 8 header bytes stay out of the encryption. The 22 payload bytes and the 32-byte token
    // make 54.
    const QByteArray plain = packet.mid(8) + token;
    QByteArray sealed(plain.size(), '\0'), tag(16, '\0');
    size_t length = size_t(sealed.size());
    SymmetricCipher cipher(&key);
    ASSERT_EQ(cipher.EncryptAead(plain.constData(), size_t(plain.size()), sealed.data(), &length, iv.constData(), 12,
                                 tag.data(), 16),
              ResultOk);

    const QList<QByteArray> py = cryptotest::channelPython(
        {"seal-request", keyBytes.toHex(), iv.toHex(), packet.toHex(), token.toHex()});
    // channelPython() returns an empty list when the script fails, so this must come before py[0]
    // is read.
    ASSERT_EQ(py.size(), 1);
    EXPECT_EQ(py[0].mid(8).toHex(), (sealed + tag).toHex());
    // The sealed packet's length byte also counts the 32 token bytes and the 16 tag bytes: 30
    // becomes 78, which is 8 + 54 + 16.
    EXPECT_EQ(quint8(py[0][0]), quint8(packet.size() + 48));

    // And a reply sealed by the simulator opens with the library.
    const QList<QByteArray> reply =
        cryptotest::channelPython({"seal-reply", keyBytes.toHex(), iv.toHex(), packet.left(8).toHex() + "c0ffee"});
    ASSERT_EQ(reply.size(), 1);
    QByteArray body;
    // The 24 bytes taken off are the 8-byte header and the 16-byte tag. A 27-byte reply leaves the
    // 3 bytes of the body.
    EXPECT_EQ(open(keyBytes, iv, reply[0].mid(8, reply[0].size() - 24), reply[0].right(16), &body), ResultOk);
    EXPECT_EQ(body.toHex(), QByteArray("c0ffee"));
}

// One cipher object keeps its key set up across packets: each packet, in
// either direction, with another IV or after the key object changed, comes
// out as from a cipher made for it alone.
TEST_F(Cipher, OneObjectAcrossPacketsMatchesFreshOnes)
{
    QByteArray keyBytes = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    SymmetricKey key(AlgAes256Gcm);
    key.SetKey(keyBytes.constData());
    SymmetricCipher cipher(&key);
    const QByteArray plain(100, 'p');
    struct Step
    {
        const char *what;
        QByteArray iv;
        bool newKey;
    };
    // The order matters. The 16-byte IV sits between 12-byte ones, so an IV length left over from
    // one packet would spoil the next, and the key changes only once the object has been well
    // used.
    const Step steps[] = {
        {"first", fromHex("cafebabefacedbaddecaf888"), false},
        {"next counter", fromHex("cafebabefacedbaddecaf889"), false},
        {"16-byte IV", fromHex("cafebabefacedbaddecaf88800000001"), false},
        {"back to 12 bytes", fromHex("cafebabefacedbaddecaf88a"), false},
        {"key changed after Init", fromHex("cafebabefacedbaddecaf88b"), true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.newKey) {
            // keyBytes and the key object change together, so seal() below works with the same
            // key. The cipher is not rebuilt and has to pick up the new bytes through the key it
            // was given.
            keyBytes[0] = char(keyBytes[0] ^ 0x5a);
            key.SetKey(keyBytes.constData());
        }
        const Sealed fresh = seal(keyBytes, step.iv, plain);
        QByteArray data(plain.size(), '\0'), tag(16, '\0');
        size_t length = size_t(data.size());
        ASSERT_EQ(cipher.EncryptAead(plain.constData(), size_t(plain.size()), data.data(), &length,
                                     step.iv.constData(), size_t(step.iv.size()), tag.data(), 16),
                  ResultOk);
        EXPECT_EQ(data.toHex(), fresh.data.toHex());
        EXPECT_EQ(tag.toHex(), fresh.tag.toHex());
        QByteArray back(plain.size(), '\0');
        // The call before wrote its result into length, so the room has to be set again before
        // each use.
        length = size_t(back.size());
        ASSERT_EQ(cipher.DecryptAead(data.constData(), size_t(data.size()), back.data(), &length,
                                     step.iv.constData(), size_t(step.iv.size()), tag.constData(), 16),
                  ResultOk);
        EXPECT_EQ(back, plain);
        tag[0] = char(tag[0] ^ 1);
        // The refused packet comes last in a step, so the next step also shows that the object
        // still works after a tag mismatch.
        EXPECT_EQ(cipher.DecryptAead(data.constData(), size_t(data.size()), back.data(), &length,
                                     step.iv.constData(), size_t(step.iv.size()), tag.constData(), 16),
                  ResultGcmTagMismatch);
    }

    // CBC decrypts with a schedule of its own: directions alternate on one object.
    const QByteArray cbcKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray iv = fromHex("000102030405060708090a0b0c0d0e0f");
    SymmetricKey k(AlgAes256Cbc);
    k.SetKey(cbcKey.constData());
    SymmetricCipher one(&k);
    // The second round encrypts right after a decryption, an order that a single round would not
    // reach.
    for (int round = 0; round < 2; ++round) {
        // 100 bytes encrypt to 112, which fits into 116. The 132 bytes for the way back are more
        // than the input plus one block.
        QByteArray expected, ours(plain.size() + 16, '\0'), back(plain.size() + 32, '\0');
        ASSERT_EQ(cbc(true, cbcKey, iv, plain, &expected), ResultOk);
        size_t length = size_t(ours.size());
        ASSERT_EQ(one.Encrypt(plain.constData(), size_t(plain.size()), ours.data(), &length, iv.constData(), 16),
                  ResultOk);
        // Decrypt takes its input size from this array, and the untrimmed 116 bytes are not a
        // whole number of blocks.
        ours.truncate(int(length));
        EXPECT_EQ(ours.toHex(), expected.toHex()) << round;
        length = size_t(back.size());
        ASSERT_EQ(one.Decrypt(ours.constData(), size_t(ours.size()), back.data(), &length, iv.constData(), 16),
                  ResultOk);
        back.truncate(int(length));
        EXPECT_EQ(back, plain) << round;
    }
}
