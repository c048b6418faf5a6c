// URL split and build, percent-encoding and IP literals.
#include "support/url.h"

#include <gtest/gtest.h>
#include <string>

using namespace kivsrv;

namespace {

// The parts as one text, "scheme|user|password|host|port|path|query|fragment".
std::string parts(const char *url)
{
    UrlParts p;
    if (!SplitUrl(&p, url))
        return "(refused)";
    return std::string(p.scheme.c_str()) + "|" + p.user.c_str() + "|" + p.password.c_str() + "|" + p.host.c_str() +
           "|" + std::to_string(p.port) + "|" + p.path.c_str() + "|" + p.query.c_str() + "|" + p.fragment.c_str();
}

} // namespace

TEST(LibUrlTest, SplitsIntoParts)
{
    struct Case
    {
        const char *url;
        const char *parts;
    } cases[] = {
        {"https://admin:pass@bmc.example:8443/redfish/v1?$top=1#frag",
         "https|admin|pass|bmc.example|8443|/redfish/v1|?$top=1|#frag"},
        {"https://10.0.0.1", "https|||10.0.0.1|0|||"},
        {"http://user@host/p", "http|user||host|0|/p||"},
        {"https://u:@host", "https|u||host|0|||"},
        // Digits after the first ":" mean host and port without a scheme.
        {"localhost:8443", "|||localhost|8443|||"},
        {"127.0.0.1:443/redfish/v1/", "|||127.0.0.1|443|/redfish/v1/||"},
        {"bmc", "|||bmc|0|||"},
        {"/redfish/v1?x#y", "||||0|/redfish/v1|?x|#y"},
        {"https://host#only", "https|||host|0|||#only"},
        {"https://host?#", "https|||host|0||?|#"},
        {"pask:", "pask||||0|||"},
        {"https://[::1]:8443/x", "https|||[::1]|8443|/x||"},
        {"https://[fe80::1]", "https|||[fe80::1]|0|||"},
        {"https://[::1]x/p", "(refused)"}, // the bracket must end the host
        {"https://[::1", "(refused)"},
        {"https://host:65535", "https|||host|65535|||"},
        {"https://host:1", "https|||host|1|||"},
        {"", "||||0|||"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parts(c.url), c.parts) << c.url;
}

TEST(LibUrlTest, RefusesBadPortsAndALeadingColon)
{
    for (const char *url : {"https://host:0", "https://host:65536", "https://host:99999999999", "https://host:8a",
                            "https://host:", "https://host:/x", "host:80x", ":8443", "://host"}) {
        UrlParts p;
        p.host = "stale";
        EXPECT_FALSE(SplitUrl(&p, url)) << url;
        EXPECT_TRUE(p.host.empty()) << url;
    }
    UrlParts p;
    EXPECT_FALSE(SplitUrl(&p, nullptr));
    EXPECT_FALSE(SplitUrl(nullptr, "https://host"));
}

TEST(LibUrlTest, BuildGivesTheTextBack)
{
    for (const char *url : {"https://admin:pass@bmc.example:8443/redfish/v1?$top=1#frag", "https://10.0.0.1",
                            "http://user@host/p", "/redfish/v1?x#y", "https://[::1]:8443/x"}) {
        UrlParts p;
        ASSERT_TRUE(SplitUrl(&p, url)) << url;
        EXPECT_STREQ(BuildUrl(p).c_str(), url);
    }

    UrlParts p;
    EXPECT_STREQ(BuildUrl(p).c_str(), "");
    p.scheme = "https";
    EXPECT_STREQ(BuildUrl(p).c_str(), "") << "a scheme alone is no URL";
    p.host = "h";
    p.password = "secret";
    p.query = "a=1";
    p.fragment = "top";
    EXPECT_STREQ(BuildUrl(p).c_str(), "https://h?a=1#top") << "no password without a user; marks put in front";
    p.user = "u";
    p.port = 8443;
    EXPECT_STREQ(BuildUrl(p).c_str(), "https://u:secret@h:8443?a=1#top");
}

TEST(LibUrlTest, PathAndQuery)
{
    UrlParts p;
    EXPECT_STREQ(BuildPathAndQuery(p).c_str(), "/");
    p.query = "a=1";
    EXPECT_STREQ(BuildPathAndQuery(p).c_str(), "/?a=1");
    p.path = "/redfish/v1";
    p.query = "?b=2";
    EXPECT_STREQ(BuildPathAndQuery(p).c_str(), "/redfish/v1?b=2");
}

TEST(LibUrlTest, PercentEncoding)
{
    struct Case
    {
        const char *text;
        bool needs;
        const char *encoded;
    } cases[] = {
        {"abcXYZ019-_.~", false, "abcXYZ019-_.~"},
        {" ", true, "%20"},
        {"\xe9", true, "%E9"},
        {"a/b?c=d&e", true, "a%2Fb%3Fc%3Dd%26e"},
        {"!*'();:@&=+$,/?%#[]", true, "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"tab\there\x7f", true, "tab%09here%7F"},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UrlNeedsEncoding(c.text), c.needs) << c.text;
        EXPECT_STREQ(UrlEncode(c.text).c_str(), c.encoded) << c.text;
    }
}

TEST(LibUrlTest, IpLiterals)
{
    struct Case
    {
        const char *text;
        bool v4;
        bool v6;
    } cases[] = {
        {"127.0.0.1", true, false}, {"10.1", true, false},       {"1234", false, false}, {"::1", false, true},
        {"[::1]", false, true},     {"fe80::1%25", false, true}, {"bmc.local", false, false},
        {"1.2.3.4a", false, false}, {"", false, false},          {"abcd", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsIPv4Literal(c.text), c.v4) << c.text;
        EXPECT_EQ(IsIPv6Literal(c.text), c.v6) << c.text;
        EXPECT_EQ(IsIpLiteral(c.text), c.v4 || c.v6) << c.text;
    }
    EXPECT_FALSE(IsIpLiteral(nullptr));
}

TEST(LibUrlTest, FindFirstOf)
{
    const CountedString text("https://h/p?q");
    EXPECT_EQ(FindFirstOf(text, ":/?#"), 5u);
    EXPECT_EQ(FindFirstOf(text, "/?#", 6), 6u);
    EXPECT_EQ(FindFirstOf(text, "?", 11), 11u);
    EXPECT_EQ(FindFirstOf(text, "#"), CountedString::npos);
    EXPECT_EQ(FindFirstOf(text, "h", 100), CountedString::npos);
}
