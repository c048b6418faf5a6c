/*
 * Holds byte text in one of three states: storage of its own (capacity above 0), a C text borrowed
 * from elsewhere, or the shared empty text, the last two both with capacity 0. A change that needs
 * room goes through Grow, which turns either unowned state into owned storage. Release leads back
 * to the shared empty text and frees only what capacity marks as owned. Code here must therefore
 * test capacity before it writes through text.
 */
#include "support/countedstring.h"

#include "support/memory.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <utility>

namespace kivsrv {
namespace {

char g_emptyText[1] = {0}; // never written: only owned storage is

size_t roundSmall(size_t bytes)
{
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16: 17 becomes 32, while
    // 32 stays 32.
    return (bytes + 15) & ~size_t(15);
}

size_t powerOfTwoAtLeast(size_t n)
{
    size_t p = 64;
    while (p < n) {
        // Doubling beyond this point would wrap to 0, and the loop would never end.
        if (p > (SIZE_MAX >> 1))
            ThrowBadAlloc();
        p <<= 1;
    }
    return p;
}

uint32_t checkedLength(size_t count)
{
    // Refusing npos as a length keeps valid positions distinct from it, and the cast to 32 bits
    // loses nothing.
    if (count >= CountedString::npos)
        ThrowBadAlloc();
    return static_cast<uint32_t>(count);
}

} // namespace

size_t CountedStringBytesFor(size_t count, bool exact)
{
    // 15 characters need 16 bytes and get 16, 16 characters get 32, and 64 characters get 128, or
    // 65 when exact.
    const size_t need = count + 1;
    if (need <= 64)
        return roundSmall(need);
    return exact ? need : powerOfTwoAtLeast(need);
}

CountedString::CountedString() noexcept : length(0), capacity(0), text(g_emptyText) {}

// Delegating first sets up the empty state, because Assign reads capacity and text.
CountedString::CountedString(const char *cText) : CountedString()
{
    Assign(cText);
}

CountedString::CountedString(const char *data, size_t count) : CountedString()
{
    Assign(data, count);
}

// The copy owns its characters even when the other string only borrows them.
CountedString::CountedString(const CountedString &other) : CountedString()
{
    Assign(other.text, other.length);
}

CountedString::CountedString(CountedString &&other) noexcept
    : length(other.length), capacity(other.capacity), text(other.text)
{
    // Back on the shared empty text, the source's destructor does not free the storage taken here.
    other.length = 0;
    other.capacity = 0;
    other.text = g_emptyText;
}

CountedString &CountedString::operator=(const CountedString &other)
{
    if (this != &other)
        Assign(other.text, other.length);
    return *this;
}

CountedString &CountedString::operator=(CountedString &&other) noexcept
{
    if (this != &other) {
        Release();
        length = other.length;
        capacity = other.capacity;
        text = other.text;
        other.length = 0;
        other.capacity = 0;
        other.text = g_emptyText;
    }
    return *this;
}

CountedString::~CountedString()
{
    Release();
}

void CountedString::Release() noexcept
{
    if (capacity)
        MemFree(text);
    length = 0;
    capacity = 0;
    text = g_emptyText;
}

void CountedString::Wipe() noexcept
{
    // Clears the whole capacity and not just length, since a shortened string still has old
    // characters behind its terminator. A borrowed text is left untouched.
    if (capacity)
        ZeroMemory(text, capacity);
    Release();
}

CountedString CountedString::Borrow(const char *cText)
{
    CountedString s;
    // Null and an empty text both give the ordinary empty string. The const_cast relies on nothing
    // being written while capacity is 0.
    if (cText && *cText) {
        s.length = checkedLength(std::strlen(cText));
        s.text = const_cast<char *>(cText);
    }
    return s;
}

void CountedString::Grow(size_t count, bool exact)
{
    // The terminator takes one byte, so a capacity of 16 serves at most 15 characters.
    if (capacity && count < capacity)
        return;
    const size_t bytes = CountedStringBytesFor(count, exact);
    if (bytes > 0xFFFFFFFFu)
        ThrowBadAlloc();
    if (capacity) {
        text = static_cast<char *>(MemRealloc(text, bytes));
    } else {
        // Borrowed or shared empty text: copy it into storage of our own.
        char *fresh = static_cast<char *>(MemAlloc(bytes));
        const size_t keep = length < bytes ? length : bytes - 1;
        std::memcpy(fresh, text, keep);
        fresh[keep] = 0;
        text = fresh;
        length = static_cast<uint32_t>(keep);
    }
    capacity = static_cast<uint32_t>(bytes);
}

void CountedString::Reserve(size_t count, bool exact)
{
    checkedLength(count);
    Grow(count, exact);
}

void CountedString::Resize(size_t count, bool exact)
{
    checkedLength(count);
    if (count == 0 && !capacity) {
        Release();
        return;
    }
    Grow(count, exact);
    length = static_cast<uint32_t>(count);
    text[length] = 0;
}

CountedString CountedString::Substring(uint32_t position, uint32_t count) const
{
    // Clamping position first keeps length - position from wrapping. In an 8-character string,
    // position 5 with count 10 yields the last 3.
    if (position > length)
        position = length;
    if (count > length - position)
        count = length - position;
    return CountedString(text + position, count);
}

CountedString &CountedString::Assign(const void *data, size_t count)
{
    checkedLength(count);
    if (count == 0) {
        if (capacity) {
            length = 0;
            text[0] = 0;
        } else {
            Release();
        }
        return *this;
    }
    // The source may lie inside our own text: copy before reallocating.
    const char *src = static_cast<const char *>(data);
    if (capacity && src >= text && src < text + capacity) {
        // The copy starts without storage, so its own Assign does not enter this branch again.
        CountedString copy(src, count);
        *this = std::move(copy);
        return *this;
    }
    if (!capacity)
        Release(); // drop a borrowed text without copying it
    Grow(count, false);
    std::memcpy(text, src, count);
    length = static_cast<uint32_t>(count);
    text[length] = 0;
    return *this;
}

CountedString &CountedString::Assign(const char *cText)
{
    return Assign(cText ? cText : "", cText ? std::strlen(cText) : 0);
}

CountedString &CountedString::Append(const void *data, size_t count)
{
    if (count == 0)
        return *this;
    const char *src = static_cast<const char *>(data);
    // Growing may move the storage and leave src dangling, hence the copy. A source inside a
    // borrowed text needs none, because Grow does not free that text.
    if (capacity && src >= text && src < text + capacity) {
        CountedString copy(src, count);
        return Append(copy.text, copy.length);
    }
    const size_t total = size_t(length) + count;
    checkedLength(total);
    Grow(total, false);
    std::memcpy(text + length, src, count);
    length = static_cast<uint32_t>(total);
    text[length] = 0;
    return *this;
}

CountedString &CountedString::Append(const char *cText)
{
    return cText ? Append(cText, std::strlen(cText)) : *this;
}

CountedString &CountedString::Append(const CountedString &other)
{
    return Append(other.text, other.length);
}

CountedString &CountedString::Append(char c)
{
    return Append(&c, 1);
}

void CountedString::Format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CountedString::FormatV(const char *format, va_list args)
{
    // Starts with the storage at hand, or 64 bytes. A result of 100 characters does not fit 64, so
    // room becomes 101, Resize gives 128 bytes and the second pass succeeds. Arguments must not
    // point into this string, whose text each pass overwrites.
    size_t room = capacity ? capacity : 64;
    for (;;) {
        Resize(room - 1);
        // vsnprintf uses up a va_list, so each pass needs a fresh copy.
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(text, capacity, format, copy);
        va_end(copy);
        if (n < 0) {
            Resize(0);
            return;
        }
        // n leaves out the terminator, so n equal to capacity still means a character was cut off.
        if (size_t(n) < capacity) {
            length = static_cast<uint32_t>(n);
            return;
        }
        room = size_t(n) + 1;
    }
}

int CountedString::CompareNoCase(const char *cText) const
{
    return ::strcasecmp(text, cText ? cText : "");
}

bool CountedString::operator==(const char *cText) const
{
    if (!cText)
        cText = "";
    // Comparing lengths first keeps memcmp inside both texts; a string with an embedded NUL equals
    // no C text.
    return std::strlen(cText) == length && std::memcmp(text, cText, length) == 0;
}

bool CountedString::operator==(const CountedString &other) const
{
    return other.length == length && std::memcmp(text, other.text, length) == 0;
}

uint32_t CountedString::Find(char c, uint32_t from) const
{
    for (uint32_t i = from; i < length; ++i)
        if (text[i] == c)
            return i;
    return npos;
}

uint32_t CountedString::FindLast(char c, uint32_t from) const
{
    if (length == 0)
        return npos;
    uint32_t i = from >= length ? length - 1 : from;
    for (;;) {
        if (text[i] == c)
            return i;
        // Tested before the decrement, which would wrap the unsigned index at 0.
        if (i == 0)
            return npos;
        --i;
    }
}

uint32_t CountedString::Find(const char *sub, uint32_t from) const
{
    if (!sub || from > length)
        return npos;
    const size_t n = std::strlen(sub);
    // from is at most length here, so the subtraction cannot wrap. An empty sub matches at from
    // itself.
    if (n > length - from)
        return npos;
    for (uint32_t i = from; i + n <= length; ++i)
        if (std::memcmp(text + i, sub, n) == 0)
            return i;
    return npos;
}

uint32_t CountedString::ReplaceAll(const char *from, const char *to)
{
    if (!from || !*from)
        return 0;
    if (!to)
        to = "";
    const size_t fromLen = std::strlen(from);
    const size_t toLen = std::strlen(to);
    uint32_t count = 0;
    // The result is built apart, so from and to may point into this string. Each search resumes
    // behind the last match in the old text: replacing "aa" by "b" in "aaa" gives "ba" and the
    // answer 1.
    CountedString out;
    uint32_t pos = 0;
    for (;;) {
        const uint32_t hit = Find(from, pos);
        if (hit == npos)
            break;
        out.Append(text + pos, hit - pos);
        out.Append(to, toLen);
        pos = static_cast<uint32_t>(hit + fromLen);
        ++count;
    }
    if (count) {
        out.Append(text + pos, length - pos);
        *this = std::move(out);
    }
    return count;
}

void StringPrintf(CountedString *string, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    string->FormatV(format, args);
    va_end(args);
}

} // namespace kivsrv
