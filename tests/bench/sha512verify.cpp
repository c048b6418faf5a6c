// Signature check of a 32 MiB file (SHA-512 over the signed data, then one RSA
// verification) against the throughput of `sha512sum` and of
// `openssl dgst -sha512` on the same file, interleaved in the same run.
// Prints figures; the target is at least 0.9x the throughput of each.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "global/cglobal.h"
#include "testhelpers.h"

namespace {

// Builds one signed 32 MiB payload with the openssl tool, then times the in-process signature
// check beside two command-line hashers reading the same file. Key, signature and payload are made
// once before the loop, so the rounds cover checking and hashing alone. run() starts the external
// programs, and mibPerSecond() turns the collected times into throughput. A failing tool ends the
// program at once, while an invalid signature lets the rounds finish and shows in the exit status.
const qint64 kFileBytes = 33554432; // the most a signature covers
const int kRounds = 7;

// The first entry of args is the program and the rest are its arguments, so the list must not be
// empty. A non-zero result is reported with the command line and the program's stderr.
bool run(const QStringList &args, QByteArray *out = nullptr)
{
    QByteArray err;
    const int rc = vektest::runProgram(args.first(), args.mid(1), out, &err, 120000);
    if (rc != 0)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(args.join(QLatin1Char(' '))), err.constData());
    return rc == 0;
}

// Example: 80 ms gives 32 MiB / 0.08 s = 400 MiB/s. The time must be above zero.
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
    // Loaded ahead of the rounds so that the first timed check does not carry the loading.
    if (CGlobal::loadCryptoLibrary() != 0) {
        std::fprintf(stderr, "libcrypto could not be loaded\n");
        return 1;
    }

    const QString dir = QStringLiteral("/tmp/sha512verify");
    QDir().mkpath(dir);
    const QString file = dir + QStringLiteral("/payload.bin");
    const QString sig = dir + QStringLiteral("/payload.compsig");
    const QString key = dir + QStringLiteral("/key.pem");
    const QString pub = dir + QStringLiteral("/pub.pem");
    const QString tbs = dir + QStringLiteral("/tobesigned.bin");
    const QString sigBin = dir + QStringLiteral("/sig.bin");

    QByteArray payload = vektest::pseudoRandomBytes(kFileBytes);
    // The explicit length 9 keeps the NUL after the eight letters, which a plain literal would
    // lose. With "bench" this makes 14 bytes, signed ahead of the payload.
    const QByteArray signedPart = QByteArray("KIVIMAGE\0", 9) + "bench";
    if (!vektest::writeFile(file, payload) || !vektest::writeFile(tbs, signedPart + payload)
        || !run({"openssl", "genrsa", "-out", key, "2048"}) || !run({"openssl", "rsa", "-in", key, "-pubout", "-out", pub})
        || !run({"openssl", "dgst", "-sha512", "-sign", key, "-out", sigBin, tbs}))
        return 1;
    const QByteArray signature = vektest::readFile(sigBin);
    // The same 14 bytes end the signature file, since the check must hash them before the payload
    // to reach the digest openssl signed.
    if (!vektest::writeFile(sig, "Signature: " + signature.toBase64() + "\nFingerprint Length: 512\n" + signedPart))
        return 1;
    payload.clear();

    std::vector<double> verifyMs, sumMs, dgstMs;
    bool allValid = true;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer t;
        t.start();
        // The call stands left of && so that it still runs, and is timed, after an earlier round
        // has failed.
        allValid = CGlobal::verifyHasSignature(file, sig, pub, true) && allValid;
        verifyMs.push_back(double(t.nsecsElapsed()) / 1e6);

        QByteArray out;
        t.restart();
        if (!run({"sha512sum", file}, &out))
            return 1;
        sumMs.push_back(double(t.nsecsElapsed()) / 1e6);

        t.restart();
        if (!run({"openssl", "dgst", "-sha512", file}, &out))
            return 1;
        dgstMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    const double vMed = vektest::median(verifyMs), sMed = vektest::median(sumMs);
    const double vBest = *std::min_element(verifyMs.begin(), verifyMs.end());
    const double sBest = *std::min_element(sumMs.begin(), sumMs.end());
    std::printf("SHA-512 signature check of a 32 MiB file, %d rounds each (file on tmpfs)\n", kRounds);
    std::printf("  verifyHasSignature: median %8.2f ms (%7.1f MiB/s), best %8.2f ms (%7.1f MiB/s), valid=%s\n", vMed,
                mibPerSecond(vMed), vBest, mibPerSecond(vBest), allValid ? "yes" : "NO");
    std::printf("  sha512sum:          median %8.2f ms (%7.1f MiB/s), best %8.2f ms (%7.1f MiB/s)\n", sMed,
                mibPerSecond(sMed), sBest, mibPerSecond(sBest));
    const double dMed = vektest::median(dgstMs);
    const double dBest = *std::min_element(dgstMs.begin(), dgstMs.end());
    std::printf("  openssl dgst:       median %8.2f ms (%7.1f MiB/s), best %8.2f ms (%7.1f MiB/s)\n", dMed,
                mibPerSecond(dMed), dBest, mibPerSecond(dBest));
    // The file size cancels out, so tool time over check time is the throughput ratio: 90 ms
    // against 100 ms gives 0.90x.
    std::printf("  throughput ratio (median): %.2fx openssl dgst (target >= 0.90x)%s\n", dMed / vMed,
                vektest::missedUnless(dMed / vMed >= 0.9));
    std::printf("  throughput ratio (median): %.2fx sha512sum (target >= 0.90x)%s\n", sMed / vMed,
                vektest::missedUnless(sMed / vMed >= 0.9));
    // A missed target is only printed; the exit status depends on the signature alone.
    return allValid ? 0 : 1;
}
