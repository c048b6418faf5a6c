// The TLS socket against the simulator and against bare listeners: peer
// verification by chain and by name or address, the server name, TLS by port,
// line reads in pieces and the connect checks.
#include "arosimprocess.h"
#include "crypto/crypto.h"
#include "support/result.h"
#include "tls/netsocket.h"
#include "tlstesthelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace kivsrv;
using vektest::ArosimProcess;

namespace {

using NetSocketSim = vektest::HttpsSimTest;

} // namespace

// Each case sets up a trust file and a server certificate, connects by name or address, then
// compares both ends: the client's result code and open state, and the handshake the simulator
// journalled. A refused certificate must leave the socket closed as well as answer an error.
TEST_F(NetSocketSim, TheServerCertificateMustChainToTheTrustAndNameTheHost)
{
    struct Case
    {
        const char *trust;       // made /etc/aro-ca.pem
        const char *certificate; // the simulator's
        const char *host;
        int expected;
        const char *sni; // null: none sent
    };
    // The first two cases show that one certificate serves both the name and the address. The last
    // two keep the trusted CA and change the certificate, and expect the same code as a wrong or
    // absent trust.
    const std::vector<Case> cases = {
        {"ca.pem", "server-localhost", "localhost", ResultOk, "localhost"},
        {"ca.pem", "server-localhost", "127.0.0.1", ResultOk, nullptr},
        {"default-issuer.pem", "server-localhost", "localhost", ResultUntrustedChain, "localhost"},
        {nullptr, "server-localhost", "127.0.0.1", ResultUntrustedChain, nullptr},
        {"ca.pem", "controller", "localhost", ResultUntrustedChain, "localhost"},
        {"ca.pem", "controller", "127.0.0.1", ResultUntrustedChain, nullptr},
    };
    // Journal entries seen up to the previous case. Without this count a case could take an
    // earlier handshake for its own.
    int tlsSeen = 0;
    for (const Case &c : cases) {
        // Released at the end of each round, before the next case sets up its own trust; a null
        // name installs nothing.
        std::unique_ptr<vektest::ScopedControllerCa> trust;
        if (c.trust)
            trust.reset(new vektest::ScopedControllerCa(QString::fromLatin1(c.trust)));
        ASSERT_TRUE(sim->act(QStringLiteral("https"), {{"certificate", c.certificate}}));
        auto socket = NetSocket::Create();
        EXPECT_EQ(socket->Connect(c.host, port, true, nullptr), c.expected) << c.certificate << " " << c.host;
        EXPECT_EQ(socket->IsOpen(), c.expected == ResultOk) << c.certificate << " " << c.host;
        socket->Close();
        // The server side journals the name it was sent (or none).
        QList<QJsonObject> seen;
        // The simulator journals on its own time, so the entry may come after Connect has
        // returned. The loop waits for one more entry than before, at most 100 times 10 ms, and
        // counts failed handshakes too because half of the cases and more end that way.
        for (int i = 0; i < 100 && seen.size() <= tlsSeen; ++i) {
            seen = sim->journal(QStringLiteral("tls")) + sim->journal(QStringLiteral("tls-failed"));
            if (seen.size() <= tlsSeen)
                usleep(10000);
        }
        tlsSeen = seen.size();
        if (c.expected == ResultOk) {
            const QJsonObject last = sim->journal(QStringLiteral("tls")).last();
            if (c.sni)
                EXPECT_EQ(last.value(QStringLiteral("sni")).toString(), QString::fromLatin1(c.sni));
            else
                EXPECT_TRUE(last.value(QStringLiteral("sni")).isNull()) << c.host;
        }
    }
}

