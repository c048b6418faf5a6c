#include "records/stagingdirectorypolicy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"

const char CStagingDirectoryPolicy::MarkerName[] = ".vekstaging";

namespace {

bool isInside(const QString &path, const QString &tree)
{
    return path == tree || path.startsWith(tree + QLatin1Char('/'));
}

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
    struct stat st;
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    return statted ? directoryRule(st) : QStringLiteral("is not a directory");
}

// Marks the folder open as dirFd as the agent's (mode 0600, no link
// followed); a marker already there counts when it is the agent's own.
bool markAt(int dirFd)
{
    const int fd = ::openat(dirFd, CStagingDirectoryPolicy::MarkerName,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool marked = ::fchmod(fd, 0600) == 0;
        return ::close(fd) == 0 && marked;
    }
    struct stat st;
    return errno == EEXIST && ::fstatat(dirFd, CStagingDirectoryPolicy::MarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0
           && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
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
    for (const QString &own : AGENT_OWN_FOLDERS) {
        if (isInside(clean, own))
            return QStringLiteral("is one of the agent's own folders");
    }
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
    QStringList entries = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    entries.removeAll(QLatin1String(MarkerName));
    return !entries.isEmpty();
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
    const QByteArray marker = QFile::encodeName(resolvedPath(path) + QLatin1Char('/') + QLatin1String(MarkerName));
    const int fd = ::open(marker.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
        return true;
    }
    struct stat st;
    return errno == EEXIST && ::lstat(marker.constData(), &st) == 0 && isOwnMarker(st);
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
        ready = ::fchmod(fd, 0700) == 0 && markAt(fd);
        if (!ready)
            VEK_LOG(LOG_ERROR, QStringLiteral("Could not create the directory %1: %2")
                                   .arg(CGlobal::shownText(path), QString::fromLocal8Bit(std::strerror(errno))));
    } else {
        struct stat st;
        reason = ::fstat(fd, &st) == 0 ? directoryRule(st) : QStringLiteral("is not a directory");
        ready = reason.isEmpty();
        if (!ready)
            VEK_LOG(LOG_ERROR, notAllowedText(path, reason));
    }
    ::close(fd);
    return ready;
}
