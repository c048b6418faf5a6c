// The channel layer against the controller simulator, on the real device
// paths of the private /vmfs: exact bytes, time-outs, stale and error replies,
// lengths, dropped connections, resets and two channels at once.
#include "channeltesthelpers.h"

#include "arosimprocess.h"
#include "fakelibclock.h"
#include "testhelpers.h"

#include "support/libclock.h"

#include <QJsonArray>
#include <QSet>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <gtest/gtest.h>

using namespace channeltest;

namespace {

constexpr uint16_t kEcho = 0x7E01; // the simulator's test-only echo command

// Starts a simulator and creates one plain channel for each test. The channel connects on first
// use, so there is no connection until a test pings, sends or resets. The log is a member, so it
// is already open when SetUp initializes the module.
class SimChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
        ASSERT_EQ(PaskInitialize(nullptr), PASK_SUCCESS);
        PaskSetSecurityDisabled(); // plain channels, as in the Production state
        ASSERT_EQ(PaskCreate(&ch), PASK_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown runs even when an assertion in SetUp failed, and then ch may still be null.
        if (ch)
            PaskClose(ch);
        PaskTerminate();
    }

    void fault(const QJsonObject &rule)
    {
        QString error;
        ASSERT_TRUE(sim.act(QStringLiteral("fault"), rule, &error)) << error.toStdString();
    }
    // Narrows a fault to command 0x0FFF, the ping, so that other commands are answered normally.
    static QJsonObject onPing(QJsonObject rule)
    {
        rule.insert(QStringLiteral("match"), QJsonObject{{QStringLiteral("command"), 0x0FFF}});
        return rule;
    }
    // Counts the connections made since the simulator started, including those closed since, so a
    // reopened channel shows as one more.
    int connections() { return sim.journal(QStringLiteral("connect")).size(); }

    vektest::ArosimProcess sim;
    DebugCapture log;
    HCHANNEL ch = nullptr;
};

} // namespace

TEST_F(SimChannelTest, PingSendsItsSixteenBytesAndSucceeds)
{
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
    const QList<QJsonObject> packets = sim.packets();
    ASSERT_EQ(packets.size(), 2);
    EXPECT_EQ(packets[0].value("dir").toString(), "in");
    // Length 0x0010, sequence 0xFFEE, command 0x0FFF and service 0, each low byte first, then
    // eight zero bytes written as sixteen digits.
    EXPECT_EQ(packets[0].value("hex").toString().toStdString(), "1000eeffff0f0000" + std::string(16, '0'));
    EXPECT_EQ(packets[1].value("hex").toString(), packets[0].value("hex").toString());
    EXPECT_EQ(sim.journal(QStringLiteral("connect")).first().value("device").toInt() >= 0, true);
}

TEST_F(SimChannelTest, SilenceEndsInTimeoutAfterTheChannelsReceiveTimeout)
{
    vektest::FakeLibClock clock;
    clock.setPollCap(20); // nothing will come
    // Connects before the clock is read, so that the time measured below is waiting for the reply
    // and nothing else.
    ASSERT_EQ(PaskReset(ch), PASK_SUCCESS);
    fault(onPing({{"kind", "silence"}}));
    const Bytes request = packet(0x0FFF, 0x1234, 16);
    Bytes reply(16);
    const uint64_t start = clock.nowMs();
    EXPECT_EQ(PaskPacketExchange(ch, request.data(), reply.data(), 16, 0), PASK_TIMEOUT);
    const uint64_t waited = clock.nowMs() - start;
    EXPECT_GE(waited, 15000u); // 0 means the channel's 15000 ms
    // The time-out is checked between device reads of 6 s. After 6 and 12 s the 15 s are not yet
    // up, so a third read runs to 18 s; that also gives the two retries in the log. One read is
    // the most the wait can overshoot.
    EXPECT_LE(waited, 15000u + 6000u);
    EXPECT_EQ(log.count("PaskPacketExchange: Receive timeout"), 1);
    EXPECT_EQ(log.count("RecvPacket: Retry"), 2); // device reads wait 6 s each

    // A shorter channel time-out ends after the first device read (once the
    // module has forgotten the controller that did not answer).
    PaskForgetUnreachable();
    ASSERT_EQ(PaskSetRecvTimeout(ch, 2000), PASK_SUCCESS);
    // Armed again for the second exchange: a rule without a count serves one ping.
    fault(onPing({{"kind", "silence"}}));
    const uint64_t again = clock.nowMs();
    EXPECT_EQ(PaskPacketExchange(ch, request.data(), reply.data(), 16), PASK_TIMEOUT);
    // One 6 s read already exceeds the 2000 ms, so no second one is started.
    EXPECT_EQ(clock.nowMs() - again, 6000u);
}

