// HTTP client figures against the controller simulator's HTTPS side, each
// beside curl doing the same work with the same trust in the same run: the
// library trusts the system's CA bundle and the controller CA file, so curl
// gets one file holding both.
// - keep-alive GETs of a 1 KiB document over one TLS connection, the connect
//   and handshake inside the time as they are in curl's (target at least
//   1,000/s);
// - GETs of the same document each on a new connection (connect, full
//   handshake, GET, close; curl with "Connection: close" and no TLS session
//   reuse, as the library does not resume sessions);
// - the read of a 16 MiB chunked body (64 KiB chunks; target at least
//   100 MB/s), and the same reply from memory (the reply reader alone: no
//   plain tool reads HTTP from memory, so it has no counterpart and shows the
//   reader's ceiling).
#include "arosimprocess.h"
#include "crypto/crypto.h"
#include "http/httpclient.h"
#include "memorysocket.h"
#include "testhelpers.h"
#include "tlstesthelpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace kivsrv;

namespace {

constexpr int kMiB = 1 << 20;

std::string urlOf(int port, const char *path)
{
    return "https://localhost:" + std::to_string(port) + path;
}

// The system's CA bundle followed by the test CA (installed as the
// controller CA file), in the benchmark's private /tmp.
QString sameTrust()
{
    static QString path;
    if (path.isEmpty()) {
        path = QStringLiteral("/tmp/bench-httpclient-trust.pem");
        vektest::writeFile(path, vektest::readFile(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"))
                                     + vektest::readFile(vektest::testPkiFile("ca.pem")));
    }
    return path;
}

using vektest::httpGet;
using vektest::openUrl;

double keepAliveGets(int port, int count)
{
    // The connection and its handshake count, as they do in curl's time.
    QElapsedTimer t;
    t.start();
    HttpClient client;
    if (!openUrl(client, urlOf(port, "/")))
        return 0;
    HttpResponse response;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        if (httpGet(client, "/bench/1k", &response) != ResultOk || response.body.size() != 1024)
            ++failed;
    }
    const double rate = count / (t.nsecsElapsed() / 1e9);
    std::printf("%-56s %6d GETs %9.0f /s%s\n", "HttpClient keep-alive GET of 1 KiB", count, rate,
                failed ? "  (some failed)" : "");
    return rate;
}

// curl fetching the URL `count` times in one process: over one connection, or
// each on a new one ("Connection: close", no TLS session reuse).
double curlGets(int port, int count, bool newConnections)
{
    QStringList args{"-s", "--cacert", sameTrust(), "-o", "/dev/null"};
    if (newConnections)
        args << "--no-sessionid" << "-H" << "Connection: close";
    const QString url = QString::fromStdString(urlOf(port, "/bench/1k"));
    for (int i = 0; i < count; ++i)
        args << url;
    QElapsedTimer t;
    t.start();
    const int rc = vektest::runProgram("curl", args);
    const double rate = count / (t.nsecsElapsed() / 1e9);
    std::printf("%-56s %6d GETs %9.0f /s%s\n",
                newConnections ? "curl, same URL, a new connection each" : "curl, same URL repeated over one connection",
                count, rate, rc == 0 ? "" : "  (curl failed)");
    return rate;
}

double newConnectionGets(int port, int count)
{
    QElapsedTimer t;
    t.start();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        HttpClient client;
        HttpResponse response;
        if (!openUrl(client, urlOf(port, "/")) || httpGet(client, "/bench/1k", &response) != ResultOk
            || response.body.size() != 1024)
            ++failed;
        client.Close();
    }
    const double rate = count / (t.nsecsElapsed() / 1e9);
    std::printf("%-56s %6d GETs %9.0f /s%s\n", "HttpClient GET of 1 KiB, a new connection each", count, rate,
                failed ? "  (some failed)" : "");
    return rate;
}

double chunkedFromSimulator(vektest::ArosimProcess &sim, int port)
{
    sim.act("http_reply", {{"match", QJsonObject{{"path", "/bench/16m"}}},
                           {"body_size", 16 * kMiB}, {"chunk_size", 65536}});
    HttpClient client;
    if (!openUrl(client, urlOf(port, "/")))
        return 0;
    HttpResponse response;
    QElapsedTimer t;
    t.start();
    const int rc = httpGet(client, "/bench/16m", &response);
    const double mbs = response.body.size() / 1e6 / (t.nsecsElapsed() / 1e9);
    std::printf("%-56s %9.1f MB/s%s\n", "HttpClient, 16 MiB chunked body from the simulator", mbs,
                rc == 0 && response.body.size() == 16u * kMiB ? "" : "  (failed)");
    return mbs;
}

