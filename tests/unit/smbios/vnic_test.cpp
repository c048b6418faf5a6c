// The controller's virtual NIC from fixture tables at the SMBIOS device path:
// the host interface structure and its Redfish-over-IP record, malformed
// records, and the connection probe against loopback listeners of the test.
#include "smbios/vnic.h"

#include "smbiosfixture.h"
#include "support/debuglog.h"
#include "support/result.h"
#include "testhelpers.h"

#include <QElapsedTimer>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using smbiostest::bytes;
using smbiostest::le16;
using smbiostest::Record;
using smbiostest::Table;
using smbiostest::hostInterface;
using smbiostest::protocol;

namespace {

// A TCP listener on 127.0.0.1 (port 0: one the kernel picks).
class Listener
{
public:
    // On failure the object stays usable but ok() is false and port() is 0, so callers assert ok()
    // before using the port.
    explicit Listener(uint16_t port = 0, int backlog = 16)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Lets a later listener bind a port again while old connections on it are still in
        // TIME_WAIT.
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Passed by value to bind, then by address to getsockname, which replaces port 0 in the
        // address with the port the kernel picked.
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    // Resetting the descriptor makes a second call harmless, so closing early and then running the
    // destructor does not close a number that may have been reused. Inside the class, the system
    // call needs the leading "::" because this method hides it.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool ok() const { return m_fd >= 0; }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Each case installs a table and asks Aro::VNIC about it. The log goes to a file so that cases can
// also check which reason was reported.
class VnicTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(smbiostest::deviceOnPrivateTmpfs()) << "no private tmpfs over /vmfs";
        ::unsetenv("BRELDEBUGLOG");
        ::unsetenv("BRELDEBUGLEVEL");
        log = "/tmp/vnic-debug.log";
        kivsrv::DebugLogOpen(nullptr, log.c_str(), nullptr);
        // Keeps a failing probe short; the default wait is 10 seconds.
        Aro::VNIC::SetProbeTimeoutMs(2000);
    }
    // The case-state guard forgets the table and the interface after each case.
    void TearDown() override { kivsrv::DebugLogClose(); }
    // Puts the host interface, type 42, behind an unrelated structure, so it has to be found by
    // type. It only replaces the device: a table already loaded by the shared reader stays until
    // Unload().
    void install(const std::string &structure)
    {
        ASSERT_TRUE(smbiostest::writeDevice(Table().add(1, 1, bytes({0})).add(42, 0x2A00, structure)));
    }
    std::string logText() const { return vektest::readFile(QString::fromStdString(log)).toStdString(); }

    std::string log;
};

} // namespace

TEST_F(VnicTest, RedfishRecordOnALoopbackListener)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    Record r;
    r.port = listener.port();
    install(hostInterface({protocol(4, r.data())}));

    EXPECT_TRUE(Aro::VNIC::Exists());
    EXPECT_EQ(Aro::VNIC::GetPort(), listener.port());
    EXPECT_STREQ(Aro::VNIC::GetServiceAddress().c_str(), "127.0.0.1");
    EXPECT_STREQ(Aro::VNIC::GetHostAddress().c_str(), "169.254.0.2");
    EXPECT_STREQ(Aro::VNIC::GetServiceHostName().c_str(), "bmc.local");
    EXPECT_TRUE(Aro::VNIC::ReadyToUse(false));
    EXPECT_EQ(Aro::VNIC::GetStatus(), kivsrv::ResultOk);
    EXPECT_STREQ(Aro::VNIC::Refresh().c_str(), "");
    const std::string text = logText();
    EXPECT_NE(text.find("Aro::VNIC::ReadyToUse: Checking VNIC\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Aro::VNIC::ReadyToUse: VNIC is ready\n"), std::string::npos) << text;

    // Found once: the table going away changes nothing for this process.
    smbiostest::removeDevice();
    // With the reader emptied and the device gone, the answers below can only come from what
    // Aro::VNIC kept itself.
    kivsrv::GetSmbiosReader().Unload();
    EXPECT_TRUE(Aro::VNIC::Exists());
    EXPECT_EQ(Aro::VNIC::GetPort(), listener.port());
}

TEST_F(VnicTest, PortZeroProbes443)
{
    Record r;
    r.port = 0;
    install(hostInterface({protocol(4, r.data())}));
    // Port 443 is fixed, so a service already listening there would spoil the first check. The
    // private network keeps the host's services out of the way.
    const std::string error = vektest::runInPrivateNetwork([] {
        EXPECT_EQ(Aro::VNIC::GetPort(), 0);
        EXPECT_FALSE(Aro::VNIC::ReadyToUse(true)) << "nothing listens on 443 yet";
        Listener https(443);
        ASSERT_TRUE(https.ok());
        // The probe is forced because the failed answer from before the listener existed would
        // otherwise be returned again.
        EXPECT_TRUE(Aro::VNIC::ReadyToUse(true));
        EXPECT_EQ(Aro::VNIC::GetPort(), 0) << "the stored port, not the probed one";
    });
    EXPECT_EQ(error, "");
}

