#pragma once
// AES-256 over a SymmetricKey: CBC (with padding) for a plain key, GCM for an
// authenticated-mode key (variant 2). No additional authenticated data.
#include <cstddef>
#include <cstdint>

namespace kivsrv {
namespace crypto {

class SymmetricKey;

class SymmetricCipher
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int Init(const SymmetricKey *key) = 0;
        virtual int Encrypt(const void *in, size_t length, void *out, size_t *outLength, const void *iv,
                            size_t ivLength) = 0;
        virtual int EncryptAead(const void *in, size_t length, void *out, size_t *outLength, const void *iv,
                                size_t ivLength, void *tag, size_t tagLength) = 0;
        virtual int Decrypt(const void *in, size_t length, void *out, size_t *outLength, const void *iv,
                            size_t ivLength) = 0;
        virtual int DecryptAead(const void *in, size_t length, void *out, size_t *outLength, const void *iv,
                                size_t ivLength, const void *tag, size_t tagLength) = 0;
    };

    // The key object is not owned; it must outlive its use here.
    explicit SymmetricCipher(const SymmetricKey *key = nullptr);
    ~SymmetricCipher();
    SymmetricCipher(const SymmetricCipher &) = delete;
    SymmetricCipher &operator=(const SymmetricCipher &) = delete;

    int Init(const SymmetricKey *key) { return m_pImpl->Init(key); }

    // `outLength` holds the capacity of `out` on entry (at least the input
    // length, plus one 16-byte block for CBC; -18 otherwise) and the bytes
    // written on return. Input and output may be the same buffer.
    // CBC only (-4 on a GCM key); the IV is 16 bytes.
    int Encrypt(const void *in, size_t length, void *out, size_t *outLength, const void *iv, size_t ivLength)
    {
        return m_pImpl->Encrypt(in, length, out, outLength, iv, ivLength);
    }
    int Decrypt(const void *in, size_t length, void *out, size_t *outLength, const void *iv, size_t ivLength)
    {
        return m_pImpl->Decrypt(in, length, out, outLength, iv, ivLength);
    }
    // GCM only (-4 on a CBC key). DecryptAead answers -21 when the tag does
    // not match.
    int EncryptAead(const void *in, size_t length, void *out, size_t *outLength, const void *iv, size_t ivLength,
                    void *tag, size_t tagLength)
    {
        return m_pImpl->EncryptAead(in, length, out, outLength, iv, ivLength, tag, tagLength);
    }
    int DecryptAead(const void *in, size_t length, void *out, size_t *outLength, const void *iv, size_t ivLength,
                    const void *tag, size_t tagLength)
    {
        return m_pImpl->DecryptAead(in, length, out, outLength, iv, ivLength, tag, tagLength);
    }

    static const size_t kImplSize = 384;

private:
    ImplBase *m_pImpl;
    alignas(16) unsigned char m_impl[kImplSize];
};

} // namespace crypto
} // namespace kivsrv
