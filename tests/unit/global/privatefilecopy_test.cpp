// The private name under which an outside file reaches a program of the
// host: what it takes, how it places it (a link or a copy), whether the
// source is still what was placed, and what it leaves behind.
#include "globaltesthelpers.h"

#include "global/privatefilecopy.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// /opt/vek is one file system of the test's namespace, /tmp (the scratch
// folder) another.
const QString kTemp = QStringLiteral("/opt/vek/tmp");
// Lies on the same file system as kTemp, which a hard link needs, since one cannot cross file
// systems. Sources made here can be linked, those in the scratch folder have to be copied.
const QString kSameFs = QStringLiteral("/opt/vek/pfc");

// Each test starts with kTemp at mode 0755 and an empty kSameFs. kTemp itself is not emptied, so a
// test that plants folders there has to remove them.
class PrivateFileCopyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(kTemp));
        // Set explicitly because mkpath() leaves the mode of an existing folder alone, and another
        // test widens this one to 0777 and 01777.
        ASSERT_EQ(::chmod(QFile::encodeName(kTemp).constData(), 0755), 0);
        CGlobal::initTempDirectory();
        // Removed here as well as in TearDown(): a killed run leaves its files, and QFile::link()
        // refuses a name that already exists.
        QDir(kSameFs).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kSameFs));
        ASSERT_TRUE(m_scratch.isValid());
    }
    void TearDown() override { QDir(kSameFs).removeRecursively(); }

    // The private folders left in the temporary directory.
    static QStringList privateFolders()
    {
        // Matches the folders of any process, not just this one, so a leftover from elsewhere
        // makes the emptiness checks fail too.
        return QDir(kTemp).entryList({QStringLiteral("vekprivate.*")}, QDir::AllEntries | QDir::Hidden);
    }

    globaltest::ScratchDir m_scratch;
};

// Uses EXPECT rather than ASSERT because a function that returns a value cannot hold a fatal
// assertion; a failed write still returns the path. The chmod() makes the mode exact whatever the
// umask is.
QString write(const QString &path, const QByteArray &bytes, mode_t mode = 0644)
{
    EXPECT_TRUE(globaltest::writeText(path, bytes));
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    return path;
}