TEST_F(SimChannelTest, AControllerThatDidNotAnswerIsWaitedOnOncePerProcess)
{
    vektest::FakeLibClock clock;
    clock.setPollCap(20);
    ASSERT_EQ(PaskReset(ch), PASK_SUCCESS);
    // The status is kept for the whole process, so it is checked to be clear before the test
    // relies on it.
    ASSERT_EQ(PaskUnreachableStatus(), PASK_SUCCESS);
    // The high count keeps the controller silent throughout, so nothing below could succeed by
    // being answered.
    fault(onPing({{"kind", "silence"}, {"count", 1000}}));
    EXPECT_EQ(PaskPing(ch), PASK_TIMEOUT);
    EXPECT_EQ(PaskUnreachableStatus(), PASK_TIMEOUT);
    // The packets sent up to the first failure; the same number afterwards proves that the quick
    // failures sent nothing.
    const int sent = sim.packets().size();

    // Every later exchange, reset and verify of the process, on this channel
    // or another, fails at once with the same status and sends nothing.
    const uint64_t start = clock.nowMs();
    HCHANNEL other = nullptr;
    // Creating a channel does no device work, so it succeeds even while the controller counts as
    // unreachable.
    ASSERT_EQ(PaskCreate(&other), PASK_SUCCESS);
    EXPECT_EQ(PaskPing(ch), PASK_TIMEOUT);
    EXPECT_EQ(PaskPing(other), PASK_TIMEOUT);
    EXPECT_EQ(PaskReset(ch, 1), PASK_TIMEOUT);
    EXPECT_EQ(PaskResetAndVerify(other, 0), PASK_TIMEOUT);
    // Not a millisecond passes on the fake clock: no wait for a reply and no pause between tries.
    EXPECT_EQ(clock.nowMs() - start, 0u);
    EXPECT_EQ(sim.packets().size(), sent);
    PaskClose(other);

    // Afresh (a service's next pass): the controller is asked again.
    PaskForgetUnreachable();
    // Most of the 1000 silences are still unused and would swallow the pings of the verify below.
    ASSERT_TRUE(sim.act(QStringLiteral("clear_faults")));
    EXPECT_EQ(PaskResetAndVerify(ch, 5), PASK_SUCCESS);
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
}

TEST_F(SimChannelTest, AStopRequestEndsTheWaitForAReplyWithinASecond)
{
    // Static, because the stop check below is a lambda without captures and can reach nothing
    // local. It is set to false separately so that a repeated run starts afresh.
    static std::atomic<bool> stop{false};
    stop = false;
    kivsrv::SetLibStopCheck([] { return stop.load(); });
    ASSERT_EQ(PaskReset(ch), PASK_SUCCESS);
    fault(onPing({{"kind", "silence"}}));
    // This test runs on real time, without the fake clock, so the stop request has to come from a
    // second thread while the ping is waiting.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(PaskPing(ch), PASK_TIMEOUT);
    stopper.join();
    // The request comes after 300 ms and is noticed within a slice of at most a second, so about
    // 1300 ms is the longest to expect.
    EXPECT_LT(timer.elapsed(), 1500); // not the ping's 10 s
    // Given up waiting is not answering: later exchanges fail at once.
    EXPECT_EQ(PaskUnreachableStatus(), PASK_TIMEOUT);

    // While the stop request stands, a controller that answers is still
    // used; one that does not is waited on a slice at most.
    PaskForgetUnreachable();
    ASSERT_EQ(PaskReset(ch, 1), PASK_SUCCESS);
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
    fault(onPing({{"kind", "silence"}}));
    timer.restart();
    EXPECT_EQ(PaskPing(ch), PASK_TIMEOUT);
    EXPECT_LT(timer.elapsed(), 1500);
    // The check is shared by the process and stop is still true, so later tests would have their
    // waits cut short.
    kivsrv::SetLibStopCheck(nullptr);
}

