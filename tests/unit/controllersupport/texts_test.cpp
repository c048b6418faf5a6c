// GUID text, hex dumps, bit strings and case mapping.
#include "support/texts.h"

#include "support/result.h"

#include <gtest/gtest.h>
#include <string>

using namespace kivsrv;

TEST(GuidText, BracedAndPlainForms)
{
    const Guid g = {0x1A2B3C4D, 0x5E6F, 0x0708, {0x90, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};
    char out[64];
    ASSERT_EQ(GuidToText(&g, out, sizeof out, true), ResultOk);
    EXPECT_STREQ(out, "{1a2b3c4d-5e6f-0708-90ab-cdef01234567}");
    EXPECT_EQ(std::string(out).size(), 38u);
    ASSERT_EQ(GuidToText(&g, out, sizeof out, false), ResultOk);
    EXPECT_STREQ(out, "1a2b3c4d-5e6f-0708-90ab-cdef01234567");
    EXPECT_EQ(GuidToText(&g, out, 38, true), ResultBufferTooSmall);
    EXPECT_STREQ(out, "");

    CountedString s;
    ASSERT_EQ(GuidToString(&g, &s, true), ResultOk);
    EXPECT_TRUE(s == "{1a2b3c4d-5e6f-0708-90ab-cdef01234567}");
    WideString w;
    ASSERT_EQ(GuidToWideString(&g, &w, false), ResultOk);
    EXPECT_EQ(std::wstring(w.c_str()), L"1a2b3c4d-5e6f-0708-90ab-cdef01234567");
}

TEST(HexDump, TwentyBytesGiveTwoLines)
{
    unsigned char data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>(0x41 + i);
    data[3] = 0x00;
    data[17] = 0x7F;
    const std::vector<CountedString> lines = HexDumpLines(data, sizeof data);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_STREQ(lines[0].c_str(), "0000:  41 42 43 00 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  ABC.EFGHIJKLMNOP");
    EXPECT_STREQ(lines[1].c_str(),
                 "0010:  51 7F 53 54                                      Q.ST            ");

    const std::vector<CountedString> shifted = HexDumpLines(data, 4, 0x1000, "%08X| ");
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_EQ(std::string(shifted[0].c_str()).substr(0, 12), "00001000|  4");
}

TEST(BitStrings, ReadFromTheEnd)
{
    uint32_t words[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    BitsFromText("1x0001", words, 2); // any character but "0" is a one
    EXPECT_EQ(words[0], 0x31u);
    EXPECT_EQ(words[1], 0u);

    std::string bits33 = "1" + std::string(31, '0') + "11";
    BitsFromText(bits33.c_str(), words, 2);
    EXPECT_EQ(words[0], 0x3u);
    EXPECT_EQ(words[1], 0x2u);

    const uint32_t value[1] = {0x5};
    char text[7] = "xxxxxx";
    BitsToText(value, 1, text, 6);
    EXPECT_STREQ(text, "000101");
}

TEST(CaseMapping, InPlace)
{
    char narrow[] = "Content-Type: 42";
    ToUpperText(narrow);
    EXPECT_STREQ(narrow, "CONTENT-TYPE: 42");
    ToLowerText(narrow);
    EXPECT_STREQ(narrow, "content-type: 42");
    wchar_t wide[] = L"MiXeD";
    ToLowerWideText(wide);
    EXPECT_EQ(std::wstring(wide), L"mixed");
    ToUpperWideText(wide);
    EXPECT_EQ(std::wstring(wide), L"MIXED");
}
