#include "http/httpclient.h"

#include "crypto/crypto.h"
#include "http/httpclientimpl.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

#include <strings.h>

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
}

HttpClientImpl::~HttpClientImpl()
{
    Close();
    ClearCredentials();
}

void HttpClientImpl::ClearCredentials()
{
    WipeText(m_user);
    WipeText(m_password);
    WipeText(m_token);
    m_user = m_password = m_token = nullptr;
    m_certificate = nullptr;
    m_kind = CredentialsNone;
}

int HttpClientImpl::UseUserPassword(const char *user, const char *password)
{
    ClearCredentials();
    if (!user || !password)
        return ResultInvalidParameter;
    m_user = CopyText(user);
    m_password = CopyText(password);
    m_kind = CredentialsUserPassword;
    return ResultOk;
}

int HttpClientImpl::UseSessionToken(const char *token)
{
    ClearCredentials();
    if (!token || !*token)
        return ResultInvalidParameter;
    m_token = CopyText(token);
    m_kind = CredentialsToken;
    return ResultOk;
}

int HttpClientImpl::UseCertificate(const crypto::PublicKeyContext *context)
{
    ClearCredentials();
    if (!context)
        return ResultInvalidParameter;
    m_certificate = context;
    m_kind = CredentialsPublicKey;
    return ResultOk;
}

int HttpClientImpl::Open(const UrlParts &url)
{
    if (!m_ready)
        return ResultNotSupported;
    if (!url.user.empty()) {
        const int rc = UseUserPassword(url.user.c_str(), url.password.c_str());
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
    m_port = url.port ? url.port : (m_tls ? 443 : 80);
    m_host = url.host;
    m_opened = true;
    return ResultOk;
}

void HttpClientImpl::Close()
{
    m_responsePending = false; // no reply can come on a closed connection
    if (m_socket->IsOpen()) {
        m_socket->Close();
        BREL_LOG(DebugLevelInfo, "HttpClient::Close: Connection closed");
    }
}

} // namespace kivsrv
