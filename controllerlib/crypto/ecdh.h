#pragma once
// Elliptic-curve Diffie-Hellman on P-384, used in this order: SetAlgorithm,
// GenerateKey, ExportPublicKey, ImportPeerPublicKey, ComputeSecret, DeriveKey.
// Out of order, or twice, an operation answers -20.
#include <cstddef>
#include <cstdint>

namespace kivsrv {
namespace crypto {

class SymmetricKey;

class ECDH
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int SetAlgorithm(uint32_t id) = 0;
        virtual int GenerateKey() = 0;
        virtual size_t GetMaxPublicKeySize() const = 0;
        virtual int ExportPublicKey(void *buffer, size_t *size) = 0;
        virtual int ImportPeerPublicKey(const void *data, size_t length) = 0;
        virtual int ComputeSecret() = 0;
        virtual int DeriveKey(uint32_t kdf, SymmetricKey *key) = 0;
    };

    ECDH();
    ~ECDH();
    ECDH(const ECDH &) = delete;
    ECDH &operator=(const ECDH &) = delete;

    // Only 0x1808006 (P-384) is accepted; anything else answers -1.
    int SetAlgorithm(uint32_t id) { return m_pImpl->SetAlgorithm(id); }
    int GenerateKey() { return m_pImpl->GenerateKey(); }
    // 129.
    size_t GetMaxPublicKeySize() const { return m_pImpl->GetMaxPublicKeySize(); }
    // The own public point, uncompressed (97 bytes on P-384); `size` holds the
    // buffer size on entry (-18 when too small) and the point's length on return.
    int ExportPublicKey(void *buffer, size_t *size) { return m_pImpl->ExportPublicKey(buffer, size); }
    // The peer's point in octet form; -1 when it is not a point of the curve.
    int ImportPeerPublicKey(const void *data, size_t length) { return m_pImpl->ImportPeerPublicKey(data, length); }
    int ComputeSecret() { return m_pImpl->ComputeSecret(); }
    // DeriveSymmetricKey over the shared secret.
    int DeriveKey(uint32_t kdf, SymmetricKey *key) { return m_pImpl->DeriveKey(kdf, key); }

    static const size_t kImplSize = 192;

private:
    ImplBase *m_pImpl;
    alignas(16) unsigned char m_impl[kImplSize];
};

} // namespace crypto
} // namespace kivsrv
