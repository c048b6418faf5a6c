// The test namespace covers the agent's fixed directories and leaves the
// host's copies alone, while the checkout and build tree stay reachable.
#include "hermetic.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

TEST(Hermetic, WritesUnderOptVekStayInsideTheNamespace)
{
    ASSERT_TRUE(vektest::insideHermeticNamespace());
    const QString marker = QStringLiteral("/opt/vek/tmp/hermetic-marker-%1").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(vektest::writeFile(marker, "inside"));
    EXPECT_EQ(vektest::readFile(marker), QByteArray("inside"));
    // PID 1 still sees the host's mount table.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/1/root") + marker));
}

TEST(Hermetic, FixedDirectoriesStartEmpty)
{
    for (const char *dir : {"/opt/vek", "/var/log/ruk", "/var/kiv", "/usr/local/vek", "/media", "/mnt", "/vmfs"}) {
        QDir d(QString::fromLatin1(dir));
        EXPECT_TRUE(d.exists()) << dir;
        EXPECT_TRUE(d.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) << dir;
    }
}

TEST(Hermetic, SourceAndBuildTreesStayVisible)
{
    EXPECT_TRUE(QFileInfo::exists(vektest::sourceDir() + "/CMakeLists.txt"));
    EXPECT_TRUE(QFileInfo::exists(vektest::binaryDir() + "/CMakeCache.txt"));
}

TEST(Hermetic, LauncherRunsProgramsInsideTheNamespace)
{
    // A program run through the launcher sees the same private /opt/vek.
    ASSERT_TRUE(vektest::writeFile("/opt/vek/tmp/seen-by-child", "x"));
    QByteArray out;
    const QString launcher = vektest::binaryDir() + "/tests/vek-hermetic";
    int rc = vektest::runProgram(launcher, {"sh", "-c", "ls /opt/vek/tmp"}, &out);
    EXPECT_EQ(rc, 0);
    // Inside a namespace already, the launcher only runs the program.
    EXPECT_TRUE(out.contains("seen-by-child"));
}

TEST(Hermetic, EtcIsWritableAndPrivate)
{
    const QString ca = QStringLiteral("/etc/aro-ca.pem");
    ASSERT_FALSE(QFileInfo::exists(ca));
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/etc/passwd"))); // the host's files show through
    ASSERT_TRUE(vektest::writeFile(ca, "test"));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/1/root") + ca));
    EXPECT_TRUE(QFile::remove(ca));
    EXPECT_FALSE(QFileInfo::exists(ca));
}

TEST(Hermetic, RootsRpmDatabaseIsPrivateAndStartsEmpty)
{
    QByteArray out;
    ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"), {QStringLiteral("--eval"), QStringLiteral("%_dbpath")}, &out), 0);
    const QString dbPath = QString::fromLocal8Bit(out).trimmed();
    EXPECT_FALSE(vektest::privateRpmDatabaseDirectory().empty());
    // The folder rpm uses here (root's, or this process's home's) is a mount of its own.
    EXPECT_TRUE(vektest::readFile(QStringLiteral("/proc/self/mountinfo")).contains(" " + QFile::encodeName(dbPath) + " "));
    // Nothing installed here, whatever the host's database holds.
    EXPECT_NE(vektest::runProgram(QStringLiteral("rpm"), {QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}), 0);
}
