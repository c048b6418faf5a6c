// libFuzzer target for the controller library's Base64 decoder: any text
// decodes or is refused; the size query agrees with the decoding, a buffer
// one byte short is refused, nothing is written past the buffer, and decoded
// bytes encode and decode back to themselves.
#include "support/base64.h"
#include "support/memory.h"

#include "fuzzsupport.h"

#include <cstdint>
#include <cstring>
#include <memory>

using vekfuzz::check;
namespace {

struct Freer
{
    void operator()(void *p) const { kivsrv::MemFree(p); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text in a heap block of its own size, so a read past it is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);

    size_t needed = 0;
    const int sized = kivsrv::Base64DecodeInto(nullptr, 0, &needed, text.get(), size);
    size_t length = 0;
    std::unique_ptr<uint8_t, Freer> decoded(kivsrv::Base64Decode(text.get(), size, &length));
    if (sized == 0) {
        // No Base64 characters at all.
        check(needed == 0 && !decoded, "an empty text has a size or decodes");
        return 0;
    }
    if (needed == 0) {
        check(!decoded, "a refused text decodes");
        return 0;
    }
    check(decoded != nullptr, "a text with a size does not decode");
    check(length <= needed, "more bytes decoded than the size query asked for");

    std::unique_ptr<uint8_t[]> small(new uint8_t[needed - 1 ? needed - 1 : 1]);
    size_t again = 0;
    check(kivsrv::Base64DecodeInto(small.get(), needed - 1, &again, text.get(), size) == -1 && again == needed,
          "a buffer one byte short is not refused");
    std::unique_ptr<uint8_t[]> exact(new uint8_t[needed]);
    check(kivsrv::Base64DecodeInto(exact.get(), needed, &again, text.get(), size) == 0 && again == length &&
              std::memcmp(exact.get(), decoded.get(), length) == 0,
          "decoding into an exact buffer differs");

    if (length == 0)
        return 0;
    std::unique_ptr<char, Freer> encoded(kivsrv::Base64Encode(decoded.get(), length, "x"));
    check(encoded && encoded.get()[0] == 'x', "decoded bytes do not encode behind their prefix");
    size_t roundLength = 0;
    std::unique_ptr<uint8_t, Freer> round(
        kivsrv::Base64Decode(encoded.get() + 1, std::strlen(encoded.get() + 1), &roundLength));
    check(round && roundLength == length && std::memcmp(round.get(), decoded.get(), length) == 0,
          "encoding and decoding again changed the bytes");
    return 0;
}
