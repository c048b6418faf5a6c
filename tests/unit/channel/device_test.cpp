// The device layer and the channel layer over a device played behind the
// system-call seam: the failures a socket cannot show.
#include "channeltesthelpers.h"

#include "channel/channel.h"
#include "fakelibclock.h"

#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>

using namespace channeltest;

namespace {

// Counts the sleeps of exactly ms milliseconds, so a pause cut into slices shows up as its slices.
int countSleeps(const vektest::FakeLibClock &clock, uint32_t ms)
{
    const std::vector<uint32_t> s = clock.sleeps();
    return int(std::count(s.begin(), s.end(), ms));
}

} // namespace

TEST(DeviceLayer, NoDeviceNodeFailsTheFirstExchangeAfterOneCreate)
{
    vektest::FakeLibClock clock;
    DebugCapture log;
    QTemporaryDir empty;
    // The template is valid but its directory is empty, so the search for devices finds nothing.
    ASSERT_TRUE(ZuvCiSetDevicePathTemplate((empty.path() + "/kivaro-d0ccb%d").toUtf8().constData()));
    EXPECT_EQ(ZuvCiInitialize(nullptr), 1);
    ZuvCiTerminate();
    {
        PaskModule module;
        HCHANNEL ch = module.channel();
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(PaskPing(ch), PASK_NO_DEVICE);
        EXPECT_EQ(countSleeps(clock, 1000), 0); // no second ZuvCiCreate
        EXPECT_FALSE(log.contains("CreateChannel: Retrying ZuvCiCreate"));
        // Status 1 is what ZuvCiInitialize returned above; the channel layer turns it into
        // PASK_NO_DEVICE.
        EXPECT_TRUE(log.contains("CreateChannel: ZuvCiCreate failed (CiStatus=1)"));
        EXPECT_TRUE(log.contains("ZuvCiInitialize: No kivaro devices found"));
        EXPECT_EQ(PaskClose(ch), PASK_SUCCESS);
    }
    // The template belongs to the whole process. Left as it is, later tests would look for devices
    // in a directory that is deleted with this test.
    ASSERT_TRUE(ZuvCiSetDevicePathTemplate(kZuvCiDefaultPathTemplate));
}

TEST(DeviceLayer, AccessDeniedStopsTheOpenAtOnce)
{
    vektest::FakeLibClock clock;
    DebugCapture log;
    FakeDevice device(3);
    device.openErrno = EACCES;
    ASSERT_EQ(ZuvCiInitialize(nullptr), 0);
    HZUVCI handle = nullptr;
    EXPECT_EQ(ZuvCiCreate(nullptr, &handle, 2, 4096, 2, 4096, 0), ZUVCI_ACCESS_DENIED);
    EXPECT_EQ(handle, nullptr);
    // Three devices exist but one open is made: a refusal for lack of rights ends the search
    // instead of moving on to the next device.
    EXPECT_EQ(device.opens, 1);
    ZuvCiTerminate();

    // Declared after the FakeDevice and so destroyed before it: PaskTerminate can still close the
    // channel through the fakes. The other tests with a FakeDevice keep this order too.
    PaskModule module;
    HCHANNEL ch = module.channel();
    ASSERT_NE(ch, nullptr);
    // Clears the count of the direct ZuvCiCreate above, so that just the channel's own opens are
    // counted.
    device.opens = 0;
    EXPECT_EQ(PaskPing(ch), PASK_ACCESS_DENIED);
    EXPECT_EQ(device.opens, 1);
    EXPECT_EQ(countSleeps(clock, 1000), 0);
    EXPECT_TRUE(log.contains("ZuvCiCreate: Access denied to /fake/kivaro-d0ccb"));
}

TEST(DeviceLayer, OtherOpenErrorsTryEveryDeviceAndRetryFiveTimes)
{
    vektest::FakeLibClock clock;
    DebugCapture log;
    FakeDevice device(3);
    // Unlike EACCES, EBUSY lets the search go on to the next device and, once all have failed,
    // lets the channel layer try the whole round again.
    device.openErrno = EBUSY;
    PaskModule module;
    HCHANNEL ch = module.channel();
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(PaskPing(ch), PASK_NO_CHANNEL);
    EXPECT_EQ(device.opens, 15); // five tries over three devices
    EXPECT_EQ(countSleeps(clock, 1000), 8); // four 2 s pauses, in slices a stop request could end
    EXPECT_EQ(log.count("CreateChannel: Retrying ZuvCiCreate"), 4);
    EXPECT_FALSE(log.contains("while trying to open")); // busy devices are skipped silently
}

