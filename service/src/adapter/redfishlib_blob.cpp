// BLOB-store operations on a channel of their own, and the repository download.
#include "redfishlib.h"

#include "blob/blob.h"
#include "commands/paskchannel.h"
#include "global/cglobal.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The controller's "key exists" answer to a Create (204), as the BLOB layer maps it.
const uint32_t kBlobKeyExists = 4;

// True when nothing is at `path`, or a regular file or a link is (a link is
// replaced, never followed); a device, a FIFO, a socket or a folder is left.
bool isReplaceable(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

bool containsText(const QString &text, const char *what)
{
    return text.contains(QLatin1String(what), Qt::CaseInsensitive);
}

// Replaces `path` whole: a temporary beside it, flushed, renamed over it. A
// link planted at `path` is replaced, never followed.
bool replaceFileBytes(const QString &path, const QByteArray &bytes)
{
    const QString fullPath = QFileInfo(path).absoluteFilePath();
    CGlobal::removeLeftoverTemporariesOnce(fullPath);
    QByteArray temp = QFile::encodeName(fullPath) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    const bool written = CGlobal::writeDescriptorFully(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.constData(), QFile::encodeName(fullPath).constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

// The failure lines shared by list and delete.
void logStoreFailure(uint32_t status, const QString &ns, bool listing)
{
    if (status == Aro::BLOB::ResultInvalidArgument) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Invalid namespace: %1").arg(ns));
    } else if (status == Aro::BLOB::ResultChannelFailure) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Rond error during BLOB operation"));
    } else {
        if (listing)
            VEK_LOG(LOG_ERROR, QStringLiteral("Can't list namespace: %1").arg(ns));
        VEK_LOG(LOG_ERROR, QStringLiteral("BLOB Store error code = %1").arg(status));
    }
}

} // namespace

bool CRedfishLib::parseBlobArguments(const QString &text, QString &ns, QString &key, QString &file)
{
    ns.clear();
    key.clear();
    file.clear();
    const QStringList tokens = text.split(QLatin1Char(' '));
    const int count = tokens.size();
    int i = 0;
    while (i < count) {
        if (containsText(tokens.at(i), "-key") && i + 1 < count) {
            ++i;
            key = tokens.at(i);
        }
        if (containsText(tokens.at(i), "-namespace") && i + 1 < count) {
            ++i;
            ns = tokens.at(i);
        }
        if (containsText(tokens.at(i), "-f") && i + 1 < count) {
            file = tokens.at(i + 1);
            i += 2;
        } else {
            ++i;
        }
    }
    if (ns.isEmpty())
        return false;
    if (containsText(text, "--list --namespace "))
        return true;
    return !key.isEmpty() && (containsText(text, "--delete --key ") || !file.isEmpty());
}

int CRedfishLib::executeBlobOperation(const QString &text, QByteArray &output)
{
    PaskInitialize(nullptr);
    int result = 1;
    // A channel of this operation's own, made as the log-in makes its one.
    std::unique_ptr<PaskChannel> channel(new PaskChannel(0));
    const uint32_t closeStatus = channel->Close();
    if (closeStatus == 0)
        channel->Open(0);
    if (closeStatus != 0 || channel->LastStatus() != 0 || !channel->Handle()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Can't create channel for."));
    } else if (PaskPing(channel->Handle()) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Can't communicate with Aro."));
    } else if (containsText(text, "--list --namespace ")) {
        result = listBlobs(channel.get(), text, output);
    } else if (containsText(text, "--delete --key ")) {
        result = deleteBlob(channel.get(), text);
    } else if (containsText(text, "--read --key ")) {
        result = readBlob(channel.get(), text);
    } else if (containsText(text, "--write --key ")) {
        result = writeBlob(channel.get(), text);
    } else {
        VEK_LOG(LOG_ERROR, QStringLiteral("%1 is not a valid Blob operation, could not perform.").arg(text));
    }
    if (channel->Handle() && channel->Owned())
        channel->Close();
    channel.reset();
    PaskTerminate();
    return result;
}

