// Random bytes, one-shot digests, key derivation and the error-queue log.
#include "crypto/crypto.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/cryptomodule.h"
#include "crypto/msgdigest.h"
#include "crypto/opensslapi.h"
#include "crypto/symmetrickey.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

namespace kivsrv {
namespace crypto {

// The channel protocol's fixed texts (ASCII, no terminator).
const char kChannelKdfLabel[8] = {'A', 'R', 'O', '-', 'P', 'A', 'S', 'K'};
// The array bounds equal the character counts, so sizeof gives the text lengths, 8 and 14, that
// DeriveKeyBytes builds its input from. A change to either text gives keys that no longer match
// the controller's.
const char kChannelKdfContext[14] = {'s', 'e', 's', 's', 'i', 'o', 'n', '-', 'k', 'e', 'y', '-', 'v', '1'};

int RandomBytes(void *buffer, size_t length)
{
    // Readiness is tested before the lock because InitializeModule creates the mutex. RAND_bytes
    // takes its length as an int, so a size above INT_MAX would not survive the cast.
    if (!ModuleReady() || length > static_cast<size_t>(INT_MAX))
        return ResultFailure;
    pthread_mutex_lock(&Module().mutex);
    const int rc = OSSL(RAND_bytes)(static_cast<unsigned char *>(buffer), static_cast<int>(length));
    pthread_mutex_unlock(&Module().mutex);
    return rc == 1 ? ResultOk : ResultFailure;
}

int CalculateDigest(uint32_t algorithm, const void *data, size_t length, void *out, size_t outSize, const void *key,
                    size_t keyLength)
{
    if (!ModuleReady())
        return ResultFailure;
    // Set-up errors surface in Finish: a refused algorithm leaves the object without a context,
    // and Finish then fails. A null or empty key gives a plain digest, even for an HMAC
    // identifier.
    MsgDigest digest(algorithm, key, keyLength);
    digest.Update(data, length);
    return digest.Finish(out, outSize);
}

const char *GetProviderName()
{
    return "openssl";
}

void LogErrors(const char *context)
{
    if (!OSSL(ERR_get_error))
        return;
    char text[512];
    // Each call removes the oldest entry and 0 means the queue is empty, so these errors cannot
    // turn up again under a later context.
    for (unsigned long e = OSSL(ERR_get_error)(); e != 0; e = OSSL(ERR_get_error)()) {
        OSSL(ERR_error_string_n)(e, text, sizeof text);
        BREL_LOG(DebugLevelError, "%s: %s", context, text);
    }
}

const evp_md_st *GetDigestMethod(uint32_t algorithm)
{
    if (!OSSL(EVP_sha512))
        return nullptr;
    switch (algorithm) {
    case AlgSha384:
    case AlgHmacSha384:
        return OSSL(EVP_sha384)();
    case AlgSha512:
    case AlgHmacSha512:
        return OSSL(EVP_sha512)();
    case AlgSha256:
    case AlgHmacSha256:
        return OSSL(EVP_sha256)();
    case AlgSha1:
    case AlgHmacSha1:
        return OSSL(EVP_sha1)();
    default:
        return nullptr;
    }
}

int DeriveSymmetricKey(uint32_t kdf, const void *secret, size_t secretLength, SymmetricKey *key)
{
    unsigned char block[SymmetricKey::kMaxKeySize];
    // The size is limited to the local block. If the derivation fails, SetKey is not called; on
    // both paths the block is overwritten, as it may hold key bytes.
    const size_t size = std::min(key->GetKeySize(), sizeof block);
    int rc = DeriveKeyBytes(kdf, secret, secretLength, block, size);
    if (rc == ResultOk)
        rc = key->SetKey(block);
    FillMemory(block, sizeof block, 0xFF);
    return rc;
}

int DeriveKeyBytes(uint32_t kdf, const void *secret, size_t secretLength, void *out, size_t outLength)
{
    // Because of this, a failed derivation leaves zeros, and a short secret is padded: 20 secret
    // bytes for a 32-byte output are followed by 12 zeros.
    ZeroMemory(out, outLength);
    if (kdf == KdfSecretPrefix) {
        std::memcpy(out, secret, std::min(outLength, secretLength));
        return ResultOk;
    }
    if (kdf != KdfChannel)
        return ResultInvalidAlgorithm;
    if (outLength != 32)
        return ResultInvalidSize;

    // The HMAC key: SHA-384 of the secret, zero-padded to 64 bytes.
    unsigned char hmacKey[64] = {};
    unsigned char mac[64];
    // SHA-384 fills 48 of the 64 bytes; the other 16 stay zero and still belong to the key, which
    // is passed below at its full length.
    int rc = CalculateDigest(AlgSha384, secret, secretLength, hmacKey, sizeof hmacKey);
    if (rc == ResultOk) {
        // counter (1) | label | 0 | context | output bits (512), little-endian words.
        unsigned char input[4 + sizeof kChannelKdfLabel + 1 + sizeof kChannelKdfContext + 4] = {1, 0, 0, 0};
        size_t at = 4;
        std::memcpy(input + at, kChannelKdfLabel, sizeof kChannelKdfLabel);
        at += sizeof kChannelKdfLabel;
        input[at++] = 0;
        std::memcpy(input + at, kChannelKdfContext, sizeof kChannelKdfContext);
        at += sizeof kChannelKdfContext;
        // 512 is 0x200, hence 00 02 00 00. It counts the whole HMAC output of 64 bytes, although
        // only the first 32 are kept.
        const unsigned char bits[4] = {0x00, 0x02, 0x00, 0x00};
        std::memcpy(input + at, bits, sizeof bits);
        static_assert(sizeof input == 31, "the KDF input is 31 bytes");
        rc = CalculateDigest(AlgHmacSha512, input, sizeof input, mac, sizeof mac, hmacKey, sizeof hmacKey);
        if (rc == ResultOk)
            std::memcpy(out, mac, 32);
    }
    FillMemory(hmacKey, sizeof hmacKey, 0xFF);
    FillMemory(mac, sizeof mac, 0xFF);
    return rc;
}

} // namespace crypto
} // namespace kivsrv
