// Status reply decoding and the command sequence counter.
#include "commands/command.h"
#include "commands/status.h"
#include "commands/wire.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Builds a 100-byte reply that is zero except for the fields the decoders under test are given.
// The minor version stands before the major one, at 16 and 17.
std::vector<uint8_t> statusReply(uint8_t type, uint8_t generation, uint8_t major, uint8_t minor, uint32_t build,
                                 uint8_t security = 0)
{
    std::vector<uint8_t> reply(100, 0);
    reply[16] = minor;
    reply[17] = major;
    // Covers bytes 18 to 21, low byte first, so 0x851E0000 puts 1E at 20 and 85 at 21.
    writeLe32(reply.data() + 18, build);
    reply[68] = type;
    reply[71] = generation;
    reply[72] = security;
    return reply;
}

} // namespace

TEST(StatusReply, VersionText)
{
    struct Case
    {
        // The date text fits 0x851E = 33 * 1024 + 4 * 64 + 15 * 2: 1990 + 33, month 4, day 15. The
        // date is left out only when the whole build word is zero; a build of 1 has a zero date
        // word and still prints 00/00/1990.
        uint32_t build;
        const char *text;
    };
    // The date word at 20 lies in the upper half of the build word at 18.
    const Case cases[] = {
        {0x851E0000u, "Aro 5 version 2.78 (04/15/2023)"},
        {0x851E0001u, "Aro 5 version 2.78 (04/15/2023)"},
        {0, "Aro 5 version 2.78"},
        {0x00000001u, "Aro 5 version 2.78 (00/00/1990)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Aro::VersionStringFromStatus(statusReply(6, 5, 2, 78, c.build).data()), c.text);
    }
    // The minor version is padded to two digits, so 5 reads "3.05" and not "3.5".
    EXPECT_EQ(Aro::VersionStringFromStatus(statusReply(6, 5, 3, 5, 0).data()), "Aro 5 version 3.05");
}

TEST(StatusReply, GenerationAndSecurityState)
{
    struct Case
    {
        uint8_t type;
        uint8_t generationByte;
        uint8_t securityByte;
        uint32_t generation;
        uint32_t security;
    };
    // Types 0 to 5 fix the generation and ignore the generation byte, here 9. Type 6 takes it from
    // that byte, with 0 read as 3. The security byte counts only for generation 5; the other rows
    // report 3 whatever it holds.
    const Case cases[] = {
        {0, 9, 6, 1, 3}, {3, 9, 6, 1, 3}, {4, 9, 6, 2, 3}, {5, 9, 6, 3, 3},
        {6, 0, 6, 3, 3}, {6, 4, 6, 4, 3}, {6, 5, 6, 5, 6}, {6, 5, 4, 5, 4},
    };
    for (const Case &c : cases) {
        // Without the int casts the uint8_t values would be printed as characters.
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " generation " << int(c.generationByte));
        const std::vector<uint8_t> reply = statusReply(c.type, c.generationByte, 1, 0, 0, c.securityByte);
        EXPECT_EQ(Aro::GenerationFromStatus(reply.data()), c.generation);
        EXPECT_EQ(Aro::SecurityStateFromStatus(reply.data()), c.security);
    }
}

TEST(CommandSequence, SkipsZeroAndAllOnesAndWraps)
{
    // The counter holds the next value to hand out. After 65534 come 65535 and 0, which are both
    // skipped, so the sequence goes on at 1.
    Rond::SetSequenceCounter(65533);
    EXPECT_EQ(Rond::NextSequence(), 65533);
    EXPECT_EQ(Rond::NextSequence(), 65534);
    EXPECT_EQ(Rond::NextSequence(), 1);
    EXPECT_EQ(Rond::NextSequence(), 2);
    Rond::SetSequenceCounter(0);
    EXPECT_EQ(Rond::NextSequence(), 1);
    // The counter is shared by the whole process, so it is put back for the tests that follow.
    Rond::SetSequenceCounter(0);
}

TEST(CommandSequence, DistinctAcrossThreads)
{
    // Four threads draw 5000 values each, 20000 in all. That is far below the wrap, so a repeated
    // value can only come from two threads getting the same one.
    Rond::SetSequenceCounter(1);
    std::vector<std::vector<uint16_t>> seen(4);
    std::vector<std::thread> threads;
    // Each thread appends to a list of its own, and the outer vector no longer grows, so the lists
    // need no lock until the joins.
    for (auto &list : seen)
        threads.emplace_back([&list] {
            for (int i = 0; i < 5000; ++i)
                list.push_back(Rond::NextSequence());
        });
    for (auto &t : threads)
        t.join();
    std::set<uint16_t> all;
    for (const auto &list : seen)
        for (uint16_t value : list) {
            EXPECT_NE(value, 0);
            EXPECT_NE(value, 0xFFFF);
            all.insert(value);
        }
    // The set drops repeats, so any duplicate makes it smaller than 20000.
    EXPECT_EQ(all.size(), 20000u);
    Rond::SetSequenceCounter(0);
}
