// Public-key context over the test PKI: imports in every format, key
// classification, the factory-default and self-signed checks, validation
// against the controller CA files in the test's private /etc, and RSA and
// ECDSA operations checked with the openssl CLI.
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/publickeycontext.h"
#include "cryptotesthelpers.h"
#include "support/result.h"
#include "testhelpers.h"

using namespace kivsrv;
using namespace kivsrv::crypto;
using vektest::testPkiFile;

namespace {

// Takes the bare file name within the test PKI and gives the raw bytes, whether PEM or DER.
QByteArray pki(const char *name)
{
    return vektest::readFile(testPkiFile(QString::fromLatin1(name)));
}

// Passes the length explicitly, since DER data may contain zero bytes. Left out, the format is
// detected from the data.
int importCertificate(PublicKeyContext &context, const QByteArray &data, int format = DataFormatAuto)
{
    return context.ImportCertificate(data.constData(), size_t(data.size()), format);
}

class PublicKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnsureInitialized(), 0);
        password = vektest::testPkiPassword();
        ASSERT_FALSE(password.isEmpty());
        // A CA file that is already there would change what ValidateCertificate() returns.
        ASSERT_FALSE(QFile::exists(QString::fromLatin1(kAroCaFile)));
    }
    // The CA files live in the namespace's own /etc; a case removes what it added.
    void TearDown() override
    {
        // Removing a file that isn't there merely returns false, so this also suits the cases that
        // never wrote one.
        QFile::remove(QString::fromLatin1(kAroCaFile));
        QFile::remove(QString::fromLatin1(kBmcCaFile));
    }
    // Opens the encrypted keys and the PFX files. It is a member so that a table of cases can
    // point to it.
    QByteArray password;
};

} // namespace

TEST_F(PublicKey, FormatsAreRecognised)
{
    // Detection handles both encodings, but a format given explicitly is binding: PEM data
    // declared as DER is refused, not detected after all. 7 stands for a value that is no known
    // format.
    struct
    {
        const char *file;
        int format;
        int expected;
    } const cases[] = {
        {"controller.pem", DataFormatAuto, ResultOk}, {"controller.der", DataFormatAuto, ResultOk},
        {"controller.pem", DataFormatPem, ResultOk},  {"controller.der", DataFormatDer, ResultOk},
        {"controller.pem", DataFormatDer, ResultInvalidFormat}, {"controller.der", DataFormatPem, ResultInvalidFormat},
        {"controller.pem", 7, ResultInvalidFormat},
    };
    for (const auto &c : cases) {
        // A context takes one certificate only, so each row needs a new one.
        PublicKeyContext context;
        EXPECT_EQ(importCertificate(context, pki(c.file), c.format), c.expected) << c.file << " " << c.format;
        // A refused import must leave the context without a certificate.
        EXPECT_EQ(context.HasCertificate(), c.expected == ResultOk);
    }

    // Nine bytes or fewer are DER even when they spell the PEM start.
    PublicKeyContext shortOne;
    cryptotest::LibraryLog log;
    // The first nine characters of a PEM header: too few to be recognised, so they go to the DER
    // parser, whose message is checked below.
    EXPECT_EQ(shortOne.ImportCertificate("-----BEGI", 9, DataFormatAuto), ResultInvalidFormat);
    EXPECT_EQ(shortOne.ImportCertificate("", 0, DataFormatAuto), ResultInvalidFormat);
    EXPECT_TRUE(log.text().contains("crypto::ImportCertificate: X509 parse failed"));

    // A second certificate is refused.
    PublicKeyContext context;
    ASSERT_EQ(importCertificate(context, pki("controller.pem")), ResultOk);
    // Even the identical certificate is refused, and the first one stays in place.
    EXPECT_EQ(importCertificate(context, pki("controller.pem")), ResultInvalidOperation);
    EXPECT_TRUE(context.HasPublicKey());
    // A certificate carries only the public half; the private key needs an import of its own.
    EXPECT_FALSE(context.HasPrivateKey());
}

