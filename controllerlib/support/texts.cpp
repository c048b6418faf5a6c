/*
 * Converts between binary values and text: letter case in place, GUIDs, hex dumps, and bit words
 * to and from strings of "0" and "1". The GUID functions all end in GuidToText, which alone knows
 * the layout; the wide form widens its output, and the two string forms go through a local buffer
 * and assign the result only on success. No state is kept between calls.
 */
#include "support/texts.h"

#include "support/result.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace kivsrv {

void ToUpperText(char *text)
{
    // The cast matters because toupper accepts only unsigned char values and EOF; a plain char
    // above 0x7F may be negative. A null text ends the loop at once.
    for (; text && *text; ++text)
        *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

void ToLowerText(char *text)
{
    for (; text && *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

void ToUpperWideText(wchar_t *text)
{
    for (; text && *text; ++text)
        *text = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(*text)));
}

void ToLowerWideText(wchar_t *text)
{
    for (; text && *text; ++text)
        *text = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*text)));
}

int GuidToText(const Guid *guid, char *out, size_t outSize, bool braces)
{
    if (!guid || !out)
        return ResultInvalidParameter;
    // 32 digits and 4 dashes make 36, braces 38; with the terminator a caller needs 37 or 39
    // bytes.
    const size_t need = (braces ? 38 : 36) + 1;
    if (outSize < need) {
        if (outSize)
            out[0] = 0;
        return ResultBufferTooSmall;
    }
    const uint8_t *b = guid->data4;
    // The first three fields print as numbers, so data1 of 0x1A gives "0000001a"; the bytes of
    // data4 print in memory order, with a dash after the second.
    std::snprintf(out, outSize, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s", braces ? "{" : "",
                  guid->data1, guid->data2, guid->data3, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                  braces ? "}" : "");
    return ResultOk;
}

int GuidToWideText(const Guid *guid, wchar_t *out, size_t outCount, bool braces)
{
    if (!guid || !out)
        return ResultInvalidParameter;
    // 48 bytes hold the longest form, so the caller's own size, counted in characters, is checked
    // only afterwards.
    char narrow[48];
    const int rc = GuidToText(guid, narrow, sizeof narrow, braces);
    if (rc != ResultOk)
        return rc;
    const size_t n = std::strlen(narrow);
    if (outCount < n + 1) {
        if (outCount)
            out[0] = 0;
        return ResultBufferTooSmall;
    }
    // Running to n inclusive copies the terminator too.
    for (size_t i = 0; i <= n; ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(narrow[i]));
    return ResultOk;
}

int GuidToString(const Guid *guid, CountedString *out, bool braces)
{
    if (!out)
        return ResultInvalidParameter;
    char work[48];
    const int rc = GuidToText(guid, work, sizeof work, braces);
    if (rc == ResultOk)
        out->Assign(work);
    return rc;
}

int GuidToWideString(const Guid *guid, WideString *out, bool braces)
{
    if (!out)
        return ResultInvalidParameter;
    wchar_t work[192];
    const int rc = GuidToWideText(guid, work, 192, braces);
    if (rc == ResultOk)
        WideStringAssign(out, work, std::wcslen(work));
    return rc;
}

std::vector<CountedString> HexDumpLines(const void *data, size_t length, uint64_t startOffset,
                                        const char *offsetFormat)
{
    std::vector<CountedString> lines;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    if (!bytes)
        return lines;
    const char *format = offsetFormat ? offsetFormat : "%04llX: ";
    // The argument passed must have the width the format names, as a mismatch in a variable
    // argument list is undefined. Without "ll" the offset is cut to its low 32 bits.
    const bool wide = std::strstr(format, "ll") != nullptr;
    for (size_t at = 0; at < length; at += 16) {
        CountedString line;
        const uint64_t offset = startOffset + at;
        if (wide)
            line.Format(format, static_cast<unsigned long long>(offset));
        else
            line.Format(format, static_cast<unsigned>(offset));
        // Separator, two digits and the terminator; only the first three are appended.
        char cell[4];
        for (size_t i = 0; i < 16; ++i) {
            if (at + i < length) {
                std::snprintf(cell, sizeof cell, "%c%02X", i == 8 ? '-' : ' ', bytes[at + i]);
                line.Append(cell, 3);
            } else {
                // Blanks replace missing cells so that the character column of a short last line
                // stays aligned: 20 bytes give a second line of 4 cells and 12 fillers.
                line.Append("   ", 3);
            }
        }
        line.Append("  ", 2);
        for (size_t i = 0; i < 16; ++i) {
            if (at + i < length) {
                const uint8_t c = bytes[at + i];
                line.Append(std::isprint(c) ? static_cast<char>(c) : '.');
            } else {
                line.Append(' ');
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

void BitsFromText(const char *text, uint32_t *words, size_t count)
{
    if (!words)
        return;
    // Cleared first, so a null text gives all zeros and a short one leaves the upper bits 0.
    for (size_t i = 0; i < count; ++i)
        words[i] = 0;
    if (!text)
        return;
    const size_t n = std::strlen(text);
    // Counts from the text's end: "110" sets bits 1 and 2, making the first word 6. Characters
    // beyond count * 32 are ignored.
    for (size_t bit = 0; bit < n && bit < count * 32; ++bit) {
        if (text[n - 1 - bit] != '0')
            words[bit / 32] |= uint32_t(1) << (bit % 32);
    }
}

void BitsToText(const uint32_t *words, size_t count, char *text, size_t textLength)
{
    if (!words || !text)
        return;
    // Fills exactly textLength characters and adds no terminator. A first word of 6 with a length
    // of 5 gives "00110".
    for (size_t bit = 0; bit < textLength; ++bit) {
        // The range test comes first, so words is not read past its end; positions beyond it
        // become "0".
        const bool set = bit < count * 32 && (words[bit / 32] >> (bit % 32)) & 1u;
        text[textLength - 1 - bit] = set ? '1' : '0';
    }
}

} // namespace kivsrv
