// The library's SHA-512 over a 32 MiB file (read in 1 MiB pieces and fed to a
// MsgDigest) against `openssl dgst -sha512` (the same libcrypto digest, the
// best plain tool for it) and `sha512sum` on the same file, interleaved in the
// same run. Target: at least 0.9x the throughput of each.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/msgdigest.h"
#include "testhelpers.h"

namespace {

// Both the payload written in main and the rate in mibPerSecond use this size, so a change here
// keeps the two in step, but the "32 MiB" in the printed heading is fixed text.
const qint64 kFileBytes = 32 * 1024 * 1024;
const int kRounds = 7;

// Returns the raw 64-byte digest; main turns it into hex to compare it with what the tools print.
QByteArray librarySha512(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    kivsrv::crypto::MsgDigest digest(kivsrv::crypto::AlgSha512);
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const qint64 n = f.read(chunk.data(), qint64(chunk.size()));
        if (n <= 0)
            break;
        // Only the n bytes just read are hashed, since a read may fill less than the whole buffer
        // and the rest would still hold bytes of an earlier piece.
        digest.Update(chunk.data(), size_t(n));
    }
    QByteArray out(64, '\0');
    if (digest.Finish(out.data(), 64) != 0)
        return QByteArray();
    return out;
}

// Turns a time for the whole file into a rate: 64 ms gives 32 / 0.064 = 500 MiB/s.
double mibPerSecond(double ms)
{
    return (double(kFileBytes) / (1024.0 * 1024.0)) / (ms / 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    if (kivsrv::crypto::EnsureInitialized() != 0) {
        std::fprintf(stderr, "the library's OpenSSL could not be bound\n");
        return 1;
    }
    const QString dir = QStringLiteral("/tmp/libsha512");
    QDir().mkpath(dir);
    const QString file = dir + QStringLiteral("/payload.bin");
    QByteArray payload = vektest::pseudoRandomBytes(kFileBytes);
    if (!vektest::writeFile(file, payload))
        return 1;
    payload.clear();

    std::vector<double> oursMs, toolMs, dgstMs;
    bool same = true;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        // The library's time covers opening, reading and hashing the file, work the tools also do
        // within theirs; their times include process start as well.
        t.start();
        const QByteArray ours = librarySha512(file);
        oursMs.push_back(double(t.nsecsElapsed()) / 1e6);
        QByteArray out;
        t.restart();
        if (vektest::runProgram(QStringLiteral("sha512sum"), {file}, &out) != 0)
            return 1;
        toolMs.push_back(double(t.nsecsElapsed()) / 1e6);
        // The tool prints the digest in lowercase hex before the file name, so a prefix match of
        // 128 characters is enough. It runs after the time is stored and so costs the figure
        // nothing.
        same = same && out.startsWith(ours.toHex());
        t.restart();
        // With -r the digest comes first on the line, as sha512sum prints it; the default format
        // starts with the algorithm and file name, and the prefix match below would fail.
        if (vektest::runProgram(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha512"),
                                                            QStringLiteral("-r"), file},
                                &out)
            != 0)
            return 1;
        dgstMs.push_back(double(t.nsecsElapsed()) / 1e6);
        same = same && out.startsWith(ours.toHex());
    }
    const double o = vektest::median(oursMs), s = vektest::median(toolMs), d = vektest::median(dgstMs);
    std::printf("SHA-512 of a 32 MiB file on tmpfs, %d rounds each\n", kRounds);
    std::printf("  library MsgDigest:     median %8.2f ms (%7.1f MiB/s), best %8.2f ms\n", o, mibPerSecond(o),
                *std::min_element(oursMs.begin(), oursMs.end()));
    std::printf("  openssl dgst -sha512:  median %8.2f ms (%7.1f MiB/s), best %8.2f ms\n", d, mibPerSecond(d),
                *std::min_element(dgstMs.begin(), dgstMs.end()));
    std::printf("  sha512sum:             median %8.2f ms (%7.1f MiB/s), best %8.2f ms\n", s, mibPerSecond(s),
                *std::min_element(toolMs.begin(), toolMs.end()));
    // Throughput is the inverse of time, so the tool's time goes on top: 45 ms for openssl against
    // 50 ms for the library gives 0.90x.
    std::printf("  throughput ratio (median): %.2fx openssl dgst (target >= 0.90x)%s\n", d / o,
                vektest::missedUnless(d / o >= 0.9));
    std::printf("  throughput ratio (median): %.2fx sha512sum (target >= 0.90x)%s\n", s / o,
                vektest::missedUnless(s / o >= 0.9));
    std::printf("  digests equal: %s\n", same ? "yes" : "NO");
    // The exit status depends on the digests alone; a missed throughput target shows up only in
    // the printed text.
    return same ? 0 : 1;
}
