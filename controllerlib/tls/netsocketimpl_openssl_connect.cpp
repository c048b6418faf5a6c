/*
 * Opens the connection of the OpenSSL socket and holds the retry wait that reads, writes and
 * flushes use too. Connect builds a BIO chain, for TLS on a fresh context and with the expected
 * peer set, then connectChain drives it to completion and verifyPeer takes a last look at the
 * certificate. One deadline, fixed at the start, bounds the waits of connect and handshake
 * together. A failure once m_chain is set ends in Close(), so Connect leaves either a finished
 * connection or no chain. The context outlives Close() until the next TLS Connect or the
 * destructor frees it.
 */
#include "tls/netsocketimpl_openssl.h"

#include "crypto/crypto.h"
#include "crypto/publickeycontext.h"
#include "support/debuglog.h"
#include "support/libclock.h"
#include "support/result.h"
#include "support/url.h"
#include "tls/sigpipeguard.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace kivsrv {
namespace {

const char kCipherList[] = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";
const uint64_t kContextOptions = 0x3020000; // no SSLv2, no SSLv3, no compression
const long kControlOptions = 32;             // SSL_CTRL_OPTIONS of the older libraries
const char *const kControllerCaFiles[] = {"/etc/aro-ca.pem", "/etc/bmc-ca.pem"};

bool isFile(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The address text without the brackets an IPv6 literal carries in a URL.
std::string bareAddress(const char *host)
{
    // Turns "[::1]" into "::1"; a name or an IPv4 address passes unchanged.
    std::string text(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    return text;
}

} // namespace

std::unique_ptr<NetSocket::ImplBase> NetSocket::Create()
{
    return std::unique_ptr<NetSocket::ImplBase>(new NetSocketImpl_OpenSSL());
}

NetSocketImpl_OpenSSL::NetSocketImpl_OpenSSL() : m_ready(crypto::EnsureInitialized() == 0) {}

NetSocketImpl_OpenSSL::~NetSocketImpl_OpenSSL()
{
    Close();
    if (m_context)
        OSSL(SSL_CTX_free)(m_context);
}

void NetSocketImpl_OpenSSL::Close()
{
    if (!m_chain)
        return;
    SigPipeGuard guard; // freeing an SSL chain sends its close notice
    OSSL(BIO_free_all)(m_chain);
    m_chain = nullptr;
    // The SSL object went with the chain that owned it, so the borrowed pointer must not outlive
    // it.
    m_ssl = nullptr;
}

int NetSocketImpl_OpenSSL::socketFd() const
{
    if (!m_chain)
        return -1;
    int fd = -1;
    // The buffering BIO passes this query down to the BIO that has the socket; fd stays -1 while
    // there is none.
    OSSL(BIO_ctrl)(m_chain, BIO_C_GET_FD, 0, &fd);
    return fd;
}

bool NetSocketImpl_OpenSSL::waitForRetry(uint64_t deadline)
{
    const int fd = socketFd();
    // Without the retry flag the last failure was final and there is nothing to wait for. The
    // answer is the same false as at the deadline; connectChain looks at the clock to tell the two
    // apart.
    if (fd < 0 || !OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_SHOULD_RETRY))
        return false;
    short events = 0;
    if (OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_READ))
        events |= POLLIN;
    // A TCP connect still under way is reported as special I/O, and the socket turns writable when
    // it finishes.
    if (OSSL(BIO_test_flags)(m_chain, BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL))
        events |= POLLOUT;
    if (!events)
        events = POLLIN | POLLOUT;
    for (;;) {
        const uint64_t now = LibMonotonicMs();
        // A stop request of the process ends the wait within one slice.
        if (now >= deadline || LibStopRequested())
            return false;
        const uint64_t left = deadline - now;
        struct pollfd p = {fd, events, 0};
        // The time left is worked out anew each turn, so neither a slice that runs out nor a
        // signal extends the deadline.
        const int rc = LibPoll(&p, 1, left > kLibStopSliceMs ? int(kLibStopSliceMs) : static_cast<int>(left));
        if (rc > 0)
            return true; // errors and hang-ups show in the retried operation
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

int NetSocketImpl_OpenSSL::LoadTrust(SSL_CTX *context)
{
    if (!OSSL(SSL_CTX_set_default_verify_paths) || !OSSL(SSL_CTX_load_verify_locations))
        return ResultNotSupported;
    // A failure here or with a CA file is only logged: trust that is missing shows up later as a
    // certificate that does not verify.
    if (OSSL(SSL_CTX_set_default_verify_paths)(context) != 1)
        crypto::LogErrors("SSL_CTX_set_default_verify_paths");
    for (const char *file : kControllerCaFiles) {
        if (isFile(file) && OSSL(SSL_CTX_load_verify_locations)(context, file, nullptr) != 1) {
            BREL_LOG(DebugLevelWarning, "NetSocket::Connect: Can't load %s", file);
            crypto::LogErrors("SSL_CTX_load_verify_locations");
        }
    }
    return ResultOk;
}

int NetSocketImpl_OpenSSL::createContext()
{
    if (m_context)
        OSSL(SSL_CTX_free)(m_context);
    m_context = nullptr;
    const SSL_METHOD *method = OSSL(TLS_client_method)     ? OSSL(TLS_client_method)()
                               : OSSL(SSLv23_client_method) ? OSSL(SSLv23_client_method)()
                                                            : nullptr;
    SSL_CTX *context = method ? OSSL(SSL_CTX_new)(method) : nullptr;
    if (!context) {
        crypto::LogErrors("SSL_CTX_new");
        return ResultFailure;
    }
    if (OSSL(SSL_CTX_set_cipher_list)(context, kCipherList) != 1)
        crypto::LogErrors("SSL_CTX_set_cipher_list");
    // In this mode the client breaks off the handshake when the certificate does not verify,
    // before any request is sent.
    OSSL(SSL_CTX_set_verify)(context, SSL_VERIFY_PEER, nullptr);
    const int trust = LoadTrust(context);
    if (trust != ResultOk) {
        BREL_LOG(DebugLevelError, "NetSocket::Connect: This libssl can't verify the server");
        OSSL(SSL_CTX_free)(context);
        return trust;
    }
    if (OSSL(SSL_CTX_set_options))
        OSSL(SSL_CTX_set_options)(context, kContextOptions);
    else
        OSSL(SSL_CTX_ctrl)(context, kControlOptions, static_cast<long>(kContextOptions), nullptr);
    // Writes over the non-blocking chain may stop half-way and resume from
    // another place of the same bytes.
    OSSL(SSL_CTX_ctrl)(context, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                       nullptr);
    // Whole records (and what follows them) in one read of the socket.
    OSSL(SSL_CTX_ctrl)(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    m_context = context;
    return ResultOk;
}

// The name or address the server certificate must carry, set before the
// handshake so that OpenSSL checks it as part of the verification.
int NetSocketImpl_OpenSSL::expectPeer(const char *host)
{
    // An address is matched against the certificate's IP entries, without brackets, and gets no
    // SNI, which carries DNS names only.
    if (IsIpLiteral(host)) {
        if (!OSSL(SSL_get0_param) || !OSSL(X509_VERIFY_PARAM_set1_ip_asc))
            return ResultNotSupported;
        const std::string address = bareAddress(host);
        if (OSSL(X509_VERIFY_PARAM_set1_ip_asc)(OSSL(SSL_get0_param)(m_ssl), address.c_str()) != 1) {
            crypto::LogErrors("X509_VERIFY_PARAM_set1_ip_asc");
            return ResultInvalidParameter;
        }
        return ResultOk;
    }
    if (!OSSL(SSL_set1_host))
        return ResultNotSupported;
    // SNI tells a server with several names which certificate to present; the check itself rests
    // on SSL_set1_host below.
    OSSL(SSL_ctrl)(m_ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char *>(host));
    if (OSSL(SSL_set1_host)(m_ssl, host) != 1) {
        crypto::LogErrors("SSL_set1_host");
        return ResultInvalidParameter;
    }
    return ResultOk;
}

int NetSocketImpl_OpenSSL::connectChain(uint64_t deadline)
{
    // BIO_do_connect and BIO_do_handshake are the same control; on an SSL
    // chain the first runs the handshake as well.
    for (const char *step : {"BIO_do_connect", "BIO_do_handshake"}) {
        for (;;) {
            if (OSSL(BIO_ctrl)(m_chain, BIO_C_DO_STATE_MACHINE, 0, nullptr) > 0)
                break;
            // The same control call is repeated after the wait and resumes where it stopped.
            if (waitForRetry(deadline))
                continue;
            const bool timedOut = LibMonotonicMs() >= deadline;
            BREL_LOG(DebugLevelError, "NetSocket::Connect: %s %s", step, timedOut ? "timed out" : "failed");
            crypto::LogErrors(step);
            // Separates a distrusted certificate from an unreachable server. The result stays
            // X509_V_OK until a certificate fails, so a plain connect failure falls through.
            if (m_ssl && OSSL(SSL_get_verify_result)(m_ssl) != X509_V_OK)
                return ResultUntrustedChain;
            return ResultCannotConnect;
        }
        // Plain TCP has no handshake, so one step is enough.
        if (!m_tls)
            break;
    }
    return ResultOk;
}

int NetSocketImpl_OpenSSL::verifyPeer()
{
    X509 *peer = nullptr;
    // Both calls hand over a reference of their own, hence the X509_free below; OpenSSL 3 exports
    // the function under the get1 name.
    if (crypto::IsOpenSsl3OrLater() && OSSL(SSL_get1_peer_certificate)) {
        BREL_LOG(DebugLevelTrace, "NetSocket::Connect: Calling SSL_get1_peer_certificate");
        peer = OSSL(SSL_get1_peer_certificate)(m_ssl);
    } else {
        BREL_LOG(DebugLevelTrace, "NetSocket::Connect: Calling SSL_get_peer_certificate");
        peer = OSSL(SSL_get_peer_certificate)(m_ssl);
    }
    const long verified = OSSL(SSL_get_verify_result)(m_ssl);
    if (peer)
        OSSL(X509_free)(peer);
    // The verify result is also X509_V_OK when the server sent no certificate, so its presence is
    // tested as well.
    if (!peer || verified != X509_V_OK) {
        BREL_LOG(DebugLevelError, "NetSocket::Connect: Server certificate not verified (%ld)", verified);
        return ResultUntrustedChain;
    }
    return ResultOk;
}

int NetSocketImpl_OpenSSL::Connect(const char *host, uint32_t port, bool useTls,
                                   const crypto::PublicKeyContext *clientCertificate)
{
    if (!m_ready)
        return ResultNotSupported;
    if (m_chain)
        return ResultInvalidOperation;
    if (!host || !*host || port == 0 || port > 65535) {
        BREL_LOG(DebugLevelTrace, "NetSocket::Connect: Invalid host/port");
        return ResultInvalidParameter;
    }
    // The waits read the retry flags through this function, so a library without it is turned away
    // before anything is allocated.
    if (!OSSL(BIO_test_flags))
        return ResultNotSupported;
    SigPipeGuard guard;
    const uint64_t deadline = LibMonotonicMs() + m_timeouts.connectMs;
    m_tls = useTls || port == 443;
    if (m_tls) {
        const int rc = createContext();
        if (rc != ResultOk)
            return rc;
    }

    BIO *buffer = OSSL(BIO_new)(OSSL(BIO_f_buffer)());
    if (!buffer)
        return ResultFailure;
    BIO *connection = m_tls ? OSSL(BIO_new_ssl_connect)(m_context) : OSSL(BIO_new_connect)(nullptr);
    if (!connection) {
        BREL_LOG(DebugLevelError, "NetSocket::Connect: BIO_new_connect failed");
        crypto::LogErrors("BIO_new_connect");
        OSSL(BIO_free)(buffer);
        return ResultCannotConnect;
    }
    // Until the push succeeds the two BIOs are separate and each must be freed by itself;
    // afterwards freeing the chain from its head frees both.
    if (!OSSL(BIO_push)(buffer, connection)) {
        OSSL(BIO_free)(connection);
        OSSL(BIO_free)(buffer);
        return ResultFailure;
    }
    m_chain = buffer;

    char portText[16];
    std::snprintf(portText, sizeof portText, "%u", port);
    OSSL(BIO_ctrl)(m_chain, BIO_C_SET_CONNECT, 0, const_cast<char *>(host));
    OSSL(BIO_ctrl)(m_chain, BIO_C_SET_CONNECT, 1, portText);
    // Has to be set before the connect starts, or the connect itself could block past the
    // deadline.
    OSSL(BIO_ctrl)(m_chain, BIO_C_SET_NBIO, 1, nullptr);

    int rc = ResultOk;
    if (m_tls) {
        OSSL(BIO_ctrl)(m_chain, BIO_C_GET_SSL, 0, &m_ssl);
        rc = m_ssl ? expectPeer(host) : ResultFailure;
        // The client certificate is optional, but once given it must be accepted: a refusal ends
        // the attempt with ResultAccessDenied instead of going on without it. A certificate that
        // comes with no private key is set alone.
        if (rc == ResultOk && clientCertificate && clientCertificate->GetCertificate()) {
            if (OSSL(SSL_use_certificate)(m_ssl, clientCertificate->GetCertificate()) != 1
                || (clientCertificate->GetPrivateKey()
                    && OSSL(SSL_use_PrivateKey)(m_ssl, clientCertificate->GetPrivateKey()) != 1)) {
                BREL_LOG(DebugLevelError, "NetSocket::Connect: Can't use the client certificate");
                crypto::LogErrors("SSL_use_certificate");
                rc = ResultAccessDenied;
            }
        }
    }
    if (rc == ResultOk)
        rc = connectChain(deadline);
    if (rc == ResultOk && m_tls)
        rc = verifyPeer();
    if (rc != ResultOk) {
        // Leaves m_chain null, so the caller can try Connect again on this object.
        Close();
        return rc;
    }
    // Programs the agent starts never inherit the connection.
    const int fd = socketFd();
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ResultOk;
}

} // namespace kivsrv
