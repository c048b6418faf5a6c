// File and directory operations.
#include "globaltesthelpers.h"

#include <QElapsedTimer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <vector>
#include <QRegularExpression>

#include <sys/mount.h>
#include <sys/stat.h>

#include <unistd.h>

using globaltest::logText;

namespace {

class FilesTest : public globaltest::ScratchLogTest
{
protected:
    QString make(const QString &relative, const QByteArray &content = "data")
    {
        const QString path = dir.file(relative);
        EXPECT_TRUE(globaltest::writeText(path, content));
        return path;
    }
    QString mkdir(const QString &relative)
    {
        const QString path = dir.file(relative);
        QDir().mkpath(path);
        return path;
    }
};

QStringList entries(const QString &path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// ---- removal ----

TEST_F(FilesTest, RemoveDirectoryStopsAtHiddenEntries)
{
    make(QStringLiteral("t/a.txt"));
    make(QStringLiteral("t/sub/b.txt"));
    make(QStringLiteral("t/.hidden"));
    EXPECT_FALSE(CGlobal::removeDirectory(dir.file(QStringLiteral("t"))));
    EXPECT_EQ(entries(dir.file(QStringLiteral("t"))), QStringList{QStringLiteral(".hidden")});
}

TEST_F(FilesTest, RemoveDirectoryRemovesLinksNotWhatTheyPointTo)
{
    const QString outside = make(QStringLiteral("outside/keep.txt"));
    make(QStringLiteral("t/a.txt"));
    mkdir(QStringLiteral("t/sub"));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("outside")), dir.file(QStringLiteral("t/sub/link"))));
    ASSERT_TRUE(QFile::link(outside, dir.file(QStringLiteral("t/filelink"))));
    EXPECT_TRUE(CGlobal::removeDirectory(dir.file(QStringLiteral("t"))));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("t"))));
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_FALSE(CGlobal::removeDirectory(dir.file(QStringLiteral("t"))));
}

// Whatever stands at the name goes, a link as the link; a removal that
// fails is reported as failed (a busy mount point cannot be unlinked).
TEST_F(FilesTest, RemoveEntryRemovesWhatStandsThereOrSaysItCouldNot)
{
    const QString outside = make(QStringLiteral("outside/keep.txt"));
    const QString busy = make(QStringLiteral("busy.src"));
    QStringList mounts;
    const auto bindOver = [&](const QString &target) {
        EXPECT_EQ(::mount(QFile::encodeName(busy).constData(), QFile::encodeName(target).constData(), nullptr,
                          MS_BIND, nullptr),
                  0)
            << std::strerror(errno);
        mounts << target;
    };
    const struct
    {
        const char *name;
        std::function<void(const QString &)> plant;
        bool removed;
    } cases[] = {
        {"nothing there", [](const QString &) {}, true},
        {"a file", [&](const QString &at) { globaltest::writeText(at, "x"); }, true},
        {"a link to a folder", [&](const QString &at) { QFile::link(dir.file(QStringLiteral("outside")), at); }, true},
        {"a tree with hidden entries",
         [&](const QString &at) {
             globaltest::writeText(at + QStringLiteral("/.hidden"), "x");
             globaltest::writeText(at + QStringLiteral("/sub/.deep"), "x");
         },
         true},
        {"a file that is a mount point",
         [&](const QString &at) {
             globaltest::writeText(at, "x");
             bindOver(at);
         },
         false},
        {"a tree holding a mount point",
         [&](const QString &at) {
             globaltest::writeText(at + QStringLiteral("/sub/held"), "x");
             bindOver(at + QStringLiteral("/sub/held"));
         },
         false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString at = dir.file(QStringLiteral("entry%1").arg(++n));
        c.plant(at);
        EXPECT_EQ(CGlobal::removeEntry(at), c.removed);
        struct stat st;
        EXPECT_EQ(::lstat(QFile::encodeName(at).constData(), &st) == 0, !c.removed);
    }
    EXPECT_TRUE(QFileInfo::exists(outside));
    for (const QString &target : mounts)
        ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
}

TEST_F(FilesTest, EngineWorkDirectoryInSharedTemp)
{
    EXPECT_TRUE(CGlobal::removeRukTempDirectories(true)); // nothing there
    globaltest::writeText(QStringLiteral("/tmp/KIVRUK/logs/a.log"), "x");
    EXPECT_TRUE(CGlobal::removeRukTempDirectories(false));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/KIVRUK")));

    // Other spellings of the name are the same directory to the engine.
    globaltest::writeText(QStringLiteral("/tmp/kivruk/a.log"), "x");
    EXPECT_TRUE(CGlobal::removeRukTempDirectories(true));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/kivruk")));

    // A link planted under that name is removed, never followed.
    const QString precious = make(QStringLiteral("precious/file"));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("precious")), QStringLiteral("/tmp/KIVRUK")));
    EXPECT_TRUE(CGlobal::removeRukTempDirectories(true));
    EXPECT_FALSE(QFileInfo(QStringLiteral("/tmp/KIVRUK")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(precious));
}

// A directory below /tmp/KIVRUK (anyone can create it) swapped back and forth
// with a link to another directory while the removal runs: the other directory
// stays whole, and so does the swapped-out tree's content wherever it went.
TEST_F(FilesTest, RemovalNeverFollowsALinkSwappedInMeanwhile)
{
    const QString precious = mkdir(QStringLiteral("precious"));
    for (int i = 0; i < 20; ++i)
        make(QStringLiteral("precious/f%1").arg(i));
    const QString inside = QStringLiteral("/tmp/KIVRUK/sub");
    const QString swapped = QStringLiteral("/tmp/swap-link");
    const QByteArray insideName = QFile::encodeName(inside);
    const QByteArray swappedName = QFile::encodeName(swapped);

    QElapsedTimer clock;
    clock.start();
    int rounds = 0;
    bool whole = true;
    while (whole && (rounds < 20 || clock.elapsed() < 1000)) {
        ::mkdir("/tmp/KIVRUK", 0755);
        ::mkdir(insideName.constData(), 0755);
        for (int i = 0; i < 20; ++i)
            globaltest::writeText(inside + QStringLiteral("/f%1").arg(i), "x");
        ASSERT_EQ(::symlink(QFile::encodeName(precious).constData(), swappedName.constData()), 0);

        // Atomic exchanges: at every moment the name is the directory or the link.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop)
                ::renameat2(AT_FDCWD, insideName.constData(), AT_FDCWD, swappedName.constData(), RENAME_EXCHANGE);
        });
        if (rounds % 2 == 0)
            CGlobal::removeRukTempDirectories(true);
        else
            CGlobal::removeDirectory(QStringLiteral("/tmp/KIVRUK"));
        stop = true;
        swapper.join();
        whole = QDir(precious).entryList(QDir::Files).size() == 20;

        for (const QString &left : {inside, swapped}) {
            if (QFileInfo(left).isSymLink())
                QFile::remove(left);
            else
                QDir(left).removeRecursively();
        }
        QDir(QStringLiteral("/tmp/KIVRUK")).removeRecursively();
        ++rounds;
    }
    EXPECT_TRUE(whole) << "the link was followed in round " << rounds;
}

