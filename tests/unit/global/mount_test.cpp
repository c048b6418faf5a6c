// Mounting the controller's virtual media: the real exit status of mount and
// umount decides, and the mount point lives only while something is mounted.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/mount.h>

#include "global/cglobal.h"
#include "testhelpers.h"

namespace {

// The expected command lines below spell this path out again, so a change here has to be made in
// those texts as well.
const QString kMountPoint = QStringLiteral("/media/kivvekvmediaiso");

// Runs the mount functions against fake mount and umount programs that are steered by environment
// variables and record their calls. The mounts themselves are real, so the process needs the right
// to mount and unmount.
class VirtualMediaMount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath("/opt/vek/tmp"));
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        // The fake programs have to come before the system's own on PATH. A case that needs
        // another mount prepends its directory later and so wins over this one.
        vektest::prependPath(vektest::fakebinDir());
        m_commandLog = "/tmp/mount-calls.log";
        // calls() is compared as a whole text, so lines recorded by an earlier case would break
        // the comparison.
        QFile::remove(m_commandLog);
        qputenv("VEK_FAKE_MOUNT_LOG", m_commandLog.toUtf8());
        // The environment outlives a case, and child processes inherit it. Without these resets a
        // forced exit status or source would leak into the next case.
        qunsetenv("VEK_FAKE_MOUNT_EXIT");
        qunsetenv("VEK_FAKE_UMOUNT_EXIT");
        qunsetenv("VEK_FAKE_MOUNT_SOURCE");
        // Two minutes, far more than the fake mount needs. It is set each time because the case
        // with the hanging mount lowers this static value to 200.
        CGlobal::s_mountTimeoutMs = 120000;
    }
    // MNT_DETACH takes the mount away even while it is in use. The result is ignored because in
    // many cases nothing is mounted any more and the call simply fails.
    void TearDown() override
    {
        // Leave nothing mounted for the next case in this process.
        ::umount2(kMountPoint.toUtf8().constData(), MNT_DETACH);
    }

    static QByteArray log() { return vektest::readFile(CGlobal::s_logFile); }
    // One line for each command run, with its arguments joined by blanks. The text is empty when
    // no command ran, since SetUp has removed the file.
    QByteArray calls() const { return vektest::readFile(m_commandLog); }
    // The fields of /proc/self/mounts are separated by blanks, so the blanks around the path make
    // it match a whole field: "/mnt/iso" does not match an entry for "/mnt/iso/bundle". A path
    // that itself contains a blank is escaped there and would not be found.
    static bool mounted(const QString &path)
    {
        return vektest::readFile("/proc/self/mounts").contains(" " + path.toUtf8() + " ");
    }

    QString m_commandLog;
};

TEST_F(VirtualMediaMount, MountsAndUnmounts)
{
    ASSERT_TRUE(vektest::writeFile("/mnt/medium/packages/readme.txt", "bundle"));
    // Gives the fake mount a directory to show at the mount point. Reading readme.txt through that
    // point then proves that something was mounted, beyond the exit status of 0.
    qputenv("VEK_FAKE_MOUNT_SOURCE", "/mnt/medium");
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 0);
    EXPECT_TRUE(mounted(kMountPoint));
    EXPECT_EQ(vektest::readFile(kMountPoint + "/packages/readme.txt"), "bundle");
    // With nodev and nosuid the kernel ignores device nodes and set-user-id bits found on the
    // medium.
    EXPECT_EQ(calls(), "mount -o nodev,nosuid /dev/sr0 /media/kivvekvmediaiso\n");
    EXPECT_TRUE(log().contains("Mounting virtual media using command [mount -o nodev,nosuid /dev/sr0 /media/kivvekvmediaiso]"));
    EXPECT_TRUE(log().contains("The operation return code is : (0)"));

    EXPECT_TRUE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_FALSE(mounted(kMountPoint));
    // A successful unmount also removes the directory, so its presence can be taken as a sign of a
    // mount.
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
    EXPECT_TRUE(log().contains("Unmounting virtual media using command [umount /media/kivvekvmediaiso]"));
    EXPECT_TRUE(log().contains("Unmount command returned 0"));
}

TEST_F(VirtualMediaMount, ExistingEmptyMountPointServes)
{
    // The directory is there before the call. Creating the path must accept that instead of
    // treating it as an error.
    ASSERT_TRUE(QDir().mkpath(kMountPoint));
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr1"), 0);
    EXPECT_TRUE(mounted(kMountPoint));
}

// Under a shell "mount ... &>/dev/null" reports 0 whatever mount did; here a
// failing mount must read as a failure and leave no mount point behind.
TEST_F(VirtualMediaMount, FailedMountIsReportedAndCleanedUp)
{
    // 32 is the status mount itself uses for a failed mount. The function turns it into 1, and the
    // original number is found in the log only.
    qputenv("VEK_FAKE_MOUNT_EXIT", "32");
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 1);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
    EXPECT_FALSE(mounted(kMountPoint));
    const QByteArray text = log();
    EXPECT_TRUE(text.contains("Mounting virtual media using command [mount -o nodev,nosuid /dev/sr0 /media/kivvekvmediaiso]"));
    EXPECT_TRUE(text.contains("System command completed with return code (32)"));
    EXPECT_TRUE(text.contains("The operation return code is : (32)"));
    EXPECT_TRUE(text.contains("Mount command failed with status [32]"));
    EXPECT_TRUE(text.contains("no medium found")); // mount's own words, read through the pipe
}

