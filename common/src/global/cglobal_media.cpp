// CD-ROM discovery (kernel CD-ROM table and sysfs) and zip extraction.
#include "cglobal.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <unzip.h>

namespace {

// Reads the kernel's list of optical drives, tests one drive for being virtual media by its sysfs
// vendor and model, and unpacks zip archives. listCdromDevices gives bare kernel names, the form
// that findVirtualMediaDevice takes and turns into a /dev path. unzipFile walks an archive through
// one minizip handle, whose current entry is shared with extractEntry, so an entry must be
// checked, read and closed before the handle moves on. The first entry that is refused or fails
// ends the walk, and files already extracted stay in the destination.
const char kCdromInfo[] = "/proc/sys/dev/cdrom/info";
const char *const kVirtualMediaVendors[] = {"Kiv", "Brel", "Aro", "BMC"};
const char kVirtualMediaModel[] = "Virtual DVD-ROM";

// Entries are copied through a buffer of this size, whatever their length.
constexpr int kUnzipChunk = 64 * 1024;

} // namespace

void CGlobal::listCdromDevices(QStringList &devices)
{
    const QString path = QString::fromLatin1(kCdromInfo);
    QStringList lines;
    // An unreadable table leaves the caller's list untouched rather than emptying it.
    if (readFileLines(path, lines) != 0)
        return;
    VEK_LOG(LOG_INFO, QStringLiteral("Searching file [%1] contents").arg(path));
    for (const QString &line : lines) {
        VEK_LOG(LOG_INFO, QStringLiteral("Line %1").arg(line));
        if (line.startsWith(QLatin1String("drive name:"), Qt::CaseInsensitive)) {
            // The table separates drives by tabs, which simplified() turns into single spaces:
            // "drive name:\t\tsr1\tsr0" becomes "sr1 sr0" and then the two names sr1 and sr0.
            devices = line.section(QLatin1Char(':'), 1, 1).simplified().split(QLatin1Char(' '));
            break;
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Found [%1] number of CDROm devices").arg(devices.size()));
}

// The parameter goes both ways: it comes in as a bare name such as "sr0", since it is put into the
// sysfs paths, and becomes "/dev/sr0" only when 0 is returned. On 1 it is unchanged.
int CGlobal::findVirtualMediaDevice(QString &device)
{
    QStringList vendor;
    QStringList model;
    if (readFileLines(QStringLiteral("/sys/block/%1/device/vendor").arg(device), vendor) != 0)
        return 1;
    if (readFileLines(QStringLiteral("/sys/block/%1/device/model").arg(device), model) != 0)
        return 1;
    const QString description = QStringLiteral("CDROM device %1 vendor %2 model %3")
                                    .arg(device, vendor.join(QLatin1Char(' ')), model.join(QLatin1Char(' ')));
    VEK_LOG(LOG_INFO, description);
    bool knownVendor = false;
    for (const char *name : kVirtualMediaVendors)
        knownVendor = knownVendor || vendor.first() == QLatin1String(name);
    // Both comparisons are exact and case sensitive, and use just the first line of each sysfs
    // file.
    if (knownVendor && model.first() == QLatin1String(kVirtualMediaModel)) {
        device = QStringLiteral("/dev/") + device;
        VEK_LOG(LOG_INFO, QStringLiteral("Found Aro virtual media created device at %1").arg(device));
        return 0;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Mounted devices does not match Aro virtual media"));
    VEK_LOG(LOG_ERROR, description);
    return 1;
}

namespace {

// An entry may only name a path below the destination.
bool escapesDestination(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return true;
    // Whole components are compared, so "a..b/c" passes, while "a/../b" is refused even though it
    // would resolve to a place inside the destination.
    const QStringList parts = name.split(QLatin1Char('/'));
    return parts.contains(QStringLiteral(".."));
}

bool isSymlinkEntry(const unz_file_info64 &info)
{
    // The high byte of the version field names the system that made the entry, and only for Unix
    // do the upper 16 bits of the external attributes hold a file mode. A link with mode 0120777
    // has attributes 0xA1FF0000: shifted they give 0xA1FF, and masked with S_IFMT 0xA000, which is
    // S_IFLNK.
    const unsigned madeBy = static_cast<unsigned>(info.version >> 8);
    const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
    return madeBy == 3 /* Unix */ && (mode & S_IFMT) == S_IFLNK;
}

// Extracts the current entry; false after logging why it failed.
bool extractEntry(unzFile zip, const unz_file_info64 &info, const QString &name, const QString &destination)
{
    if (name.endsWith(QLatin1Char('/'))) {
        const QString relative = name.left(name.size() - 1);
        if (!QDir().mkpath(destination + QLatin1Char('/') + relative)) {
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("Failed to create sub directory [%1] inside %2").arg(relative, destination));
            return false;
        }
        return true;
    }

    const QString path = destination + QLatin1Char('/') + name;
    const QString directory = path.left(path.lastIndexOf(QLatin1Char('/')));
    // An archive may list a file without listing its folders. A failure is only logged here,
    // because opening the output file in a missing folder fails below and ends the extraction.
    if (!QFileInfo::exists(directory) && !QDir().mkpath(directory))
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to create directory with absolute path %1").arg(directory));

    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open the entry %1 of the zip file").arg(name));
        return false;
    }
    // Written beside the target and renamed over it only once the entry has
    // been read whole and its checksum matched.
    // An extraction killed before an entry's rename left its temporary.
    CGlobal::removeLeftoverTemporaries(directory, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to open %1 for writing").arg(path));
        unzCloseCurrentFile(zip);
        return false;
    }
    QByteArray buffer(kUnzipChunk, Qt::Uninitialized);
    qint64 readTotal = 0;
    qint64 written = 0;
    int n = 0;
    // A result of 0 means the end of the entry and a negative one an error; both leave the loop
    // and are told apart after it.
    while ((n = unzReadCurrentFile(zip, buffer.data(), kUnzipChunk)) > 0) {
        readTotal += n;
        const qint64 w = file.write(buffer.constData(), n);
        // write() returns -1 on failure, which must not be subtracted from the count that is
        // logged.
        if (w > 0)
            written += w;
        if (w != n) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Only %1 bytes are written to %2 whereas actual file size is %3")
                                   .arg(written)
                                   .arg(name)
                                   .arg(info.uncompressed_size));
            file.cancelWriting();
            unzCloseCurrentFile(zip);
            return false;
        }
    }
    // An entry of 100000 bytes arrives as 65536, 34464 and then 0, so the total must equal the
    // size the archive's directory records. On a read error the log shows the negative code in
    // place of a byte count.
    if (n < 0 || readTotal != static_cast<qint64>(info.uncompressed_size)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Only %1 bytes are read from %2 whereas actual file size is %3")
                               .arg(n < 0 ? static_cast<qint64>(n) : readTotal)
                               .arg(name)
                               .arg(info.uncompressed_size));
        file.cancelWriting();
        unzCloseCurrentFile(zip);
        return false;
    }
    // minizip reports a checksum mismatch only when a fully read entry is closed, so this result
    // has to be known before commit() puts the file in place.
    const int closed = unzCloseCurrentFile(zip);
    if (closed != UNZ_OK) {
        VEK_LOG(LOG_ERROR, closed == UNZ_CRCERROR
                               ? QStringLiteral("Checksum error in the entry %1 of the zip file").arg(name)
                               : QStringLiteral("Unable to close the entry %1 of the zip file").arg(name));
        file.cancelWriting();
        return false;
    }
    // Buffered data may reach the disk only now, so a full disk can first show up here. The log
    // gives 0 bytes because nothing was put under the target name.
    if (!file.commit()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Only %1 bytes are written to %2 whereas actual file size is %3")
                               .arg(0)
                               .arg(name)
                               .arg(info.uncompressed_size));
        return false;
    }
    return true;
}

} // namespace