// Emptied in place, never removed and made again by name: the folder keeps
// its inode, and everything in it goes (hidden, read-only, nested, FIFOs,
// links as the links). A link or another user's folder at the path is
// refused and left as it is.
TEST_F(FilesTest, RecreateDirectoryEmptiesTheFolderInPlace)
{
    const QString missing = dir.file(QStringLiteral("missing"));
    EXPECT_FALSE(CGlobal::recreateDirectory(missing));
    EXPECT_FALSE(QFileInfo::exists(missing));

    const QString tree = mkdir(QStringLiteral("tree"));
    make(QStringLiteral("tree/.hidden"));
    const QString ro = make(QStringLiteral("tree/sub/readonly"));
    QFile::setPermissions(ro, QFileDevice::ReadOwner);
    make(QStringLiteral("tree/a/b/c/deep"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.file(QStringLiteral("tree/a/fifo"))).constData(), 0600), 0);
    const QString outside = make(QStringLiteral("outside/keep"));
    QFile::link(dir.file(QStringLiteral("outside")), dir.file(QStringLiteral("tree/link")));
    QFile::link(outside, dir.file(QStringLiteral("tree/a/filelink")));
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(tree).constData(), &before), 0);
    EXPECT_TRUE(CGlobal::recreateDirectory(tree));
    struct stat after {};
    ASSERT_EQ(::lstat(QFile::encodeName(tree).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(entries(tree).isEmpty());
    EXPECT_EQ(vektest::readFile(outside), QByteArray("data"));
    EXPECT_TRUE(logText().contains(QStringLiteral("Directory: %1 exists. Emptying it.").arg(tree)));

    // A root folder behind a link, a folder of another user, one its group
    // may write to: refused, their content and mode as they were.
    const QString victim = make(QStringLiteral("victim/keep"));
    ::chmod(QFile::encodeName(dir.file(QStringLiteral("victim"))).constData(), 0755);
    // The link is a user's, as one planted in a folder open to all would be.
    QFile::link(dir.file(QStringLiteral("victim")), dir.file(QStringLiteral("planted")));
    ASSERT_EQ(::lchown(QFile::encodeName(dir.file(QStringLiteral("planted"))).constData(), 1000, 1000), 0);
    make(QStringLiteral("theirs/keep"));
    ::chmod(QFile::encodeName(dir.file(QStringLiteral("theirs"))).constData(), 0755);
    ASSERT_EQ(::chown(QFile::encodeName(dir.file(QStringLiteral("theirs"))).constData(), 1000, 1000), 0);
    make(QStringLiteral("shared/keep"));
    ::chmod(QFile::encodeName(dir.file(QStringLiteral("shared"))).constData(), 0775);
    const struct
    {
        const char *path;
        const char *inspected;
        mode_t mode;
    } refused[] = {{"planted", "victim", 0755}, {"theirs", "theirs", 0755}, {"shared", "shared", 0775}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.path);
        const QString path = dir.file(QLatin1String(r.path));
        EXPECT_FALSE(CGlobal::recreateDirectory(path));
        EXPECT_EQ(entries(dir.file(QLatin1String(r.inspected))), QStringList{QStringLiteral("keep")});
        EXPECT_EQ(globaltest::modeOf(dir.file(QLatin1String(r.inspected))) & 07777, r.mode);
        EXPECT_TRUE(logText().contains(QStringLiteral("Refusing to empty the directory %1: ").arg(path)));
    }
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("planted"))).isSymLink());
}

// ---- engine build number ----

TEST_F(FilesTest, EngineBuildNumberTable)
{
    struct Case
    {
        QStringList files;
        QStringList versions;
        int result;
    };
    const Case cases[] = {
        {{QStringLiteral("ruk810_b3.txt"), QStringLiteral("ruk750_b9.txt")},
         {QStringLiteral("750"), QStringLiteral("810")},
         77},
        {{QStringLiteral("ruk750_b9.txt")}, {QStringLiteral("750")}, 78},
        {{QStringLiteral("ruk810.txt")}, {}, 78},
        {{QStringLiteral("abcruk790_b2.txt")}, {QStringLiteral("790")}, 78},
        {{QStringLiteral("RUK900_b1.txt")}, {}, 78}, // listed, but the split is case-sensitive
        {{QStringLiteral("ruk8x1_b1.txt")}, {QStringLiteral("8x1")}, 78},
        {{}, {}, 78},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files.join(QLatin1Char(',')).toStdString());
        const QString staging = mkdir(QStringLiteral("staging%1").arg(n++));
        for (const QString &f : c.files)
            globaltest::writeText(staging + QLatin1Char('/') + f, "b");
        QStringList versions = {QStringLiteral("stale")};
        EXPECT_EQ(CGlobal::readRUKVersion(staging, versions), c.result);
        EXPECT_EQ(versions, c.versions);
    }
    EXPECT_TRUE(logText().contains(QStringLiteral("RetCode from readRUKVersion is: 77")));
}

// ---- tree copy ----

TEST_F(FilesTest, CopyKeepsPermissionsAndCanMarkExecutableOrMove)
{
    const QString src = mkdir(QStringLiteral("src"));
    const QString script = make(QStringLiteral("src/run.sh"), "#!/bin/sh\n");
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    make(QStringLiteral("src/sub/deep.bin"), QByteArray(300000, 'z'));

    ASSERT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("plain")), {}, true, false, false, {}, 0));
    EXPECT_EQ(globaltest::modeOf(dir.file(QStringLiteral("plain/run.sh"))), 0640u);
    EXPECT_EQ(vektest::readFile(dir.file(QStringLiteral("plain/sub/deep.bin"))), QByteArray(300000, 'z'));

    ASSERT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("exec")), {}, false, true, false, {}, 0));
    EXPECT_EQ(globaltest::modeOf(dir.file(QStringLiteral("exec/run.sh"))), 0740u);
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("exec/sub")))); // not recursive

    ASSERT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("moved")), {QStringLiteral("*.SH")}, false, false,
                                       true, {}, 0));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("moved/run.sh"))));
    EXPECT_FALSE(QFileInfo::exists(script));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("src/sub/deep.bin"))));
}

TEST_F(FilesTest, CopyFailsOnAnExistingDestinationFileAfterThreeTries)
{
    const QString src = mkdir(QStringLiteral("src"));
    make(QStringLiteral("src/a.txt"), "new a");
    make(QStringLiteral("src/b.txt"), "new b");
    make(QStringLiteral("src/c.txt"), "new c");
    make(QStringLiteral("dst/b.txt"), "old b");
    EXPECT_FALSE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("dst")), {}, false, false, false, {}, 0));
    EXPECT_EQ(vektest::readFile(dir.file(QStringLiteral("dst/a.txt"))), "new a");
    EXPECT_EQ(vektest::readFile(dir.file(QStringLiteral("dst/b.txt"))), "old b");
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("dst/c.txt"))));
    EXPECT_EQ(logText().count(QStringLiteral("File : %1/b.txt copy failed. Retrying the operation").arg(src)), 3);
}

TEST_F(FilesTest, CopyThatRunsOutOfSpaceLeavesNoPartialFile)
{
    const QString src = mkdir(QStringLiteral("src"));
    make(QStringLiteral("src/big.bin"), QByteArray(512 * 1024, 'b'));
    const QString dst = mkdir(QStringLiteral("small"));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(dst).constData(), "tmpfs", 0, "size=128k"), 0);
    EXPECT_FALSE(CGlobal::copyDirectory(src, dst, {}, false, false, false, {}, 0));
    EXPECT_TRUE(entries(dst).isEmpty());
    CGlobal::s_copyRetryDelayMs = 1;
    EXPECT_FALSE(CGlobal::copyFileWithRetry(dir.file(QStringLiteral("src/big.bin")), dst + QStringLiteral("/f"), false));
    EXPECT_TRUE(entries(dst).isEmpty());
    ::umount(QFile::encodeName(dst).constData());
}

TEST_F(FilesTest, CopyExclusionsApplyToTheTopDirectoryOnly)
{
    const QString src = mkdir(QStringLiteral("src"));
    make(QStringLiteral("src/readme.txt"));
    make(QStringLiteral("src/keep.txt"));
    make(QStringLiteral("src/sub/readme.txt"));
    ASSERT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("dst")), {}, true, false, false,
                                       {QStringLiteral("Readme.TXT")}, 0));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("dst/readme.txt"))));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("dst/keep.txt"))));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("dst/sub/readme.txt"))));
    EXPECT_TRUE(logText().contains(QStringLiteral("File readme.txt present in exclusion List. Not copying it")));
}

