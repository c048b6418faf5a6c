// The mount listing of the ISO mounter over a 2,000-line listing: the
// mounter's listMountPoints (the run of "mount", its lines split and each
// mount point logged) against the bare run of the mount stand-in printing the
// same listing, its output read whole. Alternating runs in one process;
// figures are printed, nothing is asserted. The listing is also timed with
// the global logger off, which shows what the 2,000 log records (each
// written to the log file as it is made) cost beside the run and the split.
#include "global/cglobal.h"
#include "staging/isomounter.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <cstdio>
#include <vector>

namespace {

constexpr int kLines = 2000;
constexpr int kRuns = 20; // per round, so a round is long enough to time

double timeBare()
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kRuns; ++i) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("mount"), QStringList());
        process.waitForFinished(-1);
        if (process.readAll().count('\n') < kLines) {
            std::fprintf(stderr, "the stand-in printed less than the listing\n");
            std::exit(1);
        }
    }
    return t.nsecsElapsed() / 1e6 / kRuns;
}

double timeListing(bool logged)
{
    CLogger *const logger = CGlobal::s_logger;
    if (!logged)
        CGlobal::s_logger = nullptr;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kRuns; ++i) {
        CISOMounter mounter(nullptr);
        int count = 0;
        QStringList points;
        mounter.listMountPoints(count, points);
        if (count != kLines) {
            std::fprintf(stderr, "listMountPoints found %d of %d mount points\n", count, kLines);
            std::exit(1);
        }
    }
    const double ms = t.nsecsElapsed() / 1e6 / kRuns;
    CGlobal::s_logger = logger;
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    vektest::prependPath(vektest::fakebinDir());
    QByteArray listing;
    for (int i = 0; i < kLines; ++i)
        listing += QStringLiteral("/dev/sd%1 on /mnt/p%2 type ext4 (rw)\n").arg(QChar('a' + i % 26)).arg(i).toUtf8();
    listing.chop(1);
    qputenv("VEK_FAKE_MOUNT_LIST", listing);
    // Production logs every mount point it finds: the logger is on.
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    std::printf("a listing of %d lines (%d bytes), %d runs a round\n", kLines, int(listing.size()), kRuns);

    std::vector<double> bare, mounter, unlogged;
    for (int r = 0; r < rounds; ++r) {
        bare.push_back(timeBare());
        mounter.push_back(timeListing(true));
        unlogged.push_back(timeListing(false));
        std::printf("round %d: mount stand-in %.2f ms, listMountPoints %.2f ms (%.2fx), without the log %.2f ms "
                    "(%.2fx)\n",
                    r + 1, bare.back(), mounter.back(), mounter.back() / bare.back(), unlogged.back(),
                    unlogged.back() / bare.back());
    }
    const double b = vektest::median(bare);
    const double m = vektest::median(mounter);
    const double u = vektest::median(unlogged);
    std::printf("median: mount stand-in %.2f ms, listMountPoints %.2f ms, ratio %.2fx (target <= 1.20x)%s\n", b, m,
                m / b, vektest::missedUnless(m / b <= 1.2));
    std::printf("median without the log: listMountPoints %.2f ms, ratio %.2fx\n", u, u / b);
    return 0;
}
