// The crypto interface: random keys, key wrapping under a pass phrase, and
// text encryption with the session key.
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <memory>
#include <sys/mount.h>

#include "../global/globaltesthelpers.h"
#include "platform/cryptointerfacelinux.h"

using globaltest::countLogLines;

namespace {

// Both constants are 64 hex digits, that is 32 bytes. They are lower case because exported keys
// are compared with them as exact text.
const QString kPass = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
const QString kSession = QStringLiteral("0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000");

// The pattern also matches an empty string, so length needs a check of its own.
bool isLowerHex(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]*$"));
    return re.match(s).hasMatch();
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failed export the caller gets whatever out holds, and the test goes on.
QString exported(CCryptoInterface &c, int type, bool encrypted = false)
{
    QString out;
    EXPECT_EQ(c.exportKey(type, &out, encrypted), 0);
    return out;
}

using CryptoInterfaceTest = globaltest::CryptoLogTest;

TEST_F(CryptoInterfaceTest, GeneratedKeysAreLowercaseHexOfTheKeySize)
{
    const struct
    {
        // Size is in bytes and chars in hex digits, two for each byte: 32 gives 64 and 16 gives
        // 32.
        int size;
        int chars;
    } cases[] = {{32, 64}, {16, 32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        CCryptoInterfaceLinux crypto(c.size);
        // Exporting a key that was never set succeeds with an empty text; it is not an error.
        EXPECT_TRUE(exported(crypto, CCryptoInterface::SessionKey).isEmpty());
        for (int type : {CCryptoInterface::SessionKey, CCryptoInterface::PassPhrase}) {
            ASSERT_EQ(crypto.generateKey(type), 0);
            const QString first = exported(crypto, type);
            EXPECT_EQ(first.size(), c.chars);
            EXPECT_TRUE(isLowerHex(first)) << first.toStdString();
            ASSERT_EQ(crypto.generateKey(type), 0);
            // A second generation must replace the first key. Two random 16-byte keys agree with a
            // chance of 1 in 2^128, so equality would mean that the value is not random.
            EXPECT_NE(exported(crypto, type), first);
        }
    }
    // An object built without a size behaves as a 32-byte one: 64 digits.
    CCryptoInterfaceLinux byDefault;
    ASSERT_EQ(byDefault.generateKey(CCryptoInterface::SessionKey), 0);
    EXPECT_EQ(exported(byDefault, CCryptoInterface::SessionKey).size(), 64);
}

TEST_F(CryptoInterfaceTest, UnknownKeyTypesAreRefusedAndKeysKept)
{
    CCryptoInterfaceLinux crypto;
    // Both keys are loaded first so that the end of the test can show that the refused calls left
    // them alone.
    ASSERT_EQ(crypto.importKey(CCryptoInterface::PassPhrase, kPass, false), 0);
    ASSERT_EQ(crypto.importKey(CCryptoInterface::SessionKey, kSession, false), 0);
    for (int type : {2, -1}) {
        SCOPED_TRACE(type);
        QString out = QStringLiteral("unchanged");
        EXPECT_EQ(crypto.generateKey(type), 1);
        EXPECT_EQ(crypto.exportKey(type, &out, false), 1);
        // The value is a well-formed key, so the type is the one thing that can cause the refusal.
        EXPECT_EQ(crypto.importKey(type, kSession, false), 1);
        EXPECT_EQ(out, QStringLiteral("unchanged"));
        // These lines carry the type number, so each count stays at 1 although the log grows over
        // both passes.
        EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Key generation of an unknown type [%1] is requested").arg(type)), 1);
        EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Export operation of an unknown type [%1] is requested").arg(type)), 1);
        EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Import operation of an unknown type [%1] is requested").arg(type)), 1);
    }
    // This line has no type in it, so it adds up over the loop: one for type 2 and one for type
    // -1.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to generate key")), 2);
    EXPECT_EQ(exported(crypto, CCryptoInterface::PassPhrase), kPass);
    EXPECT_EQ(exported(crypto, CCryptoInterface::SessionKey), kSession);
    EXPECT_EQ(crypto.reserved(), 0);
}

TEST_F(CryptoInterfaceTest, WrappedSessionKeyUnwrapsInAFreshObject)
{
    const struct
    {
        int size;
        // The wrapped form has twice the digits of the key, because the key is followed by as many
        // zero bytes before encryption. A 32-byte key makes a 64-byte block, 128 digits; a 16-byte
        // key makes 32 bytes, 64 digits.
        int wrappedChars;
    } cases[] = {{32, 128}, {16, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::unique_ptr<CCryptoInterface> writer(new CCryptoInterfaceLinux(c.size));
        // Wrapping is AES-256 under the pass phrase, which therefore needs 64
        // digits: only a 32-byte object generates one that long.
        if (c.size == 32)
            ASSERT_EQ(writer->generateKey(CCryptoInterface::PassPhrase), 0);
        else
            ASSERT_EQ(writer->importKey(CCryptoInterface::PassPhrase, kPass, false), 0);
        ASSERT_EQ(writer->generateKey(CCryptoInterface::SessionKey), 0);
        const QString pass = exported(*writer, CCryptoInterface::PassPhrase, true); // flag ignored: plain
        const QString plainKey = exported(*writer, CCryptoInterface::SessionKey);
        const QString wrapped = exported(*writer, CCryptoInterface::SessionKey, true);
        EXPECT_EQ(pass.size(), 64);
        EXPECT_EQ(wrapped.size(), c.wrappedChars);
        EXPECT_TRUE(isLowerHex(wrapped));

        std::unique_ptr<CCryptoInterface> reader(new CCryptoInterfaceLinux(c.size));
        // The pass phrase has to be in place before the wrapped key is imported, since unwrapping
        // uses it.
        ASSERT_EQ(reader->importKey(CCryptoInterface::PassPhrase, pass, false), 0);
        ASSERT_EQ(reader->importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
        // Held as the whole unwrapped block: the key, then as many zero digits.
        EXPECT_EQ(exported(*reader, CCryptoInterface::SessionKey), plainKey + QString(plainKey.size(), QLatin1Char('0')));

        const QString text = QStringLiteral("RukInput=1\nTARGET=bmc\n");
        QString fromWriter, fromReader;
        ASSERT_EQ(writer->encrypt(text, &fromWriter), 0);
        ASSERT_EQ(reader->encrypt(text, &fromReader), 0);
        // The reader's key text is twice as long as the writer's, yet the output is equal, so the
        // trailing zeros do not affect encryption. It also shows that encryption is deterministic:
        // the same key and text give the same cipher text.
        EXPECT_EQ(fromReader, fromWriter);
    }
}

TEST_F(CryptoInterfaceTest, UnwrapFailuresKeepTheSessionKey)
{
    CCryptoInterfaceLinux writer;
    ASSERT_EQ(writer.importKey(CCryptoInterface::PassPhrase, kPass, false), 0);
    ASSERT_EQ(writer.importKey(CCryptoInterface::SessionKey, kSession, false), 0);
    const QString wrapped = exported(writer, CCryptoInterface::SessionKey, true);

    QString wrongPass = kPass;
    // kPass starts with "a", so exactly one digit differs.
    wrongPass[0] = QLatin1Char('b');
    const struct
    {
        // Each row breaks one condition. Cutting 128 digits to 96 leaves 48 bytes, which is three
        // whole AES blocks but not a multiple of 32, so block alignment alone is not enough.
        const char *what;
        QString pass, value;
    } cases[] = {
        {"wrong pass phrase", wrongPass, wrapped},
        {"length not a multiple of 32 bytes", kPass, wrapped.left(96)},
        {"no pass phrase imported", QString(), wrapped},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CCryptoInterfaceLinux reader;
        ASSERT_EQ(reader.importKey(CCryptoInterface::PassPhrase, c.pass, false), 0);
        // A plain import stores the text as given, even when it is not hex, which makes this an
        // unmistakable marker for the key that must survive.
        ASSERT_EQ(reader.importKey(CCryptoInterface::SessionKey, QStringLiteral("kept"), false), 0);
        EXPECT_EQ(reader.importKey(CCryptoInterface::SessionKey, c.value, true), 1);
        EXPECT_EQ(exported(reader, CCryptoInterface::SessionKey), QStringLiteral("kept"));
    }
    // One line for each of the three rows, counted over the whole loop.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to decrypt the session key")), 3);

    CCryptoInterfaceLinux noPass;
    ASSERT_EQ(noPass.importKey(CCryptoInterface::SessionKey, kSession, false), 0);
    QString out = QStringLiteral("unchanged");
    // Wrapping without a pass phrase fails and leaves the output argument untouched, so a caller
    // never receives the plain key in place of a wrapped one.
    EXPECT_EQ(noPass.exportKey(CCryptoInterface::SessionKey, &out, true), 1);
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to encrypt the session key")), 1);
}

TEST_F(CryptoInterfaceTest, SixteenByteObjectsWriteTheEngineInputForm)
{
    CCryptoInterfaceLinux crypto(16);
    // The first 32 digits of the constant make a 16-byte key.
    const QString key = kSession.left(32);
    ASSERT_EQ(crypto.importKey(CCryptoInterface::SessionKey, key, false), 0);
    const QString text = QStringLiteral("abc");
    QString out;
    ASSERT_EQ(crypto.encrypt(text, &out), 0);
    // A leading block of 13s, the text, then 13 bytes of 13.
    const QByteArray plain = QByteArray(16, 13) + "abc" + QByteArray(13, 13);
    // The expected value comes from openssl, independently of the class under test. The plain text
    // is 16 + 3 + 13 = 32 bytes, two full AES blocks, and already carries its padding, hence
    // -nopad. The IV is all zeros.
    const QByteArray expected = globaltest::openssl({"enc", "-aes-128-cbc", "-nopad", "-K", key, "-iv",
                                                     QString(32, QLatin1Char('0'))},
                                                    plain);
    EXPECT_EQ(out, QString::fromLatin1(expected.toHex()));

    // Decryption is the stored AES-256 form only.
    QString back = QStringLiteral("unchanged");
    EXPECT_EQ(crypto.decrypt(out, &back), 1);
    EXPECT_EQ(back, QStringLiteral("unchanged"));
}

TEST_F(CryptoInterfaceTest, ThirtyTwoByteObjectsRoundTripTexts)
{
    CCryptoInterfaceLinux crypto;
    ASSERT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
    // The texts cover nothing at all, one character, 39 bytes, which pass the 32-byte mark, and
    // non-ASCII text. The last has 5 characters but 10 UTF-8 bytes, so a length counted in
    // characters would cut it short.
    for (const QString &text : {QString(), QStringLiteral("p"), QStringLiteral("Passw0rd!with-some-length-over-32-bytes"),
                                QString::fromUtf8("\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac")}) {
        SCOPED_TRACE(text.toStdString());
        QString cipher, back;
        ASSERT_EQ(crypto.encrypt(text, &cipher), 0);
        EXPECT_TRUE(isLowerHex(cipher));
        // 64 digits are 32 bytes: the stored form grows in steps of 32 bytes, not of the 16-byte
        // AES block.
        EXPECT_EQ(cipher.size() % 64, 0);
        ASSERT_EQ(crypto.decrypt(cipher, &back), 0);
        EXPECT_EQ(back, text);
    }
}

TEST_F(CryptoInterfaceTest, UnsupportedSizeAndEmptyKeyAreRefused)
{
    CCryptoInterfaceLinux odd(24);
    // Generation accepts the size 24; it is refused only when the key is used for encryption.
    ASSERT_EQ(odd.generateKey(CCryptoInterface::SessionKey), 0);
    QString out = QStringLiteral("unchanged");
    EXPECT_EQ(odd.encrypt(QStringLiteral("abc"), &out), 1);
    EXPECT_EQ(out, QStringLiteral("unchanged"));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Key Size [24] is not supported")), 1);

    for (int size : {16, 32}) {
        CCryptoInterfaceLinux empty(size);
        EXPECT_EQ(empty.encrypt(QStringLiteral("abc"), &out), 1);
        // 64 digits are a whole 32-byte unit, so for the 32-byte object the missing key is the
        // reason for the refusal, not the length.
        EXPECT_EQ(empty.decrypt(QString(64, QLatin1Char('0')), &out), 1);
        EXPECT_EQ(out, QStringLiteral("unchanged"));
    }
}

TEST_F(CryptoInterfaceTest, NoKeyOrTextReachesTheLog)
{
    // A distinctive word, so that finding it in the log cannot be a coincidence.
    const QString text = QStringLiteral("ControllerPasswordText");
    CCryptoInterfaceLinux writer;
    ASSERT_EQ(writer.importKey(CCryptoInterface::PassPhrase, kPass, false), 0);
    ASSERT_EQ(writer.importKey(CCryptoInterface::SessionKey, kSession, false), 0);
    QString wrapped, cipher, back;
    ASSERT_EQ(writer.exportKey(CCryptoInterface::SessionKey, &wrapped, true), 0);
    ASSERT_EQ(writer.encrypt(text, &cipher), 0);
    CCryptoInterfaceLinux reader;
    ASSERT_EQ(reader.importKey(CCryptoInterface::PassPhrase, kPass, false), 0);
    ASSERT_EQ(reader.importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    ASSERT_EQ(reader.decrypt(cipher, &back), 0);
    EXPECT_EQ(back, text);
    // The result is ignored because the call serves only to produce the error lines that the
    // search below must cover.
    reader.importKey(CCryptoInterface::SessionKey, wrapped.left(96), true); // failure path

    const QString log = globaltest::logText();
    // Searching for the first 16 digits also catches a log line that prints a shortened key.
    for (const QString &secret : {text, kPass.left(16), kSession.left(16), wrapped.left(16)})
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
}

TEST_F(CryptoInterfaceTest, UnreadableRandomDeviceRefusesKeyGeneration)
{
    CCryptoInterfaceLinux crypto;
    ASSERT_EQ(crypto.importKey(CCryptoInterface::SessionKey, kSession, false), 0);
    // The test runs in a private mount namespace: an empty device stands in.
    ASSERT_EQ(::mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr), 0);
    // EXPECT, not ASSERT: a fatal failure would return here and leave the mount in place for
    // whatever runs next in this process.
    EXPECT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 1);
    ::umount("/dev/urandom");
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to read /dev/urandom")), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to generate key")), 1);
    // The failed generation must not leave a partly written or empty key behind.
    EXPECT_EQ(exported(crypto, CCryptoInterface::SessionKey), kSession);
}

} // namespace