TEST_F(FilesTest, CopyStopsAtTheTenthFileOnceTheStageTimeIsUp)
{
    struct Case
    {
        int files;
        int copied;
        bool complete;      // a copy cut short answers false
        qint64 firstSize;   // of the first file (sparse), when not 0
    };
    // A single huge file is cut short too: the copy looks at the time while
    // it reads.
    const Case cases[] = {{12, 10, false, 0}, {9, 9, true, 0}, {25, 10, false, 0}, {1, 0, false, qint64(40) << 20}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files);
        const QString src = mkdir(QStringLiteral("src%1").arg(n));
        for (int i = 0; i < c.files; ++i)
            make(QStringLiteral("src%1/f%2.bin").arg(n).arg(i, 2, 10, QLatin1Char('0')));
        if (c.firstSize > 0) {
            ASSERT_TRUE(QFile::resize(src + QStringLiteral("/f00.bin"), c.firstSize));
        }
        CGlobal::s_stageTimer.startMsAgo(5000);
        const QString dst = dir.file(QStringLiteral("dst%1").arg(n++));
        EXPECT_EQ(CGlobal::copyDirectory(src, dst, {}, false, false, false, {}, 1000), c.complete);
        EXPECT_EQ(entries(dst).size(), c.copied);
    }
    EXPECT_TRUE(logText().contains(QRegularExpression(QStringLiteral("Count  =10 Time elapsed = 5\\d\\d\\d, TimeOut = 1000"))));
    EXPECT_EQ(globaltest::countLogRecords(logText(), LOG_ERROR,
                                          QStringLiteral("Copy of %1/f00.bin stopped: the time allowed for it ran out")
                                              .arg(dir.file(QStringLiteral("src3")))),
              1);
}

TEST_F(FilesTest, CopyWithoutTimeOutOrWithAnUnstartedTimerCopiesEverything)
{
    const QString src = mkdir(QStringLiteral("src"));
    for (int i = 0; i < 15; ++i)
        make(QStringLiteral("src/f%1").arg(i));
    CGlobal::s_stageTimer.invalidate();
    EXPECT_EQ(CGlobal::s_stageTimer.elapsed(), 0);
    EXPECT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("a")), {}, false, false, false, {}, 1000));
    EXPECT_EQ(entries(dir.file(QStringLiteral("a"))).size(), 15);
    CGlobal::s_stageTimer.startMsAgo(5000);
    EXPECT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("b")), {}, false, false, false, {}, 0));
    EXPECT_EQ(entries(dir.file(QStringLiteral("b"))).size(), 15);
}

TEST_F(FilesTest, CopyEdgeCases)
{
    const QString src = mkdir(QStringLiteral("src"));
    make(QStringLiteral("src/a.log"));
    // No matching files and not recursive: true, with the destination made.
    EXPECT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("none")), {QStringLiteral("*.zip")}, false, false,
                                       false, {}, 0));
    EXPECT_TRUE(QFileInfo(dir.file(QStringLiteral("none"))).isDir());
    EXPECT_TRUE(entries(dir.file(QStringLiteral("none"))).isEmpty());
    // Missing source, missing parent of the destination.
    EXPECT_FALSE(CGlobal::copyDirectory(dir.file(QStringLiteral("nosrc")), dir.file(QStringLiteral("x")), {}, true,
                                        false, false, {}, 0));
    EXPECT_FALSE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("no/parent")), {}, true, false, false, {}, 0));
    // A link back to an ancestor is not followed for ever.
    QFile::link(src, dir.file(QStringLiteral("src/loop")));
    EXPECT_TRUE(CGlobal::copyDirectory(src, dir.file(QStringLiteral("looped")), {}, true, false, false, {}, 0));
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("looped/a.log"))));
}

// A bundle image is outside input: a copy takes regular files and folders,
// follows a link only to one of those inside the tree copied, and fails on
// anything else with an ERROR naming it, without reading it (a link to
// /dev/zero would fill the disk, a FIFO block the copy for ever).
TEST_F(FilesTest, CopyTakesRegularFilesFoldersAndLinksThatStayInside)
{
    enum Kind { Plain, LinkInside, LinkToDevZero, Fifo, LinkToFifo, LinkOutside, FolderLinkOutside, Dangling };
    const struct
    {
        const char *name;
        Kind kind;
        bool copied;     // the copy's result; "entry" then holds "inside"
        const char *why; // of the ERROR line when refused
    } cases[] = {
        {"a regular file", Plain, true, nullptr},
        {"a link to a regular file inside the tree", LinkInside, true, nullptr},
        {"a link to /dev/zero", LinkToDevZero, false, "it is a link that leads outside %1"},
        {"a FIFO", Fifo, false, "it is neither a regular file nor a folder"},
        {"a link to a FIFO inside the tree", LinkToFifo, false,
         "it is a link to something that is neither a regular file nor a folder"},
        {"a link to a regular file outside the tree", LinkOutside, false, "it is a link that leads outside %1"},
        {"a link to a folder outside the tree", FolderLinkOutside, false, "it is a link that leads outside %1"},
        {"a link that leads nowhere", Dangling, false, "it is a link that leads nowhere"},
    };
    const QString outside = make(QStringLiteral("outside/secret"), "host file");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString src = mkdir(QStringLiteral("src%1").arg(n));
        make(QStringLiteral("src%1/sub/inside").arg(n), "inside");
        const QString entry = src + QStringLiteral("/entry");
        const QByteArray entryName = QFile::encodeName(entry);
        switch (c.kind) {
        case Plain: make(QStringLiteral("src%1/entry").arg(n), "inside"); break;
        case LinkInside: ASSERT_EQ(::symlink("sub/inside", entryName.constData()), 0); break;
        case LinkToDevZero: ASSERT_EQ(::symlink("/dev/zero", entryName.constData()), 0); break;
        case Fifo: ASSERT_EQ(::mkfifo(entryName.constData(), 0644), 0); break;
        case LinkToFifo:
            ASSERT_EQ(::mkfifo(QFile::encodeName(src + QStringLiteral("/sub/pipe")).constData(), 0644), 0);
            ASSERT_EQ(::symlink("sub/pipe", entryName.constData()), 0);
            break;
        case LinkOutside: ASSERT_TRUE(QFile::link(outside, entry)); break;
        case FolderLinkOutside: ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("outside")), entry)); break;
        case Dangling: ASSERT_EQ(::symlink("sub/nothing", entryName.constData()), 0); break;
        }
        const QString dst = dir.file(QStringLiteral("dst%1").arg(n++));
        QString why = QString::fromLatin1(c.why);
        why.replace(QStringLiteral("%1"), QFileInfo(src).canonicalFilePath());
        const QString refusal = QStringLiteral("Refusing to copy %1: %2").arg(entry, why);
        const int before = globaltest::countLogRecords(logText(), LOG_ERROR, refusal);
        EXPECT_EQ(CGlobal::copyDirectory(src, dst, {}, true, false, false, {}, 7200000), c.copied);
        if (c.copied) {
            EXPECT_EQ(vektest::readFile(dst + QStringLiteral("/entry")), QByteArray("inside"));
            EXPECT_FALSE(QFileInfo(dst + QStringLiteral("/entry")).isSymLink());
        } else {
            EXPECT_FALSE(QFileInfo::exists(dst + QStringLiteral("/entry")));
            EXPECT_EQ(globaltest::countLogRecords(logText(), LOG_ERROR, refusal), before + 1);
        }
        // A single file's copy: the same rule, its folder being the tree.
        if (c.kind != FolderLinkOutside) {
            const QString single = dst + QStringLiteral(".single");
            EXPECT_EQ(CGlobal::copyFileWithRetry(entry, single, false), c.copied);
            EXPECT_EQ(QFileInfo::exists(single), c.copied);
        }
    }
    EXPECT_EQ(vektest::readFile(outside), QByteArray("host file"));
}

