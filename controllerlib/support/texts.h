#pragma once
// Small text helpers of the controller client library: in-place case mapping,
// GUID text, hex dumps and bit strings.
#include "support/countedstring.h"
#include "support/widestring.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivsrv {

void ToUpperText(char *text);
void ToLowerText(char *text);
void ToUpperWideText(wchar_t *text);
void ToLowerWideText(wchar_t *text);

// As laid out in memory on this platform.
struct Guid
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", between braces when asked.
// Answer 0, ResultInvalidParameter or ResultBufferTooSmall (out stays empty).
int GuidToText(const Guid *guid, char *out, size_t outSize, bool braces);
int GuidToWideText(const Guid *guid, wchar_t *out, size_t outCount, bool braces);
int GuidToString(const Guid *guid, CountedString *out, bool braces);
int GuidToWideString(const Guid *guid, WideString *out, bool braces);

// Lines of 16 bytes: the offset in `offsetFormat` (default "%04llX: "; a format
// without "ll" gets an unsigned int), the bytes in hex with "-" before the
// ninth, two blanks and the printable characters.
std::vector<CountedString> HexDumpLines(const void *data, size_t length, uint64_t startOffset = 0,
                                        const char *offsetFormat = nullptr);

// Bit strings of "0" and "1" read from the text's end: the last character is
// bit 0 of the first word; any character but "0" is a one.
void BitsFromText(const char *text, uint32_t *words, size_t count);
// Writes the bits from the end of the text towards its start, stopping there.
void BitsToText(const uint32_t *words, size_t count, char *text, size_t textLength);

} // namespace kivsrv
