// File and directory operations.
#include "cglobal.h"
#include "logger.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CGlobal::StageTimer CGlobal::s_stageTimer;
bool CGlobal::s_componentBundleAllowed = true;
int CGlobal::s_copyRetryDelayMs = 2000;

qint64 (*CGlobal::s_copyClockMs)() = &CGlobal::StageTimer::monotonicNowMs;

namespace {

const int kRukDebrandedVersion = 77; // RUKDebrandedVersion
const int kRukPreviousVersion = 78;  // RUKPreviousVersion
const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");

// Plain and linked files, no hidden or special entries, sorted by name
// without regard to case; filters match whole names without regard to case.
QStringList listFiles(const QString &dir, const QStringList &filters = QStringList())
{
    return QDir(dir).entryList(filters, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

QStringList listSubdirectories(const QString &dir)
{
    return QDir(dir).entryList(QStringList(), QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

bool isLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool wildcardMatch(const QString &pattern, const QString &name)
{
    const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(pattern),
                                QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool CGlobal::copyDescriptorContent(int in, int out, bool kernelCopy, qint64 deadlineMs)
{
    // A copy with a deadline looks at the clock after every few megabytes:
    // a huge or slow file cannot hold the stage past its time.
    const qint64 checkEvery = qint64(8) << 20;
    qint64 sinceCheck = 0;
    const auto timeUp = [&](ssize_t copied) {
        if (deadlineMs < 0)
            return false;
        sinceCheck += copied;
        if (sinceCheck < checkEvery)
            return false;
        sinceCheck = 0;
        if (s_copyClockMs() < deadlineMs)
            return false;
        errno = ETIMEDOUT;
        return true;
    };
    const size_t kernelChunk = deadlineMs < 0 ? size_t(1) << 30 : size_t(checkEvery);
    while (kernelCopy) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kernelChunk, 0);
        if (n > 0) {
            if (timeUp(n))
                return false;
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)
            break; // not offered here: copy through a buffer from where it stopped
        return false;
    }
    static thread_local QByteArray buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), static_cast<size_t>(buffer.size()));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(out, buffer.constData(), static_cast<size_t>(n)) || timeUp(n))
            return false;
    }
}

namespace {

// Copies one regular file's bytes into a new destination (which must not
// exist) and gives it the source's permission bits. The source is opened
// following no link and without waiting (a FIFO would block the open), and its
// type is checked on the descriptor read. A failed copy leaves no partial file.
bool copyFileContent(const QString &source, const QString &destination, bool makeExecutable,
                     qint64 deadlineMs = -1)
{
    const int in = CGlobal::openRegularFile(source, O_RDONLY);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return false;
    }
    const QByteArray dst = QFile::encodeName(destination);
    const int out = ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = CGlobal::copyDescriptorContent(in, out, true, deadlineMs);
    mode_t mode = st.st_mode & 0777;
    if (makeExecutable)
        mode |= S_IXUSR;
    if (ok && ::fchmod(out, mode) != 0)
        ok = false;
    if (::close(out) != 0)
        ok = false;
    ::close(in);
    if (!ok)
        ::unlink(dst.constData());
    return ok;
}

// What a copy out of a tree takes: regular files and folders. A link is
// followed only when it leads to one of those inside the tree (`root`, a
// canonical path): a bundle image could otherwise hand in /dev/zero, which
// fills the disk, a FIFO, whose read never ends, or a file of the host.
enum class CopySource { Missing, File, Folder, Refused };

bool isWithin(const QString &root, const QString &path)
{
    return root == QLatin1String("/") || path == root || path.startsWith(root + QLatin1Char('/'));
}

// A regular file or a folder as the copy takes it (`st` of the path, or of
// where the link `link` leads); Refused, with why, for anything else.
CopySource kindOfSource(const struct stat &st, bool link, QString &why)
{
    if (S_ISREG(st.st_mode))
        return CopySource::File;
    if (S_ISDIR(st.st_mode))
        return CopySource::Folder;
    why = link ? QStringLiteral("it is a link to something that is neither a regular file nor a folder")
               : QStringLiteral("it is neither a regular file nor a folder");
    return CopySource::Refused;
}

CopySource resolveCopySource(const QString &root, const QString &path, QString &resolved, QString &why)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return CopySource::Missing;
    resolved = path;
    const bool link = S_ISLNK(st.st_mode);
    if (link) {
        resolved = QFileInfo(path).canonicalFilePath();
        if (resolved.isEmpty() || ::stat(QFile::encodeName(resolved).constData(), &st) != 0) {
            why = QStringLiteral("it is a link that leads nowhere");
            return CopySource::Refused;
        }
        if (root.isEmpty() || !isWithin(root, resolved)) {
            why = QStringLiteral("it is a link that leads outside %1").arg(root);
            return CopySource::Refused;
        }
    }
    return kindOfSource(st, link, why);
}

