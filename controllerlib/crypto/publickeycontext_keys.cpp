// Validation, export, RSA encryption and digest signatures of a public-key
// context.
#include "crypto/publickeyimpl.h"

#include <climits>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "support/debuglog.h"
#include "support/result.h"

namespace kivsrv {
namespace crypto {

namespace {

// Works with the certificate and keys a PublicKeyImpl already holds: it reports the signature
// algorithm, exports DER, validates the chain, and encrypts, decrypts, signs and verifies.
// SignMsgDigest and VerifyMsgDigest share signatureContext, which prepares an EVP_PKEY_CTX that
// they use once and free, while Encrypt and Decrypt create their own. m_rsa, set during import,
// tells RSA keys from others throughout. The methods leave the object unchanged and, apart from
// GetSignatureSize, return a result code.
struct SignatureMapping
{
    // One OpenSSL identifier covers the scheme and the digest together, which is why a table is
    // needed to split them.
    int nid;
    uint32_t scheme;
    // This is 0 for RSA-PSS, where the digest is in the algorithm's parameters and not in the
    // identifier.
    uint32_t digest;
};

const uint32_t kSchemeRsa = 4;

const SignatureMapping kSignatureMap[] = {
    {NID_md5WithRSAEncryption, kSchemeRsa, AlgMd5},
    {NID_sha1WithRSAEncryption, kSchemeRsa, AlgSha1},
    {NID_sha256WithRSAEncryption, kSchemeRsa, AlgSha256},
    {NID_sha384WithRSAEncryption, kSchemeRsa, AlgSha384},
    {NID_sha512WithRSAEncryption, kSchemeRsa, AlgSha512},
    {NID_ecdsa_with_SHA1, AlgEcdsa, AlgSha1},
    {NID_ecdsa_with_SHA256, AlgEcdsa, AlgSha256},
    {NID_ecdsa_with_SHA384, AlgEcdsa, AlgSha384},
    {NID_ecdsa_with_SHA512, AlgEcdsa, AlgSha512},
    {NID_rsassaPss, AlgRsaPss, 0},
};

// Adds a CA file to the store when it exists.
void loadCaFile(X509_STORE *store, const char *path)
{
    // Either CA file may be absent, and skipping it here keeps that from being logged as an error.
    if (::access(path, F_OK) != 0)
        return;
    // A file that fails to load is logged but does not stop the validation; the other trust
    // sources still count.
    if (OSSL(X509_STORE_load_locations)(store, path, nullptr) != 1)
        LogErrors("crypto::ValidateCertificate");
}

} // namespace

int PublicKeyImpl::GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const
{
    if (!m_certificate)
        return ResultFailure;
    *scheme = 0;
    *digest = 0;
    // The caller gets ResultOk with both values 0, the same answer as for an algorithm that is not
    // in the table.
    if (!OSSL(X509_get_signature_nid))
        return ResultOk;
    // For example, NID_ecdsa_with_SHA384 gives AlgEcdsa and AlgSha384. An identifier without a row
    // leaves both outputs at 0.
    const int nid = OSSL(X509_get_signature_nid)(m_certificate);
    for (const SignatureMapping &m : kSignatureMap) {
        if (m.nid == nid) {
            *scheme = m.scheme;
            *digest = m.digest;
            break;
        }
    }
    return ResultOk;
}

int PublicKeyImpl::ExportCertificate(void *out, size_t *size, int format) const
{
    // DataFormatAuto is refused too, since there is no input to detect a format from.
    if (format != DataFormatDer)
        return ResultInvalidFormat;
    if (!m_certificate)
        return ResultFailure;
    // With a null output i2d_X509 only computes the encoded length, so the buffer can be checked
    // before anything is written.
    const int length = OSSL(i2d_X509)(m_certificate, nullptr);
    if (length < 1)
        return ResultFailure;
    // `*size` is left unchanged here, so it does not tell the caller how much room is needed.
    if (*size < static_cast<size_t>(length))
        return ResultInvalidSize;
    // i2d_X509 moves the pointer past the bytes it writes, so it works on a copy of `out`.
    unsigned char *p = static_cast<unsigned char *>(out);
    if (OSSL(i2d_X509)(m_certificate, &p) != length)
        return ResultFailure;
    *size = static_cast<size_t>(length);
    return ResultOk;
}

int PublicKeyImpl::ValidateCertificate() const
{
    // This test comes before the self-signed one, so a certificate with both flags set is reported
    // as the factory default.
    if (m_defaultCertificate)
        return ResultDefaultCertificate;
    if (m_selfSigned)
        return ResultSelfSigned;
    if (!m_certificate)
        return ResultInvalidOperation;
    // These functions are optional in the table, so their slots may be null; all of them are
    // tested before the first object is created.
    if (!OSSL(X509_STORE_new) || !OSSL(X509_STORE_load_locations) || !OSSL(X509_STORE_set_default_paths)
        || !OSSL(X509_STORE_free) || !OSSL(X509_STORE_CTX_new) || !OSSL(X509_STORE_CTX_init)
        || !OSSL(X509_STORE_CTX_free) || !OSSL(X509_verify_cert))
        return ResultNotSupported;

    X509_STORE *store = OSSL(X509_STORE_new)();
    if (!store)
        return ResultUntrustedChain;
    loadCaFile(store, kAroCaFile);
    loadCaFile(store, kBmcCaFile);
    // The result is not examined, because the CA files loaded above can be enough on their own.
    OSSL(X509_STORE_set_default_paths)(store);

    // Starting from false makes a failed context allocation or initialisation end as
    // ResultUntrustedChain.
    bool verified = false;
    if (X509_STORE_CTX *context = OSSL(X509_STORE_CTX_new)()) {
        // The null last argument passes no extra certificates, so intermediate issuers have to be
        // found through the store.
        if (OSSL(X509_STORE_CTX_init)(context, store, m_certificate, nullptr) == 1)
            verified = OSSL(X509_verify_cert)(context) == 1;
        if (!verified) {
            // The error details live in the context and must be read before it is freed. Depth 0
            // is the certificate itself, and higher numbers are its issuers.
            if (OSSL(X509_STORE_CTX_get_error) && OSSL(X509_STORE_CTX_get_error_depth)
                && OSSL(X509_verify_cert_error_string))
                BREL_LOG(DebugLevelError, "%s: %s (depth %d)", "crypto::ValidateCertificate",
                         OSSL(X509_verify_cert_error_string)(OSSL(X509_STORE_CTX_get_error)(context)),
                         OSSL(X509_STORE_CTX_get_error_depth)(context));
            else
                BREL_LOG(DebugLevelError, "%s: X509_verify_cert failed", "crypto::ValidateCertificate");
            LogErrors("crypto::ValidateCertificate");
        }
        // The context refers to the store, so it is released first.
        OSSL(X509_STORE_CTX_free)(context);
    }
    OSSL(X509_STORE_free)(store);
    return verified ? ResultOk : ResultUntrustedChain;
}

int PublicKeyImpl::Encrypt(const void *in, size_t length, void *out, size_t *outLength) const
{
    if (!m_publicKey)
        return ResultInvalidOperation;
    if (!m_rsa)
        return ResultNotSupported;
    int rc = ResultFailure;
    if (EVP_PKEY_CTX *context = OSSL(EVP_PKEY_CTX_new)(m_publicKey, nullptr)) {
        // No padding is chosen, so OpenSSL's RSA default, PKCS#1 v1.5, applies. It takes 11 bytes
        // of the modulus size: a 2048-bit key accepts at most 256 - 11 = 245 bytes of input. On
        // success `outLength` becomes the number of bytes written.
        if (OSSL(EVP_PKEY_encrypt_init)(context) == 1
            && OSSL(EVP_PKEY_encrypt)(context, static_cast<unsigned char *>(out), outLength,
                                      static_cast<const unsigned char *>(in), length)
                   == 1)
            rc = ResultOk;
        OSSL(EVP_PKEY_CTX_free)(context);
    }
    if (rc != ResultOk)
        LogErrors("crypto::Encrypt");
    return rc;
}

int PublicKeyImpl::Decrypt(const void *in, size_t length, void *out, size_t *outLength) const
{
    if (!m_privateKey)
        return ResultInvalidOperation;
    // m_rsa was taken from the certificate's public key and stands for the type of the private key
    // here.
    if (!m_rsa)
        return ResultNotSupported;
    int rc = ResultFailure;
    if (EVP_PKEY_CTX *context = OSSL(EVP_PKEY_CTX_new)(m_privateKey, nullptr)) {
        if (OSSL(EVP_PKEY_decrypt_init)(context) == 1
            && OSSL(EVP_PKEY_decrypt)(context, static_cast<unsigned char *>(out), outLength,
                                      static_cast<const unsigned char *>(in), length)
                   == 1)
            rc = ResultOk;
        OSSL(EVP_PKEY_CTX_free)(context);
    }
    if (rc != ResultOk)
        LogErrors("crypto::Decrypt");
    return rc;
}

size_t PublicKeyImpl::GetSignatureSize() const
{
    if (!m_publicKey)
        return 0;
    int size;
    // OpenSSL 3 exports EVP_PKEY_get_size and keeps the older name only as a header macro, which
    // cannot be bound at run time.
    if (IsOpenSsl3OrLater()) {
        BREL_LOG(DebugLevelTrace, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_get_size");
        size = OSSL(EVP_PKEY_get_size)(m_publicKey);
    } else {
        BREL_LOG(DebugLevelTrace, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_size");
        size = OSSL(EVP_PKEY_size)(m_publicKey);
    }
    // This is an upper limit: 256 for RSA 2048, and 104 for P-384, whose DER-encoded signatures
    // are often shorter. SignMsgDigest reports the actual length.
    return size > 0 ? static_cast<size_t>(size) : 0;
}

// Returns a context ready for one sign or verify call, which the caller must free, or null with
// the reason in `*rc`. For a key that is not RSA, digestAlgorithm is not used.
EVP_PKEY_CTX *PublicKeyImpl::signatureContext(EVP_PKEY *key, bool sign, uint32_t digestAlgorithm, int *rc) const
{
    *rc = ResultFailure;
    const EVP_MD *md = nullptr;
    if (m_rsa) {
        // An RSA signature names its digest; without a known one there is nothing to sign.
        md = GetDigestMethod(digestAlgorithm);
        if (!md) {
            *rc = ResultInvalidAlgorithm;
            return nullptr;
        }
    }
    EVP_PKEY_CTX *context = OSSL(EVP_PKEY_CTX_new)(key, nullptr);
    if (!context)
        return nullptr;
    // The operation must be initialised before the settings below, since OpenSSL refuses control
    // requests on a context without one.
    bool ok = (sign ? OSSL(EVP_PKEY_sign_init)(context) : OSSL(EVP_PKEY_verify_init)(context)) == 1;
    if (ok && m_rsa) {
        // These two requests do the work of EVP_PKEY_CTX_set_rsa_padding and
        // EVP_PKEY_CTX_set_signature_md. With the digest type set, OpenSSL wraps the digest with
        // its algorithm identifier and rejects a wrong length, such as anything but 32 bytes for
        // SHA-256. Failure can be 0 or negative, hence the "> 0" tests.
        ok = OSSL(EVP_PKEY_CTX_ctrl)(context, EVP_PKEY_RSA, -1, EVP_PKEY_CTRL_RSA_PADDING, RSA_PKCS1_PADDING,
                                     nullptr)
                 > 0
             && OSSL(EVP_PKEY_CTX_ctrl)(context, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_MD, 0,
                                        const_cast<EVP_MD *>(md))
                    > 0;
    }
    if (!ok) {
        OSSL(EVP_PKEY_CTX_free)(context);
        return nullptr;
    }
    *rc = ResultOk;
    return context;
}

int PublicKeyImpl::SignMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength, void *signature,
                                 size_t *signatureLength) const
{
    if (!m_privateKey)
        return ResultInvalidOperation;
    // Left uninitialised because signatureContext sets it on each of its paths.
    int rc;
    EVP_PKEY_CTX *context = signatureContext(m_privateKey, true, digestAlgorithm, &rc);
    if (context) {
        // EVP_PKEY_sign does not hash, so `digest` must already be the finished digest. It
        // replaces the buffer size in `signatureLength` with the length written.
        if (OSSL(EVP_PKEY_sign)(context, static_cast<unsigned char *>(signature), signatureLength,
                                static_cast<const unsigned char *>(digest), digestLength)
            != 1)
            rc = ResultFailure;
        OSSL(EVP_PKEY_CTX_free)(context);
    }
    if (rc != ResultOk)
        LogErrors("crypto::SignMsgDigest");
    return rc;
}

int PublicKeyImpl::VerifyMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength,
                                   const void *signature, size_t signatureLength) const
{
    if (!m_publicKey)
        return ResultInvalidOperation;
    int rc;
    EVP_PKEY_CTX *context = signatureContext(m_publicKey, false, digestAlgorithm, &rc);
    if (context) {
        // The result is 1 for a good signature, 0 for a bad one and negative for other errors, so
        // the comparison is with 1 and not with zero.
        if (OSSL(EVP_PKEY_verify)(context, static_cast<const unsigned char *>(signature), signatureLength,
                                  static_cast<const unsigned char *>(digest), digestLength)
            != 1)
            rc = ResultBadSignature;
        OSSL(EVP_PKEY_CTX_free)(context);
    }
    // An unknown digest or a failed setup is also reported as ResultBadSignature, so the specific
    // code from signatureContext does not reach the caller. Only a missing public key gives a
    // different error.
    if (rc != ResultOk) {
        LogErrors("crypto::VerifyMsgDigest");
        return ResultBadSignature;
    }
    return ResultOk;
}

} // namespace crypto
} // namespace kivsrv
