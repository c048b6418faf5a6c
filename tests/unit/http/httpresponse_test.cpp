// The reply reader over a socket in memory: status lines, headers, chunked
// and length-delimited bodies, keep-alive, and the bounds on what a server
// may send; the request checks that come before anything is written.
#include "http/httpclient.h"
#include "memorysocket.h"
#include "tlstesthelpers.h"
#include "support/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kivsrv;
using vektest::MemorySocket;

namespace {

// Plays one scripted reply to one client. The client owns the socket, while the test keeps a
// pointer to the socket's state to see what was written and how often a connection was made.
struct Exchange
{
    // Must stay declared before client. Members are initialised in declaration order, and the
    // initialiser of client stores the pointer here through makeSocket; declared later, the
    // nullptr default would overwrite it.
    MemorySocket::State *state = nullptr;
    HttpClient client;
    HttpResponse response;
    int sendResult = 0;
    int result = 0;

    explicit Exchange(const std::string &reply, size_t pieceSize = 0)
        : client(makeSocket(reply, pieceSize, &state))
    {
    }

    static std::unique_ptr<NetSocket::ImplBase> makeSocket(const std::string &reply, size_t piece,
                                                          MemorySocket::State **state)
    {
        // The state is fetched while the pointer still has its concrete type, because ownership
        // then passes on as a pointer to the base class.
        auto *socket = new MemorySocket(reply, piece);
        *state = socket->state();
        return std::unique_ptr<NetSocket::ImplBase>(socket);
    }

    // Opens, sends one request and reads its reply. A failed send is returned at once and result
    // then keeps its initial 0, so tests check the return value and not the field.
    int run(const char *url = "https://controller.test/")
    {
        UrlParts parts;
        // EXPECT is used because the ASSERT macros need a function returning void. A failure here
        // is recorded, but the remaining steps still run.
        EXPECT_TRUE(SplitUrl(&parts, url));
        EXPECT_EQ(client.Open(parts), ResultOk);
        HttpRequest request;
        request.method = "get";
        request.path = "/redfish/v1/";
        sendResult = client.SendRequest(request);
        if (sendResult != ResultOk)
            return sendResult;
        return result = client.ReceiveResponse(&response);
    }
    std::string body() const { return std::string(response.body.c_str(), response.body.size()); }
};

} // namespace

