/*
 * Sets up and tears down the client and fixes which server it talks to. Open only records TLS,
 * host and port; the socket connects when the first request is sent. Credentials from
 * UseCredentials or from the URL are kept in processed form in m_credentials, where the send code
 * reads them.
 */
#include "http/httpclient.h"

#include "crypto/crypto.h"
#include "http/httpclientimpl.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

#include <cstring>

namespace kivsrv {

HttpClient::HttpClient() : HttpClient(NetSocket::Create()) {}

HttpClient::HttpClient(std::unique_ptr<NetSocket::ImplBase> socket)
    : m_impl(new HttpClientImpl(std::move(socket)))
{
}

HttpClient::~HttpClient() = default;

HttpClientImpl::HttpClientImpl(std::unique_ptr<NetSocket::ImplBase> socket)
    : m_ready(crypto::EnsureInitialized() == 0), m_socket(std::move(socket))
{
    // The record has to be zeroed before first use, because UseCredentials and the destructor both
    // call ClearCredentials on whatever it holds.
    std::memset(&m_credentials, 0, sizeof m_credentials);
}

HttpClientImpl::~HttpClientImpl()
{
    Close();
    kivsrv::ClearCredentials(&m_credentials);
}

int HttpClientImpl::UseCredentials(const CredentialRecord *record)
{
    // The old credentials go before the argument is checked, so a null record returns an error and
    // also leaves the client without the previous ones.
    kivsrv::ClearCredentials(&m_credentials);
    if (!record)
        return ResultInvalidParameter;
    return ProcessCredentials(record, &m_credentials);
}

int HttpClientImpl::Open(const UrlParts &url)
{
    if (!m_ready)
        return ResultNotSupported;
    // A user name in the URL replaces credentials set earlier; without one they stay.
    if (!url.user.empty()) {
        CredentialRecord fromUrl;
        std::memset(&fromUrl, 0, sizeof fromUrl);
        fromUrl.type = CredentialTypeUserPassword;
        fromUrl.user.userName = CopyText(url.user.c_str());
        fromUrl.user.password = CopyText(url.password.c_str());
        const int rc = UseCredentials(&fromUrl);
        // The temporary record holds plain copies of the name and password, so it is cleared
        // before the result is looked at.
        kivsrv::ClearCredentials(&fromUrl);
        if (rc != ResultOk)
            return rc;
    }
    if (url.host.empty())
        return ResultBadServerName;
    if (url.scheme.empty() || url.scheme.CompareNoCase("https") == 0)
        m_tls = true;
    else if (url.scheme.CompareNoCase("http") == 0)
        m_tls = false;
    else
        return ResultInvalidFormat;
    // Port 0 means the URL gave none: with "http" it becomes 80, with "https" or no scheme 443.
    m_port = url.port ? url.port : (m_tls ? 443 : 80);
    m_host = url.host;
    m_opened = true;
    return ResultOk;
}

// Can be called on a socket that is already closed. The destructor and the failure paths of
// sending and receiving rely on that.
void HttpClientImpl::Close()
{
    m_responsePending = false; // no reply can come on a closed connection
    if (m_socket->IsOpen()) {
        m_socket->Close();
        BREL_LOG(DebugLevelInfo, "HttpClient::Close: Connection closed");
    }
}

} // namespace kivsrv
