// AES-128 text form and AES-256 form against the openssl command line tool.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "globaltesthelpers.h"

using globaltest::countLogLines;

namespace {

// 64 hex characters; AES-128 reads only the first 32 of them.
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0");
// 32 hex digits give the 16 bytes of one AES block, the IV size for both key lengths.
const QString kZeroIv = QStringLiteral("00000000000000000000000000000000");

// openssl enc over `plain` with no padding of its own, zero IV; lowercase hex.
QString opensslEncrypt(const char *cipher, const QString &keyHex, const QByteArray &plain)
{
    // With -nopad openssl accepts only whole 16-byte blocks, so callers must build the complete
    // padded plaintext themselves. The tool writes raw bytes, which are turned into hex here.
    return QString::fromLatin1(
        globaltest::openssl({QStringLiteral("enc"), QLatin1String(cipher), QStringLiteral("-nopad"), QStringLiteral("-K"),
                             keyHex, QStringLiteral("-iv"), kZeroIv},
                            plain)
            .toHex());
}

using CryptoAesTest = globaltest::CryptoLogTest;

// The engine's input form: a leading block of the pad value P, the data, then
// P bytes of value P up to the block boundary (P = 0 for whole blocks).
struct Aes128Case
{
    QByteArray data;
    // Serves as both the value of the fill bytes and, after the data, their number.
    int pad;
    // Size in bytes of the whole input, including the leading block.
    int total;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it, failures would show the raw bytes of the case.
void PrintTo(const Aes128Case &c, std::ostream *os)
{
    *os << c.data.size() << " bytes";
}

class CryptoAes128FormTest : public CryptoAesTest, public ::testing::WithParamInterface<Aes128Case>
{
};

TEST_P(CryptoAes128FormTest, MatchesOpensslOverThePaddedBytes)
{
    const Aes128Case &c = GetParam();
    // For "abc" this gives 16 bytes of value 13, the 3 data bytes and 32 - 16 - 3 = 13 more bytes
    // of value 13. For 16 bytes of data the last part has length 0.
    const QByteArray plain = QByteArray(16, char(c.pad)) + c.data + QByteArray(c.total - 16 - c.data.size(), char(c.pad));
    // Checks the table row itself, so a wrong total is not mistaken for a cipher error.
    ASSERT_EQ(plain.size(), c.total);

    QString out;
    ASSERT_EQ(CGlobal::encryptAes128ToHex(QString::fromLatin1(c.data), &out, kKey), 0);
    // The call gets all 64 characters while openssl gets the first 32, which shows that the rest
    // of the key text has no effect.
    EXPECT_EQ(out, opensslEncrypt("-aes-128-cbc", kKey.left(32), plain));
    EXPECT_EQ(out.size(), 2 * c.total);
    // The logged size counts bytes, half the length of the hex text.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Data encryption success return buffer size is %1").arg(c.total)), 1);
}

// The sizes lie on both sides of the block boundary: 15 bytes need one fill byte, 16 need none,
// and 17 need 15 and a third block. The last row has 12 Latin-1 bytes, with the accented letter as
// a single byte, so 4 fill bytes complete the block.
INSTANTIATE_TEST_SUITE_P(Sizes, CryptoAes128FormTest,
                         ::testing::Values(Aes128Case{QByteArray(), 0, 16}, Aes128Case{"abc", 13, 32},
                                           Aes128Case{"hello", 11, 32}, Aes128Case{QByteArray(15, 'x'), 1, 32},
                                           Aes128Case{QByteArray(16, 'y'), 0, 32},
                                           Aes128Case{QByteArray(17, 'z'), 15, 48},
                                           Aes128Case{"caf\xe9 au lait", 4, 32}));

TEST_F(CryptoAesTest, Aes128FormTurnsCharactersOutsideLatin1IntoQuestionMarks)
{
    // The snowman is one character but three UTF-8 bytes. Equal ciphertexts show that it became a
    // single question mark, since any other conversion would change the plaintext.
    QString withSnowman, withMark;
    ASSERT_EQ(CGlobal::encryptAes128ToHex(QString::fromUtf8("a\xe2\x98\x83"), &withSnowman, kKey), 0);
    ASSERT_EQ(CGlobal::encryptAes128ToHex(QStringLiteral("a?"), &withMark, kKey), 0);
    EXPECT_EQ(withSnowman, withMark);
}

TEST_F(CryptoAesTest, Aes128FormRefusesMissingOrShortKeys)
{
    // The marker text shows whether a refused call wrote to its output.
    QString out = QStringLiteral("unchanged");
    EXPECT_EQ(CGlobal::encryptAes128ToHex(QStringLiteral("abc"), &out, QString()), 1);
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("encryption")), 0); // nothing logged for an empty key

