// The HTTP text of a reply that came over the host channel.
#include "redfish/redfishclient.h"

#include "support/debuglog.h"
#include "support/result.h"

#include <algorithm>
#include <cstring>

using kivsrv::HttpResponse;

namespace redfish {

namespace {

const char kPrefix[] = "HTTP/1.1 ";
const size_t kPrefixLength = 9;
const size_t kCodeWidth = 4;

// One line from `pos`: its end (exclusive) and where the next line starts. A
// line ends at CR LF, a lone LF, a lone CR or the end of the data.
void NextLine(const char *data, size_t size, size_t pos, size_t *end, size_t *next)
{
    size_t i = pos;
    while (i < size && data[i] != '\r' && data[i] != '\n')
        ++i;
    *end = i;
    if (i < size && data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')
        *next = i + 2;
    else if (i < size)
        *next = i + 1;
    else
        *next = size;
}

int Fail(const char *reason)
{
    BREL_LOG(kivsrv::DebugLevelError, "redfish::LocalTransport::ParseHttpResponse: %s", reason);
    return kivsrv::ResultInvalidFormat;
}

} // namespace

int LocalTransport::ParseHttpResponse(const kivsrv::Buffer &reply, HttpResponse *response)
{
    if (!response)
        return kivsrv::ResultInvalidParameter;
    response->Reset();
    response->result = kivsrv::ResultInvalidFormat;
    const char *data = reinterpret_cast<const char *>(reply.data);
    const size_t size = data ? reply.size : 0;
    if (size < kPrefixLength || std::memcmp(data, kPrefix, kPrefixLength) != 0)
        return Fail("Doesn't begin with HTTP/1.1");

    size_t lineEnd = 0;
    size_t pos = 0;
    NextLine(data, size, kPrefixLength, &lineEnd, &pos);
    // The code is the decimal number at the start of the next four bytes.
    const size_t codeEnd = std::min(kPrefixLength + kCodeWidth, lineEnd);
    uint32_t code = 0;
    for (size_t i = kPrefixLength; i < codeEnd && data[i] >= '0' && data[i] <= '9'; ++i)
        code = code * 10 + static_cast<uint32_t>(data[i] - '0');
    if (code < 100 || code > 999)
        return Fail("Invalid status code");
    response->statusCode = code;
    if (codeEnd < lineEnd)
        response->reason.Assign(data + codeEnd, lineEnd - codeEnd);

    size_t headers = 0;
    while (pos < size) {
        size_t next = 0;
        NextLine(data, size, pos, &lineEnd, &next);
        if (lineEnd == pos) {
            pos = next;
            break;
        }
        const void *colon = std::memchr(data + pos, ':', lineEnd - pos);
        if (!colon)
            return Fail("Header line has no colon");
        const size_t colonAt = static_cast<size_t>(static_cast<const char *>(colon) - data);
        response->headers.Append(kivsrv::CountedString(data + pos, colonAt - pos),
                                 kivsrv::CountedString(data + colonAt + 1, lineEnd - colonAt - 1));
        ++headers;
        pos = next;
    }
    if (headers == 0)
        return Fail("No headers found");
    if (pos < size) {
        response->body.Assign(data + pos, size - pos);
        BREL_LOG(kivsrv::DebugLevelInfo, "redfish::LocalTransport::ParseHttpResponse: Body length = %lu bytes",
                 static_cast<unsigned long>(size - pos));
    }
    return response->result = kivsrv::ResultOk;
}

} // namespace redfish
