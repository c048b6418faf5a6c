// Header list: the repeatable names, replace or keep, lookups without regard
// to case, merging and the serialised form; the CR/LF/NUL check.
#include "http/httpheaderlist.h"
#include "http/httprequest.h"
#include "support/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kivsrv;

namespace {

// The string is built from pointer and size, so a NUL inside the serialised list would show up in
// a comparison instead of cutting the text short.
std::string serialized(const HttpHeaderList &list)
{
    CountedString out;
    list.Serialize(&out);
    return std::string(out.c_str(), out.size());
}

} // namespace

TEST(HttpHeaderList, SetKeepsOneEntryButRepeatableNamesGetAnother)
{
    struct Case
    {
        const char *name;
        bool replace;
        std::string expected;
    };
    // The first five names are repeatable in whatever case they are written, so a second Set adds
    // an entry even though replace is true. With replace false the first value wins, and that
    // holds for the repeatable Cookie as well.
    const std::vector<Case> cases = {
        {"Cookie", true, "Cookie: a\r\nCookie: b\r\n"},
        {"set-cookie", true, "set-cookie: a\r\nset-cookie: b\r\n"},
        {"CONNECTION", true, "CONNECTION: a\r\nCONNECTION: b\r\n"},
        {"Server-Timing", true, "Server-Timing: a\r\nServer-Timing: b\r\n"},
        {"Via", true, "Via: a\r\nVia: b\r\n"},
        {"Accept", true, "Accept: b\r\n"},
        {"Accept", false, "Accept: a\r\n"},
        {"Cookie", false, "Cookie: a\r\n"},
    };
    for (const Case &c : cases) {
        HttpHeaderList list;
        list.Set(c.name, "a", c.replace);
        // The two leading blanks must be gone from the output: the expected text is "Cookie: b",
        // with the single space the serialiser puts after the colon.
        list.Set(c.name, "  b", c.replace);
        EXPECT_EQ(serialized(list), c.expected) << c.name << " replace " << c.replace;
    }
}

TEST(HttpHeaderList, NamesMatchWithoutRegardToCaseAndOnlyWhole)
{
    HttpHeaderList list;
    list.Append("  Content-Type", "\t text/plain");
    // Only the value is replaced. The entry keeps the spelling it was first added with, which is
    // why the serialised name is Content-Type.
    list.Set("content-type", "application/json", true);
    list.Set("Content", "x", true); // a prefix is another name
    EXPECT_EQ(list.Count(), 2u);
    EXPECT_STREQ(list.Get("CONTENT-TYPE").c_str(), "application/json");
    EXPECT_STREQ(list.Get("Content").c_str(), "x");
    EXPECT_TRUE(list.Get("Content-Length").empty());
    EXPECT_EQ(serialized(list), "Content-Type: application/json\r\nContent: x\r\n");
}

TEST(HttpHeaderList, MergeOverridesInOrderAndCopiesAreDeep)
{
    HttpHeaderList base;
    base.Append("Accept", "*/*");
    base.Append("Connection", "Keep-Alive");
    HttpHeaderList extra;
    extra.Append("accept", "application/json");
    extra.Append("Connection", "close");
    extra.Append("X-One", "1");
    // Accept is overridden in place and keeps its position and spelling, Connection is repeatable
    // and gains a second entry, and X-One is new, which makes 2 + 3 - 1 = 4 entries.
    base.Merge(extra);
    HttpHeaderList copy(base);
    // Clearing the source before the copy is read would expose entries shared between the two
    // lists.
    base.Clear();
    EXPECT_EQ(base.Count(), 0u);
    EXPECT_EQ(serialized(copy),
              "Accept: application/json\r\nConnection: Keep-Alive\r\nConnection: close\r\nX-One: 1\r\n");
    HttpHeaderList moved(std::move(copy));
    EXPECT_EQ(moved.Count(), 4u);
    EXPECT_EQ(copy.Count(), 0u);
}

TEST(HttpHeaderList, ManyEntriesSurviveGrowth)
{
    HttpHeaderList list;
    // Value lengths run from 0 to 69, so empty values are stored too. For the last entry the
    // length is 499 % 70 = 9.
    for (int i = 0; i < 500; ++i)
        list.Append(("X-" + std::to_string(i)).c_str(), std::string(i % 70, 'v').c_str());
    ASSERT_EQ(list.Count(), 500u);
    EXPECT_EQ(list.Get("x-499").size(), 499u % 70);
    EXPECT_STREQ(list.At(250).name.c_str(), "X-250");
}

TEST(HttpRequestFields, CarriageReturnLineFeedOrNulAnywhereIsRefused)
{
    struct Case
    {
        std::string method, path, name, value;
        int expected;
    };
    // Blanks, a tab in a value and the three characters %0A are accepted, since only the raw bytes
    // count. Strings holding a NUL are given their length, because the constructor from a literal
    // would stop at it.
    const std::vector<Case> cases = {
        {"GET", "/redfish/v1/", "Accept", "*/*", ResultOk},
        {"GET", "/a b?c=d%0A", "X-Tab", "a\tb", ResultOk},
        {"GET\r\nX: y", "/", "Accept", "*/*", ResultInvalidParameter},
        {"GET", "/\nHost: evil", "Accept", "*/*", ResultInvalidParameter},
        {"GET", std::string("/a\0b", 4), "Accept", "*/*", ResultInvalidParameter},
        {"GET", "/", "X-Bad\r", "v", ResultInvalidParameter},
        {"GET", "/", std::string("X\0", 2), "v", ResultInvalidParameter},
        {"GET", "/", "Cookie", "a=b\r\nSet-Cookie: c", ResultInvalidParameter},
        {"GET", "/", "Cookie", std::string("a\0b", 3), ResultInvalidParameter},
        {"GET", "/", "Cookie", "tail\n", ResultInvalidParameter},
    };
    for (const Case &c : cases) {
        HttpHeaderList headers;
        headers.Append("Host", "localhost");
        headers.Append(CountedString(c.name.data(), c.name.size()), CountedString(c.value.data(), c.value.size()));
        EXPECT_EQ(CheckHttpRequestFields(CountedString(c.method.data(), c.method.size()),
                                         CountedString(c.path.data(), c.path.size()), headers),
                  c.expected)
            << c.method << " " << c.path << " " << c.name;
    }
}
