// The library's Base64: RFC 4648 vectors, the prefix, and what the decoder
// accepts and refuses (line ends, trailing blanks, padding, size queries).
#include "support/base64.h"
#include "support/memory.h"

#include <gtest/gtest.h>
#include <string>

using namespace kivsrv;

namespace {

std::string encode(const std::string &data, const char *prefix = nullptr)
{
    char *text = Base64Encode(data.data(), data.size(), prefix);
    if (!text)
        return "(none)";
    std::string s = text;
    MemFree(text);
    return s;
}

// The decoded bytes, or "(none)".
std::string decode(const std::string &text)
{
    size_t length = 0;
    uint8_t *bytes = Base64Decode(text.data(), text.size(), &length);
    if (!bytes)
        return "(none)";
    std::string s(reinterpret_cast<char *>(bytes), length);
    MemFree(bytes);
    return s;
}

struct Vector
{
    const char *plain;
    const char *encoded;
};

const Vector kRfc4648[] = {
    {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

} // namespace

TEST(LibBase64Test, EncodesAndDecodesTheRfcVectors)
{
    for (const Vector &v : kRfc4648) {
        EXPECT_EQ(encode(v.plain), v.encoded) << v.plain;
        EXPECT_EQ(decode(v.encoded), v.plain) << v.encoded;
    }
    // Nothing to encode gives nothing; every byte value survives the trip.
    EXPECT_EQ(encode(""), "(none)");
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    EXPECT_EQ(decode(encode(all)), all);
}

TEST(LibBase64Test, PrefixStandsBeforeTheEncoding)
{
    EXPECT_EQ(encode("admin:pass", "Basic "), "Basic YWRtaW46cGFzcw==");
    EXPECT_EQ(encode("foo", ""), "Zm9v");
}

TEST(LibBase64Test, DecoderAcceptsAndRefuses)
{
    struct Case
    {
        const char *text;
        const char *decoded; // "(none)" for refused text
    } cases[] = {
        {"Zm9v\nYmFy", "foobar"},          // LF inside the text
        {"Zm9v\r\nYmFy\r\n", "foobar"},    // CR LF line ends
        {"Zm9v  \nYmFy  ", "foobar"},      // blanks before a line end or the end
        {"Zm9v\t\r\nYmFy", "foobar"},      // a tab is a blank too
        {"Zm 9v", "(none)"},               // a blank inside a line
        {"Zm9v \tYmFy", "(none)"},         // blanks followed by text
        {"Zg==Zm8=", "(none)"},            // text continues after "=="
        {"Zg==\nZg", "(none)"},            // also on the next line
        {"Zg===", "(none)"},               // a third "="
        {"Zm9v\rYmFy", "(none)"},          // a CR alone is no line end
        {"Zm9v\xc3\xa9", "(none)"},        // bytes of 0x80 and above
        {"Zm9v-_", "(none)"},              // the URL alphabet is not this one
        {"Zm9vYg", "foo"},                 // an unfinished group writes nothing
        {"Zg", ""},
        {"", "(none)"},                    // no Base64 characters
        {"\r\n  ", "(none)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.text), c.decoded) << c.text;
}

TEST(LibBase64Test, DecodeIntoAsksForTheSizeFirst)
{
    const std::string text = "Zm9vYmE=";
    size_t needed = 0;
    EXPECT_EQ(Base64DecodeInto(nullptr, 0, &needed, text.data(), text.size()), -1);
    EXPECT_EQ(needed, 5u);

    uint8_t small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    size_t length = 0;
    EXPECT_EQ(Base64DecodeInto(small, sizeof small, &length, text.data(), text.size()), -1);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(small[0], 0xAA) << "a refused decode writes nothing";

    uint8_t out[5];
    EXPECT_EQ(Base64DecodeInto(out, sizeof out, &length, text.data(), text.size()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), length), "fooba");

    // No characters: nothing needed and nothing written, which is no failure.
    EXPECT_EQ(Base64DecodeInto(nullptr, 0, &length, "\n", 1), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Base64DecodeInto(out, sizeof out, &length, "Zm 9v", 5), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Base64DecodeInto(out, sizeof out, &length, nullptr, 4), -1);
}
