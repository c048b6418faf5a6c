// Joining the chunks of a configure actuator archive: 8 chunks of 64 MiB
// streamed into one file by the configure task run's join, beside `cat` of
// the same files into one file, on the same file system (the benchmark's
// private /tmp), alternating runs. Target: at most 1.1 times the `cat` time.
#include "settings/configurecommandexecutor.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const QString base = QStringLiteral("/tmp/chunkjoin-bench");
    QDir(base).removeRecursively();
    QDir().mkpath(base);

    const int chunks = 8;
    const qint64 chunkSize = qint64(64) << 20;
    const QByteArray noise = vektest::pseudoRandomBytes(8 << 20);
    QStringList paths;
    for (int i = 1; i <= chunks; ++i) {
        const QString path = QStringLiteral("%1/biosActuatorZIP%2").arg(base).arg(i);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        for (qint64 left = chunkSize; left > 0; left -= noise.size())
            f.write(noise.constData(), std::min<qint64>(left, noise.size()));
        paths << path;
    }
    const QString joined = base + QStringLiteral("/biosActuatorZIP");
    const QString catOut = base + QStringLiteral("/cat.out");

    std::vector<double> catTimes, joinTimes;
    // Each output goes before the next run, so both write into the same
    // free space; the order alternates.
    auto runCat = [&] {
        QElapsedTimer t;
        t.start();
        QProcess cat;
        cat.setStandardOutputFile(catOut);
        cat.start(QStringLiteral("cat"), paths);
        const bool ok = cat.waitForFinished(-1) && cat.exitCode() == 0;
        catTimes.push_back(t.nsecsElapsed() / 1e9);
        QFile::remove(catOut);
        return ok;
    };
    auto runJoin = [&] {
        QElapsedTimer t;
        t.start();
        const bool ok = CConfigureCommandExecutor::joinChunkFiles(paths, joined);
        joinTimes.push_back(t.nsecsElapsed() / 1e9);
        const bool whole = QFileInfo(joined).size() == chunks * chunkSize;
        QFile::remove(joined);
        return ok && whole;
    };
    for (int r = 0; r < rounds; ++r) {
        const bool ok = r % 2 == 0 ? runCat() && runJoin() : runJoin() && runCat();
        if (!ok)
            return 1;
        std::printf("round %d: cat %.3f s, join %.3f s\n", r + 1, catTimes.back(), joinTimes.back());
    }
    const double mib = chunks * chunkSize / 1048576.0;
    const double catMed = vektest::median(catTimes);
    const double joinMed = vektest::median(joinTimes);
    std::printf("Chunk join, %d x 64 MiB on the private /tmp, median of %d\n", chunks, rounds);
    std::printf("  cat %.3f s (%.0f MiB/s), join %.3f s (%.0f MiB/s), ratio %.2fx (target <= 1.10x)%s\n", catMed,
                mib / catMed, joinMed, mib / joinMed, joinMed / catMed, vektest::missedUnless(joinMed / catMed <= 1.1));
    QDir(base).removeRecursively();
    return 0;
}
