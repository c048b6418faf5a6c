// Controller commands on the simulator: the one reset and repeat, the
// sequence, status queries, pass string and the connection check.
#include "blob/blob.h"
#include "commands/command.h"
#include "commands/status.h"
#include "controllersim.h"

#include <QJsonArray>

using vektest::u16At;
using vektest::u32At;

namespace {

// Runs the commands against the simulator and resets the state that outlives a single holder.
class Commands : public vektest::ControllerSimTest
{
protected:
    void TearDown() override
    {
        // The sequence counter and the cached generation are shared by the whole process. Without
        // these resets, the counter set to 65534 or a generation cached in one test would carry
        // into the next.
        Rond::SetSequenceCounter(0);
        Aro::ResetCachedGeneration();
        ControllerSimTest::TearDown();
    }
    // Tells a reused connection from a reopened one.
    int connects() { return events(QStringLiteral("connect")).size(); }
};

} // namespace

TEST_F(Commands, DroppedConnectionBringsOneResetPingAndRepeat)
{
    // The size of 3 differs from the initial length of 0, so the repeat must really have delivered
    // the answer.
    act(QStringLiteral("blob_put"), {{"namespace", "tmp"}, {"key", "k"}, {"size", 3}});
    ASSERT_EQ(Aro::BLOB::Delete(holder.get(), "tmp", "missing", nullptr), 3u); // opens the channel
    // The match limits the drop to this one command, so the ping on the new connection gets
    // through.
    fault({{"kind", "drop"}, {"match", QJsonObject{{"command", 0x011C}}}});
    uint32_t length = 0;
    EXPECT_EQ(Aro::BLOB::GetInfo(holder.get(), "tmp", "k", nullptr, &length), 0u);
    EXPECT_EQ(length, 3u);

    const QList<QByteArray> all = requests();
    // The positions below count back from the end of the list, and this makes sure that they
    // exist.
    ASSERT_GE(all.size(), 4);
    // The dropped request, a ping on the new connection, the repeat.
    const QByteArray dropped = all[all.size() - 3];
    const QByteArray ping = all[all.size() - 2];
    const QByteArray repeat = all[all.size() - 1];
    EXPECT_EQ(u16At(ping, 4), 0x0FFF);
    EXPECT_EQ(u16At(dropped, 4), 0x011C);
    EXPECT_EQ(u16At(repeat, 4), 0x011C);
    // The repeat is a new request with its own sequence number at offset 2, but the content from
    // offset 8 on must be the same.
    EXPECT_NE(u16At(dropped, 2), u16At(repeat, 2));
    EXPECT_EQ(dropped.mid(8), repeat.mid(8));
    EXPECT_EQ(connects(), 2);
}

TEST_F(Commands, ErrorRepliesAreNotRetried)
{
    struct Case
    {
        qint64 code;
        uint32_t status;
    };
    // Each error code in a reply maps to its own status, which the holder keeps, while GetInfo
    // itself returns 65535 for both.
    const Case cases[] = {{0xFFFF0004LL, 13}, {0xFFFF0001LL, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // Requests add up over the loop, so each round counts from its own start. One more request
        // means no ping and no repeat.
        const int before = requests().size();
        fault({{"kind", "error"}, {"code", c.code}, {"match", QJsonObject{{"command", 0x011C}}}});
        uint32_t length = 0;
        EXPECT_EQ(Aro::BLOB::GetInfo(holder.get(), "tmp", "k", nullptr, &length), 65535u);
        EXPECT_EQ(holder->LastStatus(), c.status);
        EXPECT_EQ(requests().size(), before + 1);
    }
    EXPECT_EQ(connects(), 1);
}

TEST_F(Commands, SequenceWrapsAfter65534)
{
    Rond::SetSequenceCounter(65534);
    uint32_t length = 0;
    // The results are ignored, as the blobs need not exist. Only the numbers of the two requests
    // count: 65534 is followed by 1, so 65535 and 0 are skipped.
    Aro::BLOB::GetInfo(holder.get(), "tmp", "a", nullptr, &length);
    Aro::BLOB::GetInfo(holder.get(), "tmp", "b", nullptr, &length);
    const QList<QByteArray> sent = requestsOf(0x011C);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(u16At(sent[0], 2), 65534);
    EXPECT_EQ(u16At(sent[1], 2), 1);
}

TEST_F(Commands, ExecuteChecksItsArguments)
{
    Rond::CMD::GetTulkInfo noHolder(nullptr);
    EXPECT_FALSE(noHolder.Execute());
    EXPECT_EQ(noHolder.Status(), 22u);
    Rond::CMD::GetTulkInfo negative(holder.get());
    EXPECT_FALSE(negative.Execute(-1));
    EXPECT_EQ(negative.Status(), 22u);
    PaskChannel empty(nullptr, false);
    Rond::CMD::GetTulkInfo noChannel(&empty);
    // Status 84 is set on construction, and Execute keeps it instead of replacing it with 22.
    EXPECT_EQ(noChannel.Status(), 84u);
    EXPECT_FALSE(noChannel.Execute());
    EXPECT_EQ(noChannel.Status(), 84u);
    // The refused calls must fail before anything is sent.
    EXPECT_TRUE(requests().isEmpty());

    // The same command with a usable holder goes through. Its request is 8 bytes long, so nothing
    // follows the header.
    Rond::CMD::GetTulkInfo check(holder.get());
    EXPECT_TRUE(check.Execute());
    EXPECT_EQ(check.ReplyLength(), 24u);
    EXPECT_EQ(requestsOf(0x0124).value(0).size(), 8);
}

TEST_F(Commands, ShortRepliesFailAndLeaveNothingStale)
{
    // A status reply cut to 40 bytes holds none of the version fields.
    fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x0002}}}, {"size", 40}});
    // The value 99 shows whether a failed query writes to its outputs. It must not, even though
    // some reply did arrive.
    uint32_t major = 99, minor = 99, generation = 99;
    EXPECT_FALSE(Aro::GetFirmwareVersion(holder.get(), &major, &minor, &generation, nullptr));
    EXPECT_EQ(major, 99u);
    EXPECT_EQ(holder->LastStatus(), 71u);
    // The next run reads its own reply only.
    EXPECT_TRUE(Aro::GetFirmwareVersion(holder.get(), &major, &minor, &generation, nullptr));
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 78u);
}