TEST(HttpResponse, RepliesAreReadIntoStatusHeadersAndBody)
{
    struct Case
    {
        const char *what;
        std::string reply;
        int result;
        // Stays 0 when the status line itself is refused. When the fault comes later, in a header,
        // the length or a chunk, the status and reason already read remain in the response.
        uint32_t status;
        const char *reason;
        // A body cut short keeps the bytes that did arrive: "short" out of 10 announced, or "abc"
        // out of the a (ten) bytes of a chunk.
        std::string body;
        // True in just two rows, where the reply says keep-alive and its end is known without
        // waiting for the close. A known length alone is not enough, as the HTTP/1.0 and Chunked
        // rows show.
        bool stillOpen;
    };
    // Far below the 64 KiB bound on the header block, so a line this long has to be accepted.
    const std::string big(5000, 'h');
    // The transfer coding is matched exactly. "Chunked" with a capital is passed over, so
    // Content-Length: 3 applies and the body is the three bytes 3, CR and LF. Malformed input
    // gives ResultInvalidFormat, while a body that ends before its announced size gives
    // ResultIoError.
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: Keep-Alive\r\n\r\nhello", 0, 200, "OK",
         "hello", true},
        {"204 without a length", "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", 0, 204, "No Content",
         "", true},
        {"chunks with an extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
                                     "7\r\n, world\r\n0\r\n\r\n",
         0, 200, "OK", "hello, world", false},
        {"chunk trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n", 0,
         200, "OK", "ab", false},
        {"chunked only as written", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n3\r\n",
         0, 200, "OK", "3\r\n", false},
        {"HTTP/1.0", "HTTP/1.0 200 Fine  \r\nContent-Length: 2\r\n\r\nok", 0, 200, "Fine", "ok", false},
        {"status without a reason", "HTTP/1.1 404\r\n\r\n", 0, 404, "", "", false},
        {"a long header line joined", "HTTP/1.1 200 OK\r\nX-Long: " + big + "\r\nContent-Length: 0\r\n\r\n", 0,
         200, "OK", "", false},
        {"neither length nor chunks: to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the close", 0,
         200, "OK", "to the close", false},
        {"to the close, whatever Connection says", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\nall", 0, 200,
         "OK", "all", false},
        {"header line without a colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n", ResultInvalidFormat, 200, "OK",
         "", false},
        {"colon first", "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", ResultInvalidFormat, 200, "OK", "", false},
        {"not HTTP", "HTTP/2 200 OK\r\n\r\n", ResultInvalidFormat, 0, "", "", false},
        {"no reply at all", "", ResultInvalidFormat, 0, "", "", false},
        {"status too small", "HTTP/1.1 099 Low\r\n\r\n", ResultInvalidFormat, 0, "", "", false},
        {"status not a number", "HTTP/1.1 abc Bad\r\n\r\n", ResultInvalidFormat, 0, "", "", false},
        {"length not decimal", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", ResultInvalidFormat, 200, "OK", "",
         false},
        {"length above the bytes sent", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", ResultIoError, 200,
         "OK", "short", false},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", ResultIoError, 200,
         "OK", "abc", false},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ResultInvalidFormat,
         200, "OK", "", false},
    };
    for (const Case &c : cases) {
        // Each row gets its own client and socket, so a connection closed by one reply cannot
        // affect the next row.
        Exchange x(c.reply);
        EXPECT_EQ(x.run(), c.result) << c.what;
        EXPECT_EQ(x.response.statusCode, c.status) << c.what;
        EXPECT_STREQ(x.response.reason.c_str(), c.reason) << c.what;
        EXPECT_EQ(x.body(), c.body) << c.what;
        EXPECT_EQ(x.client.IsConnected(), c.stillOpen) << c.what;
    }
}

