/*
 * Runs a REST session over a transport that is chosen once, by SetServerName or UseLocalServer,
 * and owned by the client until Reset or destruction. A session then comes from Login or is handed
 * in through UseSession, and its token is kept in the client, where the transports can reach it.
 * Request builds headers and body and passes them to Transaction, which adds the token, sends,
 * follows a redirect and turns the HTTP status into a result code. Client operations that return a
 * result store it through Done, so LastError repeats the latest one.
 */
#include "redfish/redfishclient.h"

#include "security/security.h"
#include "smbios/vnic.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"
#include "support/url.h"

#include <cstring>
#include <strings.h>

using kivsrv::CountedString;
using kivsrv::HttpRequest;
using kivsrv::HttpResponse;

namespace redfish {

namespace {

bool HasLoneLineFeed(const void *body, size_t length)
{
    // A single CR anywhere makes this false, so the later replacement can't turn an existing CR LF
    // into CR CR LF. "a\nb" gives true, "a\r\nb\n" false.
    const char *bytes = static_cast<const char *>(body);
    return std::memchr(bytes, '\n', length) && !std::memchr(bytes, '\r', length);
}

// The server name with anything between "//" and "@" (user information) masked.
CountedString MaskedServerName(const char *name)
{
    CountedString shown(name);
    const uint32_t at = shown.FindLast('@');
    const uint32_t start = shown.Find("//");
    if (at != CountedString::npos && start != CountedString::npos && start + 2 <= at) {
        CountedString masked = shown.Substring(0, start + 2);
        masked.Append("(hidden)");
        masked.Append(shown.Substring(at));
        return masked;
    }
    return shown;
}

} // namespace

bool AbsoluteUrlPath(const CountedString &url, CountedString *path)
{
    const uint32_t slash = url.Find('/');
    if (slash == CountedString::npos || slash + 1 >= url.size() || url.text[slash + 1] != '/')
        return false;
    const uint32_t next = url.Find('/', slash + 2);
    *path = next == CountedString::npos ? CountedString("/") : url.Substring(next);
    return true;
}

Client::Client(const char *serverName)
{
    if (serverName)
        SetServerName(serverName);
}

Client::~Client()
{
    // The log-out needs the transport, so it comes before the delete. m_autoLogout is 0 for a
    // session the client did not open itself, which must survive the client.
    if (m_autoLogout)
        Logout();
    delete m_transport;
    m_transport = nullptr;
}

int Client::SetServerName(const char *name)
{
    if (m_transport)
        return Done(kivsrv::ResultNotSupported);
    if (!name || !*name)
        return Done(kivsrv::ResultInvalidParameter);
    CountedString server(name);
    if (strcasecmp(name, "local:") == 0)
        server = "pask:";
    if (strcasecmp(server.c_str(), "vnic:") == 0) {
        const CountedString address = Aro::VNIC::GetServiceAddress();
        if (address.empty())
            return Done(kivsrv::ResultBadServerName);
        server = "https://";
        server.Append(address);
        const uint16_t port = Aro::VNIC::GetPort();
        // 443 is the HTTPS default and 0 is treated as no port given; a port of 8443 would add
        // ":8443".
        if (port != 0 && port != 443) {
            CountedString suffix;
            suffix.Format(":%u", static_cast<unsigned>(port));
            server.Append(suffix);
        }
    }
    if (strcasecmp(server.c_str(), "pask:") == 0) {
        m_transport = new LocalTransport(this, nullptr);
        return Done(kivsrv::ResultOk);
    }
    kivsrv::UrlParts url;
    const bool parsed = kivsrv::SplitUrl(&url, server.c_str());
    // Whatever scheme was typed, the connection is HTTPS. User information in the URL is dropped
    // and not used for a log-in.
    url.scheme = "https";
    url.user = CountedString();
    url.password = CountedString();
    NetworkTransport *transport = new NetworkTransport(this);
    // Stored before Open, so the client owns and later deletes the transport whatever Open
    // answers.
    m_transport = transport;
    if (!parsed || transport->Open(url) != kivsrv::ResultOk)
        BREL_LOG(kivsrv::DebugLevelError, "redfish::NetworkTransport: Invalid server: %s",
                 MaskedServerName(name).c_str());
    return Done(kivsrv::ResultOk);
}

int Client::UseLocalServer(PaskChannel *holder)
{
    if (m_transport)
        return Done(kivsrv::ResultNotSupported);
    if (!holder)
        return Done(kivsrv::ResultInvalidParameter);
    BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Client::UseLocalServer: Using existing channel");
    // The transport keeps this pointer and uses it up to the final log-out, so the holder must
    // outlive the client or its next Reset.
    m_transport = new LocalTransport(this, holder);
    return Done(kivsrv::ResultOk);
}

int Client::Login(const kivsrv::CredentialRecord *record)
{
    if (!m_transport)
        return Done(kivsrv::ResultNotConnected);
    if (!m_authToken.empty())
        return Done(kivsrv::ResultNotSupported);
    if (!record)
        return Done(kivsrv::ResultInvalidParameter);
    // The transport must have the credentials before its own Login, which is skipped when they are
    // refused.
    int rc = m_transport->UseCredentials(record);
    if (rc == kivsrv::ResultOk)
        rc = m_transport->Login();
    if (m_authToken.empty())
        BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Client::Login: No AuthToken generated");
    else
        BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Client::Login: AuthToken = (hidden)");
    BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Client::Login: Location = %s", m_location.c_str());
    return Done(rc);
}

int Client::Login(const char *user, const char *password)
{
    if (!m_transport)
        return Done(kivsrv::ResultNotConnected);
    if (!m_authToken.empty())
        return Done(kivsrv::ResultNotSupported);
    m_securityDisabled = PaskIsSecurityDisabled() ? 1 : 0;
    // An empty password is accepted, a null one is not. With security disabled both texts may be
    // missing and are passed on as empty ones.
    if (!m_securityDisabled && (!user || !*user || !password))
        return Done(kivsrv::ResultInvalidParameter);
    kivsrv::CredentialRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = kivsrv::CredentialTypeUserPassword;
    // The record only points at the caller's texts; nothing of it is freed here.
    record.user.userName = const_cast<char *>(user ? user : "");
    record.user.password = const_cast<char *>(password ? password : "");
    return Login(&record);
}

int Client::LoginUserPasswordText(const char *text)
{
    if (!text || !*text)
        return Done(kivsrv::ResultInvalidParameter);
    const char *colon = std::strchr(text, ':');
    if (!colon)
        return Done(kivsrv::ResultInvalidParameter);
    // "admin:a:b" gives user "admin" and password "a:b". Only the user name has to be copied, to
    // get its NUL; the password already ends with the text.
    const size_t userLength = static_cast<size_t>(colon - text);
    char *user = static_cast<char *>(kivsrv::MemAlloc(userLength + 1));
    std::memcpy(user, text, userLength);
    user[userLength] = '\0';
    const int rc = Login(user, colon + 1);
    kivsrv::WipeText(user);
    return rc;
}

int Client::UseSession(const char *token, const char *location)
{
    if (!m_transport)
        return Done(kivsrv::ResultNotConnected);
    if (!m_authToken.empty())
        return Done(kivsrv::ResultNotSupported);
    // A null location is allowed and kept as empty, but an empty text is refused.
    if (!token || !*token || (location && !*location))
        return Done(kivsrv::ResultInvalidParameter);
    m_authToken = token;
    m_location = location ? location : "";
    m_autoLogout = 0;
    return Done(kivsrv::ResultOk);
}

int Client::Logout()
{
    if (!m_transport)
        return Done(kivsrv::ResultNotConnected);
    // Runs while token and location are still set, because requests sent from here take the token
    // from the client. Both are dropped afterwards even if the log-out failed.
    const int rc = m_transport->Logout();
    BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Client::Logout: Ending session");
    m_authToken = CountedString();
    m_location = CountedString();
    return Done(rc);
}

int Client::Request(const char *method, const char *path, const kivsrv::HttpHeaderList *extraHeaders,
                    const void *body, size_t length, HttpResponse *response)
{
    if (!m_transport)
        return Done(kivsrv::ResultNotConnected);
    if (!method || !*method || !path || !*path || (body && length == 0) || (!body && length != 0) || !response)
        return Done(kivsrv::ResultInvalidParameter);
    HttpRequest request;
    request.method = method;
    request.path = path;
    // Defaults go in first so that the caller's headers can override them.
    request.headers.Merge(m_defaultHeaders, true);
    if (extraHeaders)
        request.headers.Merge(*extraHeaders, true);
    if (body) {
        request.body.Assign(body, length);
        // Line ends are changed only when the caller described the body with neither header;
        // otherwise its bytes go out as given. This test must precede the default Content-Type
        // below, which would make it always fail.
        if (!request.headers.Has("Content-Type") && !request.headers.Has("Content-Encoding") &&
            HasLoneLineFeed(body, length))
            request.body.ReplaceAll("\n", "\r\n");
        request.headers.Set("Content-Type", "application/json", false);
        CountedString contentLength;
        // Taken from the stored body, not from length: "a\nb" comes in as 3 bytes and leaves as
        // "a\r\nb" with 4.
        contentLength.Format("%lu", static_cast<unsigned long>(request.body.size()));
        request.headers.Set("Content-Length", contentLength.c_str(), true);
    }
    const int rc = Transaction(&request, response);
    // A body may carry a password (the session POST).
    if (request.body.owned() && request.body.size())
        std::memset(request.body.text, 0, request.body.size());
    return rc;
}

int Client::Transaction(HttpRequest *request, HttpResponse *response)
{
    if (!m_transport)
        return Done(kivsrv::ResultNotConnected);
    if (!request || !response)
        return Done(kivsrv::ResultInvalidParameter);
    BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Client::Transaction: %s %s", request->method.c_str(),
             request->path.c_str());
    if (!m_authToken.empty())
        request->headers.Set("X-Auth-Token", m_authToken.c_str(), true);
    if (!m_omitODataVersion)
        request->headers.Set("OData-Version", "4.0", true);
    int rc = m_transport->SendRequest(request, response);
    response->result = rc;
    if (rc == kivsrv::ResultOk && response->statusCode == 308) {
        CountedString path;
        // Only the path is taken from the Location, so the repeated request stays on the same
        // transport with the same method, headers and body. A second 308, or a Location that is no
        // absolute URL, ends as an HTTP error below.
        if (AbsoluteUrlPath(response->headers.Get("Location"), &path)) {
            BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Client::Transaction: Redirect to %s", path.c_str());
            request->path = path;
            rc = m_transport->SendRequest(request, response);
            response->result = rc;
        }
    }
    if (rc != kivsrv::ResultOk)
        return Done(rc);
    // The transport's result covers only the exchange; here a reply such as 404 becomes an error
    // while response keeps its status, headers and body.
    if (response->statusCode < 200 || response->statusCode > 299)
        rc = kivsrv::ResultHttpError;
    response->result = rc;
    return Done(rc);
}

void Client::Reset()
{
    // Unlike the destructor, this logs out whatever m_autoLogout says. It must precede the delete,
    // and the error it stores is overwritten below.
    if (m_transport)
        Logout();
    delete m_transport;
    m_transport = nullptr;
    m_defaultHeaders.Clear();
    m_authToken = CountedString();
    m_location = CountedString();
    m_lastError = -1;
    m_securityDisabled = 0;
    m_autoLogout = 1;
    m_omitODataVersion = 0;
}

const char *GetRedfishErrorName(int code)
{
    // Checked before the lookup: 1 and -35 are both outside the range and give "UNKNOWN".
    if (code > 0 || code < -34)
        return "UNKNOWN";
    return kivsrv::GetResultText(code);
}

} // namespace redfish
