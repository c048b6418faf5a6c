// Upload of the update engine's gathered logs into the controller's BLOB store.
//
// The archive is cut into chunks of 15,280 bytes under numbered keys of the
// namespace "tmp", with a count key written first; a failed write sets the
// count back to 0 so that a reader never assembles a partial archive.
//
// The count and chunk texts reach the BLOB store through files: each is a new
// private file (O_EXCL, O_NOFOLLOW, owner only) in the agent's own temporary
// directory, never a fixed name in a shared one. One upload at a time: a lock
// file is held from the first scratch file to the last.
#include "nyrinterface.h"

#include "adapter/nyradapter.h"
#include "namespaces/enginelogs.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "hintent/chintent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

const QString kCountKey = QStringLiteral("FWU_KIVRUKDETAILLOG_NCHUNKS");
const QString kChunkKeyPrefix = QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK");
const QString kListArguments = QStringLiteral("--list --namespace tmp");
constexpr qint64 kChunkSize = 15280;

QString writeArguments(const QString &key, const QString &file)
{
    return QStringLiteral("--write --key ") + key + QStringLiteral(" --namespace tmp -f ") + file;
}

QString deleteArguments(const QString &key)
{
    return QStringLiteral("--delete --key ") + key + QStringLiteral(" --namespace tmp");
}

