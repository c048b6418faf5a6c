// The mounter over the controller's virtual media, against the simulator
// playing the host as well: an insert makes a new CD-ROM device appear in the
// kernel's tables (or the host's automounter mount the image), and the mount
// stand-in mounts a device's image for real. The kernel tables are private
// tmpfs of this test process, laid before the simulator starts, so both see
// the same ones.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <sys/mount.h>

#include "../namespaces/metadatafixture.h"
#include "staging/isomounter.h"
#include "stagingtesthelpers.h"

namespace {

// Drives the mounter through a simulated controller and checks the PATCH requests, the mount
// commands, the waits, the mount table and the log. SetUp builds the images and starts the
// simulator; a test then calls host() to say how an inserted image shows up: as a CD-ROM device,
// as a folder the host mounted, or not at all. An insert is followed by a wait of 15000 ms, and a
// successful local mount by another 5000. For a DVD the local mount is left out when the host's
// own mount point holds a package folder. A mount that fails after its insert ejects the image
// again.
const QString kMedia = QStringLiteral("/tmp/vmedia");
const QString kMountLog = QStringLiteral("/tmp/vmedia/mount.log");
// These addresses are keys into the "images" table that host() hands to the simulator, which maps
// each to an image file on disk.
const QString kBundleUrl = QStringLiteral("https://127.0.0.1/b.iso");
const QString kPlainUrl = QStringLiteral("https://127.0.0.1/plain.iso");
const QString kFloppyUrl = QStringLiteral("https://127.0.0.1/f.img");
const QString kSwUrl = QStringLiteral("https://127.0.0.1/sw.iso");
// The trailing slash belongs to the path as the mounter sends it; patches() compares the text
// exactly.
const QString kDvdDevice = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2/");
const QString kFloppyDevice = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/");
// Made by the mounter for its local mount and removed again; the next one is where the simulated
// host mounts an image by itself.
const QString kLocal = QStringLiteral("/media/kivvekvmediaiso");
const QString kAuto = QStringLiteral("/media/usbauto");

QJsonObject device(const char *name, const char *vendor, const char *model, bool holdsImage)
{
    // The tests set holds_image only on the device of vendor "Aro", the one the mounter should
    // pick; a device of another vendor is there to be passed over.
    return QJsonObject{{"name", name}, {"vendor", vendor}, {"model", model}, {"holds_image", holdsImage}};
}

class VirtualMediaMounter : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        // Before the simulator starts: it must write into the same tables.
        ASSERT_TRUE(m_tables.cover());
        globaltest::useFakebin();
        ASSERT_TRUE(QDir().mkpath(kMedia + QStringLiteral("/bundle")));
        ASSERT_TRUE(QDir().mkpath(kMedia + QStringLiteral("/plain")));
        ASSERT_TRUE(QDir().mkpath(kMedia + QStringLiteral("/floppy")));
        ASSERT_TRUE(vektest::writeFile(kMedia + QStringLiteral("/bundle/bp0001.xml"), "<bundle/>\n"));
        ASSERT_TRUE(vektest::writeFile(kMedia + QStringLiteral("/plain/readme.txt"), "no packages here\n"));
        ASSERT_TRUE(vektest::writeFile(kMedia + QStringLiteral("/floppy/config.xml"), "<config/>\n"));
        // The folder's content lands under /packages in the image, so bp0001.xml is read back as
        // /packages/bp0001.xml. With the extra argument in the next call it lands under
        // /kiv/swpackages.
        ASSERT_TRUE(stagingtest::makeBundleIso(kMedia + QStringLiteral("/b.iso"), kMedia + QStringLiteral("/bundle")));
        ASSERT_TRUE(
            stagingtest::makeBundleIso(kMedia + QStringLiteral("/sw.iso"), kMedia + QStringLiteral("/bundle"), true));
        // A plain image keeps its files at the top and has no package folder, which is what sets
        // it apart for the mounter. The floppy image is built the same way.
        ASSERT_TRUE(stagingtest::makePlainIso(kMedia + QStringLiteral("/plain.iso"), kMedia + QStringLiteral("/plain")));
        ASSERT_TRUE(stagingtest::makePlainIso(kMedia + QStringLiteral("/f.img"), kMedia + QStringLiteral("/floppy")));
        qputenv("VEK_FAKE_MOUNT_LOG", kMountLog.toUtf8());
        MetadataTest::SetUp();
        // A fatal assertion in the base SetUp() returns only from that function, so it has to be
        // asked for here before the journal is read.
        if (HasFatalFailure())
            return;
        // Requests made while setting up stay out of patches().
        m_journalStart = journalSize();
    }
    // The host as the simulator plays it; `images` defaults to the three
    // images of the fixture.
    void host(QJsonObject fields)
    {
        // A case passes only what differs, such as "devices" or "automount"; an "images" table of
        // its own would replace the default one entirely.
        if (!fields.contains(QStringLiteral("images")))
            fields.insert(QStringLiteral("images"), QJsonObject{{kBundleUrl, kMedia + QStringLiteral("/b.iso")},
                                                                {kPlainUrl, kMedia + QStringLiteral("/plain.iso")},
                                                                {kFloppyUrl, kMedia + QStringLiteral("/f.img")},
                                                                {kSwUrl, kMedia + QStringLiteral("/sw.iso")}});
        ASSERT_TRUE(m_sim->act(QStringLiteral("vmedia_host"), fields));
    }
    // The virtual-media PATCHes since the case started: "path body".
    QStringList patches()
    {
        QStringList out;
        for (const QJsonObject &r : records(m_journalStart))
            if (r.value("method").toString() == QLatin1String("PATCH")
                && r.value("path").toString().contains(QLatin1String("VirtualMedia")))
                out << r.value("path").toString() + QLatin1Char(' ')
                           + QString::fromUtf8(QJsonDocument::fromJson(r.value("body").toString().toUtf8())
                                                   .toJson(QJsonDocument::Compact));
        return out;
    }
    QString insertOf(const QString &device, const QString &url, bool dvd)
    {
        // A DVD insert must also switch off booting from the image at the next reset; a floppy
        // insert carries the image alone. QJsonObject sorts its keys, so this text matches the one
        // from patches().
        QJsonObject body{{"Image", url}};
        if (dvd)
            body.insert("Oem", QJsonObject{{"Brel", QJsonObject{{"BootOnNextServerReset", false}}}});
        return device + QLatin1Char(' ') + QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    QString ejectOf(const QString &device) { return device + QStringLiteral(" {\"Image\":null}"); }
    QStringList mountLog()
    {
        // A log that is not there reads as no commands, so a test can start afresh by removing the
        // file.
        return QString::fromUtf8(vektest::readFile(kMountLog)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList cdromTable()
    {
        QStringList devices;
        CGlobal::listCdromDevices(devices);
        return devices;
    }
    static bool mounted(const QString &point)
    {
        // The mount point is the second field, with a blank on each side; searching with both
        // blanks keeps a longer path that begins the same from matching.
        return QString::fromUtf8(vektest::readFile(QStringLiteral("/proc/self/mounts")))
            .contains(QLatin1Char(' ') + point + QLatin1Char(' '));
    }
    // The options of the mount at `point` as /proc/self/mounts lists them.
    static QStringList optionsOf(const QString &point)
    {
        for (const QString &line : QString::fromUtf8(vektest::readFile(QStringLiteral("/proc/self/mounts"))).split('\n')) {
            const QStringList fields = line.split(QLatin1Char(' '));
            // The options are the fourth field, and the size check also skips the empty piece
            // after the last newline. A line "/dev/loop0 /media/x iso9660 ro,nosuid 0 0" gives
            // "ro" and "nosuid" for /media/x.
            if (fields.size() > 3 && fields.at(1) == point)
                return fields.at(3).split(QLatin1Char(','));
        }
        return {};
    }
    // Counts over the whole log of the test, not since a mark, so a loop has to compare with the
    // count taken before.
    int logged(int level, const QString &text) { return globaltest::countLogLines(level, text); }

    int m_journalStart = 0;
    // A member and not a local of SetUp(), so it lives as long as the test that relies on the
    // tables.
    stagingtest::KernelMediaTables m_tables;
};

TEST_F(VirtualMediaMounter, NewControllerDvdIsMountedLocallyAndDismountedAgain)
{
    host({});
    stagingtest::RecordedWaits waits;
    CISOMounter mounter(m_adapter.get());
    // The old entry must be gone afterwards: mountISO() replaces the list, whereas
    // listMountPoints() appends to it.
    QStringList paths{QStringLiteral("stale")};
    ASSERT_EQ(mounter.mountISO(kBundleUrl, paths, QStringLiteral("DVD")), 0);
    EXPECT_EQ(patches(), QStringList{insertOf(kDvdDevice, kBundleUrl, true)});
    EXPECT_EQ(stagingtest::g_waits, (QList<long>{15000, 5000}));
    EXPECT_EQ(mountLog(), QStringList{QStringLiteral("mount -o nodev,nosuid /dev/sr0 /media/kivvekvmediaiso")});
    EXPECT_EQ(paths, QStringList{kLocal});
    // The image is outside input: no device file or set-id program on it counts.
    for (const char *option : {"nodev", "nosuid"})
        EXPECT_TRUE(optionsOf(kLocal).contains(QLatin1String(option))) << option;
    EXPECT_EQ(vektest::readFile(kLocal + QStringLiteral("/packages/bp0001.xml")), QByteArray("<bundle/>\n"));
    EXPECT_EQ(logged(LOG_INFO, QStringLiteral("Mounted /dev/sr0 at /media/kivvekvmediaiso successfully")), 1);
    EXPECT_EQ(cdromTable(), QStringList{QStringLiteral("sr0")});

    // Undoes both halves of the mount: the folder is unmounted and removed, and the image ejected,
    // with which the device leaves the kernel's table.
    EXPECT_EQ(mounter.dismountISO(QStringLiteral("DVD")), 0);
    EXPECT_EQ(mountLog().last(), QStringLiteral("umount /media/kivvekvmediaiso"));
    EXPECT_EQ(patches().last(), ejectOf(kDvdDevice));
    EXPECT_FALSE(mounted(kLocal));
    EXPECT_FALSE(QFileInfo::exists(kLocal));
    EXPECT_FALSE(cdromTable().contains(QStringLiteral("sr0")));
}

TEST_F(VirtualMediaMounter, ImageTheHostMountedItselfIsTakenAsItIs)
{
    // Either package folder makes the host's own mount point the content.
    const struct
    {
        QString url;
        QString file;
    } images[] = {{kBundleUrl, QStringLiteral("/packages/bp0001.xml")},
                  {kSwUrl, QStringLiteral("/kiv/swpackages/bp0001.xml")}};
    host({{"automount", kAuto}});
    for (const auto &image : images) {
        SCOPED_TRACE(image.url.toStdString());
        // Moved on for each image, since the patches are compared as a complete list.
        m_journalStart = journalSize();
        stagingtest::RecordedWaits waits;
        CISOMounter mounter(m_adapter.get());
        QStringList paths;
        ASSERT_EQ(mounter.mountISO(image.url, paths, QStringLiteral("DVD")), 0);
        EXPECT_EQ(paths, QStringList{kAuto});
        EXPECT_TRUE(QFileInfo(kAuto + image.file).isFile());
        // No second wait of 5000, as that belongs to a local mount.
        EXPECT_EQ(stagingtest::g_waits, QList<long>{15000});
        EXPECT_TRUE(mountLog().isEmpty()); // no local mount
        EXPECT_EQ(mounter.dismountISO(QStringLiteral("DVD")), 0);
        EXPECT_TRUE(mountLog().isEmpty()); // only ejected
        EXPECT_EQ(patches(), (QStringList{insertOf(kDvdDevice, image.url, true), ejectOf(kDvdDevice)}));
        EXPECT_FALSE(mounted(kAuto)); // the host let go of it with the eject
    }
}

TEST_F(VirtualMediaMounter, FailuresEjectWhatWasInserted)
{
    struct Case
    {
        const char *name;
        QJsonObject host;
        QByteArray mountExit; // VEK_FAKE_MOUNT_EXIT
        int result;
        QStringList patches;
        // A failed mount command is logged as well, and no umount may follow it.
        QStringList mounts;
        QString line; // a line of the log
    } cases[] = {
        {"no new device", {{"devices", QJsonArray()}}, {}, 1,
         {insertOf(kDvdDevice, kBundleUrl, true), ejectOf(kDvdDevice)}, {},
         "No new Virtual DVD-ROM devices are created"},
        {"a new device that is not the controller's",
         {{"devices", QJsonArray{device("sr1", "HL", "DVDRAM", false)}}}, {}, 1,
         {insertOf(kDvdDevice, kBundleUrl, true), ejectOf(kDvdDevice)}, {}, "Device sr1 is not an Aro virtual device"},
        {"the local mount fails", {{"devices", QJsonArray{device("sr0", "Aro", "Virtual DVD-ROM", true)}}}, "32", 1, {insertOf(kDvdDevice, kBundleUrl, true), ejectOf(kDvdDevice)},
         {"mount -o nodev,nosuid /dev/sr0 /media/kivvekvmediaiso"}, "Mount command failed with status [32]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(kMountLog);
        m_journalStart = journalSize();
        host(c.host);
        if (!c.mountExit.isEmpty())
            qputenv("VEK_FAKE_MOUNT_EXIT", c.mountExit);
        const int before = logged(LOG_INFO, c.line);
        stagingtest::RecordedWaits waits;
        CISOMounter mounter(m_adapter.get());
        QStringList paths;
        EXPECT_EQ(mounter.mountISO(kBundleUrl, paths, QStringLiteral("DVD")), c.result);
        // Unset at once, because the environment would make the mounts of later cases fail too.
        qunsetenv("VEK_FAKE_MOUNT_EXIT");
        EXPECT_EQ(patches(), c.patches);
        EXPECT_EQ(mountLog(), c.mounts);
        EXPECT_EQ(logged(LOG_INFO, c.line), before + 1);
        // The mount folder must not stay behind, even in the row where the mount command was
        // already tried on it.
        EXPECT_FALSE(QFileInfo::exists(kLocal));
        EXPECT_EQ(stagingtest::g_waits, QList<long>{15000});
    }
}

TEST_F(VirtualMediaMounter, BusyVirtualMediaWaitsForNothing)
{
    host({});
    ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"max_connections", true}}));
    stagingtest::RecordedWaits waits;
    CISOMounter mounter(m_adapter.get());
    QStringList paths;
    // A busy controller has its own result, 29 rather than 1, and refuses the insert, so there is
    // no device to wait for.
    EXPECT_EQ(mounter.mountISO(kBundleUrl, paths, QStringLiteral("DVD")), 29);
    EXPECT_EQ(logged(LOG_ERROR, QStringLiteral("Aro Virtual Media is busy")), 1);
    EXPECT_TRUE(stagingtest::g_waits.isEmpty());
    EXPECT_TRUE(paths.isEmpty());
}

