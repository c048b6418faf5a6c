// Upload of the gathered engine logs into the BLOB store, over a stand-in of
// the adapter's generic operation that keeps the namespace "tmp" in memory
// and a stand-in engine that leaves an archive of a chosen size.
#include "adapter/nyradapter.h"
#include "namespaces/enginelogs.h"
#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "namespaces/nyrinterface.h"
#include "testhelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace {

const QString kStaging = QStringLiteral("/opt/vek/logs/stagingdirectory");
// The number of chunks is stored under this key as decimal text, the chunks themselves under the
// keys that chunk() builds, numbered from 0.
const QString kCount = QStringLiteral("FWU_KIVRUKDETAILLOG_NCHUNKS");

QString chunk(int i)
{
    return QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK") + QString::number(i);
}

// The BLOB namespace "tmp" as the BLOB tool's arguments see it.
struct FakeBlobStore
{
    // A QMap keeps its keys sorted, so the answer to a list is the same on each run. Keys are
    // compared with regard to case.
    QMap<QString, QByteArray> objects; // key -> data
    QStringList operations;            // "list", "delete KEY", "write KEY SIZE"
    QString failingKey;                // every write of it answers 1
    int writeAnswer = 0;               // answer of a write that succeeds
    QStringList filesSeen;             // the -f paths

    // Takes the arguments apart by position. In --write --key K --namespace tmp -f PATH, word 2 is
    // the key, word 5 is -f and word 6 the path, so neither key nor path may contain a space.
    // Arguments of another form fail the test, which pins down the exact command line the upload
    // builds.
    int operator()(const QString &verb, const QString &arguments, QByteArray &response, QString &, const CHIntent &)
    {
        EXPECT_EQ(verb, QStringLiteral("kivgooey"));
        const QStringList words = arguments.split(QLatin1Char(' '));
        response.clear();
        if (words.value(0) == QStringLiteral("--list")) {
            operations << QStringLiteral("list");
            response = QStringList(objects.keys()).join(QLatin1Char('\n')).toUtf8();
            return 0;
        }
        const QString key = words.value(2);
        if (words.value(0) == QStringLiteral("--delete")) {
            operations << QStringLiteral("delete ") + key;
            // remove returns the number of entries taken out, so deleting a key that is not there
            // answers 1.
            return objects.remove(key) ? 0 : 1;
        }
        if (words.value(0) == QStringLiteral("--write") && words.value(5) == QStringLiteral("-f")) {
            const QString file = words.value(6);
            filesSeen << file;
            QFile in(file);
            if (!in.open(QIODevice::ReadOnly))
                return 1;
            const QByteArray data = in.readAll();
            // Recorded before the failing key is checked, so a failed write shows up in operations
            // while the stored object stays as it was.
            operations << QStringLiteral("write %1 %2").arg(key).arg(data.size());
            if (key == failingKey)
                return 1;
            // The data is stored before writeAnswer is returned, so an answer other than 0 can be
            // tested together with data that did arrive.
            objects[key] = data;
            return writeAnswer;
        }
        ADD_FAILURE() << "unexpected BLOB arguments " << arguments.toStdString();
        return 1;
    }
};

// Leaves an archive of `size` bytes, or fails.
struct FakeEngine : CEngineLogs
{
    qint64 size = 100;
    bool succeed = true;
    QString archive = QStringLiteral("/opt/vek/logs/stagingdirectory/gatherlogs.zip");
    QString gatheredType, gatheredDir;

    bool isRUKDebrandedVersion(const QString &) override { return true; }
    bool gatherEngineLogs(const QString &logType, int, int, const QString &dir, QString &path, int,
                          bool newNames) override
    {
        gatheredType = logType;
        gatheredDir = dir;
        EXPECT_TRUE(newNames);
        // A failed gathering leaves no archive and does not touch the path.
        if (!succeed)
            return false;
        // The bytes must depend on the size alone: the chunk test calls the same helper again to
        // get the content it expects.
        vektest::writeFile(archive, vektest::pseudoRandomBytes(size));
        path = archive;
        return true;
    }
};

