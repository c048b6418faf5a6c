// Certificate, private-key and PFX imports, key classification and the
// self-signed and factory-default name checks.
#include "crypto/publickeyimpl.h"

#include <climits>
#include <cstring>
#include <new>

#include "crypto/crypto.h"
#include "crypto/cryptomodule.h"
#include "support/debuglog.h"
#include "support/result.h"

namespace kivsrv {
namespace crypto {

// Parses certificate, private-key and PFX bytes into OpenSSL objects that a PublicKeyImpl owns
// until its destructor releases them. ImportCertificate and ImportPFX both end in
// processCertificate, which extracts the public key, sets m_keyAlgorithm and then calls checkNames
// for the self-signed and factory-default flags that ValidateCertificate reads. A separate private
// key has to come after the certificate, because ImportPrivateKey refuses to run without
// m_publicKey. PublicKeyContext constructs the implementation inside its own m_impl buffer and
// forwards calls to it.
const char kDefaultIssuerName[] =
    "CN=Default Issuer (Do not trust), O=Brel Enterprise Systems, OU=Aro Firmware, L=Kivo, ST=TX, C=US";
const char kAroCaFile[] = "/etc/aro-ca.pem";
const char kBmcCaFile[] = "/etc/bmc-ca.pem";

namespace {

// checkNames looks for an exact match, so one extra blank in the literal would stop the default
// certificate from being recognised. This catches a change of length, not a swapped character.
static_assert(sizeof kDefaultIssuerName - 1 == 97, "the factory-default issuer is 97 characters");

// ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC:
// components in certificate order, ", " between them, no blanks around "=".
const unsigned long kNameFlags = 0x2031F;

// Key passwords come only from the caller: OpenSSL must never fall back to
// asking on the terminal. Without a password an encrypted key fails to load.
int suppliedPassword(char *buffer, int size, int, void *password)
{
    if (!password)
        return -1;
    const size_t length = std::strlen(static_cast<const char *>(password));
    // A password that does not fit is refused, not cut short. The sign test comes first, because
    // the cast would turn a negative size into a huge limit.
    if (size < 0 || length > static_cast<size_t>(size))
        return -1;
    std::memcpy(buffer, password, length);
    return static_cast<int>(length);
}

// The name printed in the form above; false when it cannot be printed.
bool nameText(X509_NAME *name, std::string *text)
{
    if (!name)
        return false;
    BIO *bio = OSSL(BIO_new)(OSSL(BIO_s_mem)());
    if (!bio)
        return false;
    // The result is a character count, or negative on error, so an empty name with 0 characters
    // still counts as printed.
    bool ok = OSSL(X509_NAME_print_ex)(bio, name, 0, kNameFlags) >= 0;
    if (ok) {
        char *data = nullptr;
        // This yields a pointer into the BIO's own buffer, which has no terminator. The text must
        // therefore be copied by length, and before BIO_free.
        const long length = OSSL(BIO_ctrl)(bio, BIO_CTRL_INFO, 0, &data);
        ok = length >= 0 && (length == 0 || data);
        if (ok)
            text->assign(data ? data : "", static_cast<size_t>(length));
    }
    OSSL(BIO_free)(bio);
    return ok;
}

// Pops what OpenSSL queued while probing a key's type: expected failures that
// must not show up as the cause of a later, unrelated error.
void discardErrors()
{
    // ERR_get_error removes the oldest entry and returns 0 once the calling thread's queue is
    // empty, so entries queued before the probe go as well.
    while (OSSL(ERR_get_error)() != 0) {
    }
}

} // namespace

int ResolveDataFormat(const void *data, size_t length, int format)
{
    switch (format) {
    case DataFormatAuto:
        // The length test guards the 10-byte comparison: "-----BEGI" with 9 bytes is taken as DER
        // without being compared, and null data with length 0 is never read.
        return length > 9 && std::memcmp(data, "-----BEGIN", 10) == 0 ? DataFormatPem : DataFormatDer;
    case DataFormatDer:
    case DataFormatPem:
        return format;
    default:
        // An unknown format matches neither DER nor PEM in the import methods, so they end with
        // ResultInvalidFormat.
        return -1;
    }
}

BIO *ReadOnlyBio(const void *data, size_t length)
{
    // BIO_new_mem_buf takes an int and treats a negative length as "use strlen", so larger lengths
    // must not reach the cast. The BIO reads the caller's memory without copying it, so `data`
    // must outlive the BIO.
    if (!data || length > static_cast<size_t>(INT_MAX))
        return nullptr;
    return OSSL(BIO_new_mem_buf)(data, static_cast<int>(length));
}

// m_rsa and m_ec come from get1 calls and hold their own references, so they are released in
// addition to m_publicKey. The null tests also keep an unused object from calling through unbound
// table slots.
PublicKeyImpl::~PublicKeyImpl()
{
    if (m_rsa)
        OSSL(RSA_free)(m_rsa);
    if (m_ec)
        OSSL(EC_KEY_free)(m_ec);
    if (m_publicKey)
        OSSL(EVP_PKEY_free)(m_publicKey);
    if (m_privateKey)
        OSSL(EVP_PKEY_free)(m_privateKey);
    if (m_certificate)
        OSSL(X509_free)(m_certificate);
}

int PublicKeyImpl::ImportCertificate(const void *data, size_t length, int format)
{
    if (m_certificate)
        return ResultInvalidOperation;
    // This has to precede the first OSSL call, since the table slots are null until the library is
    // bound.
    if (!ModuleReady())
        return ResultFailure;
    const int resolved = ResolveDataFormat(data, length, format);
    X509 *certificate = nullptr;
    if (resolved == DataFormatPem) {
        if (BIO *bio = ReadOnlyBio(data, length)) {
            certificate = OSSL(PEM_read_bio_X509)(bio, nullptr, suppliedPassword, nullptr);
            OSSL(BIO_free)(bio);
        }
    } else if (resolved == DataFormatDer && data && length <= static_cast<size_t>(LONG_MAX)) {
        // d2i_X509 advances the pointer it is given, so it gets a local copy.
        const unsigned char *p = static_cast<const unsigned char *>(data);
        certificate = OSSL(d2i_X509)(nullptr, &p, static_cast<long>(length));
    }
    if (!certificate) {
        BREL_LOG(DebugLevelError, "crypto::ImportCertificate: X509 parse failed");
        LogErrors("crypto::ImportCertificate");
        return ResultInvalidFormat;
    }
    // The object takes ownership before the key is classified. If processCertificate then fails,
    // the certificate stays, and another import into the same object returns
    // ResultInvalidOperation.
    m_certificate = certificate;
    return processCertificate();
}

int PublicKeyImpl::ImportNamedCertificate(const char *)
{
    return ResultNotSupported;
}

int PublicKeyImpl::UseCardCredentials()
{
    return ResultNotSupported;
}

int PublicKeyImpl::ImportPFX(const void *data, size_t length, const char *password, int format)
{
    // All three members are tested because a PFX sets the certificate, public key and private key
    // together; overwriting one would leak it.
    if (m_certificate || m_publicKey || m_privateKey)
        return ResultInvalidOperation;
    if (!ModuleReady())
        return ResultFailure;
    if (ResolveDataFormat(data, length, format) != DataFormatDer)
        return ResultInvalidFormat;
    BIO *bio = ReadOnlyBio(data, length);
    PKCS12 *bundle = bio ? OSSL(d2i_PKCS12_bio)(bio, nullptr) : nullptr;
    if (bio)
        OSSL(BIO_free)(bio);
    if (!bundle) {
        BREL_LOG(DebugLevelError, "crypto::ImportPFX: d2i_PKCS12_bio failed");
        LogErrors("crypto::ImportPFX");
        return ResultInvalidFormat;
    }
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    // The null last argument drops any additional certificates in the bundle. The certificate
    // returned is the one that corresponds to the key, so there is no separate match check as in
    // ImportPrivateKey.
    const int parsed = OSSL(PKCS12_parse)(bundle, password, &key, &certificate, nullptr);
    OSSL(PKCS12_free)(bundle);
    if (parsed != 1) {
        BREL_LOG(DebugLevelError, "crypto::ImportPFX: PKCS12_parse failed");
        LogErrors("crypto::ImportPFX");
        return ResultInvalidFormat;
    }
    if (!certificate) {
        BREL_LOG(DebugLevelError, "crypto::ImportPFX: No certificate found");
        LogErrors("crypto::ImportPFX");
        // The key is still a local here, so the destructor would not release it.
        if (key)
            OSSL(EVP_PKEY_free)(key);
        return ResultInvalidFormat;
    }
    m_privateKey = key;
    m_certificate = certificate;
    return processCertificate();
}

int PublicKeyImpl::ImportPrivateKey(const void *data, size_t length, const char *password, int format)
{
    // m_publicKey is set only after a successful ModuleReady, so that check is not repeated. It is
    // also set for a certificate rejected with ResultInvalidAlgorithm, so a private key can still
    // be added to that one.
    if (!m_publicKey || m_privateKey)
        return ResultInvalidOperation;
    const int resolved = ResolveDataFormat(data, length, format);
    void *u = const_cast<char *>(password);
    EVP_PKEY *key = nullptr;
    if (resolved >= 0) {
        if (BIO *bio = ReadOnlyBio(data, length)) {
            if (resolved == DataFormatPem)
                key = OSSL(PEM_read_bio_PrivateKey)(bio, nullptr, suppliedPassword, u);
            else
                key = OSSL(d2i_PKCS8PrivateKey_bio)(bio, nullptr, suppliedPassword, u);
            OSSL(BIO_free)(bio);
        }
        // A DER key that is not encrypted is a plain PKCS#8 structure.
        if (!key && resolved == DataFormatDer && OSSL(d2i_PrivateKey_bio)) {
            // The first attempt has already read from its BIO, so the retry starts again from the
            // first byte with a new one.
            if (BIO *bio = ReadOnlyBio(data, length)) {
                // The failed encrypted-key attempt is expected for a plain key; if the retry fails
                // too, the log shows only the retry's errors.
                discardErrors();
                key = OSSL(d2i_PrivateKey_bio)(bio, nullptr);
                OSSL(BIO_free)(bio);
            }
        }
    }
    if (!key) {
        BREL_LOG(DebugLevelError, "crypto::ImportPrivateKey: PKCS #8 import failed");
        LogErrors("crypto::ImportPrivateKey");
        return ResultInvalidFormat;
    }
    // The match is tested before the key is stored, so after a mismatch m_privateKey is still null
    // and another key can be tried.
    if (OSSL(X509_check_private_key) && OSSL(X509_check_private_key)(m_certificate, key) != 1) {
        BREL_LOG(DebugLevelError, "crypto::ImportPrivateKey: Private key doesn't match certificate");
        LogErrors("crypto::ImportPrivateKey");
        OSSL(EVP_PKEY_free)(key);
        return ResultInvalidFormat;
    }
    m_privateKey = key;
    return ResultOk;
}

int PublicKeyImpl::processCertificate()
{
    m_publicKey = OSSL(X509_get_pubkey)(m_certificate);
    if (!m_publicKey)
        return ResultInvalidFormat;
    m_keyAlgorithm = 0;
    // For a key that is not RSA this returns null and queues an error, which discardErrors removes
    // below. A non-null m_rsa is what later marks the context as RSA.
    m_rsa = OSSL(EVP_PKEY_get1_RSA)(m_publicKey);
    if (m_rsa) {
        // RSA_size gives the modulus length in whole bytes: 256 * 8 = 2048 selects AlgRsa2048,
        // while a 3072-bit key gives 384 * 8 = 3072 and leaves the algorithm at 0.
        switch (OSSL(RSA_size)(m_rsa) * 8) {
        case 2048:
            m_keyAlgorithm = AlgRsa2048;
            break;
        case 4096:
            m_keyAlgorithm = AlgRsa4096;
            break;
        case 1024:
            m_keyAlgorithm = AlgRsa1024;
            break;
        default:
            break;
        }
    } else {
        m_ec = OSSL(EVP_PKEY_get1_EC_KEY)(m_publicKey);
        if (m_ec && OSSL(EC_GROUP_get_curve_name)(OSSL(EC_KEY_get0_group)(m_ec)) == NID_secp384r1)
            m_keyAlgorithm = AlgEcP384;
    }
    discardErrors();
    // Returning here skips checkNames, so the name flags are not set for an unsupported key. The
    // certificate and public key remain in the object.
    if (m_keyAlgorithm == 0) {
        BREL_LOG(DebugLevelError, "crypto::ProcessCertificate: Unknown public key type");
        return ResultInvalidAlgorithm;
    }
    checkNames();
    return ResultOk;
}

void PublicKeyImpl::checkNames()
{
    // Without these functions the names cannot be compared, and both flags keep their initial
    // values.
    if (!OSSL(X509_get_subject_name) || !OSSL(X509_get_issuer_name) || !OSSL(X509_NAME_print_ex))
        return;
    std::string subject, issuer;
    const bool haveSubject = nameText(OSSL(X509_get_subject_name)(m_certificate), &subject);
    const bool haveIssuer = nameText(OSSL(X509_get_issuer_name)(m_certificate), &issuer);
    if (haveSubject)
        BREL_LOG(DebugLevelTrace, "crypto::PublicKeyImpl: Subject: %.*s", static_cast<int>(subject.size()),
                 subject.data());
    else
        BREL_LOG(DebugLevelError, "crypto::PublicKeyImpl: Can't get certificate Subject");
    if (haveIssuer)
        BREL_LOG(DebugLevelTrace, "crypto::PublicKeyImpl: Issuer:  %.*s", static_cast<int>(issuer.size()),
                 issuer.data());
    else
        BREL_LOG(DebugLevelError, "crypto::PublicKeyImpl: Can't get certificate Issuer");
    // If both names failed to print, two empty strings would compare equal and the certificate
    // would pass for self-signed.
    if (!haveSubject || !haveIssuer)
        return;
    // The decision rests on equal printed names; no signature is checked here.
    if (subject == issuer) {
        BREL_LOG(DebugLevelInfo, "crypto::PublicKeyImpl: Self-signed certificate");
        m_selfSigned = true;
    }
    if (issuer.size() == sizeof kDefaultIssuerName - 1 && issuer == kDefaultIssuerName) {
        BREL_LOG(DebugLevelInfo, "crypto::PublicKeyImpl: Default Aro certificate");
        m_defaultCertificate = true;
    }
}

// Placement new puts the object into m_impl, so there is no heap block to free.
PublicKeyContext::PublicKeyContext() : m_pImpl(new (m_impl) PublicKeyImpl()) {}

PublicKeyContext::~PublicKeyContext()
{
    // The storage belongs to the PublicKeyContext, so the destructor is called directly instead of
    // through delete. It is virtual and therefore runs ~PublicKeyImpl.
    m_pImpl->~ImplBase();
}

// The constructor would write past m_impl if PublicKeyImpl outgrew it; when adding fields, raise
// kImplSize if this fails.
static_assert(sizeof(PublicKeyImpl) <= PublicKeyContext::kImplSize, "PublicKeyContext storage too small");

} // namespace crypto
} // namespace kivsrv
