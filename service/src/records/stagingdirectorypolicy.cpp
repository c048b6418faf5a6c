#include "records/stagingdirectorypolicy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"

const char CStagingDirectoryPolicy::MarkerName[] = ".vekstaging";

namespace {

// The directory itself, when it is there, in the words of the set command.
QString directoryRule(const struct stat &st)
{
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("is not a directory");
    if (st.st_uid != 0)
        return QStringLiteral("is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("is writable by group or others");
    return QString();
}

// Why the directory open as fd may not be changed by the agent (see
// directoryRule), or nothing.
QString ruleAt(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return directoryRule(st);
}

// Every folder from "/" down to the path itself must be one only root can
// change, or whoever can change it could swap what lies below between a
// check and its use. The walk is the one the directory is made and used by:
// a link on the way is followed only when root owns it and where it leads
// is walked by the same rule; a missing folder is one the agent will make,
// root's, below the last folder that passed (`toMake` names them). The
// directory itself is judged by its own rule. An empty reason when the walk
// passes.
QString folderRule(const QString &clean, QStringList *toMake)
{
    CGlobal::FolderWalk walk;
    walk.checkOnly = true;
    walk.judgeLast = false;
    const int fd = CGlobal::openFolderFromRoot(clean, walk);
    const int error = errno;
    if (toMake)
        *toMake = walk.made;
    if (fd < 0) {
        if (!walk.refusal.isEmpty())
            return QStringLiteral("lies under %1").arg(walk.refusal);
        return error == ENOENT ? QString() : QStringLiteral("cannot be reached: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    const QString rule = ruleAt(fd);
    ::close(fd);
    return rule;
}

// Roots the staging directory may lie strictly below: scratch and data
// places an administrator sets aside. Below /opt only inside a product's
// folder (/opt/<name>/...), never in the agent's own.
const char *const kStagingRoots[] = {"/tmp", "/var/tmp", "/srv", "/mnt", "/data", "/scratch", "/vmfs/volumes"};
const char kOptRoot[] = "/opt";

bool isStrictlyBelow(const QString &path, const QString &root)
{
    return path.size() > root.size() + 1 && path.startsWith(root + QLatin1Char('/'));
}

QString outsideText()
{
    return QStringLiteral("is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or "
                          "/vmfs/volumes");
}

// The place rule over one absolute, clean path: the default, or a folder
// below one of the roots and in none of the agent's own folders. An empty
// reason when it passes.
QString placeRule(const QString &clean)
{
    if (clean == DEFAULT_STAGING_DIRECTORY)
        return QString();
    if (CGlobal::isInsideAgentOwnFolder(clean))
        return QStringLiteral("is one of the agent's own folders");
    for (const char *root : kStagingRoots) {
        if (isStrictlyBelow(clean, QLatin1String(root)))
            return QString();
    }
    // A product's folder below /opt is no staging place itself: one name more.
    const QString opt = QLatin1String(kOptRoot);
    if (isStrictlyBelow(clean, opt) && clean.indexOf(QLatin1Char('/'), opt.size() + 1) > 0)
        return QString();
    return outsideText();
}

bool isOwnMarker(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool holdsOwnMarkerAt(int dirFd)
{
    struct stat st;
    return ::fstatat(dirFd, CStagingDirectoryPolicy::MarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0 && isOwnMarker(st);
}

// The names in the folder open as dirFd, the marker left out when
// `markerCounts` is false.
QStringList entriesAt(int dirFd, bool markerCounts)
{
    QStringList names;
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!d) {
        if (listFd >= 0)
            ::close(listFd);
        return {QStringLiteral("?")}; // unreadable: never taken for empty
    }
    ::rewinddir(d);
    while (const struct dirent *e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == ".." || (!markerCounts && name == CStagingDirectoryPolicy::MarkerName))
            continue;
        names.append(QFile::decodeName(name));
    }
    ::closedir(d);
    names.sort();
    return names;
}

struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The directory `name` of the folder open as holderFd, opened without
// following a link and judged on that descriptor. -1 with `why` the reason
// otherwise.
int openLeaf(int holderFd, const QByteArray &name, QString &why)
{
    struct stat st;
    if (::fstatat(holderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        why = QStringLiteral("is a link");
        return -1;
    }
    const int fd = ::openat(holderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    why = fd < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : ruleAt(fd);
    if (fd >= 0 && !why.isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The folders of `clean` opened one by one from "/" (CGlobal::openFolderFromRoot,
// its rule for links on the way), all but the last with `leaf` set. -1
// with `why` the reason otherwise.
int openFromRoot(const QString &clean, bool leaf, QString &why, QByteArray *name = nullptr)
{
    QStringList folders = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (leaf) {
        if (folders.isEmpty()) {
            why = QStringLiteral("is not a directory");
            return -1;
        }
        *name = QFile::encodeName(folders.takeLast());
    }
    const int fd = CGlobal::openFolderFromRoot(folders, false, &why);
    if (fd < 0 && why.isEmpty()) {
        const int error = errno;
        why = QStringLiteral("/%1: %2").arg(folders.join(QLatin1Char('/')), QString::fromLocal8Bit(std::strerror(error)));
        errno = error;
    }
    return fd;
}

// The staging directory at `clean` for the agent to change, opened from "/"
// and judged on that descriptor (a directory of root's that group and others
// cannot write to): what the agent then changes is what was judged, whatever
// lies at the path a moment later. -1 with `why` the reason otherwise.
int openJudged(const QString &clean, QString &why)
{
    const int fd = openFromRoot(clean, false, why);
    if (fd < 0)
        return -1;
    why = ruleAt(fd);
    if (why.isEmpty())
        return fd;
    ::close(fd);
    return -1;
}

// May the directory open as dirFd be emptied? The default (by its written
// path), marked, or empty.
bool mayEmptyAt(const QString &clean, int dirFd)
{
    return clean == DEFAULT_STAGING_DIRECTORY || holdsOwnMarkerAt(dirFd) || entriesAt(dirFd, true).isEmpty();
}

} // namespace

bool CStagingDirectoryPolicy::isAcceptable(const QString &path, QString &reason, QStringList *toMake)
{
    if (toMake)
        toMake->clear();
    if (!path.startsWith(QLatin1Char('/'))) {
        reason = QStringLiteral("not an absolute path");
        return false;
    }
    // A line break would end the setting's line in every file that carries it.
    if (CGlobal::holdsControlCharacter(path)) {
        reason = QStringLiteral("holds a control character");
        return false;
    }
    const QStringList elements = path.split(QLatin1Char('/'));
    for (const QString &element : elements) {
        if (element == QLatin1String(".") || element == QLatin1String("..")) {
            reason = QStringLiteral("holds a . or .. element");
            return false;
        }
    }
    // The written form and the resolved one: a link may lead neither out of
    // the allowed places nor into the agent's own folders.
    const QStringList forms = {QDir::cleanPath(path), resolvedPath(path)};
    for (const QString &form : forms) {
        const QString rule = placeRule(form);
        if (!rule.isEmpty()) {
            reason = rule;
            return false;
        }
    }
    // The walk follows root's links itself: where they lead is judged on it.
    const QString rule = folderRule(forms.first(), toMake);
    if (!rule.isEmpty()) {
        reason = rule;
        return false;
    }
    reason.clear();
    return true;
}

bool CStagingDirectoryPolicy::isTakeable(const QString &path, QString &reason)
{
    if (!isAcceptable(path, reason))
        return false;
    // A folder there already becomes the setting only when it is the agent's
    // or holds nothing: every later use would refuse any other.
    struct stat st;
    if (::lstat(QFile::encodeName(QDir::cleanPath(path)).constData(), &st) != 0 || isOwned(path) ||
        !holdsForeignEntries(path))
        return true;
    reason = QStringLiteral("is not empty and not the agent's own");
    return false;
}

bool CStagingDirectoryPolicy::holdsForeignEntries(const QString &path)
{
    return !foreignEntries(path).isEmpty();
}

QStringList CStagingDirectoryPolicy::foreignEntries(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const QStringList names = entriesAt(fd, false);
    ::close(fd);
    return names;
}

QString CStagingDirectoryPolicy::resolvedPath(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    QString existing = clean;
    QString rest;
    while (true) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            if (rest.isEmpty())
                return canonical;
            return canonical == QLatin1String("/") ? canonical + rest : canonical + QLatin1Char('/') + rest;
        }
        if (existing == QLatin1String("/") || !existing.startsWith(QLatin1Char('/')))
            return clean;
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        const QString name = existing.mid(slash + 1);
        rest = rest.isEmpty() ? name : name + QLatin1Char('/') + rest;
        existing = slash == 0 ? QStringLiteral("/") : existing.left(slash);
    }
}

bool CStagingDirectoryPolicy::isOwned(const QString &path)
{
    const QString resolved = resolvedPath(path);
    if (resolved == DEFAULT_STAGING_DIRECTORY)
        return true;
    struct stat st;
    const QByteArray marker = QFile::encodeName(resolved + QLatin1Char('/') + QLatin1String(MarkerName));
    return ::lstat(marker.constData(), &st) == 0 && isOwnMarker(st);
}

bool CStagingDirectoryPolicy::markOwned(const QString &path)
{
    QString why;
    Fd dir;
    dir.fd = openJudged(QDir::cleanPath(path), why);
    return dir.fd >= 0 && markOwnedAt(dir.fd);
}

bool CStagingDirectoryPolicy::markOwnedAt(int dirFd)
{
    const int fd = ::openat(dirFd, MarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool marked = ::fchmod(fd, 0600) == 0;
        return ::close(fd) == 0 && marked;
    }
    return errno == EEXIST && holdsOwnMarkerAt(dirFd);
}

bool CStagingDirectoryPolicy::emptyDirectory(const QString &path, QString &error)
{
    const QString clean = QDir::cleanPath(path);
    QString why;
    Fd dir;
    dir.fd = openJudged(clean, why);
    if (dir.fd < 0) {
        error = notAllowedText(path, why);
        return false;
    }
    if (!mayEmptyAt(clean, dir.fd)) {
        error = notOwnedText(path);
        return false;
    }
    error.clear();
    // The folder stays the one judged: emptied through its descriptor, its
    // own marker kept, then closed to others and marked on that descriptor.
    if (!CGlobal::emptyDirectoryAt(dir.fd, QLatin1String(MarkerName), holdsOwnMarkerAt(dir.fd)))
        return false;
    if (::fchmod(dir.fd, 0700) != 0 || !markOwnedAt(dir.fd))
        VEK_LOG(LOG_WARN, QStringLiteral("Could not mark the staging directory %1 as the agent's own")
                              .arg(CGlobal::shownText(path)));
    return true;
}

CStagingDirectoryPolicy::Removal CStagingDirectoryPolicy::removeDirectory(const QString &path, QString &error)
{
    const QString clean = QDir::cleanPath(path);
    QByteArray name;
    QString why;
    Fd holder;
    holder.fd = openFromRoot(clean, true, why, &name);
    Fd dir;
    if (holder.fd >= 0)
        dir.fd = openLeaf(holder.fd, name, why);
    if (dir.fd < 0) {
        error = notAllowedText(path, why);
        return Removal::Failed;
    }
    if (!mayEmptyAt(clean, dir.fd)) {
        error = notOwnedText(path);
        return Removal::Failed;
    }
    error.clear();
    // A file system mounted there cannot be removed: it is emptied only.
    struct stat own;
    struct stat above;
    const bool mountPoint = ::fstat(dir.fd, &own) == 0 && ::fstat(holder.fd, &above) == 0 && own.st_dev != above.st_dev;
    // The marker goes last: a removal cut short leaves the folder the agent's.
    if (!CGlobal::emptyDirectoryAt(dir.fd, QLatin1String(MarkerName)))
        return Removal::Failed;
    if (mountPoint)
        return Removal::Emptied;
    if (::unlinkat(holder.fd, name.constData(), AT_REMOVEDIR) == 0)
        return Removal::Removed;
    return errno == EBUSY ? Removal::Emptied : Removal::Failed;
}

bool CStagingDirectoryPolicy::makeDirectory(const QString &path, QString &why)
{
    const QString clean = QDir::cleanPath(path);
    const QString shown = CGlobal::shownText(clean);
    QByteArray name;
    Fd holder;
    holder.fd = openFromRoot(clean, true, why, &name);
    if (holder.fd < 0) {
        if (errno == ENOENT && why.startsWith(QLatin1Char('/')))
            why = QStringLiteral("its folder %1 does not exist").arg(CGlobal::shownText(QFileInfo(clean).path()));
        why = QStringLiteral("%1 could not be made: %2").arg(shown, why);
        return false;
    }
    // The last folder only, made on its folder's descriptor, then opened
    // without following a link, judged and marked on its own descriptor.
    if (::mkdirat(holder.fd, name.constData(), 0700) != 0) {
        why = QStringLiteral("%1 could not be made: %2").arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    Fd dir;
    dir.fd = openLeaf(holder.fd, name, why);
    if (dir.fd < 0) {
        why = QStringLiteral("%1 %2").arg(shown, why);
        return false;
    }
    if (::fchmod(dir.fd, 0700) != 0 || !markOwnedAt(dir.fd)) {
        why = QStringLiteral("%1 could not be marked as the agent's own: %2")
                  .arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool CStagingDirectoryPolicy::isEmptyDirectory(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                               .isEmpty();
}

QString CStagingDirectoryPolicy::notAllowedText(const QString &path, const QString &reason)
{
    return QStringLiteral("Staging directory %1 is not allowed: %2").arg(CGlobal::shownText(path), reason);
}

QString CStagingDirectoryPolicy::notOwnedText(const QString &path)
{
    return QStringLiteral("Staging directory %1 is not the agent's own; not cleared").arg(path);
}

bool CStagingDirectoryPolicy::mayClear(const QString &path, QString &error)
{
    QString reason;
    if (!isAcceptable(path, reason)) {
        error = notAllowedText(path, reason);
        return false;
    }
    if (!isOwned(path) && !isEmptyDirectory(path)) {
        error = notOwnedText(path);
        return false;
    }
    error.clear();
    return true;
}

bool CStagingDirectoryPolicy::mayUse(const QString &path)
{
    QString reason;
    if (isAcceptable(path, reason))
        return true;
    VEK_LOG(LOG_ERROR, notAllowedText(path, reason));
    return false;
}

bool CStagingDirectoryPolicy::mayTake(const QString &value, bool contentToo)
{
    static QString lastRefused;
    QString reason;
    if (contentToo ? isTakeable(value, reason) : isAcceptable(value, reason))
        return true;
    const QString text = notAllowedText(value, reason) + QStringLiteral("; the current setting is kept");
    if (text != lastRefused)
        VEK_LOG(LOG_WARN, text);
    lastRefused = text;
    return false;
}

bool CStagingDirectoryPolicy::prepareDirectory(const QString &path)
{
    QString reason;
    QStringList toMake;
    if (!isAcceptable(path, reason, &toMake)) {
        VEK_LOG(LOG_ERROR, notAllowedText(path, reason));
        return false;
    }
    if (!toMake.isEmpty())
        VEK_LOG(LOG_INFO, QStringLiteral("Staging directory %1: making %2")
                              .arg(CGlobal::shownText(path), CGlobal::shownText(toMake.join(QStringLiteral(", ")))));
    // Made on the walk just judged, each missing folder on its parent's
    // descriptor: a folder another user makes or swaps in meanwhile refuses
    // the walk, and nothing is made below it.
    CGlobal::FolderWalk walk;
    walk.create = true;
    walk.judgeLast = false;
    const int fd = CGlobal::openFolderFromRoot(QDir::cleanPath(path), walk);
    if (fd < 0) {
        const int error = errno;
        VEK_LOG(LOG_ERROR, notAllowedText(path, walk.refusal.isEmpty()
                                                    ? QStringLiteral("cannot be made: %1")
                                                          .arg(QString::fromLocal8Bit(std::strerror(error)))
                                                    : QStringLiteral("lies under %1").arg(walk.refusal)));
        return false;
    }
    const bool madeHere = !walk.made.isEmpty() && walk.made.last() == walk.reached;
    bool ready = true;
    if (madeHere) {
        // The folder made here is private and the agent's: set and marked on
        // its descriptor, never by its name again.
        ready = ::fchmod(fd, 0700) == 0 && markOwnedAt(fd);
        if (!ready)
            VEK_LOG(LOG_ERROR, QStringLiteral("Could not create the directory %1: %2")
                                   .arg(CGlobal::shownText(path), QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        reason = ruleAt(fd);
        ready = reason.isEmpty();
        if (!ready)
            VEK_LOG(LOG_ERROR, notAllowedText(path, reason));
    }
    ::close(fd);
    return ready;
}