bool containsKey(const QStringList &keys, const QString &key)
{
    return keys.contains(key, Qt::CaseInsensitive);
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Removes a scratch file when it goes out of scope.
struct ScratchFile
{
    QString path;
    explicit ScratchFile(QString p) : path(std::move(p)) {}
    ~ScratchFile()
    {
        if (!path.isEmpty())
            ::unlink(QFile::encodeName(path).constData());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
};

// The upload lock: held until destroyed; waits while another process uploads.
class UploadLock
{
public:
    UploadLock()
    {
        if (!CGlobal::isSafeAgentDirectory(CNYRInterface::scratchDirectory()))
            return;
        m_fd = CGlobal::openRegularFile(CNYRInterface::scratchDirectory() + QStringLiteral("/vekupload.lock"),
                                        O_RDWR | O_CREAT, 0600);
        if (m_fd < 0)
            return;
        int rc;
        do
            rc = ::flock(m_fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~UploadLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing releases the lock
    }
    UploadLock(const UploadLock &) = delete;
    UploadLock &operator=(const UploadLock &) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace

QString CNYRInterface::scratchDirectory()
{
    return QStringLiteral("/opt/vek/tmp");
}

QString CNYRInterface::writeScratchFile(const QString &stem, const QByteArray &data)
{
    QByteArray name = QFile::encodeName(scratchDirectory() + QLatin1Char('/') + stem + QStringLiteral(".XXXXXX"));
    // mkostemp opens with O_CREAT|O_EXCL and mode 0600; O_NOFOLLOW on top.
    const int fd = ::mkostemp(name.data(), O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QString();
    const bool ok = writeAll(fd, data.constData(), data.size());
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        ::unlink(name.constData());
        return QString();
    }
    return QFile::decodeName(name);
}

int CNYRInterface::blobOperation(const QString &arguments, QByteArray &response)
{
    QString etag;
    const CHIntent body;
    if (m_operation)
        return m_operation(REST_KIVGOOEY, arguments, response, etag, body);
    if (!m_adapter)
        return 1;
    return m_adapter->performOperation(REST_KIVGOOEY, arguments, response, etag, body);
}

int CNYRInterface::blobOperation(const QString &arguments)
{
    QByteArray response;
    return blobOperation(arguments, response);
}

int CNYRInterface::gatherOfflineLogs(const QString &stagingDirectory, const QString &logType)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Started Generation of Gatherlogs for Offline : gatherOfflineLogs()\n"));

    CEngineLogs *engine = CEngineLogs::registered();
    QString archivePath;
    bool gathered = false;
    if (engine) {
        const bool newNames = engine->isRUKDebrandedVersion(stagingDirectory);
        gathered = engine->gatherEngineLogs(logType, 0, 0, stagingDirectory, archivePath, 1, newNames);
    }
    if (!gathered) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to gatherlogs"));
        return 1;
    }

    const qint64 size = QFileInfo(archivePath).size();
    if (size <= 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The gatherlogs were not correctly zipped. There will not be any logs in the blob."));
        QFile::remove(archivePath);
        return 61;
    }

    const int count = static_cast<int>(size / kChunkSize + 1);
    VEK_LOG(LOG_INFO, QStringLiteral("The Number of chunks to be written is %1").arg(count));

    UploadLock uploadLock;
    ScratchFile countFile(uploadLock.held() ? writeScratchFile(QStringLiteral("chunknumber"), QByteArray::number(count))
                                            : QString());
    if (countFile.path.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to create %1 file. There will not be any logs in the blob.")
                               .arg(scratchDirectory() + QStringLiteral("/chunknumber")));
        QFile::remove(archivePath);
        return 62;
    }

    QStringList presentKeys;
    QByteArray listing;
    if (blobOperation(kListArguments, listing) == 0) {
        for (const QString &line : QString::fromUtf8(listing).split(QLatin1Char('\n'))) {
            const QString key = line.trimmed();
            if (!key.isEmpty())
                presentKeys << key;
        }
    }
    if (containsKey(presentKeys, kCountKey)) {
        const int rc = blobOperation(deleteArguments(kCountKey));
        VEK_LOG(LOG_INFO, QStringLiteral("Deleted %1, return code=%2").arg(kCountKey).arg(rc));
    }

    if (blobOperation(writeArguments(kCountKey, countFile.path)) == 1) {
        revertBlobChunks();
        return 1; // the archive stays for another try
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Written the number of chunks %1 to %2").arg(count).arg(kCountKey));

    int result = writeLogChunks(count, stagingDirectory, archivePath, presentKeys);
    if (result == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("The Logs have been correctly written onto the blob. Gatherlogs successful."));
    } else {
        VEK_LOG(LOG_ERROR, QStringLiteral("Writing of gatherlogs to Blob failed. Gatherlogs will not have correct details."));
        result = 63;
    }
    QFile::remove(archivePath);
    return result;
}

int CNYRInterface::writeLogChunks(int count, const QString &stagingDirectory, const QString &archivePath,
                                  const QStringList &presentKeys)
{
    // Chunk files go to the agent's private scratch directory, not the
    // staging directory, so nothing of the upload can be redirected there.
    Q_UNUSED(stagingDirectory);
    if (count == 1) {
        const int rc = blobOperation(writeArguments(kChunkKeyPrefix + QLatin1Char('0'), archivePath));
        if (rc == 1) {
            VEK_LOG(LOG_ERROR, QStringLiteral("The write operation has failed. Reverting changes, Gatherlogs operation failed"));
            revertBlobChunks();
        }
        return rc;
    }
    if (count <= 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Number of chunks is Zero. Gatherlogs will not be written onto the blob"));
        return 1;
    }

    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly))
        return 1;
    QByteArray buffer(static_cast<int>(kChunkSize), Qt::Uninitialized);
    for (int index = 0; index < count; ++index) {
        const QString key = kChunkKeyPrefix + QString::number(index);
        qint64 got = -1;
        if (archive.seek(index * kChunkSize))
            got = archive.read(buffer.data(), kChunkSize);
        if (got == 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Reading from original file failed"));
        else
            VEK_LOG(LOG_INFO, QStringLiteral("Read %1 bytes from original file").arg(got));

        // A chunk that cannot be read or cannot be put into its file would
        // leave a hole in the stored archive: the upload fails as a whole.
        ScratchFile chunkFile(got < 0 ? QString()
                                      : writeScratchFile(QStringLiteral("vekchunk"), QByteArray::fromRawData(buffer.constData(), static_cast<int>(got))));
        if (!chunkFile.path.isEmpty() && containsKey(presentKeys, key)) {
            const int rc = blobOperation(deleteArguments(key));
            VEK_LOG(LOG_INFO, QStringLiteral("Deleted %1, return code=%2").arg(key).arg(rc));
        }
        if (chunkFile.path.isEmpty() || blobOperation(writeArguments(key, chunkFile.path)) == 1) {
            VEK_LOG(LOG_ERROR, QStringLiteral("The write operation numbered %1 has failed. Reverting changes, Gatherlogs operation failed").arg(index));
            revertBlobChunks();
            return 1;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("The Write operation numbered %1 is successful to blob").arg(index));
    }
    return 0;
}

void CNYRInterface::revertBlobChunks()
{
    ScratchFile countFile(writeScratchFile(QStringLiteral("chunknumber"), QByteArrayLiteral("0")));
    if (countFile.path.isEmpty())
        return;
    VEK_LOG(LOG_INFO, QStringLiteral("The absolute file path for the chunk size file is %1").arg(countFile.path));
    if (blobOperation(writeArguments(kCountKey, countFile.path)) == 1)
        VEK_LOG(LOG_ERROR, QStringLiteral("Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"));
    else
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully reverted the content from Blob data."));
}

int CNYRInterface::gatherErrorLogs(const QString &toolDirectory, bool redfish, bool miniIso,
                                   const QString &stagingPath, const QString &logType)
{
    // Building either exchanges nothing with the controller; the interface
    // goes before the adapter it uses.
    CNYRAdapter adapter(toolDirectory, true, redfish);
    CNYRInterface nyr(&adapter, true, miniIso);
    return nyr.gatherOfflineLogs(stagingPath, logType);
}