double curlChunked(vektest::ArosimProcess &sim, int port)
{
    sim.act("http_reply", {{"match", QJsonObject{{"path", "/bench/16m"}}},
                           {"body_size", 16 * kMiB}, {"chunk_size", 65536}});
    QElapsedTimer t;
    t.start();
    const int rc = vektest::runProgram("curl", {"-s", "--cacert", sameTrust(), "-o", "/dev/null",
                                                QString::fromStdString(urlOf(port, "/bench/16m"))});
    const double mbs = 16.0 * kMiB / 1e6 / (t.nsecsElapsed() / 1e9);
    std::printf("%-56s %9.1f MB/s%s\n", "curl, the same reply to /dev/null (process start included)", mbs,
                rc == 0 ? "" : "  (curl failed)");
    return mbs;
}

double chunkedFromMemory()
{
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string chunk(65536, 'c');
    for (int i = 0; i < 256; ++i)
        reply += "10000\r\n" + chunk + "\r\n";
    reply += "0\r\n\r\n";
    HttpClient client(std::unique_ptr<NetSocket::ImplBase>(new vektest::MemorySocket(reply)));
    openUrl(client, "https://memory.test/");
    HttpResponse response;
    QElapsedTimer t;
    t.start();
    const int rc = httpGet(client, "/", &response);
    const double mbs = response.body.size() / 1e6 / (t.nsecsElapsed() / 1e9);
    std::printf("%-56s %9.1f MB/s%s\n", "HttpClient, the same chunked reply from memory", mbs,
                rc == 0 && response.body.size() == 16u * kMiB ? "" : "  (failed)");
    return mbs;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 1;
    QCoreApplication app(argc, argv);
    if (crypto::EnsureInitialized() != 0) {
        std::fprintf(stderr, "no libssl\n");
        return 1;
    }
    const int count = argc > 1 ? std::max(100, atoi(argv[1])) : 3000;
    vektest::ScopedControllerCa ca;
    vektest::ArosimProcess::Options options;
    options.devices = 1;
    options.https = true;
    vektest::ArosimProcess sim(options);
    if (!vektest::startBenchSimulator(sim))
        return 1;
    const int port = sim.httpsPort();
    sim.act("http_static", {{"path", "/bench/1k"}, {"body", QString(1024, QLatin1Char('k'))}});
    sim.act("journal", {{"on", false}});
    const int fresh = std::max(50, count / 10);
    std::vector<double> lib, curl, libNew, curlNew, simChunked, curlChunkedRates, memory;
    for (int round = 0; round < 3; ++round) {
        lib.push_back(keepAliveGets(port, count));
        curl.push_back(curlGets(port, count, false));
        libNew.push_back(newConnectionGets(port, fresh));
        curlNew.push_back(curlGets(port, fresh, true));
        simChunked.push_back(chunkedFromSimulator(sim, port));
        curlChunkedRates.push_back(curlChunked(sim, port));
        memory.push_back(chunkedFromMemory());
    }
    const double l = vektest::median(lib), c = vektest::median(curl), ln = vektest::median(libNew),
                 cn = vektest::median(curlNew), sc = vektest::median(simChunked),
                 cc = vektest::median(curlChunkedRates), m = vektest::median(memory);
    std::printf("median of 3:\n");
    std::printf("  keep-alive GETs:        %8.0f /s (target >= 1000)%s, %.2fx curl's rate (%.0f /s)\n", l,
                vektest::missedUnless(l >= 1000), c > 0 ? l / c : 0, c);
    std::printf("  new-connection GETs:    %8.0f /s, %.2fx curl's rate (%.0f /s)\n", ln, cn > 0 ? ln / cn : 0, cn);
    std::printf("  16 MiB chunked body:    %8.1f MB/s (target >= 100)%s, %.2fx curl's rate (%.1f MB/s)\n", sc,
                vektest::missedUnless(sc >= 100), cc > 0 ? sc / cc : 0, cc);
    std::printf("  same reply from memory: %8.1f MB/s (the reader alone; no plain tool reads HTTP from memory)\n", m);
    return 0;
}