// `path` with every link on its way followed, the folders it lies in
// included: what the tree `root` (a canonical path) holds there, or Refused
// when the resolved path leaves `root`. The caller opens the resolved path
// with no link followed and checks its type on the descriptor, so what it
// reads is what was checked here.
CopySource resolveTreePath(const QString &root, const QString &path, QString &resolved, QString &why)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return CopySource::Missing;
    const bool link = S_ISLNK(st.st_mode);
    resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty() || ::stat(QFile::encodeName(resolved).constData(), &st) != 0) {
        why = QStringLiteral("it is a link that leads nowhere");
        return CopySource::Refused;
    }
    if (root.isEmpty() || !isWithin(root, resolved)) {
        why = link ? QStringLiteral("it is a link that leads outside %1").arg(root)
                   : QStringLiteral("a link on its way leads outside %1").arg(root);
        return CopySource::Refused;
    }
    return kindOfSource(st, link, why);
}

void logRefusedSource(const QString &path, const QString &why)
{
    VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to copy %1: %2").arg(path, why));
}

// A resolved copy source of the kind the copy takes; any other is refused
// and logged, a missing one quietly.
bool isSourceOfKind(CopySource kind, CopySource wanted, const QString &source, QString why)
{
    if (kind == wanted)
        return true;
    if (kind == CopySource::Missing)
        return false;
    if (kind != CopySource::Refused)
        why = wanted == CopySource::Folder ? QStringLiteral("it is not a folder") : QStringLiteral("it is a folder");
    logRefusedSource(source, why);
    return false;
}

// The point on the copy clock where a timed copy gives up: what is left of the
// stage's budget when the copy starts; -1 for none.
qint64 copyDeadline(int timeoutMs)
{
    if (timeoutMs <= 0)
        return -1;
    const qint64 left = qMax<qint64>(0, timeoutMs - CGlobal::s_stageTimer.elapsed());
    return CGlobal::s_copyClockMs() + left;
}

bool pastDeadline(qint64 deadlineMs)
{
    return deadlineMs >= 0 && CGlobal::s_copyClockMs() >= deadlineMs;
}

// Copies into a fresh file beside the destination and renames it into place:
// the old destination stays whole until the copy is complete. The temporary
// has the form every replacing writer uses ("<name>.XXXXXX", six letters), so
// one left by a killed copy is swept like the others.
bool replaceWithCopy(const QString &source, const QString &destination)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const QFileInfo target(destination);
    for (int tries = 0; tries < 16; ++tries) {
        QString suffix;
        for (int i = 0; i < 6; ++i)
            suffix += QLatin1Char(letters[QRandomGenerator::global()->bounded(52)]);
        const QString temporary = target.absolutePath() + QLatin1Char('/') + target.fileName() + QLatin1Char('.') + suffix;
        if (QFileInfo::exists(temporary) || QFileInfo(temporary).isSymLink())
            continue;
        if (!copyFileContent(source, temporary, false))
            return false;
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(destination).constData()) == 0)
            return true;
        QFile::remove(temporary);
        return false;
    }
    return false;
}

// The tree walks keep the chain of directories they are in, so that a link back
// to an ancestor does not recurse for ever.
bool enterDirectory(const QString &dir, QStringList &chain)
{
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    if (canonical.isEmpty() || chain.contains(canonical))
        return false;
    chain.append(canonical);
    return true;
}

// A timed copy looks at the stage clock after every tenth file and every tenth
// directory; true once the stage has run past `timeoutMs`.
bool stageTimedOut(int &count, int timeoutMs)
{
    if (timeoutMs <= 0 || ++count % 10 != 0)
        return false;
    const qint64 elapsed = CGlobal::s_stageTimer.elapsed();
    VEK_LOG(LOG_INFO, QStringLiteral("Count  =%1 Time elapsed = %2, TimeOut = %3").arg(10).arg(elapsed).arg(timeoutMs));
    return elapsed > timeoutMs;
}

// The entries of a tree copy: what the name filters match that is not a
// folder, special files and links of any kind included, so that each can be
// looked at and a refused one fails the copy rather than going unseen.
QStringList listCopyEntries(const QString &dir, const QStringList &filters)
{
    return QDir(dir).entryList(filters, QDir::Files | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name | QDir::IgnoreCase);
}

