/*
 * Connects CHIntent to SQLite and supplies the helpers that the database code shares. At static
 * initialisation install() fills CHIntent's storage hooks, so insert, save and remove on a record
 * arrive in the stored functions here, which borrow a pooled connection, let the record do its row
 * work and give the connection back. The other functions turn result cells into members, build SQL
 * text and run statements. Two pieces of state are kept per thread, the current IdTracker and the
 * path of linked rows; scoped objects maintain both and must end in the reverse order of their
 * creation.
 */
#include "recordstorage.h"

#include "chintent.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QRegularExpression>
#include <QVector>
#include <cstdio>
#include <sqlite3.h>

namespace recordstorage {

namespace {

// Innermost live tracker on this thread; null outside a tracked write, when handedOut() records
// nothing.
thread_local IdTracker *t_current = nullptr;

// Gives the row id, or 0 when validation refuses the record.
int storedInsert(CHIntent &record, int parentId, const QString &parentClass)
{
    if (!record.validateForSave())
        return 0;
    bool ok = false;
    const qint64 id = record.getLongLong(QStringLiteral("h_id"), &ok);
    // An h_id of -1 marks a record without a row. With h_id 7 the record is saved over its row and
    // 7 comes back; with -1 it goes on to insertRow().
    if (ok && id != -1) {
        record.save(true);
        return record.getInt(QStringLiteral("h_id"), &ok);
    }
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    const int result = record.insertRow(connection, parentId, parentClass);
    pool.release(connection);
    return result;
}

int storedSave(CHIntent &record, bool write)
{
    if (!record.validateForSave())
        return 0;
    bool ok = false;
    const qint64 id = record.getLongLong(QStringLiteral("h_id"), &ok);
    // The counterpart of the test in storedInsert(): each hands over on the opposite condition, so
    // the two cannot call each other endlessly. A dry run (write false) of an unstored record has
    // no row to update and gives 0.
    if (ok && id == -1)
        return write ? record.insert(-1, QString(QLatin1String(""))) : 0;
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    const int result = record.updateRow(connection, write, true);
    pool.release(connection);
    return result;
}

bool storedRemove(CHIntent &record)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    if (!connection)
        return false;
    const bool result = record.removeRow(connection, true);
    pool.release(connection);
    return result;
}

} // namespace

QStringList splitCell(const QString &text)
{
    // Splitting an empty QString gives one empty item, which would read back as a list holding a
    // single 0 or blank. Otherwise "4|$|7" gives "4" and "7".
    return text.isEmpty() ? QStringList() : text.split(listSeparator());
}

bool readPlainCell(CHIntent &record, const QString &member, int type, const CDBStatement &statement, int column)
{
    bool read = false;
    if (type == QMetaType::Bool) {
        // A single bool is stored as text, and any spelling other than "TRUE" reads as false.
        record.setBool(member, statement.columnText(column, &read) == QLatin1String("TRUE"));
    } else if (type == QMetaType::Double) {
        record.setDouble(member, statement.columnDouble(column, &read));
    } else if (type == QMetaType::QString) {
        record.setString(member, statement.columnText(column, &read));
    } else if (type == QMetaType::QStringList) {
        record.setStringList(member, splitCell(statement.columnText(column, &read)));
    } else if (type == CHIntent::intListTypeId()) {
        IntList list;
        for (const QString &part : splitCell(statement.columnText(column, &read)))
            list.append(part.toLongLong());
        record.setIntList(member, list);
    } else if (type == CHIntent::doubleListTypeId()) {
        DoubleList list;
        for (const QString &part : splitCell(statement.columnText(column, &read)))
            list.append(part.toDouble());
        record.setDoubleList(member, list);
    } else if (type == CHIntent::boolListTypeId()) {
        BoolList list;
        for (const QString &part : splitCell(statement.columnText(column, &read)))
            list.append(part.toInt() != 0);
        record.setBoolList(member, list);
    } else {
        return false;
    }
    return true;
}

bool execute(const QSharedPointer<CDBConnection> &connection, const QString &sql, bool rollbackOnFailure,
             const QString &errorPrefix)
{
    if (!connection || sql.isEmpty())
        return false;
    CDBStatement *statement = connection->prepare(sql);
    if (!statement)
        return false;
    // no
    if (statement->step()) {
        connection->finalize(&statement);
        return true;
    }
    statement->printError(errorPrefix);
    connection->finalize(&statement);
    // The failed statement is finalised before the ROLLBACK runs. Passing false here limits the
    // recursion to one level if the ROLLBACK fails too.
    if (rollbackOnFailure)
        execute(connection, QStringLiteral("ROLLBACK"), false, errorPrefix);
    return false;
}

