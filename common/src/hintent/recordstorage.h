#pragma once
// Shared helpers of the SQLite side of the record store (finders, schema,
// child links, row insert and update). Not part of the record's interface.
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class CHIntent;
class CDBConnection;
class CDBStatement;

namespace recordstorage {

// Column-name separator between member name and type tag, and the list cell separator.
inline const QString &tagSeparator()
{
    static const QString s = QStringLiteral("_h_");
    return s;
}
inline const QString &listSeparator()
{
    static const QString s = QStringLiteral("|$|");
    return s;
}

// The items of a list cell; an empty cell is an empty list.
QStringList splitCell(const QString &text);

// Sets the member from a result column of a plain (non-record) type: bool,
// double, text or one of the list types. False for any other type.
bool readPlainCell(CHIntent &record, const QString &member, int type, const CDBStatement &statement, int column);

// Runs one statement. A failing step prints the error under errorPrefix and,
// when asked, rolls the open transaction back.
bool execute(const QSharedPointer<CDBConnection> &connection, const QString &sql, bool rollbackOnFailure,
             const QString &errorPrefix);

// Runs a query on a pooled connection and hands the statement, stepped onto
// its first result, to onResult (the connection serves reads of child rows).
// False when the query cannot be prepared or run (the error is printed), else
// what onResult gives.
bool runQuery(const QString &sql,
              const std::function<bool(CDBStatement &statement, const QSharedPointer<CDBConnection> &connection)>
                  &onResult);

// A name that may stand in SQL text as it is: letters, digits and
// underscores, not starting with a digit, at most 128 characters.
bool isPlainIdentifier(const QString &name);

// A value written into SQL text: single-quoted, inner quotes doubled.
QString literal(const QString &value);
QString literal(qint64 value);

// A class name read from a database file may name a table only when it is a
// registered record class; otherwise prints why and gives false.
bool isUsableTableName(const QString &name, const QString &where);

// Finishes a transaction: COMMIT, and when that fails, ROLLBACK if the
// connection is still inside the transaction, so it goes back to the pool clean.
bool commitOrRollback(CHIntent &record, const QSharedPointer<CDBConnection> &connection);

// The stored rows on the path of one walk down the link rows (loading a row
// with its children, removing stored children). Link rows come from the
// database file, which may link a row to itself, hold a cycle of links or a
// chain deeper than any record: a row already on the path is not entered
// again, and neither is one past kMaxLinkDepth levels; both are logged.
class LinkPath
{
public:
    static constexpr int kMaxLinkDepth = 1000;

    // Enters the row unless it is already on this thread's path or the path
    // is full; a refusal is logged, `what` naming what is not done to the
    // row ("loaded", "deleted").
    LinkPath(const QString &className, int rowId, const char *what);
    ~LinkPath();
    LinkPath(const LinkPath &) = delete;
    LinkPath &operator=(const LinkPath &) = delete;

    bool entered() const { return m_entered; }
    // The row was refused because it is already on the path (a cycle).
    bool cycle() const { return m_cycle; }
    // Whether the row could be entered now; logs as the constructor does.
    static bool canEnter(const QString &className, int rowId, const char *what);

private:
    bool m_entered = false;
    bool m_cycle = false;
};

// Row ids handed out while a top-level write runs, so a rollback can take them
// back: a record whose row was rolled back must read as not stored again.
class IdTracker
{
public:
    IdTracker();
    ~IdTracker();
    static void handedOut(CHIntent *record);
    void rollBack();

private:
    IdTracker *m_outer;
    QList<CHIntent *> m_records;
};

// Installs the row storage behind CHIntent::insert, save and remove (idempotent).
void install();

} // namespace recordstorage
