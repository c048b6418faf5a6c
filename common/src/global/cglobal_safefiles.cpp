// Files at the agent's own fixed paths (the key file, the record files and
// their locks) and the folders that hold them. The agent runs as root, so a
// link planted at one of these names would have it write key text or a record
// wherever the link points, and a FIFO would take the key or block for ever:
// each open refuses a link as the last part and anything but a regular file,
// and the folders must be real folders that only root can change.
#include "cglobal.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folder part of path: "." for a bare name, "/" for a name at the root.
QByteArray folderOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// "<name>.XXXXXX" with six letters, the form the leftover sweep knows, made
// in the folder open as dirFd.
int createTemporaryBeside(int dirFd, const QByteArray &name, mode_t mode, QByteArray &temp)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The first name is this process's own: each save after the first
        // then reuses a name the directory has just known, which costs the
        // file system less than a new name every time. A name in use (a
        // save of another thread, a leftover) gives way to random ones; one
        // draw gives all six letters (52^6 < 2^64).
        quint64 draw = attempt == 0 ? quint64(::getpid()) : QRandomGenerator::system()->generate64();
        temp = name + '.';
        for (int i = 0; i < 6; ++i, draw /= 52)
            temp += kLetters[draw % 52];
        const int fd =
            ::openat(dirFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Why the directory is not the agent's own, or nothing: statError is the
// error of its lstat (0 when st holds what lstat gave). A root-only folder
// may not be writable by its group either.
QString directoryProblem(int statError, const struct stat &st, bool rootOnly = false)
{
    if (statError != 0)
        return errnoText(statError);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a link");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if (st.st_uid != 0)
        return QStringLiteral("it is not owned by root");
    if (st.st_mode & S_IWOTH)
        return QStringLiteral("others may write to it");
    if (rootOnly && (st.st_mode & S_IWGRP))
        return QStringLiteral("its group may write to it");
    return QString();
}

} // namespace

int CGlobal::openRegularFile(const QString &path, int flags, mode_t mode)
{
    // O_NONBLOCK: opening a FIFO neither waits for a peer nor is kept.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool CGlobal::readRegularFile(const QString &path, QByteArray &bytes, qint64 maxBytes)
{
    const int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    return readDescriptorToEnd(fd, bytes, maxBytes);
}

QString CGlobal::unreadableFileReason(const QString &path, int readError)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? QStringLiteral("it does not exist") : errnoText(errno);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a link");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("it is a directory");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("it is not a regular file");
    return errnoText(readError);
}