// gatherOfflineLogs asks the registered engine for an archive, cuts it into chunks, puts the count
// and each chunk into a scratch file and passes that file's path to the data store operation. Here
// both ends are replaced, so a test sets size or failure on engine and store, runs the upload, and
// looks at the return code, the store, the log and the files left behind.
class LogUpload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir().mkpath(CNYRInterface::scratchDirectory());
        QDir().mkpath(kStaging);
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        // Only a pointer to the fixture's member is registered, so TearDown has to take it back
        // before the engine is destroyed.
        CEngineLogs::setRegistered(&engine);
        // std::ref keeps the interface working on this very store. A plain copy would collect the
        // objects out of the test's sight, and resetting store between cases would not reach it.
        nyr.setDataStoreOperation(std::ref(store));
    }
    void TearDown() override { CEngineLogs::setRegistered(nullptr); }

    // Line breaks are removed so that a message spread over several log lines is still found as
    // one text.
    QString log() const { return QString::fromUtf8(vektest::readFile(CGlobal::s_logFile)).remove(QLatin1Char('\n')); }
    // Lists only the count and chunk files. The upload's lock file lives in the same directory and
    // is not counted as a leftover.
    QStringList scratchLeft() const
    {
        return QDir(CNYRInterface::scratchDirectory()).entryList({QStringLiteral("chunknumber*"), QStringLiteral("vekchunk*")}, QDir::Files);
    }

    FakeBlobStore store;
    FakeEngine engine;
    // Declared last and so destroyed first, while the store it refers to still exists.
    CNYRInterface nyr{nullptr, true, false};
};

TEST_F(LogUpload, ChunkCountsAndSizesFollowTheArchiveSize)
{
    struct Case
    {
        qint64 size;
        QStringList operations;
        QList<int> chunkSizes;
    };
    // A chunk holds 15280 bytes, and the count is the size divided by that, rounded down, plus
    // one. So 40000 gives two full chunks and 9440 bytes, and exactly 15280 gives a second, empty
    // chunk. The count is written before the chunks; the 1 after its key is the length of its
    // text, a single digit.
    const QList<Case> cases = {
        {100, {"list", "write FWU_KIVRUKDETAILLOG_NCHUNKS 1", "write FWU_KIVRUKDETAILLOG_CHUNK0 100"}, {100}},
        {15280,
         {"list", "write FWU_KIVRUKDETAILLOG_NCHUNKS 1", "write FWU_KIVRUKDETAILLOG_CHUNK0 15280",
          "write FWU_KIVRUKDETAILLOG_CHUNK1 0"},
         {15280, 0}},
        {40000,
         {"list", "write FWU_KIVRUKDETAILLOG_NCHUNKS 1", "write FWU_KIVRUKDETAILLOG_CHUNK0 15280",
          "write FWU_KIVRUKDETAILLOG_CHUNK1 15280", "write FWU_KIVRUKDETAILLOG_CHUNK2 9440"},
         {15280, 15280, 9440}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // Assigning a new value empties the same object the interface refers to, so it need not be
        // set again.
        store = FakeBlobStore();
        engine.size = c.size;
        const QByteArray archive = vektest::pseudoRandomBytes(c.size);
        EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 0);
        EXPECT_EQ(store.operations, c.operations);
        EXPECT_EQ(store.objects.value(kCount), QByteArray::number(c.chunkSizes.size()));
        QByteArray joined;
        for (int i = 0; i < c.chunkSizes.size(); ++i) {
            EXPECT_EQ(store.objects.value(chunk(i)).size(), c.chunkSizes[i]) << i;
            joined += store.objects.value(chunk(i));
        }
        // Joined in key order, the chunks must give back the archive byte for byte, which sizes
        // alone would not show.
        EXPECT_EQ(joined, archive);
        EXPECT_FALSE(QFile::exists(engine.archive));
        EXPECT_TRUE(scratchLeft().isEmpty()) << scratchLeft().join(' ').toStdString();
    }
    EXPECT_EQ(engine.gatheredType, QStringLiteral("Stage"));
    EXPECT_EQ(engine.gatheredDir, kStaging);
    // The log covers all three sizes, so each message needs to come from only one of them.
    EXPECT_TRUE(log().contains(QStringLiteral("Reading from original file failed")));
    EXPECT_TRUE(log().contains(QStringLiteral("The Logs have been correctly written onto the blob. Gatherlogs successful.")));
}