TEST_F(VnicTest, AClosedPortAnswersFalseUntilAForcedProbe)
{
    uint16_t port = 0;
    {
        // Borrows a port from the kernel and gives it back at the end of the block, which leaves a
        // port number that refuses connections.
        Listener gone;
        ASSERT_TRUE(gone.ok());
        port = gone.port();
    }
    Record r;
    r.port = port;
    install(hostInterface({protocol(4, r.data())}));
    EXPECT_FALSE(Aro::VNIC::ReadyToUse(false));
    EXPECT_NE(logText().find("Aro::VNIC::ReadyToUse: Can't connect using VNIC!\n"), std::string::npos);
    // An interface that is described but cannot be reached gives ResultNotSupported; one that is
    // not found gives ResultNotFound.
    EXPECT_EQ(Aro::VNIC::GetStatus(), kivsrv::ResultNotSupported);

    Listener back(port);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(Aro::VNIC::ReadyToUse(false)) << "the kept answer, no new probe";
    EXPECT_TRUE(Aro::VNIC::ReadyToUse(true));
    // The forced probe replaced the kept answer, so the unforced call now says true as well.
    EXPECT_TRUE(Aro::VNIC::ReadyToUse(false));
}

TEST_F(VnicTest, AnAddressThatNeverAnswersTimesOut)
{
    // A listener whose queue is full drops further connection requests, so a
    // connect neither succeeds nor fails: only the wait ends it.
    Listener full(0, 0);
    ASSERT_TRUE(full.ok());
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects made once the queue is full would otherwise hang the
        // test itself.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(full.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // The descriptors stay open until the probe has finished; closing them sooner could make
        // room in the queue.
        fillers.push_back(fd);
    }
    ::usleep(50 * 1000);
    Record r;
    r.port = full.port();
    install(hostInterface({protocol(4, r.data())}));
    Aro::VNIC::SetProbeTimeoutMs(200);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(Aro::VNIC::ReadyToUse(true));
    // The lower bound shows that the probe waited instead of being refused at once. It is below
    // the 200 ms timeout to leave room for timer rounding.
    EXPECT_GE(timer.elapsed(), 150);
    for (int fd : fillers)
        ::close(fd);
}

TEST_F(VnicTest, IPv6OnlyRecordIsNoInterface)
{
    Record v6;
    v6.serviceFormat = 2;
    // The sixteen bytes of ::1. Format 2 marks the address as IPv6, which is passed over even
    // though the record is otherwise well formed.
    v6.serviceAddress = std::string(15, '\0') + bytes({1});
    install(hostInterface({protocol(4, v6.data())}));
    EXPECT_FALSE(Aro::VNIC::Exists());
    EXPECT_NE(logText().find("Aro::VNIC::Exists: No IPv4 protocol\n"), std::string::npos) << logText();
    EXPECT_EQ(Aro::VNIC::GetPort(), 443);
    EXPECT_STREQ(Aro::VNIC::GetServiceAddress().c_str(), "");
    EXPECT_FALSE(Aro::VNIC::ReadyToUse(false));
    EXPECT_EQ(Aro::VNIC::GetStatus(), kivsrv::ResultNotFound);

    // With an IPv4 record after it, that one is taken; a failed search is
    // repeated on the next call.
    Record v4;
    // Differs from 443, the port reported when no interface is found, so the last check proves
    // that this record was read.
    v4.port = 8443;
    // The usable record comes third, so the search has to step over an IPv6 record and one of
    // another protocol type, using each record's length.
    install(hostInterface({protocol(4, v6.data()), protocol(2, "xyz"), protocol(4, v4.data())}));
    kivsrv::GetSmbiosReader().Unload();
    EXPECT_TRUE(Aro::VNIC::Exists());
    EXPECT_EQ(Aro::VNIC::GetPort(), 8443);
}

// Without an interface the port still reads 443 while the texts are empty, so the port alone does
// not tell whether one exists.
TEST_F(VnicTest, WithoutATableThereIsNoInterface)
{
    EXPECT_FALSE(Aro::VNIC::Exists());
    EXPECT_EQ(Aro::VNIC::GetPort(), 443);
    EXPECT_STREQ(Aro::VNIC::GetServiceAddress().c_str(), "");
    EXPECT_STREQ(Aro::VNIC::GetHostAddress().c_str(), "");
    EXPECT_STREQ(Aro::VNIC::GetServiceHostName().c_str(), "");
    EXPECT_FALSE(Aro::VNIC::ReadyToUse(true));
    EXPECT_EQ(Aro::VNIC::GetStatus(), kivsrv::ResultNotFound);
}