// The canonical top folders of one copy, taken once the destination exists.
struct CopyRoots
{
    QString source;
    QString destination;
    // Is `dir` (canonical) the destination or in it? The walk never enters
    // it, so a destination inside the source (or a link to it) is not copied
    // into itself again and again; a source inside the destination is still
    // walked.
    bool inDestination(const QString &dir) const
    {
        const auto inside = [](const QString &path, const QString &folder) {
            return path == folder || path.startsWith(folder + QLatin1Char('/'));
        };
        if (destination.isEmpty() || !inside(dir, destination))
            return false;
        return dir == destination || !inside(source, destination) || !inside(dir, source);
    }
};

// `root`: the tree links may lead into (canonical); empty for the top
// folder's own tree.
bool copyTree(const QString &source, const QString &destination, const QStringList &nameFilters, bool recursive,
              bool makeExecutable, bool move, const QStringList &exclusions, int timeoutMs, QStringList &chain,
              qint64 deadlineMs, CopyRoots &roots, QString root)
{
    if (!QFileInfo(source).isDir())
        return false;
    if (!QFileInfo(destination).isDir() && !QDir().mkdir(destination))
        return false;
    if (roots.destination.isEmpty()) {
        roots.source = QFileInfo(source).canonicalFilePath();
        roots.destination = QFileInfo(destination).canonicalFilePath();
    }
    if (!enterDirectory(source, chain)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Directory %1 links back into the tree. Not copying it").arg(source));
        return true;
    }
    struct ChainGuard
    {
        QStringList &chain;
        ~ChainGuard() { chain.removeLast(); }
    } guard{chain};
    if (root.isEmpty())
        root = chain.first(); // links may lead anywhere inside the tree copied, not out of it

    const QStringList files = listCopyEntries(source, nameFilters);
    if (files.isEmpty() && !recursive)
        return true;

    int count = 0;
    for (const QString &name : files) {
        bool fileResult = false;
        if (!exclusions.isEmpty() && exclusions.contains(name, Qt::CaseInsensitive)) {
            VEK_LOG(LOG_INFO, QStringLiteral("File %1 present in exclusion List. Not copying it").arg(name));
            fileResult = true;
        } else {
            const QString from = source + QLatin1Char('/') + name;
            const QString to = destination + QLatin1Char('/') + name;
            VEK_LOG(LOG_INFO, QStringLiteral("copying file: %1").arg(from));
            QString resolved;
            QString why;
            if (resolveCopySource(root, from, resolved, why) == CopySource::Refused) {
                logRefusedSource(from, why);
                return false;
            }
            for (int attempt = 0; attempt < 3 && !fileResult; ++attempt) {
                if (copyFileContent(resolved, to, makeExecutable, deadlineMs)) {
                    fileResult = true;
                    VEK_LOG(LOG_INFO, QStringLiteral("file succesfully copied"));
                    if (move)
                        QFile::remove(from);
                } else if (pastDeadline(deadlineMs)) {
                    VEK_LOG(LOG_ERROR, QStringLiteral("Copy of %1 stopped: the time allowed for it ran out").arg(from));
                    return false;
                } else {
                    VEK_LOG(LOG_INFO, QStringLiteral("File : %1 copy failed. Retrying the operation").arg(from));
                }
            }
        }
        // A copy cut short is a failed copy: the stage must not go on with
        // part of the bundle.
        if (stageTimedOut(count, timeoutMs))
            return false;
        if (!fileResult)
            return false;
    }
    if (!recursive)
        return true;

    int dirCount = 0;
    for (const QString &name : listSubdirectories(source)) {
        const QString from = source + QLatin1Char('/') + name;
        if (roots.inDestination(QFileInfo(from).canonicalFilePath())) {
            VEK_LOG(LOG_INFO, QStringLiteral("Directory %1/%2 is in the copy's destination. Not copying it")
                                  .arg(source, name));
            continue;
        }
        QString resolved;
        QString why;
        if (resolveCopySource(root, from, resolved, why) == CopySource::Refused) {
            logRefusedSource(from, why);
            return false;
        }
        const bool dirResult = copyTree(from, destination + QLatin1Char('/') + name, nameFilters, true,
                                        makeExecutable, move, QStringList(), 0, chain, deadlineMs, roots, root);
        if (stageTimedOut(dirCount, timeoutMs))
            return false;
        if (!dirResult)
            return false;
    }
    return true;
}