int CRedfishLib::listBlobs(PaskChannel *channel, const QString &text, QByteArray &output)
{
    QString ns, key, file;
    if (!parseBlobArguments(text, ns, key, file))
        return 1;
    std::vector<std::string> names;
    const uint32_t status = Aro::BLOB::List(channel, ns.toUtf8().constData(), &names);
    if (status != 0) {
        logStoreFailure(status, ns, true);
        return 1;
    }
    for (const std::string &name : names) {
        output.append(name.data(), int(name.size()));
        output.append('\n');
    }
    return 0;
}

int CRedfishLib::deleteBlob(PaskChannel *channel, const QString &text)
{
    QString ns, key, file;
    if (!parseBlobArguments(text, ns, key, file))
        return 1;
    const uint32_t status = Aro::BLOB::Delete(channel, ns.toUtf8().constData(), key.toUtf8().constData(), nullptr);
    if (status != 0) {
        logStoreFailure(status, ns, false);
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Name %1 deleted from %2").arg(key, ns));
    return 0;
}

int CRedfishLib::readBlob(PaskChannel *channel, const QString &text)
{
    QString ns, key, file;
    if (!parseBlobArguments(text, ns, key, file) || file.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Cannot read from the blob, one of the argument value is empty"));
        return 1;
    }
    if (!isReplaceable(file)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to write to file %1: it is not a regular file").arg(file));
        return 1;
    }
    kivsrv::Buffer data;
    const uint32_t status =
        Aro::BLOB::Read(channel, ns.toUtf8().constData(), key.toUtf8().constData(), &data, nullptr, nullptr);
    if (status != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("BLOB Read failed for %1, error code = %2").arg(key).arg(status));
        return 1;
    }
    const QByteArray bytes(reinterpret_cast<const char *>(data.data), int(data.size));
    if (!replaceFileBytes(file, bytes)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to write to file"));
        return 1;
    }
    return 0;
}

int CRedfishLib::writeBlob(PaskChannel *channel, const QString &text)
{
    QString ns, key, file;
    if (!parseBlobArguments(text, ns, key, file))
        return 1;
    // The source is read before the entry is made: a file that cannot be read
    // must not leave an empty entry behind that looks like a written one.
    QByteArray bytes;
    if (file.isEmpty() || !CGlobal::readFileBytes(file, bytes)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read from file %1").arg(file));
        return 1;
    }
    const QByteArray nsBytes = ns.toUtf8();
    const QByteArray keyBytes = key.toUtf8();
    uint32_t status = Aro::BLOB::Create(channel, nsBytes.constData(), keyBytes.constData(), nullptr, nullptr);
    if (status == kBlobKeyExists) {
        // Left by an earlier try of this write that failed after its Create
        // (or by an older write of the key): the write starts over on a fresh
        // entry, so that no part of the old one is mistaken for this data.
        VEK_LOG(LOG_INFO, QStringLiteral("BLOB %1 exists in %2, replacing it").arg(key, ns));
        status = Aro::BLOB::Delete(channel, nsBytes.constData(), keyBytes.constData(), nullptr);
        if (status == 0)
            status = Aro::BLOB::Create(channel, nsBytes.constData(), keyBytes.constData(), nullptr, nullptr);
    }
    if (status != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("BLOB Create failed for %1, error code = %2").arg(key).arg(status));
        return 1;
    }
    status = Aro::BLOB::Write(channel, nsBytes.constData(), keyBytes.constData(), bytes.constData(),
        uint32_t(bytes.size()), nullptr, nullptr);
    if (status != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("BLOB Write failed for %1, error code = %2").arg(key).arg(status));
        return 1;
    }
    return 0;
}

int CRedfishLib::downloadComponent(const QString &componentName, const QString &destinationPath)
{
    VEK_LOG(LOG_INFO,
        QStringLiteral("Component to be downloaded is %1 and destLocation is %2").arg(componentName, destinationPath));
    const bool failed = Aro::GetFileFromRepo(
        nullptr, componentName.toUtf8().constData(), QFile::encodeName(destinationPath).constData());
    const int fileError = errno;
    if (failed) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Error while downloading component %1 from repository").arg(componentName));
        // The file's own failure (a full staging directory, say) beside it.
        if (fileError != 0)
            VEK_LOG(LOG_ERROR, CGlobal::writeFailureText(destinationPath, fileError));
        return 1;
    }
    return 0;
}
