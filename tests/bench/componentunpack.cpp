// Component package unpacking: CInstall::validateBundleZip of a package three
// zip levels deep around a 64 MiB firmware executable (two wrapper zips, then
// the bundle zip that holds it, which the listing accepts), against unzip -qo
// doing the same three extractions in the same run, on the same package.
// Every entry the agent writes is flushed before its rename, so the like-for-
// like figure is unzip followed by sync -f of the extracted files; the plain
// ratio against unzip alone is printed beside it. Taken on the disk that
// holds the build tree and on the private /tmp (tmpfs). The listings go to
// the esxcli stand-in, which lists only the bundle zip. Target: at most 1.2x
// unzip and sync.
#include "global/cglobal.h"
#include "taskqueue/install.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const qint64 kExecutableBytes = 64LL << 20;

void die(const char *what)
{
    std::fprintf(stderr, "componentunpack: %s\n", what);
    std::exit(1);
}

// A zip named `zipName` in `dir` holding the file `entry` of `dir`, by zip.
void zipOne(const QString &dir, const QString &zipName, const QString &entry)
{
    if (vektest::runProgram(QStringLiteral("sh"),
                            {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && zip -q -1 \"$2\" \"$3\""),
                             QStringLiteral("sh"), dir, zipName, entry},
                            nullptr, nullptr, 600000)
        != 0)
        die("zip failed");
}

double seconds(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e9;
}

void run(const QString &program, const QStringList &args)
{
    if (vektest::runProgram(program, args, nullptr, nullptr, 600000) != 0)
        die(qPrintable(program + QStringLiteral(" failed")));
}

struct Times
{
    std::vector<double> vek, unzip, unzipSync;
};

Times measure(const QString &base, const QByteArray &package, int rounds)
{
    Times times;
    const QString stage = base + QStringLiteral("/stage");
    for (int r = 0; r < rounds; ++r) {
        // The agent.
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        if (!vektest::writeFile(stage + QStringLiteral("/pkg.zip"), package))
            die("cannot write the package");
        run(QStringLiteral("sync"), {QStringLiteral("-f"), stage + QStringLiteral("/pkg.zip")});
        CInstall install;
        QString name = QStringLiteral("pkg.zip");
        QString location = stage;
        QElapsedTimer t;
        t.start();
        if (!install.validateBundleZip(&name, &location) || name != QLatin1String("bundle.zip"))
            die("validateBundleZip did not find the bundle");
        times.vek.push_back(seconds(t));

        // unzip, without and with the flush of what it wrote.
        for (const bool flush : {false, true}) {
            QDir(stage + QStringLiteral("/pkg")).removeRecursively();
            const QString l1 = stage + QStringLiteral("/pkg");
            const QString l2 = l1 + QStringLiteral("/l2");
            const QString l3 = l2 + QStringLiteral("/l3");
            t.start();
            run(QStringLiteral("unzip"), {QStringLiteral("-qo"), stage + QStringLiteral("/pkg.zip"), QStringLiteral("-d"), l1});
            run(QStringLiteral("unzip"), {QStringLiteral("-qo"), l1 + QStringLiteral("/l2.zip"), QStringLiteral("-d"), l2});
            run(QStringLiteral("unzip"), {QStringLiteral("-qo"), l2 + QStringLiteral("/l3.zip"), QStringLiteral("-d"), l3});
            if (flush) {
                run(QStringLiteral("sync"), {QStringLiteral("-f"), l1 + QStringLiteral("/l2.zip"),
                                             l2 + QStringLiteral("/l3.zip"), l3 + QStringLiteral("/bundle.zip")});
            }
            (flush ? times.unzipSync : times.unzip).push_back(seconds(t));
        }
        std::printf("  round %d: validateBundleZip %.3f s, unzip %.3f s, unzip + sync -f %.3f s\n", r + 1,
                    times.vek.back(), times.unzip.back(), times.unzipSync.back());
    }
    QDir(stage).removeRecursively();
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::initTempDirectory();
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    vektest::prependPath(vektest::fakebinDir());
    QTemporaryDir build(QStringLiteral("/tmp/componentunpack-XXXXXX"));
    const QString b = build.path();
    qputenv("VEK_FAKE_ESXCLI_DIR", QFile::encodeName(b));
    vektest::writeFile(b + QStringLiteral("/bundle.zip.listable"), QByteArray());

    // The package: pkg.zip holding l2.zip holding l3.zip holding bundle.zip
    // holding cp1.vmexe.
    QByteArray executable = vektest::pseudoRandomBytes(kExecutableBytes);
    executable.replace(0, 2, "#!");
    if (!vektest::writeFile(b + QStringLiteral("/cp1.vmexe"), executable))
        die("cannot write the executable");
    executable.clear();
    zipOne(b, QStringLiteral("bundle.zip"), QStringLiteral("cp1.vmexe"));
    zipOne(b, QStringLiteral("l3.zip"), QStringLiteral("bundle.zip"));
    zipOne(b, QStringLiteral("l2.zip"), QStringLiteral("l3.zip"));
    zipOne(b, QStringLiteral("pkg.zip"), QStringLiteral("l2.zip"));
    const QByteArray package = vektest::readFile(b + QStringLiteral("/pkg.zip"));
    std::printf("package: three zip levels around a %lld MiB executable, %.1f MiB\n",
                static_cast<long long>(kExecutableBytes >> 20), package.size() / 1048576.0);

    QTemporaryDir disk(vektest::binaryDir() + QStringLiteral("/bench-componentunpack-XXXXXX"));
    QTemporaryDir tmpfs(QStringLiteral("/tmp/componentunpack-stage-XXXXXX"));
    const QList<QPair<const char *, QString>> places = {{"build-tree disk", disk.path()},
                                                        {"private /tmp (tmpfs)", tmpfs.path()}};
    for (const auto &place : places) {
        std::printf("%s:\n", place.first);
        const Times t = measure(place.second, package, rounds);
        const double vek = vektest::median(t.vek);
        const double unzip = vektest::median(t.unzip);
        const double unzipSync = vektest::median(t.unzipSync);
        const double ratio = vek / unzipSync;
        std::printf("  median: validateBundleZip %.3f s, unzip + sync -f %.3f s, ratio %.2fx (target <= 1.20x)%s; "
                    "unzip alone %.3f s, ratio %.2fx\n",
                    vek, unzipSync, ratio, vektest::missedUnless(ratio <= 1.2), unzip, vek / unzip);
    }
    return 0;
}
