#pragma once
// A symmetric key of up to 32 bytes (AES-256) with its algorithm identifier.
#include <cstddef>
#include <cstdint>

namespace kivsrv {
namespace crypto {

class SymmetricKey
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int SetAlgorithm(uint32_t id) = 0;
        virtual uint32_t GetAlgorithm() const = 0;
        virtual size_t GetKeySize() const = 0;
        virtual int Generate() = 0;
        virtual int SetKey(const void *bytes) = 0;
        virtual int GetKey(void *out) const = 0;
        virtual const unsigned char *GetKeyData() const = 0;
    };

    static const size_t kMaxKeySize = 32;

    // `algorithm` may be 0 (set later). The key bytes start zeroed unless the
    // caller says it fills them itself.
    explicit SymmetricKey(uint32_t algorithm = 0, int callerFills = 0);
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey &) = delete;
    SymmetricKey &operator=(const SymmetricKey &) = delete;

    // The key length is the identifier >> 19 (0x1000203 gives 32); an
    // identifier asking for more than 32 bytes is refused with -19.
    int SetAlgorithm(uint32_t id) { return m_pImpl->SetAlgorithm(id); }
    uint32_t GetAlgorithm() const { return m_pImpl->GetAlgorithm(); }
    size_t GetKeySize() const { return m_pImpl->GetKeySize(); }
    // Random key bytes.
    int Generate() { return m_pImpl->Generate(); }
    // Copies GetKeySize() bytes in or out.
    int SetKey(const void *bytes) { return m_pImpl->SetKey(bytes); }
    int GetKey(void *out) const { return m_pImpl->GetKey(out); }
    const unsigned char *GetKeyData() const { return m_pImpl->GetKeyData(); }

    static const size_t kImplSize = 64;

private:
    ImplBase *m_pImpl;
    alignas(16) unsigned char m_impl[kImplSize];
};

} // namespace crypto
} // namespace kivsrv
