// The local transport: REST requests as HTTP text over the host channel.
#include "redfish/blobredfish.h"
#include "redfish/redfishclient.h"

#include "commands/command.h"
#include "security/security.h"
#include "support/debuglog.h"
#include "support/result.h"

#include <cctype>
#include <cstring>

using kivsrv::CountedString;
using kivsrv::HttpRequest;
using kivsrv::HttpResponse;

namespace redfish {

namespace {

const uint32_t kResetSeconds = 60;
const uint32_t kChannelTokenBytes = 32;

// A token that goes into a header line: visible ASCII only.
bool PrintableToken(const uint8_t *bytes, uint32_t length)
{
    // The range leaves out space, CR, LF, NUL and DEL, which could split or end a header line; an
    // empty token is refused too.
    for (uint32_t i = 0; i < length; ++i)
        if (bytes[i] < 0x21 || bytes[i] > 0x7E)
            return false;
    return length > 0;
}

} // namespace

LocalTransport::LocalTransport(Client *client, PaskChannel *holder)
    : Transport(client), m_ownHolder(nullptr, false), m_holder(holder ? holder : &m_ownHolder)
{
    PaskInitialize(nullptr);
}

LocalTransport::~LocalTransport()
{
    // The own channel is closed by hand because members are destroyed only after this body, when
    // PaskTerminate has already run. A caller's holder is left open.
    m_ownHolder.Close();
    PaskTerminate();
}

int LocalTransport::UseCredentials(const kivsrv::CredentialRecord *record)
{
    // A secured channel logs in with the user's credentials itself.
    if (!PaskSec_SkipCredentials()) {
        // If the channel refuses the record, the base class never gets it, so no later log-in can
        // use it.
        const int status = PaskUseCredentials(record);
        if (status != 0)
            return MapPaskStatusToError(static_cast<uint32_t>(status));
    }
    return Transport::UseCredentials(record);
}

bool LocalTransport::Reconnect()
{
    // Closing a holder that is not its own handle's owner answers 95: such a
    // channel is never re-created.
    if (m_holder->Close() != 0)
        return false;
    // The new channel may have a session token of its own, so AdoptChannelToken may ask again.
    m_sessionTokenTried = 0;
    if (m_holder->Open(0) != 0 || !m_holder->Handle())
        return false;
    return IsConnected();
}

bool LocalTransport::EnsureConnected()
{
    return m_holder->Handle() ? IsConnected() : Reconnect();
}

// Not a passive query: it sends a command and may reset the channel. A failed probe leads to the
// reset unless its status is 0, 8, 13 or 19. The verdict is the holder's last status, not what
// either probe returned.
bool LocalTransport::IsConnected()
{
    if (!m_holder->Handle())
        return false;
    {
        Rond::CMD::GetTulkInfo probe(m_holder);
        if (!probe.Execute() && probe.Status() != 0 && probe.Status() != 19 && probe.Status() != 13 &&
            probe.Status() != 8) {
            // The outcome of the reset is stored in the holder before the second probe runs on the
            // same holder.
            m_holder->SetLastStatus(static_cast<uint32_t>(PaskResetAndVerify(m_holder->Handle(), kResetSeconds)));
            Rond::CMD::GetTulkInfo again(m_holder);
            again.Execute();
        }
    }
    return m_holder->Handle() && m_holder->LastStatus() == 0;
}

void LocalTransport::AdoptChannelToken()
{
    if (m_sessionTokenTried || !m_client->m_authToken.empty() || !m_holder->Handle())
        return;
    // Set before the call, so a channel without a usable token is asked only once until it is
    // reopened or logged out.
    m_sessionTokenTried = 1;
    uint8_t key[64] = {};
    uint32_t length = sizeof key;
    const int rc = PaskGetSessionKey(m_holder->Handle(), key, &length);
    // Anything else than 32 header-safe bytes would corrupt the request text:
    // then the ordinary log-in runs.
    if (rc == 0 && length == kChannelTokenBytes && PrintableToken(key, length)) {
        m_client->m_authToken.Assign(key, length);
        // The session belongs to the channel, so the client's destructor must not end it.
        m_client->m_autoLogout = 0;
        BREL_LOG(kivsrv::DebugLevelInfo, "redfish::LocalTransport: Using Rond session token");
    } else if (rc == 0) {
        BREL_LOG(kivsrv::DebugLevelError, "redfish::LocalTransport: Rond session token is not usable");
    }
    std::memset(key, 0, sizeof key);
}

int LocalTransport::Login()
{
    if (!EnsureConnected()) {
        // A missing connection can leave a status that maps to success; that case is turned into a
        // not-connected error so that Login can't report success.
        const int rc = MapPaskStatusToError(m_holder->LastStatus());
        return rc == kivsrv::ResultOk ? kivsrv::ResultNotConnected : rc;
    }
    AdoptChannelToken();
    // A token adopted from the channel or already held makes the session POST needless.
    if (!m_client->m_authToken.empty())
        return kivsrv::ResultOk;
    return BaseLogin();
}

int LocalTransport::Logout()
{
    if (!m_holder->Handle())
        return kivsrv::ResultOk;
    // The base log-out still needs the channel, so closing comes after it. Only the own holder is
    // closed; a caller's channel stays open for its owner.
    const int rc = Transport::Logout();
    m_ownHolder.Close();
    m_sessionTokenTried = 0;
    return rc;
}

int LocalTransport::BuildRequestText(const HttpRequest &request, CountedString *text)
{
    // Checked before the text is touched, so a refused request leaves it as it was.
    const int rc = kivsrv::CheckHttpRequestFields(request.method, request.path, request.headers);
    if (rc != kivsrv::ResultOk)
        return rc;
    *text = CountedString();
    text->Reserve(request.method.size() + request.path.size() + 64 + request.body.size());
    for (uint32_t i = 0; i < request.method.size(); ++i)
        text->Append(static_cast<char>(std::toupper(static_cast<unsigned char>(request.method.text[i]))));
    text->Append(' ');
    text->Append(request.path);
    text->Append(" HTTP/1.1\r\n");
    request.headers.Serialize(text);
    // The empty line ends the headers. The body follows by its size, so NUL bytes in it are kept.
    text->Append("\r\n");
    text->Append(request.body.c_str(), request.body.size());
    return kivsrv::ResultOk;
}

int LocalTransport::SendRequest(HttpRequest *request, HttpResponse *response)
{
    if (!request || !response)
        return kivsrv::ResultInvalidParameter;
    response->Reset();
    response->result = kivsrv::ResultInvalidFormat;
    // Only a missing handle triggers a connect here; an open channel is used without the probe
    // that Login makes.
    if (!m_holder->Handle() && !Reconnect()) {
        const int rc = MapPaskStatusToError(m_holder->LastStatus());
        return response->result = rc == kivsrv::ResultOk ? kivsrv::ResultNotConnected : rc;
    }
    AdoptChannelToken();
    kivsrv::HttpHeaderList &headers = request->headers;
    headers.Set("Host", "127.0.0.1", true);
    headers.Set("Accept", "*/*", true);
    headers.Set("Accept-Encoding", "identity", false);
    headers.Set("Connection", "Keep-Alive", true);
    headers.Set("User-Agent", "dodediver/1.8.3.0 (VMware)", true);
    // Set here as well as in Transaction, because the token may have been adopted from the channel
    // just above, after Transaction had filled the headers.
    if (!m_client->m_authToken.empty())
        headers.Set("X-Auth-Token", m_client->m_authToken.c_str(), true);

    CountedString text;
    int rc = BuildRequestText(*request, &text);
    if (rc != kivsrv::ResultOk)
        return response->result = rc;
    kivsrv::Buffer reply;
    const uint32_t result = Aro::BLOB::Redfish(m_holder, text.c_str(), text.size(), &reply);
    // The text carried the session token.
    std::memset(text.text, 0, text.size());
    // Only a channel failure has its cause in the holder's last status, for example the 71 that
    // Redfish stores for a malformed reply. Other BLOB errors become a general failure. The HTTP
    // status is not judged here; Transaction does that.
    if (result == Aro::BLOB::ResultSuccess)
        rc = ParseHttpResponse(reply, response);
    else if (result == Aro::BLOB::ResultChannelFailure)
        rc = MapPaskStatusToError(m_holder->LastStatus());
    else
        rc = kivsrv::ResultFailure;
    return response->result = rc;
}

} // namespace redfish