// A copy given the tree it takes from (a bundle image's mount point) holds
// the top folder it is handed to the same rule as every entry: links, in
// its place or on its way, count only when they resolve inside the tree,
// wherever in the tree that is.
TEST_F(FilesTest, ACopyOutOfAGivenTreeFollowsLinksOnlyInsideIt)
{
    const struct
    {
        const char *name;
        const char *top;    // "image/packages/x64" once the row laid it out
        const char *link;   // a link made in the image, to `target`
        const char *target; // "@" stands for the host folder outside the image
        bool copied;
        const char *why; // of the ERROR line when refused; "%1" the image
    } cases[] = {
        {"a top folder linked elsewhere in the image", "x64", "packages/x64", "../common/x64", true, nullptr},
        {"a file linked elsewhere in the image", "x64", "packages/x64/a", "../../common/x64/a", true, nullptr},
        {"a top folder linked out of the image", "x64", "packages/x64", "@", false,
         "it is a link that leads outside %1"},
        {"a top folder behind a link out of the image", "x64", "packages", "@/..", false,
         "a link on its way leads outside %1"},
        {"a file linked out of the image", "x64", "packages/x64/a", "@/a", false,
         "it is a link that leads outside %1"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString image = mkdir(QStringLiteral("image%1").arg(n));
        const QString host = mkdir(QStringLiteral("host%1/x64").arg(n));
        make(QStringLiteral("host%1/x64/a").arg(n), "host file");
        make(QStringLiteral("image%1/common/x64/a").arg(n), "inside");
        make(QStringLiteral("image%1/packages/x64/a").arg(n), "inside");
        const QString link = image + QLatin1Char('/') + QLatin1String(c.link);
        ASSERT_TRUE(CGlobal::removeEntry(link));
        QString target = QString::fromLatin1(c.target);
        target.replace(QLatin1Char('@'), host);
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);

        const QString top = image + QStringLiteral("/packages/") + QLatin1String(c.top);
        const QString dst = dir.file(QStringLiteral("dst%1").arg(n++));
        const QString refused =
            QString::fromLatin1(c.why).replace(QStringLiteral("%1"), QFileInfo(image).canonicalFilePath());
        const int before = globaltest::countLogRecords(logText(), LOG_ERROR, QStringLiteral("Refusing to copy "));
        EXPECT_EQ(CGlobal::copyDirectory(top, dst, {}, true, false, false, {}, 0, image), c.copied);
        EXPECT_EQ(CGlobal::copyFileWithRetry(top + QStringLiteral("/a"), dst + QStringLiteral(".single"), false, image),
                  c.copied);
        qint64 total = 0;
        CGlobal::directorySize(top, {QStringLiteral("a")}, total, image);
        EXPECT_EQ(total, c.copied ? 6 : 0);
        EXPECT_EQ(CGlobal::copyableFileSize(image, top + QStringLiteral("/a")), c.copied ? 6 : -1);
        if (c.copied) {
            EXPECT_EQ(vektest::readFile(dst + QStringLiteral("/a")), QByteArray("inside"));
            EXPECT_EQ(vektest::readFile(dst + QStringLiteral(".single")), QByteArray("inside"));
            EXPECT_EQ(CGlobal::resolveInTree(image, top, true), QFileInfo(top).canonicalFilePath());
        } else {
            EXPECT_FALSE(QFileInfo::exists(dst + QStringLiteral("/a")));
            EXPECT_FALSE(QFileInfo::exists(dst + QStringLiteral(".single")));
            EXPECT_EQ(globaltest::countLogRecords(logText(), LOG_ERROR, QStringLiteral("Refusing to copy ")),
                      before + 2);
            EXPECT_GE(globaltest::countLogRecords(logText(), LOG_ERROR, refused), 1) << refused.toStdString();
        }
        EXPECT_EQ(vektest::readFile(host + QStringLiteral("/a")), QByteArray("host file"));
    }
}

TEST_F(FilesTest, ACopyNeverEntersItsOwnDestination)
{
    // The destination inside the source, and the source inside the
    // destination with a link back to it: each copied once, no copy of the copy.
    const struct
    {
        const char *name;
        const char *source;
        const char *destination;
        const char *link; // in the source, to the destination
        QStringList copied;
    } cases[] = {
        {"inside the source", "one", "one/next", nullptr, {"a.log", "sub"}},
        {"a link to it", "two", "two/next", "two/up", {"a.log", "sub"}},
        {"the source inside it", "three/old", "three", "three/old/up", {"a.log", "old", "sub"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make(QLatin1String(c.source) + QStringLiteral("/a.log"));
        make(QLatin1String(c.source) + QStringLiteral("/sub/b.log"));
        if (c.link) {
            ASSERT_TRUE(QFile::link(dir.file(QLatin1String(c.destination)), dir.file(QLatin1String(c.link))));
        }
        const QString destination = dir.file(QLatin1String(c.destination));
        EXPECT_TRUE(CGlobal::copyDirectory(dir.file(QLatin1String(c.source)), destination, {}, true, false, false, {},
                                           0));
        EXPECT_EQ(entries(destination), c.copied);
        EXPECT_EQ(entries(destination + QStringLiteral("/sub")), QStringList{QStringLiteral("b.log")});
    }
}

TEST_F(FilesTest, StageTimerReadsAMonotonicClock)
{
    CGlobal::StageTimer timer;
    EXPECT_FALSE(timer.isStarted());
    EXPECT_EQ(timer.elapsed(), 0);
    // The default clock is the monotonic one, not a time of day.
    QElapsedTimer reference;
    reference.start();
    EXPECT_LE(qAbs(CGlobal::StageTimer::monotonicNowMs() - reference.msecsSinceReference()), 1000);
    timer.startMsAgo(3000);
    EXPECT_GE(timer.elapsed(), 3000);
    EXPECT_LT(timer.elapsed(), 60000);
    // A clock that steps back a minute reads no time spent, never the rest
    // of a day (1439 minutes: a stage "timed out").
    static qint64 s_clock = 0;
    s_clock = 50000;
    timer.m_clock = [] { return s_clock; };
    timer.start();
    s_clock -= 60000;
    EXPECT_EQ(timer.elapsed(), 0);
    s_clock += 90000;
    EXPECT_EQ(timer.elapsed(), 30000);
}

// ---- URIs ----

TEST_F(FilesTest, MaskUriTable)
{
    struct Case
    {
        QString in;
        QString out;
    };
    const Case cases[] = {
        {QStringLiteral("https://repo.example/bundle.iso"), QStringLiteral("https://repo.example/bundle.iso")},
        {QStringLiteral("http://user:pass@repo.example/dir/zab.iso"),
         QStringLiteral("http://<********>repo.example/dir/zab.iso")},
        {QStringLiteral("https://user:p@ss@repo.example/zab.iso"), QStringLiteral("https://<********>repo.example/zab.iso")},
        {QStringLiteral("https://user:pw@repo.example/a@b/zab.iso"),
         QStringLiteral("https://<********>repo.example/a@b/zab.iso")},
        // A port, or a password of digits and "/"? Unclear, so hidden.
        {QStringLiteral("https://repo.example:8443/a@b"), QStringLiteral("https://<********>b")},
        {QStringLiteral("https://admin:2024/01@10.0.0.1/bundle.zab"),
         QStringLiteral("https://<********>10.0.0.1/bundle.zab")},
        {QStringLiteral("https://repo.example:8443/zab.iso"), QStringLiteral("https://repo.example:8443/zab.iso")},
        // Every URI of the text.
        {QStringLiteral("https://u:pw@h/x --proxy http://proxyuser:Secr3t@proxy/"),
         QStringLiteral("https://<********>h/x --proxy http://<********>proxy/")},
        {QStringLiteral("https://h/x --proxy http://proxyuser:Secr3t@proxy/"),
         QStringLiteral("https://h/x --proxy http://<********>proxy/")},
        {QStringLiteral("https://u:pa ss@h/x"), QStringLiteral("https://<********>h/x")},
        {QStringLiteral("HTTPS://u:p@h/x"), QStringLiteral("HTTPS://<********>h/x")},
        {QStringLiteral("https://user@h/x"), QStringLiteral("https://user@h/x")},
        {QStringLiteral("baseline=https://u:p@repo.example/x"), QStringLiteral("https://<********>repo.example/x")},
        {QStringLiteral("https://u:pa/ss@repo.example/x"), QStringLiteral("https://<********>repo.example/x")},
        {QStringLiteral("http://u:p@host"), QStringLiteral("http://<********>host")},
        {QStringLiteral("ftp://u:p@host/x"), QStringLiteral("ftp://u:p@host/x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        QString text = c.in;
        CGlobal::maskUri(text);
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(CGlobal::maskedUri(c.in), c.out);
    }
}

TEST_F(FilesTest, MaskUriLogsOnlyWhatItMasked)
{
    const QString before = logText();
    QString plain = QStringLiteral("https://repo.example/bundle.iso");
    CGlobal::maskUri(plain);
    EXPECT_EQ(logText(), before);
    QString secret = QStringLiteral("https://admin:Top$ecret@repo.example/zab.iso");
    CGlobal::maskUri(secret);
    EXPECT_TRUE(logText().contains(QStringLiteral("the masked uri is : https://<********>repo.example/zab.iso")));
    EXPECT_FALSE(logText().contains(QStringLiteral("Top$ecret")));
}

// ---- sizes and single files ----

TEST_F(FilesTest, DirectorySizeSumsMatchingEntries)
{
    make(QStringLiteral("s/a.bin"), QByteArray(1000, 'a'));
    make(QStringLiteral("s/b.txt"), QByteArray(500, 'b'));
    make(QStringLiteral("s/sub/c.BIN"), QByteArray(250, 'c'));
    make(QStringLiteral("s/.hidden.bin"), QByteArray(7, 'h'));
    // What a copy takes: a link inside the tree counts its file; a link the
    // copy refuses (out of the tree, to a device) counts nothing.
    make(QStringLiteral("elsewhere/big.bin"), QByteArray(100000, 'e'));
    ASSERT_TRUE(QFile::link(QStringLiteral("sub/c.BIN"), dir.file(QStringLiteral("s/inside.bin"))));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere/big.bin")), dir.file(QStringLiteral("s/outside.bin"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.file(QStringLiteral("s/zero.bin"))));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere")), dir.file(QStringLiteral("s/away"))));
    qint64 total = 0;
    CGlobal::directorySize(dir.file(QStringLiteral("s")), {QStringLiteral("*.bin")}, total);
    EXPECT_EQ(total, 1500);
    EXPECT_EQ(CGlobal::copyableFileSize(dir.file(QStringLiteral("s")), dir.file(QStringLiteral("s/inside.bin"))), 250);
    EXPECT_EQ(CGlobal::copyableFileSize(dir.file(QStringLiteral("s")), dir.file(QStringLiteral("s/outside.bin"))), -1);
    qint64 none = 0;
    CGlobal::directorySize(dir.file(QStringLiteral("missing")), {QStringLiteral("*")}, none);
    EXPECT_EQ(none, 0);
}

