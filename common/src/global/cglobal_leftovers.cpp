// Leftovers of atomic file replacement. A file is replaced by writing a
// temporary file beside it and renaming that over it; a process killed
// between the two leaves the temporary, "<name>.XXXXXX" (six random letters),
// which may hold a whole copy of a record. Writers remove those of their own
// files when they start using them.
#include "cglobal.h"
#include "logger.h"

#include <QFile>
#include <QMutex>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A temporary written to this recently may belong to a write in progress
// (of another process too); one left alone this long is no longer written.
const time_t kLeftoverAgeSeconds = 60;
const int kRandomLetters = 6;

// "<target>.XXXXXX", or with a target "*<suffix>" any "<base><suffix>.XXXXXX".
bool isLeftoverOf(const QString &entry, const QString &target)
{
    const int cut = entry.size() - kRandomLetters - 1;
    if (cut <= 0 || entry.at(cut) != QLatin1Char('.'))
        return false;
    for (int i = cut + 1; i < entry.size(); ++i) {
        const ushort c = entry.at(i).unicode();
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    const QString base = entry.left(cut);
    if (target.startsWith(QLatin1Char('*'))) {
        const QString suffix = target.mid(1);
        return base.size() > suffix.size() && base.endsWith(suffix);
    }
    return base == target;
}

} // namespace

int CGlobal::removeLeftoverTemporaries(const QString &directory, const QString &fileName)
{
    if (directory.isEmpty() || fileName.isEmpty() || fileName.contains(QLatin1Char('/')))
        return 0;
    const int dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR *listing = ::fdopendir(::dup(dirFd));
    if (!listing) {
        ::close(dirFd);
        return 0;
    }
    const time_t before = ::time(nullptr) - kLeftoverAgeSeconds;
    QStringList leftovers;
    while (struct dirent *entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!isLeftoverOf(name, fileName))
            continue;
        struct stat st;
        // Only plain files nobody has written to lately; a link is never followed.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_mtime > before)
            continue;
        leftovers << name;
    }
    ::closedir(listing);
    int removed = 0;
    for (const QString &name : qAsConst(leftovers)) {
        if (::unlinkat(dirFd, QFile::encodeName(name).constData(), 0) == 0) {
            ++removed;
            VEK_LOG(LOG_INFO, QStringLiteral("Removed the leftover temporary file %1/%2").arg(directory, name));
        } else {
            VEK_LOG(LOG_WARN, QStringLiteral("Could not remove the leftover temporary file %1/%2: %3")
                                  .arg(directory, name, QString::fromLocal8Bit(std::strerror(errno))));
        }
    }
    ::close(dirFd);
    return removed;
}

void CGlobal::removeLeftoverTemporariesOnce(const QString &path)
{
    static QMutex mutex;
    static QSet<QString> done;
    {
        QMutexLocker lock(&mutex);
        if (done.contains(path))
            return;
        done.insert(path);
    }
    const int cut = path.lastIndexOf(QLatin1Char('/'));
    removeLeftoverTemporaries(cut < 0 ? QStringLiteral(".") : (cut == 0 ? QStringLiteral("/") : path.left(cut)),
                              path.mid(cut + 1));
}
