// REST requests over the host channel against the controller simulator
// (journal off). Targets: a 1 MiB reply in BLOB form under 0.3 s on a plain
// channel (security state 3) and under 0.4 s sealed (state 4, the channel
// logged in); the median inline GET at most 1 ms. Compared in the same run with
// bare loops on a plain socket to the device, no library: the packets of one
// 1 MiB GET as the library sent them (recorded once: request BLOB, operation
// 7, the reply's pieces, the deletes) sent again, and the inline GET's one
// operation-7 packet. Sealed packets cannot be sent again (their key is agreed
// per channel), so the sealed figures stand beside the same plain loops.
#include "arosimprocess.h"
#include "blob/blob.h"
#include "channel/pask.h"
#include "commands/paskchannel.h"
#include "redfish/redfishclient.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>

#include "security/security.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kBigRounds = 7;
const int kSmallRounds = 400;
const int kReplyBytes = 1 << 20;

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    vektest::ArosimProcess sim(vektest::benchSimulatorOptions());
    if (!vektest::startBenchSimulator(sim))
        return 1;
    // A resource whose reply text is a little over 1 MiB.
    sim.act(QStringLiteral("rest_put"),
            QJsonObject{{"path", "/redfish/v1/Big/"}, {"doc", QJsonObject{{"Data", QString(kReplyBytes, 'b')}}}});
    sim.act(QStringLiteral("blob_put"), QJsonObject{{"namespace", "tmp"}, {"key", "plain"}, {"size", kReplyBytes}});

    PaskInitialize(nullptr);
    PaskSetSecurityDisabled(); // plain channel, as the session runs it in the Production state
    int rc = 1;
    double big = 0, bareBig = 0, bareGet = 0;
    {
        PaskChannel holder(0);
        redfish::Client client;
        client.UseLocalServer(&holder);
        bool ok = client.Login("admin", "secret") == 0;
        std::vector<double> bigMs, plainMs, getMs, bareMs;
        size_t bigSize = 0;
        const QList<QByteArray> bigPackets = vektest::recordRequests(sim, [&] {
            kivsrv::HttpResponse response;
            return client.Request("GET", "/redfish/v1/Big/", nullptr, nullptr, 0, &response) == 0;
        });
        vektest::PlainChannelSocket plainSocket(sim, 1);
        ok = ok && !bigPackets.isEmpty() && plainSocket.isOpen();
        for (int round = 0; round < kBigRounds && ok; ++round) {
            kivsrv::HttpResponse response;
            QElapsedTimer t;
            t.start();
            ok = client.Request("GET", "/redfish/v1/Big/", nullptr, nullptr, 0, &response) == 0;
            bigMs.push_back(vektest::elapsedMs(t));
            bigSize = response.body.size();
            t.restart();
            ok = ok && plainSocket.exchangeAll(bigPackets);
            plainMs.push_back(vektest::elapsedMs(t));
        }
        // The bare packet: an inline GET of the service root as the client sends it.
        const std::string text =
            "GET /redfish/v1/ HTTP/1.1\r\nOData-Version: 4.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
            "Accept-Encoding: identity\r\nConnection: Keep-Alive\r\nUser-Agent: dodediver/1.8.3.0 (VMware)\r\n\r\n";
        std::vector<uint8_t> request(4016, 0);
        const uint16_t header[4] = {4016, 0, 0x011C, 0};
        std::memcpy(request.data(), header, sizeof header);
        request[8] = 7;
        std::strcpy(reinterpret_cast<char *>(request.data()) + 16, "volatile");
        std::memset(request.data() + 32, 'K', 31);
        const uint32_t length = uint32_t(text.size());
        std::memcpy(request.data() + 64, &length, 4);
        std::memcpy(request.data() + 68, text.data(), text.size());
        uint16_t sequence = 1;
        for (int round = 0; round < kSmallRounds && ok; ++round) {
            kivsrv::HttpResponse response;
            QElapsedTimer t;
            t.start();
            ok = client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response) == 0;
            getMs.push_back(vektest::elapsedMs(t));
            std::memcpy(request.data() + 2, &sequence, 2);
            sequence = sequence == 65534 ? 1 : sequence + 1;
            t.restart();
            ok = ok
                 && plainSocket.exchange(QByteArray::fromRawData(reinterpret_cast<const char *>(request.data()),
                                                                 int(request.size())))
                        > 0;
            bareMs.push_back(vektest::elapsedMs(t));
        }
        if (!ok) {
            std::fprintf(stderr, "a request failed (last error %d, channel status %u)\n", client.LastError(),
                         holder.LastStatus());
        } else {
            big = vektest::median(bigMs);
            bareBig = vektest::median(plainMs);
            const double get = vektest::median(getMs);
            bareGet = vektest::median(bareMs);
            std::printf("REST over the host channel to the simulator (state 3, plain channel), median\n");
            std::printf("  %zu-byte reply in BLOB form:    %8.1f ms (target < 300 ms)%s, %.2fx the plain socket "
                        "loop of its %d packets (%.1f ms)\n",
                        bigSize, big, vektest::missedUnless(big < 300), big / bareBig, int(bigPackets.size()),
                        bareBig);
            std::printf("  inline GET of the service root:  %8.3f ms (target <= 1 ms)%s, %.2fx the plain socket "
                        "loop of its packet (%.3f ms), %d rounds\n",
                        get, vektest::missedUnless(get <= 1.0), get / bareGet, bareGet, kSmallRounds);
            rc = 0;
        }
        client.Logout();
    }
    PaskTerminate();
    sim.stop();
    if (rc != 0)
        return rc;

    // The same 1 MiB reply on a sealed channel of a high-security controller.
    vektest::ArosimProcess secured(vektest::benchSimulatorOptions(4));
    if (!vektest::startBenchSimulator(secured))
        return 1;
    secured.act(QStringLiteral("security"),
                QJsonObject{{"users", QJsonObject{{"admin", QJsonObject{{"password", "secret"}, {"privileges", 0x1FF}}}}}});
    secured.act(QStringLiteral("rest_put"),
                QJsonObject{{"path", "/redfish/v1/Big/"}, {"doc", QJsonObject{{"Data", QString(kReplyBytes, 'b')}}}});
    rc = 1;
    {
        redfish::Client client("pask:");
        bool ok = client.Login("admin", "secret") == 0;
        std::vector<double> sealedMs, getMs;
        for (int round = 0; round < kBigRounds && ok; ++round) {
            kivsrv::HttpResponse response;
            QElapsedTimer t;
            t.start();
            ok = client.Request("GET", "/redfish/v1/Big/", nullptr, nullptr, 0, &response) == 0 &&
                 response.body.size() > size_t(kReplyBytes);
            sealedMs.push_back(vektest::elapsedMs(t));
        }
        for (int round = 0; round < kSmallRounds && ok; ++round) {
            kivsrv::HttpResponse response;
            QElapsedTimer t;
            t.start();
            ok = client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response) == 0;
            getMs.push_back(vektest::elapsedMs(t));
        }
        if (!ok) {
            std::fprintf(stderr, "a sealed request failed (last error %d)\n", client.LastError());
        } else {
            const double sealed = vektest::median(sealedMs), get = vektest::median(getMs);
            std::printf("REST over a sealed host channel (state 4, channel log-in), median; sealed packets have no "
                        "plain counterpart, so beside the state-3 plain loops\n");
            std::printf("  1 MiB reply in BLOB form:        %8.1f ms (target < 400 ms)%s, %.2fx the plain loop\n",
                        sealed, vektest::missedUnless(sealed < 400), sealed / bareBig);
            std::printf("  inline GET of the service root:  %8.3f ms, %.2fx the plain loop\n", get, get / bareGet);
            rc = 0;
        }
    }
    secured.stop();
    return rc;
}