// The reply is one line longer than a piece, one short line and a tail without a line feed, so a
// single connection covers the split, the small buffer and the end of the stream.
TEST_F(NetSocketSim, LongLinesComeInPiecesAndReadsStopAtTheEnd)
{
    vektest::ScopedControllerCa trust;
    const std::string line(5000, 'L');
    ASSERT_TRUE(sim->act(QStringLiteral("http_reply"),
                         {{"raw", QString::fromStdString(line + "\nshort\nabc")}, {"then", "close"}}));
    auto socket = NetSocket::Create();
    ASSERT_EQ(socket->Connect("localhost", port, true, nullptr), ResultOk);
    // A second Connect on an open socket is refused and must leave the connection usable, which
    // the request sent next relies on.
    EXPECT_EQ(socket->Connect("localhost", port, true, nullptr), ResultInvalidOperation);
    ASSERT_EQ(socket->WriteString("GET /raw HTTP/1.1\r\nHost: localhost\r\n\r\n"), ResultOk);
    ASSERT_EQ(socket->Flush(), ResultOk);
    CountedString piece;
    ASSERT_EQ(socket->ReadLine(&piece), ResultOk);
    // The 5000 letters come as 4095 and then the remaining 905 with the line feed, so a caller
    // knows a line is complete by its line feed.
    EXPECT_EQ(piece.size(), 4095u);
    ASSERT_EQ(socket->ReadLine(&piece), ResultOk);
    EXPECT_EQ(std::string(piece.c_str()), std::string(905, 'L') + "\n");
    char small[4];
    size_t n = 0;
    // Four bytes hold three characters and the terminating zero, so "short\n" arrives as "sho" and
    // "rt\n".
    ASSERT_EQ(socket->ReadLine(small, sizeof small, &n), ResultOk);
    EXPECT_STREQ(small, "sho");
    ASSERT_EQ(socket->ReadLine(small, sizeof small, &n), ResultOk);
    EXPECT_STREQ(small, "rt\n");
    char rest[16];
    // Read does not stop at lines and its count gives the length, so the string is built from n
    // and not from a terminator.
    ASSERT_EQ(socket->Read(rest, sizeof rest, &n), ResultOk);
    EXPECT_EQ(std::string(rest, n), "abc");
    // The end of the stream is ResultOk with an empty piece, not an error. A blank line would
    // differ by still carrying its line feed.
    ASSERT_EQ(socket->ReadLine(&piece), ResultOk);
    EXPECT_TRUE(piece.empty());
}

TEST(NetSocket, ConnectChecksItsArguments)
{
    // The tests without the simulator fixture initialise the crypto library themselves before they
    // create a socket.
    ASSERT_EQ(crypto::EnsureInitialized(), 0);
    auto socket = NetSocket::Create();
    EXPECT_EQ(socket->Connect("", 443, true, nullptr), ResultInvalidParameter);
    EXPECT_EQ(socket->Connect("localhost", 0, true, nullptr), ResultInvalidParameter);
    EXPECT_EQ(socket->Connect(nullptr, 443, false, nullptr), ResultInvalidParameter);
    size_t n = 0;
    char buffer[8];
    // The refused connects above must leave the socket unconnected, so reading and writing answer
    // ResultNotConnected.
    EXPECT_EQ(socket->Read(buffer, sizeof buffer, &n), ResultNotConnected);
    EXPECT_EQ(socket->Write("x", 1), ResultNotConnected);
    EXPECT_FALSE(socket->IsOpen());
}

namespace {

bool bringUpLoopback(std::string *failure)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "lo");
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        *failure = std::string("loopback up: ") + std::strerror(errno);
    return ok;
}

// Returns a listening descriptor on the loopback address that the caller must close, or -1 with
// nothing left open.
int listenOn(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    // Port 8443 is taken twice in a row, and a closed connection of the first round may still
    // linger there; without this option the second bind could fail.
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// What the listener received first from one connection (up to 16 bytes); the
// connection is closed then, so a client waiting for an answer to its hello
// fails at once.
std::string firstBytes(int listener)
{
    // The ten seconds bound the wait for a client. The text returned on a timeout fails both of
    // the caller's checks: it is not empty and does not begin like a hello.
    struct pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1)
        return "no connection";
    const int peer = ::accept(listener, nullptr, nullptr);
    std::string bytes;
    struct pollfd q = {peer, POLLIN, 0};
    // A plain client sends nothing on its own, so 300 ms of silence counts as an empty answer.
    if (::poll(&q, 1, 300) == 1) {
        char buffer[16];
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n > 0)
            bytes.assign(buffer, size_t(n));
    }
    ::close(peer);
    return bytes;
}

