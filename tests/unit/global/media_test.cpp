// CD-ROM discovery from the kernel's tables and zip extraction.
//
// The kernel files are replaced by fixtures inside this test process's own
// mount namespace: a tmpfs over /proc/sys/dev and /sys/block, never the host's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <sys/mount.h>
#include <sys/stat.h>
#include <zip.h>

#include "global/cglobal.h"
#include "testhelpers.h"

namespace {

// The tests check messages by reading the log file, so its directory has to exist before the
// logger is made. Without it the messages would be dropped.
void startLog()
{
    ASSERT_TRUE(QDir().mkpath("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
}

// Reads the whole file again on each call. The text grows during a test, so a check may find a
// message from any earlier call in it.
QByteArray logText()
{
    return vektest::readFile(CGlobal::s_logFile);
}

// A private tmpfs over a kernel directory, so fixtures can stand in for it.
bool coverWithTmpfs(const char *dir)
{
    // The mount hides what the directory held, so the code under test sees an empty directory
    // until a fixture is written. It needs the right to mount and gives false without it.
    return ::mount("fixture", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

class CdromDiscovery : public ::testing::Test
{
protected:
    // A failed mount ends the set-up with a message, so the tests do not go on to use the
    // machine's real files.
    void SetUp() override
    {
        startLog();
        ASSERT_TRUE(coverWithTmpfs("/proc/sys/dev")) << "cannot cover /proc/sys/dev";
        ASSERT_TRUE(coverWithTmpfs("/sys/block")) << "cannot cover /sys/block";
    }
    void TearDown() override
    {
        ::umount2("/sys/block", MNT_DETACH);
        ::umount2("/proc/sys/dev", MNT_DETACH);
    }
    // The covering tmpfs starts empty, so writing the table also has to create its folder cdrom.
    static void writeInfo(const QByteArray &content)
    {
        ASSERT_TRUE(vektest::writeFile("/proc/sys/dev/cdrom/info", content));
    }
    // A null vendor or model leaves that file out, which stands for a device without the
    // attribute.
    static void writeDevice(const QString &name, const char *vendor, const char *model)
    {
        const QString dir = "/sys/block/" + name + "/device/";
        if (vendor) {
            ASSERT_TRUE(vektest::writeFile(dir + "vendor", vendor));
        }
        if (model) {
            ASSERT_TRUE(vektest::writeFile(dir + "model", model));
        }
    }
};

const char kKernelInfo[] =
    "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n"
    "\n"
    "drive name:\t\tsr1\tsr0\n"
    "drive speed:\t\t24\t24\n"
    "drive # of slots:\t1\t1\n";

// The list starts with an entry that must vanish, which shows that the result replaces the list
// instead of adding to it. Names may follow a tab or a blank, and the label matches in any case. A
// label with nothing behind it gives one empty name, not an empty list.
TEST_F(CdromDiscovery, ListsDriveNamesInKernelOrder)
{
    const struct { const char *name; const char *info; QStringList expected; } cases[] = {
        {"kernel table", kKernelInfo, {"sr1", "sr0"}},
        {"one drive", "drive name:\tsr0\n", {"sr0"}},
        {"label in other case", "Drive Name: sr2\n", {"sr2"}},
        {"nothing after the colon", "drive name:\n", {""}},
    };
    for (const auto &c : cases) {
        writeInfo(c.info);
        QStringList devices{"stale"};
        CGlobal::listCdromDevices(devices);
        EXPECT_EQ(devices, c.expected) << c.name;
    }
    EXPECT_TRUE(logText().contains("Searching file [/proc/sys/dev/cdrom/info] contents"));
    EXPECT_TRUE(logText().contains("Found [2] number of CDROm devices"));
}

// The list is left alone both when the table cannot be opened and when it has no line with drive
// names. The number logged is the length of the list, so the kept entry is reported as [1].
TEST_F(CdromDiscovery, ListStaysWithoutDriveLine)
{
    QStringList devices{"kept"};
    CGlobal::listCdromDevices(devices); // no information file at all
    EXPECT_EQ(devices, QStringList{"kept"});
    EXPECT_TRUE(logText().contains("Failed to open file [/proc/sys/dev/cdrom/info] in read only mode"));

    writeInfo("CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n");
    CGlobal::listCdromDevices(devices);
    EXPECT_EQ(devices, QStringList{"kept"});
    EXPECT_TRUE(logText().contains("Found [1] number of CDROm devices"));
}

// The result is 0 for a match and 1 otherwise. Blanks at the ends are dropped and runs of blanks
// inside count as one, so "  Virtual   DVD-ROM  " matches. Letter case counts, so a vendor in
// lower case does not.
TEST_F(CdromDiscovery, RecognisesTheControllersVirtualDvd)
{
    const struct { const char *vendor; const char *model; int result; } cases[] = {
        {"Aro     \n", "Virtual DVD-ROM\n", 0},
        {"Kiv\n", "Virtual DVD-ROM", 0},
        {"Brel\n", "  Virtual   DVD-ROM  \n", 0},
        {"BMC\n", "Virtual DVD-ROM\n", 0},
        {"aro\n", "Virtual DVD-ROM\n", 1},
        {"Aro\n", "Virtual CD-ROM\n", 1},
        {"QEMU\n", "QEMU DVD-ROM\n", 1},
        {"\n\nAro\n", "Virtual DVD-ROM\n", 0}, // blank lines are dropped
    };
    int index = 0;
    for (const auto &c : cases) {
        // Each case gets its own device name, so no vendor or model file is left over from the
        // case before.
        const QString name = QStringLiteral("sr%1").arg(index++);
        writeDevice(name, c.vendor, c.model);
        // The argument is input and output: sr0 becomes /dev/sr0 on a match and stays as it was
        // otherwise.
        QString device = name;
        EXPECT_EQ(CGlobal::findVirtualMediaDevice(device), c.result) << c.vendor << c.model;
        EXPECT_EQ(device, c.result == 0 ? "/dev/" + name : name) << c.vendor << c.model;
    }
    EXPECT_TRUE(logText().contains("CDROM device sr0 vendor Aro model Virtual DVD-ROM"));
    EXPECT_TRUE(logText().contains("Found Aro virtual media created device at /dev/sr0"));
    EXPECT_TRUE(logText().contains("Mounted devices does not match Aro virtual media"));
}

// A model that cannot be read counts as no match. The line with vendor and model is not logged,
// because the search stops before it has both.
TEST_F(CdromDiscovery, DeviceWithoutModelFile)
{
    writeDevice("sr0", "Aro\n", nullptr);
    QString device = "sr0";
    EXPECT_EQ(CGlobal::findVirtualMediaDevice(device), 1);
    EXPECT_EQ(device, "sr0");
    EXPECT_TRUE(logText().contains("Failed to open file [/sys/block/sr0/device/model] in read only mode"));
    EXPECT_FALSE(logText().contains("CDROM device sr0"));
}

// The kernel's own files: sysfs reports 4096 bytes for every attribute and
// procfs 0, whatever they hold.
TEST(CdromDiscoveryOnTheKernel, RealBlockDevicesAreReadToTheirEnd)
{
    startLog();
    // Counts the devices really checked, so that a machine without one is reported as skipped and
    // not as passed.
    int tried = 0;
    for (const QString &name : QDir("/sys/block").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!QFileInfo::exists("/sys/block/" + name + "/device/vendor"))
            continue;
        ++tried;
        QString device = name;
        EXPECT_EQ(CGlobal::findVirtualMediaDevice(device), 1) << name.toStdString();
        EXPECT_EQ(device, name);
        if (QFileInfo::exists("/sys/block/" + name + "/device/model")) {
            EXPECT_TRUE(logText().contains(("CDROM device " + name + " vendor ").toUtf8()));
        }
    }
    if (tried == 0)
        GTEST_SKIP() << "no block device with a vendor file on this machine";
}

TEST(CdromDiscoveryOnTheKernel, RealCdromTableIsRead)
{
    startLog();
    if (!QFileInfo::exists("/proc/sys/dev/cdrom/info"))
        GTEST_SKIP() << "no CD-ROM driver loaded on this machine";
    // Which drives are listed depends on the machine, so the check covers just the message that
    // the table was searched.
    QStringList devices;
    CGlobal::listCdromDevices(devices);
    EXPECT_TRUE(logText().contains("Searching file [/proc/sys/dev/cdrom/info] contents"));
}

// ---- zip extraction ----

class UnzipTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startLog();
        ASSERT_TRUE(QDir().mkpath(m_work));
        ASSERT_TRUE(QDir().mkpath(m_dest));
    }

    // An archive made by Info-ZIP zip from a tree, run inside `m_work/tree`.
    QString infoZip(const QString &name, const QStringList &options, const QStringList &paths)
    {
        const QString archive = m_work + "/" + name;
        QByteArray out, err;
        // The sh after the script becomes $0 and the tree becomes $1. After the shift, "$@" passes
        // options, archive and paths on unchanged, blanks included. Changing into the tree makes
        // the entry names relative to it, while the archive path is absolute and unaffected.
        const QStringList args = QStringList{"-c", "cd \"$1\" && shift && exec zip -q \"$@\"", "sh", m_work + "/tree"}
                                 + options + QStringList{archive} + paths;
        const int code = vektest::runProgram("sh", args, &out, &err);
        // A fatal assertion needs a function without a return value, so the helper uses EXPECT and
        // returns the path even on failure.
        EXPECT_EQ(code, 0) << err.toStdString();
        return archive;
    }

    // An archive written entry by entry, for entries zip would never make.
    struct Entry
    {
        QByteArray name;
        QByteArray data;
        // File type and permissions in octal: 0100644 is a regular file, and 0120777 makes the
        // entry a symbolic link.
        unsigned long unixMode = 0100644;
    };
    QString craftedZip(const QString &name, const QList<Entry> &entries)
    {
        const QString archive = m_work + "/" + name;
        zipFile zf = zipOpen64(archive.toUtf8().constData(), APPEND_STATUS_CREATE);
        EXPECT_NE(zf, nullptr);
        for (const Entry &e : entries) {
            zip_fileinfo info = {};
            // The upper 16 bits of the external attributes hold the Unix mode. They count as such
            // because the entry is marked as made on Unix below.
            info.external_fa = e.unixMode << 16;
            EXPECT_EQ(zipOpenNewFileInZip4(zf, e.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, 3 << 8 /* made on Unix */, 0),
                      ZIP_OK);
            EXPECT_EQ(zipWriteInFileInZip(zf, e.data.constData(), static_cast<unsigned>(e.data.size())), ZIP_OK);
            EXPECT_EQ(zipCloseFileInZip(zf), ZIP_OK);
        }
        EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
        return archive;
    }

    QString m_work = "/tmp/unzip-work";
    // One level below /opt/vek/tmp, so an entry named ../evil.txt would land in that directory,
    // where the refusal test looks for it.
    QString m_dest = "/opt/vek/tmp/extract";
};

TEST_F(UnzipTest, ExtractsAnInfoZipArchive)
{
    // Random bytes hardly compress, and the 17 extra bytes make the size uneven, so reading in
    // blocks has to cope with a short last block.
    QByteArray big(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    ASSERT_TRUE(vektest::writeFile(m_work + "/tree/pkg/sub/a.bin", big));
    ASSERT_TRUE(vektest::writeFile(m_work + "/tree/pkg/readme.txt", "read me\n"));
    ASSERT_TRUE(vektest::writeFile(m_work + "/tree/pkg/empty.txt", ""));
    const QString archive = infoZip("pkg.zip", {"-r"}, {"pkg"});

    EXPECT_EQ(CGlobal::unzipFile(archive, m_dest), 0) << logText().toStdString();
    EXPECT_TRUE(QFileInfo(m_dest + "/pkg/sub").isDir());
    EXPECT_EQ(vektest::readFile(m_dest + "/pkg/sub/a.bin"), big);
    EXPECT_EQ(vektest::readFile(m_dest + "/pkg/readme.txt"), "read me\n");
    EXPECT_TRUE(QFileInfo(m_dest + "/pkg/empty.txt").isFile());
}

// With -D the archive holds no entries for the folders a and a/b. The old file is longer than the
// new one, so writing over it without cutting it would leave its tail visible.
TEST_F(UnzipTest, CreatesDirectoriesWithoutDirectoryEntriesAndOverwrites)
{
    ASSERT_TRUE(vektest::writeFile(m_work + "/tree/a/b/c.txt", "new content"));
    const QString archive = infoZip("flat.zip", {"-r", "-D"}, {"a"});
    ASSERT_TRUE(vektest::writeFile(m_dest + "/a/b/c.txt", "old content that is longer"));
    EXPECT_EQ(CGlobal::unzipFile(archive, m_dest), 0);
    EXPECT_EQ(vektest::readFile(m_dest + "/a/b/c.txt"), "new content");
}

// An entry is refused when its path climbs out of the destination, even if it begins with a folder
// inside it, when it is absolute, or when its mode says symbolic link. The result is then 1 and
// the log names the reason.
TEST_F(UnzipTest, RefusesEntriesLeavingTheDestination)
{
    const struct { const char *name; QList<Entry> entries; const char *logged; } cases[] = {
        {"dotdot.zip", {{"ok.txt", "fine"}, {"../evil.txt", "x"}}, "Refusing the entry ../evil.txt"},
        {"inner.zip", {{"a/../../evil.txt", "x"}}, "Refusing the entry a/../../evil.txt"},
        {"absolute.zip", {{"/tmp/unzip-work/abs.txt", "x"}}, "Refusing the entry /tmp/unzip-work/abs.txt"},
        {"link.zip", {{"link", "/etc/passwd", 0120777}}, "symbolic links are not extracted"},
    };
    for (const auto &c : cases) {
        const QString archive = craftedZip(c.name, c.entries);
        EXPECT_EQ(CGlobal::unzipFile(archive, m_dest), 1) << c.name;
        EXPECT_TRUE(logText().contains(c.logged)) << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists("/opt/vek/tmp/evil.txt"));
    EXPECT_FALSE(QFileInfo::exists("/tmp/unzip-work/abs.txt"));
    // exists() follows a link to its target, so isSymLink() is asked as well to notice a link
    // whose target is missing.
    EXPECT_FALSE(QFileInfo(m_dest + "/link").exists() || QFileInfo(m_dest + "/link").isSymLink());
    // Entries before the refused one stay.
    EXPECT_EQ(vektest::readFile(m_dest + "/ok.txt"), "fine");
}

// With -y zip stores the link itself instead of the file it points to, and -P encrypts the entry.
// Both must give 1 and leave nothing at the entry's name.
TEST_F(UnzipTest, RefusesInfoZipSymlinksAndEncryptedEntries)
{
    ASSERT_TRUE(vektest::writeFile(m_work + "/tree/secret.txt", "s"));
    ASSERT_TRUE(QFile::link("/etc/hostname", m_work + "/tree/link"));
    const QString links = infoZip("links.zip", {"-y"}, {"link"});
    EXPECT_EQ(CGlobal::unzipFile(links, m_dest), 1);
    EXPECT_TRUE(logText().contains("Refusing the entry link of " + links.toUtf8() + ": symbolic links"));
    EXPECT_FALSE(QFileInfo(m_dest + "/link").isSymLink());

    const QString locked = infoZip("locked.zip", {"-P", "pass"}, {"secret.txt"});
    EXPECT_EQ(CGlobal::unzipFile(locked, m_dest), 1);
    EXPECT_TRUE(logText().contains("encrypted entries are not supported"));
    EXPECT_FALSE(QFileInfo::exists(m_dest + "/secret.txt"));
}

TEST_F(UnzipTest, CorruptedArchiveIsRefusedAndLeavesNoFile)
{
    QByteArray text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + QByteArray::number(i) + " of a component description\n";
    ASSERT_TRUE(vektest::writeFile(m_work + "/tree/data.txt", text));
    const QString archive = infoZip("data.zip", {}, {"data.txt"});
    QByteArray bytes = vektest::readFile(archive);
    // Damage the compressed data in the middle of the entry.
    const int middle = bytes.indexOf("PK\x01\x02") / 2;
    // PK\x01\x02 starts the archive's directory, which follows the entry's data, so half that
    // offset lies inside the compressed bytes. XOR with a value other than 0 changes each of the
    // eight bytes for certain.
    for (int i = 0; i < 8; ++i)
        bytes[middle + i] = static_cast<char>(bytes[middle + i] ^ 0x5a);
    ASSERT_TRUE(vektest::writeFile(archive, bytes));

    ASSERT_TRUE(vektest::writeFile(m_dest + "/data.txt", "previous"));
    EXPECT_EQ(CGlobal::unzipFile(archive, m_dest), 1);
    const QByteArray log = logText();
    // Damaged data may stop the decompression early or may decode to wrong bytes that fail the
    // checksum, so either message will do.
    EXPECT_TRUE(log.contains("Checksum error in the entry data.txt") || log.contains("bytes are read from data.txt"))
        << log.toStdString();
    // The damaged entry never replaced what was there.
    EXPECT_EQ(vektest::readFile(m_dest + "/data.txt"), "previous");
    // Hidden files are listed too, so a temporary file left behind by the failed extraction would
    // show up.
    QStringList left = QDir(m_dest).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList{"data.txt"});
}

TEST_F(UnzipTest, ChecksumMismatchWithIntactDeflateStream)
{
    // A stored entry whose data was changed keeps a readable stream; only the
    // checksum tells.
    ASSERT_TRUE(vektest::writeFile(m_work + "/tree/plain.txt", "0123456789abcdef"));
    // With -0 the data is stored uncompressed, so the text can be found and changed in the archive
    // by plain search. The length stays the same, so the sizes recorded in the archive still fit.
    const QString archive = infoZip("stored.zip", {"-0"}, {"plain.txt"});
    QByteArray bytes = vektest::readFile(archive);
    const int at = bytes.indexOf("0123456789abcdef");
    ASSERT_GT(at, 0);
    bytes[at] = 'X';
    ASSERT_TRUE(vektest::writeFile(archive, bytes));
    EXPECT_EQ(CGlobal::unzipFile(archive, m_dest), 1);
    EXPECT_TRUE(logText().contains("Checksum error in the entry plain.txt"));
    EXPECT_FALSE(QFileInfo::exists(m_dest + "/plain.txt"));
}

TEST_F(UnzipTest, ArchivesThatCannotBeRead)
{
    ASSERT_TRUE(vektest::writeFile(m_work + "/notzip.zip", "this is not a zip archive"));
    EXPECT_EQ(CGlobal::unzipFile(m_work + "/notzip.zip", m_dest), 1);
    EXPECT_TRUE(logText().contains("Unable to open the zip file /tmp/unzip-work/notzip.zip"));
    EXPECT_EQ(CGlobal::unzipFile(m_work + "/missing.zip", m_dest), 1);

    const QString empty = craftedZip("empty.zip", {});
    EXPECT_EQ(CGlobal::unzipFile(empty, m_dest), 1);
    // An archive without entries may fail to open or may open and prove empty, depending on the
    // zip library. Both messages are accepted, and the result is 1 either way.
    EXPECT_TRUE(logText().contains("The zip file /tmp/unzip-work/empty.zip holds no entries")
                || logText().contains("Unable to open the zip file /tmp/unzip-work/empty.zip"));
}

TEST_F(UnzipTest, LongEntryNames)
{
    // The name has 2 + 200 + 1 + 100 + 4 = 307 bytes. Each part stays below the usual limit of 255
    // bytes for one file name, but the whole does not fit a buffer of 256.
    const QByteArray longName = QByteArray("d/") + QByteArray(200, 'n') + "/" + QByteArray(100, 'm') + ".txt";
    const QString archive = craftedZip("long.zip", {{longName, "long"}});
    EXPECT_EQ(CGlobal::unzipFile(archive, m_dest), 0);
    EXPECT_EQ(vektest::readFile(m_dest + "/" + QString::fromUtf8(longName)), "long");
}

} // namespace
