/*
 * Encrypts and decrypts packets with AES-256 through OpenSSL, in CBC for a plain key and in GCM
 * for an authenticated one. The four operations check for a key and for the right mode, then meet
 * in run(). One context is kept from packet to packet, and run() sets the key up again when its
 * bytes change or CBC turns direction. A key must be given first, to the constructor or to Init.
 * There is no lock around the shared context, so one object must not be used by two threads at
 * once.
 */
#include "crypto/symmetriccipher.h"

#include <climits>
#include <cstring>
#include <new>

#include "crypto/crypto.h"
#include "crypto/cryptomodule.h"
#include "crypto/opensslapi.h"
#include "crypto/symmetrickey.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

namespace kivsrv {
namespace crypto {

namespace {

const char *const kContext = "crypto::SymmetricCipherImpl";
const size_t kBlock = 16;
// The IV length that OpenSSL assumes for GCM until it is told another.
const size_t kGcmDefaultIv = 12;

class SymmetricCipherImpl : public SymmetricCipher::ImplBase
{
public:
    // Init's result is dropped here: if it fails there is no context, and later operations get
    // ResultFailure from run(). Without a key they answer ResultInvalidOperation until Init
    // supplies one.
    explicit SymmetricCipherImpl(const SymmetricKey *key)
    {
        if (key)
            Init(key);
    }
    ~SymmetricCipherImpl() override { release(); }

    int Init(const SymmetricKey *key) override
    {
        release();
        m_key = key;
        // The mode is read from the key here and not again, so a key whose algorithm changes
        // variant needs another Init.
        m_authenticated = key && AlgorithmVariant(key->GetAlgorithm()) == VariantAuthenticated;
        if (!ModuleReady())
            return ResultFailure;
        return newContext();
    }

    int Encrypt(const void *in, size_t length, void *out, size_t *outLength, const void *iv,
                size_t ivLength) override
    {
        if (!m_key)
            return ResultInvalidOperation;
        if (m_authenticated)
            return ResultNotSupported;
        return run(1, in, length, out, outLength, iv, ivLength, nullptr, 0);
    }

    int Decrypt(const void *in, size_t length, void *out, size_t *outLength, const void *iv,
                size_t ivLength) override
    {
        if (!m_key)
            return ResultInvalidOperation;
        if (m_authenticated)
            return ResultNotSupported;
        return run(0, in, length, out, outLength, iv, ivLength, nullptr, 0);
    }

    int EncryptAead(const void *in, size_t length, void *out, size_t *outLength, const void *iv, size_t ivLength,
                    void *tag, size_t tagLength) override
    {
        if (!m_key)
            return ResultInvalidOperation;
        if (!m_authenticated)
            return ResultNotSupported;
        return run(1, in, length, out, outLength, iv, ivLength, tag, tagLength);
    }

    int DecryptAead(const void *in, size_t length, void *out, size_t *outLength, const void *iv, size_t ivLength,
                    const void *tag, size_t tagLength) override
    {
        if (!m_key)
            return ResultInvalidOperation;
        if (!m_authenticated)
            return ResultNotSupported;
        // run() has one tag parameter for both directions; when decrypting, the tag is input to
        // EVP_CTRL_GCM_SET_TAG and is not written.
        return run(0, in, length, out, outLength, iv, ivLength, const_cast<void *>(tag), tagLength);
    }

private:
    int fail(const char *message)
    {
        BREL_LOG(DebugLevelError, "crypto::SymmetricCipherImpl: %s", message);
        LogErrors(kContext);
        return ResultFailure;
    }

    int run(int encrypt, const void *in, size_t length, void *out, size_t *outLength, const void *iv,
            size_t ivLength, void *tag, size_t tagLength)
    {
        if (!m_context)
            return ResultFailure;
        // This sum may wrap for a huge length, but the limit below refuses such a length before
        // the sum is used. CBC wants a spare block in both directions: 100 bytes need a capacity
        // of 116, though encrypting them writes 112.
        const size_t needed = length + (m_authenticated ? 0 : kBlock);
        if (!outLength || length > static_cast<size_t>(INT_MAX) - kBlock || ivLength > static_cast<size_t>(INT_MAX)
            || tagLength > static_cast<size_t>(INT_MAX))
            return ResultInvalidSize;
        if (*outLength < needed)
            return ResultBufferTooSmall;
        // CBC reads exactly one block of IV, whatever the caller says.
        if ((!m_authenticated && ivLength != kBlock) || (m_authenticated && ivLength == 0) || !iv)
            return ResultInvalidSize;
        *outLength = 0;

        // The cipher and the key schedule are set up once per key; a packet
        // sets only its direction and IV (and the IV length when it changes).
        // CBC decrypts with a key schedule of its own: a change of direction
        // sets the key up again (GCM runs the cipher forwards both ways).
        if (!m_keyed || (!m_authenticated && m_keyedEncrypt != encrypt)
            || std::memcmp(m_keyedBytes, m_key->GetKeyData(), m_key->GetKeySize()) != 0) {
            // newContext() also clears m_keyed, so if the setup below fails the next call starts
            // it again.
            if (m_keyed && newContext() != ResultOk)
                return fail("EVP_CIPHER_CTX_new failed");
            const EVP_CIPHER *cipher = m_authenticated ? OSSL(EVP_aes_256_gcm)() : OSSL(EVP_aes_256_cbc)();
            if (OSSL(EVP_CipherInit_ex)(m_context, cipher, nullptr, m_key->GetKeyData(), nullptr, encrypt) != 1)
                return fail("EVP_CipherInit_ex[1] failed");
            std::memcpy(m_keyedBytes, m_key->GetKeyData(), m_key->GetKeySize());
            m_keyed = true;
            m_keyedEncrypt = encrypt;
            // Tracks what the fresh context assumes. A 12-byte GCM IV needs no control call; a
            // 16-byte one makes the call once, and later 16-byte IVs skip it.
            m_ivLength = m_authenticated ? kGcmDefaultIv : kBlock;
        }
        if (m_authenticated && ivLength != m_ivLength) {
            if (OSSL(EVP_CIPHER_CTX_ctrl)(m_context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLength), nullptr)
                != 1)
                return fail("EVP_CTRL_GCM_SET_IVLEN failed");
            m_ivLength = ivLength;
        }
        // Null cipher and key keep those already in the context; this starts a new message with
        // its IV and direction.
        if (OSSL(EVP_CipherInit_ex)(m_context, nullptr, nullptr, nullptr, static_cast<const unsigned char *>(iv),
                                    encrypt)
            != 1)
            return fail("EVP_CipherInit_ex[2] failed");