TEST_F(SimChannelTest, StaleRepliesAreSkippedTwiceAndTheThirdIsAProtocolError)
{
    // Two replies with a wrong sequence number come ahead of the right one; both are skipped and
    // the third is accepted.
    fault(onPing({{"kind", "stale"}, {"k", 2}}));
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
    EXPECT_EQ(log.count("PaskPacketExchange: Sequence number mismatch (Sent=FFEE, Recv="), 2);
    EXPECT_TRUE(log.contains("Sequence number mismatch (Sent=FFEE, Recv=00EE)"));

    fault(onPing({{"kind", "stale"}, {"k", 3}}));
    EXPECT_EQ(PaskPing(ch), PASK_PROTOCOL);
    // The log covers the whole test: two mismatches from the first ping and three from the second.
    EXPECT_EQ(log.count("Sequence number mismatch"), 5);
}

TEST_F(SimChannelTest, ErrorRepliesGiveAccessDeniedOrCommandFailed)
{
    const struct {
        // 64 bits wide, since 0xFFFF0004 is too large for a signed 32-bit integer.
        qint64 code;
        // 12 bytes are the 8-byte header and a 4-byte code. With 10 the code is cut in half and
        // cannot be read, so even the access-denied code gives PASK_COMMAND_FAILED.
        int size;
        int status;
        // The line break in the last case makes sure the message ends there, without a code behind
        // it.
        const char *line;
    } cases[] = {
        {0xFFFF0004LL, 12, PASK_ACCESS_DENIED, "PaskPacketExchange: PASK error (FFFF0004) - Access Denied"},
        {0xFFFF0009LL, 12, PASK_COMMAND_FAILED, "PaskPacketExchange: PASK error (FFFF0009) - Command Failed"},
        {0xFFFF0004LL, 10, PASK_COMMAND_FAILED, "PaskPacketExchange: PASK error\n"},
    };
    for (const auto &c : cases) {
        fault(onPing({{"kind", "error"}, {"code", c.code}, {"size", c.size}}));
        EXPECT_EQ(PaskPing(ch), c.status) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // Commands the controller does not know get its own error reply.
    const Bytes unknown = packet(0x0123, 0x0042, 8);
    Bytes reply(64);
    EXPECT_EQ(PaskPacketExchange(ch, unknown.data(), reply.data(), 64), PASK_COMMAND_FAILED);
    EXPECT_TRUE(log.contains("PASK error (FFFF0001) - Command Failed"));
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS); // none of these breaks the channel
}

TEST_F(SimChannelTest, DeclaredLengthsAboveTheBufferOrTheBytesReceived)
{
    // The reply is 16 bytes long but its header claims 32, which is more than the ping's own
    // buffer holds.
    fault(onPing({{"kind", "length"}, {"declare", 32}}));
    EXPECT_EQ(PaskPing(ch), PASK_OVERFLOW); // 16-byte reply buffer
    EXPECT_TRUE(log.contains("Buffer overflow (PktLen=0020, BuffLen=0010)"));

    const Bytes ping = packet(0x0FFF, 0x0101, 16);
    Bytes reply(100);
    // 50 (0x32) fits the 100-byte buffer, so the overflow check passes and the shortfall against
    // the 16 (0x10) bytes received is what fails.
    fault(onPing({{"kind", "length"}, {"declare", 50}}));
    EXPECT_EQ(PaskPacketExchange(ch, ping.data(), reply.data(), 100), PASK_PROTOCOL);
    EXPECT_TRUE(log.contains("Incomplete packet (Recv=0010, PktLen=0032)"));

    // A claimed length of 4 is below the 8-byte header and is refused although 16 bytes arrived.
    // The runt after it really is too short, with 6 bytes.
    fault(onPing({{"kind", "length"}, {"declare", 4}}));
    EXPECT_EQ(PaskPacketExchange(ch, ping.data(), reply.data(), 100), PASK_PROTOCOL);
    fault(onPing({{"kind", "runt"}, {"size", 6}}));
    EXPECT_EQ(PaskPacketExchange(ch, ping.data(), reply.data(), 100), PASK_PROTOCOL);
    EXPECT_TRUE(log.contains("RecvPacket: Runt packet (Size=6)"));
}