TEST_F(FilesTest, CopyFileWithRetry)
{
    CGlobal::s_copyRetryDelayMs = 20;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(CGlobal::copyFileWithRetry(dir.file(QStringLiteral("missing")), dir.file(QStringLiteral("x")), true));
    EXPECT_LT(timer.elapsed(), 15);

    const QString src = make(QStringLiteral("src"), "fresh");
    const QString dst = make(QStringLiteral("dst"), "stale");
    timer.restart();
    EXPECT_FALSE(CGlobal::copyFileWithRetry(src, dst, false));
    EXPECT_GE(timer.elapsed(), 40); // two waits between three tries
    EXPECT_EQ(vektest::readFile(dst), "stale");
    EXPECT_TRUE(CGlobal::copyFileWithRetry(src, dst, true));
    EXPECT_EQ(vektest::readFile(dst), "fresh");
}

TEST_F(FilesTest, CopyFileWithRetryOnAFullDiskKeepsTheOldFile)
{
    CGlobal::s_copyRetryDelayMs = 1;
    globaltest::SmallFileSystem disk(dir.file(QStringLiteral("disk")), 64);
    ASSERT_TRUE(disk.isMounted());
    const QString dst = make(QStringLiteral("disk/dst"), "old content");
    const QString src = make(QStringLiteral("src"), QByteArray(256 * 1024, 'n'));
    ASSERT_TRUE(disk.fill());
    EXPECT_FALSE(CGlobal::copyFileWithRetry(src, dst, true));
    EXPECT_EQ(vektest::readFile(dst), QByteArray("old content"));
    EXPECT_EQ(entries(dir.file(QStringLiteral("disk"))), (QStringList{QStringLiteral("dst"), QStringLiteral("filler")}));
}

TEST_F(FilesTest, CopyOverSweepsTheLeftoverOfAKilledCopy)
{
    const QString src = make(QStringLiteral("src"), "fresh");
    const QString dst = make(QStringLiteral("dst"), "stale");
    const QString leftover = make(QStringLiteral("dst.QwErTy"), "half a copy");
    const QString recent = make(QStringLiteral("dst.AbCdEf"), "being written");
    ASSERT_TRUE(vektest::ageFile(leftover, 3600));
    EXPECT_TRUE(CGlobal::copyFileWithRetry(src, dst, true));
    EXPECT_EQ(vektest::readFile(dst), QByteArray("fresh"));
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo::exists(recent)); // may belong to a copy in progress
    EXPECT_EQ(entries(dir.path()), (QStringList{QStringLiteral("dst"), QStringLiteral("dst.AbCdEf"),
                                                QStringLiteral("src")}));
}

TEST_F(FilesTest, WriteTextFileOnAFullDiskKeepsTheOldContent)
{
    globaltest::SmallFileSystem disk(dir.file(QStringLiteral("disk")), 64);
    ASSERT_TRUE(disk.isMounted());
    const QString f = dir.file(QStringLiteral("disk/record.json"));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("{\"old\": 1}"), f, true));
    ASSERT_TRUE(disk.fill());
    EXPECT_FALSE(CGlobal::writeTextFile(QString(128 * 1024, QLatin1Char('n')), f, true));
    EXPECT_EQ(vektest::readFile(f), QByteArray("{\"old\": 1}"));
    EXPECT_EQ(entries(dir.file(QStringLiteral("disk"))),
              (QStringList{QStringLiteral("filler"), QStringLiteral("record.json")}));
}

TEST_F(FilesTest, RemoveFile)
{
    EXPECT_FALSE(CGlobal::removeFile(QString()));
    EXPECT_TRUE(CGlobal::removeFile(dir.file(QStringLiteral("missing"))));
    const QString f = make(QStringLiteral("f"));
    EXPECT_TRUE(CGlobal::removeFile(f));
    EXPECT_FALSE(QFileInfo::exists(f));
    QFile::link(dir.file(QStringLiteral("nowhere")), dir.file(QStringLiteral("dangling")));
    EXPECT_TRUE(CGlobal::removeFile(dir.file(QStringLiteral("dangling"))));
    EXPECT_FALSE(QFileInfo(dir.file(QStringLiteral("dangling"))).isSymLink());
}

