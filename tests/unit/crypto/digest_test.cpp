// Digests, HMACs and random bytes of the library's cryptography module, against
// RFC 4231 and RFC 2202 vectors and the openssl CLI.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/msgdigest.h"
#include "cryptotesthelpers.h"
#include "support/result.h"
#include "testhelpers.h"

using namespace kivsrv;
using namespace kivsrv::crypto;
using cryptotest::fromHex;

namespace {

// As with the cipher tests, a failed initialization ends the case before its body runs.
class Digest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(EnsureInitialized(), 0); }
};

// An empty key means a plain digest. A failure comes back as an empty array, which matches none of
// the expected values, so callers need no separate check.
QByteArray calculate(uint32_t algorithm, const QByteArray &data, const QByteArray &key = QByteArray())
{
    // 64 bytes hold the longest digest used here, SHA-512; the result is cut to the real size
    // afterwards.
    QByteArray out(64, '\0');
    MsgDigest digest(algorithm, key.isEmpty() ? nullptr : key.constData(), size_t(key.size()));
    digest.Update(data.constData(), size_t(data.size()));
    if (digest.Finish(out.data(), size_t(out.size())) != ResultOk)
        return QByteArray();
    out.truncate(int(digest.GetSize()));
    return out;
}

struct HmacCase
{
    const char *name;
    QByteArray key;
    QByteArray data;
    uint32_t algorithm;
    const char *mac;
};

} // namespace

TEST_F(Digest, HmacMatchesPublishedVectors)
{
    // k6 has 131 bytes, more than the 128-byte block of SHA-384 and SHA-512 and the 64-byte block
    // of SHA-256, so each of them must hash the key first.
    const QByteArray k1(20, '\x0b'), k3(20, '\xaa'), k6(131, '\xaa');
    const QByteArray d1("Hi There"), d2("what do ya want for nothing?"), d3(50, '\xdd');
    const QByteArray d6("Test Using Larger Than Block-Size Key - Hash Key First");
    const HmacCase cases[] = {
        // RFC 2202, HMAC-SHA-1 cases 1 to 3.
        {"2202/1", k1, d1, AlgHmacSha1, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2202/2", "Jefe", d2, AlgHmacSha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"2202/3", k3, d3, AlgHmacSha1, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        // RFC 4231 cases 1, 2, 3 and 6 (a key longer than the block).
        {"4231/1-256", k1, d1, AlgHmacSha256, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4231/1-384", k1, d1, AlgHmacSha384,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {"4231/1-512", k1, d1, AlgHmacSha512,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {"4231/2-256", "Jefe", d2, AlgHmacSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"4231/2-384", "Jefe", d2, AlgHmacSha384,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"4231/2-512", "Jefe", d2, AlgHmacSha512,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {"4231/3-256", k3, d3, AlgHmacSha256, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4231/3-512", k3, d3, AlgHmacSha512,
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
         "b946a337bee8942674278859e13292fb"},
        {"4231/6-256", k6, d6, AlgHmacSha256, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"4231/6-384", k6, d6, AlgHmacSha384,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"4231/6-512", k6, d6, AlgHmacSha512,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
    };
    for (const HmacCase &c : cases) {
        EXPECT_EQ(calculate(c.algorithm, c.data, c.key).toHex(), QByteArray(c.mac)) << c.name;
        // A key turns the plain digest identifier into its HMAC variant.
        const uint32_t plain = c.algorithm & ~0xFF00u;
        // The mask cleared bits 8 to 15 of the identifier, so only the presence of a key can still
        // select the HMAC here.
        EXPECT_EQ(calculate(plain, c.data, c.key).toHex(), QByteArray(c.mac)) << c.name << " (plain id)";
        QByteArray out(64, '\0');
        ASSERT_EQ(CalculateDigest(plain, c.data.constData(), size_t(c.data.size()), out.data(), 64, c.key.constData(),
                                  size_t(c.key.size())),
                  ResultOk);
        // The one-shot call reports no length, so the MAC is compared as a prefix of the 64-byte
        // buffer. For SHA-1 that covers the first 40 hex digits.
        EXPECT_TRUE(out.toHex().startsWith(c.mac)) << c.name << " (one-shot)";
    }
}

TEST_F(Digest, DigestsMatchOpensslDgst)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("data.bin"));
    QByteArray data;
    // i * 31 alone would repeat every 256 bytes. Adding i >> 8 shifts each run of 256 by one, so
    // pieces that were swapped or fed twice would change the digest.
    for (int i = 0; i < 100000; ++i)
        data.append(char(i * 31 + (i >> 8)));
    ASSERT_TRUE(vektest::writeFile(file, data));
    struct
    {
        uint32_t algorithm;
        const char *option;
        size_t size;
    } const cases[] = {
        {AlgSha1, "-sha1", 20}, {AlgSha256, "-sha256", 32}, {AlgSha384, "-sha384", 48}, {AlgSha512, "-sha512", 64}};
    for (const auto &c : cases) {
        QByteArray expected;
        // With -binary openssl prints the raw digest, without the file name or hex text.
        ASSERT_EQ(cryptotest::openssl({"dgst", c.option, "-binary", file}, &expected), 0);
        // Fed in pieces of uneven size.
        MsgDigest digest(c.algorithm);
        EXPECT_EQ(digest.GetSize(), c.size);
        // 7919 is not a multiple of a block size, so pieces end in the middle of blocks. 100000
        // bytes make twelve full pieces and a last one of 4972, which qMin cuts to size.
        for (int at = 0; at < data.size(); at += 7919)
            digest.Update(data.constData() + at, size_t(qMin(7919, data.size() - at)));
        QByteArray out(int(c.size), '\0');
        // The buffer is exactly as long as the digest, so this also checks that an exact fit is
        // accepted.
        ASSERT_EQ(digest.Finish(out.data(), c.size), ResultOk);
        EXPECT_EQ(out.toHex(), expected.toHex()) << c.option;
    }
}

