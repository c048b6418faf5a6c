#include "global/privatefilecopy.h"

#include "global/cglobal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The SHA-512 of `in` from its offset to its end and the bytes read; each
// block also written to `out` when that is open. False on a failed read or
// write (errno says why, `writeFailed` which).
bool digestTo(int in, int out, QByteArray &digest, qint64 &size, bool &writeFailed)
{
    writeFailed = false;
    QCryptographicHash hash(QCryptographicHash::Sha512);
    QByteArray block(1 << 20, Qt::Uninitialized);
    size = 0;
    for (;;) {
        const ssize_t n = ::read(in, block.data(), static_cast<size_t>(block.size()));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        hash.addData(block.constData(), int(n));
        if (out >= 0 && !CGlobal::writeDescriptorFully(out, QByteArray::fromRawData(block.constData(), int(n)))) {
            writeFailed = true;
            return false;
        }
        size += n;
    }
    digest = hash.result();
    return true;
}

// Only root may change the bytes of a file that root owns and that neither
// its group nor others may write.
bool onlyRootWrites(const struct stat &st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folders are "vekprivate.<pid>.XXXXXX": one that a killed run left
// behind (a copy, or a link that keeps a removed package's space) goes once
// its process has ended.
void removeLeftovers(const QString &temp)
{
    static const QRegularExpression pattern(QStringLiteral("^vekprivate\\.(\\d+)\\.[A-Za-z0-9]{6}$"));
    const QStringList folders = QDir(temp).entryList({QStringLiteral("vekprivate.*")},
                                                     QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &folder : folders) {
        const QRegularExpressionMatch match = pattern.match(folder);
        const int pid = match.hasMatch() ? match.captured(1).toInt() : 0;
        if (pid > 0 && pid != int(::getpid()) && !CGlobal::isProcessAlive(pid))
            CGlobal::removeEntry(temp + QLatin1Char('/') + folder);
    }
}

} // namespace

CPrivateFileCopy::CPrivateFileCopy(const QString &source, const QString &name) : m_source(source)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..")) {
        m_error = QStringLiteral("no plain file name");
        return;
    }
    // The folder is made new and 0700; its parent may be sticky, since
    // nobody else can move root's folder out of a sticky one.
    const QString temp = CGlobal::s_tempDir.path();
    const QString problem = CGlobal::s_tempDir.isAbsolute() ? CGlobal::rootOnlyDirectoryProblem(temp, true)
                                                            : QStringLiteral("no temporary directory");
    if (!problem.isEmpty()) {
        m_error = problem;
        return;
    }
    removeLeftovers(temp);
    QByteArray folder =
        QFile::encodeName(temp + QStringLiteral("/vekprivate.%1.XXXXXX").arg(static_cast<qint64>(::getpid())));
    if (!::mkdtemp(folder.data())) {
        m_error = CGlobal::writeFailureText(QFile::decodeName(folder), errno);
        return;
    }
    m_folder = QFile::decodeName(folder);
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int in = CGlobal::openRegularFile(source, O_RDONLY);
    if (dirFd < 0 || in < 0) {
        m_error = lastError();
        if (dirFd >= 0)
            ::close(dirFd);
        if (in >= 0)
            ::close(in);
        return;
    }
    const QByteArray fileName = QFile::encodeName(name);
    struct stat st, folderSt;
    bool placed = false;
    // A copy that could not be written says where and how much room was left.
    bool writeFailed = false;
    if (::fstat(in, &st) == 0 && ::fstat(dirFd, &folderSt) == 0) {
        // The link names the very file that was opened, whatever its name
        // has become since.
        if (onlyRootWrites(st) && st.st_dev == folderSt.st_dev
            && ::linkat(in, "", dirFd, fileName.constData(), AT_EMPTY_PATH) == 0) {
            m_linked = true;
            m_device = st.st_dev;
            m_inode = st.st_ino;
            m_size = st.st_size;
            placed = true;
        } else {
            const int out =
                ::openat(dirFd, fileName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            placed = out >= 0 && digestTo(in, out, m_digest, m_size, writeFailed);
            writeFailed = writeFailed || out < 0;
            int saved = errno;
            if (out >= 0 && ::close(out) != 0 && placed) {
                placed = false;
                writeFailed = true;
                saved = errno;
            }
            errno = saved;
        }
    }
    if (!placed) {
        m_error = writeFailed ? CGlobal::writeFailureText(m_folder + QLatin1Char('/') + name, errno) : lastError();
        ::unlinkat(dirFd, fileName.constData(), 0);
    }
    ::close(in);
    ::close(dirFd);
    if (placed)
        m_path = m_folder + QLatin1Char('/') + name;
}

CPrivateFileCopy::~CPrivateFileCopy()
{
    if (m_folder.isEmpty())
        return;
    if (!m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
    if (::rmdir(QFile::encodeName(m_folder).constData()) != 0)
        CGlobal::removeDirectory(m_folder);
}

QByteArray CPrivateFileCopy::leadingBytes(int count) const
{
    QByteArray bytes;
    if (!isValid() || count <= 0)
        return bytes;
    const int fd = CGlobal::openRegularFile(m_path, O_RDONLY);
    if (fd < 0)
        return bytes;
    bytes.resize(count);
    int got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += int(n);
    }
    ::close(fd);
    bytes.truncate(got);
    return bytes;
}

bool CPrivateFileCopy::sourceUnchanged() const
{
    if (!isValid())
        return false;
    const int fd = CGlobal::openRegularFile(m_source, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = false;
    if (::fstat(fd, &st) == 0) {
        if (m_linked) {
            same = st.st_dev == m_device && st.st_ino == m_inode && onlyRootWrites(st);
        } else {
            QByteArray digest;
            qint64 size = 0;
            bool writeFailed = false;
            same = st.st_size == m_size && digestTo(fd, -1, digest, size, writeFailed) && size == m_size
                && digest == m_digest;
        }
    }
    ::close(fd);
    return same;
}
