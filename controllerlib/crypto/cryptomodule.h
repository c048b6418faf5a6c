#pragma once
// Process-wide state of the library's cryptography module (inside the crypto
// folder only).
#include <pthread.h>

namespace kivsrv {
namespace crypto {

struct ModuleState
{
    bool ready = false;
    pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    void *handle = nullptr; // the bound libssl; stays open for the process
};

ModuleState &Module();

// True once EnsureInitialized found the module ready; the objects refuse to
// touch OpenSSL before that.
inline bool ModuleReady() { return Module().ready; }

} // namespace crypto
} // namespace kivsrv
