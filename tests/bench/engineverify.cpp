// The engine files' proof by the aggregate route over seven files of 64 MiB
// in all (the signature check, the list read, one sha512sum per file), beside
// one sha512sum over the same seven files, interleaved in the same run on the
// same tmpfs. Target: at most 1.3x the plain tool.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/securityutilitylinux.h"
#include "global/cglobal.h"
#include "enginefolder.h"
#include "testhelpers.h"

namespace {

const qint64 kTotalBytes = 64LL * 1024 * 1024;
const int kRounds = 11;
const QStringList kFiles = enginebench::hashedFiles();

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
#ifndef VEK_TEST_TRUST
    std::fprintf(stderr, "another trust set is embedded: the tree cannot be signed\n");
    return 2;
#else
    if (CGlobal::loadCryptoLibrary() != 0) {
        std::fprintf(stderr, "libcrypto could not be loaded\n");
        return 1;
    }
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    const QString dir = QStringLiteral("/tmp/engineverify");
    const QString mkbundle = QStringLiteral(VEK_MKBUNDLE);
    const QString trust = QStringLiteral(VEK_TEST_TRUST);
    if (!enginebench::runTool(QStringLiteral("python3"), {mkbundle, QStringLiteral("staging"), dir, QStringLiteral("--trust"), trust,
                                         QStringLiteral("--route"), QStringLiteral("aggregate")}))
        return 1;
    // The seven files, 64 MiB together, listed and signed again.
    const qint64 each = kTotalBytes / kFiles.size();
    for (int i = 0; i < kFiles.size(); ++i) {
        const qint64 size = i + 1 < kFiles.size() ? each : kTotalBytes - each * (kFiles.size() - 1);
        if (!vektest::writeFile(dir + QLatin1Char('/') + kFiles.at(i), vektest::pseudoRandomBytes(size)))
            return 1;
    }
    if (!enginebench::signHashedFiles(dir, dir))
        return 1;

    CSecurityUtilityLinux utility;
    // Each round times both, in turns of which goes first, and its ratio is
    // taken within the round, so the load of the machine weighs on both alike.
    std::vector<double> routeMs, plainMs, ratios;
    bool allPassed = true;
    for (int round = 0; round < kRounds; ++round) {
        double routeRound = 0, plainRound = 0;
        for (int turn = 0; turn < 2; ++turn) {
            QElapsedTimer t;
            t.start();
            if ((round + turn) % 2 == 0) {
                allPassed = utility.verifyEngineFiles(dir) == 0 && allPassed;
                routeRound = vektest::elapsedMs(t);
            } else {
                if (!enginebench::runTool(QStringLiteral("sha512sum"), kFiles, dir))
                    return 1;
                plainRound = vektest::elapsedMs(t);
            }
        }
        routeMs.push_back(routeRound);
        plainMs.push_back(plainRound);
        ratios.push_back(routeRound / plainRound);
    }
    const double route = vektest::median(routeMs), plain = vektest::median(plainMs);
    const double ratio = vektest::median(ratios);
    std::printf("Engine files, aggregate route, seven files of 64 MiB in all, %d rounds each (tmpfs)\n", kRounds);
    std::printf("  verifyEngineFiles: median %8.2f ms, best %8.2f ms, passed=%s\n", route,
                *std::min_element(routeMs.begin(), routeMs.end()), allPassed ? "yes" : "NO");
    std::printf("  sha512sum (7 files): median %8.2f ms, best %8.2f ms\n", plain,
                *std::min_element(plainMs.begin(), plainMs.end()));
    std::printf("  time ratio (median of the rounds' ratios): %.2fx sha512sum (target <= 1.30x)%s\n", ratio,
                vektest::missedUnless(ratio <= 1.3));
    return allPassed ? 0 : 1;
#endif
}