// Returns 0 only when every entry was extracted, otherwise 1.
int CGlobal::unzipFile(const QString &archivePath, const QString &destination)
{
    unzFile zip = unzOpen64(archivePath.toUtf8().constData());
    if (!zip) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open the zip file %1").arg(archivePath));
        return 1;
    }
    int result = 0;
    int step = unzGoToFirstFile(zip);
    if (step != UNZ_OK) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The zip file %1 holds no entries").arg(archivePath));
        result = 1;
    }
    // Failures inside the loop break instead of returning, so that the handle is closed on every
    // path.
    while (step == UNZ_OK) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read an entry of the zip file %1").arg(archivePath));
            result = 1;
            break;
        }
        // The first call supplied only the name's length. The buffer has exactly that size, so
        // minizip adds no terminator and a NUL found in it belongs to the stored name.
        QByteArray rawName(static_cast<int>(info.size_filename), '\0');
        if (info.size_filename > 0
            && unzGetCurrentFileInfo64(zip, &info, rawName.data(), info.size_filename, nullptr, 0, nullptr, 0)
                   != UNZ_OK) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read an entry of the zip file %1").arg(archivePath));
            result = 1;
            break;
        }
        const QString name = QString::fromUtf8(rawName);
        // The raw bytes are tested as well because the conversion to QString can stop at a NUL and
        // hide what follows it. An empty name is refused here too.
        if (rawName.contains('\0') || escapesDestination(name)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Refusing the entry %1 of %2: its path leads outside %3")
                                   .arg(name, archivePath, destination));
            result = 1;
            break;
        }
        // The data of a link entry is its target path, which would otherwise be written out as an
        // ordinary file.
        if (isSymlinkEntry(info)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Refusing the entry %1 of %2: symbolic links are not extracted")
                                   .arg(name, archivePath));
            result = 1;
            break;
        }
        // Bit 0 of the flags marks encryption, and extractEntry opens entries without a password.
        if (info.flag & 1) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Refusing the entry %1 of %2: encrypted entries are not supported")
                                   .arg(name, archivePath));
            result = 1;
            break;
        }
        if (!extractEntry(zip, info, name, destination)) {
            result = 1;
            break;
        }
        step = unzGoToNextFile(zip);
        // The end of the list is the normal way out and keeps the result at 0; any other code also
        // stops the loop, but as a failure.
        if (step != UNZ_OK && step != UNZ_END_OF_LIST_OF_FILE) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to move to the next entry of the zip file %1").arg(archivePath));
            result = 1;
        }
    }
    unzClose(zip);
    return result;
}