TEST_F(VirtualMediaMounter, OtherDevicesAndMountPointsComeFirst)
{
    // Two new devices, the controller's second: the first is passed over.
    host({{"devices", QJsonArray{device("sr1", "HL", "DVDRAM", false),
                                 device("sr0", "Aro", "Virtual DVD-ROM", true)}}});
    {
        // The block ends this recorder and mounter before the second half makes its own.
        stagingtest::RecordedWaits waits;
        CISOMounter mounter(m_adapter.get());
        QStringList paths;
        ASSERT_EQ(mounter.mountISO(kBundleUrl, paths, QStringLiteral("DVD")), 0);
        EXPECT_EQ(logged(LOG_INFO, QStringLiteral("Device sr1 is not an Aro virtual device")), 1);
        EXPECT_EQ(mountLog(), QStringList{QStringLiteral("mount -o nodev,nosuid /dev/sr0 /media/kivvekvmediaiso")});
        EXPECT_EQ(paths, QStringList{kLocal});
        EXPECT_EQ(mounter.dismountISO(QStringLiteral("DVD")), 0);
    }
    // A new mount point without a package folder stays in front of the
    // local mount.
    QFile::remove(kMountLog);
    host({{"automount", kAuto}});
    stagingtest::RecordedWaits waits;
    CISOMounter mounter(m_adapter.get());
    QStringList paths;
    ASSERT_EQ(mounter.mountISO(kPlainUrl, paths, QStringLiteral("DVD")), 0);
    // The plain image has no package folder, so the host's mount point does not settle the search:
    // it is kept as the first entry, and the device is mounted locally as well.
    EXPECT_EQ(paths, (QStringList{kAuto, kLocal}));
    EXPECT_TRUE(QFileInfo(kLocal + QStringLiteral("/readme.txt")).isFile());
    EXPECT_EQ(stagingtest::g_waits, (QList<long>{15000, 5000}));
    EXPECT_EQ(mounter.dismountISO(QStringLiteral("DVD")), 0);
    EXPECT_EQ(mountLog().last(), QStringLiteral("umount /media/kivvekvmediaiso"));
}

