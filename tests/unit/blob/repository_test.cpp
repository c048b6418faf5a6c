// Repository file download against the simulator.
#include "blob/blob.h"
#include "controllersim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using vektest::textAt;
using vektest::u32At;

namespace {

// Works on two scratch directories: the simulator serves files out of one, the code under test
// writes into the other. The tests then compare the bytes that arrived and the requests the
// simulator recorded.
class Repository : public vektest::ControllerSimTest
{
protected:
    void SetUp() override
    {
        ControllerSimTest::SetUp();
        // A fatal assertion in the base SetUp ends just that function, so without this check the
        // lines below would talk to a simulator that may not have started.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(served.isValid() && target.isValid());
        act(QStringLiteral("repository"), {{"directory", served.path()}});
    }

    // Byte i is (i * 13 + 5) modulo 256, so a file starts 5, 18, 31. The QFile goes out of scope
    // on return, which puts the bytes on disk before the caller downloads them.
    QByteArray serve(const QString &name, int size)
    {
        QByteArray data(size, '\0');
        for (int i = 0; i < size; ++i)
            data[i] = char((i * 13 + 5) & 0xFF);
        QFile file(served.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return data;
    }

    // A file that cannot be opened and an empty file both give an empty array, so compare against
    // content that is not empty.
    QByteArray fetched(const QString &name)
    {
        QFile file(target.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Only the files the caller expects: no temporary left behind.
    QStringList targetEntries() { return QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }

    // True means failure, so a good download is checked with EXPECT_FALSE.
    bool download(const char *name, const QString &to)
    {
        return Aro::GetFileFromRepo(holder.get(), name, QFile::encodeName(to).constData());
    }

    // A cancel uses the same command as a request for a piece, so it counts here too.
    QList<QByteArray> repoRequests() { return requestsOf(0x0129); }

    // A request for the first piece also has offset 0 at byte 16; the empty name at byte 24 is
    // what tells a cancel apart.
    static bool isCancel(const QByteArray &request)
    {
        return u32At(request, 8) == 7 && u32At(request, 16) == 0 && textAt(request, 24, 128).isEmpty();
    }

    QTemporaryDir served;
    QTemporaryDir target;
};

} // namespace

TEST_F(Repository, FilesOfEverySizeArriveWhole)
{
    struct Case
    {
        int size;
        // Works out as size / 2048 + 1: 5000 gives 2 + 1 = 3, and 6144 gives 3 + 1 = 4.
        int requests;
    };
    // A piece shorter than 2048 ends the file; exactly 2048 asks once more.
    const Case cases[] = {{1, 1}, {2047, 1}, {2048, 2}, {5000, 3}, {6144, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const QString name = QStringLiteral("file%1.bin").arg(c.size);
        const QByteArray data = serve(name, c.size);
        // The simulator's record keeps the requests of the earlier sizes, so mid(before) below
        // picks out this file's own.
        const int before = repoRequests().size();
        EXPECT_FALSE(download(name.toLatin1().constData(), target.filePath(name)));
        EXPECT_EQ(fetched(name), data);
        const QList<QByteArray> sent = repoRequests().mid(before);
        ASSERT_EQ(sent.size(), c.requests);
        for (int i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].size(), 152);
            EXPECT_EQ(u32At(sent[i], 8), 7u);
            // Offsets advance by whole pieces: the 5000-byte file is asked for at 0, 2048 and
            // 4096, and the last piece carries 904 bytes.
            EXPECT_EQ(u32At(sent[i], 16), uint32_t(i) * 2048);
            EXPECT_EQ(textAt(sent[i], 24, 128), name.toLatin1());
        }
    }
    EXPECT_EQ(QFileInfo(target.filePath("file1.bin")).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);
    EXPECT_EQ(targetEntries().size(), 5);
}

TEST_F(Repository, ErrorOnALaterPieceCancelsAndLeavesNoFile)
{
    serve(QStringLiteral("f.bin"), 5000);
    QFile old(target.filePath("f.bin"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old contents");
    old.close();
    // Lets the first piece through and puts 9 at byte 8 of the second reply. That makes three
    // requests: offset 0, offset 2048 and the cancel.
    fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x0129}}}, {"after", 1}, {"at", 8}, {"u32", 9}});
    EXPECT_TRUE(download("f.bin", target.filePath("f.bin")));
    const QList<QByteArray> sent = repoRequests();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_TRUE(isCancel(sent[2]));
    // The earlier file survives a failed download, so the destination must not be touched until
    // every piece is in.
    EXPECT_EQ(fetched("f.bin"), QByteArray("old contents"));
    EXPECT_EQ(targetEntries(), QStringList{"f.bin"});
}

TEST_F(Repository, ControllerThatSendsNothingIsGivenUp)
{
    serve(QStringLiteral("quiet.bin"), 100);
    // Three replies in a row announce 0 bytes of data. The download repeats offset 0 each time
    // without moving on, then sends the cancel as the fourth request.
    fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x0129}}}, {"count", 3}, {"at", 24}, {"u32", 0},
           {"size", 40}});
    EXPECT_TRUE(download("quiet.bin", target.filePath("quiet.bin")));
    const QList<QByteArray> sent = repoRequests();
    ASSERT_EQ(sent.size(), 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(u32At(sent[i], 16), 0u);
    EXPECT_TRUE(isCancel(sent[3]));
    EXPECT_TRUE(targetEntries().isEmpty());
}

TEST_F(Repository, OversizedPieceAndMissingFileFail)
{
    serve(QStringLiteral("big.bin"), 3000);
    // The reply claims 2049 bytes, one more than a piece may hold.
    fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x0129}}}, {"at", 24}, {"u32", 2049},
           {"size", 40 + 2048}});
    EXPECT_TRUE(download("big.bin", target.filePath("big.bin")));
    EXPECT_EQ(holder->LastStatus(), 71u);
    EXPECT_TRUE(download("missing.bin", target.filePath("missing.bin")));
    // Not the file's failure: errno says nothing.
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(download("", target.filePath("empty")));
    EXPECT_TRUE(targetEntries().isEmpty());
    // Two failures, two cancels; the empty name sent nothing.
    EXPECT_EQ(repoRequests().size(), 4);
}

TEST_F(Repository, LinkAtTheDestinationIsReplacedNotFollowed)
{
    const QByteArray data = serve(QStringLiteral("c.bin"), 300);
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath("victim");
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("keep me");
    v.close();
    // Writing through this path would follow the link and overwrite the victim, which is why its
    // contents are read back at the end.
    ASSERT_TRUE(QFile::link(victim, target.filePath("c.bin")));
    EXPECT_FALSE(download("c.bin", target.filePath("c.bin")));
    EXPECT_FALSE(QFileInfo(target.filePath("c.bin")).isSymLink());
    EXPECT_EQ(fetched("c.bin"), data);
    QFile check(victim);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll(), QByteArray("keep me"));
}

TEST_F(Repository, NullHolderUsesAChannelOfItsOwn)
{
    const QByteArray data = serve(QStringLiteral("n.bin"), 10);
    EXPECT_FALSE(Aro::GetFileFromRepo(nullptr, "n.bin", QFile::encodeName(target.filePath("n.bin")).constData()));
    EXPECT_EQ(fetched("n.bin"), data);
    // The one disconnect shows that the channel opened for this call was closed again.
    EXPECT_EQ(events(QStringLiteral("disconnect")).size(), 1);
}