// Counts what a copy of the tree would take: regular files, and the regular
// files inside the tree that links lead to; the folders' own entries as the
// file system gives them.
void sizeTree(const QString &directory, const QStringList &nameFilters, qint64 &total, QStringList &chain,
              QString root)
{
    if (!QFileInfo(directory).isDir() || !enterDirectory(directory, chain))
        return;
    if (root.isEmpty())
        root = chain.first();
    const QStringList names = QDir(directory).entryList(nameFilters, QDir::AllEntries | QDir::System,
                                                        QDir::Name | QDir::IgnoreCase);
    for (const QString &name : names) {
        const QString path = directory + QLatin1Char('/') + name;
        QString resolved;
        QString why;
        const CopySource kind = resolveCopySource(root, path, resolved, why);
        if (kind == CopySource::File || kind == CopySource::Folder)
            total += QFileInfo(resolved).size();
    }
    for (const QString &name : listSubdirectories(directory)) {
        const QString path = directory + QLatin1Char('/') + name;
        QString resolved;
        QString why;
        if (resolveCopySource(root, path, resolved, why) == CopySource::Folder)
            sizeTree(path, nameFilters, total, chain, root);
    }
    chain.removeLast();
}


// ---- removal by descriptors ----
// The trees removed here may lie in directories that anyone can write to
// (/tmp/KIVRUK). Every step works on a descriptor of the directory already
// opened, and no directory is opened through a link, so an entry swapped for a
// link between the listing and the removal never leads outside the tree.

struct TreeEntry
{
    QByteArray name;
    bool directory = false;
};

bool byNameIgnoringCase(const TreeEntry &a, const TreeEntry &b)
{
    return QString::fromUtf8(a.name).compare(QString::fromUtf8(b.name), Qt::CaseInsensitive) < 0;
}

// The entries of an open directory: files (links to files included) and
// sub-directories (links to directories included), listed as the tree walks
// list them. `everything` adds hidden entries, special files and broken links,
// all counted as files.
bool listEntries(int dirFd, bool everything, QList<TreeEntry> &files, QList<TreeEntry> &dirs)
{
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return false;
    DIR *d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return false;
    }
    ::rewinddir(d);
    files.clear();
    dirs.clear();
    while (struct dirent *e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        if (!everything && name.startsWith('.'))
            continue;
        struct stat st;
        if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        TreeEntry entry;
        entry.name = name;
        if (S_ISDIR(st.st_mode)) {
            entry.directory = true;
        } else if (S_ISLNK(st.st_mode)) {
            struct stat target;
            if (::fstatat(dirFd, e->d_name, &target, 0) != 0) {
                if (!everything)
                    continue; // points nowhere
            } else if (!S_ISDIR(target.st_mode) && !S_ISREG(target.st_mode) && !everything) {
                continue;
            }
            // Listed by what it points to, removed as the link it is.
        } else if (!S_ISREG(st.st_mode) && !everything) {
            continue;
        }
        (entry.directory ? dirs : files).append(entry);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end(), byNameIgnoringCase);
    std::sort(dirs.begin(), dirs.end(), byNameIgnoringCase);
    return true;
}

bool removeTreeAt(int parentFd, const QByteArray &name, bool everything);

// Empties the open directory `fd`: files first, then sub-directories, each
// walked by its own descriptor. A link met anywhere is removed as a link.
// `last` goes once nothing else is left, so a removal cut short keeps it, or
// stays with `keepLast`. True when no file (other than a kept `last`) is
// listed any more, and with `everything` no sub-directory either.
bool emptyAt(int fd, bool everything, const QByteArray &last, bool keepLast)
{
    QList<TreeEntry> files;
    QList<TreeEntry> dirs;
    if (!listEntries(fd, everything, files, dirs))
        return false;
    for (const TreeEntry &file : files) {
        if (file.name == last)
            continue;
        if (::unlinkat(fd, file.name.constData(), 0) != 0 && errno != ENOENT)
            return false;
    }
    for (const TreeEntry &dir : dirs) {
        if (!removeTreeAt(fd, dir.name, everything))
            return false;
    }
    if (!last.isEmpty() && !keepLast && ::unlinkat(fd, last.constData(), 0) != 0 && errno != ENOENT)
        return false;
    if (!listEntries(fd, everything, files, dirs))
        return false;
    if (keepLast && files.size() == 1 && files.first().name == last)
        files.clear();
    return files.isEmpty() && (!everything || dirs.isEmpty());
}

