#pragma once
// The client socket of the HTTP client: TCP, with TLS on port 443 or when
// asked, line and block reads, text and block writes. Every wait is bounded
// (connect with handshake, and each read, write or flush on its own) and goes
// through the library clock, so a silent server cannot hold a thread for ever.
#include "support/countedstring.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivsrv {
namespace crypto {
class PublicKeyContext;
}

struct NetSocketTimeouts
{
    uint32_t connectMs = 10000; // TCP connect and TLS handshake together (-7 after it)
    uint32_t ioMs = 60000;      // one read, write or flush (-13 after it)
};

// At most this many characters (the line end included) come back from one
// ReadLine into a text; a longer line arrives in pieces.
constexpr size_t kNetSocketLineMax = 4095;

class NetSocket
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual bool IsOpen() const = 0;
        virtual void Close() = 0;
        // 0; -4 module not ready; -20 already connected; -2 empty host or port
        // 0; -1 no context or BIO; -7 no connection or handshake in time;
        // -27 the server certificate did not verify or is for another name.
        virtual int Connect(const char *host, uint32_t port, bool useTls,
                            const crypto::PublicKeyContext *clientCertificate) = 0;
        // Up to `length` bytes: fewer only when the stream ends. -13 on failure.
        virtual int Read(void *buffer, size_t length, size_t *received) = 0;
        // As Read, for a body that ends with the connection: a TLS peer that
        // closes without its close notice ends the stream here too (the
        // body has no length that a cut could fall short of).
        virtual int ReadToEnd(void *buffer, size_t length, size_t *received) { return Read(buffer, length, received); }
        // One line (at most size - 1 bytes, the line end included), NUL-ended.
        virtual int ReadLine(char *buffer, size_t size, size_t *received) = 0;
        // One line of at most kNetSocketLineMax bytes; empty at the stream's end.
        virtual int ReadLine(CountedString *text) = 0;
        virtual int Write(const void *data, size_t length) = 0;
        virtual int WriteString(const char *text) = 0;
        virtual int Flush() = 0;
        virtual void SetTimeouts(const NetSocketTimeouts &timeouts) = 0;
    };

    // The OpenSSL socket.
    static std::unique_ptr<ImplBase> Create();
};

} // namespace kivsrv
