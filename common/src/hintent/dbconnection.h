#pragma once
// CDBConnection: one SQLite connection to one database file; keeps the
// statements it prepared until they are finalized.
#include <QHash>
#include <QMutex>
#include <QString>

struct sqlite3;
class CDBStatement;

class CDBConnection
{
public:
    CDBConnection();
    explicit CDBConnection(const QString &path);
    virtual ~CDBConnection();

    bool open();
    bool close();
    // True once an open reached SQLite (successful or not) until a good close.
    bool isOpen() const { return m_openResult != -1; }
    sqlite3 *handle() const { return m_handle; }

    void setPath(const QString &path) { m_path = path; }
    QString path() const { return m_path; }

    // Null only when the connection was never opened; a statement that did
    // not compile is returned and fails on its first step, bind or lookup.
    CDBStatement *prepare(const QString &sql);
    bool finalize(CDBStatement **statement);
    void finalizeAll();
    void shrinkMemory();
    int backupTo(const QString &target);

    void printStatus() const;
    static void printLibraryStatus();

    // Statements currently held (those not yet finalized).
    int statementCount() const { return m_statements.size(); }

private:
    void deleteStatements();
    CDBConnection(const CDBConnection &) = delete;
    CDBConnection &operator=(const CDBConnection &) = delete;

    QString m_path;
    sqlite3 *m_handle = nullptr;
    QHash<int, CDBStatement *> m_statements;
    int m_counter = 0;
    int m_openResult = -1;
    QMutex m_mutex;
};
