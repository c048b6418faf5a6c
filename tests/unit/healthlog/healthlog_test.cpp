// Health-log client against the simulator's health log.
#include "controllersim.h"
#include "healthlog/healthlog.h"
#include "testhelpers.h"

#include <QJsonArray>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

using vektest::u16At;
using vektest::u32At;
using vektest::textAt;

namespace {

// Fixture that runs the client library on top of the controller simulator. Tests call the library,
// then compare its answers with the raw requests and the events that the simulator recorded.
class HealthLog : public vektest::ControllerSimTest
{
protected:
    void SetUp() override
    {
        // A failed ASSERT in the base SetUp only leaves that function, so the failure is asked for
        // here before the library is started on a simulator that is not up.
        ControllerSimTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(InitBlackboxLibrary());
    }
    void TearDown() override
    {
        // Released in the reverse order of SetUp, while the simulator is still there to talk to.
        TerminateBlackboxLibrary();
        ControllerSimTest::TearDown();
    }

    // The list grows for the whole test and already holds the requests made by feeder(). Tests
    // therefore note its size first and look only at what comes after it.
    QList<QByteArray> sent() { return serviceRequests(0x11); }

    // Allocates a class and registers a feeder in it, which itself sends requests. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value, so a failure here does not
    // stop the caller.
    uint32_t feeder()
    {
        const int cls = AllocateBlackboxClass("TEST");
        EXPECT_GT(cls, 0);
        uint32_t handle = 0;
        EXPECT_EQ(RegisterBlackboxFeeder("TEST", cls, 0, 100, &handle), 0);
        EXPECT_NE(handle, 0u);
        return handle;
    }
};

} // namespace

TEST_F(HealthLog, RecordOf976BytesIsOnePacket)
{
    const uint32_t handle = feeder();
    const int before = sent().size();
    std::vector<uint8_t> record(976, 'r');
    ASSERT_EQ(LogBlackboxData(handle, record.data(), 976), 0);
    const QList<QByteArray> packets = sent().mid(before);
    ASSERT_EQ(packets.size(), 1);
    const QByteArray &p = packets[0];
    // The record follows a 32-byte header: 32 + 976 = 1008. The packet's first field repeats this
    // total, while the field at 20 counts the record alone.
    EXPECT_EQ(p.size(), 1008);
    EXPECT_EQ(u16At(p, 0), 1008);
    EXPECT_EQ(u16At(p, 4), 0);
    EXPECT_EQ(u16At(p, 6), 0x0011);
    EXPECT_EQ(u32At(p, 8), 2u);
    EXPECT_EQ(u32At(p, 12), 6u);
    EXPECT_EQ(u32At(p, 16), handle);
    EXPECT_EQ(u32At(p, 20), 976u);
    EXPECT_EQ(p.mid(32, 976), QByteArray(976, 'r'));
    // Sequences count up by one per request.
    EXPECT_EQ(u16At(p, 2), u16At(sent()[before - 1], 2) + 1);
}

