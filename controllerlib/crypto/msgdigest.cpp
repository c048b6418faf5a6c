/*
 * Computes a digest or an HMAC over data fed in pieces, through whichever context functions the
 * bound OpenSSL offers. MsgDigest builds a MsgDigestImpl inside its own storage; the constructor
 * picks the method and starts one of two contexts, and Update and Finish use the one that is set.
 * The constructor returns no error: a failed start leaves both contexts null and the size 0, after
 * which Update does nothing and Finish fails. Finish ends the calculation, so the next one needs a
 * new object.
 */
#include "crypto/msgdigest.h"

#include <new>

#include "crypto/crypto.h"
#include "crypto/cryptomodule.h"
#include "crypto/opensslapi.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

namespace kivsrv {
namespace crypto {

namespace {

class MsgDigestImpl : public MsgDigest::ImplBase
{
public:
    MsgDigestImpl(uint32_t algorithm, const void *key, size_t keyLength)
    {
        if (!ModuleReady())
            return;
        // A key of length 0 counts as no key. A real key switches the identifier to its HMAC
        // variant: AlgSha512, 0x2000002, becomes 0x2000102, which is AlgHmacSha512.
        const bool hmac = key && keyLength > 0;
        if (hmac)
            algorithm = (algorithm & ~0xFF00u) | (VariantHmac << 8);
        const EVP_MD *md = GetDigestMethod(algorithm);
        if (!md) {
            BREL_LOG(DebugLevelError, "crypto::MsgDigestImpl: Invalid algorithm (0x%08X)", algorithm);
            return;
        }
        // Uses the name that belongs to the library's version, because checkRows lets the other
        // one be null.
        if (IsOpenSsl3OrLater()) {
            BREL_LOG(DebugLevelTrace, "crypto::MsgDigestImpl: Calling EVP_MD_get_size");
            m_size = static_cast<size_t>(OSSL(EVP_MD_get_size)(md));
        } else {
            BREL_LOG(DebugLevelTrace, "crypto::MsgDigestImpl: Calling EVP_MD_size");
            m_size = static_cast<size_t>(OSSL(EVP_MD_size)(md));
        }
        if (hmac)
            startHmac(md, key, keyLength);
        else
            startDigest(md);
        if (!m_mdContext && !m_hmacContext)
            m_size = 0;
    }

    ~MsgDigestImpl() override
    {
        if (m_mdContext) {
            if (OSSL(EVP_MD_CTX_free))
                OSSL(EVP_MD_CTX_free)(m_mdContext);
            else
                OSSL(EVP_MD_CTX_destroy)(m_mdContext);
        }
        if (m_hmacContext) {
            // The address tells how the context was made: one inside m_hmacBlock is only cleaned
            // up, while one from HMAC_CTX_new is freed by the library.
            if (m_hmacContext == reinterpret_cast<HMAC_CTX *>(m_hmacBlock))
                OSSL(HMAC_CTX_cleanup)(m_hmacContext);
            else
                OSSL(HMAC_CTX_free)(m_hmacContext);
        }
        FillMemory(m_hmacBlock, sizeof m_hmacBlock, 0xFF);
    }

    size_t GetSize() const override { return m_size; }

    void Update(const void *data, size_t length) override
    {
        if (m_hmacContext)
            OSSL(HMAC_Update)(m_hmacContext, static_cast<const unsigned char *>(data), length);
        else if (m_mdContext)
            OSSL(EVP_DigestUpdate)(m_mdContext, data, length);
    }

    int Finish(void *out, size_t outSize) override
    {
        // Tested before the context is touched, so the caller can repeat Finish with a larger
        // buffer after this answer.
        if (outSize < m_size) {
            BREL_LOG(DebugLevelError, "crypto::MsgDigestImpl::Finish: Buffer is too small (%lu < %lu)",
                     static_cast<unsigned long>(outSize), static_cast<unsigned long>(m_size));
            return ResultBufferTooSmall;
        }
        unsigned int written = 0;
        int ok = 0;
        if (m_hmacContext)
            ok = OSSL(HMAC_Final)(m_hmacContext, static_cast<unsigned char *>(out), &written);
        else if (m_mdContext)
            ok = OSSL(EVP_DigestFinal_ex)(m_mdContext, static_cast<unsigned char *>(out), &written);
        else
            return ResultFailure;
        if (ok != 1) {
            LogErrors("crypto::MsgDigestImpl");
            return ResultFailure;
        }
        return ResultOk;
    }

private:
    void startHmac(const EVP_MD *md, const void *key, size_t keyLength)
    {
        if (OSSL(HMAC_CTX_new)) {
            m_hmacContext = OSSL(HMAC_CTX_new)();
        } else {
            // The context now lives inside this object and the pointer leads back into it, so the
            // object must stay at its address.
            m_hmacContext = reinterpret_cast<HMAC_CTX *>(m_hmacBlock);
            OSSL(HMAC_CTX_init)(m_hmacContext);
        }
        if (m_hmacContext && OSSL(HMAC_Init_ex)(m_hmacContext, key, static_cast<int>(keyLength), md, nullptr) != 1) {
            BREL_LOG(DebugLevelError, "crypto::MsgDigestImpl: HMAC_Init_ex failed");
            LogErrors("crypto::MsgDigestImpl");
            if (m_hmacContext == reinterpret_cast<HMAC_CTX *>(m_hmacBlock))
                OSSL(HMAC_CTX_cleanup)(m_hmacContext);
            else
                OSSL(HMAC_CTX_free)(m_hmacContext);
            // Null after the release, so that the destructor does not release the context again
            // and Finish reports the failure.
            m_hmacContext = nullptr;
        }
    }

    void startDigest(const EVP_MD *md)
    {
        // Needs no further fallback, since checkRows has refused libraries that have neither pair
        // complete.
        m_mdContext = OSSL(EVP_MD_CTX_new) ? OSSL(EVP_MD_CTX_new)() : OSSL(EVP_MD_CTX_create)();
        if (m_mdContext && OSSL(EVP_DigestInit_ex)(m_mdContext, md, nullptr) != 1) {
            BREL_LOG(DebugLevelError, "crypto::MsgDigestImpl: EVP_DigestInit_ex failed");
            LogErrors("crypto::MsgDigestImpl");
            if (OSSL(EVP_MD_CTX_free))
                OSSL(EVP_MD_CTX_free)(m_mdContext);
            else
                OSSL(EVP_MD_CTX_destroy)(m_mdContext);
            m_mdContext = nullptr;
        }
    }

    // At most one of the two contexts is set, depending on whether a key was given.
    EVP_MD_CTX *m_mdContext = nullptr;
    HMAC_CTX *m_hmacContext = nullptr;
    size_t m_size = 0;
    // The context of libraries that only initialise caller storage.
    alignas(16) unsigned char m_hmacBlock[384] = {};
};

static_assert(sizeof(MsgDigestImpl) <= MsgDigest::kImplSize, "MsgDigest storage too small");

} // namespace

MsgDigest::MsgDigest(uint32_t algorithm, const void *key, size_t keyLength)
    : m_pImpl(new (m_impl) MsgDigestImpl(algorithm, key, keyLength))
{
}

MsgDigest::~MsgDigest()
{
    // The object was built in m_impl by placement new, so its destructor is called directly and no
    // memory is freed.
    m_pImpl->~ImplBase();
}

} // namespace crypto
} // namespace kivsrv