        unsigned char *dst = static_cast<unsigned char *>(out);
        int count = 0;
        if (OSSL(EVP_CipherUpdate)(m_context, dst, &count, static_cast<const unsigned char *>(in),
                                   static_cast<int>(length))
            != 1)
            return fail("EVP_CipherUpdate failed");
        // CBC may hold bytes back for the final step: encrypting 100 bytes writes 96 here and 16
        // there, and decrypting those 112 writes 96 here and 4 there.
        size_t total = static_cast<size_t>(count);

        // The expected tag must be set before the final step, which compares it.
        if (m_authenticated && !encrypt
            && OSSL(EVP_CIPHER_CTX_ctrl)(m_context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength), tag) != 1)
            return fail("EVP_CTRL_GCM_SET_TAG failed");

        count = 0;
        if (OSSL(EVP_CipherFinal_ex)(m_context, dst + total, &count) != 1) {
            fail("EVP_CipherFinal_ex failed");
            // GCM has already written plaintext to the output before the tag is checked; total
            // still counts just those bytes.
            if (m_authenticated && !encrypt) {
                // Nothing of a forged packet is handed out.
                ZeroMemory(out, total);
                return ResultGcmTagMismatch;
            }
            return ResultFailure;
        }
        total += static_cast<size_t>(count);

        if (m_authenticated && encrypt
            && OSSL(EVP_CIPHER_CTX_ctrl)(m_context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLength), tag) != 1)
            return fail("EVP_CTRL_GCM_GET_TAG failed");
        *outLength = total;
        return ResultOk;
    }

    // A context of its own for the key (the old one, if any, goes).
    int newContext()
    {
        release();
        if (OSSL(EVP_CIPHER_CTX_new)) {
            m_context = OSSL(EVP_CIPHER_CTX_new)();
        } else {
            // The address doubles as a marker: release() compares against it to choose between
            // cleanup and free.
            m_context = reinterpret_cast<EVP_CIPHER_CTX *>(m_block);
            OSSL(EVP_CIPHER_CTX_init)(m_context);
        }
        return m_context ? ResultOk : ResultFailure;
    }

    // Wipes the copied key bytes with or without a context. The fill of m_block comes last because
    // cleanup still needs the context stored there.
    void release()
    {
        ZeroMemory(m_keyedBytes, sizeof m_keyedBytes);
        m_keyed = false;
        if (!m_context)
            return;
        if (m_context == reinterpret_cast<EVP_CIPHER_CTX *>(m_block))
            OSSL(EVP_CIPHER_CTX_cleanup)(m_context);
        else
            OSSL(EVP_CIPHER_CTX_free)(m_context);
        m_context = nullptr;
        FillMemory(m_block, sizeof m_block, 0xFF);
    }

    const SymmetricKey *m_key = nullptr;
    bool m_authenticated = false;
    // The key bytes the context holds the schedule of: a key object changed
    // after Init is noticed and set up again.
    bool m_keyed = false;
    unsigned char m_keyedBytes[SymmetricKey::kMaxKeySize] = {};
    int m_keyedEncrypt = 1;
    size_t m_ivLength = 0;
    EVP_CIPHER_CTX *m_context = nullptr;
    // The context of libraries that only initialise caller storage.
    alignas(16) unsigned char m_block[256] = {};
};

// The implementation is constructed inside SymmetricCipher::m_impl, so fields added here may
// require a larger kImplSize.
static_assert(sizeof(SymmetricCipherImpl) <= SymmetricCipher::kImplSize, "SymmetricCipher storage too small");

} // namespace

SymmetricCipher::SymmetricCipher(const SymmetricKey *key) : m_pImpl(new (m_impl) SymmetricCipherImpl(key)) {}

SymmetricCipher::~SymmetricCipher()
{
    m_pImpl->~ImplBase();
}

} // namespace crypto
} // namespace kivsrv
