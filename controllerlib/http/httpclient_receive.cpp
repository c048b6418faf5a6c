/*
 * Reads one reply from the socket: status line, header fields, then a body framed by chunks, by
 * Content-Length or by the end of the connection. ReceiveResponse drives the steps and needs a
 * request sent beforehand, which m_responsePending records. Sizes are bounded as the data arrives.
 * A step that fails closes the connection, and a good reply keeps it only if the server answered
 * Keep-Alive and the body was not read up to the close.
 */
#include "http/httpclientimpl.h"
#include "support/debuglog.h"
#include "support/result.h"

#include <cctype>
#include <cstring>

namespace kivsrv {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Strips the line end too, so a line holding just "\r\n" becomes empty. The header and trailer
// loops stop on that.
void trimEnd(CountedString *text)
{
    uint32_t length = text->length;
    while (length > 0 && isBlank(text->text[length - 1]))
        --length;
    if (length != text->length)
        text->Resize(length);
}

CountedString trimmed(const char *data, size_t length)
{
    while (length > 0 && isBlank(*data)) {
        ++data;
        --length;
    }
    while (length > 0 && isBlank(data[length - 1]))
        --length;
    return CountedString(data, length);
}

// A decimal length of digits only; false for anything else or one too large.
bool parseLength(const CountedString &text, size_t *value)
{
    const CountedString digits = trimmed(text.text, text.length);
    // Twelve digits at most keep the value below 10^12, so the sum cannot overflow a 64-bit
    // size_t. Leading zeros count towards the twelve.
    if (digits.empty() || digits.length > 12)
        return false;
    size_t n = 0;
    for (uint32_t i = 0; i < digits.length; ++i) {
        // A sign or a blank between digits fails here, since only the blanks at the ends were
        // trimmed.
        if (!std::isdigit(static_cast<unsigned char>(digits.text[i])))
            return false;
        n = n * 10 + size_t(digits.text[i] - '0');
    }
    *value = n;
    return true;
}

// The -1 for other characters is what ends the digit loop in receiveChunked.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The caller owns blockBytes and passes the same counter for a run of lines, so the bound applies
// to their total and not to each line.
int HttpClientImpl::readLine(CountedString *line, size_t *blockBytes)
{
    line->Assign("", 0);
    CountedString piece;
    for (;;) {
        const int rc = m_socket->ReadLine(&piece);
        if (rc != ResultOk)
            return rc;
        *blockBytes += piece.length;
        // Checked before the piece is appended, so the joined line cannot grow past the bound even
        // when no line end comes.
        if (*blockBytes > kHttpHeaderBlockMax) {
            BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponse: Header block above %lu bytes",
                     static_cast<unsigned long>(kHttpHeaderBlockMax));
            return ResultInvalidFormat;
        }
        line->Append(piece);
        // A line longer than the socket's line buffer comes in pieces.
        if (piece.empty() || piece.text[piece.length - 1] == '\n')
            return ResultOk;
    }
}

int HttpClientImpl::receiveStatus(HttpResponse *response, size_t *blockBytes)
{
    CountedString line;
    int rc = readLine(&line, blockBytes);
    if (rc != ResultOk) {
        BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseStatus: Socket.ReadLine failed");
        return rc;
    }
    // The length is tested first so that the fixed offset 9, where the code starts, lies inside
    // the line.
    if (line.length < 9
        || (std::strncmp(line.text, "HTTP/1.1 ", 9) != 0 && std::strncmp(line.text, "HTTP/1.0 ", 9) != 0)) {
        BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseStatus: Response doesn't begin with HTTP/1.1");
        return ResultInvalidFormat;
    }
    uint32_t code = 0;
    // Reads up to four digits so that a code that is too long is caught below. In "HTTP/1.1 200
    // OK" the space at index 12 ends the loop with 200; "2000" gives 2000 and is refused.
    for (uint32_t i = 9; i < 13 && i < line.length && std::isdigit(static_cast<unsigned char>(line.text[i])); ++i)
        code = code * 10 + uint32_t(line.text[i] - '0');
    // A line without digits leaves the code at 0 and fails here too.
    if (code < 100 || code > 999) {
        BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseStatus: Invalid status code");
        return ResultInvalidFormat;
    }
    response->statusCode = code;
    // The reason begins after the space at index 12: "HTTP/1.1 404 Not Found" gives "Not Found".
    // It stays empty when the line ends sooner.
    if (line.length > 13)
        response->reason = trimmed(line.text + 13, line.length - 13);
    if (code < 200 || code > 299)
        BREL_LOG(DebugLevelInfo, "HttpClient::ReceiveResponseStatus: %d %s", int(code), response->reason.c_str());
    return ResultOk;
}

