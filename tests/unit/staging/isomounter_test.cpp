// The mount listing and the search of the mounted USB media: which lines
// count, what a listing that fails or cannot be had gives, which mount point
// is chosen. The listing comes from the mount stand-in (or a program put in
// its place); nothing is written to the working directory.
#include <gtest/gtest.h>

#include <QDir>

#include "../global/globaltesthelpers.h"
#include "staging/isomounter.h"
#include "testhelpers.h"

namespace {

const QString kBase = QStringLiteral("/opt/vek/tmp/usbsearch");

class MountListing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        globaltest::useFakebin();
        QDir(kBase).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kBase));
        ASSERT_TRUE(QDir::setCurrent(kBase)); // where a scratch file would show
    }
    void TearDown() override
    {
        QDir::setCurrent(QDir::rootPath());
        QDir(kBase).removeRecursively();
    }
    // A `mount` that prints these bytes, first on PATH.
    void listingProgram(const QByteArray &bytes)
    {
        const QString dir = kBase + QStringLiteral("/bin");
        ASSERT_TRUE(vektest::writeFile(kBase + QStringLiteral("/listing"), bytes));
        ASSERT_TRUE(globaltest::makeExecutable(dir + QStringLiteral("/mount"),
                                               "#!/bin/sh\ncat " + kBase.toUtf8() + "/listing\n"));
        vektest::prependPath(dir);
    }
    int inserted(const QString &point) { return globaltest::countLogLines(LOG_INFO, "Inserting mountPath=" + point); }
};

