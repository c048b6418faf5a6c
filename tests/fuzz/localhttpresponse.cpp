// libFuzzer target for the HTTP text of replies that come over the host
// channel: any bytes parse or are refused with -3; a parsed reply has a code
// of 100..999, at least one header, and its parts come from the input.
#include "redfish/redfishclient.h"

#include "fuzzsupport.h"

#include <cstdint>
#include <cstring>

using vekfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kivsrv::Buffer reply;
    kivsrv::BufferBorrow(&reply, data, size);
    kivsrv::HttpResponse response;
    const int rc = redfish::LocalTransport::ParseHttpResponse(reply, &response);
    check(rc == 0 || rc == kivsrv::ResultInvalidFormat, "an unknown result");
    check(response.result == rc, "the response's result differs");
    if (rc != 0) {
        check(response.body.empty(), "a refused reply keeps a body");
        return 0;
    }
    check(size >= 9 && std::memcmp(data, "HTTP/1.1 ", 9) == 0, "parsed without the HTTP/1.1 prefix");
    check(response.statusCode >= 100 && response.statusCode <= 999, "code out of range");
    check(response.headers.Count() >= 1, "parsed without a header");
    check(response.body.size() <= size, "a body longer than the input");
    if (response.body.size())
        check(std::memcmp(response.body.c_str(), data + size - response.body.size(), response.body.size()) == 0,
              "the body is not the input's tail");
    size_t total = response.reason.size() + response.body.size();
    for (size_t i = 0; i < response.headers.Count(); ++i) {
        const kivsrv::HttpHeader &h = response.headers.At(i);
        check(!std::memchr(h.name.c_str(), '\r', h.name.size()) && !std::memchr(h.name.c_str(), '\n', h.name.size()),
              "a header name holds a line end");
        check(!std::memchr(h.value.c_str(), '\n', h.value.size()), "a header value holds a line feed");
        total += h.name.size() + h.value.size();
    }
    check(total <= size, "parts longer than the input");
    return 0;
}
