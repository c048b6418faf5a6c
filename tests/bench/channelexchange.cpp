// Exchanges per second over the host channel: 4016-byte requests with
// 4096-byte replies. Targets: at least 30,000/s against an in-process
// SOCK_SEQPACKET echo and at least 2,000/s against the controller simulator
// with its journal on. The bare loop (send and receive on a socket pair, no
// library) shows what the socket itself costs on this machine.
#include "arosimprocess.h"
#include "channel/pask.h"
#include "channel/zuvci.h"
#include "security/security.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Both sizes must fit in 16 bits, because request() and echoLoop() write them into uint16_t header
// fields.
constexpr int kRequest = 4016;
constexpr int kReply = 4096;
constexpr uint16_t kEcho = 0x7E01;

// Here ns is the time of all count exchanges together: 50000 exchanges in 1e9 ns print as 50000 /s
// and 20.0 us each.
void report(const char *what, int count, qint64 ns)
{
    std::printf("%-52s %8d exchanges  %10.0f /s  %8.1f us each\n", what, count, count / (ns / 1e9),
                ns / 1000.0 / count);
}

// The first ten bytes are five 16-bit fields in host byte order: packet length, sequence, command,
// zero and the reply size wanted. The other bytes keep the 0x5A fill.
std::vector<uint8_t> request(uint16_t sequence)
{
    std::vector<uint8_t> p(kRequest, 0x5A);
    const uint16_t fields[5] = {kRequest, sequence, kEcho, 0, kReply};
    std::memcpy(p.data(), fields, sizeof fields);
    return p;
}

// Answers every packet with 4096 bytes that carry the request's header fields.
void echoLoop(int fd, std::atomic<bool> *stop)
{
    std::vector<uint8_t> in(kReply + 64), out(kReply, 0xA5);
    // The flag is looked at only between packets. A thread waiting in recv leaves when the other
    // end closes and recv returns 0, so callers must close their end as well as set the flag.
    while (!stop->load()) {
        const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n <= 0)
            break;
        // The request's length comes along with its sequence and command, so it has to be
        // overwritten afterwards: 4016 becomes 4096, the size really sent.
        std::memcpy(out.data(), in.data(), 8);
        const uint16_t length = kReply;
        std::memcpy(out.data(), &length, 2);
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0)
            break;
    }
    ::close(fd);
}

double bareLoop(int count)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return 0;
    std::atomic<bool> stop{false};
    // The echo thread owns sv[1] and closes it on leaving; this function closes only sv[0].
    std::thread echo(echoLoop, sv[1], &stop);
    std::vector<uint8_t> req = request(1), reply(kReply);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i) {
        ::send(sv[0], req.data(), req.size(), MSG_NOSIGNAL);
        ::recv(sv[0], reply.data(), reply.size(), 0);
    }
    const qint64 ns = t.nsecsElapsed();
    // The join has to come after the close of sv[0]: the thread is normally blocked in recv, and
    // the flag alone would not wake it.
    stop = true;
    ::close(sv[0]);
    echo.join();
    report("bare send/recv on a SEQPACKET socket pair", count, ns);
    return count / (ns / 1e9);
}

int listenAt(const std::string &path)
{
    // A socket file left at this path would make bind fail, so it is removed once the directory
    // exists.
    QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        std::perror("bind");
        return -1;
    }
    return fd;
}

// Returns exchanges per second. Failed exchanges are reported but still count in the rate, so a
// rate printed with failures is no measure of good exchanges.
double exchanges(HCHANNEL ch, int count, const char *what)
{
    std::vector<uint8_t> reply(kReply);
    QElapsedTimer t;
    t.start();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // Sequence numbers run from 1 to 65000 and start again, never 0: i = 64999 gives 65000, i
        // = 65000 gives 1. The packet is built inside the timed span, while bareLoop() reuses one.
        std::vector<uint8_t> req = request(uint16_t(i % 65000 + 1));
        if (PaskPacketExchange(ch, req.data(), reply.data(), kReply) != PASK_SUCCESS)
            ++failed;
    }
    const qint64 ns = t.nsecsElapsed();
    report(what, count, ns);
    if (failed)
        std::printf("  %d exchanges failed\n", failed);
    return count / (ns / 1e9);
}

// Exchanges on one plain channel after a warm-up; sealed ones are measured apart.
double channelRate(int warmUp, int count, const char *what)
{
    PaskInitialize(nullptr);
    PaskSetSecurityDisabled();
    HCHANNEL ch = nullptr;
    PaskCreate(&ch);
    // Runs on the same channel as the timed exchanges, so the cost of the first ones stays out of
    // the returned rate.
    exchanges(ch, warmUp, "(warm-up)");
    const double rate = exchanges(ch, count, what);
    PaskClose(ch);
    PaskTerminate();
    return rate;
}

double inProcessEcho(int count)
{
    const std::string path = "/vmfs/devices/char/vmkdriver/kivaro-d0ccb0";
    // The socket listens before the channel is created, so a connection can queue even if the
    // server thread has not reached accept yet. Only one connection is accepted.
    const int listener = listenAt(path);
    if (listener < 0)
        return 0;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0)
            echoLoop(fd, &stop);
    });
    const double rate = channelRate(200, count, "PaskPacketExchange, in-process SEQPACKET echo");
    // The join relies on channelRate() having closed its channel, since the echo may be waiting in
    // recv.
    stop = true;
    server.join();
    ::close(listener);
    ::unlink(path.c_str());
    return rate;
}

double simulator(int count)
{
    vektest::ArosimProcess sim;
    if (!vektest::startBenchSimulator(sim))
        return 0;
    const double rate = channelRate(100, count, "PaskPacketExchange, simulator with its journal on");
    std::printf("  journal: %d records\n", sim.journal().size());
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    // Must succeed first, as inProcessEcho() creates and unlinks a socket under an absolute /vmfs
    // path.
    if (!vektest::enterBenchNamespace())
        return 1;
    QCoreApplication app(argc, argv);
    // An argument that is not a number reads as 0 and becomes 100, which still leaves the
    // simulator 20 exchanges.
    const int count = argc > 1 ? std::max(100, atoi(argv[1])) : 50000;
    std::vector<double> bare, lib, sim;
    // The three kinds take turns, so a slow spell of the machine does not fall on one alone. The
    // simulator gets a fifth of the count because it is far slower: 10000 by default, 5 s at its
    // target rate.
    for (int round = 0; round < 3; ++round) {
        bare.push_back(bareLoop(count));
        lib.push_back(inProcessEcho(count));
        sim.push_back(simulator(count / 5));
    }
    const double b = vektest::median(bare), l = vektest::median(lib), s = vektest::median(sim);
    std::printf("median: bare socket pair %.0f/s\n", b);
    std::printf("  library over in-process echo %.0f/s (target >= 30000)%s, %.2fx the bare loop's rate\n", l,
                vektest::missedUnless(l >= 30000), l / b);
    std::printf("  library over the simulator (journal on) %.0f/s (target >= 2000)%s, %.2fx the bare loop's rate "
                "(the simulator's Python and journal are most of the difference)\n",
                s, vektest::missedUnless(s >= 2000), s / b);
    // A missed target shows only in the printed text; the exit status stays 0.
    return 0;
}
