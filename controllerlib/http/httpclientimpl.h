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

    int UseUserPassword(const char *user, const char *password) override;
    int UseSessionToken(const char *token) override;
    int UseCertificate(const crypto::PublicKeyContext *context) override;
    void ClearCredentials() override;
    int Open(const UrlParts &url) override;
    void Close() override;
    int SendRequest(const HttpRequest &request) override;
    int ReceiveResponse(HttpResponse *response) override;
    void SetTimeouts(const NetSocketTimeouts &timeouts) override { m_socket->SetTimeouts(timeouts); }
    bool IsConnected() const override { return m_socket->IsOpen(); }

private:
    enum CredentialKind { CredentialsNone = 1, CredentialsUserPassword = 5, CredentialsPublicKey = 8,
                          CredentialsToken = 9 };

    // The header list of one request: built-in fields, credentials, the
    // client's defaults, then the request's own.
    int buildHeaders(const HttpRequest &request, HttpHeaderList *headers) const;
    int failSend(const char *what, int rc);
    int receiveStatus(HttpResponse *response, size_t *blockBytes);
    int receiveHeaders(HttpResponse *response, size_t *blockBytes);
    int receiveBody(HttpResponse *response);
    int receiveChunked(HttpResponse *response);
    int receiveBytes(CountedString *body, size_t count);
    // One whole line, its pieces joined, counted against the header block.
    int readLine(CountedString *line, size_t *blockBytes);

    bool m_ready = false;
    bool m_tls = true;
    uint32_t m_port = 0;
    CountedString m_host;
    CredentialKind m_kind = CredentialsNone;
    char *m_user = nullptr;     // the secrets are wiped before they are freed
    char *m_password = nullptr;
    char *m_token = nullptr;
    const crypto::PublicKeyContext *m_certificate = nullptr;
    std::unique_ptr<NetSocket::ImplBase> m_socket;
    int m_lastSocketResult = 0;
    bool m_opened = false;
    bool m_responsePending = false;
};

} // namespace kivsrv
