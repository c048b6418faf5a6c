#pragma once
// The library's narrow text: a length, a capacity and an always NUL-terminated
// text. An empty string without storage points at one shared static empty
// text; a string may borrow a C text it does not own (capacity 0), and any
// change first copies the text into storage of its own.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace kivsrv {

struct CountedString
{
    static constexpr uint32_t npos = 0x7FFFFFFF; // "not found" position

    uint32_t length;
    uint32_t capacity; // bytes of owned storage, the terminating NUL included
    char *text;

    CountedString() noexcept;
    CountedString(const char *cText);
    CountedString(const char *data, size_t count);
    CountedString(const CountedString &other);
    CountedString(CountedString &&other) noexcept;
    CountedString &operator=(const CountedString &other);
    CountedString &operator=(CountedString &&other) noexcept;
    CountedString &operator=(const char *cText) { return Assign(cText); }
    ~CountedString();

    // A string over `cText` that owns nothing; the text must outlive it.
    static CountedString Borrow(const char *cText);

    const char *c_str() const { return text; }
    uint32_t size() const { return length; }
    bool empty() const { return length == 0; }
    bool owned() const { return capacity != 0; }

    // Position and count are clamped to the string.
    CountedString Substring(uint32_t position, uint32_t count = npos) const;

    CountedString &Assign(const void *data, size_t count);
    CountedString &Assign(const char *cText);
    CountedString &Append(const void *data, size_t count);
    CountedString &Append(const char *cText);
    CountedString &Append(const CountedString &other);
    CountedString &Append(char c);

    // Room for `count` characters; growth follows CountedStringBytesFor.
    void Reserve(size_t count, bool exact = false);
    // New characters are not initialised (the terminator is written).
    void Resize(size_t count, bool exact = false);

    // printf-style; repeats with a larger buffer until the text fits.
    void Format(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(const char *format, va_list args);

    // Case-insensitive: equal texts compare 0, and a prefix sorts first.
    int CompareNoCase(const char *cText) const;
    bool operator==(const char *cText) const;
    bool operator==(const CountedString &other) const;
    bool operator!=(const char *cText) const { return !(*this == cText); }

    uint32_t Find(char c, uint32_t from = 0) const;
    uint32_t FindLast(char c, uint32_t from = npos) const;
    uint32_t Find(const char *sub, uint32_t from = 0) const;
    // Replaces every occurrence and answers how many there were.
    uint32_t ReplaceAll(const char *from, const char *to);

    // Overwrites the characters with zeros and lets the storage go (for
    // texts that held a secret).
    void Wipe() noexcept;

private:
    void Release() noexcept;
    void Grow(size_t count, bool exact); // owned storage for count characters
};

// Bytes of storage a string of `count` characters gets: count + 1 rounded up
// to 16, 32, 48 or 64, above that to a power of two (or exactly, when asked).
size_t CountedStringBytesFor(size_t count, bool exact);

void StringPrintf(CountedString *string, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace kivsrv