TEST_F(VirtualMediaMounter, ALaterFailedInsertStillUnmountsAtTheDismount)
{
    host({});
    stagingtest::RecordedWaits waits;
    CISOMounter mounter(m_adapter.get());
    QStringList paths;
    ASSERT_EQ(mounter.mountISO(kBundleUrl, paths, QStringLiteral("DVD")), 0);
    ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"max_connections", true}}));
    // This call fails before it mounts anything and must not make the mounter forget the mount
    // from the first call, or the dismount would leave the folder mounted.
    EXPECT_EQ(mounter.mountISO(kBundleUrl, paths, QStringLiteral("DVD")), 29);
    // Lifted first, because the eject goes through the same controller.
    ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"max_connections", false}}));
    EXPECT_EQ(mounter.dismountISO(QStringLiteral("DVD")), 0);
    EXPECT_EQ(mountLog().last(), QStringLiteral("umount /media/kivvekvmediaiso"));
    EXPECT_FALSE(mounted(kLocal));

    // A mounter that only ejects (after an interrupted run) unmounts nothing.
    QFile::remove(kMountLog);
    // What was mounted is remembered in the object, so a new one has nothing to unmount; the eject
    // does not depend on that memory.
    CISOMounter ejector(m_adapter.get());
    EXPECT_EQ(ejector.dismountISO(QStringLiteral("DVD")), 0);
    EXPECT_TRUE(mountLog().isEmpty());
    EXPECT_EQ(patches().last(), ejectOf(kDvdDevice));
}

