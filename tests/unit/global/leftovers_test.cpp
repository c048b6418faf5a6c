// Temporaries that an atomic replacement killed before its rename leaves
// beside the file, and their removal by the writers of such files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <ctime>
#include <unistd.h>

#include "global/cglobal.h"
#include "testhelpers.h"

namespace {

// A file last written `age` seconds ago.
void plant(const QString &path, time_t age, const QByteArray &data = "{\"password\":\"old copy\"}")
{
    // A failed assertion in this helper returns from the helper only; the calling test is marked
    // as failed but runs on.
    ASSERT_TRUE(vektest::writeFile(path, data));
    // Ageing comes after the write, because writing sets the modification time to now.
    ASSERT_TRUE(vektest::ageFile(path, int(age)));
}

// Each case gets its own temporary directory, deleted with the fixture, while the log lives
// outside it in /opt/vek/tmp.
class Leftovers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    }
    QString at(const QString &name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

} // namespace

TEST_F(Leftovers, OnlyOldPlainTemporariesOfTheNamedFileGo)
{
    // A row is removed only if its name is a.json, a dot and exactly six letters, and it is old.
    // "corrupt" has seven letters, "lock" four and "AbCdE1" a digit, so an hour of age does not
    // matter for them; "ZxCvBn" fits the form but has age 0.
    struct Case {
        const char *name;
        time_t age;
        bool removed;
    } cases[] = {
        {"a.json.AbCdEf", 3600, true},
        {"a.json.QwErTy", 3600, true},
        {"a.json.ZxCvBn", 0, false},        // may be a write in progress
        {"a.json.AbCdE1", 3600, false},     // not six letters
        {"a.json.corrupt", 3600, false},    // a damaged record kept aside
        {"a.json.lock", 3600, false},
        {"a.json", 3600, false},
        {"b.json.AbCdEf", 3600, false},     // another file's
        {"xa.json.AbCdEf", 3600, false},
    };
    for (const Case &c : cases)
        plant(at(QLatin1String(c.name)), c.age);
    // A link or a directory of that form is left alone, and so is its target.
    plant(at(QStringLiteral("target")), 3600);
    // The target is an hour old and "LiNkEd" has six letters, so neither the name nor the target's
    // age protects the link.
    ASSERT_EQ(0, ::symlink(QFile::encodeName(at(QStringLiteral("target"))).constData(),
                           QFile::encodeName(at(QStringLiteral("a.json.LiNkEd"))).constData()));
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("a.json.DiRrrr"))));

    // The two are a.json.AbCdEf and a.json.QwErTy.
    EXPECT_EQ(2, CGlobal::removeLeftoverTemporaries(dir.path(), QStringLiteral("a.json")));
    for (const Case &c : cases)
        EXPECT_EQ(!c.removed, QFileInfo::exists(at(QLatin1String(c.name)))) << c.name;
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("a.json.LiNkEd"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("target"))));
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("a.json.DiRrrr"))).isDir());

    // Every name with a suffix.
    EXPECT_EQ(2, CGlobal::removeLeftoverTemporaries(dir.path(), QStringLiteral("*.json")));
    // These are the two that the wildcard call counted; the old a.json temporaries went in the
    // first call and are not counted again.
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("b.json.AbCdEf"))));
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("xa.json.AbCdEf"))));
    EXPECT_TRUE(QFileInfo::exists(at(QStringLiteral("a.json.ZxCvBn"))));
    // A directory that does not exist gives a count of 0.
    EXPECT_EQ(0, CGlobal::removeLeftoverTemporaries(at(QStringLiteral("missing")), QStringLiteral("a.json")));
}

TEST_F(Leftovers, FirstWriteOfAFileRemovesItsLeftovers)
{
    const QString path = at(QStringLiteral("settings.conf"));
    // "OldOne" is six letters and settings.conf does not exist yet, so the cleanup cannot depend
    // on an earlier version of the file.
    plant(at(QStringLiteral("settings.conf.OldOne")), 3600);
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("new"), path, true));
    EXPECT_FALSE(QFileInfo::exists(at(QStringLiteral("settings.conf.OldOne"))));
    EXPECT_EQ(QByteArray("new"), vektest::readFile(path));
    EXPECT_TRUE(vektest::readFile(CGlobal::s_logFile).contains("Removed the leftover temporary file"));
}

TEST_F(Leftovers, ExtractionRemovesTheLeftoversOfItsEntries)
{
    ASSERT_TRUE(vektest::writeFile(at(QStringLiteral("tree/sub/entry.bin")), "payload"));
    QByteArray out, err;
    // The shell takes the argument after the script as $0 and the tree's path as $1. Changing into
    // the tree makes the entry name sub/entry.bin, and ../a.zip lands in the test directory.
    ASSERT_EQ(0, vektest::runProgram(QStringLiteral("sh"),
                                     {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && exec zip -q -r ../a.zip sub"),
                                      QStringLiteral("sh"), at(QStringLiteral("tree"))},
                                     &out, &err))
        << err.constData();
    const QString destination = at(QStringLiteral("out"));
    // Planted before the extraction, next to where sub/entry.bin will be written.
    plant(destination + QStringLiteral("/sub/entry.bin.KiLlEd"), 3600);
    ASSERT_EQ(0, CGlobal::unzipFile(at(QStringLiteral("a.zip")), destination));
    EXPECT_EQ(QByteArray("payload"), vektest::readFile(destination + QStringLiteral("/sub/entry.bin")));
    EXPECT_FALSE(QFileInfo::exists(destination + QStringLiteral("/sub/entry.bin.KiLlEd")));
}
