/*
 * Turns an HttpRequest into bytes on the socket: request line, header block, then the body if
 * there is one. The header list is built and checked first, then the socket is connected if it is
 * not open, so a refused request sends nothing. A write or flush that fails closes the connection.
 * Success sets m_responsePending, which blocks the next SendRequest until the reply has been
 * received or the connection closed.
 */
#include "crypto/publickeycontext.h"
#include "http/httpclientimpl.h"
#include "support/base64.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"
#include "support/texts.h"

#include <cstring>

namespace kivsrv {
namespace {

const char kUserAgent[] = "dodediver/1.8.3.0 (VMware)";

// "Basic " and the Base64 of "user:password"; the plain copy is wiped.
CountedString basicAuthorization(const char *user, const char *password)
{
    const size_t userLength = std::strlen(user);
    const size_t passwordLength = std::strlen(password);
    // One byte for the colon: "ab" and "xyz" make 6 bytes. The terminating zero is allocated on
    // top but not encoded.
    const size_t length = userLength + 1 + passwordLength;
    char *plain = static_cast<char *>(MemAlloc(length + 1));
    std::memcpy(plain, user, userLength);
    plain[userLength] = ':';
    std::memcpy(plain + userLength + 1, password, passwordLength);
    plain[length] = 0;
    char *encoded = Base64Encode(plain, length, "Basic ");
    WipeText(plain);
    CountedString value(encoded ? encoded : "Basic ");
    WipeText(encoded);
    return value;
}

// The header list of one request holds the credentials: they are wiped when
// the list goes, whichever way SendRequest ends.
// The plain text of a kept credential text; an empty one stays empty.
char *decodedText(const char *encoded)
{
    // Null is passed on as a failure, which buildHeaders tells apart from an empty name or
    // password.
    if (!encoded)
        return nullptr;
    return *encoded ? DecodeCredentialText(encoded) : CopyText("");
}

} // namespace

int HttpClientImpl::buildHeaders(const HttpRequest &request, HttpHeaderList *headers) const
{
    headers->Append("Host", m_host.c_str());
    headers->Append("Accept", "*/*");
    headers->Append("Accept-Encoding", "identity");
    headers->Append("Connection", "Keep-Alive");
    headers->Append("User-Agent", kUserAgent);
    // Without a body neither Content-Type nor Content-Length is added here.
    if (!request.body.empty()) {
        CountedString length;
        length.Format("%lu", static_cast<unsigned long>(request.body.size()));
        headers->Append("Content-Type", "application/octet-string");
        headers->Append(CountedString("Content-Length"), length);
    }
    // Other credential types add no field. A public key is used in SendRequest instead, when the
    // connection is made.
    if (m_credentials.type == CredentialTypeSessionToken) {
        headers->Append(CountedString("X-Auth-Token"),
                        CountedString(m_credentials.token.text, m_credentials.token.length));
    } else if (m_credentials.type == CredentialTypeUserPasswordEncoded) {
        char *user = decodedText(m_credentials.user.userName);
        char *password = decodedText(m_credentials.user.password);
        // Both texts have to decode. If one does not, the request is given up and not sent without
        // authorisation.
        const bool decoded = user && password;
        if (decoded) {
            CountedString authorization = basicAuthorization(user, password);
            headers->Append(CountedString("Authorization"), authorization);
            FillMemory(authorization.text, authorization.length, 0xFF);
        }
        // Wiped before the early return, so a name that decoded does not stay in memory when the
        // password failed.
        WipeText(user);
        WipeText(password);
        if (!decoded)
            return ResultAccessDenied;
    }
    headers->Merge(m_defaultHeaders);
    headers->Merge(request.headers);
    // Comes after both merges so that the client's default fields and the request's own are
    // checked too.
    return CheckHttpRequestFields(request.method, request.path, *headers);
}

// Part of the request may already be out, so the connection cannot carry another one. The socket's
// result is returned unchanged.
int HttpClientImpl::failSend(const char *what, int rc)
{
    BREL_LOG(DebugLevelError, "HttpClient::SendRequest: Socket %s", what);
    Close();
    return rc;
}

int HttpClientImpl::SendRequest(const HttpRequest &request)
{
    if (!m_ready)
        return ResultNotSupported;
    if (!m_opened)
        return ResultNotConnected;
    // The reply to the previous request is still unread; sending now would let the next read take
    // it for the answer to this one.
    if (m_responsePending)
        return ResultInvalidOperation;

    // Everything is checked before a byte goes out (or a connection is made).
    // The list wipes its values (credentials, tokens) when it goes.
    HttpHeaderList headers;
    const int checked = buildHeaders(request, &headers);
    if (checked == ResultAccessDenied) {
        BREL_LOG(DebugLevelError, "HttpClient::SendRequest: Invalid credential encoding");
        Close();
        return checked;
    }
    // Unlike a credential failure, this leaves an open connection as it is, since nothing was
    // written to it.
    if (checked != ResultOk) {
        BREL_LOG(DebugLevelError, "HttpClient::SendRequest: CR, LF or NUL in the request line or a header");
        return checked;
    }

    // A connection kept from an earlier request is reused. The certificate is passed only when a
    // new one is made, and only over TLS.
    if (!m_socket->IsOpen()) {
        BREL_LOG(DebugLevelInfo, "HttpClient::SendRequest: Connecting to %s:%d", m_host.c_str(), int(m_port));
        const crypto::PublicKeyContext *certificate
            = m_tls && m_credentials.type == CredentialTypePublicKey ? m_credentials.key.context : nullptr;
        m_lastSocketResult = m_socket->Connect(m_host.c_str(), m_port, m_tls, certificate);
        if (m_lastSocketResult != ResultOk)
            return m_lastSocketResult;
    }

    CountedString method(request.method);
    if (method.owned())
        ToUpperText(method.text);
    BREL_LOG(DebugLevelInfo, "HttpClient::SendRequest: %s %s", method.c_str(), request.path.c_str());
    CountedString head;
    head.Append(method).Append(' ').Append(request.path).Append(" HTTP/1.1\r\n");
    int rc = m_socket->Write(head.text, head.length);
    if (rc != ResultOk)
        return failSend("write failed (req)", rc);

    CountedString block;
    headers.Serialize(&block);
    // Serialize ends each field with CR LF, so this second one forms the empty line that closes
    // the block.
    block.Append("\r\n", 2);
    rc = m_socket->Write(block.text, block.length);
    // The block may hold an authorisation value.
    FillMemory(block.text, block.length, 0xFF);
    if (rc != ResultOk)
        return failSend("write failed (headers)", rc);

    if (!request.body.empty()) {
        rc = m_socket->Write(request.body.text, request.body.length);
        if (rc != ResultOk)
            return failSend("write failed (body)", rc);
    }
    rc = m_socket->Flush();
    if (rc != ResultOk)
        return failSend("flush failed", rc);
    // Set only once the flush has succeeded, so ReceiveResponse does not wait for a reply to a
    // request that failed part way.
    m_responsePending = true;
    // Kept for receiveBody, which must not wait for a body after HEAD even if the reply has a
    // Content-Length.
    m_headRequest = method.CompareNoCase("HEAD") == 0;
    return ResultOk;
}

} // namespace kivsrv