TEST_F(VnicTest, MalformedStructuresAreNoInterface)
{
    Record r;
    const std::string good = protocol(4, r.data());
    Record shortRecord;
    shortRecord.hostName = "";
    shortRecord.dataLength = 91; // one byte short of the smallest record
    // Each row breaks one condition for accepting the interface. In the row cut by the structure's
    // end, 12 bytes come before the record and 2 are its header, so the 95 bytes kept hold 81 of
    // its 100 data bytes.
    struct Case
    {
        const char *what;
        std::string structure;
    } cases[] = {
        {"other interface type", hostInterface({good}, 0x41)},
        {"interface data of 7 bytes", hostInterface({good}, 0x40, bytes({2, 0, 0, 0, 0, 0, 0}))},
        {"device type 3", hostInterface({good}, 0x40, bytes({3, 0, 0, 0, 0, 0, 0, 0}))},
        {"no records", hostInterface({})},
        {"record shorter than 92 bytes", hostInterface({protocol(4, shortRecord.data())})},
        // The record claims more data than the structure holds.
        {"record past the structure", hostInterface({bytes({4, 200}) + r.data()})},
        {"record cut by the structure's end", hostInterface({good}).substr(0, 13 + 2 + 80)},
        {"interface data past the structure", bytes({0x40, 200, 2})},
        {"structure ends after the type", bytes({0x40})},
    };
    for (const Case &c : cases) {
        install(c.structure);
        // Drops the previous row's table. No Forget() is needed as long as the rows fail, because
        // only a found interface is kept.
        kivsrv::GetSmbiosReader().Unload();
        EXPECT_FALSE(Aro::VNIC::Exists()) << c.what;
        EXPECT_EQ(Aro::VNIC::GetPort(), 443) << c.what;
    }
}

TEST_F(VnicTest, HostNameStaysInsideItsRecord)
{
    Record r;
    r.hostName = "bmc";
    // The record holds 94 data bytes, so just 3 remain for the name at offset 91. The record of
    // 'Z' bytes directly behind it would show up in the name if the claimed 200 were followed.
    r.hostNameLength = 200; // claims more than the record holds
    install(hostInterface({protocol(4, r.data()), protocol(0x40, std::string(120, 'Z'))}));
    ASSERT_TRUE(Aro::VNIC::Exists());
    EXPECT_STREQ(Aro::VNIC::GetServiceHostName().c_str(), "bmc");

    // The interface found above would be kept, so both it and the loaded table must go before the
    // second table can be seen.
    Aro::VNIC::Forget();
    kivsrv::GetSmbiosReader().Unload();
    Record padded;
    // The explicit length keeps the two zero bytes, so the record states a name length of 5 for a
    // name of 3 characters.
    padded.hostName = std::string("bmc\0\0", 5);
    install(hostInterface({protocol(4, padded.data())}));
    ASSERT_TRUE(Aro::VNIC::Exists());
    EXPECT_STREQ(Aro::VNIC::GetServiceHostName().c_str(), "bmc") << "a stored terminator ends the name";
}

// Uses plain TEST because the VnicTest fixture sets the timeout to 2000 ms.
TEST(VnicDefaultsTest, TheProbeWaitsTenSeconds)
{
    EXPECT_EQ(Aro::VNIC::ProbeTimeoutMs(), 10000);
}

// Format 1 reads the first 4 of the 16 bytes as IPv4, and format 2 reads all 16 as IPv6 with runs
// of zeros shortened. An unknown format or a null address gives an empty string.
TEST(FormatIpAddressTest, ByFormat)
{
    const uint8_t v4[16] = {192, 168, 0, 120};
    const uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t link6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a};
    EXPECT_STREQ(kivsrv::FormatIpAddress(1, v4).c_str(), "192.168.0.120");
    EXPECT_STREQ(kivsrv::FormatIpAddress(2, loopback6).c_str(), "::1");
    EXPECT_STREQ(kivsrv::FormatIpAddress(2, link6).c_str(), "fe80::2a");
    EXPECT_STREQ(kivsrv::FormatIpAddress(0, v4).c_str(), "");
    EXPECT_STREQ(kivsrv::FormatIpAddress(3, v4).c_str(), "");
    EXPECT_STREQ(kivsrv::FormatIpAddress(1, nullptr).c_str(), "");
}
