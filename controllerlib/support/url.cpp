// URL split, build and encoding, IP literals.
#include "support/url.h"

#include <cstring>

namespace kivsrv {
namespace {

// "%" is in the set, so text that is already encoded gets encoded again: "%20" becomes "%2520".
// "/" and ":" are too, which suits single components rather than whole URLs.
const char kReserved[] = "!*'();:@&=+$,/?%#[]";
const uint32_t npos = CountedString::npos;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool needsEncoding(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c == ' ' || c >= 0x80 || std::strchr(kReserved, c) != nullptr;
}

// Position of the first character of `set` at or after `from`, else the end.
uint32_t upTo(const CountedString &text, const char *set, uint32_t from)
{
    const uint32_t at = FindFirstOf(text, set, from);
    return at == npos ? text.size() : at;
}

// True when the text holds `needed` at least once and otherwise only allowed characters. `needed`
// itself need not be allowed: the IPv4 test accepts digits and asks for a dot.
bool onlyOf(const char *text, bool (*allowed)(char), char needed)
{
    if (!text)
        return false;
    bool seen = false;
    for (const char *p = text; *p; ++p) {
        if (*p == needed)
            seen = true;
        else if (!allowed(*p))
            return false;
    }
    return seen;
}

bool isIPv4Char(char c)
{
    return isDigit(c);
}

bool isIPv6Char(char c)
{
    return isHexDigit(c) || c == '[' || c == ']' || c == '%';
}

} // namespace

uint32_t FindFirstOf(const CountedString &text, const char *set, uint32_t start)
{
    for (uint32_t i = start; i < text.size(); ++i) {
        if (text.c_str()[i] != 0 && std::strchr(set, text.c_str()[i]))
            return i;
    }
    return npos;
}

bool SplitUrl(UrlParts *parts, const char *text)
{
    if (!parts)
        return false;
    *parts = UrlParts();
    if (!text)
        return false;
    const CountedString url = CountedString::Borrow(text);
    const char *t = url.c_str();
    const uint32_t length = url.size();

    uint32_t pos = 0;
    // A colon ends a scheme only when no "/", "?" or "#" comes before it, so "/a:b" has none.
    const uint32_t first = FindFirstOf(url, ":/?#");
    if (first != npos && t[first] == ':') {
        if (first == 0)
            return false;
        // "host:port..." has no scheme.
        if (!(first + 1 < length && isDigit(t[first + 1]))) {
            parts->scheme.Assign(t, first);
            pos = first + 1;
        }
    }

    // The slashes are optional: without them the text is still read from the host on, so "h/a"
    // gives host "h" and path "/a".
    if (pos + 1 < length && t[pos] == '/' && t[pos + 1] == '/') {
        pos += 2;
        // An "@" counts only ahead of the first "/", "?" or "#"; one inside the path does not end
        // a user name.
        const uint32_t at = FindFirstOf(url, "@/?#", pos);
        if (at != npos && t[at] == '@') {
            // This search cannot fail, as it meets the "@" at the latest. Later colons belong to
            // the password: "u:p:q@h" gives "p:q".
            const uint32_t userEnd = FindFirstOf(url, ":@", pos);
            parts->user.Assign(t + pos, userEnd - pos);
            if (t[userEnd] == ':')
                parts->password.Assign(t + userEnd + 1, at - userEnd - 1);
            pos = at + 1;
        }
    }

    // An IPv6 literal runs to its closing bracket, past the colons inside it.
    uint32_t hostEnd = upTo(url, ":/?#", pos);
    const uint32_t closing = t[pos] == '[' ? url.Find(']', pos) : npos;
    // The bracket counts only inside the host and when the text ends or a delimiter follows. In
    // "[::1]:80" it is at 4, so the host is "[::1]" with its brackets and the port follows.
    if (closing != npos && closing < upTo(url, "/?#", pos) &&
        (closing + 1 == length || std::strchr(":/?#", t[closing + 1])))
        hostEnd = closing + 1;
    parts->host.Assign(t + pos, hostEnd - pos);
    pos = hostEnd;

    if (pos < length && t[pos] == ':') {
        const uint32_t portEnd = upTo(url, "/?#", pos + 1);
        uint32_t port = 0;
        for (uint32_t i = pos + 1; i < portEnd; ++i) {
            // The limit is checked after each digit, so port is at most 65535 before the next one
            // and the multiplication cannot overflow.
            if (!isDigit(t[i]) || (port = port * 10 + static_cast<uint32_t>(t[i] - '0')) > 65535) {
                *parts = UrlParts();
                return false;
            }
        }
        // Refuses port 0 and a colon without digits, as in "h:/a"; a port of 0 in the result thus
        // means that none was given.
        if (port == 0) {
            *parts = UrlParts();
            return false;
        }
        parts->port = port;
        pos = portEnd;
    }

    const uint32_t pathEnd = upTo(url, "?#", pos);
    parts->path.Assign(t + pos, pathEnd - pos);
    pos = pathEnd;
    if (pos < length && t[pos] == '?') {
        // Only "#" ends the query; further "?" stay part of it.
        const uint32_t queryEnd = upTo(url, "#", pos);
        parts->query.Assign(t + pos, queryEnd - pos);
        pos = queryEnd;
    }
    if (pos < length && t[pos] == '#')
        parts->fragment.Assign(t + pos, length - pos);
    return true;
}

CountedString BuildUrl(const UrlParts &parts)
{
    CountedString url;
    // A query, port or user alone does not make a URL.
    if (parts.host.empty() && parts.path.empty() && parts.fragment.empty())
        return url;
    if (!parts.scheme.empty())
        url.Append(parts.scheme).Append(':');
    if (!parts.scheme.empty() || !parts.host.empty())
        url.Append("//");
    if (!parts.host.empty()) {
        // User and port are written only with a host, and a password only with a user.
        if (!parts.user.empty()) {
            url.Append(parts.user);
            if (!parts.password.empty())
                url.Append(':').Append(parts.password);
            url.Append('@');
        }
        url.Append(parts.host);
        if (parts.port != 0) {
            CountedString port;
            port.Format(":%u", parts.port);
            url.Append(port);
        }
    }
    url.Append(parts.path);
    if (!parts.query.empty()) {
        // SplitUrl keeps the leading "?" and "#", while parts filled by hand may lack them; both
        // forms build the same text.
        if (parts.query.c_str()[0] != '?')
            url.Append('?');
        url.Append(parts.query);
    }
    if (!parts.fragment.empty()) {
        if (parts.fragment.c_str()[0] != '#')
            url.Append('#');
        url.Append(parts.fragment);
    }
    return url;
}

CountedString BuildPathAndQuery(const UrlParts &parts)
{
    // An HTTP request target needs at least "/". The fragment is left out because it is not sent
    // to a server.
    CountedString text(parts.path.empty() ? CountedString("/") : parts.path);
    if (!parts.query.empty()) {
        if (parts.query.c_str()[0] != '?')
            text.Append('?');
        text.Append(parts.query);
    }
    return text;
}

bool UrlNeedsEncoding(const char *text)
{
    for (const char *p = text ? text : ""; *p; ++p) {
        if (needsEncoding(static_cast<unsigned char>(*p)))
            return true;
    }
    return false;
}

CountedString UrlEncode(const char *text)
{
    // A null text counts as needing no encoding, so it leaves here and does not reach the loop.
    if (!UrlNeedsEncoding(text))
        return CountedString(text);
    static const char kHex[] = "0123456789ABCDEF";
    CountedString encoded;
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (needsEncoding(c)) {
            // The high half of the byte comes first: a blank, 0x20, becomes "%20". Multi-byte
            // characters are escaped byte by byte.
            const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            encoded.Append(escape, 3);
        } else {
            encoded.Append(*p);
        }
    }
    return encoded;
}

// Looks at characters, not structure: "1.2" passes, "12" does not for lack of a dot.
bool IsIPv4Literal(const char *text)
{
    return onlyOf(text, isIPv4Char, '.');
}

// Brackets are optional, so both "::1" and "[::1]" pass.
bool IsIPv6Literal(const char *text)
{
    return onlyOf(text, isIPv6Char, ':');
}

bool IsIpLiteral(const char *text)
{
    return IsIPv4Literal(text) || IsIPv6Literal(text);
}

} // namespace kivsrv
