/*
 * Implements a growable byte block that either owns its memory or merely borrows someone else's. A
 * non-zero capacity marks ownership, and the functions here decide by it whether to free,
 * reallocate or copy. Growth runs through BufferReserve, which turns borrowed bytes into an owned
 * copy before anything is written. The constructors and assignments of the class are thin layers
 * over the free functions, which expect an initialised buffer, except for BufferInit and
 * BufferInitSized, which set one up.
 */
#include "support/buffer.h"

#include "support/memory.h"

#include <cstring>
#include <initializer_list>

namespace kivsrv {

// Below 64 the result is the next step strictly above the size, so 0 gives 16 and an exact 16
// gives 32. From 64 on, an exact request is kept as it is, while the other mode takes the next
// higher power of two: 64 gives 128, 100 gives 128.
size_t BufferCapacityFor(size_t n, bool exact)
{
    size_t cap = n;
    if (!exact) {
        cap = 1;
        while (cap <= n) {
            // Doubling past this point would shift the top bit out to zero and the loop would
            // never end.
            if (cap > (SIZE_MAX >> 1))
                ThrowBadAlloc();
            cap <<= 1;
        }
    }
    if (cap < 64) {
        for (size_t step : {size_t(16), size_t(32), size_t(48), size_t(64)})
            if (step > n)
                return step;
    }
    return cap;
}

Buffer::Buffer(const void *bytes, size_t count) : Buffer()
{
    BufferAssign(this, bytes, count);
}

// The copy owns its bytes even when the source only borrows them.
Buffer::Buffer(const Buffer &other) : Buffer()
{
    BufferAssign(this, other.data, other.size);
}

// Ownership moves with the capacity. The source is reset without freeing, otherwise both
// destructors would release the same block.
Buffer::Buffer(Buffer &&other) noexcept : data(other.data), size(other.size), capacity(other.capacity)
{
    BufferInit(&other);
}

Buffer &Buffer::operator=(const Buffer &other)
{
    if (this != &other) {
        // The copy is finished before the old content is released, so an allocation that throws
        // leaves this buffer unchanged.
        Buffer copy(other);
        *this = static_cast<Buffer &&>(copy);
    }
    return *this;
}

Buffer &Buffer::operator=(Buffer &&other) noexcept
{
    if (this != &other) {
        BufferFree(this);
        data = other.data;
        size = other.size;
        capacity = other.capacity;
        BufferInit(&other);
    }
    return *this;
}

Buffer::~Buffer()
{
    BufferFree(this);
}

void BufferInit(Buffer *buffer)
{
    buffer->data = nullptr;
    buffer->size = 0;
    buffer->capacity = 0;
}

void BufferFree(Buffer *buffer)
{
    // Borrowed bytes have capacity 0 and are only forgotten, never freed.
    if (buffer->capacity)
        MemFree(buffer->data);
    BufferInit(buffer);
}

// Takes over the block, which must come from the MemAlloc family because BufferFree later passes
// it to MemFree. The null check runs before the old content is released.
void BufferAttach(Buffer *buffer, void *block, size_t size)
{
    if (!block && size)
        ThrowBadAlloc();
    BufferFree(buffer);
    buffer->data = static_cast<uint8_t *>(block);
    buffer->size = size;
    buffer->capacity = block ? size : 0;
}

// The bytes must outlive the borrowing, as only the pointer is kept. Dropping const is tolerable
// because capacity stays 0, which makes the resizing functions copy before they write.
void BufferBorrow(Buffer *buffer, const void *bytes, size_t size)
{
    BufferFree(buffer);
    buffer->data = static_cast<uint8_t *>(const_cast<void *>(bytes));
    buffer->size = bytes ? size : 0;
}

void BufferReserve(Buffer *buffer, size_t n, bool exact)
{
    // A capacity of 0 does not pass even for n = 0, so after this call the buffer owns a block.
    if (buffer->capacity >= n && buffer->capacity)
        return;
    const size_t cap = BufferCapacityFor(n, exact);
    if (buffer->capacity) {
        buffer->data = static_cast<uint8_t *>(MemRealloc(buffer->data, cap));
    } else {
        uint8_t *fresh = static_cast<uint8_t *>(MemAlloc(cap));
        // Only the borrowed bytes themselves are read, never past them.
        const size_t keep = buffer->size < cap ? buffer->size : cap;
        if (keep && buffer->data)
            std::memcpy(fresh, buffer->data, keep);
        buffer->data = fresh;
        buffer->size = keep;
    }
    buffer->capacity = cap;
}

// Bytes gained by growing are left uninitialised; the caller has to fill them.
void BufferResize(Buffer *buffer, size_t n, bool exact)
{
    BufferReserve(buffer, n, exact);
    buffer->size = n;
}

// For raw storage: whatever the fields held before is overwritten and not freed.
void BufferInitSized(Buffer *buffer, size_t n)
{
    BufferInit(buffer);
    BufferResize(buffer, n, true);
}

void BufferAssign(Buffer *buffer, const void *bytes, size_t n)
{
    // The source may lie inside this buffer's own block, which the resize could move or free. It
    // is copied out first; the temporary owns nothing yet, so its own assign does not come back
    // into this branch.
    if (buffer->capacity && bytes >= buffer->data && bytes < buffer->data + buffer->capacity) {
        Buffer copy(bytes, n);
        *buffer = static_cast<Buffer &&>(copy);
        return;
    }
    if (!buffer->capacity)
        BufferInit(buffer); // forget borrowed bytes rather than copy them
    BufferResize(buffer, n, true);
    if (n)
        std::memcpy(buffer->data, bytes, n);
}

void BufferAppend(Buffer *buffer, const void *bytes, size_t n)
{
    if (!n)
        return;
    // Same overlap case as in BufferAssign: growing may move the block and leave `bytes` dangling,
    // so the call is repeated with a separate copy.
    if (buffer->capacity && bytes >= buffer->data && bytes < buffer->data + buffer->capacity) {
        Buffer copy(bytes, n);
        BufferAppend(buffer, copy.data, copy.size);
        return;
    }
    const size_t at = buffer->size;
    BufferResize(buffer, at + n);
    std::memcpy(buffer->data + at, bytes, n);
}

void BufferMakeOwned(Buffer *buffer)
{
    if (!buffer->capacity && buffer->size)
        BufferReserve(buffer, buffer->size, true);
}

void BufferShrink(Buffer *buffer)
{
    if (!buffer->capacity)
        return;
    if (buffer->size == 0) {
        BufferFree(buffer);
        return;
    }
    buffer->data = static_cast<uint8_t *>(MemRealloc(buffer->data, buffer->size));
    buffer->capacity = buffer->size;
}

// A position past the end is pulled back to the end. The gap keeps whatever bytes were there, so
// the caller must write all n of them.
void BufferInsertGap(Buffer *buffer, size_t position, size_t n)
{
    if (position > buffer->size)
        position = buffer->size;
    const size_t tail = buffer->size - position;
    BufferResize(buffer, buffer->size + n);
    if (tail && n)
        std::memmove(buffer->data + position + n, buffer->data + position, tail);
}

void BufferErase(Buffer *buffer, size_t position, size_t n)
{
    if (position >= buffer->size || !n)
        return;
    // The count is cut to what follows the position, compared by subtraction so that position + n
    // cannot overflow.
    if (n > buffer->size - position)
        n = buffer->size - position;
    // The move below writes into the block, so borrowed bytes have to become an own copy first.
    BufferMakeOwned(buffer);
    std::memmove(buffer->data + position, buffer->data + position + n, buffer->size - position - n);
    buffer->size -= n;
}

// Swaps two neighbouring ranges, keeping the order within each: "ABcde" split after "AB" becomes
// "cdeAB". Only the shorter range goes to temporary memory; the longer one is shifted with memmove
// because its old and new places may overlap.
void RotateBytes(uint8_t *first, uint8_t *middle, uint8_t *last)
{
    const size_t left = size_t(middle - first);
    const size_t right = size_t(last - middle);
    if (!left || !right)
        return;
    if (left <= right) {
        uint8_t *tmp = static_cast<uint8_t *>(MemAlloc(left));
        std::memcpy(tmp, first, left);
        std::memmove(first, middle, right);
        std::memcpy(first + right, tmp, left);
        MemFree(tmp);
    } else {
        uint8_t *tmp = static_cast<uint8_t *>(MemAlloc(right));
        std::memcpy(tmp, middle, right);
        std::memmove(first + right, first, left);
        std::memcpy(first, tmp, right);
        MemFree(tmp);
    }
}

} // namespace kivsrv
