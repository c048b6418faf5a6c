#pragma once
// A NetSocket over bytes in memory, for the HTTP reply reader in tests and
// the fuzzer: reads come from the given reply (in pieces of at most
// `pieceSize` bytes per read, like a network that delivers little at a
// time), writes are kept, and the stream ends where the reply does.
#include "support/result.h"
#include "tls/netsocket.h"

#include <string>

namespace vektest {

class MemorySocket : public kivsrv::NetSocket::ImplBase
{
public:
    explicit MemorySocket(std::string reply = std::string(), size_t pieceSize = 0);

    // Observed by the test after the client took ownership.
    struct State
    {
        std::string reply;
        size_t position = 0;
        std::string written;
        int connects = 0;
        bool open = false;
    };
    State *state() { return &m_state; }

    bool IsOpen() const override { return m_state.open; }
    void Close() override { m_state.open = false; }
    int Connect(const char *host, uint32_t port, bool useTls, const kivsrv::crypto::PublicKeyContext *) override;
    int Read(void *buffer, size_t length, size_t *received) override;
    int ReadLine(char *buffer, size_t size, size_t *received) override;
    int ReadLine(kivsrv::CountedString *text) override;
    int Write(const void *data, size_t length) override;
    int WriteString(const char *text) override;
    int Flush() override { return m_state.open ? 0 : kivsrv::ResultNotConnected; }
    void SetTimeouts(const kivsrv::NetSocketTimeouts &) override {}

private:
    State m_state;
    size_t m_pieceSize;
};

} // namespace vektest