TEST_F(PublicKey, KeysAreClassified)
{
    // RSA with 2048 bits and P-384 are accepted. Another RSA size or another curve already fails
    // at import, and the algorithm then stays 0.
    struct
    {
        const char *file;
        int rc;
        uint32_t algorithm;
    } const cases[] = {
        {"controller.pem", ResultOk, AlgRsa2048},
        {"controller-p384.pem", ResultOk, AlgEcP384},
        {"client-p384.pem", ResultOk, AlgEcP384},
        {"rsa3072.pem", ResultInvalidAlgorithm, 0},
        {"ec-p256.pem", ResultInvalidAlgorithm, 0},
    };
    for (const auto &c : cases) {
        PublicKeyContext context;
        EXPECT_EQ(importCertificate(context, pki(c.file)), c.rc) << c.file;
        EXPECT_EQ(context.GetKeyAlgorithm(), c.algorithm) << c.file;
    }

    // Both start at a value that is not expected later, so the results below can only come from
    // the call.
    uint32_t scheme = 1, digest = 1;
    PublicKeyContext empty;
    EXPECT_EQ(empty.GetSignatureAlgorithm(&scheme, &digest), ResultFailure);
    PublicKeyContext rsa, ec;
    ASSERT_EQ(importCertificate(rsa, pki("controller.pem")), ResultOk);
    ASSERT_EQ(rsa.GetSignatureAlgorithm(&scheme, &digest), ResultOk);
    EXPECT_EQ(scheme, 4u);
    EXPECT_EQ(digest, uint32_t(AlgSha256));
    ASSERT_EQ(importCertificate(ec, pki("client-p384.pem")), ResultOk);
    ASSERT_EQ(ec.GetSignatureAlgorithm(&scheme, &digest), ResultOk);
    // The signature algorithm tells how the issuer signed the certificate, not which key is in it.
    // This certificate holds an EC key and still reports the same scheme as the RSA one.
    EXPECT_EQ(scheme, 4u) << "issued by the RSA test CA";
}

TEST_F(PublicKey, ControllerCertificatesValidateByIssuer)
{
    const QString aro = QString::fromLatin1(kAroCaFile), bmc = QString::fromLatin1(kBmcCaFile);
    // These four are imported once and validated again each time the CA files change, so
    // ValidateCertificate() has to look at the files on each call and not at import.
    PublicKeyContext byDefault, selfSigned, byCa, p384;
    {
        // The log covers the import alone, which shows that the issuer is already examined there
        // and not first at validation.
        cryptotest::LibraryLog log;
        ASSERT_EQ(importCertificate(byDefault, pki("controller-default.der")), ResultOk);
        EXPECT_TRUE(log.text().contains("crypto::PublicKeyImpl: Default Aro certificate"));
        EXPECT_TRUE(log.text().contains(QStringLiteral("crypto::PublicKeyImpl: Issuer:  ") + kDefaultIssuerName));
    }
    ASSERT_EQ(importCertificate(selfSigned, pki("controller-selfsigned.der")), ResultOk);
    ASSERT_EQ(importCertificate(byCa, pki("controller.der")), ResultOk);
    ASSERT_EQ(importCertificate(p384, pki("controller-p384.der")), ResultOk);
    EXPECT_TRUE(byDefault.IsDefaultCertificate());
    // The default certificate has an issuer other than itself, so the two properties don't overlap
    // here.
    EXPECT_FALSE(byDefault.IsSelfSigned());
    EXPECT_TRUE(selfSigned.IsSelfSigned());
    EXPECT_FALSE(selfSigned.IsDefaultCertificate());
    EXPECT_FALSE(byCa.IsSelfSigned() || byCa.IsDefaultCertificate());

    // No CA files: only the default trust locations, which know none of them.
    EXPECT_EQ(byDefault.ValidateCertificate(), ResultDefaultCertificate);
    // Default and self-signed certificates have result codes of their own, so a caller can tell
    // them from an ordinary chain that isn't trusted.
    EXPECT_EQ(selfSigned.ValidateCertificate(), ResultSelfSigned);
    {
        cryptotest::LibraryLog log;
        EXPECT_EQ(byCa.ValidateCertificate(), ResultUntrustedChain);
        // Depth 0 is the certificate itself: the search for its issuer failed at the first step.
        EXPECT_TRUE(log.text().contains("crypto::ValidateCertificate: unable to get local issuer certificate (depth 0)"))
            << log.text().toStdString();
    }

    // The test CA in either file, and even the default issuer and the
    // self-signed certificate themselves: only the CA-issued ones pass.
    ASSERT_TRUE(vektest::writeFile(aro, pki("ca.pem") + pki("default-issuer.pem") + pki("controller-selfsigned.pem")));
    EXPECT_EQ(byCa.ValidateCertificate(), ResultOk);
    EXPECT_EQ(p384.ValidateCertificate(), ResultOk);
    // Its issuer is in the trusted file now and the result is still the same, so being a default
    // certificate outweighs a complete chain. The same goes for the self-signed one below.
    EXPECT_EQ(byDefault.ValidateCertificate(), ResultDefaultCertificate);
    EXPECT_EQ(selfSigned.ValidateCertificate(), ResultSelfSigned);
    ASSERT_TRUE(QFile::remove(aro));
    // The CA is now in the second file only, which shows that one of the two is enough.
    ASSERT_TRUE(vektest::writeFile(bmc, pki("ca.pem")));
    EXPECT_EQ(byCa.ValidateCertificate(), ResultOk);
    // A CA file that holds no certificate does not break the other one.
    ASSERT_TRUE(vektest::writeFile(aro, "not a certificate\n"));
    EXPECT_EQ(byCa.ValidateCertificate(), ResultOk);
    ASSERT_TRUE(QFile::remove(bmc));
    // Only the unusable file is left. That counts as having no CA, so the result is an untrusted
    // chain and not an error about the file.
    EXPECT_EQ(byCa.ValidateCertificate(), ResultUntrustedChain);

    PublicKeyContext empty;
    EXPECT_EQ(empty.ValidateCertificate(), ResultInvalidOperation);
}