// Removes the directory `name` of the open directory `parentFd` with its tree
// (see emptyAt), then the directory itself.
bool removeTreeAt(int parentFd, const QByteArray &name, bool everything)
{
    const int fd = ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return ::unlinkat(parentFd, name.constData(), 0) == 0; // swapped for a link or a file
        return false;
    }
    const bool emptied = emptyAt(fd, everything, QByteArray(), false);
    ::close(fd);
    return emptied && ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0;
}

// Splits a path into its parent (opened as a directory) and its last name.
int openParent(const QString &path, QByteArray &name)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const int slash = clean.lastIndexOf(QLatin1Char('/'));
    name = QFile::encodeName(clean.mid(slash + 1));
    const QString parent = slash <= 0 ? QStringLiteral("/") : clean.left(slash);
    if (name.isEmpty() || name == "." || name == "..")
        return -1;
    return ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool removeTree(const QString &directory, bool everything)
{
    QByteArray name;
    const int parentFd = openParent(directory, name);
    if (parentFd < 0)
        return false;
    struct stat st;
    bool ok = false;
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        ok = removeTreeAt(parentFd, name, everything);
    ::close(parentFd);
    return ok;
}

} // namespace

// ---- stage timer ----

qint64 CGlobal::StageTimer::monotonicNowMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

void CGlobal::StageTimer::startMsAgo(qint64 ms)
{
    m_startMs = now() - ms;
    m_started = true;
}

qint64 CGlobal::StageTimer::elapsed() const
{
    if (!isStarted())
        return 0;
    // A clock given by a test may go back; the budget never reads negative.
    return qMax<qint64>(0, now() - m_startMs);
}

// ---- trees ----

bool CGlobal::removeDirectory(const QString &directory)
{
    return removeTree(directory, false);
}

bool CGlobal::removeEntry(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlink(name.constData()) == 0 || errno == ENOENT;
    // A folder swapped for a link meanwhile is removed as the link.
    return removeTree(path, true);
}

bool CGlobal::makeEmptyDirectory(const QString &path)
{
    if (!removeEntry(path))
        return false;
    QByteArray name;
    const int parentFd = openParent(path, name);
    if (parentFd < 0)
        return false;
    // mkdir never follows a link at the name: something that came back meanwhile fails it.
    const bool ok = ::mkdirat(parentFd, name.constData(), 0700) == 0;
    ::close(parentFd);
    return ok;
}

