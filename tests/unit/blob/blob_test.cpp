// BLOB store operations and the older listing against the controller simulator.
#include "blob/blob.h"
#include "controllersim.h"
#include "fakelibclock.h"

#include <QJsonArray>

#include <algorithm>
#include <cstring>
#include <vector>

using vektest::textAt;
using vektest::u32At;

namespace {

// Test bytes that depend on their index: 7, 38, 69 and so on, repeating after 256. A piece of 3820
// bytes is no multiple of 256, so a piece stored one place off fails the comparison. The formula
// must also match what blob_put stores for a given size, because the mebibyte test compares the
// two.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>((i * 31 + 7) & 0xFF);
    return data;
}

class Blob : public vektest::ControllerSimTest
{
protected:
    QList<QByteArray> blobRequests(uint8_t op) { return vektest::ofBlobOperation(requestsOf(0x011C), op); }
    // Stores an object through the simulator's control side, which records no 0x011C request, so
    // request counts in the tests cover the library calls alone.
    void put(const char *ns, const char *key, size_t size)
    {
        act(QStringLiteral("blob_put"), {{"namespace", ns}, {"key", key}, {"size", qint64(size)}});
    }
    // Patches the next BLOB reply (after skipping `after` of them).
    void patchReply(const QJsonObject &patch, int after = 0, uint16_t command = 0x011C)
    {
        QJsonObject spec = patch;
        spec.insert(QStringLiteral("kind"), QStringLiteral("patch"));
        spec.insert(QStringLiteral("match"), QJsonObject{{"command", command}});
        spec.insert(QStringLiteral("after"), after);
        fault(spec);
    }
};

} // namespace

TEST_F(Blob, WriteGoesOutInPiecesOf3820)
{
    ASSERT_EQ(Aro::BLOB::Create(holder.get(), "volatile", "piece", nullptr, nullptr), 0u);
    // 7641 is 2 * 3820 + 1, so the third piece carries a single byte.
    const std::vector<uint8_t> data = pattern(7641);
    ASSERT_EQ(Aro::BLOB::Write(holder.get(), "volatile", "piece", data.data(), 7641, nullptr, nullptr), 0u);

    const QList<QByteArray> writes = blobRequests(Aro::BLOB::OpWrite);
    ASSERT_EQ(writes.size(), 3);
    const uint32_t offsets[] = {0, 3820, 7640};
    const uint32_t lengths[] = {3820, 3820, 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The data area starts at 196 and has room for 3820 bytes, so each request is 4016 long,
        // even the last with its 1 byte.
        EXPECT_EQ(writes[i].size(), 4016);
        EXPECT_EQ(textAt(writes[i], 12, 16), "volatile");
        EXPECT_EQ(textAt(writes[i], 28, 32), "piece");
        EXPECT_EQ(u32At(writes[i], 124), offsets[i]);
        EXPECT_EQ(u32At(writes[i], 128), lengths[i]);
        // No new ETag: 63 bytes of 0xFF, then a zero.
        EXPECT_EQ(writes[i].mid(132, 63), QByteArray(63, '\xff'));
        EXPECT_EQ(writes[i].at(195), '\0');
        EXPECT_EQ(writes[i].mid(196, int(lengths[i])),
                  QByteArray(reinterpret_cast<const char *>(data.data()) + offsets[i], int(lengths[i])));
    }
    // Asks the simulator itself for the stored bytes, so an error shared by Write and Read cannot
    // hide.
    const QJsonObject stored = sim.control({{"action", "blob_get"}, {"namespace", "volatile"}, {"key", "piece"}});
    EXPECT_EQ(QByteArray::fromBase64(stored.value("data").toString().toLatin1()),
              QByteArray(reinterpret_cast<const char *>(data.data()), 7641));

    kivsrv::Buffer back;
    ASSERT_EQ(Aro::BLOB::Read(holder.get(), "volatile", "piece", &back, nullptr, nullptr), 0u);
    ASSERT_EQ(back.size, 7641u);
    EXPECT_EQ(std::memcmp(back.data, data.data(), 7641), 0);
}

