#pragma once
// Growable byte buffer of the controller client library, also the array behind
// lists of fixed-size entries. Capacity 0 means nothing is owned: the data is
// borrowed (or absent) and any growth copies it into owned storage.
#include <cstddef>
#include <cstdint>

namespace kivsrv {

struct Buffer
{
    uint8_t *data;
    size_t size;
    size_t capacity;

    Buffer() noexcept : data(nullptr), size(0), capacity(0) {}
    Buffer(const void *bytes, size_t count);
    Buffer(const Buffer &other);
    Buffer(Buffer &&other) noexcept;
    Buffer &operator=(const Buffer &other);
    Buffer &operator=(Buffer &&other) noexcept;
    ~Buffer();
};

// Capacity a reservation of n bytes gets: n (exact) or the next power of two
// above n, with anything below 64 taken up to the smallest of 16, 32, 48 and
// 64 that is larger than n.
size_t BufferCapacityFor(size_t n, bool exact);

void BufferInit(Buffer *buffer);
void BufferFree(Buffer *buffer);
// Takes ownership of a MemAlloc'd block; a null block with a size throws.
void BufferAttach(Buffer *buffer, void *block, size_t size);
// Points at bytes it does not own (capacity 0).
void BufferBorrow(Buffer *buffer, const void *bytes, size_t size);
void BufferReserve(Buffer *buffer, size_t n, bool exact = false);
void BufferResize(Buffer *buffer, size_t n, bool exact = false);
void BufferInitSized(Buffer *buffer, size_t n);
void BufferAssign(Buffer *buffer, const void *bytes, size_t n);
void BufferAppend(Buffer *buffer, const void *bytes, size_t n);
void BufferMakeOwned(Buffer *buffer);
void BufferShrink(Buffer *buffer);
// Grows by n and moves the tail so that n bytes are free at the position.
void BufferInsertGap(Buffer *buffer, size_t position, size_t n);
void BufferErase(Buffer *buffer, size_t position, size_t n);
// Swaps the adjacent ranges [first, middle) and [middle, last).
void RotateBytes(uint8_t *first, uint8_t *middle, uint8_t *last);

} // namespace kivsrv
