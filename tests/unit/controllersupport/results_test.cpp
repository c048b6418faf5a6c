// Result texts and the allocation helpers of the controller library.
#include "support/memory.h"
#include "support/result.h"

#include <cstring>
#include <gtest/gtest.h>
#include <new>

using namespace kivsrv;

TEST(ResultText, TableAndUnknownCodes)
{
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error."},
        {-1, "General failure."},
        {-18, "Buffer too small."},
        {-21, "Incorrect GCM tag."},
        {-24, "Public and private keys doesn't match."},
        {-34, "End of file."},
        {-35, "UNKNOWN"},
        {1, "UNKNOWN"},
        {-1000, "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(GetResultText(c.code), c.text) << c.code;
}

TEST(Memory, AllocationFailureThrowsAndWipesClear)
{
    EXPECT_THROW(MemAlloc(SIZE_MAX), std::bad_alloc);
    EXPECT_THROW(ThrowBadAlloc(), std::bad_alloc);

    char *copy = CopyText(nullptr);
    EXPECT_STREQ(copy, "");
    MemFree(copy);

    unsigned char secret[8];
    std::memset(secret, 0x5A, sizeof secret);
    ZeroMemory(secret, sizeof secret);
    for (unsigned char b : secret)
        EXPECT_EQ(b, 0);
    FillMemory(secret, sizeof secret, 0xFF);
    for (unsigned char b : secret)
        EXPECT_EQ(b, 0xFF);
    WipeText(CopyText("password"));
    WipeText(nullptr);
}
