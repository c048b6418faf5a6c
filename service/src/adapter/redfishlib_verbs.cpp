// REST verbs, the one call with its ETag, result code, re-login and retry,
// and the compressed PUT.
#include "redfishlib.h"

#include "global/cglobal.h"
#include "nyradapter.h"
#include "support/result.h"

namespace {

const int kLibraryHttpStatus = -12; // the server answered outside 200..299

// Case is ignored here, while validateOutput matches "rawget" exactly: "RAWGET" is sent as a GET,
// but a 200 without '{' in its body then counts as 0, not 23.
bool isOperation(const QString &operation, const char *name)
{
    return operation.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

QString textOf(const kivsrv::CountedString &s)
{
    return QString::fromUtf8(s.c_str(), int(s.size()));
}

} // namespace

// Gives the result code by mapTransactionError: -13 becomes 128, -8 becomes 125, -5 becomes 124,
// and other failures, -12 among them, become 1. `get` changes only the log wording. It reads
// m_response, so it must run before another request fills that.
int CRedfishLib::failedRequest(int result, bool get, const QString &content)
{
    const QString name = QString::fromLatin1(redfish::GetRedfishErrorName(result));
    if (get)
        VEK_LOG(LOG_ERROR,
            QStringLiteral("Error value from Transaction is : %1 and error name is %2").arg(result).arg(name));
    else
        VEK_LOG(LOG_ERROR,
            QStringLiteral("Error value from Transaction is : %1 and error name is is %2").arg(result).arg(name));
    // Null and empty differ here: GET and DELETE pass a null string and get no content line, while
    // rawSend turns a null body into "" so that its line is still logged.
    if (!content.isNull()) {
        // A body may carry credentials in a URI.
        VEK_LOG(
            LOG_INFO, QStringLiteral("Content provided for the Transaction is : %1").arg(CGlobal::maskedUri(content)));
    }
    const int mapped = mapTransactionError(result);
    reportRefusedChannel();
    if (m_client.LastError() == kLibraryHttpStatus) {
        VEK_LOG(LOG_ERROR, QStringLiteral("HTTP status: %1").arg(m_response.statusCode));
        VEK_LOG(LOG_INFO, QStringLiteral("HTTP status output is: %1").arg(textOf(m_response.reason)));
    }
    return mapped;
}

int CRedfishLib::rawGet(const QString &path)
{
    // A request that fails without a reply must not report the last one's status.
    m_response.Reset();
    // Held in a local because the client gets a bare pointer, which must stay valid until Request
    // returns.
    const QByteArray p = path.toUtf8();
    const int rc = m_client.Request("GET", p.constData(), nullptr, nullptr, 0, &m_response);
    return rc == 0 ? 0 : failedRequest(rc, true, QString());
}

int CRedfishLib::rawSend(const QString &method, const QString &path, const QString &content)
{
    m_response.Reset();
    const QByteArray m = method.toLatin1();
    const QByteArray p = path.toUtf8();
    const QByteArray body = content.toUtf8();
    kivsrv::HttpHeaderList conditional;
    // The tag goes into a copy, so that m_extraHeaders never carries If-Match into a later
    // request. A stored tag x1 is sent as W/"x1".
    const kivsrv::HttpHeaderList *headers = &m_extraHeaders;
    if (!m_ifMatch.isEmpty()) {
        // The controller's tags are weak ones; the tag is kept without its
        // mark and quotes, so it goes back in the controller's own form.
        conditional = m_extraHeaders;
        const QByteArray tag = QByteArrayLiteral("W/\"") + m_ifMatch.toLatin1() + '"';
        conditional.Set("If-Match", tag.constData(), true);
        headers = &conditional;
    }
    const int rc = m_client.Request(
        m.constData(), p.constData(), headers, body.constData(), size_t(body.size()), &m_response);
    return rc == 0 ? 0 : failedRequest(rc, false, content.isNull() ? QString("") : content);
}

int CRedfishLib::rawDelete(const QString &path)
{
    m_response.Reset();
    const QByteArray p = path.toUtf8();
    const int rc = m_client.Request("DELETE", p.constData(), &m_extraHeaders, nullptr, 0, &m_response);
    return rc == 0 ? 0 : failedRequest(rc, false, QString());
}

// The provider id follows the `redfish` argument, not m_redfish. The HTTP status becomes a result
// code only when the request succeeds; otherwise the library result decides, so -12 comes back as
// 1. A negative length sends an empty body.
int CRedfishLib::putCompressed(const QString &path, const char *data, int length, bool redfish)
{
    loginIfPending();
    kivsrv::HttpHeaderList headers;
    headers.Set("X-KSVO-NYR-PROVIDER-ID", redfish ? "VEK-PROVIDER" : "KIVVEK-PROVIDER", true);
    headers.Set("Content-Encoding", "gzip", true);
    headers.Set("Content-Type", "application/json", true);
    m_response.Reset();
    const QByteArray p = path.toUtf8();
    const int rc = m_client.Request("PUT", p.constData(), &headers, data, size_t(length < 0 ? 0 : length), &m_response);
    if (rc == 0)
        return validateOutput(QStringLiteral("rawput"), int(m_response.statusCode),
            QByteArray(m_response.body.c_str(), int(m_response.body.size())));
    return failedRequest(rc, false, QString());
}

// `path` and `body` change meaning with the operation: for "kivgooey" `path` is the BLOB argument
// text, and for "downloadcomp" `path` is the component name and `body` the destination file.
// Callers pass 0 for `retried`; the call to itself below passes 1.
int CRedfishLib::executeRedfishCall(
    const QString &operation, const QString &path, const QString &body, QByteArray &output, QString &etag, int retried)
{
    VEK_LOG(LOG_INFO,
        QStringLiteral("In executeRedfishCall(), the operation is %1 the link is %2")
            .arg(operation, CGlobal::maskedUri(path)));
    // The repeat follows a log-in that has just succeeded, so only the first pass looks for a
    // pending one.
    if (retried == 0)
        loginIfPending();
    int result;
    const bool blob = isOperation(operation, "kivgooey");
    const bool download = isOperation(operation, "downloadcomp");
    if (!blob && !download)
        m_response.Reset();
    if (isOperation(operation, "rawget")) {
        result = rawGet(path);
    } else if (isOperation(operation, "rawpost")) {
        result = rawSend(QStringLiteral("POST"), path, body);
    } else if (isOperation(operation, "rawpatch")) {
        result = rawSend(QStringLiteral("PATCH"), path, body);
    } else if (isOperation(operation, "rawput")) {
        result = rawSend(QStringLiteral("PUT"), path, body);
    } else if (download) {
        result = downloadComponent(path, body);
    } else if (isOperation(operation, "rawdelete")) {
        result = rawDelete(path);
    } else if (blob) {
        result = executeBlobOperation(path, output);
    } else {
        // An unknown name leaves `output` and `etag` as the caller had them and brings no new
        // log-in.
        VEK_LOG(LOG_ERROR, QStringLiteral("The provided operation does not correspond to any of the existing calls"));
        return 1;
    }

    // The first header named ETag (any case), unquoted: W/"x1" gives x1.
    etag.clear();
    for (size_t i = 0; i < m_response.headers.Count(); ++i) {
        const kivsrv::HttpHeader &h = m_response.headers.At(i);
        if (h.name.size() == 4 && h.name.CompareNoCase("ETag") == 0) {
            etag = textOf(h.value);
            break;
        }
    }
    // In W/"x1" the quotes are at 2 and 5, so mid(3, 2) gives x1. Without a closing quote the rest
    // is taken; without quotes the value stays whole. setIfMatch expects this bare form, as
    // rawSend adds the mark and quotes again.
    const int quote = etag.indexOf(QLatin1Char('"'));
    if (quote >= 0) {
        const int end = etag.indexOf(QLatin1Char('"'), quote + 1);
        etag = etag.mid(quote + 1, end < 0 ? -1 : end - quote - 1);
    }

    // 124, 125 and 128 must survive for the log-in decision below, so the status does not replace
    // them and `output` is left alone. A plain 1 is replaced: a 404 reply first gives 1 and then
    // 72, with its body in `output`.
    if (!blob && !download && result != 124 && result != 125 && result != 128) {
        const char *bytes = m_response.body.c_str();
        output = QByteArray(bytes, int(qstrnlen(bytes, m_response.body.size())));
        result = validateOutput(operation, int(m_response.statusCode), output);
    }

    // An unknown state leaves the text empty, which counts as not Production.
    QString state;
    getSecurityState(state);
    const bool production = state == QLatin1String("Production");
    const bool holdsLogin = (!m_username.isEmpty() && !m_password.isEmpty()) || !m_certificatepath.isEmpty();
    // 22 stands for HTTP 401. BLOB operations and downloads answer 0 or 1, so they are never
    // repeated.
    const bool again = result == 22 || result == 124 || (result == 125 && holdsLogin) || (result == 128 && !production);
    // A stopping service makes no new log-in and no repeat.
    if (!again || CNYRAdapter::stopRequested())
        return result;
    // The client lets go of its session before login(true) closes and remakes the channel, the
    // same order as in relogin.
    m_client.Reset();
    if (login(true) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to login to Aro"));
        return result;
    }
    // A second refusal still logs in, which leaves a new session for the next call, but ends here:
    // one call makes at most two exchanges.
    if (retried > 0)
        return result;
    // If the repeat fails with 124, nothing is written to `output`, and the first reply's body
    // would pass for the answer.
    output.clear();
    return executeRedfishCall(operation, path, body, output, etag, 1);
}
