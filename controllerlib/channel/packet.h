/*
 * Builds and takes apart integers one byte at a time, so the pointer needs no alignment; the
 * caller must make sure the bytes exist.
 */
#pragma once
// Little-endian field access in packets, whatever the host's byte order.
#include <cstdint>

inline uint16_t readLe16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t readLe32(const uint8_t *p)
{
    // Widened before shifting: as an int, a top byte of 0x80 or more would overflow at << 24.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void writeLe16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void writeLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint16_t packetLength(const uint8_t *p) { return readLe16(p); }
inline uint16_t packetSequence(const uint8_t *p) { return readLe16(p + 2); }
inline uint16_t packetCommand(const uint8_t *p) { return readLe16(p + 4); }
inline uint16_t packetService(const uint8_t *p) { return readLe16(p + 6); }