TEST_F(MountListing, ThirdFieldAtSingleBlanksOfEveryLine)
{
    struct Case
    {
        const char *name;
        QByteArray listing;
        QStringList points;
    } cases[] = {
        {"device, on, mount point", "/dev/sda1 on / type ext4 (rw)\nproc on /proc type proc (rw)\n", {"/", "/proc"}},
        {"fewer than three fields", "/dev/sda1 on\nlonely\n/dev/sdb1 on /data type xfs (rw)", {"/data"}},
        // Fields at single blanks, empty ones kept: a doubled blank shifts
        // the fields, and an empty third field adds nothing.
        {"doubled blanks", "/dev/sda1  on /a type ext4\n/dev/sdb1 on  /b type ext4\n", {"on"}},
        {"up to the first NUL", QByteArray("/dev/sda1 on /a type ext4\n/dev/sdb1 on /b") + '\0' + "x on /c t",
         {"/a", "/b"}},
        {"CR LF lines", "/dev/sda1 on /a type ext4 (rw)\r\n\r\n/dev/sdb1 on /b type ext4 (rw)\r\n", {"/a", "/b"}},
        {"nothing", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        listingProgram(c.listing);
        CISOMounter mounter(nullptr);
        int count = -1;
        QStringList points{QStringLiteral("kept")};
        mounter.listMountPoints(count, points);
        EXPECT_EQ(count, c.points.size());
        EXPECT_EQ(points, QStringList{QStringLiteral("kept")} + c.points); // appended, never cleared
    }
}

TEST_F(MountListing, AFailedListingIsStillReadAndAMissingMountAddsNothing)
{
    // The runner does not judge the status: what the listing printed counts.
    qputenv("VEK_FAKE_MOUNT_LIST", "mount: /dev/sdz: can't read superblock\n/dev/sda1 on /data type xfs (rw)");
    qputenv("VEK_FAKE_MOUNT_LIST_EXIT", "2");
    CISOMounter mounter(nullptr);
    int count = 0;
    QStringList points;
    mounter.listMountPoints(count, points);
    EXPECT_EQ(points, (QStringList{"can't", "/data"}));
    EXPECT_EQ(count, 2);

    const QString empty = kBase + QStringLiteral("/empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    qputenv("PATH", empty.toUtf8());
    const int before = globaltest::countLogLines(LOG_INFO, QStringLiteral("Failed to execute mount command"));
    count = 7;
    points.clear();
    mounter.listMountPoints(count, points);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(points.isEmpty());
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Failed to execute mount command")), before + 1);
}

class UsbMountPoints : public MountListing
{
protected:
    void SetUp() override
    {
        MountListing::SetUp();
        for (const char *dir : {"usb0", "usb1", "usb2"})
            ASSERT_TRUE(QDir().mkpath(kBase + QLatin1Char('/') + QLatin1String(dir)));
        ASSERT_TRUE(vektest::writeFile(kBase + QStringLiteral("/usb1/InstallSet.JSON"), "{}"));
        ASSERT_TRUE(vektest::writeFile(kBase + QStringLiteral("/usb2/installset.json"), "{}"));
        ASSERT_TRUE(vektest::writeFile(kBase + QStringLiteral("/usb2/other.json"), "{}"));
        ASSERT_TRUE(QDir().mkpath(kBase + QStringLiteral("/usb0/installset.json"))); // a directory, not a file
    }
};

TEST_F(UsbMountPoints, FloppyDevicePathIsTheThirdFieldOfEachUsbLine)
{
    qputenv("VEK_FAKE_MOUNT_LIST", "/dev/sda1 on / type ext4 (rw)\n"
                                   "/dev/sdb1 on /media/usb0 type vfat (rw)\n"
                                   "usbfs on /proc/bus/usb type usbfs (rw)\n"
                                   "/dev/sdc1  on /media/usb1 type vfat (rw)");
    const int before =
        globaltest::countLogLines(LOG_INFO, QStringLiteral("Determining the mounted floppy device location"));
    // Each followed by one blank; a doubled blank leaves its field empty.
    EXPECT_EQ(CISOMounter::findFloppyDevicePath(), QStringLiteral("/media/usb0 /proc/bus/usb on "));
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Determining the mounted floppy device location")),
              before + 1);
}

TEST_F(UsbMountPoints, FirstListedMountPointThatHoldsAMatchingFile)
{
    const QString u0 = kBase + QStringLiteral("/usb0");
    const QString u1 = kBase + QStringLiteral("/usb1");
    const QString u2 = kBase + QStringLiteral("/usb2");
    struct Case
    {
        QString listing;
        QStringList filters;
        bool result;
        QString path;
        QString listed; // the INFO list, empty for none
    } cases[] = {
        // Listing order; names match ignoring case; a directory of the
        // filter's name does not count.
        {QStringLiteral("/dev/sdb1 on %1 type vfat (rw)\n/dev/sdc1 on %2 type vfat (rw)\n/dev/sdd1 on %3 type vfat (rw)")
             .arg(u0, u1, u2),
         {"installset.json"}, true, u1, QStringLiteral("%1 %2 %3").arg(u0, u1, u2)},
        {QStringLiteral("/dev/sdd1 on %1 type vfat (rw)\n/dev/sdc1 on %2 type vfat (rw)").arg(u2, u1),
         {"installset.json"}, true, u2, QStringLiteral("%1 %2").arg(u2, u1)},
        // Wildcard filters.
        {QStringLiteral("/dev/sdb1 on %1 type vfat (rw)\n/dev/sdd1 on %2 type vfat (rw)").arg(u0, u2), {"*.json"}, true,
         u2, QStringLiteral("%1 %2").arg(u0, u2)},
        {QStringLiteral("/dev/sdb1 on %1 type vfat (rw)").arg(u0), {"o?her.*", "nothing"}, true, QString(), u0},
        // Lines that do not mention "usb" are not USB media.
        {QStringLiteral("/dev/sda1 on / type ext4 (rw)\nproc on /proc type proc (rw)"), {"installset.json"}, false,
         QString(), QString()},
        {QString(), {"installset.json"}, false, QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listing.toStdString());
        qputenv("VEK_FAKE_MOUNT_LIST", c.listing.toUtf8());
        QString path = QStringLiteral("untouched");
        const int none = globaltest::countLogLines(LOG_INFO, QStringLiteral("No mount points available for usb"));
        const QString available = QStringLiteral("Available mount points for usb are %1").arg(c.listed);
        const int listed = globaltest::countLogLines(LOG_INFO, available);
        EXPECT_EQ(CISOMounter::findUsbMountPoints(path, c.filters), c.result);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, available), listed + (c.result ? 1 : 0));
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("No mount points available for usb")),
                  none + (c.result ? 0 : 1));
    }
    EXPECT_EQ(CISOMounter::findMountPointWithFiles({QString(), u2}, {"other.json"}), u2); // an empty name is no place
    EXPECT_FALSE(QFile::exists(kBase + QStringLiteral("/output.txt")));
}

TEST_F(UsbMountPoints, ListingThatFailsOrCannotBeHad)
{
    const QString error = QStringLiteral(
        "Mount Command error, the floppy device path could not be found. Configure Staging will fail.");
    const QString none = QStringLiteral("No mount points available for usb");

    // A listing that ends non-zero gives nothing, and says nothing of it.
    qputenv("VEK_FAKE_MOUNT_LIST", ("/dev/sdb1 on " + kBase + "/usb2 type vfat (rw)").toUtf8());
    qputenv("VEK_FAKE_MOUNT_LIST_EXIT", "2");
    int errors = globaltest::countLogLines(LOG_ERROR, error);
    int nones = globaltest::countLogLines(LOG_INFO, none);
    QString path = QStringLiteral("untouched");
    EXPECT_FALSE(CISOMounter::findUsbMountPoints(path, {"installset.json"}));
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, error), errors);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, none), nones + 1);

    // No mount to run: the error, and no mount point.
    const QString empty = kBase + QStringLiteral("/empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    qputenv("PATH", empty.toUtf8());
    EXPECT_FALSE(CISOMounter::findUsbMountPoints(path, {"installset.json"}));
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, error), errors + 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, none), nones + 2);
    EXPECT_FALSE(QFile::exists(kBase + QStringLiteral("/output.txt")));
}

} // namespace