bool CGlobal::isRegularFileOrMissing(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

namespace {

enum class FolderRule { Any, Agent, RootOnly, RootLinks };

// Splits path into its folder and its last part; false for a path whose last
// part names no file.
bool splitPath(const QString &path, QByteArray &folder, QByteArray &name)
{
    const QByteArray target = QFile::encodeName(path);
    folder = folderOf(target);
    name = target.mid(target.lastIndexOf('/') + 1);
    if (name.isEmpty() || name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The folder opened one name at a time from "/" (or the working folder):
// each real folder with no link followed, and a link on the way followed
// only when root owns it, by its text, checked to be the link just judged.
// Another user's link could lead root anywhere, whatever folder holds it.
// -1 with `problem` set when a link is refused or a name cannot be opened.
// With `create`, a missing folder on the way is made (0755 under the umask).
int openFolderThroughRootLinks(const QByteArray &folder, QString &problem, bool create = false)
{
    constexpr int kMaxLinks = 40; // as the kernel's own limit
    int dirFd = ::open(folder.startsWith('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        problem = errnoText(errno);
        return -1;
    }
    const auto fail = [&dirFd, &problem](const QString &why, int error) {
        ::close(dirFd);
        problem = why;
        errno = error;
        return -1;
    };
    QList<QByteArray> names = folder.split('/');
    QByteArray walked = folder.startsWith('/') ? QByteArray() : QByteArray(".");
    int links = 0;
    while (!names.isEmpty()) {
        const QByteArray name = names.takeFirst();
        if (name.isEmpty() || name == ".")
            continue;
        const QString shown = QFile::decodeName(walked + '/' + name);
        struct stat st;
        int statError = ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (statError == ENOENT && create && ::mkdirat(dirFd, name.constData(), 0755) == 0)
            statError = ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (statError != 0)
            return fail(QStringLiteral("%1: %2").arg(shown, errnoText(statError)), statError);
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0)
                return fail(QStringLiteral("%1 is a link not owned by root").arg(shown), EPERM);
            if (++links > kMaxLinks)
                return fail(QStringLiteral("%1: %2").arg(shown, errnoText(ELOOP)), ELOOP);
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(dirFd, name.constData(), target, sizeof target);
            struct stat again;
            // The text read must be that of the link judged, not of one put
            // in its place meanwhile.
            if (length <= 0 || length >= ssize_t(sizeof target) ||
                ::fstatat(dirFd, name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_ino != st.st_ino ||
                again.st_dev != st.st_dev || again.st_uid != 0)
                return fail(QStringLiteral("%1 changed while it was read").arg(shown), EAGAIN);
            const QByteArray text(target, int(length));
            QList<QByteArray> rest = text.split('/');
            rest.append(names);
            names = rest;
            if (text.startsWith('/')) {
                const int rootFd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (rootFd < 0)
                    return fail(errnoText(errno), errno);
                ::close(dirFd);
                dirFd = rootFd;
                walked.clear();
            }
            continue;
        }
        const int next = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return fail(QStringLiteral("%1: %2").arg(shown, errnoText(errno)), errno);
        ::close(dirFd);
        dirFd = next;
        walked = name == ".." ? walked.left(qMax(0, walked.lastIndexOf('/'))) : walked + '/' + name;
    }
    return dirFd;
}

// A descriptor of the folder, or -1 with `problem` saying why the folder is
// refused (empty when the open itself failed for a folder of FolderRule::Any).
// A link in place of the agent's own folder is refused, not followed.
int openFolder(const QByteArray &folder, FolderRule rule, QString &problem)
{
    problem.clear();
    if (rule == FolderRule::RootLinks)
        return openFolderThroughRootLinks(folder, problem);
    const int dirFd =
        ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rule != FolderRule::Any ? O_NOFOLLOW : 0));
    if (dirFd < 0) {
        if (rule != FolderRule::Any) {
            const int error = errno;
            struct stat st;
            problem = ::lstat(folder.constData(), &st) == 0 ? directoryProblem(0, st) : errnoText(error);
            if (problem.isEmpty())
                problem = errnoText(error);
            errno = error;
        }
        return -1;
    }
    struct stat st;
    if (rule != FolderRule::Any) {
        const int statError = ::fstat(dirFd, &st) == 0 ? 0 : errno;
        problem = directoryProblem(statError, st, rule == FolderRule::RootOnly);
        if (!problem.isEmpty()) {
            ::close(dirFd);
            errno = EPERM;
            return -1;
        }
    }
    return dirFd;
}

// Replaces the entry `name` of the folder open as dirFd: a temporary beside
// it, flushed, renamed over it. Only a regular file there is replaced (with
// `refuseExecutable` only one that nobody may execute): anything else is
// refused, errno EINVAL and `refusal` naming why.
bool replaceEntryAt(int dirFd, const QByteArray &name, const QByteArray &bytes, mode_t mode, bool syncFolder,
                    bool refuseExecutable, QString *refusal)
{
    struct stat st;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        QString why;
        if (!S_ISREG(st.st_mode))
            why = S_ISLNK(st.st_mode) ? QStringLiteral("it is a link") : QStringLiteral("it is not a regular file");
        else if (refuseExecutable && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
            why = QStringLiteral("it is executable");
        if (!why.isEmpty()) {
            if (refusal)
                *refusal = why;
            errno = EINVAL;
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    QByteArray temp;
    const int fd = createTemporaryBeside(dirFd, name, mode, temp);
    if (fd < 0)
        return false;
    // The umask may have taken bits off the mode; a change of mode dirties the
    // inode once more, so it is made only when the file needs it.
    const bool modeRight = ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode;
    const bool written = (modeRight || ::fchmod(fd, mode) == 0) && CGlobal::writeDescriptorFully(fd, bytes)
                         && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // A rename replaces whatever name is there, a link too, and never follows it.
    if (!written || !closed || ::renameat(dirFd, temp.constData(), dirFd, name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(dirFd, temp.constData(), 0);
        errno = error;
        return false;
    }
    // The rename is kept only once the folder is flushed.
    if (syncFolder)
        ::fsync(dirFd);
    return true;
}

// The file is replaced through a descriptor of its folder: every step works
// in the one folder that was opened (and checked), whatever is renamed or
// planted along the path meanwhile, and no step walks the path again.
bool replaceInFolder(const QString &path, const QByteArray &bytes, mode_t mode, bool syncFolder, FolderRule rule,
                     QString *folderProblem)
{
    if (folderProblem)
        folderProblem->clear();
    QByteArray folder, name;
    if (!splitPath(path, folder, name))
        return false;
    QString problem;
    const int dirFd = openFolder(folder, rule, problem);
    if (dirFd < 0) {
        // Missing, a link, not a folder, open to others: the caller reports it.
        if (folderProblem)
            *folderProblem = problem;
        return false;
    }
    CGlobal::removeLeftoverTemporariesOnce(path);
    // Only a regular file is replaced: a link or a FIFO there is refused.
    const bool replaced = replaceEntryAt(dirFd, name, bytes, mode, syncFolder, false, nullptr);
    const int error = errno;
    ::close(dirFd);
    errno = error;
    return replaced;
}

} // namespace

bool CGlobal::replaceRegularFile(const QString &path, const QByteArray &bytes, mode_t mode, bool syncFolder)
{
    return replaceInFolder(path, bytes, mode, syncFolder, FolderRule::Any, nullptr);
}

bool CGlobal::makeFolderThroughRootLinks(const QString &folder, QString *problem)
{
    QString why;
    const int fd = openFolderThroughRootLinks(QFile::encodeName(folder), why, true);
    if (problem)
        *problem = why;
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool CGlobal::replaceFileThroughRootLinks(const QString &path, const QByteArray &bytes, mode_t mode,
                                          QString *folderProblem)
{
    return replaceInFolder(path, bytes, mode, true, FolderRule::RootLinks, folderProblem);
}

bool CGlobal::replaceFileInAgentDirectory(const QString &path, const QByteArray &bytes, mode_t mode,
                                          bool *folderRefused)
{
    QString problem;
    const bool replaced = replaceInFolder(path, bytes, mode, true, FolderRule::Agent, &problem);
    if (folderRefused)
        *folderRefused = !problem.isEmpty();
    return replaced;
}

bool CGlobal::replaceFileInRootOnlyDirectory(const QString &path, const QByteArray &bytes, mode_t mode,
                                             QString *folderProblem)
{
    return replaceInFolder(path, bytes, mode, true, FolderRule::RootOnly, folderProblem);
}

namespace {

// A descriptor of the root-only folder that holds path, and the file's name
// in it; -1 when the path names no file or the folder is refused.
int openRootOnlyFolderOf(const QString &path, QByteArray &name)
{
    QByteArray folder;
    QString problem;
    return splitPath(path, folder, name) ? openFolder(folder, FolderRule::RootOnly, problem) : -1;
}

} // namespace

bool CGlobal::readFileInRootOnlyDirectory(const QString &path, QByteArray &bytes)
{
    QByteArray name;
    const int dirFd = openRootOnlyFolderOf(path, name);
    if (dirFd < 0)
        return false;
    // O_NONBLOCK: a FIFO is neither waited on nor kept.
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dirFd);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    return readDescriptorToEnd(fd, bytes);
}

bool CGlobal::removeFileInRootOnlyDirectory(const QString &path)
{
    QByteArray name;
    const int dirFd = openRootOnlyFolderOf(path, name);
    if (dirFd < 0)
        return false;
    // Only a regular file goes; a link or anything else planted there stays.
    struct stat st;
    const bool removed = ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
                         && ::unlinkat(dirFd, name.constData(), 0) == 0;
    ::close(dirFd);
    return removed;
}

void CGlobal::syncDirectoryOf(const QString &path)
{
    // Flushes the folder that holds path, so that a rename into it is kept.
    const int fd = ::open(folderOf(QFile::encodeName(path)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {

bool isSafeDirectory(const QString &dir, int statError, const struct stat &st, bool quiet)
{
    const QString why = directoryProblem(statError, st);
    if (why.isEmpty())
        return true;
    if (!quiet)
        VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to use the directory %1: %2").arg(dir, why));
    return false;
}

} // namespace

QString CGlobal::rootOnlyDirectoryProblem(const QString &dir, bool stickyAllowed)
{
    QByteArray path = QFile::encodeName(dir);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    struct stat st;
    const int error = ::lstat(path.constData(), &st) == 0 ? 0 : errno;
    // Others may add names to a sticky folder of root's but neither rename
    // nor remove root's own entries in it.
    if (stickyAllowed && error == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX))
        return QString();
    return directoryProblem(error, st, true);
}

bool CGlobal::isSafeAgentDirectory(const QString &dir, bool quiet)
{
    // A slash at the end would have lstat follow a link in the folder's place.
    QByteArray path = QFile::encodeName(dir);
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    struct stat st;
    const int error = ::lstat(path.constData(), &st) == 0 ? 0 : errno;
    return isSafeDirectory(dir, error, st, quiet);
}

bool CGlobal::ensureAgentDirectory(const QString &dir, bool quiet)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(dir));
    struct stat st;
    if (::lstat(path.constData(), &st) == 0)
        return isSafeDirectory(dir, 0, st, quiet);
    // The parents are the ordinary install directories; only the leaf is private.
    for (int at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1))
        ::mkdir(path.left(at).constData(), 0755);
    if (::mkdir(path.constData(), 0700) == 0)
        ::chmod(path.constData(), 0700); // whatever the umask left
    else if (errno != EEXIST) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not create the directory %1: %2").arg(dir, errnoText(errno)));
        return false;
    }
    return isSafeAgentDirectory(dir, quiet);
}

// ---- folders walked from the root ----

bool CGlobal::holdsControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            return true;
    }
    return false;
}

