#pragma once
// REST client for the controller's Redfish service. A request reaches the
// controller either through the host channel, as HTTP text carried in BLOB
// objects (LocalTransport), or over HTTPS (NetworkTransport). The client keeps
// the session token and the session's Location, adds the standard headers,
// follows one redirect and answers library result codes (support/result.h).
#include "commands/paskchannel.h"
#include "credentials/credentials.h"
#include "http/httpclient.h"
#include "http/httprequest.h"
#include "support/buffer.h"
#include "support/countedstring.h"

#include <cstddef>
#include <cstdint>

namespace redfish {

class Transport;

// Channel status of a Pask operation as a library result code.
int MapPaskStatusToError(uint32_t status);

// The path of an absolute URL (a first '/' followed by another): from the
// '/' after the host on ("/" when none follows). False for any other text.
bool AbsoluteUrlPath(const kivsrv::CountedString &url, kivsrv::CountedString *path);

// Text of a library result code; "UNKNOWN" outside 0..-34.
const char *GetRedfishErrorName(int code);

class Client
{
public:
    explicit Client(const char *serverName = nullptr);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // "local:" or "pask:" (any case): the host channel; "vnic:": HTTPS to the
    // controller's virtual NIC; anything else: an HTTPS URL.
    int SetServerName(const char *name);
    // The host channel of the caller's holder, which the client never closes.
    int UseLocalServer(PaskChannel *holder);

    int Login(const kivsrv::CredentialRecord *record);
    int Login(const char *user, const char *password);
    // "user:password", split at the first colon.
    int LoginUserPasswordText(const char *text);
    // A session the caller already holds; never logged out by the destructor.
    int UseSession(const char *token, const char *location);
    int Logout();

    // `body` may be null only with `length` 0. The reply lands in `response`,
    // also when the result is -12 (an HTTP status outside 200..299).
    int Request(const char *method, const char *path, const kivsrv::HttpHeaderList *extraHeaders,
                const void *body, size_t length, kivsrv::HttpResponse *response);
    int Transaction(kivsrv::HttpRequest *request, kivsrv::HttpResponse *response);

    // Logs out, drops the transport and the default headers, starts over.
    void Reset();

    int LastError() const { return m_lastError; }
    const kivsrv::CountedString &AuthToken() const { return m_authToken; }
    const kivsrv::CountedString &Location() const { return m_location; }
    bool SecurityDisabled() const { return m_securityDisabled != 0; }
    bool AutoLogout() const { return m_autoLogout != 0; }
    void SetOmitODataVersion(bool on) { m_omitODataVersion = on ? 1 : 0; }
    kivsrv::HttpHeaderList &DefaultHeaders() { return m_defaultHeaders; }
    Transport *GetTransport() const { return m_transport; }

private:
    friend class Transport;
    friend class LocalTransport;
    friend class NetworkTransport;

    int Done(int result) { return m_lastError = result; }

    int32_t m_lastError = -1;
    kivsrv::CountedString m_authToken;
    kivsrv::CountedString m_location;
    uint8_t m_securityDisabled = 0;
    uint8_t m_autoLogout = 1;
    uint8_t m_omitODataVersion = 0;
    kivsrv::HttpHeaderList m_defaultHeaders;
    Transport *m_transport = nullptr;
};

class Transport
{
public:
    explicit Transport(Client *client);
    virtual ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // Keeps the processed form of the record for Login.
    virtual int UseCredentials(const kivsrv::CredentialRecord *record);
    virtual int Login();
    virtual int Logout();
    virtual bool IsConnected();
    virtual int SendRequest(kivsrv::HttpRequest *request, kivsrv::HttpResponse *response);

    const kivsrv::CredentialRecord &Credentials() const { return m_credentials; }

protected:
    // The session POST, or the stored token, by the credential type.
    int BaseLogin();
    // Takes X-Auth-Token and Location of a successful reply.
    void CaptureSession(const kivsrv::HttpResponse &response);

    Client *m_client;
    kivsrv::CredentialRecord m_credentials;
};

class LocalTransport : public Transport
{
public:
    // `holder` null: a channel of the transport's own, created on first use.
    LocalTransport(Client *client, PaskChannel *holder);
    ~LocalTransport() override;

    int UseCredentials(const kivsrv::CredentialRecord *record) override;
    int Login() override;
    int Logout() override;
    bool IsConnected() override;
    int SendRequest(kivsrv::HttpRequest *request, kivsrv::HttpResponse *response) override;

    // Fills `response` from the HTTP text of a reply: 0, or -3 for a reply
    // that is not HTTP/1.1, has a status outside 100..999, a header line
    // without a colon or no header at all.
    static int ParseHttpResponse(const kivsrv::Buffer &reply, kivsrv::HttpResponse *response);
    // The HTTP/1.1 text of a request, its fields checked first (-2 for CR, LF
    // or NUL in method, path or a header).
    static int BuildRequestText(const kivsrv::HttpRequest &request, kivsrv::CountedString *text);

    PaskChannel *Holder() const { return m_holder; }

private:
    bool Reconnect();
    // Holder with a handle: IsConnected; without: Reconnect.
    bool EnsureConnected();
    void AdoptChannelToken();

    PaskChannel m_ownHolder;
    PaskChannel *m_holder;
    uint8_t m_sessionTokenTried = 0;
};

class NetworkTransport : public Transport
{
public:
    explicit NetworkTransport(Client *client);
    ~NetworkTransport() override;

    // Opens the HTTP client on the URL; the result of that open.
    int Open(const kivsrv::UrlParts &url);

    int Login() override;
    bool IsConnected() override { return m_lastStatus == 0; }
    int SendRequest(kivsrv::HttpRequest *request, kivsrv::HttpResponse *response) override;

    kivsrv::HttpClient &Http() { return m_http; }

private:
    kivsrv::HttpClient m_http;
    uint32_t m_lastStatus = static_cast<uint32_t>(-1);
};

} // namespace redfish
