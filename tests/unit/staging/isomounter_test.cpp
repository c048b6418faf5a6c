// The search of the mounted USB file systems: which lines count, which mount
// point is chosen, and what an unavailable listing gives. The listing comes
// from the mount stand-in; nothing is written to the working directory.
#include <gtest/gtest.h>

#include <QDir>

#include "../global/globaltesthelpers.h"
#include "staging/isomounter.h"
#include "testhelpers.h"

namespace {

const QString kBase = QStringLiteral("/opt/vek/tmp/usbsearch");

class UsbMountPoints : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        globaltest::useFakebin();
        QDir(kBase).removeRecursively();
        for (const char *dir : {"usb0", "usb1", "usb2"})
            ASSERT_TRUE(QDir().mkpath(kBase + QLatin1Char('/') + QLatin1String(dir)));
        ASSERT_TRUE(vektest::writeFile(kBase + QStringLiteral("/usb1/installset.json"), "{}"));
        ASSERT_TRUE(vektest::writeFile(kBase + QStringLiteral("/usb2/installset.json"), "{}"));
        ASSERT_TRUE(QDir().mkpath(kBase + QStringLiteral("/usb0/installset.json"))); // a directory, not a file
    }
    void TearDown() override
    {
        qputenv("PATH", m_savedPath);
        qunsetenv("VEK_FAKE_MOUNT_LIST");
        CISOMounter::s_mountProgram = QStringLiteral("mount");
        QDir(kBase).removeRecursively();
    }
    QByteArray m_savedPath = qgetenv("PATH");
};

TEST_F(UsbMountPoints, FirstListedMountPointThatHoldsANamedFile)
{
    const QString u0 = kBase + QStringLiteral("/usb0");
    const QString u1 = kBase + QStringLiteral("/usb1");
    const QString u2 = kBase + QStringLiteral("/usb2");
    struct Case
    {
        QString listing;
        QStringList names;
        bool result;
        QString mountPoint;
        QString listed; // the INFO list, empty for none
    } cases[] = {
        {QStringLiteral("/dev/sdb1 on %1 type vfat (rw)\n/dev/sdc1 on %2 type vfat (rw)\n/dev/sdd1 on %3 type vfat (rw)")
             .arg(u0, u1, u2),
         {QStringLiteral("installset.json")}, true, u1, QStringLiteral("%1 %2 %3").arg(u0, u1, u2)},
        // Lines that do not mention "usb" are not USB media.
        {QStringLiteral("/dev/sda1 on / type ext4 (rw)\n/dev/sdc1 on %1 type vfat (rw)").arg(u2),
         {QStringLiteral("other.json"), QStringLiteral("installset.json")}, true, u2, u2},
        {QStringLiteral("/dev/sdb1 on %1 type vfat (rw)").arg(u0), {QStringLiteral("installset.json")}, true,
         QString(), u0},
        {QStringLiteral("/dev/sda1 on / type ext4 (rw)\nproc on /proc type proc (rw)"),
         {QStringLiteral("installset.json")}, false, QStringLiteral("untouched"), QString()},
        {QString(), {QStringLiteral("installset.json")}, false, QStringLiteral("untouched"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listing.toStdString());
        qputenv("VEK_FAKE_MOUNT_LIST", c.listing.toUtf8());
        QString mountPoint = QStringLiteral("untouched");
        const int none = globaltest::countLogLines(LOG_INFO, QStringLiteral("No mount points available for usb"));
        const QString available = QStringLiteral("Available mount points for usb are %1").arg(c.listed);
        const int listed = globaltest::countLogLines(LOG_INFO, available);
        EXPECT_EQ(CISOMounter::findUsbMountPoints(mountPoint, c.names), c.result);
        EXPECT_EQ(mountPoint, c.mountPoint);
        if (c.result)
            EXPECT_EQ(globaltest::countLogLines(LOG_INFO, available), listed + 1);
        else
            EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("No mount points available for usb")), none + 1);
    }
    EXPECT_FALSE(QFile::exists(QStringLiteral("output.txt")));
}

TEST_F(UsbMountPoints, ListingThatCannotBeHadIsAnErrorAndNoMountPoint)
{
    CISOMounter::s_mountProgram = kBase + QStringLiteral("/no-such-mount");
    const QString error = QStringLiteral(
        "Mount Command error, the floppy device path could not be found. Configure Staging will fail.");
    const int before = globaltest::countLogLines(LOG_ERROR, error);
    QString mountPoint;
    EXPECT_FALSE(CISOMounter::findUsbMountPoints(mountPoint, {QStringLiteral("installset.json")}));
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, error), before + 1);
}

} // namespace
