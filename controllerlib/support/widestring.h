#pragma once
// The library's wide text: 32-bit characters, always terminated by a zero
// character. The empty string shares a static empty text and owns nothing.
#include <cstddef>
#include <cstdint>

namespace kivsrv {

static_assert(sizeof(wchar_t) == 4, "wide texts use 32-bit characters");

struct WideString
{
    uint32_t length;   // characters
    uint32_t capacity; // characters that fit besides the terminator; 0: nothing owned
    wchar_t *text;

    WideString() noexcept;
    WideString(const wchar_t *wText);
    WideString(const WideString &other);
    WideString(WideString &&other) noexcept;
    WideString &operator=(const WideString &other);
    WideString &operator=(WideString &&other) noexcept;
    ~WideString();

    const wchar_t *c_str() const { return text; }
};

// Bytes of storage for n characters: n * 4 + 4 needed, the smallest of 16, 32,
// 48 and 64 above that, and from a need of 64 on exactly the need (when asked)
// or the next power of two above it.
size_t WideStringBytesFor(size_t count, bool exact);

void WideStringAssign(WideString *string, const wchar_t *wText, size_t length);
void WideStringResize(WideString *string, size_t length, bool exact = false);
void WideStringFree(WideString *string);

} // namespace kivsrv
