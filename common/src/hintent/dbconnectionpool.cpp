#include "dbconnectionpool.h"

#include "dbconnection.h"
#include "dbstatement.h"
#include "recordstorage.h"

#include <QMutexLocker>
#include <cstdio>

namespace {

// Runs a pragma that sets a value; false only when the step fails.
bool runSetting(CDBConnection &connection, const QString &sql)
{
    CDBStatement *statement = connection.prepare(sql);
    if (!statement)
        return true;
    const bool stepped = statement->step();
    connection.finalize(&statement);
    return stepped;
}

// Reads a pragma back and compares it (lower case) with the expected value.
bool checkSetting(CDBConnection &connection, const QString &sql, const QString &expected)
{
    CDBStatement *statement = connection.prepare(sql);
    if (!statement)
        return false;
    bool good = statement->step();
    if (good && statement->columnCount() > 0) {
        bool ok = false;
        const QString value = statement->columnText(0, &ok).toLower();
        good = ok && value == expected;
    }
    connection.finalize(&statement);
    return good;
}

} // namespace

CDBConnectionPool &CDBConnectionPool::instance()
{
    // Whoever opens the store may save records through CHIntent::save, so
    // the row storage behind it is linked and installed with the pool.
    static const bool storage = (recordstorage::install(), true);
    (void)storage;
    static CDBConnectionPool pool;
    return pool;
}

CDBConnectionPool::~CDBConnectionPool() = default;

void CDBConnectionPool::init(const QString &path)
{
    QList<DBConnectionPtr> dropped;
    {
        // A connection stays bound to the file it was opened on: idle ones of
        // another file must not serve this one (nor take its journal setting).
        QMutexLocker lock(&m_mutex);
        m_path = path;
        for (int i = m_idle.size() - 1; i >= 0; --i)
            if (m_idle.at(i)->path() != path)
                dropped.append(m_idle.takeAt(i));
    }
    dropped.clear();
    if (!enableWal()) {
        std::printf("Failed to enable WAL journal mode\n");
        std::fflush(stdout);
    }
}

bool CDBConnectionPool::enableWal()
{
    // The journal mode is stored in the file; this connection is not kept.
    DBConnectionPtr connection = acquire();
    if (!connection)
        return false;
    return runSetting(*connection, QStringLiteral("PRAGMA journal_mode = WAL")) &&
           checkSetting(*connection, QStringLiteral("PRAGMA journal_mode"), QStringLiteral("wal")) &&
           runSetting(*connection, QStringLiteral("PRAGMA cache_size = 10000")) &&
           checkSetting(*connection, QStringLiteral("PRAGMA cache_size"), QStringLiteral("10000"));
}

DBConnectionPtr CDBConnectionPool::acquire()
{
    QMutexLocker lock(&m_mutex);
    if (!m_idle.isEmpty())
        return m_idle.takeFirst();
    DBConnectionPtr connection(new CDBConnection(m_path));
    connection->open();
    return connection;
}

void CDBConnectionPool::release(DBConnectionPtr &connection, bool discard)
{
    if (discard) {
        connection.clear();
        return;
    }
    QMutexLocker lock(&m_mutex);
    if (connection && connection->path() != m_path) {
        // Taken before the pool moved to another file: not kept for the new one.
        lock.unlock();
        connection.clear();
        return;
    }
    if (connection) {
        connection->shrinkMemory();
        connection->finalizeAll();
        m_idle.append(connection);
    }
    connection.clear();
}

void CDBConnectionPool::clear()
{
    m_path.clear();
    m_idle = QList<DBConnectionPtr>();
}