    // One character short of the 32 needed. Unlike the empty key, this refusal is logged.
    EXPECT_EQ(CGlobal::encryptAes128ToHex(QStringLiteral("abc"), &out, kKey.left(31)), 1);
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Data encryption failed")), 1);
}

// The stored form: the data, then 1 to 32 zero bytes up to a multiple of 32.
struct Aes256Case
{
    QString text;
    // Equals 32 minus the UTF-8 size modulo 32, so a text that already fills its blocks still gets
    // 32 zeros.
    int zeros;
};

void PrintTo(const Aes256Case &c, std::ostream *os)
{
    *os << c.text.toUtf8().size() << " bytes";
}

class CryptoAes256FormTest : public CryptoAesTest, public ::testing::WithParamInterface<Aes256Case>
{
};

TEST_P(CryptoAes256FormTest, MatchesOpensslAndRoundTrips)
{
    const Aes256Case &c = GetParam();
    // The fill is counted in UTF-8 bytes, not in characters.
    const QByteArray plain = c.text.toUtf8() + QByteArray(c.zeros, '\0');
    ASSERT_EQ(plain.size() % 32, 0);

    QString hex;
    ASSERT_TRUE(CGlobal::encryptToHex(c.text, kKey, &hex, false));
    // AES-256 uses all 64 hex characters, which are 32 key bytes.
    EXPECT_EQ(hex, opensslEncrypt("-aes-256-cbc", kKey, plain));

    QString back;
    ASSERT_TRUE(CGlobal::decryptFromHex(hex, kKey, &back, false));
    // Text output drops the zero fill, so the original comes back without its length being stored.
    EXPECT_EQ(back, c.text);

    QString backHex;
    ASSERT_TRUE(CGlobal::decryptFromHex(hex, kKey, &backHex, true));
    // Hex output keeps the zero fill, so a caller who asks for hex must know the real length.
    EXPECT_EQ(backHex, QString::fromLatin1(plain.toHex()));
}

// Covers an empty text and sizes just below, at and just above 32 bytes. The last literal is split
// after \x9f because the following e would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(Texts, CryptoAes256FormTest,
                         ::testing::Values(Aes256Case{QString(), 32}, Aes256Case{QStringLiteral("abc"), 29},
                                           Aes256Case{QString(31, QLatin1Char('p')), 1},
                                           Aes256Case{QString(32, QLatin1Char('q')), 32},
                                           Aes256Case{QString(33, QLatin1Char('r')), 31},
                                           // 10 characters, 14 UTF-8 bytes
                                           Aes256Case{QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 ok"), 18}));

TEST_F(CryptoAesTest, KeysAsHexDataWrapToTwiceTheirLength)
{
    // 32 hex characters, a 16-byte key.
    const QString key16 = kKey.left(32);
    for (const QString &data : {kKey, key16}) {
        QString wrapped;
        ASSERT_TRUE(CGlobal::encryptToHex(data, kKey, &wrapped, true));
        // A 64-character key is 32 bytes and gets 32 zeros, so 64 bytes or 128 hex characters come
        // out. The 32-character key is 16 bytes plus 16 zeros, giving 64 hex characters.
        EXPECT_EQ(wrapped.size(), 2 * data.size());
        QString unwrapped;
        ASSERT_TRUE(CGlobal::decryptFromHex(wrapped, kKey, &unwrapped, true));
        // The unwrapped key carries its fill as trailing '0' digits, and the caller has to cut it
        // to length.
        EXPECT_EQ(unwrapped, data + QString(data.size(), QLatin1Char('0')));
    }
}

TEST_F(CryptoAesTest, DecryptionReturnsEveryBlockOfALongCiphertext)
{
    // The values 1 to 96 are all different and none is zero, so a lost, repeated or swapped block
    // shows up and no byte can pass for fill.
    QByteArray plain;
    for (int i = 0; i < 96; ++i)
        plain.append(char(i + 1));
    const QByteArray cipher = QByteArray::fromHex(opensslEncrypt("-aes-256-cbc", kKey, plain).toLatin1());
    const QByteArray key = kKey.toLatin1();

    unsigned char *out = nullptr;
    // Holds the ciphertext size on entry and the plaintext size on return.
    size_t len = size_t(cipher.size());
    ASSERT_TRUE(CGlobal::aes256DecryptBuffer(reinterpret_cast<const unsigned char *>(cipher.constData()),
                                             key.constData(), &out, &len));
    ASSERT_EQ(len, size_t(plain.size()));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(out), int(len)), plain);
    // The buffer comes back as an array owned by the caller.
    delete[] out;
}