TEST(HttpResponse, RepeatedFieldsStaySeparate)
{
    Exchange x("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie:  b=2\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(x.run(), ResultOk);
    // The two cookies and Content-Length make three entries. The second cookie has two blanks
    // after its colon, and both must be gone from the value.
    ASSERT_EQ(x.response.headers.Count(), 3u);
    EXPECT_STREQ(x.response.headers.At(0).value.c_str(), "a=1");
    EXPECT_STREQ(x.response.headers.At(1).value.c_str(), "b=2");
}

TEST(HttpResponse, SizesAboveTheBoundsFailBeforeTheyAreRead)
{
    // Each line is harmless alone, but together they pass the bound: 10 lines of 1014 bytes and 60
    // of 1015 make 71,040, against 65,536 allowed.
    const std::string headers70k = [] {
        std::string s;
        for (int i = 0; i < 70; ++i)
            s += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
        return s;
    }();
    struct Case
    {
        const char *what;
        std::string reply;
    };
    // 33554433 and the hexadecimal 2000001 are the same number, one byte more than 32 MiB. The two
    // huge numbers do not fit in 64 bits, so the parser must refuse them rather than go on with a
    // wrapped value.
    const std::vector<Case> cases = {
        {"length above 32 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n"},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        {"chunk above 32 MiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2000001\r\n"},
        {"overflowing chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF1\r\n"},
        {"header block above 64 KiB", "HTTP/1.1 200 OK\r\n" + headers70k + "\r\n"},
        {"endless status line", "HTTP/1.1 200 " + std::string(70000, 'r') + "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        Exchange x(c.reply, 512);
        EXPECT_EQ(x.run(), ResultInvalidFormat) << c.what;
        EXPECT_TRUE(x.response.body.empty()) << c.what;
        // An empty body alone would not prove much. The capacity shows that no buffer was reserved
        // for the announced size before that size was checked.
        EXPECT_LT(x.response.body.capacity, 1u << 20) << c.what;
        EXPECT_FALSE(x.client.IsConnected()) << c.what;
    }
}

TEST(HttpResponse, ChunksAddingUpBeyondTheBoundFail)
{
    // Each chunk passes the bound by itself. Hexadecimal 1000000 is 16 MiB, so two chunks reach
    // exactly 32 MiB and the final one-byte chunk goes past it, which only a running total can
    // notice.
    const std::string chunk(16u << 20, 'c');
    Exchange x("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000\r\n" + chunk + "\r\n1000000\r\n" + chunk
               + "\r\n1\r\nx\r\n0\r\n\r\n");
    EXPECT_EQ(x.run(), ResultInvalidFormat);
    EXPECT_FALSE(x.client.IsConnected());
}

TEST(HttpRequestOrder, ASecondSendBeforeTheReplyIsRefusedAndAReplyNeedsARequest)
{
    // Two replies are queued because the connection is to be used twice.
    Exchange x("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"
               "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
    HttpResponse response;
    UrlParts url;
    ASSERT_TRUE(SplitUrl(&url, "http://controller.test:8080/"));
    EXPECT_EQ(x.client.SendRequest(HttpRequest()), ResultNotConnected); // not opened
    ASSERT_EQ(x.client.Open(url), ResultOk);
    // Asking for a reply too early is only refused: it neither uses up a queued reply nor spoils
    // the connection for the exchanges below.
    EXPECT_EQ(x.client.ReceiveResponse(&response), ResultInvalidOperation);
    HttpRequest request;
    request.method = "GET";
    request.path = "/";
    ASSERT_EQ(x.client.SendRequest(request), ResultOk);
    // The refused second send has to leave the first request pending, otherwise the
    // ReceiveResponse after it could not succeed.
    EXPECT_EQ(x.client.SendRequest(request), ResultInvalidOperation);
    EXPECT_EQ(x.client.ReceiveResponse(&response), ResultOk);
    EXPECT_EQ(x.client.SendRequest(request), ResultOk);
    EXPECT_EQ(x.client.ReceiveResponse(&response), ResultOk);
    // Both exchanges ran over one connection, since each reply said keep-alive and was read to its
    // end.
    EXPECT_EQ(x.state->connects, 1);
}

TEST(HttpRequestOrder, RequestTextHasTheBuiltInFieldsAndTheCallersOverrides)
{
    // No reply is needed, as only the written request is examined.
    Exchange x("");
    UrlParts url;
    ASSERT_TRUE(SplitUrl(&url, "https://controller.test:8443/"));
    ASSERT_EQ(x.client.Open(url), ResultOk);
    const CredentialRecord token = vektest::tokenCredentials("tok-123");
    ASSERT_EQ(x.client.UseCredentials(&token), ResultOk);
    // A header set on the client goes out after the built-in fields and the credentials, and
    // before new names brought by the request.
    x.client.SetHeader("OData-Version", "4.0");
    HttpRequest request;
    request.method = "patch";
    request.path = "/redfish/v1/Systems/1?x=1";
    // Accept is already a built-in field, so the request changes its value where it stands. Cookie
    // is not, so it lands at the end.
    request.headers.Set("Accept", "application/json", true);
    request.headers.Set("Cookie", "a=1", true);
    request.body = "{}";
    ASSERT_EQ(x.client.SendRequest(request), ResultOk);
    // The whole text is compared because the order of the fields is part of what is checked. The
    // method given as "patch" goes out in capitals, and Content-Length is 2 for the body {}.
    EXPECT_EQ(x.state->written, "PATCH /redfish/v1/Systems/1?x=1 HTTP/1.1\r\n"
                                "Host: controller.test\r\n"
                                "Accept: application/json\r\n"
                                "Accept-Encoding: identity\r\n"
                                "Connection: Keep-Alive\r\n"
                                "User-Agent: dodediver/1.8.3.0 (VMware)\r\n"
                                "Content-Type: application/octet-string\r\n"
                                "Content-Length: 2\r\n"
                                "X-Auth-Token: tok-123\r\n"
                                "OData-Version: 4.0\r\n"
                                "Cookie: a=1\r\n"
                                "\r\n{}");
}

TEST(HttpRequestOrder, LineBreaksOrNulInTheRequestAreRefusedBeforeAnythingIsWritten)
{
    struct Case
    {
        const char *what;
        std::string method, path, name, value;
    };
    const std::vector<Case> cases = {
        {"method", "GET / HTTP/1.1\r\nX:", "/", "A", "b"},
        {"path", "GET", "/\r\nX-Injected: 1", "A", "b"},
        {"header name", "GET", "/", "A\nB", "b"},
        {"header value", "GET", "/", "A", std::string("b\0c", 3)},
    };
    for (const Case &c : cases) {
        // A reply is ready, so the failing ReceiveResponse below is due to the missing request and
        // not to missing data.
        Exchange x("HTTP/1.1 200 OK\r\n\r\n");
        UrlParts url;
        ASSERT_TRUE(SplitUrl(&url, "https://controller.test/"));
        ASSERT_EQ(x.client.Open(url), ResultOk);
        HttpRequest request;
        // The sizes are passed along so that a NUL inside a field reaches the check.
        request.method = CountedString(c.method.data(), c.method.size());
        request.path = CountedString(c.path.data(), c.path.size());
        request.headers.Append(CountedString(c.name.data(), c.name.size()),
                               CountedString(c.value.data(), c.value.size()));
        EXPECT_EQ(x.client.SendRequest(request), ResultInvalidParameter) << c.what;
        // Open has succeeded by now, so a count of 0 also shows that connecting is left to
        // SendRequest, and that the field check runs before it.
        EXPECT_EQ(x.state->connects, 0) << c.what;
        EXPECT_TRUE(x.state->written.empty()) << c.what;
        HttpResponse response;
        // A refused send must not count as a pending request.
        EXPECT_EQ(x.client.ReceiveResponse(&response), ResultInvalidOperation) << c.what;
    }
}

TEST(HttpRequestOrder, CredentialsThatDoNotDecodeAreRefusedAndCloseTheConnection)
{
    Exchange x("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
    // A complete exchange without credentials comes first, so that there is an open connection for
    // the later refusal to close.
    ASSERT_EQ(x.run(), ResultOk);
    ASSERT_TRUE(x.client.IsConnected());
    CredentialRecord bad = vektest::encodedCredentials("bm52BSLeW49wDZP=", "eA==");
    // Credentials that do not decode are still accepted here; the failure only appears when a
    // request is sent.
    ASSERT_EQ(x.client.UseCredentials(&bad), ResultOk);
    // Cleared before the send, so SendRequest cannot count on the caller's record still holding
    // its contents.
    ClearCredentials(&bad);
    // The state still holds the first request, so the test compares sizes instead of expecting
    // nothing written.
    const size_t before = x.state->written.size();
    HttpRequest request;
    request.method = "GET";
    request.path = "/";
    EXPECT_EQ(x.client.SendRequest(request), ResultAccessDenied);
    EXPECT_FALSE(x.client.IsConnected());
    EXPECT_EQ(x.state->written.size(), before);
}

TEST(HttpClientOpen, SchemesHostsAndPorts)
{
    struct Case
    {
        const char *url;
        int result;
    };
    // Schemes match without regard to case, and a URL without one is accepted. SplitUrl takes all
    // five texts; it is Open that refuses the unknown scheme and, with a result of its own, the
    // empty host.
    const std::vector<Case> cases = {
        {"https://h/", ResultOk},      {"HTTP://h/", ResultOk},   {"//h:99/", ResultOk},
        {"ftp://h/", ResultInvalidFormat}, {"https:///x", ResultBadServerName},
    };
    for (const Case &c : cases) {
        HttpClient client(std::unique_ptr<NetSocket::ImplBase>(new MemorySocket()));
        UrlParts url;
        ASSERT_TRUE(SplitUrl(&url, c.url)) << c.url;
        EXPECT_EQ(client.Open(url), c.result) << c.url;
    }
}
