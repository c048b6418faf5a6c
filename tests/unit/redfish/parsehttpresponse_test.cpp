// The HTTP text of replies that come over the host channel.
#include "redfish/redfishclient.h"

#include <gtest/gtest.h>

#include <string>

using kivsrv::HttpResponse;

namespace {

// The text goes in with its explicit size, so a zero byte in the middle of a case does not cut the
// reply short. The return value is the parser's own result code, and the parsed fields land in the
// caller's response.
int parse(const std::string &text, HttpResponse *response)
{
    kivsrv::Buffer reply(text.data(), text.size());
    return redfish::LocalTransport::ParseHttpResponse(reply, response);
}

} // namespace

TEST(ParseHttpResponse, RefusedReplies)
{
    // Codes 99 and 1000 sit just outside the three-digit range whose ends, 100 and 999, are
    // accepted in LineEndsAndEdges. The case with a zero byte needs its length written out as 26,
    // because a std::string built from the bare literal would end after "HTTP/1.1".
    const struct
    {
        const char *name;
        std::string text;
    } cases[] = {
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nA: b\r\n\r\n"},
        {"lower case", "http/1.1 200 OK\r\nA: b\r\n\r\n"},
        {"empty", ""},
        {"prefix only", "HTTP/1.1 "},
        {"code 99", "HTTP/1.1 99 Low\r\nA: b\r\n\r\n"},
        {"code 1000", "HTTP/1.1 1000 High\r\nA: b\r\n\r\n"},
        {"no code", "HTTP/1.1 OK\r\nA: b\r\n\r\n"},
        {"header without colon", "HTTP/1.1 200 OK\r\nA: b\r\nBroken\r\n\r\nbody"},
        {"no header", "HTTP/1.1 200 OK\r\n\r\nbody"},
        {"status line only", "HTTP/1.1 200 OK"},
        {"NUL inside the prefix", std::string("HTTP/1.1\0 200 OK\r\nA: b\r\n\r\n", 26)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        // The old body must be gone after a refusal. Without this value an untouched response
        // would pass the emptiness check just as well.
        response.body = "stale";
        EXPECT_EQ(parse(c.text, &response), kivsrv::ResultInvalidFormat);
        EXPECT_EQ(response.result, kivsrv::ResultInvalidFormat);
        EXPECT_TRUE(response.body.empty());
    }
}

TEST(ParseHttpResponse, StatusHeadersAndBody)
{
    HttpResponse response;
    // The reply packs several header rules together: two spaces before "abc" are both dropped, and
    // a header with nothing after its colon still counts, which makes three.
    ASSERT_EQ(parse("HTTP/1.1 201 Created\r\nLocation: /a/b/\r\nX-Auth-Token:  abc\r\nEmpty:\r\n\r\n{\"x\":1}\r\n",
                    &response),
              0);
    EXPECT_EQ(response.statusCode, 201u);
    EXPECT_STREQ(response.reason.c_str(), "Created");
    ASSERT_EQ(response.headers.Count(), 3u);
    // The lookup ignores case, as the reply spells this name "Location".
    EXPECT_STREQ(response.headers.Get("location").c_str(), "/a/b/");
    EXPECT_STREQ(response.headers.Get("X-Auth-Token").c_str(), "abc");
    EXPECT_STREQ(response.headers.At(2).name.c_str(), "Empty");
    // The body is taken as it is: no Content-Length applies.
    EXPECT_EQ(std::string(response.body.c_str(), response.body.size()), "{\"x\":1}\r\n");
    EXPECT_EQ(response.result, 0);
}

TEST(ParseHttpResponse, LineEndsAndEdges)
{
    // Each line end may be CR LF, a lone LF or a lone CR, and a doubled one starts the body. The
    // binary case counts 29 bytes: 25 up to the blank line, then the 4 body bytes.
    const struct
    {
        const char *name;
        std::string text;
        uint32_t code;
        const char *reason;
        size_t headers;
        std::string body;
    } cases[] = {
        {"headers only", "HTTP/1.1 204 No Content\r\nA: 1\r\n\r\n", 204, "No Content", 1, ""},
        {"headers to the end", "HTTP/1.1 200 OK\r\nA: 1", 200, "OK", 1, ""},
        {"lone line feeds", "HTTP/1.1 200 OK\nA: 1\nB: 2\n\nbody", 200, "OK", 2, "body"},
        {"lone carriage returns", "HTTP/1.1 404 Not Found\rA: 1\r\rbody", 404, "Not Found", 1, "body"},
        {"no reason", "HTTP/1.1 200\r\nA: 1\r\n\r\n", 200, "", 1, ""},
        {"code 100", "HTTP/1.1 100 Continue\r\nA: 1\r\n\r\n", 100, "Continue", 1, ""},
        {"code 999", "HTTP/1.1 999 Top\r\nA: 1\r\n\r\n", 999, "Top", 1, ""},
        {"binary body", std::string("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n\0\r\n\xff", 29), 200, "OK", 1,
         std::string("\0\r\n\xff", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        ASSERT_EQ(parse(c.text, &response), 0);
        EXPECT_EQ(response.statusCode, c.code);
        EXPECT_STREQ(response.reason.c_str(), c.reason);
        EXPECT_EQ(response.headers.Count(), c.headers);
        // Comparing with the size, not as C strings, keeps the bytes after the leading zero of the
        // binary body in the check.
        EXPECT_EQ(std::string(response.body.c_str(), response.body.size()), c.body);
    }
}
