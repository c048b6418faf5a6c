/*
 * Owns an SQLite handle and the statements compiled on it. m_openResult drives the life cycle: -1
 * means there is nothing to close, while another value, even an error code, means close() has to
 * run before the next open. prepare() files each statement in m_statements under a new id and the
 * connection deletes it later, so callers only borrow the pointers. Statements have to go before
 * the handle, because SQLite refuses to close a connection that still has some.
 */
#include "dbconnection.h"

#include "dbstatement.h"

#include <QMutexLocker>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The database holds credentials: create it private to its owner before SQLite
// touches it, so it is never readable by others even for a moment. SQLite gives
// its -wal and -shm files the mode of the database file.
bool isPlainFilePath(const QString &path)
{
    // These names do not stand for a plain path. Without the test, createPrivateFile() would leave
    // a real file called :memory: on disk.
    return !path.isEmpty() && path != QLatin1String(":memory:") && !path.startsWith(QLatin1String("file:"));
}

void createPrivateFile(const QString &path)
{
    if (!isPlainFilePath(path))
        return;
    const QByteArray native = path.toUtf8();
    // O_EXCL makes this fail for a file that already exists, and the failure is ignored. No extra
    // descriptor of a database in use is therefore opened and closed, which under POSIX would drop
    // the locks this process holds on it.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

// Covers a file that already existed with a wider mode. A failure is only reported, so open() and
// backupTo() carry on.
void makePrivate(const QString &path)
{
    if (!isPlainFilePath(path))
        return;
    if (::chmod(path.toUtf8().constData(), 0600) != 0) {
        std::printf("Warning :: Unable to set mode 0600 on %s, result %d\n", path.toUtf8().constData(), errno);
        std::fflush(stdout);
    }
}

void printNotInitialized()
{
    std::printf("ERROR :: Database not yet initialized");
    std::fflush(stdout);
}

void printCounter(int op, const char *name, int current, int highest)
{
    (void)op;
    std::printf("%s :: pCurrent=%d , Max reached = %d\n", name, current, highest);
}

} // namespace

CDBConnection::CDBConnection() = default;

CDBConnection::CDBConnection(const QString &path) : m_path(path) {}

CDBConnection::~CDBConnection()
{
    shrinkMemory();
    close();
}