TEST(DeviceLayer, PacketsOutsideEightTo4096BytesNeverReachTheDevice)
{
    vektest::FakeLibClock clock;
    DebugCapture log;
    FakeDevice device;
    PaskModule module;
    HCHANNEL ch = module.channel();
    ASSERT_NE(ch, nullptr);
    for (size_t size : {size_t(7), size_t(4097)}) {
        // The channel layer takes the size from the header. The buffer is therefore kept at 8
        // bytes or more so that the header is whole, while its length field says 7 or 4097.
        Bytes request = packet(0x0002, 1, size < 8 ? 8 : size, 0, int(size));
        Bytes reply(4096);
        EXPECT_EQ(PaskPacketExchange(ch, request.data(), reply.data(), uint32_t(reply.size())), PASK_INVALID)
            << size;
    }
    EXPECT_TRUE(device.written.empty());
    EXPECT_EQ(log.count("SendPacket: Invalid packet size"), 2);

    // The device layer refuses them as well.
    ASSERT_EQ(ZuvCiInitialize(nullptr), 0);
    HZUVCI handle = nullptr;
    ASSERT_EQ(ZuvCiCreate(nullptr, &handle, 2, 4096, 2, 4096, 0), ZUVCI_SUCCESS);
    // Here the size is an argument, so one zeroed buffer serves for both the 4097-byte and the
    // 7-byte case.
    Bytes big(4097);
    int status = 0;
    EXPECT_EQ(ZuvCiSend(handle, big.data(), 4097, &status), 0u);
    EXPECT_EQ(status, ZUVCI_INVALID);
    EXPECT_EQ(ZuvCiSend(handle, big.data(), 7, &status), 0u);
    EXPECT_EQ(status, ZUVCI_INVALID);
    EXPECT_TRUE(device.written.empty());
    EXPECT_EQ(ZuvCiClose(handle), ZUVCI_SUCCESS);
    ZuvCiTerminate();
}

TEST(DeviceLayer, BusyWritesAreSentElevenTimesFiftyMillisecondsApart)
{
    vektest::FakeLibClock clock;
    FakeDevice device;
    device.writeErrno = EBUSY;
    PaskModule module;
    HCHANNEL ch = module.channel();
    ASSERT_NE(ch, nullptr);
    // Drops the sleeps recorded so far, so that the count below covers the ping alone.
    clock.clearSleeps();
    EXPECT_EQ(PaskPing(ch), PASK_BUSY);
    // The fake records an empty entry for a failed write, so this counts attempts: the first one
    // and ten repeats, with a 50 ms pause before each repeat, 500 ms in all.
    EXPECT_EQ(device.written.size(), 11u);
    EXPECT_EQ(countSleeps(clock, 50), 10);
    EXPECT_EQ(PaskNeedsReset(ch), 1); // a busy device needs a reset
}

TEST(DeviceLayer, WithoutPollEagainReadsTimeoutOver2000PlusOneTimes)
{
    vektest::FakeLibClock clock;
    FakeDevice device;
    // Must be set before ZuvCiCreate, because the layer tries out poll when it first opens a
    // device and decides there how it will wait.
    device.pollWorks = false;
    ASSERT_EQ(ZuvCiInitialize(nullptr), 0);
    HZUVCI handle = nullptr;
    ASSERT_EQ(ZuvCiCreate(nullptr, &handle, 2, 4096, 2, 4096, 0), ZUVCI_SUCCESS);
    // Reads come to timeout / 2000 + 1, rounded down: 1999 gives 1, 2000 gives 2, and 15000 gives
    // 7 + 1 = 8. A null pointer (pointer false) acts like a time-out of 0 and reads once.
    const struct {
        bool pointer;
        uint32_t timeout;
        int reads;
    } cases[] = {{false, 0, 1}, {true, 0, 1}, {true, 1999, 1}, {true, 2000, 2}, {true, 10000, 6}, {true, 15000, 8}};
    for (const auto &c : cases) {
        device.reads = 0;
        int status = 0;
        uint8_t buffer[64];
        EXPECT_EQ(ZuvCiRecv(handle, buffer, sizeof buffer, &status, c.pointer ? &c.timeout : nullptr), 0u);
        EXPECT_EQ(status, ZUVCI_RECV_TIMEOUT);
        EXPECT_EQ(device.reads, c.reads) << c.timeout;
    }
    EXPECT_EQ(device.polls, 1); // only the poll test at the first open
    EXPECT_EQ(ZuvCiClose(handle), ZUVCI_SUCCESS);
    ZuvCiTerminate();
}