TEST_F(PublicKey, PrivateKeysInEveryForm)
{
    const QByteArray wrong = "not-the-password";
    // A null password means that none is passed. The rows cover PEM and PKCS#8 DER, plain and
    // encrypted, and all go through format detection; a wrong or absent password for an encrypted
    // key ends in the same code as unreadable data.
    struct
    {
        const char *certificate;
        const char *key;
        const QByteArray *password;
        int rc;
    } const cases[] = {
        {"client-rsa2048.pem", "client-rsa2048.key.pem", nullptr, ResultOk},
        {"client-rsa2048.pem", "client-rsa2048.key.enc.pem", &password, ResultOk},
        {"client-rsa2048.pem", "client-rsa2048.key.enc.pem", &wrong, ResultInvalidFormat},
        {"client-rsa2048.pem", "client-rsa2048.key.enc.pem", nullptr, ResultInvalidFormat}, // never prompts
        {"client-rsa2048.pem", "client-rsa2048.key.p8.der", nullptr, ResultOk},
        {"client-rsa2048.pem", "client-rsa2048.key.p8enc.der", &password, ResultOk},
        {"client-rsa2048.pem", "client-rsa2048.key.p8enc.der", &wrong, ResultInvalidFormat},
        {"client-rsa2048.pem", "client-rsa2048.key.p8enc.der", nullptr, ResultInvalidFormat},
        {"client-p384.der", "client-p384.key.pem", nullptr, ResultOk},
        {"client-p384.der", "client-p384.key.p8.der", nullptr, ResultOk},
        {"client-p384.der", "client-p384.key.p8enc.der", &password, ResultOk},
        // A key of another certificate.
        {"client-rsa2048.pem", "controller.key.pem", nullptr, ResultInvalidFormat},
        {"client-p384.pem", "controller-p384.key.pem", nullptr, ResultInvalidFormat},
        {"client-p384.pem", "client-rsa2048.key.pem", nullptr, ResultInvalidFormat},
    };
    for (const auto &c : cases) {
        PublicKeyContext context;
        // The certificate has to come first, because the key is checked against its public key.
        // That is what refuses the last three rows, where the key itself is readable: two have the
        // right type but belong to another certificate, one has the wrong type.
        ASSERT_EQ(importCertificate(context, pki(c.certificate)), ResultOk) << c.certificate;
        const QByteArray key = pki(c.key);
        EXPECT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()),
                                           c.password ? c.password->constData() : nullptr, DataFormatAuto),
                  c.rc)
            << c.key << (c.password ? " with a password" : "");
        // A key that was refused, even one that parsed well, must not stay in the context.
        EXPECT_EQ(context.HasPrivateKey(), c.rc == ResultOk) << c.key;
    }

    // Before a certificate, and a second time.
    const QByteArray key = pki("client-rsa2048.key.pem");
    PublicKeyContext context;
    EXPECT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, DataFormatAuto),
              ResultInvalidOperation);
    ASSERT_EQ(importCertificate(context, pki("client-rsa2048.pem")), ResultOk);
    ASSERT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, DataFormatAuto), ResultOk);
    // The same key again is refused too: the first import is final.
    EXPECT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, DataFormatAuto),
              ResultInvalidOperation);
    EXPECT_NE(context.GetPrivateKey(), nullptr);
}