TEST_F(VirtualMediaMounter, FloppyImageIsTakenWhereTheHostShowsIt)
{
    const QString noDevice = QStringLiteral("No new Virtual DVD-ROM devices are created");
    host({{"automount", kAuto}});
    {
        stagingtest::RecordedWaits waits;
        CISOMounter mounter(m_adapter.get());
        QStringList paths;
        // This image has no package folder either, yet the host's mount point is enough: for a
        // floppy no device is looked for and no local mount follows.
        ASSERT_EQ(mounter.mountISO(kFloppyUrl, paths, QStringLiteral("Floppy")), 0);
        EXPECT_EQ(paths, QStringList{kAuto});
        EXPECT_EQ(vektest::readFile(kAuto + QStringLiteral("/config.xml")), QByteArray("<config/>\n"));
        EXPECT_EQ(logged(LOG_INFO, noDevice), 0);
        EXPECT_TRUE(mountLog().isEmpty());
        EXPECT_EQ(mounter.dismountISO(QStringLiteral("Floppy")), 0);
        EXPECT_TRUE(mountLog().isEmpty());
        EXPECT_EQ(patches(), (QStringList{insertOf(kFloppyDevice, kFloppyUrl, false), ejectOf(kFloppyDevice)}));
        EXPECT_TRUE(cdromTable().isEmpty()); // a floppy enters no CD-ROM table
    }
    // A host that shows it nowhere: nothing to take, and it is ejected.
    m_journalStart = journalSize();
    host({{"automount", QJsonValue::Null}});
    stagingtest::RecordedWaits waits;
    CISOMounter mounter(m_adapter.get());
    QStringList paths;
    EXPECT_EQ(mounter.mountISO(kFloppyUrl, paths, QStringLiteral("Floppy")), 1);
    // The message speaks of DVD-ROM devices for a floppy too. The count of 1 covers the whole
    // test, as the first half logged none.
    EXPECT_EQ(logged(LOG_INFO, noDevice), 1);
    EXPECT_EQ(patches(), (QStringList{insertOf(kFloppyDevice, kFloppyUrl, false), ejectOf(kFloppyDevice)}));
    EXPECT_TRUE(paths.isEmpty());
}

} // namespace
