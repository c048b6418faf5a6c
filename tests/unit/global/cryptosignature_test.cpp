// RSA/SHA-512 signature files checked against signatures made by the openssl
// command line tool.
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "globaltesthelpers.h"

using globaltest::countLogLines;
using globaltest::openssl;

namespace {

// Checks verifyHasSignature against real signatures: the fixture creates an RSA key pair with the
// openssl tool, signs data with it, and wraps the result in a signature file. That file has a text
// header with the Base64 signature, followed by a signed part that starts at the marker. The
// signature covers the signed part first and then the content of the separate file. Tests write
// both files with writeSigned, alter one input, and look at the result and the log.
const QByteArray kMarker("KIVIMAGE\0", 9);
// 32 * 1024 * 1024 bytes. The log messages expected below spell out the same number, so the two
// have to change together.
const qint64 kCovered = 33554432;

class CryptoSignatureTest : public globaltest::CryptoLogTest
{
protected:
    void SetUp() override
    {
        CryptoLogTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure must
        // be queried here to stop the rest of the setup.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_dir.isValid());
        m_key = path("key.pem");
        m_spki = path("spki.pem");
        m_pkcs1 = path("pkcs1.pem");
        m_file = path("ruk_linux64.hash");
        m_sig = path("ruk_linux64.compsig");
        makeKeyPair(m_key, m_spki, m_pkcs1);
        m_content = "3f2a...  ruk_linux64\n9c1b...  ruk_service\n";
        // The lengths are given explicitly because the data holds a zero byte: built from a plain
        // C string, the marker would lose its ninth byte.
        m_signedPart = kMarker + QByteArray("\x01\x02component table\n", 18);
    }

    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }

    // Writes one public key in two PEM forms, SubjectPublicKeyInfo ("PUBLIC KEY") and PKCS#1 ("RSA
    // PUBLIC KEY"), so that a single signature can be checked through both readers.
    static void makeKeyPair(const QString &key, const QString &spki, const QString &pkcs1)
    {
        openssl({"genrsa", "-out", key, "2048"});
        openssl({"rsa", "-in", key, "-pubout", "-out", spki});
        openssl({"rsa", "-in", key, "-RSAPublicKey_out", "-out", pkcs1});
    }

    // openssl dgst -sha512 -sign over `data`.
    QByteArray sign(const QByteArray &data, const QString &key) const
    {
        // Both file names are fixed and overwritten by each call, which is why the signature is
        // returned as bytes and not as a path.
        const QString in = path("tobesigned");
        const QString out = path("signature.bin");
        EXPECT_TRUE(vektest::writeFile(in, data));
        openssl({"dgst", "-sha512", "-sign", key, "-out", out, in});
        return vektest::readFile(out);
    }

    // Header with the Base64 signature, then the signed part.
    QByteArray signatureFile(const QByteArray &signature, int lineLength = 0, const QByteArray &preamble = "") const
    {
        QByteArray b64 = signature.toBase64();
        if (lineLength > 0) {
            QByteArray wrapped;
            // Newlines go between the pieces, not after the last one. A 2048-bit key gives 256
            // signature bytes and 344 Base64 characters, so a line length of 64 makes five full
            // lines and one of 24.
            for (int i = 0; i < b64.size(); i += lineLength)
                wrapped += b64.mid(i, lineLength) + (i + lineLength < b64.size() ? "\n" : "");
            b64 = wrapped;
        }
        return preamble + "Image Name: ruk_linux64.hash\nSignature: " + b64 + "\nFingerprint Length: 512\n"
               + m_signedPart;
    }

    // Writes the file and a valid signature file for it.
    void writeSigned(const QByteArray &content, int lineLength = 0, const QByteArray &preamble = "")
    {
        ASSERT_TRUE(vektest::writeFile(m_file, content));
        // The signed part has to come before the content in the signed data; the header stays
        // outside because it carries the signature itself.
        ASSERT_TRUE(vektest::writeFile(m_sig, signatureFile(sign(m_signedPart + content, m_key), lineLength, preamble)));
    }