TEST_F(PublicKey, PfxGivesCertificateAndKey)
{
    for (const char *name : {"client-rsa2048.pfx", "client-p384.pfx"}) {
        const QByteArray pfx = pki(name);
        PublicKeyContext context;
        // One call fills in both the certificate and the key, so the context has to be empty
        // beforehand.
        ASSERT_EQ(context.ImportPFX(pfx.constData(), size_t(pfx.size()), password.constData(), DataFormatAuto), ResultOk)
            << name;
        EXPECT_TRUE(context.HasCertificate() && context.HasPublicKey() && context.HasPrivateKey()) << name;
        EXPECT_NE(context.GetKeyAlgorithm(), 0u);
        // The data and the password are good, so only the state of the context can be the reason.
        EXPECT_EQ(context.ImportPFX(pfx.constData(), size_t(pfx.size()), password.constData(), DataFormatDer),
                  ResultInvalidOperation);

        PublicKeyContext wrong;
        EXPECT_EQ(wrong.ImportPFX(pfx.constData(), size_t(pfx.size()), "wrong", DataFormatAuto), ResultInvalidFormat);
        // A failed import must not leave a half-filled context, with a certificate but no key.
        EXPECT_FALSE(wrong.HasCertificate() || wrong.HasPrivateKey());
        PublicKeyContext none;
        // A null password is not taken as a request to skip the check; the protected file is
        // refused.
        EXPECT_EQ(none.ImportPFX(pfx.constData(), size_t(pfx.size()), nullptr, DataFormatAuto), ResultInvalidFormat);
    }
    const QByteArray pem = pki("client-rsa2048.pem");
    PublicKeyContext pemData;
    // A PFX file is binary, so PEM text is refused even with automatic detection.
    EXPECT_EQ(pemData.ImportPFX(pem.constData(), size_t(pem.size()), password.constData(), DataFormatAuto),
              ResultInvalidFormat);
    // The failure above left the context empty, so this attempt is judged by its data and not
    // refused for its state.
    EXPECT_EQ(pemData.ImportPFX("garbage-bytes", 13, password.constData(), DataFormatDer), ResultInvalidFormat);
    PublicKeyContext filled;
    ASSERT_EQ(importCertificate(filled, pem), ResultOk);
    const QByteArray pfx = pki("client-rsa2048.pfx");
    // A certificate alone is enough to block the import; the context need not have a private key.
    EXPECT_EQ(filled.ImportPFX(pfx.constData(), size_t(pfx.size()), password.constData(), DataFormatDer),
              ResultInvalidOperation);
    EXPECT_EQ(filled.ImportNamedCertificate("any"), ResultNotSupported);
    EXPECT_EQ(filled.UseCardCredentials(), ResultNotSupported);
}

TEST_F(PublicKey, ExportGivesTheDerBytes)
{
    PublicKeyContext context;
    unsigned char out[4096];
    size_t size = sizeof out;
    // Without a certificate the call fails although format and buffer are fine.
    EXPECT_EQ(context.ExportCertificate(out, &size, DataFormatDer), ResultFailure);
    ASSERT_EQ(importCertificate(context, pki("controller.pem")), ResultOk);
    EXPECT_EQ(context.ExportCertificate(out, &size, DataFormatPem), ResultInvalidFormat);
    // Automatic detection makes no sense for output: there is no data to detect from, so the
    // caller must ask for DER.
    EXPECT_EQ(context.ExportCertificate(out, &size, DataFormatAuto), ResultInvalidFormat);
    const QByteArray der = pki("controller.der");
    // One byte too few. The size is the capacity on the way in and the length on the way out,
    // which is why it is set again before the next call.
    size = size_t(der.size()) - 1;
    EXPECT_EQ(context.ExportCertificate(out, &size, DataFormatDer), ResultInvalidSize);
    size = sizeof out;
    ASSERT_EQ(context.ExportCertificate(out, &size, DataFormatDer), ResultOk);
    // The certificate came in as PEM and leaves as the very bytes of the DER file, so nothing was
    // changed in re-encoding.
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(out), int(size)), der);
}