TEST_F(SimChannelTest, DroppedConnectionIsReopenedWithAutoReset)
{
    ASSERT_EQ(PaskSetAutoReset(ch, 1), PASK_SUCCESS);
    ASSERT_EQ(PaskPing(ch), PASK_SUCCESS);
    // Hits one ping. With auto-reset on, the channel reconnects and sends the ping again, so the
    // caller sees success and the journal a second connection.
    fault(onPing({{"kind", "drop"}}));
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
    EXPECT_EQ(connections(), 2);
    EXPECT_EQ(PaskNeedsReset(ch), 0);
}

TEST_F(SimChannelTest, DroppedConnectionWithoutAutoResetNeedsAReset)
{
    ASSERT_EQ(PaskPing(ch), PASK_SUCCESS);
    fault(onPing({{"kind", "drop"}}));
    // The exchange that loses the connection reports it and marks the channel. The two pings after
    // it are turned away by that mark, which is why the log line below appears twice and not three
    // times.
    EXPECT_EQ(PaskPing(ch), PASK_NEEDS_RESET);
    EXPECT_EQ(PaskNeedsReset(ch), 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(PaskPing(ch), PASK_NEEDS_RESET);
    EXPECT_EQ(log.count("PaskPacketExchange: Channel needs to be reset"), 2);
    // The refused pings made no attempt to reconnect; that is left to PaskReset.
    EXPECT_EQ(connections(), 1);

    EXPECT_EQ(PaskReset(ch), PASK_SUCCESS);
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
    EXPECT_EQ(connections(), 2);

    // A connection the controller closed between exchanges: the send fails
    // quietly (no SIGPIPE) and the channel needs a reset.
    ASSERT_TRUE(sim.act(QStringLiteral("drop_connections")));
    Bytes reply(16);
    const Bytes ping = packet(0x0FFF, 7, 16);
    EXPECT_EQ(PaskPacketExchange(ch, ping.data(), reply.data(), 16), PASK_NEEDS_RESET);
    EXPECT_EQ(PaskNeedsReset(ch), 1);
}

TEST_F(SimChannelTest, ResetAndVerifyGivesUpAtTheLimitOrWhenNoDeviceOpens)
{
    vektest::FakeLibClock clock;
    ASSERT_EQ(PaskPing(ch), PASK_SUCCESS);
    // Every ping refused: the verify resets and pings each second to its limit.
    ASSERT_TRUE(sim.act(QStringLiteral("refuse_ping"), {{"count", 1000}}));
    uint64_t start = clock.nowMs();
    // A limit of 0 stands for 60 seconds. A round in progress may run slightly past it, hence the
    // 2 s of room below.
    EXPECT_EQ(PaskResetAndVerify(ch, 0), PASK_TIMED_OUT);
    const uint64_t waited = clock.nowMs() - start;
    EXPECT_GT(waited, 60000u);
    EXPECT_LT(waited, 60000u + 2000u);
    EXPECT_EQ(PaskUnreachableStatus(), PASK_TIMED_OUT);
    // Giving up is remembered for the whole process; without this the next verify would return
    // PASK_TIMED_OUT at once instead of trying to open.
    PaskForgetUnreachable();
    ASSERT_TRUE(sim.act(QStringLiteral("clear_faults")));

    // The sockets gone: the first open's five tries (8 s of pauses) end it.
    ASSERT_TRUE(sim.act(QStringLiteral("close_sockets"), {{"drop", true}}));
    start = clock.nowMs();
    // When no device opens at all, the verify ends after that first open instead of using up its
    // 60 seconds.
    EXPECT_EQ(PaskResetAndVerify(ch, 0), PASK_NO_CHANNEL);
    EXPECT_GE(clock.nowMs() - start, 8000u);
    EXPECT_LT(clock.nowMs() - start, 8000u + 2000u); // not a second open's, nor a minute
    EXPECT_EQ(PaskUnreachableStatus(), PASK_NO_CHANNEL);

    // Back up and started afresh: the next verify succeeds at once.
    ASSERT_TRUE(sim.act(QStringLiteral("open_sockets")));
    // The recorded PASK_NO_CHANNEL has to go first, or the verify would fail without noticing that
    // the sockets are back.
    PaskForgetUnreachable();
    EXPECT_EQ(PaskResetAndVerify(ch, 5), PASK_SUCCESS);
}

TEST_F(SimChannelTest, StatusQueryAndEcho)
{
    ASSERT_TRUE(sim.act(QStringLiteral("set"),
                        {{"generation", 5}, {"major", 2}, {"minor", 78}, {"build", 3}, {"date", "2023-04-15"},
                         {"security", 4}}));
    const Bytes status = packet(0x0002, 0xFF01, 8);
    Bytes reply(100);
    ASSERT_EQ(PaskPacketExchange(ch, status.data(), reply.data(), 100, 30000), PASK_SUCCESS);
    EXPECT_EQ(reply[0], 100);
    EXPECT_EQ(reply[16], 78);
    EXPECT_EQ(reply[17], 2);
    // The build number takes two bytes, low byte first; the version before it is minor at 16, then
    // major at 17.
    EXPECT_EQ(reply[18] | reply[19] << 8, 3);
    // Packed into 16 bits: day in bits 1 to 5, month in bits 6 to 9, years since 1990 above.
    // 2023-04-15 has 33 << 10, 4 << 6 and 15 << 1, which add up to 34078.
    const int date = reply[20] | reply[21] << 8;
    EXPECT_EQ((date >> 1) & 0x1F, 15);
    EXPECT_EQ((date >> 6) & 0x0F, 4);
    EXPECT_EQ(1990 + (date >> 10), 2023);
    EXPECT_EQ(reply[68], 6);
    EXPECT_EQ(reply[71], 5);
    EXPECT_EQ(reply[72], 4);

    // High Security refuses every other command before a log-in.
    ASSERT_TRUE(sim.act(QStringLiteral("set"), {{"security", 3}}));
    // Bytes 8 and 9 of an echo request give the size of the reply wanted, low byte first. The
    // reply may be longer than the request, here 4096 bytes for 4016, the largest packet the
    // channel accepts.
    Bytes echo = packet(kEcho, 9, 4016);
    echo[8] = 0x00;
    echo[9] = 0x10; // 4096 bytes back
    // The pattern starts behind the size field. The comparison at the end covers the same range,
    // 4006 bytes.
    for (size_t i = 10; i < echo.size(); ++i)
        echo[i] = uint8_t(i);
    Bytes big(4096);
    ASSERT_EQ(PaskPacketExchange(ch, echo.data(), big.data(), 4096), PASK_SUCCESS);
    EXPECT_EQ(big[0] | big[1] << 8, 4096);
    EXPECT_TRUE(std::equal(echo.begin() + 10, echo.end(), big.begin() + 10));
}

TEST_F(SimChannelTest, TwoChannelsOnTwoThreadsEachOnItsOwnConnection)
{
    HCHANNEL second = nullptr;
    ASSERT_EQ(PaskCreate(&second), PASK_SUCCESS);
    // Both threads add to it, so it has to be atomic.
    std::atomic<int> failures{0};
    auto body = [&failures](HCHANNEL channel, uint8_t tag) {
        for (int i = 0; i < 40; ++i) {
            // The tag is the high byte of the sequence number and i the low one: 0x1105 is the
            // sixth packet of the first channel. A reply that went to the wrong channel would not
            // match.
            Bytes request = packet(kEcho, uint16_t(tag << 8 | i), 64);
            // Bytes 8 and 9 stay 0, for which the echo comes back at the request's own size. The
            // whole reply can therefore be compared with the request.
            std::memset(request.data() + 10, tag, 54);
            Bytes reply(64);
            if (PaskPacketExchange(channel, request.data(), reply.data(), 64) != PASK_SUCCESS || reply != request)
                ++failures;
        }
    };
    vektest::runConcurrently({[&] { body(ch, 0x11); }, [&] { body(second, 0x22); }});
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(PaskClose(second), PASK_SUCCESS);

    // Each connection carried the packets of one channel only.
    QMap<int, QSet<QString>> tagsByConnection;
    for (const QJsonObject &p : sim.packets())
        if (p.value("dir").toString() == "in")
            tagsByConnection[p.value("conn").toInt()].insert(p.value("hex").toString().mid(20, 2));
    ASSERT_EQ(tagsByConnection.size(), 2);
    for (const QSet<QString> &tags : tagsByConnection)
        EXPECT_EQ(tags.size(), 1);
}

TEST(DevicePathTemplate, SetterPointsTheLayerAtAnotherDirectory)
{
    // A template must hold exactly one %d and no other conversion. These have none, one too many,
    // or a different kind; even an escaped percent sign is refused.
    for (const char *bad : {"/dev/kivaro", "/dev/kivaro%s%d", "/dev/%d%d", "/dev/%x", "/dev/%d%%"})
        EXPECT_FALSE(ZuvCiSetDevicePathTemplate(bad)) << bad;
    EXPECT_FALSE(ZuvCiSetDevicePathTemplate(nullptr));
    // A refused template leaves the one in force unchanged.
    EXPECT_EQ(ZuvCiGetDevicePathTemplate(), kZuvCiDefaultPathTemplate);

    QTemporaryDir dir;
    vektest::ArosimProcess::Options options;
    options.devices = 2;
    options.pathTemplate = dir.filePath("controller/chan%d");
    vektest::ArosimProcess sim(options);
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    // Set before the module starts, so that the ping below looks for its device under the new
    // path.
    ASSERT_TRUE(ZuvCiSetDevicePathTemplate(options.pathTemplate.toUtf8().constData()));
    {
        PaskModule module;
        HCHANNEL ch = module.channel();
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
        // Two devices are offered, but one channel connects to just one of them.
        EXPECT_EQ(sim.journal(QStringLiteral("connect")).size(), 1);
    }
    // Restored after the module has ended, since the tests that follow expect the default path.
    ASSERT_TRUE(ZuvCiSetDevicePathTemplate(kZuvCiDefaultPathTemplate));
}

TEST_F(SimChannelTest, SendAndReceiveApart)
{
    vektest::FakeLibClock clock;
    const Bytes ping = packet(0x0FFF, 0x0777, 16);
    // The request stays unanswered as far as the caller knows until PaskRecv collects the reply,
    // so the two calls must come in this order.
    ASSERT_EQ(PaskSend(ch, ping.data()), PASK_SUCCESS); // opens the device on the way
    Bytes reply(16);
    ASSERT_EQ(PaskRecv(ch, reply.data(), 16, 1000), PASK_SUCCESS);
    EXPECT_EQ(reply, ping);

    // Shortens the real wait for a reply that will not come.
    clock.setPollCap(20);
    EXPECT_EQ(PaskRecv(ch, reply.data(), 16, 1000), PASK_TIMEOUT); // nothing more is coming
    // The replies further down do arrive, from another process, so the longer cap gives them time.
    clock.setPollCap(2000);
    EXPECT_TRUE(log.contains("PaskRecv: RecvPacket timeout"));
    EXPECT_EQ(PaskRecv(ch, reply.data(), 7), PASK_INVALID);

    // A short error reply is handed over as it is; a short normal one is not.
    fault(onPing({{"kind", "error"}, {"size", 10}, {"code", 0xFFFF0004LL}}));
    ASSERT_EQ(PaskSend(ch, ping.data()), PASK_SUCCESS);
    ASSERT_EQ(PaskRecv(ch, reply.data(), 16, 1000), PASK_SUCCESS);
    // 0xFFFF in the command field marks an error reply. PaskRecv reports success for it, so its
    // caller has to look at the command.
    EXPECT_EQ(reply[4] | reply[5] << 8, 0xFFFF);
    // The header claims 12 bytes and 10 arrive. This is no error reply, so the missing two bytes
    // make it a protocol error.
    fault(onPing({{"kind", "length"}, {"declare", 12}, {"size", 10}}));
    ASSERT_EQ(PaskSend(ch, ping.data()), PASK_SUCCESS);
    EXPECT_EQ(PaskRecv(ch, reply.data(), 16, 1000), PASK_PROTOCOL);
}

TEST_F(SimChannelTest, DelayedReplyArrivesWithinTheTimeout)
{
    // Runs on real time, without the fake clock, because the simulator really holds the reply
    // back.
    fault(onPing({{"kind", "delay"}, {"ms", 300}}));
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
    const QList<QJsonObject> packets = sim.packets();
    ASSERT_EQ(packets.size(), 2);
    EXPECT_EQ(packets[1].value("fault").toString(), "delay");
    // The journal gives seconds; 0.29 instead of 0.3 leaves 10 ms for rounding and timer
    // precision.
    EXPECT_GE(packets[1].value("t").toDouble() - packets[0].value("t").toDouble(), 0.29);
}
