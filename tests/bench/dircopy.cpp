// Directory copy throughput: CGlobal::copyDirectory against `cp -a` on the same
// tree of about 1 GB of mixed file sizes, alternating runs in one process.
// The tree lives in the benchmark's own private /tmp (a tmpfs), never the
// host's. Figures are printed; nothing is asserted.
#include "global/cglobal.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// Totals gathered while the tree is written. The byte count later turns the copy times into MiB/s.
struct Tree
{
    qint64 bytes = 0;
    int files = 0;
    int dirs = 0;
};

// Sizes: a few large images, some packages, many small files and notes.
Tree buildTree(const QString &root)
{
    Tree tree;
    // The fixed seed repeats the same sizes and contents from run to run, which keeps figures
    // comparable.
    std::mt19937_64 rng(12345);
    // 8 MiB of random bytes from which all file contents are cut. Its size is a multiple of 8, so
    // the 8-byte copies below end exactly at the buffer's end.
    QByteArray noise(8 << 20, '\0');
    for (int i = 0; i < noise.size(); i += 8) {
        const quint64 v = rng();
        memcpy(noise.data() + i, &v, 8);
    }
    // Sizes are drawn evenly between both bounds, inclusive; equal bounds give a fixed size.
    struct Group
    {
        int count;
        qint64 minSize;
        qint64 maxSize;
    };
    const Group groups[] = {
        {4, 96 << 20, 96 << 20},      // 384 MiB of large files
        {32, 8 << 20, 8 << 20},       // 256 MiB of packages
        {256, 1 << 20, 1 << 20},      // 256 MiB of components
        {2048, 16 << 10, 112 << 10},  // ~128 MiB of small files
        {4096, 512, 4 << 10},         // ~9 MiB of notes and signatures
    };
    std::vector<QString> dirs;
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
            const QString d = QStringLiteral("%1/d%2/s%3").arg(root).arg(a).arg(b);
            QDir().mkpath(d);
            dirs.push_back(d);
        }
    }
    // The 64 leaf folders plus their 8 parents make 72; the root is not counted.
    tree.dirs = static_cast<int>(dirs.size()) + 8;
    // Runs on across the groups, which keeps file names unique and deals the files out to the
    // folders in turn: file 70 goes to folder 70 % 64 = 6, that is d0/s6.
    int n = 0;
    for (const Group &g : groups) {
        std::uniform_int_distribution<qint64> size(g.minSize, g.maxSize);
        for (int i = 0; i < g.count; ++i, ++n) {
            const QString path = QStringLiteral("%1/f%2.bin").arg(dirs[static_cast<size_t>(n) % dirs.size()]).arg(n);
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                std::exit(1);
            }
            qint64 left = size(rng);
            tree.bytes += left;
            while (left > 0) {
                const qint64 chunk = std::min<qint64>(left, noise.size());
                // The + 1 allows the last possible start and keeps the divisor above zero. A full
                // 8 MiB chunk can only start at 0, so a 96 MiB file is the buffer 12 times over,
                // while smaller chunks start anywhere they fit.
                const qint64 offset = static_cast<qint64>(rng() % static_cast<quint64>(noise.size() - chunk + 1));
                f.write(noise.constData() + offset, chunk);
                left -= chunk;
            }
            ++tree.files;
        }
    }
    return tree;
}

// The destination must not exist yet, or cp would put the tree in a folder inside it. The time
// includes starting the cp process.
double timeCp(const QString &src, const QString &dst)
{
    QElapsedTimer t;
    t.start();
    const int rc = QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), src, dst});
    const double s = t.nsecsElapsed() / 1e9;
    if (rc != 0) {
        std::fprintf(stderr, "cp -a failed (%d)\n", rc);
        std::exit(1);
    }
    return s;
}

// Runs in this process, so unlike timeCp it has no program start in its time. A failure ends the
// benchmark, as a partial copy would look fast.
double timeCopyDirectory(const QString &src, const QString &dst)
{
    QElapsedTimer t;
    t.start();
    const bool ok = CGlobal::copyDirectory(src, dst, QStringList(), true, false, false, QStringList(), 0);
    const double s = t.nsecsElapsed() / 1e9;
    if (!ok) {
        std::fprintf(stderr, "copyDirectory failed\n");
        std::exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (!vektest::enterBenchNamespace())
        return 2;
    QCoreApplication app(argc, argv);
    // Without an argument 5 rounds run; "3" gives 3, while "0" or text that is no number gives 1.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    const QString base = QStringLiteral("/tmp/dircopy-bench");
    QDir(base).removeRecursively();
    const QString src = base + QStringLiteral("/src");
    QElapsedTimer build;
    build.start();
    const Tree tree = buildTree(src);
    std::printf("tree: %d files in %d directories, %.1f MiB (built in %.1f s) on the private /tmp\n", tree.files,
                tree.dirs, tree.bytes / 1048576.0, build.elapsed() / 1000.0);

    // Production logs two records per file: copy with the global logger on.
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    std::vector<double> cpTimes, vekTimes;
    for (int r = 0; r < rounds; ++r) {
        const QString cpDst = base + QStringLiteral("/cp");
        const QString vekDst = base + QStringLiteral("/vek");
        cpTimes.push_back(timeCp(src, cpDst));
        // Each copy is removed outside the timing and before the next one starts, so both tools
        // find no destination and the tmpfs holds at most the source and one copy.
        QDir(cpDst).removeRecursively();
        vekTimes.push_back(timeCopyDirectory(src, vekDst));
        QDir(vekDst).removeRecursively();
        std::printf("round %d: cp -a %.3f s, copyDirectory %.3f s\n", r + 1, cpTimes.back(), vekTimes.back());
    }
    const double mib = tree.bytes / 1048576.0;
    const double cpMed = vektest::median(cpTimes);
    const double vekMed = vektest::median(vekTimes);
    // The tree size cancels out of the throughput ratio, so it is cp's time over copyDirectory's:
    // 1.00 s against 1.25 s gives 0.80x, below the target.
    std::printf("median: cp -a %.0f MiB/s, copyDirectory %.0f MiB/s, ratio %.2fx (target >= 0.90x)%s\n", mib / cpMed,
                mib / vekMed, cpMed / vekMed, vektest::missedUnless(cpMed / vekMed >= 0.9));
    QDir(base).removeRecursively();
    return 0;
}