// The statement and the borrowed connection are valid for onResult only during the call, because
// both are given up right after it; the callback must copy out what it needs.
bool runQuery(const QString &sql,
              const std::function<bool(CDBStatement &statement, const QSharedPointer<CDBConnection> &connection)>
                  &onResult)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    CDBStatement *statement = connection->prepare(sql);
    bool result = false;
    if (statement) {
        if (statement->step())
            result = onResult(*statement, connection);
        else
            statement->printError(QString(QLatin1String("")));
        connection->finalize(&statement);
    }
    pool.release(connection);
    return result;
}

bool isPlainIdentifier(const QString &name)
{
    // \A and \z bind the whole string; a $ at the end would also accept a name followed by a
    // newline. "a_1" passes, "1a" does not.
    static const QRegularExpression identifier(QStringLiteral("\\A[A-Za-z_][A-Za-z0-9_]*\\z"));
    return !name.isEmpty() && name.size() <= 128 && identifier.match(name).hasMatch();
}

QString literal(const QString &value)
{
    // The value O'Neil becomes 'O''Neil', so the inner quote cannot end the literal early.
    QString text = value;
    text.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// Numbers are quoted as well: 42 becomes '42'.
QString literal(qint64 value)
{
    return literal(QString::number(value));
}

bool isUsableTableName(const QString &name, const QString &where)
{
    if (CHIntent::isClassRegistered(name))
        return true;
    std::printf("Skipping %s : %s is not a registered class\n", where.toLatin1().constData(),
                name.toLatin1().constData());
    std::fflush(stdout);
    return false;
}

bool commitOrRollback(CHIntent &record, const QSharedPointer<CDBConnection> &connection)
{
    if (record.transaction(connection, false))
        return true;
    // SQLite reports autocommit as 0 while a transaction is open. After some errors it has already
    // rolled back by itself, and a further ROLLBACK would then fail.
    if (connection && connection->handle() && !sqlite3_get_autocommit(connection->handle()))
        record.rollback(connection);
    return false;
}

namespace {

// A row is identified by class and id together, since rows of different classes may share an id.
struct PathEntry
{
    QString className;
    int rowId;
};
thread_local QVector<PathEntry> t_linkPath;

// 0 when the row may be entered, 1 when it is on the path, 2 when the path is full.
int refusal(const QString &className, int rowId, const char *what)
{
    // The cycle test comes before the depth test, so a repeated row is reported as a cycle even
    // when the path is full.
    for (const PathEntry &entry : qAsConst(t_linkPath)) {
        if (entry.rowId == rowId && entry.className == className) {
            VEK_LOG(LOG_ERROR, QStringLiteral("The stored links of %1 row %2 form a cycle; it is not %3 again")
                                   .arg(className)
                                   .arg(rowId)
                                   .arg(QLatin1String(what)));
            return 1;
        }
    }
    // With 1000 rows on the path, the next one is refused.
    if (t_linkPath.size() >= LinkPath::kMaxLinkDepth) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The stored links below %1 row %2 nest deeper than %3 levels; it is not %4")
                               .arg(className)
                               .arg(rowId)
                               .arg(LinkPath::kMaxLinkDepth)
                               .arg(QLatin1String(what)));
        return 2;
    }
    return 0;
}

} // namespace

// Both flags come from one refusal() call, so a refused row is logged once.
LinkPath::LinkPath(const QString &className, int rowId, const char *what)
{
    const int why = refusal(className, rowId, what);
    m_cycle = why == 1;
    m_entered = why == 0;
    if (m_entered)
        t_linkPath.append(PathEntry{className, rowId});
}

LinkPath::~LinkPath()
{
    // Takes off the last entry, which is this object's own only if later LinkPath objects are
    // already gone. A refused row added nothing and removes nothing.
    if (m_entered)
        t_linkPath.removeLast();
}

bool LinkPath::canEnter(const QString &className, int rowId, const char *what)
{
    return refusal(className, rowId, what) == 0;
}

IdTracker::IdTracker() : m_outer(t_current)
{
    t_current = this;
}

IdTracker::~IdTracker()
{
    t_current = m_outer;
}

// Keeps a plain pointer, so the record must stay alive until rollBack() or the end of the tracker.
void IdTracker::handedOut(CHIntent *record)
{
    if (t_current && record)
        t_current->m_records.append(record);
}

// Setting h_id back to -1 makes the next save insert the record again. Clearing the list makes a
// second call harmless.
void IdTracker::rollBack()
{
    for (CHIntent *record : qAsConst(m_records))
        record->setLongLong(QStringLiteral("h_id"), -1);
    m_records.clear();
}

void install()
{
    // One hook already set is enough to leave all three alone, so a storage installed earlier is
    // not partly replaced.
    const CHIntentStorage &current = CHIntent::storage();
    if (current.insert || current.save || current.remove)
        return;
    CHIntentStorage hooks;
    hooks.insert = &storedInsert;
    hooks.save = &storedSave;
    hooks.remove = &storedRemove;
    CHIntent::setStorage(hooks);
}

namespace {
const bool s_installed = (install(), true);
} // namespace

} // namespace recordstorage