int HttpClientImpl::receiveHeaders(HttpResponse *response, size_t *blockBytes)
{
    CountedString line;
    for (;;) {
        const int rc = readLine(&line, blockBytes);
        if (rc != ResultOk) {
            BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseHeaders: Socket read failed");
            return rc;
        }
        trimEnd(&line);
        if (line.empty())
            break;
        const uint32_t colon = line.Find(':');
        // A colon at index 0 would mean a field without a name, so it is refused like a line with
        // no colon.
        if (colon == CountedString::npos || colon == 0) {
            BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseHeaders: Invalid header: %s", line.c_str());
            return ResultInvalidFormat;
        }
        // Append drops the blanks after the colon, and trimEnd has already removed those at the
        // end: "Content-Length: 12" is stored as "Content-Length" and "12". A repeated field
        // becomes another entry, and Get finds the first.
        response->headers.Append(CountedString(line.text, colon),
                                 CountedString(line.text + colon + 1, line.length - colon - 1));
    }
    BREL_LOG(DebugLevelTrace, "HttpClient::ReceiveResponseHeaders: Received %d headers",
             int(response->headers.Count()));
    return ResultOk;
}

int HttpClientImpl::receiveBytes(CountedString *body, size_t count)
{
    // Written as a subtraction so that a huge count cannot wrap the sum. With 30 MiB already in
    // the body, 2 MiB more still fit and 3 MiB do not.
    if (count > kHttpBodyMax - body->length) {
        BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Body above %lu bytes",
                 static_cast<unsigned long>(kHttpBodyMax));
        return ResultInvalidFormat;
    }
    const uint32_t at = body->length;
    // The body grows to its full size for the read and is then cut to what arrived, so no unread
    // bytes stay in it on failure. The text pointer is taken after the resize, which may move the
    // buffer.
    body->Resize(at + count);
    size_t received = 0;
    const int rc = m_socket->Read(body->text + at, count, &received);
    body->Resize(at + received);
    if (rc != ResultOk) {
        BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Socket read failed");
        return rc;
    }
    if (received < count) {
        // The connection ended inside the body: what came is not the reply.
        BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Connection ended after %lu of %lu bytes",
                 static_cast<unsigned long>(received), static_cast<unsigned long>(count));
        return ResultIoError;
    }
    return ResultOk;
}

// Here the end of the connection is the normal end of the body, so a short read succeeds where
// receiveBytes would report an I/O error.
int HttpClientImpl::receiveToClose(CountedString *body)
{
    constexpr size_t kPiece = 64u << 10;
    for (;;) {
        const size_t room = kHttpBodyMax - body->length;
        // Reached after 512 full pieces of 64 KiB. A read of one more byte tells a body of exactly
        // 32 MiB, which is accepted, from a longer one.
        if (room == 0) {
            // At the bound: the body may end here, or not at all.
            char extra = 0;
            size_t received = 0;
            const int rc = m_socket->ReadToEnd(&extra, 1, &received);
            if (rc == ResultOk && received == 0)
                return ResultOk;
            BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Body above %lu bytes",
                     static_cast<unsigned long>(kHttpBodyMax));
            return rc == ResultOk ? ResultInvalidFormat : rc;
        }
        const size_t want = room < kPiece ? room : kPiece;
        const uint32_t at = body->length;
        body->Resize(at + want);
        size_t received = 0;
        const int rc = m_socket->ReadToEnd(body->text + at, want, &received);
        body->Resize(at + uint32_t(received));
        if (rc != ResultOk) {
            BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Socket read failed");
            return rc;
        }
        if (received < want)
            return ResultOk; // the peer closed: that is the end of the body
    }
}