TEST_F(LogUpload, ScratchFilesArePrivateAndNotInSharedDirectories)
{
    engine.size = 40000;
    ASSERT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 0);
    // 40000 bytes make three chunks, and the count has a file of its own.
    ASSERT_EQ(store.filesSeen.size(), 4);
    // The count file and every chunk file: a new file each, in the agent's
    // temporary directory, never the old fixed names.
    for (const QString &file : store.filesSeen) {
        EXPECT_TRUE(file.startsWith(CNYRInterface::scratchDirectory() + QLatin1Char('/'))) << file.toStdString();
        EXPECT_NE(file, QStringLiteral("/tmp/chunknumber"));
        EXPECT_NE(QFileInfo(file).fileName(), QStringLiteral("temp.txt"));
    }
    // removeDuplicates returns how many entries it took out; 0 means that all four names differ.
    EXPECT_EQ(store.filesSeen.removeDuplicates(), 0);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/chunknumber")));
    EXPECT_FALSE(QFile::exists(kStaging + QStringLiteral("/temp.txt")));
}

TEST_F(LogUpload, ScratchFileModeIsOwnerOnly)
{
    mode_t seen = 0;
    // The mode is read while a write is under way, since the scratch files are gone once the
    // upload returns. The call is then passed on to the usual store.
    nyr.setDataStoreOperation([&](const QString &v, const QString &a, QByteArray &r, QString &e, const CHIntent &b) {
        if (a.startsWith(QStringLiteral("--write"))) {
            struct stat st {};
            // Field 6 is the path after -f. lstat looks at the entry itself and does not follow a
            // symbolic link. The modes are combined by OR, so a group or other bit on just one of
            // the files would spoil the expected 0600.
            if (::lstat(QFile::encodeName(a.section(QLatin1Char(' '), 6)).constData(), &st) == 0)
                seen |= st.st_mode & 0777;
        }
        return store(v, a, r, e, b);
    });
    engine.size = 20000;
    ASSERT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 0);
    EXPECT_EQ(seen, mode_t(0600));
}

// Listed keys are matched without regard to case, but the delete uses the upload's own spelling.
// For the first two keys the store therefore answers 1, as it compares exactly, and the upload
// still goes on to write.
TEST_F(LogUpload, PresentKeysOfAnyCaseAreDeletedFirstAndStaleHigherChunksStay)
{
    store.objects[QStringLiteral("fwu_kivrukdetaillog_nchunks")] = "7";
    store.objects[QStringLiteral("Fwu_KivRukDetailLog_Chunk1")] = "old";
    store.objects[chunk(0)] = "old";
    store.objects[chunk(5)] = "stale";
    // 20000 bytes make two chunks, of 15280 and 4720 bytes. Chunk 5 lies beyond them and is
    // neither deleted nor rewritten; a reader that goes by the count of 2 does not reach it.
    engine.size = 20000;
    ASSERT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 0);
    const QStringList expected = {"list",
                                  "delete FWU_KIVRUKDETAILLOG_NCHUNKS",
                                  "write FWU_KIVRUKDETAILLOG_NCHUNKS 1",
                                  "delete FWU_KIVRUKDETAILLOG_CHUNK0",
                                  "write FWU_KIVRUKDETAILLOG_CHUNK0 15280",
                                  "delete FWU_KIVRUKDETAILLOG_CHUNK1",
                                  "write FWU_KIVRUKDETAILLOG_CHUNK1 4720"};
    EXPECT_EQ(store.operations, expected);
    EXPECT_EQ(store.objects.value(chunk(5)), QByteArray("stale"));
    EXPECT_TRUE(log().contains(QStringLiteral("Deleted FWU_KIVRUKDETAILLOG_NCHUNKS, return code=")));
}

// With one chunk the old object is simply overwritten by the write.
TEST_F(LogUpload, SingleChunkIsNotDeletedFirst)
{
    store.objects[chunk(0)] = "old";
    engine.size = 100;
    ASSERT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 0);
    EXPECT_FALSE(store.operations.contains(QStringLiteral("delete FWU_KIVRUKDETAILLOG_CHUNK0")));
    EXPECT_EQ(store.objects.value(chunk(0)).size(), 100);
}

TEST_F(LogUpload, FailedChunkWriteRevertsTheCountTo0)
{
    // An exact multiple again adds an empty chunk, so six are planned. The write of chunk 3 fails,
    // which leaves 0 to 2 stored and the rest unsent.
    engine.size = 5 * 15280;
    store.failingKey = chunk(3);
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 63);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(store.objects.value(chunk(i)).size(), 15280) << i;
    EXPECT_FALSE(store.objects.contains(chunk(3)));
    EXPECT_FALSE(store.objects.contains(chunk(4)));
    // The chunks already sent stay in the store; setting the count back to 0 is what marks them as
    // not belonging to a complete upload. That write must come last.
    EXPECT_EQ(store.objects.value(kCount), QByteArray("0"));
    EXPECT_EQ(store.operations.last(), QStringLiteral("write FWU_KIVRUKDETAILLOG_NCHUNKS 1"));
    EXPECT_TRUE(log().contains(QStringLiteral("The write operation numbered 3 has failed. Reverting changes, Gatherlogs operation failed")));
    EXPECT_TRUE(log().contains(QStringLiteral("Successfully reverted the content from Blob data.")));
    EXPECT_FALSE(QFile::exists(engine.archive));
    EXPECT_TRUE(scratchLeft().isEmpty());
}

