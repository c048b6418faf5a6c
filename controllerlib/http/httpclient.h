#pragma once
// HTTP/1.1 client for one server over a plain or TLS socket: keep-alive
// connections, Basic or token authorisation, chunked and length-delimited
// bodies. Each SendRequest is followed by ReceiveResponse before the next.
#include "credentials/credentials.h"
#include "http/httprequest.h"
#include "support/url.h"
#include "tls/netsocket.h"

#include <memory>

namespace kivsrv {

// Replies are bounded before anything is allocated for them: a larger body
// (by length or by its chunks) or header block fails with -3.
constexpr size_t kHttpBodyMax = 32u << 20;
constexpr size_t kHttpHeaderBlockMax = 64u << 10;

class HttpClient
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int UseCredentials(const CredentialRecord *record) = 0;
        virtual int Open(const UrlParts &url) = 0;
        virtual void Close() = 0;
        virtual void SetHeader(const char *name, const char *value) = 0;
        virtual int SendRequest(const HttpRequest &request) = 0;
        virtual int ReceiveResponse(HttpResponse *response) = 0;
        virtual void SetTimeouts(const NetSocketTimeouts &timeouts) = 0;
        virtual bool IsConnected() const = 0;
    };

    HttpClient();
    // Over a socket of the caller's (tests read replies from memory).
    explicit HttpClient(std::unique_ptr<NetSocket::ImplBase> socket);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Credentials for the requests that follow (kept processed): Basic from a
    // user name and password, "X-Auth-Token" from a session token, or a
    // client certificate presented in the TLS handshake.
    int UseCredentials(const CredentialRecord *record) { return m_result = m_impl->UseCredentials(record); }
    // Fixes scheme ("https" or empty: TLS, "http": plain), host, port (443 or
    // 80 by default) and any user name and password of the URL; connects on
    // the first request. -4 module not ready, -6 no host, -3 other scheme.
    int Open(const UrlParts &url) { return m_result = m_impl->Open(url); }
    void Close() { m_impl->Close(); }
    // A header every later request carries.
    void SetHeader(const char *name, const char *value) { m_impl->SetHeader(name, value); }
    int SendRequest(const HttpRequest &request) { return m_result = m_impl->SendRequest(request); }
    int ReceiveResponse(HttpResponse *response) { return m_result = m_impl->ReceiveResponse(response); }
    void SetTimeouts(const NetSocketTimeouts &timeouts) { m_impl->SetTimeouts(timeouts); }
    bool IsConnected() const { return m_impl->IsConnected(); }
    int Result() const { return m_result; }

private:
    std::unique_ptr<ImplBase> m_impl;
    int m_result = 0;
};

} // namespace kivsrv