int CGlobal::openFolderFromRoot(const QStringList &folders, bool create, QString *refusal)
{
    if (refusal)
        refusal->clear();
    const auto refuse = [refusal](const QString &why) {
        if (refusal)
            *refusal = why;
        errno = EINVAL;
        return -1;
    };
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QString walked;
    for (const QString &folder : folders) {
        if (fd < 0)
            return -1;
        if (folder.isEmpty() || folder == QLatin1String(".") || folder == QLatin1String("..")
            || folder.contains(QLatin1Char('/')) || holdsControlCharacter(folder)) {
            ::close(fd);
            return refuse(QStringLiteral("%1/%2 is not a plain folder name").arg(walked, folder));
        }
        walked += QLatin1Char('/') + folder;
        const QByteArray name = QFile::encodeName(folder);
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd, name.constData(), flags);
        if (next < 0 && errno == ENOENT && create) {
            // Made here, so root's and open to read for all, whatever the
            // umask or a set-group folder above would give it.
            const bool made = ::mkdirat(fd, name.constData(), 0755) == 0;
            if (made || errno == EEXIST) {
                next = ::openat(fd, name.constData(), flags);
                // Only the folder made here; one that came meanwhile is as it is.
                if (next >= 0 && made && (::fchown(next, 0, 0) != 0 || ::fchmod(next, 0755) != 0)) {
                    ::close(next);
                    next = -1;
                }
            }
        }
        if (next < 0) {
            const int error = errno;
            struct stat st;
            const bool there = ::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            ::close(fd);
            if (there && S_ISLNK(st.st_mode))
                return refuse(QStringLiteral("%1 is a link").arg(walked));
            if (there && !S_ISDIR(st.st_mode))
                return refuse(QStringLiteral("%1 is not a folder").arg(walked));
            errno = error;
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool CGlobal::replaceRegularFileAt(int dirFd, const QString &name, const QByteArray &bytes, mode_t mode,
                                   QString *refusal)
{
    if (refusal)
        refusal->clear();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/'))) {
        errno = EINVAL;
        return false;
    }
    return replaceEntryAt(dirFd, QFile::encodeName(name), bytes, mode, true, true, refusal);
}