TEST_F(FilesTest, TextFilesRoundTripAndReplaceWhole)
{
    const QString f = dir.file(QStringLiteral("t.txt"));
    EXPECT_TRUE(CGlobal::writeTextFile(QStringLiteral("first line that is rather long\n"), f));
    QFile::setPermissions(f, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QString text = QStringLiteral("w\u00e4hrung\r\nzwei\r\n") + QChar(0) + QStringLiteral("after nul");
    EXPECT_TRUE(CGlobal::writeTextFile(text, f));
    EXPECT_EQ(vektest::readFile(f), QStringLiteral("w\u00e4hrung\r\nzwei\r\n").toUtf8());
    EXPECT_EQ(globaltest::modeOf(f), 0600u);
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("t.txt")}); // no temporary left over

    QString read = QStringLiteral("kept");
    ASSERT_TRUE(CGlobal::readTextFile(read, f));
    EXPECT_EQ(read, QStringLiteral("w\u00e4hrung\nzwei\n"));

    read = QStringLiteral("kept");
    EXPECT_FALSE(CGlobal::readTextFile(read, dir.file(QStringLiteral("missing"))));
    EXPECT_EQ(read, QStringLiteral("kept"));
    EXPECT_FALSE(CGlobal::writeTextFile(QStringLiteral("x"), dir.file(QStringLiteral("no/dir/f"))));
}

TEST_F(FilesTest, ReadFileLines)
{
    const QString f = make(QStringLiteral("lines"), "  one   two \r\n\n\t\nthree\n   \n");
    QStringList lines = {QStringLiteral("existing")};
    EXPECT_EQ(CGlobal::readFileLines(f, lines), 0);
    EXPECT_EQ(lines, (QStringList{QStringLiteral("existing"), QStringLiteral("one two"), QStringLiteral("three")}));

    const QString blank = make(QStringLiteral("blank"), "\n   \n\t\n");
    QStringList none;
    EXPECT_EQ(CGlobal::readFileLines(blank, none), 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("Failed to read file [%1] or file is empty").arg(blank)));
    EXPECT_EQ(CGlobal::readFileLines(dir.file(QStringLiteral("missing")), none), 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("Failed to open file [%1] in read only mode")
                                       .arg(dir.file(QStringLiteral("missing")))));
}

// The kernel reports sizes that are not the content's: 0 under /proc, 4096
// under /sys. Both are read to their end, and the read ends.
TEST_F(FilesTest, KernelFilesAreReadToTheirEnd)
{
    const struct
    {
        const char *path;
        QRegularExpression firstLine;
    } cases[] = {
        {"/proc/sys/kernel/ostype", QRegularExpression(QStringLiteral("^Linux$"))},
        {"/proc/self/status", QRegularExpression(QStringLiteral("^Name: \\S+$"))},
        {"/sys/devices/system/cpu/online", QRegularExpression(QStringLiteral("^[0-9][0-9,-]*$"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QString path = QString::fromLatin1(c.path);
        QStringList lines;
        ASSERT_EQ(CGlobal::readFileLines(path, lines), 0);
        EXPECT_TRUE(c.firstLine.match(lines.value(0)).hasMatch()) << lines.value(0).toStdString();
        QString text;
        ASSERT_TRUE(CGlobal::readTextFile(text, path));
        EXPECT_EQ(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).simplified(), lines.value(0));
    }
    QStringList status;
    ASSERT_EQ(CGlobal::readFileLines(QStringLiteral("/proc/self/status"), status), 0);
    EXPECT_GT(status.size(), 10); // all of it, not one buffer's worth
}

TEST_F(FilesTest, DaemonPidFile)
{
    const QString pidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/run/vmware")));
    // A place where nothing can be written (on Linux the directory is missing).
    ASSERT_EQ(::mount("tmpfs", "/var/run/vmware", "tmpfs", MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(CGlobal::writeLinuxServicePidToFile());
    ::umount("/var/run/vmware");
    globaltest::writeText(pidFile, "123456789012\n");
    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    EXPECT_EQ(vektest::readFile(pidFile), QByteArray::number(static_cast<qint64>(::getpid())));
    int pid = 0;
    ASSERT_TRUE(CGlobal::readLinuxServicePidFromFile(pid));
    EXPECT_EQ(pid, static_cast<int>(::getpid()));
    CGlobal::deleteLinuxServicePidFile();
    EXPECT_FALSE(QFileInfo::exists(pidFile));
    EXPECT_FALSE(CGlobal::readLinuxServicePidFromFile(pid));
    CGlobal::deleteLinuxServicePidFile(); // missing: quiet
    EXPECT_TRUE(logText().contains(QStringLiteral("KivTools: deleteLinuxServicePidFile")));
}

// The root service writes the pid file: nothing planted at its name or in a
// folder others may change makes it write elsewhere, and reading and removing
// it follow no link either.
TEST_F(FilesTest, DaemonPidFileFollowsNoLinkAndWantsARootOnlyFolder)
{
    const QString folder = QStringLiteral("/var/run/vmware");
    const QString pidFile = folder + QStringLiteral("/daemon-vek-vek.pid");
    const QByteArray folderName = QFile::encodeName(folder);
    const QString target = make(QStringLiteral("victim"), "keep me");
    const QString other = mkdir(QStringLiteral("elsewhere"));
    const QByteArray own = QByteArray::number(static_cast<qint64>(::getpid()));
    const auto reset = [&] {
        ::unlink(folderName.constData());
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chmod(folderName.constData(), 0755), 0);
    };
    enum Planted { Nothing, LinkAtFile, FifoAtFile, LinkAsFolder };
    const struct
    {
        const char *name;
        Planted planted;
        mode_t mode;
        uid_t owner;
        bool written;
        const char *reason; // of the ERROR line, or none
    } cases[] = {
        {"a root-only folder", Nothing, 0755, 0, true, nullptr},
        {"a link at the file", LinkAtFile, 0755, 0, false, nullptr},
        {"a FIFO at the file", FifoAtFile, 0755, 0, false, nullptr},
        {"a folder open to all", Nothing, 0777, 0, false, "others may write to it"},
        {"a sticky folder open to all", Nothing, 01777, 0, false, "others may write to it"},
        {"a folder its group may write", Nothing, 0775, 0, false, "its group may write to it"},
        {"a folder of another user", Nothing, 0755, 1000, false, "it is not owned by root"},
        {"a link in the folder's place", LinkAsFolder, 0755, 0, false, "it is a link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ASSERT_EQ(::chmod(folderName.constData(), c.mode), 0);
        ASSERT_EQ(::chown(folderName.constData(), c.owner, 0), 0);
        if (c.planted == LinkAtFile) {
            ASSERT_TRUE(QFile::link(target, pidFile));
        }
        if (c.planted == FifoAtFile) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(pidFile).constData(), 0644), 0);
        }
        if (c.planted == LinkAsFolder) {
            ASSERT_TRUE(QDir(folder).removeRecursively());
            ASSERT_TRUE(QFile::link(other, folder));
        }
        const int errors = globaltest::countLogLines(LOG_ERROR, QString());
        const QString refusal = QStringLiteral("Refusing to use the directory %1: %2").arg(folder, c.reason);
        const int refusals = globaltest::countLogLines(LOG_ERROR, refusal);
        EXPECT_EQ(CGlobal::writeLinuxServicePidToFile(), c.written);
        EXPECT_EQ(vektest::readFile(target), QByteArray("keep me"));
        EXPECT_TRUE(entries(other).isEmpty());
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString()) - errors, c.reason ? 1 : 0);
        if (c.reason) {
            EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, refusal) - refusals, 1) << logText().toStdString();
        }
        if (c.written) {
            EXPECT_EQ(vektest::readFile(pidFile), own);
            EXPECT_EQ(globaltest::modeOf(pidFile) & 07777, mode_t(0644));
        }
    }

    // Reading and removing: a link at the name is no pid file and stays; a
    // pid file in a folder others may change is not believed nor removed.
    reset();
    ASSERT_TRUE(globaltest::writeText(target, own));
    ASSERT_TRUE(QFile::link(target, pidFile));
    int pid = 0;
    EXPECT_FALSE(CGlobal::readLinuxServicePidFromFile(pid));
    CGlobal::deleteLinuxServicePidFile();
    EXPECT_TRUE(QFileInfo(pidFile).isSymLink());
    EXPECT_EQ(vektest::readFile(target), own);
    reset();
    ASSERT_TRUE(globaltest::writeText(pidFile, own));
    ASSERT_EQ(::chmod(folderName.constData(), 0777), 0);
    EXPECT_FALSE(CGlobal::readLinuxServicePidFromFile(pid));
    CGlobal::deleteLinuxServicePidFile();
    EXPECT_TRUE(QFileInfo::exists(pidFile));
    ASSERT_EQ(::chmod(folderName.constData(), 0755), 0);
    EXPECT_TRUE(CGlobal::readLinuxServicePidFromFile(pid));
    EXPECT_EQ(pid, static_cast<int>(::getpid()));
    reset();
}

