// The network transport: REST requests over HTTPS.
#include "redfish/redfishclient.h"

#include "support/debuglog.h"
#include "support/result.h"

#include <cctype>
#include <cstring>

using kivsrv::CountedString;
using kivsrv::HttpRequest;
using kivsrv::HttpResponse;

namespace redfish {

namespace {

// The session id of a certificate log-in's Location in lower case: from its
// last '/' on, or from the '/' before a trailing '/'.
void LowerLastSegment(CountedString *location)
{
    if (location->empty())
        return;
    uint32_t from = location->FindLast('/');
    if (from != CountedString::npos && from + 1 == location->size() && from > 0)
        from = location->FindLast('/', from - 1);
    if (from == CountedString::npos)
        from = 0;
    for (uint32_t i = from; i < location->size(); ++i)
        location->text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(location->text[i])));
}

} // namespace

NetworkTransport::NetworkTransport(Client *client) : Transport(client)
{
}

NetworkTransport::~NetworkTransport()
{
    m_http.Close();
}

int NetworkTransport::Open(const kivsrv::UrlParts &url)
{
    return m_http.Open(url);
}

int NetworkTransport::Login()
{
    if (m_credentials.type != kivsrv::CredentialTypePublicKey)
        return BaseLogin();
    BREL_LOG(kivsrv::DebugLevelInfo, "redfish::Transport::Login: Creating session");
    m_http.UseCredentials(&m_credentials);
    HttpResponse response;
    m_client->Request("GET", "/html/login_cert.html", nullptr, nullptr, 0, &response);
    CaptureSession(response);
    // Later requests carry the session token, not the certificate.
    kivsrv::CredentialRecord none;
    std::memset(&none, 0, sizeof none);
    none.type = kivsrv::CredentialTypeNone;
    m_http.UseCredentials(&none);
    // The controller names the session in upper case here, in lower case elsewhere.
    CountedString location = m_client->m_location;
    LowerLastSegment(&location);
    m_client->m_location = location;
    if (response.result != kivsrv::ResultOk)
        BREL_LOG(kivsrv::DebugLevelError, "redfish::Transport::Login: Login failed");
    return response.result;
}

int NetworkTransport::SendRequest(HttpRequest *request, HttpResponse *response)
{
    if (!request || !response)
        return kivsrv::ResultInvalidParameter;
    if (!m_client->m_authToken.empty())
        request->headers.Set("X-Auth-Token", m_client->m_authToken.c_str(), true);
    int rc = m_http.SendRequest(*request);
    if (rc == kivsrv::ResultOk)
        rc = m_http.ReceiveResponse(response);
    m_lastStatus = static_cast<uint32_t>(rc);
    return response->result = rc;
}

} // namespace redfish