TEST_F(CryptoAesTest, BufferOperationsRefuseBadInput)
{
    const QByteArray key = kKey.toLatin1();
    unsigned char byte = 0;
    // Starts as a non-null pointer, so finding null afterwards proves that the failing call
    // cleared it.
    unsigned char *out = &byte;
    size_t len = 5;
    EXPECT_FALSE(CGlobal::aes256EncryptBuffer(nullptr, key.constData(), &out, &len));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);

    // 48 bytes are whole AES blocks but not a multiple of 32, which the decryption also demands.
    const unsigned char cipher[48] = {0};
    out = &byte;
    len = sizeof cipher;
    EXPECT_FALSE(CGlobal::aes256DecryptBuffer(cipher, key.constData(), &out, &len));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);

    out = &byte;
    // An acceptable length, which leaves the null input as the reason for the refusal.
    len = 32;
    EXPECT_FALSE(CGlobal::aes256DecryptBuffer(nullptr, key.constData(), &out, &len));
    EXPECT_EQ(out, nullptr);

    // A key text shorter than 64 characters cannot key AES-256.
    len = 32;
    EXPECT_FALSE(CGlobal::aes256DecryptBuffer(cipher, key.left(63).constData(), &out, &len));
}

TEST_F(CryptoAesTest, TextDecryptionFailuresLeaveTheOutputAlone)
{
    QString hex;
    // The 11 bytes of text fill up to 32, so the hex has 64 characters. The cases below cut it or
    // extend it from there.
    ASSERT_TRUE(CGlobal::encryptToHex(QStringLiteral("secret text"), kKey, &hex, false));

    struct Case
    {
        QString hex, key;
    } cases[] = {
        {hex.left(32), kKey},            // 16 bytes: not a multiple of 32
        {hex + QStringLiteral("00"), kKey}, // 33 bytes
        {hex, kKey.left(40)},            // short key
    };
    for (const Case &c : cases) {
        // Set anew for each case, so a write in one case cannot hide in the next.
        QString out = QStringLiteral("unchanged");
        EXPECT_FALSE(CGlobal::decryptFromHex(c.hex, c.key, &out, false));
        EXPECT_EQ(out, QStringLiteral("unchanged"));
    }
    // One line for each of the three cases.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Decryption failed.")), 3);

    QString out = QStringLiteral("unchanged");
    // One character short of a full AES-256 key.
    EXPECT_FALSE(CGlobal::encryptToHex(QStringLiteral("abc"), kKey.left(63), &out, false));
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Encryption failed")), 1);
}

TEST_F(CryptoAesTest, NeitherKeysNorTextsReachTheLog)
{
    const QString text = QStringLiteral("PlainTextThatMustStayPrivate");
    QString hex, back, hex128;
    ASSERT_TRUE(CGlobal::encryptToHex(text, kKey, &hex, false));
    ASSERT_TRUE(CGlobal::decryptFromHex(hex, kKey, &back, false));
    ASSERT_EQ(CGlobal::encryptAes128ToHex(text, &hex128, kKey), 0);
    CGlobal::decryptFromHex(hex.left(32), kKey, &back, false); // a failure path too

    const QString log = globaltest::logText();
    // An empty log would let the following checks pass without testing anything.
    EXPECT_FALSE(log.isEmpty());
    EXPECT_FALSE(log.contains(text));
    // Looks for a prefix only, so a shortened key or ciphertext in the log is caught too.
    EXPECT_FALSE(log.contains(kKey.left(16)));
    EXPECT_FALSE(log.contains(hex.left(16)));
}

// A plain TEST without the CryptoLogTest fixture, so it has to start the log itself.
TEST(CryptoAesWithoutLibraryTest, OperationsReportTheMissingEntryPoint)
{
    globaltest::startLog();
    QString out = QStringLiteral("unchanged");
    EXPECT_FALSE(CGlobal::encryptToHex(QStringLiteral("abc"), kKey, &out, false));
    EXPECT_EQ(CGlobal::encryptAes128ToHex(QStringLiteral("abc"), &out, kKey), 1);
    // 64 digits are 32 bytes, a length the decryption accepts, so the call gets as far as the
    // missing entry point.
    EXPECT_FALSE(CGlobal::decryptFromHex(QString(64, QLatin1Char('0')), kKey, &out, false));
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    // One error from each of the three calls above.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("OpenSSL EVP_CIPHER_CTX_init call failed")), 3);
}

} // namespace
