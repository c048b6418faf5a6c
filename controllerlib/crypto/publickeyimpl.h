#pragma once
// The implementation behind PublicKeyContext (inside the crypto folder only).
#include <string>

#include "crypto/opensslapi.h"
#include "crypto/publickeycontext.h"

namespace kivsrv {
namespace crypto {

class PublicKeyImpl : public PublicKeyContext::ImplBase
{
public:
    PublicKeyImpl() = default;
    ~PublicKeyImpl() override;

    int ImportCertificate(const void *data, size_t length, int format) override;
    int ImportNamedCertificate(const char *name) override;
    int UseCardCredentials() override;
    int ImportPFX(const void *data, size_t length, const char *password, int format) override;
    int ImportPrivateKey(const void *data, size_t length, const char *password, int format) override;
    bool HasCertificate() const override { return m_certificate != nullptr; }
    bool HasPublicKey() const override { return m_publicKey != nullptr; }
    bool HasPrivateKey() const override { return m_privateKey != nullptr; }
    uint32_t GetKeyAlgorithm() const override { return m_keyAlgorithm; }
    int GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const override;
    int ExportCertificate(void *out, size_t *size, int format) const override;
    X509 *GetCertificate() const override { return m_certificate; }
    EVP_PKEY *GetPrivateKey() const override { return m_privateKey; }
    bool IsSelfSigned() const override { return m_selfSigned; }
    bool IsDefaultCertificate() const override { return m_defaultCertificate; }
    int ValidateCertificate() const override;
    int Encrypt(const void *in, size_t length, void *out, size_t *outLength) const override;
    int Decrypt(const void *in, size_t length, void *out, size_t *outLength) const override;
    size_t GetSignatureSize() const override;
    int SignMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength, void *signature,
                      size_t *signatureLength) const override;
    int VerifyMsgDigest(uint32_t digestAlgorithm, const void *digest, size_t digestLength, const void *signature,
                        size_t signatureLength) const override;

private:
    int processCertificate();
    void checkNames();
    // Sets up a sign or verify context on `key`; null after a failure.
    EVP_PKEY_CTX *signatureContext(EVP_PKEY *key, bool sign, uint32_t digestAlgorithm, int *rc) const;

    X509 *m_certificate = nullptr;
    bool m_selfSigned = false;
    bool m_defaultCertificate = false;
    uint32_t m_keyAlgorithm = 0;
    EVP_PKEY *m_publicKey = nullptr;
    RSA *m_rsa = nullptr;
    EC_KEY *m_ec = nullptr;
    EVP_PKEY *m_privateKey = nullptr;
};

// The format that `format` means for these bytes: DataFormatPem or
// DataFormatDer, or -1 for an unknown format value.
int ResolveDataFormat(const void *data, size_t length, int format);

// A read-only memory BIO over the caller's bytes; null when too long.
BIO *ReadOnlyBio(const void *data, size_t length);

} // namespace crypto
} // namespace kivsrv
