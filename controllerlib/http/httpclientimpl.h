#pragma once
// The implementation behind HttpClient (inside the http folder only).
#include "http/httpclient.h"

namespace kivsrv {

class HttpClientImplCommon : public HttpClient::ImplBase
{
public:
    void SetHeader(const char *name, const char *value) override { m_defaultHeaders.Set(name, value, true); }

protected:
    HttpHeaderList m_defaultHeaders;
};

class HttpClientImpl : public HttpClientImplCommon
{
public:
    explicit HttpClientImpl(std::unique_ptr<NetSocket::ImplBase> socket);
    ~HttpClientImpl() override;

    int UseCredentials(const CredentialRecord *record) override;
    int Open(const UrlParts &url) override;
    void Close() override;
    int SendRequest(const HttpRequest &request) override;
    int ReceiveResponse(HttpResponse *response) override;
    void SetTimeouts(const NetSocketTimeouts &timeouts) override { m_socket->SetTimeouts(timeouts); }
    bool IsConnected() const override { return m_socket->IsOpen(); }

private:
    // The header list of one request: built-in fields, credentials, the
    // client's defaults, then the request's own.
    int buildHeaders(const HttpRequest &request, HttpHeaderList *headers) const;
    int failSend(const char *what, int rc);
    int receiveStatus(HttpResponse *response, size_t *blockBytes);
    int receiveHeaders(HttpResponse *response, size_t *blockBytes);
    int receiveBody(HttpResponse *response);
    int receiveChunked(HttpResponse *response);
    int receiveBytes(CountedString *body, size_t count);
    // A body framed by neither length nor chunks: up to the peer's close.
    int receiveToClose(CountedString *body);
    // One whole line, its pieces joined, counted against the header block.
    int readLine(CountedString *line, size_t *blockBytes);

    bool m_ready = false;
    bool m_tls = true;
    uint32_t m_port = 0;
    CountedString m_host;
    CredentialRecord m_credentials; // processed; wiped when replaced or released
    std::unique_ptr<NetSocket::ImplBase> m_socket;
    int m_lastSocketResult = 0;
    bool m_opened = false;
    bool m_responsePending = false;
    bool m_headRequest = false; // its reply has no body, whatever its fields say
    bool m_readToClose = false; // the last body ended with the connection
};

} // namespace kivsrv