// ---- component pick ----

TEST_F(FilesTest, ComponentPickTable)
{
    globaltest::useFakebin();
    struct Case
    {
        const char *name;
        QStringList files;
        int selection;
        QByteArray esxiVersion;
        bool bundleAllowed;
        int result;
        QString chosen;
    };
    const Case cases[] = {
        {"6.7 bundle allowed", {"metadata.zip", "drv-VMw.zip", "drv.vmexe"}, 1, "6.7.0", true, 0, "drv-VMw.zip"},
        {"6.7 bundle refused", {"metadata.zip", "drv-VMw.zip", "drv.vmexe"}, 1, "6.7.0", false, 0, "drv.vmexe"},
        {"only metadata", {"metadata.zip"}, 1, "6.7.0", true, 1, QString()},
        {"7.0 takes vmexe64", {"drv.vmexe", "drv.vmexe64"}, 1, "7.0.3", true, 0, "drv.vmexe64"},
        {"6.5 takes vmexe", {"drv.vmexe", "drv.vmexe64"}, 1, "6.5.0", true, 0, "drv.vmexe"},
        {"7.0 without vmexe64", {"drv.vmexe"}, 1, "7.0.3", true, 1, QString()},
        {"plain zip on hypervisor", {"fw.zip"}, 1, "7.0.3", true, 0, "fw.zip"},
        {"refused bundle alone", {"x-VMw.zip"}, 1, "7.0.3", false, 1, QString()},
        {"two zips on hypervisor", {"a.zip", "b.zip", "c.vmexe64"}, 1, "7.0.3", true, 0, "c.vmexe64"},
        {"linux single zip", {"fw.ZIP", "metadata.zip", "x.vmexe"}, 0, "7.0.3", true, 0, "fw.ZIP"},
        {"linux two zips", {"a.zip", "b.zip"}, 0, "7.0.3", true, 1, QString()},
        {"linux no zip", {"drv.vmexe"}, 2, "7.0.3", true, 1, QString()},
        {"Metadata.zip is a component", {"Metadata.zip"}, 0, "7.0.3", true, 0, "Metadata.zip"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString d = mkdir(QStringLiteral("bundle%1").arg(n++));
        for (const QString &f : c.files)
            globaltest::writeText(d + QLatin1Char('/') + f, "c");
        qputenv("VEK_FAKE_ESXI_VERSION", c.esxiVersion);
        CGlobal::s_componentBundleAllowed = c.bundleAllowed;
        CGlobal::s_copyRetryDelayMs = 1;
        QString chosen = QStringLiteral("kept");
        EXPECT_EQ(CGlobal::selectComponentFile(d, chosen, c.selection), c.result);
        EXPECT_EQ(chosen, c.result == 0 ? c.chosen : QStringLiteral("kept"));
    }
    EXPECT_TRUE(logText().contains(QStringLiteral("No Firmware or Software component found")));
}

// A replaced file has the mode asked for whatever the umask takes off, and
// the file mode is set without a second change when the umask leaves it.
TEST_F(FilesTest, ReplacedFileTakesTheModeAskedForUnderAnyUmask)
{
    struct Case
    {
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{077, 0644}, {022, 0600}, {0, 0640}, {027, 0600}};
    const mode_t saved = ::umask(022);
    for (const Case &c : cases) {
        ::umask(c.umask);
        const QString path = dir.file(QStringLiteral("replaced-%1.json").arg(c.mode, 0, 8));
        ASSERT_TRUE(CGlobal::replaceRegularFile(path, "{\"a\":1}", c.mode)) << std::oct << c.umask;
        EXPECT_EQ(globaltest::modeOf(path), c.mode) << "umask " << std::oct << c.umask;
        QByteArray read;
        EXPECT_TRUE(CGlobal::readRegularFile(path, read));
        EXPECT_EQ(read, QByteArray("{\"a\":1}"));
    }
    ::umask(saved);
    // Nothing is left beside the files.
    for (const QString &name : entries(dir.path()))
        EXPECT_FALSE(name.contains(QStringLiteral(".json."))) << name.toStdString();
}

// Threads replacing one file at once each get a temporary of their own: every
// replace goes through, the file ends whole as one of them wrote it, and no
// temporary is left beside it.
TEST_F(FilesTest, ConcurrentReplacesOfOneFileAllGoThroughWhole)
{
    const QString path = dir.file(QStringLiteral("shared.json"));
    const int kThreads = 8;
    const int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto textOf = [](int thread) { return QByteArray(4096 + thread, char('a' + thread)); };
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (!CGlobal::replaceRegularFile(path, textOf(t), 0600))
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    QByteArray read;
    ASSERT_TRUE(CGlobal::readRegularFile(path, read));
    bool whole = false;
    for (int t = 0; t < kThreads; ++t)
        whole = whole || read == textOf(t);
    EXPECT_TRUE(whole) << read.size();
    for (const QString &name : entries(dir.path()))
        EXPECT_FALSE(name.startsWith(QStringLiteral("shared.json."))) << name.toStdString();
}

// A file of the agent's own folder is replaced only in a folder that is its
// own; a folder in any other form is refused for the caller to report, and
// nothing is written where a link or a loose folder would take it.
TEST_F(FilesTest, AgentFolderReplaceRefusesFoldersThatAreNotTheAgentsOwn)
{
    enum Form { Own, LinkToOwnForm, OpenToOthers, NotRoots, Missing, AFile, LinkAtTarget, FifoAtTarget };
    struct Case
    {
        Form form;
        bool written;
        bool folderRefused;
    };
    const Case cases[] = {{Own, true, false},          {LinkToOwnForm, false, true}, {OpenToOthers, false, true},
                          {NotRoots, false, true},     {Missing, false, true},       {AFile, false, true},
                          {LinkAtTarget, false, false}, {FifoAtTarget, false, false}};
    const QString real = mkdir(QStringLiteral("real"));
    ::chmod(QFile::encodeName(real).constData(), 0700);
    const QString folder = dir.file(QStringLiteral("records"));
    const QString path = folder + QStringLiteral("/CRecord.json");
    const QString aside = dir.file(QStringLiteral("aside"));
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.form));
        QDir(folder).removeRecursively();
        ::unlink(QFile::encodeName(folder).constData());
        ::unlink(QFile::encodeName(aside).constData());
        const QByteArray f = QFile::encodeName(folder);
        if (c.form == LinkToOwnForm) {
            ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), f.constData()), 0);
        } else if (c.form == AFile) {
            ASSERT_TRUE(globaltest::writeText(folder, "not a folder"));
        } else if (c.form != Missing) {
            ASSERT_EQ(::mkdir(f.constData(), 0700), 0);
        }
        if (c.form == OpenToOthers)
            ::chmod(f.constData(), 0777);
        if (c.form == NotRoots) {
            ASSERT_EQ(::chown(f.constData(), 1000, 1000), 0);
        }
        if (c.form == LinkAtTarget) {
            ASSERT_TRUE(globaltest::writeText(aside, "untouched"));
            ASSERT_EQ(::symlink(QFile::encodeName(aside).constData(), QFile::encodeName(path).constData()), 0);
        }
        if (c.form == FifoAtTarget) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }

        bool refused = !c.folderRefused;
        EXPECT_EQ(CGlobal::replaceFileInAgentDirectory(path, "{\"a\":1}", 0600, &refused), c.written);
        EXPECT_EQ(refused, c.folderRefused);
        QByteArray read;
        EXPECT_EQ(CGlobal::readRegularFile(path, read), c.written);
        if (c.written) {
            EXPECT_EQ(read, QByteArray("{\"a\":1}"));
        }
        EXPECT_TRUE(entries(real).isEmpty());
        if (c.form == LinkAtTarget) {
            EXPECT_EQ(vektest::readFile(aside), QByteArray("untouched"));
        }
        if (c.form == Own || c.form == LinkAtTarget || c.form == FifoAtTarget) {
            EXPECT_EQ(entries(folder), QStringList{QStringLiteral("CRecord.json")}); // no temporary left
        }
    }
    QDir(folder).removeRecursively();
    ::unlink(QFile::encodeName(folder).constData());
}

