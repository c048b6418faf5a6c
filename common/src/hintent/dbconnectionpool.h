#pragma once
// CDBConnectionPool: the process-wide pool of connections to one database file.
#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

class CDBConnection;
typedef QSharedPointer<CDBConnection> DBConnectionPtr;

class CDBConnectionPool
{
public:
    static CDBConnectionPool &instance();
    virtual ~CDBConnectionPool();

    // Points the pool at a database file and switches it to the WAL journal.
    void init(const QString &path);
    bool enableWal();
    // Never null; a connection that failed to open shows it in its statements.
    DBConnectionPtr acquire();
    void release(DBConnectionPtr &connection, bool discard = false);
    void clear();

    QString path() const { return m_path; }
    int idleCount() const { return m_idle.size(); }

private:
    CDBConnectionPool() = default;
    CDBConnectionPool(const CDBConnectionPool &) = delete;
    CDBConnectionPool &operator=(const CDBConnectionPool &) = delete;

    QList<DBConnectionPtr> m_idle;
    QString m_path;
    QMutex m_mutex;
};
