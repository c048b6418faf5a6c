/*
 * Loads, saves, moves aside and deletes one JSON file per class name, and supplies the lock that
 * keeps two writers of a record apart. The file work goes through CHIntent and the folder checks
 * through CGlobal. Neither load nor save takes the lock, so a caller that changes a record holds a
 * Lock across both calls. Two per-thread variables link the parts: the depth of each held lock,
 * and the count of refused locks that load and save pass on to the folder checks.
 */
#include "recordfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global/cglobal.h"
#include "global/logger.h"

namespace {

// Locks this thread already holds, by lock file path (see CRecordFile::Lock).
thread_local QHash<QString, int> t_heldLocks;
// Set while a lock of this thread was refused for an unsafe directory: the
// loads and saves under it fail without saying so again.
thread_local int t_refusedLocks = 0;

} // namespace

bool CRecordFile::isValidClassName(const QString &className)
{
    return CHIntent::isRecordFileName(className);
}

QString CRecordFile::directory()
{
    return QStringLiteral("/opt/vek/vital");
}

QString CRecordFile::path(const QString &className)
{
    return directory() + QLatin1Char('/') + className + QStringLiteral(".json");
}

// The lock has a file of its own because a save replaces the record file by a rename: a lock on
// the record itself would stay with the old file.
QString CRecordFile::lockPath(const QString &className)
{
    return path(className) + QStringLiteral(".lock");
}

QString CRecordFile::corruptPath(const QString &className)
{
    return CHIntent::corruptJsonFilePath(className);
}

bool CRecordFile::checkDirectory()
{
    return CGlobal::isSafeAgentDirectory(directory(), t_refusedLocks > 0);
}

bool CRecordFile::ensureDirectory()
{
    return CGlobal::ensureAgentDirectory(directory(), t_refusedLocks > 0);
}

HSharedPtr CRecordFile::load(const QString &className, State *state)
{
    struct stat st;
    // A refused folder reads as Missing, not Damaged. A folder that is not there skips the check,
    // so a first start reports no fault.
    if (::lstat(QFile::encodeName(directory()).constData(), &st) == 0 && !checkDirectory()) {
        if (state)
            *state = State::Missing;
        return HSharedPtr();
    }
    bool hadText = false;
    HSharedPtr record = CHIntent::loadFromJsonFile(className, &hadText);
    State s = State::Readable;
    // Tested before the null record: an empty file gives no record either and would otherwise
    // count as Damaged.
    if (!hadText)
        s = State::Missing;
    else if (record.isNull())
        s = State::Damaged;
    if (state)
        *state = s;
    if (s != State::Readable)
        return HSharedPtr();
    record->setClassName(className);
    return record;
}

bool CRecordFile::save(const CHIntent &record, const QString &className)
{
    if (!isValidClassName(className))
        return false;
    // The save checks the folder itself (and flushes it); the folder is made,
    // or its fault reported, only when the save did not go through.
    bool ok = false;
    CHIntent::saveToJsonFile(record, className, &ok);
    if (ok)
        return true;
    struct stat st;
    // errno is read here, before ensureDirectory can change it.
    const bool missing = ::lstat(QFile::encodeName(directory()).constData(), &st) != 0 && errno == ENOENT;
    // ensureDirectory comes first so that it runs, and reports, even when the folder exists. Only
    // a folder that was missing earns a second save; with the folder in place, a failed write
    // returns false at once.
    if (!ensureDirectory() || !missing)
        return false;
    CHIntent::saveToJsonFile(record, className, &ok);
    return ok;
}

bool CRecordFile::keepAside(const QString &className)
{
    return CHIntent::keepJsonFileAside(className);
}

bool CRecordFile::remove(const QString &className)
{
    return CHIntent::deleteJsonFile(className);
}

CRecordFile::Lock::Lock(const QString &className, int waitMs) : m_path(lockPath(className))
{
    if (!isValidClassName(className))
        return;
    // The lookup inserts a depth of 0 for a new path, so each failing branch below removes the
    // entry again.
    int &depth = t_heldLocks[m_path];
    // A second flock through another descriptor would wait on this thread's own lock, so a nested
    // Lock only counts and keeps no descriptor.
    if (depth > 0) {
        ++depth;
        m_locked = true;
        return;
    }
    if (!ensureDirectory()) {
        t_heldLocks.remove(m_path);
        ++t_refusedLocks;
        m_refused = true;
        return;
    }
    // A link or a FIFO planted at the lock's name is neither followed nor
    // waited on.
    m_fd = CGlobal::openRegularFile(m_path, O_RDWR | O_CREAT, 0600);
    if (m_fd < 0 && errno != EINVAL) // a read-only directory still allows locking an existing file
        m_fd = CGlobal::openRegularFile(m_path, O_RDONLY);
    if (m_fd < 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not open the lock file %1: %2")
                               .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
        t_heldLocks.remove(m_path);
        return;
    }
    int rc;
    if (waitMs < 0) {
        do {
            rc = ::flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
    } else {
        QElapsedTimer waited;
        waited.start();
        // The try comes before the time check, so a wait of 0 still tries once. With 120 ms the
        // tries fall at about 0, 50, 100 and 150 ms.
        while ((rc = ::flock(m_fd, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR)
               && waited.elapsed() < waitMs) {
            const timespec pause{0, 50 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not lock the record file %1: %2")
                               .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
        ::close(m_fd);
        m_fd = -1;
        t_heldLocks.remove(m_path);
        return;
    }
    depth = 1;
    m_locked = true;
}

CRecordFile::Lock::~Lock()
{
    if (m_refused)
        --t_refusedLocks;
    if (!m_locked)
        return;
    // Two nested locks give depth 2: the first to end leaves 1 and returns, the next reaches 0 and
    // lets go. The count is per thread, so a Lock must end on the thread that made it.
    auto it = t_heldLocks.find(m_path);
    if (it != t_heldLocks.end() && --it.value() > 0)
        return;
    t_heldLocks.remove(m_path);
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}
