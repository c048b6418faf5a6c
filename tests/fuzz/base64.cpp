// libFuzzer target for the Base64 decoder: any text decodes or is refused;
// the sizing call agrees with the decoding, a buffer one byte short is
// refused untouched, and decoded bytes encode and decode back to themselves.
#include "fuzzsupport.h"

#include "global/cglobal.h"

#include <cstdint>
#include <cstring>
#include <memory>

using vekfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text in a heap block of its own size, so a read past it is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);

    size_t needed = 0;
    const int sized = CGlobal::base64DecodeInto(text.get(), size, nullptr, 0, &needed);
    size_t length = 0;
    unsigned char *decoded = CGlobal::base64Decode(text.get(), size, &length);
    if (sized < 0) {
        check(decoded == nullptr, QStringLiteral("a text refused when sized decodes"));
        return 0;
    }
    check(decoded != nullptr, QStringLiteral("a text accepted when sized does not decode"));
    std::unique_ptr<unsigned char[]> owned(decoded);
    check(length == needed, QStringLiteral("decoded length differs from the sized length"));

    if (needed > 0) {
        std::unique_ptr<unsigned char[]> small(new unsigned char[needed - 1 ? needed - 1 : 1]);
        size_t again = 0;
        check(CGlobal::base64DecodeInto(text.get(), size, small.get(), needed - 1, &again) == 1 && again == needed,
              QStringLiteral("a buffer one byte short is not refused"));
    }
    std::unique_ptr<unsigned char[]> exact(new unsigned char[needed ? needed : 1]);
    check(CGlobal::base64DecodeInto(text.get(), size, exact.get(), needed, &needed) == 0
              && std::memcmp(exact.get(), decoded, needed) == 0,
          QStringLiteral("decoding into an exact buffer differs"));

    if (length == 0)
        return 0;
    std::unique_ptr<char[]> encoded(CGlobal::base64Encode(decoded, length));
    check(encoded != nullptr, QStringLiteral("decoded bytes do not encode"));
    size_t roundLength = 0;
    std::unique_ptr<unsigned char[]> round(
        CGlobal::base64Decode(encoded.get(), std::strlen(encoded.get()), &roundLength));
    check(round != nullptr && roundLength == length && std::memcmp(round.get(), decoded, length) == 0,
          QStringLiteral("encoding and decoding again changed the bytes"));
    return 0;
}
