#pragma once
// The OpenSSL implementation of NetSocket: a buffering BIO in front of a
// connect BIO (plain TCP) or an SSL-connect BIO. The connection runs
// non-blocking underneath; each operation waits for its socket with the
// library clock until its deadline.
#include "crypto/opensslapi.h"
#include "tls/netsocket.h"

namespace kivsrv {

class NetSocketImpl_OpenSSL : public NetSocket::ImplBase
{
public:
    NetSocketImpl_OpenSSL();
    ~NetSocketImpl_OpenSSL() override;
    NetSocketImpl_OpenSSL(const NetSocketImpl_OpenSSL &) = delete;
    NetSocketImpl_OpenSSL &operator=(const NetSocketImpl_OpenSSL &) = delete;

    bool IsOpen() const override { return m_chain != nullptr; }
    void Close() override;
    int Connect(const char *host, uint32_t port, bool useTls,
                const crypto::PublicKeyContext *clientCertificate) override;
    int Read(void *buffer, size_t length, size_t *received) override;
    int ReadToEnd(void *buffer, size_t length, size_t *received) override;
    int ReadLine(char *buffer, size_t size, size_t *received) override;
    int ReadLine(CountedString *text) override;
    int Write(const void *data, size_t length) override;
    int WriteString(const char *text) override;
    int Flush() override;
    void SetTimeouts(const NetSocketTimeouts &timeouts) override { m_timeouts = timeouts; }

    // The trust the server certificate is checked against: OpenSSL's default
    // locations and, when present, the controller CA files.
    static int LoadTrust(SSL_CTX *context);

private:
    int createContext();
    int expectPeer(const char *host);
    int connectChain(uint64_t deadline);
    int verifyPeer();
    // Waits until the chain's last retry can go on; false at the deadline.
    bool waitForRetry(uint64_t deadline);
    int socketFd() const;
    int readBytes(void *buffer, size_t length, size_t *received, bool endWithoutNotify);
    // The failed read met the end of the connection without a close notice
    // (the error is taken off the queue then).
    bool takeEndWithoutNotify();

    bool m_ready = false;
    bool m_tls = false;
    SSL_CTX *m_context = nullptr;
    BIO *m_chain = nullptr; // the buffering BIO at its head
    SSL *m_ssl = nullptr;   // borrowed from the chain
    NetSocketTimeouts m_timeouts;
};

} // namespace kivsrv
