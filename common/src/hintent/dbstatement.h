#pragma once
// CDBStatement: one prepared SQLite statement, created and owned by the
// CDBConnection that prepared it (finalize it through that connection).
#include <QByteArray>
#include <QString>

struct sqlite3_stmt;
class CDBConnection;

class CDBStatement
{
public:
    // First step of a fresh statement; waits out a busy or locked database,
    // but only up to the busy limit (see setBusyLimitMs).
    bool step();
    // Further rows; no waiting.
    bool next();

    int columnCount() const { return m_columnCount; }
    QString columnName(int index) const;
    int columnType(int index) const;
    int columnInt(int index, bool *ok) const;
    qint64 columnInt64(int index, bool *ok) const;
    double columnDouble(int index, bool *ok) const;
    QString columnText(int index, bool *ok) const;
    QByteArray columnBlob(int index, bool *ok) const;

    int parameterIndex(const QString &name) const;
    bool bindInt(int index, int value);
    bool bindInt64(int index, qint64 value);
    bool bindDouble(int index, double value);
    bool bindText(int index, const char *utf8, int length);
    bool bindText(int index, const QString &text);
    bool bindBlob(int index, const void *data, int length);

    void printError(const QString &prefix) const;
    int lastResult() const { return m_lastResult; }
    QString errorMessage() const;
    int id() const { return m_id; }
    const QByteArray &sql() const { return m_sql; }

    // Total time the first step keeps retrying a busy database (default 60 s),
    // and the upper bound of the random pause between tries (default 250 ms).
    static void setBusyLimitMs(int ms);
    static int busyLimitMs();
    static void setBusyPauseMs(int ms);
    static int busyPauseMs();

private:
    friend class CDBConnection;
    CDBStatement(CDBConnection *owner, const QByteArray &sql, int id);
    ~CDBStatement();
    CDBStatement(const CDBStatement &) = delete;
    CDBStatement &operator=(const CDBStatement &) = delete;

    // Whether the current row has the column; also reported into ok when given.
    bool readable(int index, bool *ok = nullptr) const;
    // Binding needs a statement that has not failed yet; a failed bind poisons it.
    bool bindable() const;
    bool bindResult(int result);
    const char *ownerError() const;

    QByteArray m_sql;
    sqlite3_stmt *m_handle = nullptr;
    CDBConnection *m_owner = nullptr;
    int m_id = 0;
    int m_lastResult = 0;
    int m_columnCount = 0;
};