TEST_F(Blob, CreateSendsTheDefaultMetadataAndEtags)
{
    ASSERT_EQ(Aro::BLOB::Create(holder.get(), "tmp", "meta", nullptr, "none-match"), 0u);
    // "00000000" is the ETag that Create sends by default, so the condition holds and the object's
    // ETag becomes E2, which GetInfo reports below.
    ASSERT_EQ(Aro::BLOB::Write(holder.get(), "tmp", "meta", "x", 1, "00000000", "E2"), 0u);
    const QByteArray create = blobRequests(Aro::BLOB::OpCreate).value(0);
    EXPECT_EQ(static_cast<uint8_t>(create[60]), 2);
    EXPECT_EQ(textAt(create, 64, 64), "application/json");
    EXPECT_EQ(textAt(create, 128, 32), "identity");
    EXPECT_EQ(textAt(create, 160, 64), "00000000");
    EXPECT_EQ(textAt(create, 224, 64), "dodediver");
    EXPECT_EQ(textAt(create, 288, 140), "none");
    EXPECT_EQ(textAt(create, 428, 64), "none-match");
    const QByteArray write = blobRequests(Aro::BLOB::OpWrite).value(0);
    EXPECT_EQ(textAt(write, 60, 64), "00000000");
    EXPECT_EQ(textAt(write, 132, 64), "E2");

    Aro::BLOB::METADATA metadata;
    uint32_t length = 0;
    ASSERT_EQ(Aro::BLOB::GetInfo(holder.get(), "tmp", "meta", &metadata, &length), 0u);
    EXPECT_EQ(length, 1u);
    EXPECT_STREQ(metadata.etag, "E2");
    EXPECT_STREQ(metadata.creator, "dodediver");
}

TEST_F(Blob, NamesAtTheLimitKeepTheirTerminatorAndLongerOnesAreCut)
{
    // The fields hold 16 and 32 bytes with the terminator. The 16-character namespace therefore
    // loses its g, and the 34-character key is cut to 31, losing xyz.
    Aro::BLOB::Delete(holder.get(), "volatile-abcdefg", "k234567890123456789012345678901xyz", nullptr);
    const QByteArray request = requestsOf(0x011C).value(0);
    EXPECT_EQ(request.mid(12, 16), QByteArray("volatile-abcdef") + '\0');
    EXPECT_EQ(request.mid(28, 32), QByteArray("k234567890123456789012345678901") + '\0');
}