    bool verify(bool spkiForm = true) const
    {
        // The flag selects both the key file and the way it is read, so the two always agree here.
        // Tests for a mismatch call verifyHasSignature directly.
        return CGlobal::verifyHasSignature(m_file, m_sig, spkiForm ? m_spki : m_pkcs1, spkiForm);
    }

    QTemporaryDir m_dir{QStringLiteral("/tmp/cryptosig-XXXXXX")};
    QString m_key, m_spki, m_pkcs1, m_file, m_sig;
    QByteArray m_content, m_signedPart;
};

TEST_F(CryptoSignatureTest, ValidSignatureVerifiesWithEitherKeyForm)
{
    writeSigned(m_content);
    EXPECT_TRUE(verify(true));
    EXPECT_TRUE(verify(false));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                                          .arg(m_file, m_sig)),
              2);
    EXPECT_EQ(countLogLines(LOG_ERROR, QString()), 0);
}

// The two forms have different PEM labels, so a reader for one finds no key in a file of the
// other. Each call adds one error line, two in all.
TEST_F(CryptoSignatureTest, KeyFileInTheOtherFormIsRefused)
{
    writeSigned(m_content);
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, m_sig, m_spki, false));
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, m_sig, m_pkcs1, true));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Verify init mdctx failed")), 2);
}

TEST_F(CryptoSignatureTest, AnyChangedByteOrAnotherKeyFailsTheCheck)
{
    writeSigned(m_content);
    const QByteArray sigFile = vektest::readFile(m_sig);
    struct Case
    {
        const char *what;
        QByteArray file, sig;
    };
    QByteArray flippedFile = m_content;
    flippedFile[5] = char(flippedFile.at(5) ^ 0x01);
    QByteArray flippedSigned = sigFile;
    // The signed part ends the file and is longer than three bytes, so this position lies inside
    // it and not in the header.
    flippedSigned[sigFile.size() - 3] = char(sigFile.at(sigFile.size() - 3) ^ 0x40);
    QByteArray appended = m_content + "extra  line\n";
    QByteArray flippedSignature = sigFile;
    // "Signature: " has 11 characters, so this is the eleventh character of the Base64 text. It is
    // swapped for another Base64 letter: the text still decodes, but to a different signature.
    const int sigAt = sigFile.indexOf("Signature: ") + 11 + 10;
    flippedSignature[sigAt] = flippedSignature.at(sigAt) == 'A' ? 'B' : 'A';
    const Case cases[] = {
        {"byte of the file", flippedFile, sigFile},
        {"byte of the signed part", m_content, flippedSigned},
        {"appended data", appended, sigFile},
        {"signature text", m_content, flippedSignature},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are rewritten for every case, so a change from one case does not carry over
        // into the next.
        ASSERT_TRUE(vektest::writeFile(m_file, c.file));
        ASSERT_TRUE(vektest::writeFile(m_sig, c.sig));
        EXPECT_FALSE(verify());
    }
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("EVP_DigestVerifyFinal failure")), 4);

    // Signed with another key.
    const QString otherKey = path("other.pem");
    makeKeyPair(otherKey, path("otherspki.pem"), path("otherpkcs1.pem"));
    ASSERT_TRUE(vektest::writeFile(m_file, m_content));
    ASSERT_TRUE(vektest::writeFile(m_sig, signatureFile(sign(m_signedPart + m_content, otherKey))));
    EXPECT_FALSE(verify());
}

TEST_F(CryptoSignatureTest, MissingFilesAreReportedOneByOne)
{
    writeSigned(m_content);
    const QString missing = path("missing");

    // A missing key file stops the check before the other files are opened.
    EXPECT_FALSE(CGlobal::verifyHasSignature(missing, missing, missing, true));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to find ARO.rsa public key file")), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QString()), 1);

    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, missing, m_spki, true));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Error opening the hash signature file at %1").arg(missing)), 1);

    EXPECT_FALSE(CGlobal::verifyHasSignature(missing, m_sig, m_spki, true));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Error in opening %1").arg(missing)), 1);

    // A key file that holds no key at all.
    ASSERT_TRUE(vektest::writeFile(path("garbage.pem"), "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, m_sig, path("garbage.pem"), true));
}

// Files without end: the check stops at the length a signature covers and
// says so, instead of reading for ever.
TEST_F(CryptoSignatureTest, EndlessFilesAreRefusedByLength)
{
    writeSigned(m_content);
    const QString zero = QStringLiteral("/dev/zero");
    EXPECT_FALSE(CGlobal::verifyHasSignature(zero, m_sig, m_spki, true));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("File /dev/zero is longer than the 33554432 bytes a signature covers")), 1);
    EXPECT_FALSE(CGlobal::verifyHasSignature(m_file, zero, m_spki, true));
    // The count is 2 because the log still holds the line from the first call.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("File /dev/zero is longer than the 33554432 bytes a signature covers")), 2);
}

