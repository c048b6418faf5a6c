// Result texts and the allocation helpers of the controller library.
#include "support/memory.h"
#include "support/result.h"

#include "testhelpers.h"

#include <QCoreApplication>
#include <cstdint>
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

// A request no allocator can meet must come back as std::bad_alloc. A
// sanitizer build's allocator reports such a request as a fault and stops,
// unless told to answer null instead; so these requests run in a copy of this
// binary told exactly that, and every other case keeps the report.
const char *const kHugeChildEnv = "VEKTEST_HUGE_ALLOCATION_CHILD";

TEST(MemoryHugeChild, ImpossibleRequestsThrow)
{
    if (!qEnvironmentVariableIsSet(kHugeChildEnv))
        GTEST_SKIP() << "started by Memory.ImpossibleRequestsThrow only";
    EXPECT_THROW(MemAlloc(SIZE_MAX), std::bad_alloc);
    EXPECT_THROW(MemCalloc(SIZE_MAX / 2, 4), std::bad_alloc); // the product overflows
    void *block = MemAlloc(16);
    EXPECT_THROW(MemRealloc(block, SIZE_MAX), std::bad_alloc);
    MemFree(block); // a failed realloc leaves the block as it was
}

TEST(Memory, ImpossibleRequestsThrow)
{
    const QByteArray saved = qgetenv("ASAN_OPTIONS");
    const bool hadOptions = qEnvironmentVariableIsSet("ASAN_OPTIONS");
    // Later options win, so the run's own options stay but these two. The
    // allocator still warns of each refusal; the warnings go to the copy's own
    // error output, where any report would also land, and its status shows it.
    qputenv("ASAN_OPTIONS", saved + (saved.isEmpty() ? "" : ":") + "allocator_may_return_null=1:log_path=stderr");
    qputenv(kHugeChildEnv, "1");
    QByteArray out, err;
    const int rc = vektest::runProgram(QCoreApplication::applicationFilePath(),
                                       {QStringLiteral("--gtest_filter=MemoryHugeChild.*")}, &out, &err);
    qunsetenv(kHugeChildEnv);
    if (hadOptions)
        qputenv("ASAN_OPTIONS", saved);
    else
        qunsetenv("ASAN_OPTIONS");
    EXPECT_EQ(rc, 0) << out.constData() << err.constData();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.constData() << err.constData();
}
