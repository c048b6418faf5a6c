// libFuzzer target for the hex decoders: any text decodes to half its length;
// a text of hex digits encodes back to itself in lower case; and hex cipher
// text decrypts or is refused without a crash.
#include "fuzzsupport.h"

#include "global/cglobal.h"

#include <QByteArray>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

using vekfuzz::check;

namespace {

const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

bool allHexDigits(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (!std::isxdigit(data[i]))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool crypto = CGlobal::loadCryptoLibrary() == 0;

    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);
    size_t length = size;
    std::unique_ptr<unsigned char[]> bytes(CGlobal::hexToBytes(text.get(), &length));
    check(bytes != nullptr, QStringLiteral("hex decoding gave nothing"));
    check(length == size / 2, QStringLiteral("hex decoding gave the wrong length"));

    size_t hexLength = length;
    std::unique_ptr<char[]> hex(CGlobal::bytesToHex(bytes.get(), &hexLength));
    check(hex != nullptr && hexLength == 2 * length && std::strlen(hex.get()) == hexLength,
          QStringLiteral("hex encoding gave the wrong length"));
    if (allHexDigits(data, size)) {
        const QByteArray lower = QByteArray(text.get(), static_cast<int>(size & ~size_t(1))).toLower();
        check(lower == QByteArray(hex.get(), static_cast<int>(hexLength)),
              QStringLiteral("hex digits do not encode back to themselves"));
    }

    if (crypto) {
        QString plain;
        CGlobal::decryptFromHex(QString::fromLatin1(text.get(), static_cast<int>(size)), kKey, &plain, false);
        CGlobal::decryptFromHex(QString::fromLatin1(text.get(), static_cast<int>(size)), kKey, &plain, true);
    }
    return 0;
}
