// libFuzzer target for the controller library's URL split: any text splits
// or is refused; accepted parts hold only what their delimiters allow, and a
// URL built from parts with a host splits back into the same parts.
#include "support/url.h"

#include "fuzzsupport.h"

#include <cstdint>
#include <cstring>
#include <string>

using vekfuzz::check;
using kivsrv::CountedString;
using kivsrv::UrlParts;

namespace {

bool holdsAny(const CountedString &text, const char *set)
{
    return std::strpbrk(text.c_str(), set) != nullptr;
}

bool same(const UrlParts &a, const UrlParts &b)
{
    return a.scheme == b.scheme && a.user == b.user && (a.user.empty() || a.password == b.password) &&
           a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // URLs are C texts: the input up to its first zero byte.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    UrlParts parts;
    if (!kivsrv::SplitUrl(&parts, text.c_str())) {
        check(parts.scheme.empty() && parts.host.empty() && parts.path.empty() && parts.port == 0,
              "a refused URL leaves parts behind");
        return 0;
    }
    check(parts.port <= 65535, "port out of range");
    check(!holdsAny(parts.scheme, ":/?#"), "scheme holds a delimiter");
    check(!holdsAny(parts.user, ":@/?#"), "user holds a delimiter");
    check(!holdsAny(parts.password, "@/?#"), "password holds a delimiter");
    check(!holdsAny(parts.host, "/?#"), "host holds a delimiter");
    check(!holdsAny(parts.host, ":") || (parts.host.c_str()[0] == '[' && parts.host.c_str()[parts.host.size() - 1] == ']'),
          "a colon outside a bracketed host");
    check(parts.path.empty() || parts.path.c_str()[0] == '/', "path does not begin with /");
    check(!holdsAny(parts.path, "?#"), "path holds a query or fragment mark");
    check(parts.query.empty() || (parts.query.c_str()[0] == '?' && !holdsAny(parts.query, "#")), "bad query");
    check(parts.fragment.empty() || parts.fragment.c_str()[0] == '#', "bad fragment");
    check(parts.scheme.size() + parts.user.size() + parts.password.size() + parts.host.size() + parts.path.size() +
                  parts.query.size() + parts.fragment.size() <=
              text.size(),
          "parts longer than the text");

    const CountedString built = kivsrv::BuildUrl(parts);
    const CountedString pathAndQuery = kivsrv::BuildPathAndQuery(parts);
    check(pathAndQuery.c_str()[0] == '/', "path and query without a leading /");
    // Without "//" a host may hold "@", which a rebuilt URL reads as a user.
    if (!parts.host.empty() && !holdsAny(parts.host, "@")) {
        UrlParts again;
        check(kivsrv::SplitUrl(&again, built.c_str()), "a built URL is refused");
        check(same(parts, again), "a built URL splits into other parts");
    }
    kivsrv::UrlEncode(text.c_str());
    return 0;
}