bool CGlobal::removeRukTempDirectories(bool systemTemp)
{
    QString temp;
    if (systemTemp)
        getSystemTempPath(temp);
    else
        getTempDirectory(temp);
    // Anyone may create this name in the shared temporary directory: the walk
    // starts from a descriptor of the temporary directory itself, and a link
    // planted there is removed itself, never followed.
    const int tempFd = ::open(QFile::encodeName(temp).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFd < 0)
        return true;
    QList<TreeEntry> files;
    QList<TreeEntry> dirs;
    bool result = true;
    if (listEntries(tempFd, true, files, dirs)) {
        const QList<TreeEntry> all = dirs + files;
        for (const TreeEntry &entry : all) {
            if (QString::fromUtf8(entry.name).compare(QLatin1String("KIVRUK"), Qt::CaseInsensitive) != 0)
                continue;
            struct stat st;
            if (::fstatat(tempFd, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                result = ::unlinkat(tempFd, entry.name.constData(), 0) == 0;
            else
                result = removeTreeAt(tempFd, entry.name, false);
            break;
        }
    }
    ::close(tempFd);
    return result;
}

int CGlobal::readRUKVersion(const QString &stagingDirectory, QStringList &versions)
{
    const QStringList names = listFiles(stagingDirectory, {QStringLiteral("*ruk???_b*.txt")});
    VEK_LOG(LOG_INFO, QStringLiteral("Staging directory: %1 and fileList is [%2]")
                          .arg(stagingDirectory, names.join(QLatin1String("||"))));
    VEK_LOG(LOG_INFO, QStringLiteral("Number of build files available are: %1 ").arg(names.size()));
    QStringList found;
    for (const QString &name : names) {
        if (!name.contains(QLatin1Char('_'))) {
            VEK_LOG(LOG_ERROR, QStringLiteral("The RUK build filename is not correctly formatted at stagingDirectory=[%1].")
                                   .arg(stagingDirectory));
            continue;
        }
        const QStringList parts = name.section(QLatin1Char('_'), 0, 0).split(QLatin1String("ruk"), Qt::KeepEmptyParts);
        if (parts.size() >= 2)
            found.append(parts.at(1));
    }
    versions = found;
    int result = kRukPreviousVersion;
    for (const QString &version : found) {
        VEK_LOG(LOG_INFO, QStringLiteral("Version value is: %1 ").arg(version));
        if (version.toInt() > 799) {
            result = kRukDebrandedVersion;
            break;
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("RetCode from readRUKVersion is: %1 ").arg(result));
    return result;
}

bool CGlobal::recreateDirectory(const QString &directory)
{
    const QString clean = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    QString refusal;
    const int fd = openFolderFromRoot(clean.split(QLatin1Char('/'), Qt::SkipEmptyParts), false, &refusal);
    if (fd < 0) {
        if (!refusal.isEmpty())
            VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to empty the directory %1: %2").arg(directory, refusal));
        return false;
    }
    const QString problem = rootOnlyFolderProblemAt(fd);
    bool result = false;
    if (!problem.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to empty the directory %1: %2").arg(directory, problem));
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("Directory: %1 exists. Emptying it.").arg(directory));
        result = emptyDirectoryAt(fd);
    }
    ::close(fd);
    return result;
}

bool CGlobal::emptyDirectoryAt(int dirFd, const QString &last, bool keepLast)
{
    return emptyAt(dirFd, true, QFile::encodeName(last), keepLast);
}

bool CGlobal::copyDirectory(const QString &source, const QString &destination, const QStringList &nameFilters,
                            bool recursive, bool makeExecutable, bool move, const QStringList &exclusions,
                            int timeoutMs, const QString &treeRoot)
{
    QString root;
    QString top = source;
    if (!treeRoot.isEmpty()) {
        // The top folder is looked at as every entry is: a link in its place
        // or on its way counts only when it stays in the tree.
        root = treeRootPath(treeRoot);
        QString why;
        const CopySource kind = resolveTreePath(root, source, top, why);
        if (!isSourceOfKind(kind, CopySource::Folder, source, why))
            return false;
    }
    QStringList chain;
    CopyRoots roots;
    return copyTree(top, destination, nameFilters, recursive, makeExecutable, move, exclusions, timeoutMs, chain,
                    copyDeadline(timeoutMs), roots, root);
}

void CGlobal::directorySize(const QString &directory, const QStringList &nameFilters, qint64 &total,
                            const QString &treeRoot)
{
    QString root;
    QString top = directory;
    if (!treeRoot.isEmpty()) {
        root = treeRootPath(treeRoot);
        QString why;
        if (resolveTreePath(root, directory, top, why) != CopySource::Folder)
            return;
    }
    QStringList chain;
    sizeTree(top, nameFilters, total, chain, root);
}

qint64 CGlobal::copyableFileSize(const QString &root, const QString &path)
{
    QString resolved;
    QString why;
    if (resolveTreePath(treeRootPath(root), path, resolved, why) != CopySource::File)
        return -1;
    return QFileInfo(resolved).size();
}

QString CGlobal::treeRootPath(const QString &treeRoot)
{
    // A missing root holds nothing: every path is then refused.
    return QFileInfo(treeRoot).canonicalFilePath();
}

QString CGlobal::resolveInTree(const QString &treeRoot, const QString &path, bool folder)
{
    QString resolved;
    QString why;
    const CopySource kind = resolveTreePath(treeRootPath(treeRoot), path, resolved, why);
    if (kind == (folder ? CopySource::Folder : CopySource::File))
        return resolved;
    if (kind == CopySource::Refused)
        VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to read %1: %2").arg(path, why));
    else if (kind != CopySource::Missing)
        VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to read %1: %2")
                               .arg(path, folder ? QStringLiteral("it is not a folder") : QStringLiteral("it is a folder")));
    return QString();
}

// ---- credentials in URIs ----

void CGlobal::maskUri(QString &text)
{
    // Every URI of the text is looked at, from its scheme to the next scheme or
    // the end. Its user information runs from "://" to the last "@" of the host
    // part (up to the first "/" or white space); when the host part holds no
    // "@", a password may hold "/" or white space itself, and then it runs to
    // the last "@" before the next URI. It counts as credentials when it holds
    // a ":". Where it is unclear whether text before an "@" is a password, it
    // is hidden: a host with a port and an "@" in the path loses both.
    static const QRegularExpression scheme(QStringLiteral("htt[ps]+://"),
                                           QRegularExpression::CaseInsensitiveOption);
    QList<QRegularExpressionMatch> uris;
    for (QRegularExpressionMatchIterator it = scheme.globalMatch(text); it.hasNext();)
        uris.append(it.next());
    if (uris.isEmpty())
        return;

    QString masked;
    bool any = false;
    int copiedUpTo = uris.first().capturedStart(); // text before the first URI is dropped
    for (int i = 0; i < uris.size(); ++i) {
        const int authorityStart = uris.at(i).capturedEnd();
        const int spanEnd = i + 1 < uris.size() ? uris.at(i + 1).capturedStart() : text.size();
        int hostEnd = authorityStart;
        while (hostEnd < spanEnd && text.at(hostEnd) != QLatin1Char('/') && !text.at(hostEnd).isSpace())
            ++hostEnd;
        int at = text.lastIndexOf(QLatin1Char('@'), hostEnd - 1);
        if (at < authorityStart)
            at = text.lastIndexOf(QLatin1Char('@'), spanEnd - 1);
        if (at < authorityStart || !text.midRef(authorityStart, at - authorityStart).contains(QLatin1Char(':')))
            continue;
        masked += text.midRef(copiedUpTo, authorityStart - copiedUpTo) + MASKED_TEXT;
        copiedUpTo = at + 1;
        any = true;
    }
    if (!any)
        return;
    masked += text.midRef(copiedUpTo);
    text = masked;
    VEK_LOG(LOG_INFO, QStringLiteral("the masked uri is : %1").arg(text));
}

QString CGlobal::maskedUri(const QString &text)
{
    QString copy = text;
    maskUri(copy);
    return copy;
}

// ---- single files ----

bool CGlobal::copyFileWithRetry(const QString &source, const QString &destination, bool overwrite,
                                const QString &treeRoot)
{
    // Without a tree a link may lead to a file beside it or below, not out of
    // its folder.
    QString resolved;
    QString why;
    const CopySource kind =
        treeRoot.isEmpty()
            ? resolveCopySource(QFileInfo(QFileInfo(source).absolutePath()).canonicalFilePath(), source, resolved, why)
            : resolveTreePath(treeRootPath(treeRoot), source, resolved, why);
    if (!isSourceOfKind(kind, CopySource::File, source, why))
        return false;
    if (overwrite)
        removeLeftoverTemporariesOnce(destination);
    for (int attempt = 1;; ++attempt) {
        if (overwrite ? replaceWithCopy(resolved, destination) : copyFileContent(resolved, destination, false))
            return true;
        if (attempt == 3)
            return false;
        QThread::msleep(static_cast<unsigned long>(qMax(0, s_copyRetryDelayMs)));
    }
}

bool CGlobal::removeFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    if (!QFileInfo::exists(path) && !isLink(path))
        return true;
    return QFile::remove(path);
}