// The single chunk has its own message, without a chunk number, but the same return code and the
// same revert as in the case above.
TEST_F(LogUpload, FailedSingleChunkWriteReverts)
{
    store.failingKey = chunk(0);
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 63);
    EXPECT_EQ(store.objects.value(kCount), QByteArray("0"));
    EXPECT_TRUE(log().contains(QStringLiteral("The write operation has failed. Reverting changes, Gatherlogs operation failed")));
}

TEST_F(LogUpload, FailedCountWriteReturns1AndKeepsTheArchive)
{
    // This key is used both for the first write of the count and for the revert, so both fail.
    // Unlike a failed chunk, this gives 1 and keeps the archive, and no chunk is sent.
    store.failingKey = kCount;
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 1);
    EXPECT_TRUE(QFile::exists(engine.archive));
    // The revert's own write of the count fails too, and says so.
    EXPECT_TRUE(log().contains(QStringLiteral("Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data")));
    EXPECT_FALSE(store.objects.contains(chunk(0)));
}

// Only an answer of 1 counts as a failed write. With 32 for each write the upload carries on, and
// the count and both chunks are in the store.
TEST_F(LogUpload, WriteFailureOtherThan1CountsAsSuccess)
{
    store.writeAnswer = 32;
    engine.size = 20000;
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 0);
    EXPECT_EQ(store.objects.size(), 3);
}

TEST_F(LogUpload, EmptyArchiveAndFailedGatheringSendNothing)
{
    // An empty archive is told apart from a failed gathering by its own code, 61, and is removed.
    engine.size = 0;
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 61);
    EXPECT_FALSE(QFile::exists(engine.archive));
    EXPECT_TRUE(log().contains(QStringLiteral("The gatherlogs were not correctly zipped. There will not be any logs in the blob.")));

    engine.succeed = false;
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Error")), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("Unable to gatherlogs")));

    // Without a registered engine the result is the same as for a failed gathering.
    CEngineLogs::setRegistered(nullptr);
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Error")), 1);
    // The store is not reset in between, so this covers all three calls.
    EXPECT_TRUE(store.operations.isEmpty());
}

// The scratch directory read-only from here on (a bind mount; root passes
// permission bits). Files already open, the log among them, stay writable.
struct ReadOnlyScratch
{
    QByteArray dir = QFile::encodeName(CNYRInterface::scratchDirectory());
    bool bound = false;
    // Two steps are needed because Linux ignores the read-only flag when a bind mount is first
    // made; the remount then applies it. The process needs the right to mount, and bound tells
    // whether both steps worked.
    void engage()
    {
        bound = ::mount(dir.constData(), dir.constData(), nullptr, MS_BIND, nullptr) == 0
                && ::mount(nullptr, dir.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // Unmounts when the test ends, also after a failed ASSERT, so that later tests can write to
    // the directory again.
    ~ReadOnlyScratch()
    {
        if (bound)
            ::umount(dir.constData());
    }
};

TEST_F(LogUpload, NoScratchFileGives62)
{
    ReadOnlyScratch readOnly;
    readOnly.engage();
    // Without this check a failed mount would show up only as a wrong return code further down.
    ASSERT_TRUE(readOnly.bound);
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 62);
    EXPECT_TRUE(store.operations.isEmpty());
    // The archive lies in the log directory and not under the read-only mount, so it can still be
    // removed.
    EXPECT_FALSE(QFile::exists(engine.archive));
    EXPECT_TRUE(log().contains(QStringLiteral("Unable to create /opt/vek/tmp/chunknumber file. There will not be any logs in the blob.")));
}

TEST_F(LogUpload, ChunkFileThatCannotBeMadeIsAFailedWrite)
{
    // Once the count is written no new scratch file can be made: the first
    // chunk fails, and so does the revert's count file; the upload must not
    // report success.
    ReadOnlyScratch readOnly;
    // The write of the count goes through first, and only then is the directory made read-only.
    // The revert cannot make its count file, so the store is not called for that key again and the
    // mount is made once.
    nyr.setDataStoreOperation([&](const QString &v, const QString &a, QByteArray &r, QString &e, const CHIntent &b) {
        const int rc = store(v, a, r, e, b);
        if (a.startsWith(QStringLiteral("--write --key FWU_KIVRUKDETAILLOG_NCHUNKS")))
            readOnly.engage();
        return rc;
    });
    engine.size = 20000;
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 63);
    // Checked after the upload, because the mount is made in the middle of it.
    ASSERT_TRUE(readOnly.bound);
    EXPECT_FALSE(store.objects.contains(chunk(0)));
    EXPECT_TRUE(log().contains(QStringLiteral("The write operation numbered 0 has failed")));
}

