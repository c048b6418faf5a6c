#pragma once
// OpenSSL writes to its socket with write(): a peer that has gone would raise
// SIGPIPE and end the process. While a guard lives, SIGPIPE is blocked on this
// thread; one raised meanwhile is taken off again before the mask returns, so
// the write simply fails with EPIPE.
#include <csignal>
#include <ctime>
#include <pthread.h>

namespace kivsrv {

class SigPipeGuard
{
public:
    SigPipeGuard()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        m_blocked = pthread_sigmask(SIG_BLOCK, &pipe, &m_old) == 0;
    }
    ~SigPipeGuard()
    {
        if (!m_blocked)
            return;
        if (!m_wasPending) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const struct timespec none = {0, 0};
            while (sigtimedwait(&pipe, nullptr, &none) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigPipeGuard(const SigPipeGuard &) = delete;
    SigPipeGuard &operator=(const SigPipeGuard &) = delete;

private:
    sigset_t m_old;
    bool m_blocked = false;
    bool m_wasPending = false;
};

} // namespace kivsrv
