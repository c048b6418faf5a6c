/*
 * Keeps the key bytes, their algorithm identifier and the length derived from it inside the
 * SymmetricKey object itself. The length governs how many bytes are generated or copied, so the
 * algorithm must be set before the key is filled.
 */
#include "crypto/symmetrickey.h"

#include <cstring>
#include <new>

#include "crypto/crypto.h"
#include "support/memory.h"
#include "support/result.h"

namespace kivsrv {
namespace crypto {

namespace {

class SymmetricKeyImpl : public SymmetricKey::ImplBase
{
public:
    SymmetricKeyImpl(uint32_t algorithm, int callerFills)
    {
        if (!callerFills)
            ZeroMemory(m_key, sizeof m_key);
        // A refused identifier is not reported here; it leaves both algorithm and length at 0.
        SetAlgorithm(algorithm);
    }
    // Key material never outlives the object in the clear.
    ~SymmetricKeyImpl() override { FillMemory(m_key, sizeof m_key, 0xFF); }

    int SetAlgorithm(uint32_t id) override
    {
        // For example, 0x1080203 gives 33 and is refused, leaving the previous algorithm and
        // length in place.
        const uint32_t length = id >> 19;
        if (length > SymmetricKey::kMaxKeySize)
            return ResultInvalidAlgorithm;
        m_algorithm = id;
        m_length = static_cast<uint8_t>(length);
        return ResultOk;
    }
    uint32_t GetAlgorithm() const override { return m_algorithm; }
    size_t GetKeySize() const override { return m_length; }
    int Generate() override { return RandomBytes(m_key, m_length); }
    int SetKey(const void *bytes) override
    {
        std::memcpy(m_key, bytes, m_length);
        return ResultOk;
    }
    int GetKey(void *out) const override
    {
        std::memcpy(out, m_key, m_length);
        return ResultOk;
    }
    // Points at the live bytes, so it is valid only while the key object exists and shows later
    // changes.
    const unsigned char *GetKeyData() const override { return m_key; }

private:
    uint32_t m_algorithm = 0;
    unsigned char m_key[SymmetricKey::kMaxKeySize];
    uint8_t m_length = 0;
};

static_assert(sizeof(SymmetricKeyImpl) <= SymmetricKey::kImplSize, "SymmetricKey storage too small");

} // namespace

SymmetricKey::SymmetricKey(uint32_t algorithm, int callerFills)
    : m_pImpl(new (m_impl) SymmetricKeyImpl(algorithm, callerFills))
{
}

SymmetricKey::~SymmetricKey()
{
    m_pImpl->~ImplBase();
}

} // namespace crypto
} // namespace kivsrv
