/*
 * Runs one P-384 key agreement over the bound OpenSSL functions and turns the shared secret into a
 * symmetric key. ECDH builds an ECDHImpl inside its own storage and forwards each call to it. The
 * key and point pointers and the secret's length double as the record of which steps are done. The
 * own key and the peer's point may come in either order, but both must be there before the secret
 * is computed, and the secret before a key is derived.
 */
#include "crypto/ecdh.h"

#include <new>

#include "crypto/crypto.h"
#include "crypto/cryptomodule.h"
#include "crypto/opensslapi.h"
#include "support/memory.h"
#include "support/result.h"

namespace kivsrv {
namespace crypto {

namespace {

const size_t kMaxSecret = 128;

class ECDHImpl : public ECDH::ImplBase
{
public:
    ~ECDHImpl() override
    {
        if (m_peerPoint)
            OSSL(EC_POINT_free)(m_peerPoint);
        if (m_peerKey)
            OSSL(EC_KEY_free)(m_peerKey);
        if (m_ownKey)
            OSSL(EC_KEY_free)(m_ownKey);
        FillMemory(m_secret, sizeof m_secret, 0xFF);
    }

    int SetAlgorithm(uint32_t id) override
    {
        if (id != AlgEcdhP384)
            return ResultFailure;
        m_curve = NID_secp384r1;
        return ResultOk;
    }

    int GenerateKey() override
    {
        if (m_curve == 0 || m_ownKey)
            return ResultInvalidOperation;
        if (!ModuleReady())
            return ResultFailure;
        m_ownKey = OSSL(EC_KEY_new_by_curve_name)(m_curve);
        if (!m_ownKey)
            return ResultFailure;
        // A key object without a key pair is freed and reset to null, so that GenerateKey can be
        // tried again instead of being refused by the guard above.
        if (OSSL(EC_KEY_generate_key)(m_ownKey) != 1) {
            OSSL(EC_KEY_free)(m_ownKey);
            m_ownKey = nullptr;
            return ResultFailure;
        }
        return ResultOk;
    }

    size_t GetMaxPublicKeySize() const override { return 129; }

    int ExportPublicKey(void *buffer, size_t *size) override
    {
        if (!m_ownKey)
            return ResultInvalidOperation;
        // Group and point are borrowed from the key and must not be freed here. The first
        // conversion has no buffer and only reports the length: 1 format byte plus two 48-byte
        // coordinates, 97.
        const EC_GROUP *group = OSSL(EC_KEY_get0_group)(m_ownKey);
        const EC_POINT *point = OSSL(EC_KEY_get0_public_key)(m_ownKey);
        const size_t needed =
            OSSL(EC_POINT_point2oct)(group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
        if (needed == 0)
            return ResultFailure;
        if (*size < needed)
            return ResultBufferTooSmall;
        const size_t written = OSSL(EC_POINT_point2oct)(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                                         static_cast<unsigned char *>(buffer), *size, nullptr);
        if (written == 0)
            return ResultFailure;
        *size = written;
        return ResultOk;
    }

    int ImportPeerPublicKey(const void *data, size_t length) override
    {
        if (m_curve == 0 || m_peerKey)
            return ResultInvalidOperation;
        if (!ModuleReady())
            return ResultFailure;
        m_peerKey = OSSL(EC_KEY_new_by_curve_name)(m_curve);
        if (!m_peerKey)
            return ResultFailure;
        // The peer key object lends its group for decoding and marks the import as done;
        // ComputeSecret uses only the point.
        const EC_GROUP *group = OSSL(EC_KEY_get0_group)(m_peerKey);
        m_peerPoint = OSSL(EC_POINT_new)(group);
        if (!m_peerPoint
            || OSSL(EC_POINT_oct2point)(group, m_peerPoint, static_cast<const unsigned char *>(data), length, nullptr)
                   != 1) {
            LogErrors("crypto::ECDHImpl");
            if (m_peerPoint)
                OSSL(EC_POINT_free)(m_peerPoint);
            OSSL(EC_KEY_free)(m_peerKey);
            m_peerPoint = nullptr;
            m_peerKey = nullptr;
            return ResultFailure;
        }
        return ResultOk;
    }

    int ComputeSecret() override
    {
        if (!m_ownKey || !m_peerPoint || m_secretLength != 0)
            return ResultInvalidOperation;
        const int degree = OSSL(EC_GROUP_get_degree)(OSSL(EC_KEY_get0_group)(m_ownKey));
        // Rounds the field size up to whole bytes: (384 + 7) / 8 = 48, well within the 128 bytes
        // of m_secret.
        const size_t length = static_cast<size_t>((degree + 7) / 8);
        if (degree <= 0 || length > kMaxSecret)
            return ResultFailure;
        // With no derivation function given, OpenSSL writes the raw x coordinate of the shared
        // point; DeriveKey makes a key from it.
        const int n = OSSL(ECDH_compute_key)(m_secret, length, m_peerPoint, m_ownKey, nullptr);
        if (n <= 0) {
            LogErrors("crypto::ECDHImpl");
            FillMemory(m_secret, sizeof m_secret, 0xFF);
            return ResultFailure;
        }
        m_secretLength = static_cast<size_t>(n);
        return ResultOk;
    }

    int DeriveKey(uint32_t kdf, SymmetricKey *key) override
    {
        if (m_secretLength == 0 || !key)
            return ResultInvalidOperation;
        return DeriveSymmetricKey(kdf, m_secret, m_secretLength, key);
    }

private:
    int m_curve = 0;
    EC_KEY *m_ownKey = nullptr;
    EC_KEY *m_peerKey = nullptr;
    EC_POINT *m_peerPoint = nullptr;
    unsigned char m_secret[kMaxSecret] = {};
    size_t m_secretLength = 0;
};

static_assert(sizeof(ECDHImpl) <= ECDH::kImplSize, "ECDH storage too small");

} // namespace

// Placement new builds the object in m_impl without using the heap; the assertion above keeps it
// within that storage.
ECDH::ECDH() : m_pImpl(new (m_impl) ECDHImpl()) {}

ECDH::~ECDH()
{
    // Only the destructor runs, since delete would try to free storage that is part of this
    // object. Being virtual, it reaches ECDHImpl.
    m_pImpl->~ImplBase();
}

} // namespace crypto
} // namespace kivsrv
