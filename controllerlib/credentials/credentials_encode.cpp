/*
 * Turns a text into its encoded form and back. Encoding lays out the text, four check bytes (low
 * byte first) and four key bytes in one buffer, XORs the first two parts with the key and
 * Base64-encodes all of it. Decoding runs those steps backwards and compares the stored check with
 * one computed anew. Both directions zero their work buffer before freeing it, since it holds the
 * plain text.
 */
#include "credentials/credentials.h"

#include "support/base64.h"
#include "support/memory.h"

#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace kivsrv {

namespace {

// Written down in PROTOCOL.md; changing them makes every stored encoded text unreadable.
constexpr uint32_t kCheckSeed = 0x811C9DC5u;
constexpr uint32_t kCheckMultiplier = 0x01000193u;

// Wraps modulo 2^32. An empty range gives the seed; "a" (0x61) gives 0x050C5D1F + 0x61 =
// 0x050C5D80.
uint32_t checkValue(const uint8_t *bytes, size_t length)
{
    uint32_t value = kCheckSeed;
    for (size_t i = 0; i < length; ++i)
        value = value * kCheckMultiplier + bytes[i];
    return value;
}

uint8_t nonZeroRandomByte()
{
    // Zero is drawn again: XOR with a zero key byte would leave every fourth byte readable.
    for (;;) {
        uint8_t b = 0;
        if (::getrandom(&b, 1, 0) != 1)
            b = uint8_t(std::rand());
        if (b)
            return b;
    }
}

// From the last check byte back to the first text byte, key bytes 0,1,2,3,0,...
void applyKey(uint8_t *bytes, size_t textLength, const uint8_t key[4])
{
    // XOR undoes itself, so encoding and decoding share this walk. For two characters last is 5:
    // key byte 0 meets index 5, and key byte 1 meets index 0 (j = 5).
    const size_t last = textLength + 3;
    for (size_t j = 0; j <= last; ++j)
        bytes[last - j] ^= key[j % 4];
}

} // namespace

char *EncodeCredentialText(const char *text)
{
    if (!text || !*text)
        return nullptr;
    const size_t n = std::strlen(text);
    uint8_t *buffer = static_cast<uint8_t *>(MemAlloc(n + 8));
    std::memcpy(buffer, text, n);
    const uint32_t check = checkValue(buffer, n);
    for (int i = 0; i < 4; ++i)
        buffer[n + i] = uint8_t(check >> (8 * i));
    for (int i = 0; i < 4; ++i)
        buffer[n + 4 + i] = nonZeroRandomByte();
    // The walk ends at index n + 3, so the key behind it is not altered while in use.
    applyKey(buffer, n, buffer + n + 4);
    char *encoded = Base64Encode(buffer, n + 8);
    ZeroMemory(buffer, n + 8);
    MemFree(buffer);
    return encoded;
}

char *DecodeCredentialText(const char *text)
{
    if (!text)
        return nullptr;
    size_t length = 0;
    uint8_t *bytes = Base64Decode(text, std::strlen(text), &length);
    if (!bytes)
        return nullptr;
    char *plain = nullptr;
    if (length >= 8) {
        const size_t n = length - 8;
        uint8_t key[4];
        std::memcpy(key, bytes + n + 4, 4);
        applyKey(bytes, n, key);
        const uint32_t stored = uint32_t(bytes[n]) | (uint32_t(bytes[n + 1]) << 8) |
                                (uint32_t(bytes[n + 2]) << 16) | (uint32_t(bytes[n + 3]) << 24);
        ZeroMemory(bytes + n, 8);
        // A text with a zero byte inside would come back cut short.
        if (checkValue(bytes, n) == stored && std::memchr(bytes, 0, n) == nullptr) {
            plain = static_cast<char *>(MemAlloc(n + 1));
            std::memcpy(plain, bytes, n);
            plain[n] = 0;
        }
    }
    ZeroMemory(bytes, length);
    MemFree(bytes);
    return plain;
}

} // namespace kivsrv
