#pragma once
// Fields of controller command packets beyond the channel's little-endian
// accessors: signed words, text fields and the header.
#include "channel/packet.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Wire {

inline int32_t readLeI32(const uint8_t *p)
{
    return static_cast<int32_t>(readLe32(p));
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
    writeLe16(p, length);
    writeLe16(p + 2, sequence);
    writeLe16(p + 4, command);
    writeLe16(p + 6, service);
}

} // namespace Wire