TEST_F(PublicKey, SignaturesInteroperateWithOpenssl)
{
    QTemporaryDir dir;
    const QByteArray message = "the controller's ECDH public key, more or less";
    const QString messageFile = dir.filePath(QStringLiteral("message"));
    const QString digestFile = dir.filePath(QStringLiteral("digest"));
    const QString sigFile = dir.filePath(QStringLiteral("signature"));
    ASSERT_TRUE(vektest::writeFile(messageFile, message));

    struct
    {
        const char *base;
        uint32_t digest;
        const char *digestName;
    } const cases[] = {
        {"client-rsa2048", AlgSha384, "sha384"},
        {"client-rsa2048", AlgSha512, "sha512"},
        {"client-rsa2048", AlgSha256, "sha256"},
        {"client-p384", AlgSha384, "sha384"},
        {"client-p384", AlgSha512, "sha512"},
    };
    for (const auto &c : cases) {
        const QString base = QString::fromLatin1(c.base);
        PublicKeyContext context;
        ASSERT_EQ(importCertificate(context, pki((base + ".pem").toLatin1())), ResultOk);
        const QByteArray key = pki((base + ".key.pem").toLatin1());
        ASSERT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, DataFormatPem), ResultOk);

        // 64 bytes hold the longest digest used here, SHA-512; shorter ones are cut to size below.
        QByteArray digest(64, '\0');
        ASSERT_EQ(CalculateDigest(c.digest, message.constData(), size_t(message.size()), digest.data(), 64), ResultOk);
        // The id carries the length in bits from bit 16 upwards, and shifting by 3 more divides it
        // by 8. For SHA-384 that is 384 / 8 = 48 bytes. The unused zeros must go, because the
        // digest is signed and written to the file at its exact length.
        digest.truncate(int(c.digest >> 19));
        ASSERT_TRUE(vektest::writeFile(digestFile, digest));

        // Ours, checked by openssl.
        QByteArray signature(int(context.GetSignatureSize()), '\0');
        ASSERT_GT(signature.size(), 0);
        size_t length = size_t(signature.size());
        ASSERT_EQ(context.SignMsgDigest(c.digest, digest.constData(), size_t(digest.size()), signature.data(), &length),
                  ResultOk)
            << c.base << " " << c.digestName;
        signature.truncate(int(length));
        ASSERT_TRUE(vektest::writeFile(sigFile, signature));
        QByteArray out;
        // pkeyutl works on the digest and not on the message, so it must be told which hash it
        // came from. The public key is taken from the certificate.
        EXPECT_EQ(cryptotest::openssl({"pkeyutl", "-verify", "-certin", "-inkey", testPkiFile(base + ".pem"), "-in",
                                       digestFile, "-sigfile", sigFile, "-pkeyopt",
                                       QStringLiteral("digest:") + c.digestName},
                                      &out),
                  0)
            << c.base << " " << c.digestName << ": " << out.constData();
        EXPECT_EQ(context.VerifyMsgDigest(c.digest, digest.constData(), size_t(digest.size()), signature.constData(),
                                          size_t(signature.size())),
                  ResultOk);

        // Openssl's, checked by us; a changed digest fails.
        ASSERT_EQ(cryptotest::openssl({"pkeyutl", "-sign", "-inkey", testPkiFile(base + ".key.pem"), "-in", digestFile,
                                       "-out", sigFile, "-pkeyopt", QStringLiteral("digest:") + c.digestName}),
                  0);
        const QByteArray theirs = vektest::readFile(sigFile);
        // Holds only a certificate, read from the DER file this time: verifying needs no private
        // key.
        PublicKeyContext verifier;
        ASSERT_EQ(importCertificate(verifier, pki((base + ".der").toLatin1())), ResultOk);
        EXPECT_EQ(verifier.VerifyMsgDigest(c.digest, digest.constData(), size_t(digest.size()), theirs.constData(),
                                           size_t(theirs.size())),
                  ResultOk)
            << c.base << " " << c.digestName;
        // One flipped bit against an unchanged signature. The result must be the code for a bad
        // signature, so that callers can tell it from a call that went wrong.
        digest[0] = char(digest[0] ^ 1);
        EXPECT_EQ(verifier.VerifyMsgDigest(c.digest, digest.constData(), size_t(digest.size()), theirs.constData(),
                                           size_t(theirs.size())),
                  ResultBadSignature);
        EXPECT_EQ(verifier.SignMsgDigest(c.digest, digest.constData(), size_t(digest.size()), signature.data(),
                                         &length),
                  ResultInvalidOperation)
            << "no private key";
    }
}

