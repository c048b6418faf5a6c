// Base64 encoding and decoding.
#include "support/base64.h"
#include "support/memory.h"

#include <cstring>

namespace kivsrv {
namespace {

// The position of a character is its 6-bit value. digitValue is the inverse and must be changed
// together with it.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign, blanks and line ends give -1 too, so callers have to deal with them before
// asking.
int digitValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The encoding of `length` bytes and its terminating zero into `out`, which
// holds 4 * ceil(length / 3) + 1 characters.
void encodeInto(const unsigned char *data, size_t length, char *out)
{
    size_t o = 0;
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap for lengths 0 and 1.
    for (; i + 2 < length; i += 3) {
        // Three bytes form one 24-bit value that is cut into four 6-bit digits, high bits first:
        // "Man" is 0x4D616E, digits 19, 22, 5 and 46, which is "TWFu".
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One or two bytes are left over. The absent bytes count as zero bits and their digits become
    // padding: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i < length) {
        const bool two = i + 1 < length;
        const uint32_t v = (uint32_t(data[i]) << 16) | (two ? uint32_t(data[i + 1]) << 8 : 0);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = two ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Length of the line end at text[i] (LF or CR LF), 0 when there is none.
size_t lineEndAt(const char *text, size_t length, size_t i)
{
    // The caller guarantees i < length. A CR without an LF is no line end, so scan refuses it as
    // an invalid character.
    if (text[i] == '\n')
        return 1;
    if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')
        return 2;
    return 0;
}

// The check pass: counts the characters that take part (padding included)
// and the padding; false for text that is no Base64.
bool scan(const char *text, size_t length, size_t &count, size_t &pads)
{
    count = 0;
    pads = 0;
    for (size_t i = 0; i < length;) {
        const char c = text[i];
        if (const size_t eol = lineEndAt(text, length, i)) {
            i += eol;
            continue;
        }
        if (isBlank(c)) {
            // Blanks may only trail a line or the text.
            size_t j = i;
            while (j < length && isBlank(text[j]))
                ++j;
            // A run of blanks must reach a line end or the end of the text. "TW Fu" is refused,
            // and so is a line that begins with blanks before its digits.
            if (j < length && lineEndAt(text, length, j) == 0)
                return false;
            i = j;
            continue;
        }
        if (c == '=') {
            // The pad count runs over the whole text, not per group: a third "=" or any digit
            // after the first one is refused. Line ends may still stand between the padding signs.
            if (++pads > 2)
                return false;
        } else if (digitValue(c) < 0 || pads > 0) {
            return false;
        }
        ++count;
        ++i;
    }
    return true;
}

} // namespace

char *Base64Encode(const void *data, size_t length, const char *prefix)
{
    if (length == 0 || !data)
        return nullptr;
    // Checked before the size is worked out, since 4 * ((length + 2) / 3) + 1 could otherwise wrap
    // and give a block too small for the encoding.
    if (length > (SIZE_MAX / 4 - 4) * 3)
        ThrowBadAlloc();
    const size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    // Each started group of three bytes takes four characters, plus the final zero: 4 bytes need 4
    // * 2 + 1 = 9.
    const size_t encoded = 4 * ((length + 2) / 3) + 1;
    char *text = static_cast<char *>(MemAlloc(prefixLength + encoded));
    std::memcpy(text, prefix ? prefix : "", prefixLength);
    encodeInto(static_cast<const unsigned char *>(data), length, text + prefixLength);
    return text;
}

int Base64DecodeInto(uint8_t *out, size_t outSize, size_t *outLength, const char *text, size_t textLength)
{
    size_t ignored = 0;
    if (!outLength)
        outLength = &ignored;
    *outLength = 0;
    if (!text && textLength > 0)
        return -1;
    size_t count = 0;
    size_t pads = 0;
    if (!scan(text, textLength, count, pads))
        return -1;
    if (count == 0)
        return 0;
    // Eight characters carry six bytes; working in eights avoids overflow in count * 6. Twelve
    // characters with one pad give 6 + 3 - 1 = 8, and "TQ==" gives 0 + 3 - 2 = 1.
    const size_t needed = (count / 8) * 6 + ((count % 8) * 6 + 7) / 8 - pads;
    if (!out || outSize < needed) {
        *outLength = needed;
        return -1;
    }

    // The second pass relies on scan: every character that is not skipped is a digit or padding,
    // so digitValue cannot return -1 here.
    uint32_t group = 0;
    int inGroup = 0;
    int groupPads = 0;
    size_t written = 0;
    for (size_t i = 0; i < textLength; ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || isBlank(c))
            continue;
        int value = 0;
        if (c == '=')
            ++groupPads;
        else
            value = digitValue(c);
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++inGroup < 4)
            continue;
        // A padding sign entered the group as zero bits and takes one byte off the output. "TQ=="
        // collects 0x4D0000 and writes only 0x4D.
        const int bytes = 3 - groupPads;
        for (int b = 0; b < bytes && written < outSize; ++b)
            out[written++] = static_cast<uint8_t>(group >> (16 - 8 * b));
        group = 0;
        inGroup = 0;
        groupPads = 0;
    }
    *outLength = written;
    return 0;
}

uint8_t *Base64Decode(const char *text, size_t textLength, size_t *decodedLength)
{
    size_t ignored = 0;
    if (!decodedLength)
        decodedLength = &ignored;
    *decodedLength = 0;
    size_t needed = 0;
    // The call without a buffer answers -1 for valid text as well, so the size tells the cases
    // apart: 0 means invalid text. A return of 0 means there were no Base64 characters at all.
    if (Base64DecodeInto(nullptr, 0, &needed, text, textLength) != -1 || needed == 0)
        return nullptr;
    uint8_t *bytes = static_cast<uint8_t *>(MemAlloc(needed));
    size_t written = 0;
    if (Base64DecodeInto(bytes, needed, &written, text, textLength) != 0) {
        // Bytes decoded before the failure are wiped so that they do not linger in freed memory.
        ZeroMemory(bytes, needed);
        MemFree(bytes);
        return nullptr;
    }
    *decodedLength = written;
    return bytes;
}

} // namespace kivsrv