// The lock is taken with flock on a file both processes open, and is dropped when the child exits
// and its descriptor closes.
TEST_F(LogUpload, UploadsOfTwoProcessesDoNotInterleave)
{
    // Another process holds the upload lock: this upload waits for it and
    // sends nothing meanwhile.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the exit handlers or go on with the
    // parent's tests.
    if (child == 0) {
        const int fd = ::open("/opt/vek/tmp/vekupload.lock", O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        char c = 'x';
        (void)!::write(pipeFds[1], &c, 1);
        ::usleep(300 * 1000);
        ::_exit(0);
    }
    char c;
    // Blocks until the child has sent its byte, which it does only after taking the lock. Without
    // this the upload could get the lock first and the test would measure nothing.
    ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    QElapsedTimer timer;
    timer.start();
    engine.size = 100;
    EXPECT_EQ(nyr.gatherOfflineLogs(kStaging, QStringLiteral("Stage")), 0);
    // The child holds the lock for 300 ms, but the timer starts a little after that span has
    // begun, hence the lower bound of 200.
    EXPECT_GE(timer.elapsed(), 200);
    // Waiting for the child collects its exit status, so that no zombie process is left.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(LogUpload, ChunkCountZeroWritesNothing)
{
    // Called directly, since gathering leads to at least one chunk for an archive with content. A
    // count of zero is refused before the store is used.
    EXPECT_EQ(nyr.writeLogChunks(0, kStaging, engine.archive, {}), 1);
    EXPECT_TRUE(store.operations.isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Number of chunks is Zero. Gatherlogs will not be written onto the blob")));
}

} // namespace

namespace {

// The start-up gatherer: its own offline adapter and interface, and the BLOB
// operations through the adapter's generic call.
TEST_F(LogUpload, StartUpGathererUploadsThroughItsOwnAdapter)
{
    // The gatherer is a static function that CGlobal calls through a pointer, so neither the
    // fixture's interface nor its store takes part. Only the engine is shared, through its
    // registration.
    CGlobal::setErrorLogGatherer(&CNYRInterface::gatherErrorLogs);
    void (*savedSleep)(int) = CNYRAdapter::s_retrySleep;
    // The pause between retries is replaced by an empty function, so the failing operations do not
    // slow the test down. The pointer is static and must be put back for later tests.
    CNYRAdapter::s_retrySleep = [](int) {};
    engine.size = 100;
    // No controller: each BLOB operation fails in the adapter and the count
    // write gives 1; start-up goes on regardless.
    CGlobal::gatherLogsOnError(QStringLiteral("/opt/vek/bin"), true, true, false);
    CGlobal::setErrorLogGatherer(nullptr);
    CNYRAdapter::s_retrySleep = savedSleep;
    EXPECT_EQ(engine.gatheredType, QStringLiteral("Error"));
    // Start-up is given no staging directory; it is derived from the log directory.
    EXPECT_EQ(engine.gatheredDir, CGlobal::s_logDir.absoluteFilePath(QStringLiteral("stagingdirectory")));
    // The adapter logs each operation, and this is how the test sees the command lines, as no fake
    // store receives them.
    EXPECT_TRUE(log().contains(QStringLiteral("Performing kivgooey onto --list --namespace tmp")));
    EXPECT_TRUE(log().contains(QStringLiteral("Performing kivgooey onto --write --key FWU_KIVRUKDETAILLOG_NCHUNKS --namespace tmp -f /opt/vek/tmp/chunknumber.")));
    EXPECT_TRUE(QFile::exists(engine.archive)); // the count write failed: the archive stays
}

} // namespace