TEST_F(VirtualMediaMount, MountKilledBySignalIsAFailure)
{
    // In the script $$ is the shell's own process id, so it dies by a signal and has no exit
    // status of its own. That must not be read as 0.
    ASSERT_TRUE(vektest::writeFile("/tmp/dying/mount", "#!/bin/sh\nkill -9 $$\n"));
    // The file needs the execute bit, or the search along PATH would pass over it and find the
    // next mount.
    ASSERT_TRUE(QFile::setPermissions("/tmp/dying/mount", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    vektest::prependPath("/tmp/dying");
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 1);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
}

TEST_F(VirtualMediaMount, MountThatHangsIsStopped)
{
    // exec replaces the shell with sleep, so stopping the started process stops the sleep itself
    // and leaves no child that could hold the output pipe open.
    ASSERT_TRUE(vektest::writeFile("/tmp/slow/mount", "#!/bin/sh\nexec sleep 30\n"));
    ASSERT_TRUE(QFile::setPermissions("/tmp/slow/mount", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    vektest::prependPath("/tmp/slow");
    // Set after SetUp, which has put 120000 here. 200 milliseconds against a sleep of 30 seconds
    // makes the timeout certain, and the same number has to appear in the log.
    CGlobal::s_mountTimeoutMs = 200;
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 1);
    EXPECT_TRUE(log().contains("Timeout occurred = 200"));
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
}

TEST_F(VirtualMediaMount, MountPointCannotBeCreated)
{
    // A read-only file system refuses new directories even to root, which permission bits would
    // not. The remount works only if /media is a mount of its own. The checks that follow are
    // EXPECTs, so the last line, which makes /media writable again, is reached even when one
    // fails.
    ASSERT_EQ(::mount(nullptr, "/media", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 1);
    EXPECT_TRUE(log().contains("Creating path [/media/kivvekvmediaiso] failed"));
    EXPECT_TRUE(calls().isEmpty()); // no command ran
    ::mount(nullptr, "/media", nullptr, MS_REMOUNT, nullptr);
}

TEST_F(VirtualMediaMount, UnmountFailuresKeepTheMountPoint)
{
    // The directory exists but carries no mount, so umount reports 32 and the directory must stay.
    // The mount below then uses it again.
    ASSERT_TRUE(QDir().mkpath(kMountPoint));
    EXPECT_FALSE(CGlobal::unmountVirtualMedia(kMountPoint)); // nothing mounted there
    EXPECT_TRUE(QFileInfo::exists(kMountPoint));
    EXPECT_TRUE(log().contains("Unmount command returned 32"));

    ASSERT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 0);
    // Makes umount fail while something really is mounted. The mount and its directory both have
    // to survive, since removing either would hide that the medium is still attached.
    qputenv("VEK_FAKE_UMOUNT_EXIT", "16");
    EXPECT_FALSE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_TRUE(mounted(kMountPoint));
    EXPECT_TRUE(log().contains("Unmount command returned 16"));
}

TEST_F(VirtualMediaMount, UnmountRemovesTheFixedMountPointWhateverPathWasGiven)
{
    ASSERT_TRUE(QDir().mkpath("/mnt/other"));
    ASSERT_EQ(CGlobal::mountIsoImage("/opt/vek/tmp/image.iso", "/mnt/other"), 0);
    // The fixed directory is created by hand because the image was mounted elsewhere. Unmounting
    // /mnt/other must detach that path and still remove this one.
    ASSERT_TRUE(QDir().mkpath(kMountPoint));
    EXPECT_TRUE(CGlobal::unmountVirtualMedia("/mnt/other"));
    EXPECT_FALSE(mounted("/mnt/other"));
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
}

TEST_F(VirtualMediaMount, IsoImage)
{
    // The target directory does not exist yet; mountIsoImage() creates it along with its parents.
    // The loop option lets a plain file be mounted like a device.
    EXPECT_EQ(CGlobal::mountIsoImage("/opt/vek/tmp/bundle.iso", "/mnt/iso/bundle"), 0);
    EXPECT_TRUE(mounted("/mnt/iso/bundle"));
    EXPECT_EQ(calls(), "mount -o loop,nodev,nosuid /opt/vek/tmp/bundle.iso /mnt/iso/bundle\n");
    EXPECT_TRUE(log().contains("Mounting ISO using command [mount -o loop,nodev,nosuid /opt/vek/tmp/bundle.iso /mnt/iso/bundle]"));
    ::umount2("/mnt/iso/bundle", MNT_DETACH);

    qputenv("VEK_FAKE_MOUNT_EXIT", "32");
    // Two new levels are needed here, iso2 and point, and the failed mount has to take both away
    // again.
    EXPECT_EQ(CGlobal::mountIsoImage("/opt/vek/tmp/notaniso.txt", "/mnt/iso2/point"), 1);
    EXPECT_FALSE(QFileInfo::exists("/mnt/iso2/point"));
    EXPECT_FALSE(QFileInfo::exists("/mnt/iso2")); // parents left empty go too
    EXPECT_TRUE(log().contains("Mount command failed with status [32]"));
}

// Texts from outside reach mount as one argument each, never through a shell.
TEST_F(VirtualMediaMount, DevicePathIsOneArgument)
{
    qputenv("VEK_FAKE_MOUNT_EXIT", "32");
    // A shell would end the mount command at the semicolon and run touch as a second one, leaving
    // /tmp/injected behind.
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0; touch /tmp/injected"), 1);
    EXPECT_FALSE(QFileInfo::exists("/tmp/injected"));
    // The record joins arguments with blanks and so cannot show where one ends. It does show that
    // the whole text reached mount; the absent file above shows that no shell split it.
    EXPECT_EQ(calls(), "mount -o nodev,nosuid /dev/sr0; touch /tmp/injected /media/kivvekvmediaiso\n");
}

} // namespace
