// The files around the engine operations: the bundle descriptor and its
// version, the engine-copy check, the engine's database journal files.
#include <QDir>
#include <QFile>

#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../global/globaltesthelpers.h"
#include "engine/kivrukadapter.h"
#include "fakeengine.h"
#include "testhelpers.h"

namespace {

const QString kImage = QStringLiteral("/media/kivvekvmediaiso");
const QString kEngineDir = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kJournalDir = QStringLiteral("/tmp/KIVRUK");

// The adapter is tested on fixed absolute paths, so the fixture clears the same four trees before
// and after a test: before, because an aborted run may have left files behind, and after, so that
// nothing is handed on. Tests that use these paths must not run side by side on one file system.
class EngineFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startEmptyLog();
        for (const QString &dir : {kImage, kEngineDir, kJournalDir, QStringLiteral("/tmp/elsewhere")})
            QDir(dir).removeRecursively();
    }
    void TearDown() override
    {
        for (const QString &dir : {kImage, kEngineDir, kJournalDir, QStringLiteral("/tmp/elsewhere")})
            QDir(dir).removeRecursively();
    }
    // Built together with the fixture object, before SetUp empties the directories. The last
    // argument has to agree with the `true` given to layOutEngineCopy and engineFileNames;
    // EngineCopyCheck builds a second adapter with `false` for the other layout.
    CKIVRUKAdapter adapter{kEngineDir, kEngineDir, nullptr, false, true};
};

TEST_F(EngineFiles, BundleDescriptorAndBaselineVersion)
{
    struct Case
    {
        const char *name;
        const char *file; // null: no descriptor
        const char *xml;
        int result;
        const char *version; // what `version` holds afterwards (it starts as "untouched")
    };
    // Value and revision are joined by one space, and an empty or absent revision adds none:
    // "2024.09.0" with "B" gives "2024.09.0 B", with "" it stays "2024.09.0". The rows with result
    // 1 expect "untouched", so a failed read must leave the caller's string as it was.
    const std::vector<Case> cases{
        {"capitals, value and revision", "BP123.XML", R"(<bundle><version value="2024.09.0" revision="B"/></bundle>)", 0,
         "2024.09.0 B"},
        {"empty revision", "bp7.xml", R"(<bundle><version value="2024.09.0" revision=""/></bundle>)", 0, "2024.09.0"},
        {"no revision", "bp7.xml", R"(<bundle><name>x</name><version value="2024.09.0"/></bundle>)", 0, "2024.09.0"},
        {"no version element", "bp7.xml", R"(<bundle><name>x</name></bundle>)", 1, "untouched"},
        {"version as text only", "bp7.xml", R"(<bundle><version>2024.09.0</version></bundle>)", 1, "untouched"},
        {"not well-formed", "bp7.xml", R"(<bundle><version value="1"/>)", 1, "untouched"},
        {"no descriptor", nullptr, "", 1, "untouched"},
        {"a name that only ends like one", "xbp7.xml", R"(<bundle><version value="1"/></bundle>)", 1, "untouched"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's descriptor would otherwise still lie in the image and be found,
        // which would spoil the two rows that expect none.
        QDir(kImage).removeRecursively();
        if (c.file) {
            ASSERT_TRUE(vektest::FakeEngine::makeBundleImage(kImage, QLatin1String(c.file), c.xml));
        } else {
            ASSERT_TRUE(QDir().mkpath(kImage + "/packages"));
        }
        // The null test comes first so that the row without a file reaches no name comparison.
        // Found says nothing about readable: for "not well-formed" checkBundleXml gives 0 while
        // readBaselineVersion gives 1.
        const bool found = c.file && QLatin1String(c.file) != QLatin1String("xbp7.xml");
        QString file;
        EXPECT_EQ(adapter.findBundleXml(kImage, file), found);
        if (found) {
            EXPECT_EQ(file, kImage + "/" + QLatin1String(c.file));
        }
        EXPECT_EQ(adapter.checkBundleXml(kImage), found ? 0 : 1);
        QString version = QStringLiteral("untouched");
        EXPECT_EQ(adapter.readBaselineVersion(kImage, version), c.result);
        EXPECT_EQ(version, QLatin1String(c.version));
    }
    // The log is not emptied between cases, so these counts are totals over the table. Two rows
    // have no usable descriptor and make three adapter calls each; four records instead of six
    // mean that not every call reports the missing file.
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, "Bundle XML file is not found in this ISO; ISO is not a valid ZAB"), 4);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, "Bundle XML file is : /media/kivvekvmediaiso/BP123.XML and ZAB "
                                                  "version is : 2024.09.0 B"),
              1);
    // The two rows that parse but carry no value attribute: no version element, and the version as
    // text only.
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, "version field is empty in xml file /media/kivvekvmediaiso/bp7.xml"), 2);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, "Failed to read the contents of file /media/kivvekvmediaiso/bp7.xml"), 1);
}

