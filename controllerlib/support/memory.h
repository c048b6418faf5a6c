#pragma once
// Allocation for the controller client library: these throw std::bad_alloc
// instead of answering null, so callers never test for a failed allocation.
#include <cstddef>
#include <pthread.h>

namespace kivsrv {

void *MemAlloc(size_t size);
void *MemCalloc(size_t count, size_t size);
void *MemRealloc(void *block, size_t size);
void MemFree(void *block);
[[noreturn]] void ThrowBadAlloc();

// Sees every block MemFree releases (with its usable size) just before it
// goes back to the allocator; null switches it off. For checks that no
// secret outlives its use in freed memory.
using FreeWatcher = void (*)(const void *block, size_t size, void *context);
void SetFreeWatcher(FreeWatcher watcher, void *context);

// Sets every byte to 0 in a way the compiler may not drop as a dead store, so
// it is safe for wiping secrets.
void ZeroMemory(void *block, size_t size);
// Same guarantee, with any byte value (the 0xFF overwrites of plain copies).
void FillMemory(void *block, size_t size, unsigned char value);

// A MemAlloc'd copy of a C text; a null text gives an empty one.
char *CopyText(const char *text);
// Overwrites every character with 0xFF and frees the text; null is fine.
void WipeText(char *text);

int RunOnce(pthread_once_t *control, void (*routine)());

} // namespace kivsrv
