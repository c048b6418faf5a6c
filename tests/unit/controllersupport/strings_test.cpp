// Growth and editing rules of the library's strings and buffers.
#include "support/buffer.h"
#include "support/countedstring.h"
#include "support/widestring.h"

#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <string>

using namespace kivsrv;

TEST(Growth, WideStringStorage)
{
    const struct {
        size_t chars;
        bool exact;
        size_t bytes;
    } cases[] = {
        {0, false, 16}, {2, false, 16}, {3, false, 32}, {11, false, 64},
        {15, false, 128}, {20, false, 128}, {20, true, 84}, {40, false, 256},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WideStringBytesFor(c.chars, c.exact), c.bytes) << c.chars << (c.exact ? " exact" : "");

    WideString w;
    WideStringResize(&w, 3);
    EXPECT_EQ(w.capacity, (32u - 1) / 4); // capacity is (bytes - 1) / 4 characters
    WideStringResize(&w, 20);
    EXPECT_EQ(w.capacity, (128u - 1) / 4);
    EXPECT_EQ(w.text[20], 0);
}

TEST(Growth, BufferAndCountedString)
{
    const struct {
        size_t n;
        bool exact;
        size_t capacity;
    } buffer[] = {
        {0, false, 16}, {15, false, 16}, {16, false, 32}, {48, false, 64}, {64, false, 128},
        {100, false, 128}, {100, true, 100}, {5, true, 16},
    };
    for (const auto &c : buffer)
        EXPECT_EQ(BufferCapacityFor(c.n, c.exact), c.capacity) << c.n;

    const struct {
        size_t chars;
        bool exact;
        size_t bytes;
    } text[] = {
        {0, false, 16}, {15, false, 16}, {16, false, 32}, {63, false, 64}, {64, false, 128},
        {64, true, 65}, {200, false, 256},
    };
    for (const auto &c : text)
        EXPECT_EQ(CountedStringBytesFor(c.chars, c.exact), c.bytes) << c.chars;
}

TEST(CountedStringTest, BorrowedTextIsCopiedBeforeAnyChange)
{
    const char original[] = "borrowed";
    CountedString s = CountedString::Borrow(original);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.c_str(), original);
    s.Append("!");
    EXPECT_NE(s.c_str(), original);
    EXPECT_STREQ(original, "borrowed");
    EXPECT_TRUE(s == "borrowed!");

    CountedString empty;
    EXPECT_EQ(empty.capacity, 0u);
    EXPECT_STREQ(empty.c_str(), "");
    CountedString other;
    EXPECT_EQ(empty.c_str(), other.c_str()); // one shared empty text
    s.Resize(0);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_STREQ(s.c_str(), "");
}

TEST(CountedStringTest, SearchesAndEdits)
{
    CountedString s("alpha/beta/gamma");
    EXPECT_EQ(s.Find('/'), 5u);
    EXPECT_EQ(s.Find('/', 6), 10u);
    EXPECT_EQ(s.FindLast('/'), 10u);
    EXPECT_EQ(s.FindLast('/', 9), 5u);
    EXPECT_EQ(s.Find('x'), CountedString::npos);
    EXPECT_EQ(CountedString::npos, 0x7FFFFFFFu);
    EXPECT_EQ(s.Find("beta"), 6u);
    EXPECT_EQ(s.Find("beta", 7), CountedString::npos);

    EXPECT_TRUE(s.Substring(6, 4) == "beta");
    EXPECT_TRUE(s.Substring(11, 100) == "gamma");
    EXPECT_TRUE(s.Substring(100, 2) == "");

    EXPECT_EQ(s.ReplaceAll("/", "::"), 2u);
    EXPECT_TRUE(s == "alpha::beta::gamma");
    EXPECT_EQ(s.ReplaceAll("zeta", "x"), 0u);
    EXPECT_EQ(s.ReplaceAll("a", ""), 5u);
    EXPECT_TRUE(s == "lph::bet::gmm");

    // Appending a piece of itself reads the piece before growing.
    CountedString self("abc");
    self.Append(self.c_str() + 1, 2);
    EXPECT_TRUE(self == "abcbc");
}

TEST(CountedStringTest, CompareNoCaseOrdersPrefixFirst)
{
    EXPECT_EQ(CountedString("Content-Type").CompareNoCase("content-type"), 0);
    EXPECT_LT(CountedString("abc").CompareNoCase("ABCD"), 0);
    EXPECT_GT(CountedString("abcd").CompareNoCase("ABC"), 0);
    EXPECT_LT(CountedString("abc").CompareNoCase("abd"), 0);
}

TEST(CountedStringTest, FormatGrowsUntilTheTextFits)
{
    CountedString s;
    const std::string longText(5000, 'x');
    StringPrintf(&s, "%s-%d", longText.c_str(), 42);
    EXPECT_EQ(s.size(), 5003u);
    EXPECT_EQ(std::string(s.c_str()), longText + "-42");
    s.Format("%d", 7);
    EXPECT_TRUE(s == "7");
}

TEST(BufferTest, GapsErasesAndRotation)
{
    Buffer b;
    BufferAssign(&b, "abcdef", 6);
    BufferInsertGap(&b, 2, 3);
    ASSERT_EQ(b.size, 9u);
    std::memcpy(b.data + 2, "XYZ", 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.size), "abXYZcdef");
    BufferErase(&b, 1, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.size), "acdef");
    BufferErase(&b, 3, 100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.size), "acd");

    char bytes[] = "12345abc";
    RotateBytes(reinterpret_cast<uint8_t *>(bytes), reinterpret_cast<uint8_t *>(bytes) + 5,
                reinterpret_cast<uint8_t *>(bytes) + 8);
    EXPECT_STREQ(bytes, "abc12345");
    RotateBytes(reinterpret_cast<uint8_t *>(bytes), reinterpret_cast<uint8_t *>(bytes) + 1,
                reinterpret_cast<uint8_t *>(bytes) + 8);
    EXPECT_STREQ(bytes, "bc12345a");

    BufferShrink(&b);
    EXPECT_EQ(b.capacity, 3u);
    BufferResize(&b, 0);
    BufferShrink(&b);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.data, nullptr);
}

TEST(BufferTest, BorrowedDataAndAttach)
{
    const char borrowed[] = "hello";
    Buffer b;
    BufferBorrow(&b, borrowed, 5);
    EXPECT_EQ(b.capacity, 0u);
    BufferAppend(&b, " world", 6);
    EXPECT_GT(b.capacity, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), b.size), "hello world");
    EXPECT_STREQ(borrowed, "hello");

    Buffer copy(b);
    EXPECT_NE(copy.data, b.data);
    EXPECT_EQ(copy.size, b.size);

    EXPECT_THROW(BufferAttach(&b, nullptr, 4), std::bad_alloc);
    void *block = std::malloc(10);
    BufferAttach(&b, block, 10);
    EXPECT_EQ(b.size, 10u);
    EXPECT_EQ(b.capacity, 10u);
}