TEST_F(CryptoSignatureTest, SignatureTextMayBeSpreadOverLines)
{
    // The 344 characters become 6, 5 and 344 lines.
    for (int lineLength : {64, 76, 1}) {
        SCOPED_TRACE(lineLength);
        writeSigned(m_content, lineLength);
        EXPECT_TRUE(verify());
    }
}

TEST_F(CryptoSignatureTest, MarkerAcrossAReadBoundaryIsFound)
{
    // The signature file is read in pieces of 1000 bytes; put the marker
    // across the first boundary at every split.
    const QByteArray probe = signatureFile(sign(m_signedPart + m_content, m_key));
    // Length of the header without a preamble. It stays the same in the loop because the key size
    // fixes the length of the Base64 text.
    const int headerLen = probe.indexOf(kMarker);
    for (int split = 1; split < kMarker.size(); ++split) {
        SCOPED_TRACE(split);
        // With a header of 409 bytes and a split of 3, the padding is 588 bytes, newline included.
        // The marker then starts at 997, with three bytes before the boundary and six after it.
        const int pad = 1000 - split - headerLen;
        ASSERT_GT(pad, 0);
        writeSigned(m_content, 0, QByteArray(pad - 1, 'p') + "\n");
        ASSERT_EQ(vektest::readFile(m_sig).indexOf(kMarker), 1000 - split);
        EXPECT_TRUE(verify());
    }
}

// Without a marker the signature file contributes nothing to the signed data, so the signature is
// made over the content alone.
TEST_F(CryptoSignatureTest, WithoutMarkerOnlyTheFileIsSigned)
{
    ASSERT_TRUE(vektest::writeFile(m_file, m_content));
    const QByteArray sig = sign(m_content, m_key);
    ASSERT_TRUE(vektest::writeFile(m_sig, "Signature: " + sig.toBase64() + "\nFingerprint Length: 512\n"));
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, EmptyFileLeavesTheSignedPartAlone)
{
    writeSigned(QByteArray());
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, FileOfExactlyTheCoveredLengthVerifies)
{
    QByteArray big(int(kCovered), '\0');
    // Gives the 4096-byte blocks differing first bytes, so that skipped or swapped blocks would
    // change the digest. The value wraps after 256 blocks, which is 1 MiB.
    for (int i = 0; i < big.size(); i += 4096)
        big[i] = char(i / 4096);
    // The signed part comes on top of these bytes and the check still passes, so the limit applies
    // to the file by itself and includes the exact length.
    writeSigned(big);
    EXPECT_TRUE(verify());
}

TEST_F(CryptoSignatureTest, FileLongerThanTheCoveredLengthIsRefused)
{
    // The first 32 MiB carry a valid signature; one more byte would be unchecked.
    QByteArray big(int(kCovered), 'b');
    writeSigned(big);
    // Shows that the signature is good before the extra byte is added, so the later refusal can
    // only come from the length.
    ASSERT_TRUE(verify());
    big.append('!');
    ASSERT_TRUE(vektest::writeFile(m_file, big));
    EXPECT_FALSE(verify());
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("is longer than the 33554432 bytes a signature covers")), 1);
}

// Uses no fixture, so that no library is loaded, and needs a process in which none has been loaded
// before. The missing entry point is reported without the three paths having to exist.
TEST(CryptoSignatureWithoutLibraryTest, MissingEntryPointIsReported)
{
    globaltest::startLog();
    EXPECT_FALSE(CGlobal::verifyHasSignature(QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b"),
                                             QStringLiteral("/tmp/c"), true));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("OpenSSL RSA_new function pointer is  NULL")), 1);
}

} // namespace