TEST_F(Blob, NothingIsSentForEmptyWritesOrBadArguments)
{
    // A zero length succeeds although the data pointer is null; the same pointer with length 5 is
    // refused with 2.
    EXPECT_EQ(Aro::BLOB::Write(holder.get(), "volatile", "k", nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(Aro::BLOB::Write(holder.get(), "volatile", "k", nullptr, 5, nullptr, nullptr), 2u);
    EXPECT_EQ(Aro::BLOB::Create(nullptr, "volatile", "k", nullptr, nullptr), 2u);
    EXPECT_EQ(Aro::BLOB::Create(holder.get(), "", "k", nullptr, nullptr), 2u);
    EXPECT_EQ(Aro::BLOB::Delete(holder.get(), "volatile", nullptr, nullptr), 2u);
    kivsrv::Buffer out;
    EXPECT_EQ(Aro::BLOB::Read(holder.get(), "volatile", "k", nullptr, nullptr, nullptr), 2u);
    // GetInfo with nowhere to put its answer is refused inside the command.
    EXPECT_EQ(Aro::BLOB::GetInfo(holder.get(), "volatile", "k", nullptr, nullptr), 65535u);
    // Unlike the argument checks that return 2, this refusal gives 65535 and leaves its reason,
    // 22, in LastStatus.
    EXPECT_EQ(holder->LastStatus(), 22u);
    EXPECT_TRUE(requestsOf(0x011C).isEmpty());
}

TEST_F(Blob, EmptyObjectIsOneGetInfo)
{
    put("tmp", "empty", 0);
    kivsrv::Buffer out;
    // Old contents show that Read empties the buffer even when the object's length is 0 and no
    // piece is fetched.
    kivsrv::BufferAssign(&out, "stale", 5);
    ASSERT_EQ(Aro::BLOB::Read(holder.get(), "tmp", "empty", &out, nullptr, nullptr), 0u);
    EXPECT_EQ(out.size, 0u);
    const QList<QByteArray> all = requestsOf(0x011C);
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(static_cast<uint8_t>(all[0][8]), Aro::BLOB::OpGetInfo);
}

TEST_F(Blob, MebibyteObjectComesIn275Pieces)
{
    put("tmp", "big", 1 << 20);
    kivsrv::Buffer out;
    ASSERT_EQ(Aro::BLOB::Read(holder.get(), "tmp", "big", &out, nullptr, nullptr), 0u);
    ASSERT_EQ(out.size, size_t(1) << 20);
    const std::vector<uint8_t> expected = pattern(1 << 20);
    EXPECT_EQ(std::memcmp(out.data, expected.data(), expected.size()), 0);
    const QList<QByteArray> reads = blobRequests(Aro::BLOB::OpRead);
    // 1048576 bytes take 274 full pieces, 1046680 bytes together, and a last one of 1896. A read
    // request carries its offset at 60 and the length asked at 64.
    ASSERT_EQ(reads.size(), 275);
    EXPECT_EQ(u32At(reads[1], 60), 3820u);
    EXPECT_EQ(u32At(reads[274], 60), 274u * 3820);
    EXPECT_EQ(u32At(reads[274], 64), (1u << 20) - 274u * 3820);
    EXPECT_EQ(blobRequests(Aro::BLOB::OpGetInfo).size(), 1);
}

TEST_F(Blob, AnnouncedLengthAbove32MiBIsRefusedBeforeAnyRead)
{
    put("tmp", "huge", 10);
    // Byte 12 of the GetInfo reply holds the length. 0x2000001 is 33554433, one byte over 32 MiB,
    // though the stored object has 10 bytes.
    patchReply({{"at", 12}, {"u32", 0x2000001}});
    kivsrv::Buffer out;
    EXPECT_EQ(Aro::BLOB::Read(holder.get(), "tmp", "huge", &out, nullptr, nullptr), 65535u);
    EXPECT_EQ(holder->LastStatus(), 22u);
    EXPECT_TRUE(blobRequests(Aro::BLOB::OpRead).isEmpty());
}

TEST_F(Blob, ControllerStatusesAreMapped)
{
    struct Case
    {
        int status;
        uint32_t result;
    };
    // The status at byte 8 of a reply becomes the returned code, with 7 and 1 passing unchanged.
    // LastStatus stays 0 in these cases, so callers must look at the result itself.
    const Case cases[] = {{100, 1}, {101, 6}, {203, 3}, {7, 7}, {212, 12}, {1, 1}};
    put("tmp", "k", 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        patchReply({{"at", 8}, {"u32", c.status}});
        uint32_t length = 0;
        EXPECT_EQ(Aro::BLOB::GetInfo(holder.get(), "tmp", "k", nullptr, &length), c.result);
        EXPECT_EQ(holder->LastStatus(), 0u);
    }
    // Answers of the store itself.
    EXPECT_EQ(Aro::BLOB::Create(holder.get(), "other", "k", nullptr, nullptr), 2u);
    // Order matters from here: the object put above makes Create return 4, a wrong ETag gives 12
    // and leaves the object in place, so the next Delete succeeds, and Finalize then finds nothing
    // and returns 3.
    EXPECT_EQ(Aro::BLOB::Create(holder.get(), "tmp", "k", nullptr, nullptr), 4u);
    EXPECT_EQ(Aro::BLOB::Delete(holder.get(), "tmp", "k", "wrong"), 12u);
    EXPECT_EQ(Aro::BLOB::Delete(holder.get(), "tmp", "k", nullptr), 0u);
    EXPECT_EQ(Aro::BLOB::Finalize(holder.get(), "tmp", "k", nullptr), 3u);
}

TEST_F(Blob, ReadPiecesAreBounded)
{
    struct Case
    {
        const char *name;
        int emptyPieces;   // replies patched to 0 bytes
        bool oversize;     // one reply with more than asked
        uint32_t result;
    };
    const Case cases[] = {
        {"two empty pieces are waited out", 2, false, 0},
        {"three empty pieces end the read", 3, false, 65535},
        {"more than asked", 0, true, 65535},
    };
    // 5000 bytes need two pieces, 3820 and 1180.
    put("tmp", "r", 5000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Skipping one reply lets GetInfo through, so the fault hits the reads. The reply is cut
        // to its 16-byte head with a length of 0. Two such replies are retried; a third ends the
        // read with LastStatus 71.
        if (c.emptyPieces)
            fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x011C}}}, {"after", 1},
                   {"count", c.emptyPieces}, {"at", 12}, {"u32", 0}, {"size", 16}});
        // 3900 bytes after the 16-byte head, 3916 in all, exceed the 3820 that the first piece
        // asked for.
        if (c.oversize)
            fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x011C}}}, {"after", 1}, {"at", 12},
                   {"u32", 3900}, {"size", 3916}});
        kivsrv::Buffer out;
        EXPECT_EQ(Aro::BLOB::Read(holder.get(), "tmp", "r", &out, nullptr, nullptr), c.result);
        if (c.result != 0)
            EXPECT_EQ(holder->LastStatus(), 71u);
        else
            EXPECT_EQ(out.size, 5000u);
        // A fault left over from one case would otherwise alter replies in the next.
        act(QStringLiteral("clear_faults"));
    }
}

