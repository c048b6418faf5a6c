// The offline deploy's copy: the whole run of `vek -deploy offlinehighsecurity`
// in process (the USB search, the install set, the copy of 50 components of
// 20 MB from /mnt/boot/packages into the staging folder, one log line a step)
// against `cp -a` of the same 50 files into an empty directory, alternating
// runs in one process. Everything lies on the benchmark's private tmpfs.
// Figures are printed; nothing is asserted.
#include "application/kivtoolsapplication.h"
#include "global/cglobal.h"
#include "staging/highsecurityofflinedeploycommandexecutor.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <vector>

namespace {

constexpr int kComponents = 50;
// Decimal megabytes: 50 files of 20,000,000 bytes make the 1000 MB that the rates are computed
// from.
constexpr qint64 kComponentBytes = 20LL * 1000 * 1000;
const QString kPackages = QStringLiteral("/mnt/boot/packages");
const QString kUsb = QStringLiteral("/media/usb0");
const QString kStaging = QStringLiteral("/var/tmp/vek/stagingdirectory");
const QString kCpTarget = QStringLiteral("/var/tmp/cp-target");

// Writes the components and an install set with one ApplyUpdate step for each, and returns the
// file names, which timeCp copies and whose number timeOfflineDeploy expects.
QStringList buildMedia()
{
    QDir().mkpath(kPackages);
    QDir().mkpath(kUsb);
    const QByteArray block = vektest::pseudoRandomBytes(1 << 20);
    QStringList names;
    QByteArray steps;
    for (int i = 0; i < kComponents; ++i) {
        const QString name = QStringLiteral("component%1.rpm").arg(i, 2, 10, QLatin1Char('0'));
        QFile f(kPackages + QLatin1Char('/') + name);
        if (!f.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName()));
            std::exit(1);
        }
        // The block is 1 MiB, so a file takes 19 full writes and a last one of 77,056 bytes; left
        // then drops below zero and ends the loop.
        for (qint64 left = kComponentBytes; left > 0; left -= block.size())
            f.write(block.constData(), std::min<qint64>(left, block.size()));
        names << name;
        steps += (i ? "," : "") + QStringLiteral(R"({"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate",
            "Filename": "%1", "ExecutionParameters": "-s -f", "WaitTimeSeconds": 0})").arg(name).toUtf8();
    }
    vektest::writeFile(kUsb + QStringLiteral("/installset.json"), "{\"Sequence\": [" + steps + "]}");
    return names;
}

// Seconds for one cp run, the start of the process included. Clearing the target lies outside the
// timed span, and the copy is removed again at the end so that it does not fill the tmpfs while
// the deploy makes its own.
double timeCp(const QStringList &names)
{
    QDir(kCpTarget).removeRecursively();
    QDir().mkpath(kCpTarget);
    QStringList args{QStringLiteral("-a")};
    for (const QString &name : names)
        args << kPackages + QLatin1Char('/') + name;
    args << kCpTarget;
    QElapsedTimer t;
    t.start();
    const int rc = QProcess::execute(QStringLiteral("cp"), args);
    const double s = t.nsecsElapsed() / 1e9;
    if (rc != 0) {
        std::fprintf(stderr, "cp -a failed (%d)\n", rc);
        std::exit(1);
    }
    QDir(kCpTarget).removeRecursively();
    return s;
}

double timeOfflineDeploy(int expectedFiles)
{
    // The whole working tree goes, not just the staging folder, so each run starts without
    // anything an earlier one left there.
    QDir(QStringLiteral("/var/tmp/vek")).removeRecursively();
    CHighSecurityOfflineDeployCommandExecutor executor(false, true, nullptr, true);
    QElapsedTimer t;
    t.start();
    executor.execute(); // 1 on every path
    const double s = t.nsecsElapsed() / 1e9;
    // The return value cannot tell success from failure, so the number of staged files decides.
    // Names and contents are not compared, and a wrong number ends the whole benchmark.
    if (QDir(kStaging).entryList(QDir::Files).size() != expectedFiles) {
        std::fprintf(stderr, "the offline deploy did not copy every component\n");
        std::exit(1);
    }
    QDir(QStringLiteral("/var/tmp/vek")).removeRecursively();
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to come before anything is written: the paths used below are absolute system paths, and
    // only inside the private namespace do they lie on the benchmark's tmpfs.
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    // Five rounds by default. An argument of 0, a negative one or one that is not a number gives
    // 1, so the medians always have a value.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    vektest::prependPath(vektest::fakebinDir());
    // The mount point named here must stay the same as kUsb, where buildMedia puts the install
    // set.
    qputenv("VEK_FAKE_MOUNT_LIST", "/dev/sdb1 on /media/usb0 type vfat (rw)");
    const QStringList names = buildMedia();
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    const double mb = kComponents * kComponentBytes / 1e6;
    std::printf("%d components of %lld MB (%.0f MB) from %s on the private tmpfs\n", kComponents,
                kComponentBytes / 1000000, mb, qPrintable(kPackages));

    std::vector<double> cpTimes, vekTimes;
    for (int r = 0; r < rounds; ++r) {
        cpTimes.push_back(timeCp(names));
        vekTimes.push_back(timeOfflineDeploy(names.size()));
        std::printf("round %d: cp -a %.3f s, offline deploy %.3f s, ratio %.2fx\n", r + 1, cpTimes.back(),
                    vekTimes.back(), cpTimes.back() / vekTimes.back());
    }
    // Each median is taken over its own column, so the final ratio need not equal any round's.
    const double cpMed = vektest::median(cpTimes);
    const double vekMed = vektest::median(vekTimes);
    // The ratio of the rates is the inverse of that of the times: cp at 0.9 s and the deploy at
    // 1.0 s give 0.90x, which just meets the target. A miss is only printed; the exit code stays
    // 0.
    std::printf("median: cp -a %.0f MB/s, offline deploy %.0f MB/s, ratio %.2fx (target >= 0.90x)%s\n", mb / cpMed,
                mb / vekMed, cpMed / vekMed, vektest::missedUnless(cpMed / vekMed >= 0.9));
    return 0;
}