TEST_F(PrivateFileCopyTest, TakesOnlyARegularFileAndLinksOnlyWhatOnlyRootMayWrite)
{
    struct Row
    {
        const char *what;
        // A function, not a path, so that each source is made only when its row runs and a failure
        // in making it is reported under that row.
        std::function<QString()> source;
        QString name;
        bool valid;
        bool linked;
    };
    const QString scratch = m_scratch.path();
    // Neighbouring rows differ in one respect. The 0664 source lies in the same folder as the 0644
    // one, so the group's write bit alone turns the link into a copy. Refused rows have linked
    // false, as isLink() is checked for them too.
    const Row rows[] = {
        {"root's, 0644, on the temporary directory's file system", [] { return write(kSameFs + "/a.rpm", "bytes"); },
         QStringLiteral("pkg.rpm"), true, true},
        {"writable by its group", [] { return write(kSameFs + "/g.rpm", "bytes", 0664); }, QStringLiteral("pkg.rpm"),
         true, false},
        {"on another file system", [scratch] { return write(scratch + "/o.rpm", "bytes"); }, QStringLiteral("pkg.rpm"),
         true, false},
        {"a link to a regular file",
         [] {
             // The target would be accepted under its own name, so the refusal can only come from
             // the given name being a symbolic link.
             write(kSameFs + "/t.rpm", "bytes");
             QFile::link(kSameFs + "/t.rpm", kSameFs + "/l.rpm");
             return kSameFs + "/l.rpm";
         },
         QStringLiteral("pkg.rpm"), false, false},
        {"a FIFO, which nobody writes to",
         [] {
             ::mkfifo(QFile::encodeName(kSameFs + "/f.rpm").constData(), 0644);
             return kSameFs + "/f.rpm";
         },
         QStringLiteral("pkg.rpm"), false, false},
        {"a folder", [] { QDir().mkpath(kSameFs + "/d.rpm"); return kSameFs + "/d.rpm"; }, QStringLiteral("pkg.rpm"),
         false, false},
        {"missing", [] { return kSameFs + "/missing.rpm"; }, QStringLiteral("pkg.rpm"), false, false},
        {"a name with a folder in it", [] { return write(kSameFs + "/n.rpm", "bytes"); }, QStringLiteral("a/pkg.rpm"),
         false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString source = row.source();
        QElapsedTimer timer;
        timer.start();
        // Held by pointer so that reset() can run the destructor inside the loop body, with checks
        // still to follow it.
        std::unique_ptr<CPrivateFileCopy> copy(new CPrivateFileCopy(source, row.name));
        // A blocking open of the FIFO would wait for a writer that never comes; the constructor
        // has to come back promptly with a refusal instead.
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_EQ(copy->isValid(), row.valid) << copy->error().toStdString();
        EXPECT_EQ(copy->isLink(), row.linked);
        if (row.valid) {
            const QFileInfo placed(copy->path());
            EXPECT_EQ(placed.fileName(), row.name);
            // Dropping the last component of the folder must leave kTemp itself: the file lies
            // exactly one private folder below it.
            EXPECT_EQ(placed.absolutePath().section(QLatin1Char('/'), 0, -2), kTemp);
            struct stat st;
            ASSERT_EQ(::lstat(QFile::encodeName(placed.absolutePath()).constData(), &st), 0);
            // The mask drops the file type bits, so a folder's 040700 compares as 0700, while
            // setuid, setgid and sticky bits would still show.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(vektest::readFile(copy->path()), QByteArray("bytes"));
            EXPECT_EQ(copy->leadingBytes(3), QByteArray("byt"));
            EXPECT_TRUE(copy->sourceUnchanged());
        } else {
            EXPECT_TRUE(copy->path().isEmpty());
            EXPECT_FALSE(copy->error().isEmpty());
            EXPECT_FALSE(copy->sourceUnchanged());
        }
        // Destroying the object has to remove its private folder, for refused sources as well as
        // placed ones.
        copy.reset();
        EXPECT_TRUE(privateFolders().isEmpty()) << privateFolders().join(' ').toStdString();
        // Tells something only for valid rows: taking away the private name, a link included, must
        // leave the source in place.
        EXPECT_TRUE(QFileInfo(source).isSymLink() || !row.valid || QFileInfo(source).isFile());
    }
}

TEST_F(PrivateFileCopyTest, ASourceChangedAfterwardsIsNoLongerWhatWasPlaced)
{
    struct Row
    {
        const char *what;
        QString folder; // kSameFs gives a link, the scratch folder a copy
        // Null for the rows left alone; an empty std::function tests as false and is skipped
        // below.
        std::function<void(const QString &)> change;
        bool unchanged;
    };
    const QString scratch = m_scratch.path();
    // The rewritten copy keeps its five bytes, so a comparison of sizes alone would miss it. The
    // chmod() row alters no byte at all, yet must count as a change.
    const Row rows[] = {
        {"a copy, left alone", scratch, nullptr, true},
        {"a copy, rewritten with other bytes of the same length", scratch,
         [](const QString &p) { globaltest::writeText(p, "BYTES"); }, false},
        {"a copy, grown", scratch, [](const QString &p) { globaltest::writeText(p, "bytes and more"); }, false},
        {"a copy, its name now a link to a twin", scratch,
         [](const QString &p) {
             // The twin has the same bytes and mode, so what gives the change away is that the
             // name is now a symbolic link.
             write(p + ".twin", "bytes");
             QFile::remove(p);
             QFile::link(p + ".twin", p);
         },
         false},
        {"a link, left alone", kSameFs, nullptr, true},
        {"a link, its name now another file with the same bytes", kSameFs,
         [](const QString &p) {
             // The rename puts another inode under the source's name, while the linked one lives
             // on under the private name. Equal bytes are not enough to count as unchanged.
             write(p + ".new", "bytes");
             ::rename(QFile::encodeName(p + ".new").constData(), QFile::encodeName(p).constData());
         },
         false},
        {"a link, made writable by its group", kSameFs,
         [](const QString &p) { ::chmod(QFile::encodeName(p).constData(), 0664); }, false},
        {"removed", scratch, [](const QString &p) { QFile::remove(p); }, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh name per row, s1.rpm, s2.rpm and so on, keeps a file altered by one row from
        // becoming the source of the next.
        const QString source = write(row.folder + QStringLiteral("/s%1.rpm").arg(++n), "bytes");
        CPrivateFileCopy copy(source, QStringLiteral("pkg.rpm"));
        ASSERT_TRUE(copy.isValid()) << copy.error().toStdString();
        // Makes sure the row really tests the kind of placing its folder was chosen for.
        EXPECT_EQ(copy.isLink(), row.folder == kSameFs);
        if (row.change)
            row.change(source);
        EXPECT_EQ(copy.sourceUnchanged(), row.unchanged);
        // What was placed stays what was read.
        EXPECT_EQ(vektest::readFile(copy.path()), QByteArray("bytes"));
    }
}

// A run killed while it held a copy leaves its folder; the next copy takes
// away those whose process has ended, and no other.
TEST_F(PrivateFileCopyTest, FoldersOfEndedProcessesAreTakenAway)
{
    // The number is above the highest process id Linux can give out (4194304), so no running
    // process can own this folder.
    const QString ended = kTemp + QStringLiteral("/vekprivate.99999999.aBc123");
    // Carries the test's own process id, which is certainly alive while the next copy cleans up.
    const QString living = kTemp + QStringLiteral("/vekprivate.%1.aBc123").arg(::getpid());
    // Has the prefix but no process id, so nothing says that its owner has ended and it must stay.
    const QString other = kTemp + QStringLiteral("/vekprivate.kept");
    for (const QString &folder : {ended, living, other})
        write(folder + QStringLiteral("/pkg.rpm"), "left");
    {
        CPrivateFileCopy copy(write(kSameFs + "/a.rpm", "bytes"), QStringLiteral("pkg.rpm"));
        ASSERT_TRUE(copy.isValid()) << copy.error().toStdString();
        EXPECT_TRUE(copy.path().startsWith(kTemp + QStringLiteral("/vekprivate.%1.").arg(::getpid())));
    }
    EXPECT_FALSE(QFileInfo::exists(ended));
    EXPECT_TRUE(QFileInfo::exists(living + QStringLiteral("/pkg.rpm")));
    EXPECT_TRUE(QFileInfo::exists(other + QStringLiteral("/pkg.rpm")));
    // Left in place, these two would fail the checks of other tests that privateFolders() is
    // empty.
    QDir(living).removeRecursively();
    QDir(other).removeRecursively();
}

// In a folder with mode 0777 and no sticky bit, any user may rename or remove another's entry. The
// same source is tried under both modes, so only the mode of kTemp decides the outcome.
TEST_F(PrivateFileCopyTest, ATemporaryDirectoryOthersMayWriteIsNotUsed)
{
    const QString source = write(kSameFs + "/a.rpm", "bytes");
    ASSERT_EQ(::chmod(QFile::encodeName(kTemp).constData(), 0777), 0);
    {
        CPrivateFileCopy copy(source, QStringLiteral("pkg.rpm"));
        EXPECT_FALSE(copy.isValid());
        EXPECT_FALSE(copy.error().isEmpty());
    }
    // Sticky, as /tmp is: nobody else can move root's folder out of it.
    ASSERT_EQ(::chmod(QFile::encodeName(kTemp).constData(), 01777), 0);
    {
        CPrivateFileCopy copy(source, QStringLiteral("pkg.rpm"));
        EXPECT_TRUE(copy.isValid()) << copy.error().toStdString();
    }
    ASSERT_EQ(::chmod(QFile::encodeName(kTemp).constData(), 0755), 0);
    EXPECT_TRUE(privateFolders().isEmpty());
}

// A full temporary directory: the copy fails, and says which write failed,
// why, and how much room was left.
TEST_F(PrivateFileCopyTest, AFullTemporaryDirectorySaysSo)
{
    // On another file system: a copy of its bytes, not a link.
    const QString source = write(m_scratch.path() + "/big.rpm", QByteArray(100000, 'r'));
    // Takes effect after the source is written; that lies on another file system and keeps its
    // 100000 bytes to be copied.
    const vektest::FullFileSystem full(kTemp);
    ASSERT_TRUE(full.isFull());
    {
        CPrivateFileCopy copy(source, QStringLiteral("pkg.rpm"));
        EXPECT_FALSE(copy.isValid());
        // Anchored at both ends, so the error must be exactly this: the file being written, the
        // system's reason, then the private folder with its free bytes.
        const QRegularExpression expected(QStringLiteral(
            "^writing /opt/vek/tmp/vekprivate\\.\\d+\\.\\w{6}/pkg\\.rpm failed: No space left on device "
            "\\(/opt/vek/tmp/vekprivate\\.\\d+\\.\\w{6}: 0 bytes free\\)$"));
        EXPECT_TRUE(expected.match(copy.error()).hasMatch()) << copy.error().toStdString();
    }
    // A copy that fails halfway must clean up the folder it had already made.
    EXPECT_TRUE(privateFolders().isEmpty());
}

} // namespace