TEST_F(Digest, FinishIntoSmallBufferIsRefusedWithBothSizes)
{
    cryptotest::LibraryLog log;
    MsgDigest digest(AlgSha384);
    digest.Update("abc", 3);
    unsigned char out[47];
    // SHA-384 gives 48 bytes, so 47 is the largest size that must be refused. The log line has to
    // name both numbers.
    EXPECT_EQ(digest.Finish(out, sizeof out), ResultBufferTooSmall);
    EXPECT_TRUE(log.text().contains("crypto::MsgDigestImpl::Finish: Buffer is too small (47 < 48)")) << log.text().toStdString();
}

TEST_F(Digest, UnknownAlgorithmsHaveNoContext)
{
    cryptotest::LibraryLog log;
    // An unsupported digest, a cipher identifier, zero, and the SHA-256 identifier with the bits
    // 0x300 set. The casts give the list a single element type, which the loop needs.
    for (uint32_t algorithm : {uint32_t(AlgMd5), uint32_t(AlgAes256Gcm), 0u, uint32_t(AlgSha256 | 0x300)}) {
        MsgDigest digest(algorithm);
        EXPECT_EQ(digest.GetSize(), 0u);
        digest.Update("abc", 3); // no effect, no crash
        unsigned char out[64];
        // The buffer is large enough for any digest here, so the failure comes from the algorithm
        // and not from the space. The one-shot call must answer the same way.
        EXPECT_EQ(digest.Finish(out, sizeof out), ResultFailure);
        EXPECT_EQ(CalculateDigest(algorithm, "abc", 3, out, sizeof out), ResultFailure);
    }
    EXPECT_TRUE(log.text().contains("crypto::MsgDigestImpl: Invalid algorithm (0x00800001)"));
}

TEST_F(Digest, RandomBytesDiffer)
{
    QByteArray a(64, '\0'), b(64, '\0');
    ASSERT_EQ(RandomBytes(a.data(), 64), ResultOk);
    ASSERT_EQ(RandomBytes(b.data(), 64), ResultOk);
    EXPECT_NE(a, b);
    // Both buffers started as zeros, so a call that reported success without writing would be
    // caught here. A chance match of 64 random bytes is too unlikely to matter.
    EXPECT_NE(a, QByteArray(64, '\0'));
    EXPECT_STREQ(GetProviderName(), "openssl");
}
