#pragma once
// The controller client library's cryptography over run-time bound OpenSSL:
// module start, random bytes, one-shot digests, key derivation and the
// error-queue log. The objects (MsgDigest, SymmetricKey, SymmetricCipher, ECDH,
// PublicKeyContext) have headers of their own.
#include <cstddef>
#include <cstdint>

struct evp_md_st;

namespace kivsrv {
namespace crypto {

// Algorithm identifiers: (size in bits << 16) | (variant << 8) | family.
enum Algorithm : uint32_t {
    AlgMd5 = 0x800001,
    AlgSha1 = 0xa00002,
    AlgSha256 = 0x1000002,
    AlgSha384 = 0x1800002,
    AlgSha512 = 0x2000002,
    AlgHmacSha1 = 0xa00102,
    AlgHmacSha256 = 0x1000102,
    AlgHmacSha384 = 0x1800102,
    AlgHmacSha512 = 0x2000102,
    AlgAes256Cbc = 0x1000003,
    AlgAes256Gcm = 0x1000203,
    AlgRsa1024 = 0x4000004,
    AlgRsa2048 = 0x8000004,
    AlgRsa4096 = 0x10000004,
    AlgRsaPss = 0x104,
    AlgEcP384 = 0x1808005,
    AlgEcdhP384 = 0x1808006,
    AlgEcdsa = 7,
    KdfSecretPrefix = 0x108, // the shared secret's leading bytes
    KdfChannel = 0x208,      // the host channel's key derivation
};

// The family and variant bytes of an identifier.
inline uint32_t AlgorithmFamily(uint32_t id) { return id & 0xFF; }
inline uint32_t AlgorithmVariant(uint32_t id) { return (id >> 8) & 0xFF; }
const uint32_t VariantHmac = 1;
const uint32_t VariantAuthenticated = 2;

// Runs InitializeModule once per process; 0 when the module is ready, else -1.
int EnsureInitialized();
// Clears the module state, creates its mutex and runs Initialize.
void InitializeModule();
// Finds libssl ("libssl.so", else the candidates of `/sbin/ldconfig -p`, the
// highest version first) and binds the entry-point table.
bool Initialize();

// RAND_bytes under the module mutex; 0 or -1 (also when the module is not ready).
int RandomBytes(void *buffer, size_t length);
// A digest, or an HMAC when a key is given, of one block of data.
int CalculateDigest(uint32_t algorithm, const void *data, size_t length, void *out, size_t outSize,
                    const void *key = nullptr, size_t keyLength = 0);
// "openssl".
const char *GetProviderName();
// Drains the OpenSSL error queue of this thread into the debug log as
// "<context>: <error text>".
void LogErrors(const char *context);

// The OpenSSL digest method for SHA-1/256/384/512 and their HMAC variants;
// null for anything else.
const evp_md_st *GetDigestMethod(uint32_t algorithm);

class SymmetricKey;
// Derives the key object's key size of bytes from a shared secret and sets them
// as its key. 0, or the code of DeriveKeyBytes.
int DeriveSymmetricKey(uint32_t kdf, const void *secret, size_t secretLength, SymmetricKey *key);
// KdfSecretPrefix: the leading bytes of the secret. KdfChannel: the channel KDF
// (32 bytes only, else -17). Any other kdf: -19.
int DeriveKeyBytes(uint32_t kdf, const void *secret, size_t secretLength, void *out, size_t outLength);

// The channel KDF's fixed label and context (shared with the controller).
extern const char kChannelKdfLabel[8];
extern const char kChannelKdfContext[14];

} // namespace crypto
} // namespace kivsrv
