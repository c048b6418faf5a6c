#pragma once
// One X.509 certificate with its public key and, optionally, the matching
// private key: imports (certificate, PKCS#8 key, PFX), key classification,
// self-signed and factory-default detection, validation against the
// controller CA files, RSA encryption and digest signatures.
#include <cstddef>
#include <cstdint>

struct x509_st;
struct evp_pkey_st;

namespace kivsrv {
namespace crypto {

// Import and export data formats. Automatic: PEM when the data is longer than
// 9 bytes and starts with "-----BEGIN", DER otherwise.
enum DataFormat : int {
    DataFormatAuto = 0,
    DataFormatDer = 1,
    DataFormatPem = 2,
};

// The controller's factory-default certificate issuer, as OpenSSL prints it
// with ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC.
extern const char kDefaultIssuerName[];
// The controller CA files a certificate is validated against.
extern const char kAroCaFile[];
extern const char kBmcCaFile[];

class PublicKeyContext
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int ImportCertificate(const void *data, size_t length, int format) = 0;
        virtual int ImportNamedCertificate(const char *name) = 0;
        virtual int UseCardCredentials() = 0;
        virtual int ImportPFX(const void *data, size_t length, const char *password, int format) = 0;
        virtual int ImportPrivateKey(const void *data, size_t length, const char *password, int format) = 0;
        virtual bool HasCertificate() const = 0;
        virtual bool HasPublicKey() const = 0;
        virtual bool HasPrivateKey() const = 0;
        virtual uint32_t GetKeyAlgorithm() const = 0;
        virtual int GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const = 0;
        virtual int ExportCertificate(void *out, size_t *size, int format) const = 0;
        virtual x509_st *GetCertificate() const = 0;
        virtual evp_pkey_st *GetPrivateKey() const = 0;
        virtual bool IsSelfSigned() const = 0;
        virtual bool IsDefaultCertificate() const = 0;
        virtual int ValidateCertificate() const = 0;
        virtual int Encrypt(const void *in, size_t length, void *out, size_t *outLength) const = 0;
        virtual int Decrypt(const void *in, size_t length, void *out, size_t *outLength) const = 0;
        virtual size_t GetSignatureSize() const = 0;
        virtual int SignMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength, void *signature,
                                  size_t *signatureLength) const = 0;
        virtual int VerifyMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength,
                                    const void *signature, size_t signatureLength) const = 0;
    };

    PublicKeyContext();
    ~PublicKeyContext();
    PublicKeyContext(const PublicKeyContext &) = delete;
    PublicKeyContext &operator=(const PublicKeyContext &) = delete;

    // -20 when a certificate is present, -3 when it does not parse, -19 for a
    // key other than RSA 1024/2048/4096 or EC P-384 (the certificate stays).
    int ImportCertificate(const void *data, size_t length, int format)
    {
        return m_pImpl->ImportCertificate(data, length, format);
    }
    // Not supported here: -4.
    int ImportNamedCertificate(const char *name) { return m_pImpl->ImportNamedCertificate(name); }
    int UseCardCredentials() { return m_pImpl->UseCardCredentials(); }
    // DER only (-3 otherwise); the context must be empty (-20).
    int ImportPFX(const void *data, size_t length, const char *password, int format)
    {
        return m_pImpl->ImportPFX(data, length, password, format);
    }
    // After the certificate (-20 before it or when a key is present); PEM or
    // PKCS#8 DER, encrypted ones with `password`; -3 when it does not parse
    // or does not belong to the certificate. OpenSSL never prompts for it.
    int ImportPrivateKey(const void *data, size_t length, const char *password, int format)
    {
        return m_pImpl->ImportPrivateKey(data, length, password, format);
    }
    bool HasCertificate() const { return m_pImpl->HasCertificate(); }
    bool HasPublicKey() const { return m_pImpl->HasPublicKey(); }
    bool HasPrivateKey() const { return m_pImpl->HasPrivateKey(); }
    // AlgRsa1024/2048/4096, AlgEcP384, or 0.
    uint32_t GetKeyAlgorithm() const { return m_pImpl->GetKeyAlgorithm(); }
    // The certificate's signature scheme (4 RSA, 7 ECDSA, 0x104 RSA-PSS) and
    // digest algorithm; -1 without a certificate.
    int GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const
    {
        return m_pImpl->GetSignatureAlgorithm(scheme, digest);
    }
    // DER only (-3 otherwise); `size` holds the buffer size on entry (-17 when
    // too small) and the DER length on return.
    int ExportCertificate(void *out, size_t *size, int format) const
    {
        return m_pImpl->ExportCertificate(out, size, format);
    }
    // The OpenSSL objects, still owned by the context.
    x509_st *GetCertificate() const { return m_pImpl->GetCertificate(); }
    evp_pkey_st *GetPrivateKey() const { return m_pImpl->GetPrivateKey(); }
    bool IsSelfSigned() const { return m_pImpl->IsSelfSigned(); }
    bool IsDefaultCertificate() const { return m_pImpl->IsDefaultCertificate(); }
    // 0 when the certificate chains to "/etc/aro-ca.pem", "/etc/bmc-ca.pem" or
    // the default trust locations; -26 default certificate, -25 self-signed,
    // -27 not validated, -4 when the library lacks the store functions.
    int ValidateCertificate() const { return m_pImpl->ValidateCertificate(); }
    // RSA only (-4); `outLength` holds the buffer size on entry.
    int Encrypt(const void *in, size_t length, void *out, size_t *outLength) const
    {
        return m_pImpl->Encrypt(in, length, out, outLength);
    }
    int Decrypt(const void *in, size_t length, void *out, size_t *outLength) const
    {
        return m_pImpl->Decrypt(in, length, out, outLength);
    }
    // The largest signature of the key; 0 without a public key.
    size_t GetSignatureSize() const { return m_pImpl->GetSignatureSize(); }
    // Signs a digest made with `digestAlgorithm` (PKCS#1 v1.5 for RSA, ECDSA
    // for EC keys); `signatureLength` holds the buffer size on entry.
    int SignMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength, void *signature,
                      size_t *signatureLength) const
    {
        return m_pImpl->SignMsgDigest(digestAlgorithm, digest, digestLength, signature, signatureLength);
    }
    // 0 when the signature is good, -22 when not.
    int VerifyMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength, const void *signature,
                        size_t signatureLength) const
    {
        return m_pImpl->VerifyMsgDigest(digestAlgorithm, digest, digestLength, signature, signatureLength);
    }

    static const size_t kImplSize = 96;

private:
    ImplBase *m_pImpl;
    alignas(16) unsigned char m_impl[kImplSize];
};

} // namespace crypto
} // namespace kivsrv
