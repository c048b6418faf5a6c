// libFuzzer target for the HTTP reply reader over a socket in memory: any
// bytes give a reply or a failure, never more body than the bound or than the
// input holds, and a failed reply always leaves the connection closed. The
// first byte picks how many bytes one line read hands over at most, so
// lines also arrive in pieces.
#include "fuzzsupport.h"

#include "http/httpclient.h"
#include "memorysocket.h"
#include "support/result.h"

#include <cstdint>
#include <memory>
#include <string>

using namespace kivsrv;
using vekfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = data[0] < 8 ? 0 : data[0];
    std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
    auto *socket = new vektest::MemorySocket(reply, piece);
    vektest::MemorySocket::State *state = socket->state();
    HttpClient client{std::unique_ptr<NetSocket::ImplBase>(socket)};
    UrlParts url;
    SplitUrl(&url, "https://controller.test/");
    check(client.Open(url) == ResultOk, QStringLiteral("open failed"));
    // Two requests: the second reads what follows a kept-alive first reply.
    for (int i = 0; i < 2; ++i) {
        HttpRequest request;
        request.method = "GET";
        request.path = "/redfish/v1/";
        if (client.SendRequest(request) != ResultOk)
            break;
        HttpResponse response;
        const int rc = client.ReceiveResponse(&response);
        check(response.body.size() <= kHttpBodyMax, QStringLiteral("body above the bound"));
        check(response.body.size() <= reply.size(), QStringLiteral("body larger than the input"));
        if (rc != ResultOk) {
            check(!client.IsConnected(), QStringLiteral("a failed reply left the connection open"));
            break;
        }
        check(response.statusCode >= 100 && response.statusCode <= 999, QStringLiteral("status out of range"));
        check(state->position <= reply.size(), QStringLiteral("read past the input"));
        if (!client.IsConnected())
            break;
    }
    return 0;
}