// Missing folders are made on one walk from "/": through a link of root's,
// never through one another user planted on the way.
TEST_F(FilesTest, FoldersAreMadeThroughNoLinkOfAnotherUser)
{
    const QString real = mkdir(QStringLiteral("real"));
    ::chmod(QFile::encodeName(real).constData(), 0700);
    const QString roots = dir.file(QStringLiteral("roots"));
    const QString theirs = dir.file(QStringLiteral("theirs"));
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(roots).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(theirs).constData()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(theirs).constData(), 1000, 1000), 0);
    const auto make = [](const QString &folder, QString &problem) {
        CGlobal::FolderWalk walk;
        walk.create = true;
        const int fd = CGlobal::openFolderFromRoot(folder, walk);
        problem = walk.refusal;
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    };
    QString problem;
    EXPECT_FALSE(make(theirs + QStringLiteral("/a/b"), problem));
    EXPECT_EQ(problem, theirs + QStringLiteral(": it is a link not owned by root"));
    EXPECT_TRUE(entries(real).isEmpty());
    EXPECT_TRUE(make(roots + QStringLiteral("/a/b"), problem));
    EXPECT_TRUE(problem.isEmpty());
    EXPECT_TRUE(QFileInfo(real + QStringLiteral("/a/b")).isDir());
    // A file on the way is no folder.
    FilesTest::make(QStringLiteral("plain"));
    EXPECT_FALSE(make(dir.file(QStringLiteral("plain/c")), problem));
}

// The agent's folders are made from "/" down, each on its parent's
// descriptor: a folder on the way that another user owns or may change, or
// another user's link, refuses the whole path and nothing is made below it;
// a link of root's is followed and where it leads judged the same.
TEST_F(FilesTest, AgentFoldersAreMadeOnlyBelowFoldersOnlyRootCanChange)
{
    const QString real = mkdir(QStringLiteral("real"));
    const QString user = mkdir(QStringLiteral("user"));
    const QString open = mkdir(QStringLiteral("open"));
    const QString group = mkdir(QStringLiteral("group"));
    const QString sticky = mkdir(QStringLiteral("sticky"));
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(user).constData(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(group).constData(), 0775), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(sticky).constData(), 01777), 0);
    const auto link = [this](const QString &to, const char *name, bool users) {
        const QByteArray at = QFile::encodeName(dir.file(QLatin1String(name)));
        EXPECT_EQ(::symlink(QFile::encodeName(to).constData(), at.constData()), 0);
        if (users) {
            EXPECT_EQ(::lchown(at.constData(), 1000, 1000), 0);
        }
    };
    link(real, "userslink", true);
    link(real, "rootslink", false);
    link(user, "rootslinktouser", false);
    ASSERT_FALSE(HasFailure());
    const QString notRoots = QStringLiteral("it is not owned by root");
    const struct
    {
        const char *name;
        QString leaf;       // below the scratch folder
        QString refusedAt;  // empty: made; else the folder the ERROR line names
        QString why;
        QString notMade;    // nothing there afterwards
        QString madeAt;     // where the leaf really is, when made
    } cases[] = {
        {"missing parents", "real/a/b/leaf", "", "", "", "real/a/b/leaf"},
        {"a user's folder", "user/a/leaf", "user", notRoots, "user/a", ""},
        {"open to all", "open/a/leaf", "open", "others may write to it", "open/a", ""},
        {"open to its group", "group/a/leaf", "group", "its group may write to it", "group/a", ""},
        {"root's sticky folder", "sticky/a/leaf", "", "", "", "sticky/a/leaf"},
        {"a user's link", "userslink/u/leaf", "userslink", "it is a link not owned by root", "real/u", ""},
        {"root's link", "rootslink/c/leaf", "", "", "", "real/c/leaf"},
        {"root's link to a user's folder", "rootslinktouser/a/leaf", "user", notRoots, "user/a", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString leaf = dir.file(c.leaf);
        const int before = globaltest::countLogLines(LOG_ERROR, QString());
        EXPECT_EQ(CGlobal::ensureAgentDirectory(leaf), c.refusedAt.isEmpty());
        if (c.refusedAt.isEmpty()) {
            const QString made = dir.file(c.madeAt);
            EXPECT_EQ(globaltest::modeOf(made) & 07777, 0700u);
            // Each parent made on the way: root's, 0755 whatever the umask.
            const QString parent = QFileInfo(made).path();
            EXPECT_EQ(globaltest::modeOf(parent) & 07777, 0755u);
            EXPECT_EQ(QFileInfo(parent).ownerId(), 0u);
            EXPECT_EQ(QFileInfo(made).ownerId(), 0u);
        } else {
            EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString()), before + 1);
            EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Refusing to use the directory %1: %2: %3")
                                                               .arg(leaf, dir.file(c.refusedAt), c.why)),
                      1);
            EXPECT_FALSE(QFileInfo::exists(dir.file(c.notMade)));
        }
    }
    // The folder itself may not be a link, root's either.
    EXPECT_FALSE(CGlobal::ensureAgentDirectory(dir.file(QStringLiteral("rootslink"))));
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Refusing to use the directory %1: %1: it is a link")
                                                       .arg(dir.file(QStringLiteral("rootslink")))),
              1);
    ::chmod(QFile::encodeName(open).constData(), 0755);
}

// Nothing is made on a walk that only looks: it names what it would make.
TEST_F(FilesTest, ALookingWalkNamesTheFoldersItWouldMake)
{
    const QString real = mkdir(QStringLiteral("real"));
    CGlobal::FolderWalk walk;
    walk.checkOnly = true;
    EXPECT_EQ(CGlobal::openFolderFromRoot(real + QStringLiteral("/x/y"), walk), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(walk.refusal.isEmpty());
    EXPECT_EQ(walk.made, QStringList({real + QStringLiteral("/x"), real + QStringLiteral("/x/y")}));
    EXPECT_FALSE(QFileInfo::exists(real + QStringLiteral("/x")));
    // A name of the list form that is no plain folder name.
    QString refusal;
    EXPECT_EQ(CGlobal::openFolderFromRoot(QStringList{QStringLiteral("tmp"), QStringLiteral("a\nb")}, true, &refusal),
              -1);
    EXPECT_EQ(refusal, QStringLiteral("/tmp/a\\nb: it is not a plain folder name"));
}