bool CDBConnection::open()
{
    if (m_path.isEmpty())
        return false;
    // A failed open blocks the next one too, until close() resets the state: SQLite may hand back
    // a handle together with the error, and opening again would overwrite and leak it.
    if (m_openResult != -1)
        return false;
    createPrivateFile(m_path);
    const QByteArray native = m_path.toUtf8();
    m_openResult = sqlite3_open_v2(native.constData(), &m_handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (m_openResult == SQLITE_OK) {
        makePrivate(m_path);
        return true;
    }
    std::printf("ERROR %d :: %s\n", m_openResult, m_handle ? sqlite3_errmsg(m_handle) : "out of memory");
    std::fflush(stdout);
    return false;
}

void CDBConnection::deleteStatements()
{
    // qAsConst keeps the loop from detaching the hash. Pointers handed out by prepare() must not
    // be used after this.
    for (CDBStatement *statement : qAsConst(m_statements))
        delete statement;
    m_statements.clear();
}

// Returns true when there is nothing to close. After a false result the handle and m_openResult
// stay as they were, so the call can be repeated, but the statements are already deleted.
bool CDBConnection::close()
{
    if (m_openResult == -1)
        return true;
    deleteStatements();
    const int rc = sqlite3_close(m_handle);
    if (rc == SQLITE_BUSY) {
        std::printf("Warning :: Sqlite database at %s is busy. Please try again.\n", m_path.toUtf8().constData());
        std::fflush(stdout);
        return false;
    }
    if (rc != SQLITE_OK) {
        std::printf("ERROR %d :: %s\n", rc, sqlite3_errmsg(m_handle));
        std::fflush(stdout);
        return false;
    }
    m_handle = nullptr;
    m_openResult = -1;
    return true;
}

// SQL that does not compile still yields a statement, with the error code in m_lastResult where
// step() finds it. Only the first statement in the text is compiled; the null tail pointer drops
// whatever follows.
CDBStatement *CDBConnection::prepare(const QString &sql)
{
    if (m_openResult == -1) {
        printNotInitialized();
        return nullptr;
    }
    QMutexLocker lock(&m_mutex);
    const QByteArray text = sql.toUtf8();
    auto *statement = new CDBStatement(this, text, ++m_counter);
    m_statements.insert(statement->m_id, statement);
    // The handle is null when SQLite could not allocate one; SQLITE_CANTOPEN then makes the first
    // step fail. The size passed includes the terminating NUL, which spares SQLite a copy of the
    // text.
    if (m_handle)
        statement->m_lastResult =
            sqlite3_prepare_v2(m_handle, text.constData(), text.size() + 1, &statement->m_handle, nullptr);
    else
        statement->m_lastResult = SQLITE_CANTOPEN;
    return statement;
}

bool CDBConnection::finalize(CDBStatement **statement)
{
    QMutexLocker lock(&m_mutex);
    if (!statement || !*statement || m_openResult == -1) {
        printNotInitialized();
        return false;
    }
    if (m_statements.isEmpty())
        return false;
    // Only a statement of this very connection is deleted here.
    auto it = m_statements.find((*statement)->m_id);
    // Each connection counts its ids from 1, so a statement of another connection can carry the
    // same id; comparing the pointers tells them apart.
    if (it == m_statements.end() || it.value() != *statement)
        return false;
    m_statements.erase(it);
    delete *statement;
    *statement = nullptr;
    return true;
}

void CDBConnection::finalizeAll()
{
    if (m_openResult == -1)
        return;
    deleteStatements();
}

// prepare() and finalize() each lock m_mutex, which is not recursive, so holding it around these
// calls would deadlock.
void CDBConnection::shrinkMemory()
{
    CDBStatement *statement = prepare(QStringLiteral("PRAGMA shrink_memory"));
    if (!statement)
        return;
    if (!statement->step()) {
        std::printf("Warning :: Failed to shrink memory");
        std::fflush(stdout);
    }
    finalize(&statement);
}

// Returns an SQLite result code, 0 for success. A good run replaces whatever database the target
// held.
int CDBConnection::backupTo(const QString &target)
{
    if (target.isEmpty())
        return 1;
    createPrivateFile(target);
    sqlite3 *destination = nullptr;
    int rc = sqlite3_open(target.toUtf8().constData(), &destination);
    if (rc == SQLITE_OK) {
        makePrivate(target);
        if (sqlite3_backup *backup = sqlite3_backup_init(destination, "main", m_handle, "main")) {
            // -1 copies all pages in one call. Both results can be ignored because finish leaves
            // the outcome in the destination handle, where sqlite3_errcode() picks it up; that has
            // to happen before the close.
            sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
        }
        rc = sqlite3_errcode(destination);
    }
    // Needed after a failed open as well, since SQLite usually returns a handle even then.
    sqlite3_close(destination);
    return rc;
}

void CDBConnection::printStatus() const
{
    if (m_openResult == -1) {
        std::printf("Database not yet initialized");
        std::fflush(stdout);
        return;
    }
    // The position in the table is the op code handed to SQLite, so the order must follow SQLite's
    // numbering: entry 7 is SQLITE_DBSTATUS_CACHE_HIT.
    static const char *const names[] = {"SQLITE_DBSTATUS_LOOKASIDE_USED", "SQLITE_DBSTATUS_CACHE_USED",
                                        "SQLITE_DBSTATUS_SCHEMA_USED", "SQLITE_DBSTATUS_STMT_USED",
                                        "SQLITE_DBSTATUS_LOOKASIDE_HIT", "SQLITE_DBSTATUS_LOOKASIDE_MISS_SIZE",
                                        "SQLITE_DBSTATUS_LOOKASIDE_MISS_FULL", "SQLITE_DBSTATUS_CACHE_HIT",
                                        "SQLITE_DBSTATUS_CACHE_MISS", "SQLITE_DBSTATUS_CACHE_WRITE"};
    std::printf("Database usage statistics for file %s\n", m_path.toUtf8().constData());
    std::printf("--------------------------------------------------\n");
    for (int op = 0; op < 10; ++op) {
        int current = 0, highest = 0;
        // The last argument 0 leaves the highest marks unreset, so printing does not disturb later
        // readings.
        sqlite3_db_status(m_handle, op, &current, &highest, 0);
        printCounter(op, names[op], current, highest);
    }
    std::fflush(stdout);
}

void CDBConnection::printLibraryStatus()
{
    // Ordered by SQLite's op codes as well, here those of sqlite3_status(), which cover the whole
    // process rather than one connection.
    static const char *const names[] = {"SQLITE_STATUS_MEMORY_USED",  "SQLITE_STATUS_PAGECACHE_USED",
                                        "SQLITE_STATUS_PAGECACHE_OVERFLOW", "SQLITE_STATUS_SCRATCH_USED",
                                        "SQLITE_STATUS_SCRATCH_OVERFLOW", "SQLITE_STATUS_MALLOC_SIZE",
                                        "SQLITE_STATUS_PARSER_STACK", "SQLITE_STATUS_PAGECACHE_SIZE",
                                        "SQLITE_STATUS_SCRATCH_SIZE", "SQLITE_STATUS_MALLOC_COUNT"};
    std::printf("SQLlite usage statistics\n");
    std::printf("--------------------------------------------------\n");
    for (int op = 0; op < 10; ++op) {
        int current = 0, highest = 0;
        sqlite3_status(op, &current, &highest, 0);
        printCounter(op, names[op], current, highest);
    }
    std::fflush(stdout);
}
