/*
 * Wraps the C allocator so that failure arrives as an exception, and shows each non-null block to
 * an optional watcher before it is freed. CopyText and WipeText build on these wrappers: WipeText
 * overwrites first and frees through MemFree, so the watcher meets the characters already
 * overwritten.
 */
#include "support/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace kivsrv {
namespace {

std::atomic<FreeWatcher> g_freeWatcher{nullptr};
void *g_freeWatcherContext = nullptr;

} // namespace

void SetFreeWatcher(FreeWatcher watcher, void *context)
{
    g_freeWatcherContext = context;
    g_freeWatcher.store(watcher);
}

void ThrowBadAlloc()
{
    throw std::bad_alloc();
}

void *MemAlloc(size_t size)
{
    // malloc(0) may answer null without having failed; asking for one byte keeps null a sure sign
    // of failure.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        ThrowBadAlloc();
    return p;
}

void *MemCalloc(size_t count, size_t size)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        ThrowBadAlloc();
    return p;
}

void *MemRealloc(void *block, size_t size)
{
    // On failure realloc leaves the old block allocated, so the caller still owns it when the
    // exception arrives.
    void *p = std::realloc(block, size ? size : 1);
    if (!p)
        ThrowBadAlloc();
    return p;
}

void MemFree(void *block)
{
    if (!block)
        return;
    // The watcher has to run before free, while the block may still be read. The usable size can
    // exceed the size asked for.
    if (const FreeWatcher watcher = g_freeWatcher.load(std::memory_order_relaxed))
        watcher(block, malloc_usable_size(block), g_freeWatcherContext);
    std::free(block);
}

void ZeroMemory(void *block, size_t size)
{
    FillMemory(block, size, 0);
}

void FillMemory(void *block, size_t size, unsigned char value)
{
    if (!block || !size)
        return;
    // Writes through a volatile pointer are observable behaviour: the
    // optimiser keeps them even when the block is freed right after.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(block);
    for (size_t i = 0; i < size; ++i)
        p[i] = value;
    // The empty assembly takes the address and declares memory as touched, so the compiler must
    // assume the stored bytes are used here.
    __asm__ __volatile__("" : : "r"(block) : "memory");
}

char *CopyText(const char *text)
{
    if (!text)
        text = "";
    const size_t n = std::strlen(text);
    char *copy = static_cast<char *>(MemAlloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

void WipeText(char *text)
{
    if (!text)
        return;
    FillMemory(text, std::strlen(text), 0xFF);
    MemFree(text);
}

int RunOnce(pthread_once_t *control, void (*routine)())
{
    return pthread_once(control, routine);
}

} // namespace kivsrv