TEST_F(HealthLog, InvalidArgumentsSendNothing)
{
    const uint32_t handle = feeder();
    const int before = sent().size();
    std::vector<uint8_t> bytes(2000, 0x84);
    std::vector<uint32_t> values(246, 1);
    uint32_t out = 0;
    struct Case
    {
        const char *name;
        int result;
    };
    // The calls run while this array is being filled, in the order written, so by the time the
    // loop starts every request that could have been sent has been. Many cases sit one step
    // outside a limit, such as 977 bytes where 976 fit.
    const Case cases[] = {
        {"record of 977 bytes", LogBlackboxData(handle, bytes.data(), 977)},
        {"record without handle", LogBlackboxData(0, bytes.data(), 10)},
        {"record without data", LogBlackboxData(handle, nullptr, 10)},
        {"class 0", RegisterBlackboxFeeder("F", 0, 0, 10, &out)},
        {"class 256", RegisterBlackboxFeeder("F", 256, 0, 10, &out)},
        {"record size 0", RegisterBlackboxFeeder("F", 1, 0, 0, &out)},
        {"flag bit 27", RegisterBlackboxFeeder("F", 1, 0x08000000, 10, &out)},
        {"no feeder name", RegisterBlackboxFeeder(nullptr, 1, 0, 10, &out)},
        {"array of 0", RegisterBlackboxArrayFeeder("F", 1, 0, 10, 0, &out)},
        {"descriptors of 95", DescribeBlackboxCode(handle, 95, bytes.data())},
        {"descriptors of 100", DescribeBlackboxField(handle, 100, bytes.data())},
        {"descriptors of 1056", DescribeBlackboxClass(handle, 1056, bytes.data())},
        {"filter of 246", SetBlackboxFilter(handle, 1, 246, values.data())},
        {"code 256", SetBlackboxFeederCode(handle, 256)},
        {"unregister 0", UnregisterBlackboxFeeder(0)},
        {"class without name", AllocateBlackboxClass("")},
        {"text of 976", LogBlackboxText(handle, std::string(976, 't').c_str())},
        {"seek origin 3", SeekBlackboxFile(1, 0, 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
    }
    // An unchanged count shows that the arguments were refused in the client, not by an answer
    // from the controller.
    EXPECT_EQ(sent().size(), before);

    // The largest of each are sent.
    EXPECT_EQ(DescribeBlackboxCode(handle, 96, bytes.data()), 0);
    // Descriptors are accepted at 96 and 960 bytes and refused at 95, 100 and 1056: whole blocks
    // of 96, at least one and at most ten.
    EXPECT_EQ(DescribeBlackboxField(handle, 960, bytes.data()), 0);
    EXPECT_EQ(SetBlackboxFilter(handle, 1, 245, values.data()), 0);
    // The terminating zero travels with the text, so 975 characters make a record of 976 bytes, as
    // the last check below shows. One character more would need 977.
    EXPECT_EQ(LogBlackboxText(handle, std::string(975, 't').c_str()), 0);
    const QList<QByteArray> packets = sent().mid(before);
    ASSERT_EQ(packets.size(), 4);
    EXPECT_EQ(u32At(packets[1], 24), 960u);
    EXPECT_EQ(u32At(packets[1], 20), 3u);
    EXPECT_EQ(u32At(packets[3], 20), 976u);
}

TEST_F(HealthLog, FeederOperationsReachTheController)
{
    const int cls = AllocateBlackboxClass("VEK");
    // Allocating a name a second time gives the class it already has.
    EXPECT_EQ(AllocateBlackboxClass("VEK"), cls);
    uint32_t handle = 0;
    ASSERT_EQ(RegisterBlackboxArrayFeeder("ARR", cls, 0x10, 8, 4, &handle), 0);
    const QJsonObject reg = events("healthlog").last();
    // The array call adds bit 27 to the caller's flags: 0x10 becomes 0x08000010. That is why a
    // plain registration with this bit set is refused.
    EXPECT_EQ(reg.value("flags").toInt(), 0x08000010);
    EXPECT_EQ(reg.value("count").toInt(), 4);
    EXPECT_EQ(SetBlackboxFeederCode(handle, 7), 0);
    EXPECT_EQ(events("healthlog").last().value("code").toInt(), 7);
    EXPECT_EQ(events("healthlog").last().value("second").toInt(), 2);
    // The instance comes before the field in the argument list. The variant without a field, used
    // further down, sends field 0.
    EXPECT_EQ(LogBlackboxDataInstanceField(handle, 3, 2, "abc", 3), 0);
    const QJsonObject record = events("healthlog").last();
    EXPECT_EQ(record.value("function").toInt(), 8);
    EXPECT_EQ(record.value("instance").toInt(), 3);
    EXPECT_EQ(record.value("field").toInt(), 2);
    EXPECT_EQ(LogBlackboxDataInstance(handle, 5, "x", 1), 0);
    EXPECT_EQ(events("healthlog").last().value("field").toInt(), 0);
    EXPECT_EQ(LogBlackboxDataArray(handle, "x", 1), 0);
    EXPECT_EQ(LogBlackboxDataStatic(handle, "x", 1), 0);
    EXPECT_EQ(UnregisterBlackboxFeeder(handle), 0);
    // The controller's answer comes back as it is.
    EXPECT_EQ(UnregisterBlackboxFeeder(handle), 5);
    uint32_t other = 0;
    // Class 200 is within the range the client accepts, so the request goes out and the
    // controller's own 2 comes back. A refusal by the client would be -1.
    EXPECT_EQ(RegisterBlackboxFeeder("X", 200, 0, 8, &other), 2);
}

TEST_F(HealthLog, FileStore)
{
    const int file = OpenBlackboxFile("/log.bin", "w");
    ASSERT_GT(file, 0);
    std::vector<uint8_t> data(600);
    // Each byte holds its own offset modulo 256, so a byte read back tells where in the file the
    // read began.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    const int before = sent().size();
    // One call moves at most 512 bytes and answers how many were written. A caller with more data
    // has to go on from there.
    EXPECT_EQ(WriteBlackboxFile(file, data.data(), 600), 512);
    EXPECT_EQ(u32At(sent()[before], 68), 512u);
    EXPECT_EQ(SeekBlackboxFile(file, 10, 0), 10);
    uint8_t back[600] = {};
    EXPECT_EQ(ReadBlackboxFile(file, back, 5), 5);
    EXPECT_EQ(back[0], 10);
    // Origin 2 counts from the end: 512 - 2 = 510. The read after it asks for 600, is cut to 512
    // in the request and gets the 2 bytes that are left.
    EXPECT_EQ(SeekBlackboxFile(file, -2, 2), 510);
    EXPECT_EQ(ReadBlackboxFile(file, back, 600), 2);
    EXPECT_EQ(u32At(sent().last(), 68), 512u);
    EXPECT_EQ(CloseBlackboxFile(file), 0);
    EXPECT_EQ(GetBlackboxFileSize("/log.bin"), 512);
    EXPECT_EQ(GetBlackboxFileSize("/none.bin"), -1);
    EXPECT_EQ(OpenBlackboxFile("/none.bin", "r"), -1);
    EXPECT_EQ(DeleteBlackboxFile("/log.bin"), 0);
    // Deleting a missing file passes on the controller's 3, whereas asking for its size or opening
    // it gives -1.
    EXPECT_EQ(DeleteBlackboxFile("/log.bin"), 3);
}

TEST_F(HealthLog, ReadCountAboveWhatWasAskedIsRefused)
{
    act("healthlog_file", {{"path", "/f"}, {"data", QString(QByteArray(100, 'z').toBase64())}});
    const int file = OpenBlackboxFile("/f", "r");
    ASSERT_GT(file, 0);
    // Overwrites the count in the answer. The request asked for at most 512 bytes, so an answer
    // claiming 600 must be refused rather than copied.
    fault({{"kind", "patch"}, {"match", QJsonObject{{"service", 0x11}}}, {"at", 16}, {"u32", 600}});
    uint8_t buffer[600];
    EXPECT_EQ(ReadBlackboxFile(file, buffer, 600), -1);
    // Here 50 would fit the buffer, but only 20 were asked for. The limit is the caller's count,
    // not the room in the answer.
    fault({{"kind", "patch"}, {"match", QJsonObject{{"service", 0x11}}}, {"at", 16}, {"u32", 50}});
    EXPECT_EQ(ReadBlackboxFile(file, buffer, 20), -1);
}

TEST_F(HealthLog, Directories)
{
    act("healthlog_file", {{"path", "/empty"}, {"dir", true}});
    act("healthlog_file", {{"path", "/logs"}, {"dir", true}});
    act("healthlog_file", {{"path", "/logs/a.txt"}, {"data", QString(QByteArray("abc").toBase64())}});
    BLACKBOX_DIRENTRY entry;
    const int empty = OpenBlackboxDir("/empty");
    ASSERT_GT(empty, 0);
    // -3 marks the end of a directory, so an empty one gives it on the first read. It differs from
    // the -1 used for failures.
    EXPECT_EQ(ReadBlackboxDir(empty, &entry), -3);
    EXPECT_EQ(CloseBlackboxDir(empty), 0);

    const int logs = OpenBlackboxDir("/logs");
    ASSERT_GT(logs, 0);
    ASSERT_EQ(ReadBlackboxDir(logs, &entry), 0);
    EXPECT_STREQ(entry.name, "a.txt");
    EXPECT_EQ(entry.value1, 3u);
    EXPECT_EQ(entry.value2 >> 24, 5u);
    EXPECT_EQ(ReadBlackboxDir(logs, &entry), -3);
    EXPECT_EQ(RewindBlackboxDir(logs), 0);
    EXPECT_EQ(ReadBlackboxDir(logs, &entry), 0);
    EXPECT_EQ(ChangeBlackboxDir("/logs"), 0);
    // The bare name is found because the current directory was changed just before.
    EXPECT_EQ(GetBlackboxFileSize("a.txt"), 3);
    // A name past its 39 characters is cut at offset 55.
    OpenBlackboxDir(std::string(50, 'd').c_str());
    EXPECT_EQ(textAt(sent().last(), 16, 40), QByteArray(39, 'd'));
}

TEST_F(HealthLog, LostChannelIsResetAndTheRequestRepeatedOnce)
{
    const uint32_t handle = feeder();
    // Only the first request is lost. The repeat must equal it byte for byte, sequence number
    // included, so the repeat does not take a new number.
    fault({{"kind", "drop"}, {"match", QJsonObject{{"service", 0x11}}}});
    const int before = sent().size();
    EXPECT_EQ(LogBlackboxData(handle, "abc", 3), 0);
    const QList<QByteArray> packets = sent().mid(before);
    ASSERT_EQ(packets.size(), 2);
    EXPECT_EQ(packets[0], packets[1]);
    EXPECT_EQ(events("connect").size(), 2); // the health-log channel, then its reset
    // With two drops the repeat is lost as well, and the call fails instead of trying a third
    // time.
    fault({{"kind", "drop"}, {"match", QJsonObject{{"service", 0x11}}}, {"count", 2}});
    EXPECT_EQ(LogBlackboxData(handle, "abc", 3), -1);
}

TEST_F(HealthLog, ThreadsShareTheOneChannel)
{
    const uint32_t handle = feeder();
    const int before = sent().size();
    std::vector<std::function<void()>> writers;
    std::atomic<int> failures{0};
    // Four threads with 25 records each give the 100 packets expected below. Failures are counted
    // in an atomic and checked after the threads have ended.
    for (int t = 0; t < 4; ++t)
        writers.push_back([handle, t, &failures] {
            for (int i = 0; i < 25; ++i) {
                const std::string text = "thread " + std::to_string(t) + " record " + std::to_string(i);
                if (LogBlackboxText(handle, text.c_str()) != 0)
                    ++failures;
            }
        });
    vektest::runConcurrently(writers);
    EXPECT_EQ(failures.load(), 0);
    const QList<QByteArray> packets = sent().mid(before);
    ASSERT_EQ(packets.size(), 100);
    std::set<uint16_t> sequences;
    for (const QByteArray &p : packets)
        sequences.insert(u16At(p, 2));
    // A hundred different numbers show that no two threads took the same sequence. The single
    // connect shows that they neither opened channels of their own nor forced a reset.
    EXPECT_EQ(sequences.size(), 100u);
    EXPECT_EQ(events("connect").size(), 1);
}

TEST(HealthLogWithoutModule, EveryRequestFails)
{
    // The channel module is not initialised: no channel, no exchange.
    EXPECT_FALSE(InitBlackboxLibrary());
    // The library can still be called after a failed start: requests answer -1.
    EXPECT_EQ(AllocateBlackboxClass("VEK"), -1);
    uint32_t handle = 0;
    EXPECT_EQ(RegisterBlackboxFeeder("VEK", 1, 0, 10, &handle), -1);
    TerminateBlackboxLibrary();
    // An extra release is refused quietly and the next start begins afresh.
    TerminateBlackboxLibrary();
    EXPECT_FALSE(InitBlackboxLibrary());
    TerminateBlackboxLibrary();
}
