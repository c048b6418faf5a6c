// The transport base: credentials, the session POST and its DELETE.
#include "redfish/redfishclient.h"

#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using kivsrv::CountedString;
using kivsrv::HttpResponse;

namespace redfish {

namespace {

// Logs a client in and out on behalf of the transports that derive from this base. A credential
// record is stored first, and the log-in then acts on its type: it needs no session, posts a user
// name and password to open one, or adopts a token that already exists. The token and session
// location from a successful reply are kept in the client, where log-out finds them for its
// DELETE. Sending is left to derived classes.
const char kSessions[] = "/redfish/v1/SessionService/Sessions/";

// `text` as a JSON string, quotes included.
void AppendJsonString(CountedString *out, const char *text)
{
    out->Append('"');
    // Reads unsigned bytes so that UTF-8 bytes from 0x80 up don't turn negative and get caught by
    // the 0x20 test. The text must not be null.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        switch (*p) {
        case '"':
            out->Append("\\\"");
            break;
        case '\\':
            out->Append("\\\\");
            break;
        case '\n':
            out->Append("\\n");
            break;
        case '\r':
            out->Append("\\r");
            break;
        case '\t':
            out->Append("\\t");
            break;
        default:
            if (*p < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", *p);
                out->Append(escaped);
            } else {
                out->Append(static_cast<char>(*p));
            }
        }
    }
    out->Append('"');
}

// Overwrites a text's bytes before it is given up.
void WipeString(CountedString *text)
{
    if (text->owned() && text->size())
        std::memset(text->text, 0xFF, text->size());
    *text = CountedString();
}

// The plain form of an encoded credential text; an empty text stays empty.
char *PlainText(const char *encoded)
{
    // Null and empty differ: null comes back as null, which BaseLogin rejects as a bad encoding,
    // while empty gives a new empty copy to be wiped like any other.
    if (!encoded || !*encoded)
        return encoded ? kivsrv::CopyText("") : nullptr;
    return kivsrv::DecodeCredentialText(encoded);
}

} // namespace

// Translates a channel status into a result code. The mapping can't be reversed, as 8 and 110 both
// give an I/O error. An unlisted status counts as a failed connection, so it can't pass for
// success.
int MapPaskStatusToError(uint32_t status)
{
    switch (status) {
    case 0:
        return kivsrv::ResultOk;
    case 8:
    case 11:
    case 16:
    case 32:
    case 110:
        return kivsrv::ResultIoError;
    case 13:
        return kivsrv::ResultAccessDenied;
    case 19:
        return kivsrv::ResultNoDriver;
    case 22:
    case 34:
        return kivsrv::ResultInvalidParameter;
    case 71:
        return kivsrv::ResultInvalidFormat;
    case 95:
        return kivsrv::ResultNotSupported;
    default:
        return kivsrv::ResultCannotConnect;
    }
}

Transport::Transport(Client *client) : m_client(client)
{
    // The record must be zero from the start, because UseCredentials and the destructor clear it
    // even when nothing was loaded.
    std::memset(&m_credentials, 0, sizeof m_credentials);
}

Transport::~Transport()
{
    kivsrv::ClearCredentials(&m_credentials);
}

// The former credentials are cleared first, so they don't stay in use when the new record is
// rejected.
int Transport::UseCredentials(const kivsrv::CredentialRecord *record)
{
    kivsrv::ClearCredentials(&m_credentials);
    return kivsrv::ProcessCredentials(record, &m_credentials);
}

// NetworkTransport overrides this to handle certificates itself and hands the other types to
// BaseLogin.
int Transport::Login()
{
    return BaseLogin();
}

bool Transport::IsConnected()
{
    return false;
}

// Refuses without touching the response, so the caller must go by the return value.
int Transport::SendRequest(kivsrv::HttpRequest *, HttpResponse *)
{
    return kivsrv::ResultNotSupported;
}