TEST_F(EngineFiles, EngineCopyCheck)
{
    ASSERT_TRUE(vektest::FakeEngine::layOutEngineCopy(kEngineDir, true));
    // False stands for a complete copy, true for one with a file missing, so a caller must read
    // true as the failure.
    EXPECT_FALSE(adapter.compareKIVRUKFiles());

    globaltest::startEmptyLog();
    QDir(kEngineDir).removeRecursively();
    ASSERT_TRUE(vektest::FakeEngine::layOutEngineCopy(kEngineDir, true, {"redfish.conf"}));
    // A name in other case counts.
    ASSERT_TRUE(QFile::rename(kEngineDir + "/kivoncfg", kEngineDir + "/KIVONCFG"));
    // The missing redfish.conf is enough to make this true, so the answer alone does not prove
    // that KIVONCFG was accepted. The log comparison below does: a rejected name would have ended
    // the logged list early.
    EXPECT_TRUE(adapter.compareKIVRUKFiles());
    // Every name up to the missing one is logged, in order.
    QStringList logged;
    for (const QString &record : globaltest::logRecords(globaltest::logText()))
        if (record.contains(QLatin1String("RUKFiles:")))
            logged << record.section(QLatin1String("RUKFiles:"), 1);
    QStringList expected;
    for (const QString &name : vektest::FakeEngine::engineFileNames(true))
        expected << name;
    EXPECT_EQ(logged, expected);

    // The older engine has no controller files to look for.
    QDir(kEngineDir).removeRecursively();
    ASSERT_TRUE(vektest::FakeEngine::layOutEngineCopy(kEngineDir, false));
    CKIVRUKAdapter older(kEngineDir, kEngineDir, nullptr, false, false);
    EXPECT_FALSE(older.compareKIVRUKFiles());
    ASSERT_TRUE(QFile::remove(kEngineDir + "/x64/kivruk_bin_x64"));
    EXPECT_TRUE(older.compareKIVRUKFiles());
}

mode_t modeOf(const QString &path)
{
    return globaltest::modeOf(path);
}

// Also relied on to create missing parent directories. The mode is set by chmod after the write,
// so the umask has no influence on it, and a failure of either step gives false.
bool makeFile(const QString &path, mode_t mode = 0644)
{
    return vektest::writeFile(path, "journal") && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

TEST_F(EngineFiles, JournalFilesAnswerTheLastStep)
{
    // One journal file and one empty sub-directory: the file goes, the
    // answer is the sub-directory's.
    ASSERT_TRUE(makeFile(kJournalDir + "/cache.pdb-wal"));
    ASSERT_TRUE(QDir().mkpath(kJournalDir + "/empty"));
    // False does not mean that nothing was removed, as the next check shows.
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(kJournalDir + "/"));
    EXPECT_FALSE(QFile::exists(kJournalDir + "/cache.pdb-wal"));

    // Files at any depth, any case; other files stay.
    ASSERT_TRUE(makeFile(kJournalDir + "/a/b/DB.PDB-SHM"));
    ASSERT_TRUE(makeFile(kJournalDir + "/a/b/db.pdb"));
    ASSERT_TRUE(makeFile(kJournalDir + "/z/x.pdb-wal"));
    // The `empty` directory from above is still there, so true has to come from `a` or `z`. The
    // path has no trailing slash this time; both spellings are accepted.
    EXPECT_TRUE(adapter.removeDatabaseJournalFiles(kJournalDir));
    EXPECT_FALSE(QFile::exists(kJournalDir + "/a/b/DB.PDB-SHM"));
    EXPECT_FALSE(QFile::exists(kJournalDir + "/z/x.pdb-wal"));
    EXPECT_TRUE(QFile::exists(kJournalDir + "/a/b/db.pdb"));

    // Nothing matched and no sub-directory; a directory that is not there.
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(kJournalDir + "/a/b"));
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(kJournalDir + "/gone"));
}

// Anyone may make the folder in the shared temporary directory: a link there
// must never lead the walk to change or remove a file elsewhere.
TEST_F(EngineFiles, JournalWalkFollowsNoLink)
{
    const QString elsewhere = QStringLiteral("/tmp/elsewhere");
    // Both modes differ from makeFile's default, so a permission change made through a link would
    // show in the mode checks at the end.
    ASSERT_TRUE(makeFile(elsewhere + "/a.pdb-wal", 0640));
    ASSERT_TRUE(makeFile(elsewhere + "/deeper/b.pdb-shm", 0600));

    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(kJournalDir).constData()), 0);
    // With a trailing slash the system resolves the link and sees the directory behind it, so a
    // link test on the path as given would miss it. Hence both spellings are tried.
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(kJournalDir + "/"));
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(kJournalDir));
    // Removes the link and not its target, which frees the name for the real directory that the
    // next makeFile creates.
    ASSERT_TRUE(QFile::remove(kJournalDir));

    ASSERT_TRUE(makeFile(kJournalDir + "/own.pdb-wal"));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(kJournalDir + "/linked").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere + "/a.pdb-wal").constData(),
                        QFile::encodeName(kJournalDir + "/link.pdb-wal").constData()),
              0);
    EXPECT_TRUE(adapter.removeDatabaseJournalFiles(kJournalDir));
    EXPECT_FALSE(QFile::exists(kJournalDir + "/own.pdb-wal"));
    // isSymLink looks at the entry itself, while QFile::exists follows the link and would report
    // on the target.
    EXPECT_TRUE(QFileInfo(kJournalDir + "/link.pdb-wal").isSymLink());
    EXPECT_TRUE(QFile::exists(elsewhere + "/a.pdb-wal"));
    EXPECT_TRUE(QFile::exists(elsewhere + "/deeper/b.pdb-shm"));
    EXPECT_EQ(modeOf(elsewhere + "/a.pdb-wal"), 0640u);
    EXPECT_EQ(modeOf(elsewhere + "/deeper/b.pdb-shm"), 0600u);
}

} // namespace
