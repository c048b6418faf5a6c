// libFuzzer target for the scrambled-text decoder: any text unscrambles or is
// refused without a crash; what unscrambles scrambles and unscrambles back to
// itself, and so does the input taken as a secret.
#include "fuzzsupport.h"

#include "global/cglobal.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using vekfuzz::check;

namespace {

void checkRoundTrip(const char *secret)
{
    if (!*secret)
        return;
    std::unique_ptr<char[]> scrambled(CGlobal::scrambleText(secret));
    check(scrambled != nullptr, QStringLiteral("a secret does not scramble"));
    std::unique_ptr<char[]> back(CGlobal::unscrambleText(scrambled.get()));
    check(back != nullptr && std::strcmp(back.get(), secret) == 0,
          QStringLiteral("a scrambled secret does not unscramble to itself"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text as the C string the callers hold, cut at its first NUL.
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<char[]> plain(CGlobal::unscrambleText(text.c_str()));
    if (plain)
        checkRoundTrip(plain.get());
    checkRoundTrip(text.c_str());
    return 0;
}
