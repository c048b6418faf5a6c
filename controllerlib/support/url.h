#pragma once
// URL helpers of the controller client library: splitting a URL into its
// parts and building it back, percent-encoding, and IP-address literals.
#include "support/countedstring.h"

#include <cstdint>

namespace kivsrv {

struct UrlParts
{
    CountedString scheme;
    CountedString user;
    CountedString password;
    CountedString host;     // an IPv6 literal keeps its brackets: "[::1]"
    uint32_t port = 0;      // 0: none given
    CountedString path;
    CountedString query;    // with its leading "?"
    CountedString fragment; // with its leading "#"
};

// False (parts left cleared) for a text that begins with ":" or holds a port
// that is empty, not decimal or outside 1..65535. A text whose first ":" is
// followed by a digit has no scheme: it starts with host and port.
bool SplitUrl(UrlParts *parts, const char *text);
CountedString BuildUrl(const UrlParts &parts);
// The path ("/" when empty) and the query.
CountedString BuildPathAndQuery(const UrlParts &parts);

// Control characters, blanks, bytes of 0x80 and above and the reserved
// characters "!*'();:@&=+$,/?%#[]" need encoding; each becomes "%XX".
bool UrlNeedsEncoding(const char *text);
CountedString UrlEncode(const char *text);

bool IsIPv4Literal(const char *text);
bool IsIPv6Literal(const char *text);
bool IsIpLiteral(const char *text);

// The first position at or after `start` whose character is in `set`, or
// CountedString::npos.
uint32_t FindFirstOf(const CountedString &text, const char *set, uint32_t start = 0);

} // namespace kivsrv
