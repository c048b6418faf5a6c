// Links the whole controller library and nothing of the agent's own: every
// object of it must resolve against its own support code and the system
// libraries (no Qt, SQLite or jsoncpp). Runs a Base64 round trip so the
// program is more than a link check.
#include "support/base64.h"
#include "support/memory.h"

#include <cstdio>
#include <cstring>

int main()
{
    const char data[] = "controller library";
    char *text = kivsrv::Base64Encode(data, sizeof data - 1);
    size_t length = 0;
    uint8_t *back = text ? kivsrv::Base64Decode(text, std::strlen(text), &length) : nullptr;
    const bool same = back && length == sizeof data - 1 && std::memcmp(back, data, length) == 0;
    std::printf("%s\n", text ? text : "(none)");
    kivsrv::MemFree(text);
    kivsrv::MemFree(back);
    return same ? 0 : 1;
}