TEST_F(Commands, FirmwareVersionTexts)
{
    struct Case
    {
        QJsonObject status;
        const char *text;
    };
    // The minor version is padded to two digits, so 5 becomes "05", and a date of 0 leaves out the
    // brackets.
    const Case cases[] = {
        {{{"generation", 5}, {"major", 2}, {"minor", 78}, {"build", 1}, {"date", 0x851E}},
         "Aro 5 version 2.78 (04/15/2023)"},
        {{{"generation", 5}, {"major", 2}, {"minor", 78}, {"build", 0}, {"date", 0}}, "Aro 5 version 2.78"},
        {{{"generation", 4}, {"major", 3}, {"minor", 5}, {"build", 0}, {"date", 0}}, "Aro 4 version 3.05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        act(QStringLiteral("set"), {{"status", c.status}});
        EXPECT_EQ(Aro::GetFirmwareVersionString(holder.get()), c.text);
    }
    // Only the type changes here. Version 3.05 stays from the last row and fills the middle bytes
    // of the word, while type 4 gives the 2 in the top byte.
    act(QStringLiteral("set"), {{"status", QJsonObject{{"type", 4}}}});
    EXPECT_EQ(Aro::GetFirmwareVersionWord(holder.get()), (2u << 24) | (3u << 16) | (5u << 8));
}

TEST_F(Commands, SecurityStateAndGeneration)
{
    struct Case
    {
        QJsonObject status;
        uint32_t generation;
        uint32_t security;
    };
    // Types 3 to 5 decide the generation alone. Type 6 also needs the generation field, which
    // gives 4 or 5.
    const Case cases[] = {
        {{{"type", 3}, {"generation", 5}, {"security", 6}}, 1, 3},
        {{{"type", 4}, {"generation", 5}, {"security", 6}}, 2, 3},
        {{{"type", 5}, {"generation", 5}, {"security", 6}}, 3, 3},
        {{{"type", 6}, {"generation", 4}, {"security", 6}}, 4, 3},
        {{{"type", 6}, {"generation", 5}, {"security", 5}}, 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.generation);
        act(QStringLiteral("set"), {{"status", c.status}});
        uint32_t generation = 0;
        ASSERT_TRUE(Aro::GetFirmwareVersion(holder.get(), nullptr, nullptr, &generation, nullptr));
        EXPECT_EQ(generation, c.generation);
        EXPECT_EQ(Aro::GetSecurityState(holder.get()), c.security);
    }
    // The first answer is the one cached.
    EXPECT_EQ(Aro::GetGeneration(holder.get()), 1u);
}

TEST_F(Commands, NullHolderOpensAChannelForTheQuery)
{
    act(QStringLiteral("set"), {{"status", QJsonObject{{"generation", 5}, {"security", 4}}}});
    // The query closes the channel it opened, hence one connect and one disconnect.
    EXPECT_EQ(Aro::GetSecurityState(nullptr), 4u);
    EXPECT_EQ(connects(), 1);
    EXPECT_EQ(events(QStringLiteral("disconnect")).size(), 1);
}

TEST_F(Commands, PassStringStaysInsideItsField)
{
    act(QStringLiteral("pass_string"), {{"text", "secret-pass"}});
    EXPECT_EQ(Aro::GetPassString(holder.get()), "secret-pass");
    EXPECT_EQ(u32At(requestsOf(0x0050).value(0), 8), 4u);
    EXPECT_EQ(requestsOf(0x0050).value(0).size(), 12);
    act(QStringLiteral("pass_string"), {{"text", QString(200, 'p')}});
    // The reply text of 200 characters is cut to 123.
    EXPECT_EQ(Aro::GetPassString(holder.get()), std::string(123, 'p'));
}
