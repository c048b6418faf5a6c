#pragma once
// One HTTP request and one reply as the HTTP client, the REST client and its
// transports hand them around.
#include "http/httpheaderlist.h"
#include "support/countedstring.h"
#include "support/result.h"

#include <cstdint>

namespace kivsrv {

struct HttpRequest
{
    CountedString method;
    CountedString path; // with any query
    HttpHeaderList headers;
    CountedString body; // bytes; empty: no body
};

struct HttpResponse
{
    uint32_t statusCode = 0;
    CountedString reason;
    HttpHeaderList headers;
    CountedString body; // bytes
    int result = ResultInvalidFormat; // until a reply was parsed

    // Status 0, no reason, headers or body (the result stays).
    void Reset();
};

} // namespace kivsrv