int HttpClientImpl::receiveChunked(HttpResponse *response)
{
    // Counts from zero, apart from the bytes of the header block. The size lines, the line ends
    // after chunks and the trailer share it; chunk data does not count.
    size_t lineBytes = 0;
    CountedString line;
    for (;;) {
        // Chunk-size lines count against the header-block bound: a reply of
        // endless empty chunks ends too.
        int rc = readLine(&line, &lineBytes);
        if (rc != ResultOk)
            return rc;
        size_t size = 0;
        uint32_t digits = 0;
        // Stops at the first character that is not a hex digit, so an extension after the size is
        // ignored. "1a3" gives 1, then 26, then 419.
        while (digits < line.length && hexDigit(line.text[digits]) >= 0) {
            size = size * 16 + size_t(hexDigit(line.text[digits]));
            // Tested after each digit, so the size is refused long before it could overflow.
            // 2000000 in hex is exactly 32 MiB and passes; receiveBytes then holds it against what
            // the body already has.
            if (++digits > 8 || size > kHttpBodyMax) {
                BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Chunk size too large");
                return ResultInvalidFormat;
            }
        }
        if (digits == 0) {
            BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Invalid chunk size");
            return ResultInvalidFormat;
        }
        // A chunk of size zero ends the data, but the trailer still has to be read.
        if (size == 0)
            break;
        rc = receiveBytes(&response->body, size);
        if (rc != ResultOk)
            return rc;
        // Chunk data is followed by a line end of its own, which must be consumed so that the next
        // readLine starts at a size line.
        rc = readLine(&line, &lineBytes); // the line end after the chunk
        if (rc != ResultOk)
            return rc;
    }
    // Trailer fields, if any, up to the empty line that ends the message.
    for (;;) {
        const int rc = readLine(&line, &lineBytes);
        if (rc != ResultOk)
            return rc;
        // Trailer fields are read to reach the end of the message and then dropped; they are not
        // added to the response headers.
        trimEnd(&line);
        if (line.empty())
            return ResultOk;
    }
}

int HttpClientImpl::receiveBody(HttpResponse *response)
{
    int rc = ResultOk;
    const uint32_t status = response->statusCode;
    // Replies that never carry a body, whatever their fields say.
    if (m_headRequest || (status >= 100 && status < 200) || status == 204 || status == 304)
        return ResultOk;
    // Exactly "chunked": the field is compared as written.
    if (std::strcmp(response->headers.Get("Transfer-Encoding").c_str(), "chunked") == 0) {
        rc = receiveChunked(response);
    } else if (response->headers.Has("Content-Length")) {
        size_t length = 0;
        if (!parseLength(response->headers.Get("Content-Length"), &length)) {
            BREL_LOG(DebugLevelError, "HttpClient::ReceiveResponseBody: Invalid Content-Length");
            return ResultInvalidFormat;
        }
        if (length > 0)
            rc = receiveBytes(&response->body, length);
    } else {
        // Neither length nor chunks (an HTTP/1.0 server): the body is what
        // comes until the server closes, and the connection is done.
        m_readToClose = true;
        rc = receiveToClose(&response->body);
    }
    if (rc != ResultOk)
        return rc;
    BREL_LOG(DebugLevelTrace, "HttpClient::ReceiveResponseBody: Received %lu bytes",
             static_cast<unsigned long>(response->body.length));
    return ResultOk;
}

int HttpClientImpl::ReceiveResponse(HttpResponse *response)
{
    // Clears the response before the checks, so a call that fails early does not leave the
    // previous reply in it.
    response->Reset();
    if (!m_ready)
        return ResultNotSupported;
    if (!m_responsePending)
        return ResultInvalidOperation;
    // Taken back before reading: one request allows one attempt, and a second call returns
    // ResultInvalidOperation.
    m_responsePending = false;
    if (!m_socket->IsOpen())
        return ResultNotConnected;

    // One counter runs through the status line and the header fields, so together they stay within
    // kHttpHeaderBlockMax.
    size_t blockBytes = 0;
    m_readToClose = false;
    int rc = receiveStatus(response, &blockBytes);
    if (rc == ResultOk)
        rc = receiveHeaders(response, &blockBytes);
    if (rc == ResultOk)
        rc = receiveBody(response);
    // After a failure the socket may stand in the middle of a reply, and the next one would be
    // read from the wrong place. Closing makes the next SendRequest connect afresh.
    if (rc != ResultOk) {
        Close();
        return rc;
    }
    // Get returns an empty text for a missing field, so a reply without Connection closes the
    // socket as well.
    if (m_readToClose || response->headers.Get("Connection").CompareNoCase("Keep-Alive") != 0)
        Close();
    return ResultOk;
}

} // namespace kivsrv
