#pragma once
// A message digest (SHA-1/256/384/512) or, with a key, an HMAC over it.
#include <cstddef>
#include <cstdint>

namespace kivsrv {
namespace crypto {

class MsgDigest
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual size_t GetSize() const = 0;
        virtual void Update(const void *data, size_t length) = 0;
        virtual int Finish(void *out, size_t outSize) = 0;
    };

    // A non-empty key makes it the HMAC variant of `algorithm`. An unknown
    // algorithm gives an object without context (size 0, Finish -1).
    explicit MsgDigest(uint32_t algorithm, const void *key = nullptr, size_t keyLength = 0);
    ~MsgDigest();
    MsgDigest(const MsgDigest &) = delete;
    MsgDigest &operator=(const MsgDigest &) = delete;

    size_t GetSize() const { return m_pImpl->GetSize(); }
    void Update(const void *data, size_t length) { m_pImpl->Update(data, length); }
    // -18 when outSize is below the digest size, -1 without context, else 0.
    int Finish(void *out, size_t outSize) { return m_pImpl->Finish(out, outSize); }

    static const size_t kImplSize = 448;

private:
    ImplBase *m_pImpl;
    alignas(16) unsigned char m_impl[kImplSize];
};

} // namespace crypto
} // namespace kivsrv
