/*
 * Manages the storage of zero-terminated wide text. Copies and construction from a pointer go
 * through WideStringAssign, which has WideStringResize make room, with a block size from
 * WideStringBytesFor, and then copies the characters. Capacity doubles as the ownership mark: at 0
 * the text pointer leads to the shared g_emptyWide, which must be neither freed nor written.
 */
#include "support/widestring.h"

#include "support/memory.h"

#include <cstring>
#include <initializer_list>
#include <cwchar>

namespace kivsrv {
namespace {

wchar_t g_emptyWide[1] = {0}; // never written

} // namespace

size_t WideStringBytesFor(size_t count, bool exact)
{
    // Keeps count * 4 + 4 from wrapping round to a small block size.
    if (count > (SIZE_MAX - 4) / 4)
        ThrowBadAlloc();
    const size_t need = count * 4 + 4;
    // The step must exceed the need, not equal it: 3 characters need 16 bytes and get 32.
    if (need < 64) {
        for (size_t step : {size_t(16), size_t(32), size_t(48), size_t(64)})
            if (step > need)
                return step;
    }
    if (exact)
        return need;
    size_t p = 64;
    while (p <= need) {
        if (p > (SIZE_MAX >> 1))
            ThrowBadAlloc();
        p <<= 1;
    }
    return p;
}

WideString::WideString() noexcept : length(0), capacity(0), text(g_emptyWide) {}

WideString::WideString(const wchar_t *wText) : WideString()
{
    if (wText)
        WideStringAssign(this, wText, std::wcslen(wText));
}

WideString::WideString(const WideString &other) : WideString()
{
    WideStringAssign(this, other.text, other.length);
}

WideString::WideString(WideString &&other) noexcept : length(other.length), capacity(other.capacity), text(other.text)
{
    other.length = 0;
    other.capacity = 0;
    other.text = g_emptyWide;
}

WideString &WideString::operator=(const WideString &other)
{
    if (this != &other) {
        // Copying first means that a copy that throws leaves this string as it was.
        WideString copy(other);
        *this = static_cast<WideString &&>(copy);
    }
    return *this;
}

WideString &WideString::operator=(WideString &&other) noexcept
{
    if (this != &other) {
        WideStringFree(this);
        length = other.length;
        capacity = other.capacity;
        text = other.text;
        other.length = 0;
        other.capacity = 0;
        other.text = g_emptyWide;
    }
    return *this;
}

WideString::~WideString()
{
    WideStringFree(this);
}

void WideStringFree(WideString *string)
{
    if (string->capacity)
        MemFree(string->text);
    string->length = 0;
    string->capacity = 0;
    string->text = g_emptyWide;
}

void WideStringResize(WideString *string, size_t length, bool exact)
{
    if (length >= 0x3FFFFFFF)
        ThrowBadAlloc();
    // Has to return before the terminator is stored below, which would write to g_emptyWide.
    if (length == 0 && !string->capacity) {
        WideStringFree(string);
        return;
    }
    if (!string->capacity || length > string->capacity) {
        const size_t bytes = WideStringBytesFor(length, exact);
        wchar_t *fresh = static_cast<wchar_t *>(MemAlloc(bytes));
        const size_t keep = string->length < length ? string->length : length;
        std::memcpy(fresh, string->text, keep * sizeof(wchar_t));
        if (string->capacity)
            MemFree(string->text);
        string->text = fresh;
        // The terminator is left out of the count: 32 bytes give a capacity of 7 characters.
        string->capacity = static_cast<uint32_t>((bytes - 1) / 4);
    }
    string->length = static_cast<uint32_t>(length);
    string->text[length] = 0;
}

void WideStringAssign(WideString *string, const wchar_t *wText, size_t length)
{
    // The source may be part of this very string, whose block the resize could free before the
    // copy; a temporary takes the characters first.
    if (string->capacity && wText >= string->text && wText < string->text + string->capacity) {
        WideString copy;
        WideStringAssign(&copy, wText, length);
        *string = static_cast<WideString &&>(copy);
        return;
    }
    WideStringResize(string, length, true);
    if (length)
        std::memcpy(string->text, wText, length * sizeof(wchar_t));
}

} // namespace kivsrv