int Transport::BaseLogin()
{
    switch (m_credentials.type) {
    case kivsrv::CredentialTypeNone:
        BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Transport::Login: Not using credentials");
        return kivsrv::ResultOk;
    case kivsrv::CredentialTypeUserPasswordEncoded: {
        char *user = nullptr;
        char *password = nullptr;
        // With security disabled the stored texts aren't decoded, and the POST carries two empty
        // strings.
        if (m_client->m_securityDisabled) {
            user = kivsrv::CopyText("");
            password = kivsrv::CopyText("");
        } else {
            user = PlainText(m_credentials.user.userName);
            password = PlainText(m_credentials.user.password);
            // One text may have decoded while the other failed, so both are wiped before leaving.
            if (!user || !password) {
                kivsrv::WipeText(user);
                kivsrv::WipeText(password);
                BREL_LOG(kivsrv::DebugLevelError, "redfish::Transport::Login: Invalid credential encoding");
                return kivsrv::ResultAccessDenied;
            }
        }
        BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Transport::Login: Creating session");
        CountedString body("{\"UserName\":");
        AppendJsonString(&body, user);
        body.Append(",\"Password\":");
        AppendJsonString(&body, password);
        body.Append('}');
        // The body has its own copy by now, so the plain texts go before the request is sent,
        // whatever its outcome.
        kivsrv::WipeText(user);
        kivsrv::WipeText(password);
        HttpResponse response;
        m_client->Request("POST", kSessions, nullptr, body.c_str(), body.size(), &response);
        // The body contains the password too. It has to live until Request returns, as Request is
        // given a pointer into it.
        WipeString(&body);
        CaptureSession(response);
        if (response.result != kivsrv::ResultOk)
            BREL_LOG(kivsrv::DebugLevelError, "redfish::Transport::Login: Login failed");
        return response.result;
    }
    case kivsrv::CredentialTypePublicKey:
        BREL_LOG(kivsrv::DebugLevelError, "redfish::Transport::Login: Unexpected certificate credentials");
        return kivsrv::ResultNotSupported;
    case kivsrv::CredentialTypeSessionToken:
        if (m_credentials.token.length && m_credentials.token.text[0]) {
            BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Transport::Login: Using existing session");
            m_client->m_authToken.Assign(m_credentials.token.text,
                                         std::min<size_t>(m_credentials.token.length, kivsrv::kCredentialTokenMax));
            // This log-in didn't open the session, so the client's automatic log-out is switched
            // off.
            m_client->m_autoLogout = 0;
            return kivsrv::ResultOk;
        }
        BREL_LOG(kivsrv::DebugLevelError, "redfish::Transport::Login: Invalid session token");
        return kivsrv::ResultNotSupported;
    default:
        BREL_LOG(kivsrv::DebugLevelError, "redfish::Transport::Login: Invalid credential type (%d)",
                 static_cast<int>(m_credentials.type));
        return kivsrv::ResultNotSupported;
    }
}

// A failed reply changes nothing. In a successful one, a missing header leaves the client's
// earlier value as it was.
void Transport::CaptureSession(const HttpResponse &response)
{
    if (response.result != kivsrv::ResultOk)
        return;
    const CountedString token = response.headers.Get("X-Auth-Token");
    if (!token.empty())
        m_client->m_authToken = token;
    const CountedString location = response.headers.Get("Location");
    if (!location.empty()) {
        CountedString path;
        // The path is stored when AbsoluteUrlPath finds one in the header, otherwise the header's
        // text as sent.
        m_client->m_location = AbsoluteUrlPath(location, &path) ? path : location;
    }
}

// Without a token there is nothing to end, which counts as success. A token without a location, as
// can follow an adopted session, names nothing to delete and gives ResultNotSupported.
int Transport::Logout()
{
    if (m_client->m_authToken.empty())
        return kivsrv::ResultOk;
    if (m_client->m_location.empty())
        return kivsrv::ResultNotSupported;
    HttpResponse response;
    // The copy keeps the path valid during the request even if the client's own field changes.
    const CountedString location = m_client->m_location;
    return m_client->Request("DELETE", location.c_str(), nullptr, nullptr, 0, &response);
}

} // namespace redfish