bool CGlobal::writeTextFile(const QString &text, const QString &path, bool ownerOnly)
{
    QString content = text;
    const int nul = content.indexOf(QChar(0));
    if (nul >= 0)
        content.truncate(nul);
    const QByteArray bytes = content.toUtf8();

    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        // Devices and pipes cannot be replaced; write into them.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        return file.write(bytes) == bytes.size();
    }
    // Replaced as a whole: a reader sees the old or the new content, never half.
    removeLeftoverTemporariesOnce(path);
    QSaveFile file(path);
    // Unbuffered: a full disk shows in write() itself; through the buffer
    // the failed flush went unnoticed and an empty file replaced the old.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

bool CGlobal::readFileBytes(const QString &path, QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    return readDescriptorToEnd(fd, bytes);
}

bool CGlobal::readDescriptorToEnd(int fd, QByteArray &bytes, qint64 maxBytes)
{
    // To the first read that gives nothing: the kernel's files report sizes that
    // are not their content's (0 under /proc, 4096 under /sys).
    QByteArray content;
    char chunk[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            if (maxBytes >= 0 && content.size() + n > maxBytes) {
                ::close(fd);
                errno = EFBIG;
                return false;
            }
            content.append(chunk, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ok = n == 0;
        break;
    }
    ::close(fd);
    if (ok)
        bytes = content;
    return ok;
}

bool CGlobal::writeDescriptorFully(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QString CGlobal::writeFailureText(const QString &path, int error)
{
    const QString folder = QFileInfo(path).absolutePath();
    quint64 freeBytes = 0;
    const QString space = getFreeDiskSpace(folder, freeBytes) ? QStringLiteral("%1 bytes free").arg(freeBytes)
                                                              : QStringLiteral("free space unknown");
    return QStringLiteral("writing %1 failed: %2 (%3: %4)")
        .arg(QFileInfo(path).absoluteFilePath(), QString::fromLocal8Bit(std::strerror(error)), folder, space);
}

bool CGlobal::writeNewFileBytes(const QString &path, const QByteArray &bytes, unsigned int mode)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    if (fd < 0) {
        VEK_LOG(LOG_ERROR, writeFailureText(path, errno));
        return false;
    }
    bool written = writeDescriptorFully(fd, bytes);
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        VEK_LOG(LOG_ERROR, writeFailureText(path, error));
        ::unlink(native.constData());
    }
    return written;
}