TEST_F(Blob, ErrorOnALaterPieceEndsTheWrite)
{
    ASSERT_EQ(Aro::BLOB::Create(holder.get(), "tmp", "w", nullptr, nullptr), 0u);
    // Create was answered before the fault is set, so the reply skipped is the first write's and
    // the second gets status 100, returned as 1. The 12000 bytes would need four pieces; the last
    // two must not be sent.
    patchReply({{"at", 8}, {"u32", 100}}, 1);
    const std::vector<uint8_t> data = pattern(12000);
    EXPECT_EQ(Aro::BLOB::Write(holder.get(), "tmp", "w", data.data(), 12000, nullptr, nullptr), 1u);
    EXPECT_EQ(blobRequests(Aro::BLOB::OpWrite).size(), 2);
}

// ---- listing ----

TEST_F(Blob, ListingOverTwoPagesKeepsEmptyNames)
{
    act(QStringLiteral("blob_listing"),
        {{"namespace", "tmp"}, {"page_size", 2}, {"names", QJsonArray{"a", "b", "", "c"}}});
    // The leftover entry shows that List replaces the vector's contents and does not append.
    std::vector<std::string> names{"stale"};
    ASSERT_EQ(Aro::BLOB::List(holder.get(), "tmp", &names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "", "c"}));
    const QList<QByteArray> pages = requestsOf(0x0108);
    ASSERT_EQ(pages.size(), 2);
    for (const QByteArray &page : pages) {
        EXPECT_EQ(page.size(), 80);
        EXPECT_EQ(static_cast<uint8_t>(page[8]), 7);
        EXPECT_EQ(static_cast<uint8_t>(page[10]), 25);
        EXPECT_EQ(textAt(page, 16, 12), "tmp");
        EXPECT_EQ(page.mid(28, 4), QByteArray("/\0\0\0", 4));
    }
    EXPECT_EQ(u32At(pages[0], 32), 0u);
    // The start index counts entries, not bytes: after a and b the second page begins at 2.
    EXPECT_EQ(u32At(pages[1], 32), 2u);
}

// A slash ends a name, so a final slash adds no empty name, while two in a row yield one between
// them. Text after the last slash still counts: "a/b//c/" gives four names, the third empty, and
// "a/b" gives two.
TEST(BlobNames, SplitRules)
{
    struct Case
    {
        const char *text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"a/b//c/", {"a", "b", "", "c"}}, {"a/b", {"a", "b"}}, {"", {}}, {"/", {""}}, {"x", {"x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> names;
        Aro::BLOB::SplitNames(c.text, std::strlen(c.text), &names);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(Blob, BusyListingIsWaitedOutOnce)
{
    vektest::FakeLibClock clock;
    clock.setPollCap(5000);
    put("tmp", "one", 1);
    patchReply({{"at", 8}, {"u32", 101}}, 0, 0x0108);
    std::vector<std::string> names;
    ASSERT_EQ(Aro::BLOB::List(holder.get(), "tmp", &names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"one"}));
    // Counts the 2500 pauses alone, so other sleeps on the fake clock do not disturb the result.
    const auto pauses = [&clock] {
        const std::vector<uint32_t> all = clock.sleeps();
        return std::count(all.begin(), all.end(), 2500u);
    };
    EXPECT_EQ(pauses(), 1);
    EXPECT_EQ(requestsOf(0x0108).size(), 2);

    clock.clearSleeps();
    // Two busy replies in a row: the first is waited out with one pause, the second ends the call,
    // 101 being returned as 6.
    fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x0108}}}, {"count", 2}, {"at", 8}, {"u32", 101}});
    EXPECT_EQ(Aro::BLOB::List(holder.get(), "tmp", &names), 6u);
    EXPECT_EQ(pauses(), 1);
}

TEST_F(Blob, BrokenListingRepliesEndTheListing)
{
    struct Case
    {
        const char *name;
        QJsonObject patch;
    };
    // A one-name page is "one/" and its NUL at the end of the reply.
    const Case cases[] = {
        {"names text without NUL", {{"at", -1}, {"hex", "78"}}},
        // "More follow", 0 entries, an empty text.
        {"more follow with no entry", {{"at", 8}, {"hex", "01000000" + QString(66, '0')}, {"size", 45}}},
    };
    put("tmp", "one", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Offset -1 counts from the reply's end, so the first patch overwrites the final NUL. The
        // second writes 37 bytes from 8 on, filling the reply exactly to its 45 bytes.
        patchReply(c.patch, 0, 0x0108);
        std::vector<std::string> names;
        EXPECT_EQ(Aro::BLOB::List(holder.get(), "tmp", &names), 65535u);
        EXPECT_EQ(holder->LastStatus(), 71u);
    }
    // One request per case: neither reply is retried, and the second must not make List ask again
    // for a page that cannot advance.
    EXPECT_EQ(requestsOf(0x0108).size(), 2);
}
