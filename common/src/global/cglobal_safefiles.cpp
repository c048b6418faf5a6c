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

QString CGlobal::rootOnlyFolderProblemAt(int dirFd)
{
    struct stat st;
    const int error = ::fstat(dirFd, &st) == 0 ? 0 : errno;
    return directoryProblem(error, st, true);
}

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

// A descriptor of the folder, or -1 with `problem` saying why the folder is
// refused (empty when the open itself failed for a folder of FolderRule::Any).
// A link in place of the agent's own folder is refused, not followed.
int openFolder(const QByteArray &folder, FolderRule rule, QString &problem)
{
    problem.clear();
    if (rule == FolderRule::RootLinks) {
        CGlobal::FolderWalk walk;
        const int fd = CGlobal::openFolderFromRoot(QFile::decodeName(folder), walk);
        problem = walk.refusal;
        return fd;
    }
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
    if (stickyAllowed && error == 0)
        return walkedFolderProblem(st);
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

int CGlobal::openAgentDirectory(const QString &dir, bool quiet, bool *made)
{
    if (made)
        *made = false;
    FolderWalk walk;
    walk.create = true;
    walk.judgeLast = false; // judged below by the agent folder's own rule
    walk.linkAtLast = false;
    const QString clean = QDir::cleanPath(dir);
    const int fd = openFolderFromRoot(clean, walk);
    if (fd < 0) {
        const int error = errno;
        if (!quiet && !walk.refusal.isEmpty())
            VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to use the directory %1: %2").arg(dir, walk.refusal));
        else if (!quiet)
            VEK_LOG(LOG_ERROR, QStringLiteral("Could not create the directory %1: %2").arg(dir, errnoText(error)));
        errno = error;
        return -1;
    }
    const bool madeHere = !walk.made.isEmpty() && walk.made.last() == walk.reached;
    // Only the leaf is private; whatever the umask left, set on the very
    // folder made.
    struct stat st;
    const int statError = (!madeHere || ::fchmod(fd, 0700) == 0) && ::fstat(fd, &st) == 0 ? 0 : errno;
    if (!isSafeDirectory(dir, statError, st, quiet)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if (made)
        *made = madeHere;
    return fd;
}

bool CGlobal::ensureAgentDirectory(const QString &dir, bool quiet)
{
    const int fd = openAgentDirectory(dir, quiet);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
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

QString CGlobal::walkedFolderProblem(const struct stat &st)
{
    // Others may add names to a sticky folder of root's but neither rename
    // nor remove root's own entries in it.
    if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX))
        return QString();
    return directoryProblem(0, st, true);
}

int CGlobal::openFolderFromRoot(const QStringList &folders, bool create, QString *refusal)
{
    if (refusal)
        refusal->clear();
    QString path;
    for (const QString &folder : folders) {
        if (folder.isEmpty() || folder == QLatin1String(".") || folder == QLatin1String("..")
            || folder.contains(QLatin1Char('/')) || holdsControlCharacter(folder)) {
            if (refusal)
                *refusal = QStringLiteral("%1/%2: it is not a plain folder name").arg(path, shownText(folder));
            errno = EINVAL;
            return -1;
        }
        path += QLatin1Char('/') + folder;
    }
    FolderWalk walk;
    walk.create = create;
    const int fd = openFolderFromRoot(path.isEmpty() ? QStringLiteral("/") : path, walk);
    if (refusal)
        *refusal = walk.refusal;
    return fd;
}

int CGlobal::openFolderFromRoot(const QString &path, FolderWalk &walk)
{
    constexpr int kMaxLinks = 40; // as the kernel's own limit
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    walk.made.clear();
    walk.reached.clear();
    walk.refusal.clear();
    const QByteArray target = QFile::encodeName(path);
    if (target.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    // `walked` is the real path of the folder open as dirFd: every step
    // below is a real folder, so no link stands in it.
    QByteArray walked;
    int dirFd = -1;
    const auto fail = [&dirFd](int error) {
        if (dirFd >= 0)
            ::close(dirFd);
        errno = error;
        return -1;
    };
    const auto refuse = [&walk, &fail](const QByteArray &folder, const QString &why) {
        walk.refusal = QStringLiteral("%1: %2").arg(shownText(QFile::decodeName(folder.isEmpty() ? "/" : folder)), why);
        return fail(EPERM);
    };
    const auto rootIfEmpty = [](const QByteArray &at) { return at.isEmpty() ? QByteArray("/") : at; };
    // Starts again at "/", judged as every folder is.
    const auto restart = [&]() {
        const int rootFd = ::open("/", kFlags);
        if (rootFd < 0)
            return false;
        if (dirFd >= 0)
            ::close(dirFd);
        dirFd = rootFd;
        walked.clear();
        return true;
    };
    // A relative path is walked from "/" too, through the working folder's
    // own path: every folder above it is judged as well.
    QList<QByteArray> names =
        (target.startsWith('/') ? target : QFile::encodeName(QDir::currentPath()) + '/' + target).split('/');
    if (!restart())
        return fail(errno);
    // The folder open as fd, judged: true when it may be walked on.
    const auto judged = [&](int fd, const QByteArray &at, bool last) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            walk.refusal = QStringLiteral("%1: %2").arg(shownText(QFile::decodeName(rootIfEmpty(at))), errnoText(errno));
            return false;
        }
        const QString why = (last && !walk.judgeLast) ? QString() : walkedFolderProblem(st);
        if (!why.isEmpty())
            walk.refusal = QStringLiteral("%1: %2").arg(shownText(QFile::decodeName(rootIfEmpty(at))), why);
        return why.isEmpty();
    };
    const auto lastName = [](const QList<QByteArray> &rest) {
        for (const QByteArray &name : rest) {
            if (!name.isEmpty() && name != ".")
                return false;
        }
        return true;
    };
    if (!judged(dirFd, walked, lastName(names)))
        return fail(EPERM);
    int links = 0;
    int vanished = 0;
    while (!names.isEmpty()) {
        const QByteArray name = names.takeFirst();
        if (name.isEmpty() || name == ".")
            continue;
        const bool last = lastName(names);
        if (name == "..") {
            // By the text: the parent of the real folder reached so far.
            const int next = ::openat(dirFd, "..", kFlags);
            if (next < 0)
                return fail(errno);
            ::close(dirFd);
            dirFd = next;
            walked = walked.left(qMax(0, walked.lastIndexOf('/')));
            if (!judged(dirFd, walked, last))
                return fail(EPERM);
            continue;
        }
        const QByteArray at = walked + '/' + name;
        struct stat st;
        bool made = false;
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !(walk.create || walk.checkOnly))
                return fail(errno);
            if (walk.checkOnly) {
                // What the agent would make, root's, below the folder that
                // passed last.
                QByteArray below = at;
                walk.made.append(QFile::decodeName(below));
                for (const QByteArray &rest : names) {
                    if (rest.isEmpty() || rest == ".")
                        continue;
                    below = rest == ".." ? below.left(qMax(0, below.lastIndexOf('/'))) : below + '/' + rest;
                    walk.made.append(QFile::decodeName(rootIfEmpty(below)));
                }
                return fail(ENOENT);
            }
            // "Already there" is no success: whatever came meanwhile is
            // judged below as any folder found. One that went again at once
            // is made once more, a few times at most.
            int statError = ENOENT;
            for (int attempt = 0; attempt < 8 && statError == ENOENT; ++attempt) {
                made = ::mkdirat(dirFd, name.constData(), 0755) == 0;
                if (!made && errno != EEXIST)
                    return fail(errno);
                statError = ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
            }
            if (statError != 0)
                return fail(statError);
        }
        if (S_ISLNK(st.st_mode)) {
            if (made)
                return refuse(at, QStringLiteral("it changed while it was made"));
            if (last && !walk.linkAtLast)
                return refuse(at, QStringLiteral("it is a link"));
            // Another user's link could lead root anywhere, whatever folder
            // holds it.
            if (st.st_uid != 0)
                return refuse(at, QStringLiteral("it is a link not owned by root"));
            if (++links > kMaxLinks)
                return refuse(at, errnoText(ELOOP));
            char text[PATH_MAX];
            const ssize_t length = ::readlinkat(dirFd, name.constData(), text, sizeof text);
            struct stat again;
            // The text read must be that of the link judged, not of one put
            // in its place meanwhile.
            if (length <= 0 || length >= ssize_t(sizeof text)
                || ::fstatat(dirFd, name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_ino != st.st_ino
                || again.st_dev != st.st_dev || again.st_uid != 0 || !S_ISLNK(again.st_mode))
                return refuse(at, QStringLiteral("it changed while it was read"));
            const QByteArray linkText(text, int(length));
            QList<QByteArray> rest = linkText.split('/');
            rest.append(names);
            names = rest;
            if (linkText.startsWith('/') && !restart())
                return fail(errno);
            if (linkText.startsWith('/') && !judged(dirFd, walked, lastName(names)))
                return fail(EPERM);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return refuse(at, QStringLiteral("it is not a directory"));
        // What stood there is judged already: another user's folder refuses
        // the path even when it is gone again by the time it is opened.
        const QString seen = (last && !walk.judgeLast) ? QString() : walkedFolderProblem(st);
        if (!seen.isEmpty())
            return refuse(at, seen);
        const int next = ::openat(dirFd, name.constData(), kFlags);
        if (next < 0) {
            // Swapped for a link or a file since it was looked at.
            if (errno == ELOOP || errno == ENOTDIR)
                return refuse(at, QStringLiteral("it changed while it was opened"));
            // Gone since: looked at once more, a few times at most.
            if (errno == ENOENT && walk.create && ++vanished <= 8) {
                names.prepend(name);
                continue;
            }
            return fail(errno);
        }
        ::close(dirFd);
        dirFd = next;
        walked = at;
        if (made) {
            // Root's and open to read for all, whatever the umask or a
            // set-group folder above would give it; then judged on the very
            // folder made, as one found would be.
            if (::fchown(dirFd, 0, 0) != 0 || ::fchmod(dirFd, 0755) != 0)
                return fail(errno);
            walk.made.append(QFile::decodeName(at));
        }
        if (!judged(dirFd, walked, last))
            return fail(EPERM);
    }
    walk.reached = QFile::decodeName(rootIfEmpty(walked));
    return dirFd;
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