bool CGlobal::readTextFile(QString &text, const QString &path)
{
    QByteArray bytes;
    if (!readFileBytes(path, bytes))
        return false;
    QString content = QString::fromUtf8(bytes);
    content.remove(QLatin1Char('\r'));
    text = content;
    return true;
}

int CGlobal::readFileLines(const QString &path, QStringList &lines)
{
    QByteArray bytes;
    if (!readFileBytes(path, bytes)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to open file [%1] in read only mode").arg(path));
        return 1;
    }
    const QStringList read = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    for (const QString &raw : read) {
        const QString line = QString(raw).remove(QLatin1Char('\r')).simplified();
        if (!line.isEmpty())
            lines.append(line);
    }
    if (!lines.isEmpty())
        return 0;
    VEK_LOG(LOG_INFO, QStringLiteral("Failed to read file [%1] or file is empty").arg(path));
    return 1;
}

// ---- pid file of the hypervisor daemon ----

bool CGlobal::writeLinuxServicePidToFile()
{
    VEK_LOG(LOG_INFO, QStringLiteral("KivTools: writeLinuxServicePidToFile\n"));
    // The root service writes here: a folder others may change could hold a
    // link that has it overwrite any file, so such a folder is refused and the
    // file replaced within the very folder that was checked.
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid()));
    QString problem;
    if (replaceFileInRootOnlyDirectory(kPidFile, pid, 0644, &problem))
        return true;
    if (!problem.isEmpty())
        VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to use the directory %1: %2")
                               .arg(QFileInfo(kPidFile).path(), problem));
    return false;
}

bool CGlobal::readLinuxServicePidFromFile(int &pid)
{
    // Only a regular file (no link, no FIFO) in a folder only root may change,
    // holding one decimal pid, blanks around it allowed; anything else is no
    // pid.
    QByteArray bytes;
    if (!readFileInRootOnlyDirectory(kPidFile, bytes) || bytes.size() > 32)
        return false;
    const QByteArray text = bytes.trimmed();
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok || value <= 0 || text.startsWith('+'))
        return false;
    pid = value;
    return true;
}

void CGlobal::deleteLinuxServicePidFile()
{
    VEK_LOG(LOG_INFO, QStringLiteral("KivTools: deleteLinuxServicePidFile\n"));
    removeFileInRootOnlyDirectory(kPidFile);
}

// ---- component of an extracted bundle ----

int CGlobal::selectComponentFile(const QString &directory, QString &fileName, int esxiSelection)
{
    QString product;
    QString version;
    isEsxi(product, version);
    const double esxiVersion = version.left(3).toDouble();

    QStringList entries = listFiles(directory, {QStringLiteral("*.zip"), QStringLiteral("*.vmexe64"),
                                                QStringLiteral("*.vmexe")});
    entries.removeAll(QStringLiteral("metadata.zip"));
    int zipCount = 0;
    for (const QString &name : entries) {
        if (name.contains(QLatin1String(".zip"), Qt::CaseInsensitive))
            ++zipCount;
    }
    auto firstMatching = [&entries](const QString &pattern) {
        for (const QString &name : entries) {
            if (wildcardMatch(pattern, name))
                return name;
        }
        return QString();
    };

    QString choice;
    if (esxiSelection != 1) {
        if (zipCount == 1)
            choice = firstMatching(QStringLiteral("*.zip"));
    } else {
        bool zipSetAside = false;
        if (zipCount == 1) {
            const QString bundle = firstMatching(QStringLiteral("*VMw.zip"));
            if (!bundle.isEmpty()) {
                if (s_componentBundleAllowed)
                    choice = bundle;
                else
                    zipSetAside = true;
            }
        }
        if (choice.isEmpty())
            choice = firstMatching(static_cast<int>(esxiVersion) < 7 ? QStringLiteral("*.vmexe")
                                                                     : QStringLiteral("*.vmexe64"));
        if (choice.isEmpty() && zipCount == 1 && !zipSetAside)
            choice = firstMatching(QStringLiteral("*.zip"));
    }
    if (!choice.isEmpty()) {
        fileName = choice;
        return 0;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("No Firmware or Software component found"));
    return 1;
}
