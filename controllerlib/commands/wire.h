#pragma once
// Little-endian fields of controller packets, read and written byte by byte so
// neither alignment nor host order matters.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Wire {

inline uint16_t GetU16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t GetU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline int32_t GetI32(const uint8_t *p)
{
    return static_cast<int32_t>(GetU32(p));
}

inline void PutU16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A NUL-terminated, zero-padded text field of `width` bytes: at most
// width - 1 characters of `text` (null counts as empty).
inline void PutText(uint8_t *p, size_t width, const char *text)
{
    std::memset(p, 0, width);
    if (!text || width == 0)
        return;
    size_t n = 0;
    while (n + 1 < width && text[n] != '\0')
        ++n;
    std::memcpy(p, text, n);
}

// Packet header: length, sequence, command, service word.
inline void PutHeader(uint8_t *p, uint16_t length, uint16_t sequence, uint16_t command, uint16_t service)
{
    PutU16(p, length);
    PutU16(p + 2, sequence);
    PutU16(p + 4, command);
    PutU16(p + 6, service);
}

} // namespace Wire