TEST(DeviceLayer, RuntsShortHeadersAndClosedPeersAreProtocolErrors)
{
    vektest::FakeLibClock clock;
    DebugCapture log;
    FakeDevice device;
    PaskModule module;
    HCHANNEL ch = module.channel();
    ASSERT_NE(ch, nullptr);
    // Opens the device before anything is queued, so that each ping below meets just the reply
    // queued for it.
    ASSERT_EQ(PaskReset(ch), PASK_SUCCESS);

    // 0xFFEE is the sequence number PaskPing sends, so the uncut packet passes as a genuine answer
    // at the end. Its first 5 bytes are less than the 8-byte header.
    Bytes ping = packet(0x0FFF, 0xFFEE, 16);
    device.queueReply(Bytes(ping.begin(), ping.begin() + 5));
    EXPECT_EQ(PaskPing(ch), PASK_PROTOCOL);
    EXPECT_TRUE(log.contains("RecvPacket: Runt packet (Size=5)"));

    device.queueReply(packet(0x0FFF, 0xFFEE, 16, 0, 4)); // a header claiming 4 bytes
    EXPECT_EQ(PaskPing(ch), PASK_PROTOCOL);
    device.queueReply(packet(0x0FFF, 0xFFEE, 16, 0, 0));
    EXPECT_EQ(PaskPing(ch), PASK_PROTOCOL);
    // A malformed reply fails its own exchange but leaves the channel usable, so the ping below
    // succeeds without a reset.
    EXPECT_EQ(PaskNeedsReset(ch), 0);

    device.queueReply(ping);
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
}

TEST(StatusMap, DeviceToChannelStatus)
{
    // Written as plain numbers, so a changed value on either side fails here. Several device
    // statuses share one channel status: 1 and 2 both give 19. The unknown status 1000 falls back
    // to 5.
    const struct {
        int ci;
        int channel;
    } cases[] = {{0, 0},   {1, 19},  {2, 19},  {3, 12},  {4, 5},   {6, 22},  {7, 12},  {11, 22}, {12, 2},
                 {13, 2},  {18, 12}, {19, 5},  {20, 16}, {21, 11}, {23, 5},  {24, 13}, {25, 32}, {30, 5},
                 {31, 95}, {33, 5},  {34, 110}, {35, 5}, {36, 32}, {37, 5},  {38, 32}, {39, 22}, {40, 5},
                 {41, 5},  {42, 5},  {1000, 5}};
    for (const auto &c : cases)
        EXPECT_EQ(paskimpl::MapCiStatus(nullptr, c.ci), c.channel) << c.ci;
}