TEST_F(PublicKey, RsaEncryptionRoundTrip)
{
    PublicKeyContext context;
    ASSERT_EQ(importCertificate(context, pki("client-rsa2048.der")), ResultOk);
    const QByteArray secret(32, '\x7e');
    // The output of RSA encryption is as long as the modulus, 2048 / 8 = 256 bytes, however short
    // the input is.
    unsigned char wrapped[256], plain[256];
    size_t wrappedLength = sizeof wrapped, plainLength = sizeof plain;
    ASSERT_EQ(context.Encrypt(secret.constData(), 32, wrapped, &wrappedLength), ResultOk);
    EXPECT_EQ(wrappedLength, 256u);
    // Encrypting worked with the certificate alone, while decrypting needs the private key that is
    // imported next. The refused call must leave plainLength alone, as the second attempt uses it
    // as its capacity.
    EXPECT_EQ(context.Decrypt(wrapped, wrappedLength, plain, &plainLength), ResultInvalidOperation);
    const QByteArray key = pki("client-rsa2048.key.p8.der");
    ASSERT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, DataFormatDer), ResultOk);
    ASSERT_EQ(context.Decrypt(wrapped, wrappedLength, plain, &plainLength), ResultOk);
    // Only plainLength bytes count: the padding is gone and the 32 bytes of the secret are left.
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(plain), int(plainLength)), secret);

    // Too small an output buffer fails; EC keys do not encrypt.
    wrappedLength = 255;
    EXPECT_EQ(context.Encrypt(secret.constData(), 32, wrapped, &wrappedLength), ResultFailure);
    PublicKeyContext ec;
    ASSERT_EQ(importCertificate(ec, pki("client-p384.pem")), ResultOk);
    // Restored to the full capacity, so that the refusals below are due to the type of key and to
    // the empty context, not to the buffer.
    wrappedLength = sizeof wrapped;
    EXPECT_EQ(ec.Encrypt(secret.constData(), 32, wrapped, &wrappedLength), ResultNotSupported);
    PublicKeyContext empty;
    EXPECT_EQ(empty.Encrypt(secret.constData(), 32, wrapped, &wrappedLength), ResultInvalidOperation);
    EXPECT_EQ(empty.GetSignatureSize(), 0u);
}

TEST_F(PublicKey, TestPkiServesHttpsForLocalhostAndClientLogIns)
{
    const QString ca = testPkiFile(QStringLiteral("ca.pem"));
    const QString server = testPkiFile(QStringLiteral("server-localhost.pem"));
    QByteArray out;
    // With -purpose and -verify_hostname the check covers what a TLS client asks of a server
    // certificate: the chain, the permitted use and the name.
    EXPECT_EQ(cryptotest::openssl({"verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_hostname", "localhost",
                                   server},
                                  &out),
              0)
        << out.constData();
    EXPECT_EQ(cryptotest::openssl({"verify", "-CAfile", ca, "-verify_ip", "127.0.0.1", server}, &out), 0);
    // The counterpart to the checks above: a name that isn't in the certificate must fail, which
    // shows that openssl really compares it.
    EXPECT_NE(cryptotest::openssl({"verify", "-CAfile", ca, "-verify_hostname", "example.org", server}, &out), 0);
    // The client certificates need the permission for client use, which openssl checks separately
    // from server use.
    for (const char *client : {"client-rsa2048.pem", "client-p384.pem"})
        EXPECT_EQ(cryptotest::openssl({"verify", "-CAfile", ca, "-purpose", "sslclient",
                                       testPkiFile(QString::fromLatin1(client))},
                                      &out),
                  0)
            << client;
    // The server key belongs to its certificate.
    PublicKeyContext context;
    ASSERT_EQ(importCertificate(context, pki("server-localhost.pem")), ResultOk);
    const QByteArray key = pki("server-localhost.key.pem");
    // ImportPrivateKey() refuses a key that doesn't match the certificate, so success here is the
    // proof that the two form a pair.
    EXPECT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, DataFormatAuto), ResultOk);
}