// In a network namespace of this thread's own, so port 443 is free to take.
std::string portsInPrivateNetwork()
{
    // Unsharing moves just the calling thread, which is why the test runs this function on a
    // worker thread; the rest of the process keeps its network.
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    std::string failure;
    if (!bringUpLoopback(&failure))
        return failure;
    struct Case
    {
        uint16_t port;
        bool askTls;
        bool expectHello;
    };
    for (const Case c : {Case{443, false, true}, Case{8443, false, false}, Case{8443, true, true}}) {
        const int listener = listenOn(c.port);
        if (listener < 0)
            return "listen on " + std::to_string(c.port) + ": " + std::strerror(errno);
        auto socket = NetSocket::Create();
        // The listener reads beside the connect, so the connect's own bound
        // (which also covers loading the trust store, slow in an instrumented
        // build) is never what ends the exchange.
        std::string bytes;
        std::thread reader([&bytes, listener] { bytes = firstBytes(listener); });
        // Where a hello is expected the reader hangs up without answering it, so the right outcome
        // is ResultCannotConnect and not ResultOk.
        const int rc = socket->Connect("127.0.0.1", c.port, c.askTls, nullptr);
        reader.join();
        ::close(listener);
        const std::string where = " (port " + std::to_string(c.port) + (c.askTls ? ", asked)" : ")");
        if (c.expectHello) {
            if (rc != ResultCannotConnect)
                return "connect answered " + std::to_string(rc) + where;
            // A TLS handshake record starts with type 0x16 and major version 0x03.
            if (bytes.size() < 3 || bytes[0] != 0x16 || bytes[1] != 0x03)
                return "no TLS hello" + where;
        } else {
            if (rc != ResultOk)
                return "plain connect answered " + std::to_string(rc) + where;
            if (!bytes.empty())
                return "plain connection sent bytes" + where;
        }
    }
    return std::string();
}

} // namespace

TEST(NetSocketPorts, Port443SpeaksTlsUnaskedAnd8443OnlyWhenAsked)
{
    ASSERT_EQ(crypto::EnsureInitialized(), 0);
    std::string failure;
    // The failure comes back as text and is checked on the main thread after the join; an empty
    // text means that every port behaved.
    std::thread worker([&failure] { failure = portsInPrivateNetwork(); });
    worker.join();
    EXPECT_EQ(failure, "");
}

TEST_F(NetSocketSim, WritesToAServerThatHasGoneFail)
{
    vektest::ScopedControllerCa trust;
    auto socket = NetSocket::Create();
    ASSERT_EQ(socket->Connect("localhost", port, true, nullptr), ResultOk);
    QJsonObject dropped;
    // The client may finish connecting before the simulator has the connection on its books, so
    // the drop is repeated until it reports one, for at most about a second.
    for (int i = 0; i < 100 && dropped.value(QStringLiteral("dropped")).toInt() == 0; ++i) {
        dropped = sim->control({{"action", "http_drop"}});
        if (dropped.value(QStringLiteral("dropped")).toInt() == 0)
            usleep(10000);
    }
    ASSERT_EQ(dropped.value(QStringLiteral("dropped")).toInt(), 1);
    // Reset or broken pipe, whichever the kernel reports first: a failure,
    // never a signal that ends the process.
    const std::string block(65536, 'w');
    int rc = ResultOk;
    // The first writes can succeed because the kernel merely buffers them. Writing goes on, with a
    // pause for the reset to arrive, until one fails.
    for (int i = 0; i < 200 && rc == ResultOk; ++i) {
        rc = socket->Write(block.data(), block.size());
        if (rc == ResultOk)
            rc = socket->Flush();
        usleep(1000);
    }
    EXPECT_EQ(rc, ResultIoError);
    socket->Close();
    EXPECT_FALSE(socket->IsOpen());
}