TEST(ChannelModule, ChecksBeforeAnyDeviceWork)
{
    HCHANNEL ch = nullptr;
    // Relies on no earlier test having left the module initialized.
    EXPECT_EQ(PaskCreate(&ch), PASK_NOT_READY);
    uint32_t ms = 0;
    EXPECT_EQ(PaskGetDefaultRecvTimeout(&ms), PASK_NOT_READY);

    FakeDevice device;
    PaskModule module;
    EXPECT_EQ(PaskCreate(nullptr), PASK_INVALID);
    ASSERT_EQ(PaskCreate(&ch), PASK_SUCCESS);
    EXPECT_EQ(PaskNeedsReset(ch), 1); // no device open yet
    EXPECT_EQ(device.opens, 0);       // opening waits for the first use

    ASSERT_EQ(PaskGetRecvTimeout(ch, &ms), PASK_SUCCESS);
    EXPECT_EQ(ms, 15000u);
    EXPECT_EQ(PaskSetRecvTimeout(ch, -1), PASK_INVALID);
    EXPECT_EQ(PaskSetRecvTimeout(ch, 250), PASK_SUCCESS);
    ASSERT_EQ(PaskGetRecvTimeout(ch, &ms), PASK_SUCCESS);
    EXPECT_EQ(ms, 250u);
    EXPECT_EQ(PaskSetRecvTimeout(ch, 0), PASK_SUCCESS); // back to the module default
    ASSERT_EQ(PaskGetRecvTimeout(ch, &ms), PASK_SUCCESS);
    EXPECT_EQ(ms, 15000u);
    // For a channel 0 means the module default; the default itself has nothing to fall back on, so
    // 0 is refused.
    EXPECT_EQ(PaskSetDefaultRecvTimeout(0), PASK_INVALID);

    // Starts at 7 so that reading 0 proves the call wrote the value.
    uint32_t autoReset = 7;
    ASSERT_EQ(PaskGetAutoReset(ch, &autoReset), PASK_SUCCESS);
    EXPECT_EQ(autoReset, 0u);
    uint8_t key[32];
    uint32_t keyLength = sizeof key;
    EXPECT_EQ(PaskGetSessionKey(ch, key, &keyLength), PASK_NOT_SUPPORTED); // every channel is plain

    Bytes reply(16);
    // In turn: no request, a reply buffer one byte short of a header, and a negative time-out.
    EXPECT_EQ(PaskPacketExchange(ch, nullptr, reply.data(), 16), PASK_INVALID);
    EXPECT_EQ(PaskPacketExchange(ch, reply.data(), reply.data(), 7), PASK_INVALID);
    EXPECT_EQ(PaskPacketExchange(ch, reply.data(), reply.data(), 16, -1), PASK_INVALID);

    EXPECT_EQ(PaskClose(ch), PASK_SUCCESS);
    EXPECT_EQ(PaskClose(ch), PASK_INVALID); // a closed handle is no channel any more
    EXPECT_EQ(PaskPing(ch), PASK_INVALID);
}

TEST(ChannelModule, InitCallbackRunsAtPreparationAndItsFailureClosesTheDevice)
{
    vektest::FakeLibClock clock;
    FakeDevice device;
    // Answers the ping made inside the callback as well as the one that triggers the preparation.
    device.replyToPing = true;
    PaskModule module;
    HCHANNEL ch = module.channel();
    ASSERT_NE(ch, nullptr);
    struct Context {
        int calls = 0;
        int pingResult = -1;
        int answer = 0;
    } context;
    // Captures nothing, so it converts to the plain function pointer the setter takes; its state
    // travels through ctx.
    auto callback = [](HCHANNEL channel, void *ctx) -> int {
        Context *c = static_cast<Context *>(ctx);
        ++c->calls;
        c->pingResult = PaskPing(channel); // exchanges from inside preparation do not deadlock
        return c->answer;
    };
    // Set before the first use. The device is opened by the ping below, which runs the callback
    // once before its own exchange.
    ASSERT_EQ(PaskSetInitCallback(ch, callback, &context), PASK_SUCCESS);
    EXPECT_EQ(PaskPing(ch), PASK_SUCCESS);
    EXPECT_EQ(context.calls, 1);
    EXPECT_EQ(context.pingResult, PASK_SUCCESS);

    context.answer = PASK_ACCESS_DENIED;
    // The channel is in working order here, yet a reset with 1 prepares it again and so runs the
    // callback.
    EXPECT_EQ(PaskReset(ch, 1), PASK_ACCESS_DENIED);
    EXPECT_EQ(PaskNeedsReset(ch), 1);
    // PASK_ACCESS_DENIED is handed on as it is, while another failure such as 5 is reported as
    // PASK_NEEDS_RESET.
    context.answer = 5;
    EXPECT_EQ(PaskReset(ch, 1), PASK_NEEDS_RESET);
}
