// Table mapping and schema of active-record classes: names, column types,
// table creation and upgrade, and the small statement operations.
#include "chintent.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "recordstorage.h"

#include <QDebug>
#include <cstdio>

using recordstorage::tagSeparator;

namespace {

// Returns the bytes by value; the temporary lives until the end of the printf call that uses its
// constData. Characters outside Latin-1 are lost.
QByteArray latin1(const QString &text)
{
    return text.toLatin1();
}

// A table that cannot be queried counts as empty. The name is put into the text because SQLite
// cannot bind identifiers as parameters.
bool tableHoldsRows(const QSharedPointer<CDBConnection> &connection, const QString &table)
{
    CDBStatement *statement = connection->prepare(QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(table));
    if (!statement)
        return false;
    const bool rows = statement->step() && statement->columnCount() > 0;
    connection->finalize(&statement);
    return rows;
}

} // namespace

// Joins member name and type tag, so the type can be recovered from the table alone: h_id as a
// 64-bit integer gives h_id_h_LONGLONG. Without a valid value the member's current one decides,
// and an empty result means there is no column for it.
QString CHIntent::columnName(const QString &name, const QVariant &value) const
{
    const QVariant v = value.isValid() ? value : memberValue(name);
    if (!v.isValid())
        return QString();
    const QString tag = typeTag(v);
    if (tag.isEmpty())
        return QString();
    return name + tagSeparator() + tag;
}

// Must agree with the way bindMember stores values: lists and child class names are bound as text
// and so get TEXT here.
QString CHIntent::sqlColumnType(const QString &name, const QVariant &value) const
{
    const QVariant v = value.isValid() ? value : memberValue(name);
    const QString tag = v.isValid() ? typeTag(v) : QString();
    QString type;
    if (tag == QLatin1String("LONGLONG"))
        type = name == QLatin1String("h_id") ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                                             : QStringLiteral("INTEGER");
    else if (tag == QLatin1String("BOOL"))
        type = QStringLiteral("VARCHAR(6)");
    else if (tag == QLatin1String("DOUBLE"))
        type = QStringLiteral("DOUBLE");
    else if (!tag.isEmpty())
        type = QStringLiteral("TEXT");
    // NOT NULL is more than a constraint: upgradeTable reads this flag back from the table to tell
    // which columns are already unique keys.
    if (!type.isEmpty() && m_uniqueKeys.contains(name))
        type += QLatin1String(" NOT NULL");
    return type;
}

// Maps the tag part of a column name back to a type id, ignoring case and outer spaces. An unknown
// or empty tag gives 0, which upgradeTable reports as a mismatch for a known member.
int CHIntent::typeFromTag(const QString &tag)
{
    const QString t = tag.trimmed().toUpper();
    if (t == QLatin1String("LONGLONG"))
        return QMetaType::LongLong;
    if (t == QLatin1String("BOOL"))
        return QMetaType::Bool;
    if (t == QLatin1String("DOUBLE"))
        return QMetaType::Double;
    if (t == QLatin1String("STRING"))
        return QMetaType::QString;
    if (t == QLatin1String("STRINGLIST"))
        return QMetaType::QStringList;
    if (t == QLatin1String("HINTENT"))
        return hSharedPtrTypeId();
    if (t == QLatin1String("INTLIST"))
        return intListTypeId();
    if (t == QLatin1String("DOUBLELIST"))
        return doubleListTypeId();
    if (t == QLatin1String("BOOLLIST"))
        return boolListTypeId();
    if (t == QLatin1String("HINTENTLIST"))
        return hIntentListTypeId();
    return 0;
}

// ---------------------------------------------------------------------------
// statement operations

bool CHIntent::execute(QSharedPointer<CDBConnection> connection, const QString &sql, bool rollbackOnFailure)
{
    return recordstorage::execute(connection, sql, rollbackOnFailure, m_className);
}

bool CHIntent::transaction(QSharedPointer<CDBConnection> connection, bool begin)
{
    // The false keeps a failed BEGIN or COMMIT from triggering a rollback here; the caller decides
    // what follows.
    return execute(connection, begin ? QStringLiteral("BEGIN") : QStringLiteral("COMMIT"), false);
}

bool CHIntent::rollback(QSharedPointer<CDBConnection> connection)
{
    return execute(connection, QStringLiteral("ROLLBACK"), false);
}

// A false result means "no row" only when ok comes back true, since a failed query leaves found at
// false as well. The ok pointer is written without a test and must not be null.
bool CHIntent::rowExists(const QString &sql, bool *ok)
{
    bool found = false;
    *ok = recordstorage::runQuery(sql, [&](CDBStatement &statement, const DBConnectionPtr &) {
        found = statement.columnCount() > 0;
        return true;
    });
    return found;
}

// ---------------------------------------------------------------------------
// schema

void CHIntent::createAllTables()
{
    for (const QString &name : registeredClassNames()) {
        HSharedPtr proto = prototype(name);
        if (!proto || !proto->isActiveRecord())
            continue;
        // Each class gets its own connection and transaction, so one failure is printed and the
        // remaining classes are still handled.
        if (!proto->createTable()) {
            std::printf("Error creating table for class %s\n", latin1(proto->className()).constData());
            std::fflush(stdout);
        }
    }
}

// Upgrades the table if it exists and creates it otherwise, all in one transaction. The result of
// upgradeTable steers it: 0 means no table was found, 1 a failed change and 2 a table that is up
// to date.
bool CHIntent::createTable()
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    if (!connection)
        return false;
    // On failure the connection is dropped, which also ends any transaction.
    auto fail = [&]() {
        pool.release(connection, true);
        return false;
    };
    if (!transaction(connection, true))
        return fail();
    const int upgraded = upgradeTable(connection);
    if (upgraded == 1) {
        // upgradeTable runs its statements without rollback on failure, so it is done here. The
        // creating statements below pass true instead.
        rollback(connection);
        return fail();
    }
    if (upgraded == 0) {
        QString sql = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (").arg(m_className);
        QStringList uniqueColumns;
        for (auto it = members().constBegin(); it != members().constEnd(); ++it) {
            const QString column = columnName(it.key(), it.value());
            sql += column + QLatin1Char(' ') + sqlColumnType(it.key(), it.value()) + QLatin1Char(',');
            if (m_uniqueKeys.contains(it.key()))
                uniqueColumns.append(column);
        }
        if (sql.endsWith(QLatin1Char(',')))
            sql.chop(1);
        sql += QLatin1Char(')');
        if (!execute(connection, sql, true))
            return fail();
        if (!uniqueColumns.isEmpty()) {
            // The index covers all key columns together: two rows may share one key value, but not
            // the whole combination.
            const QString index = QStringLiteral("CREATE UNIQUE INDEX %1_index ON %2 (").arg(m_className, m_className) +
                                  uniqueColumns.join(QLatin1Char(',')) + QLatin1Char(')');
            if (!execute(connection, index, true))
                return fail();
        }
        // Each class has its own link table, which saveChild fills with one row per held child.
        // The indexes serve lookups by parent, by parent and member, and by parent and child.
        const QStringList links = {
            QStringLiteral("CREATE TABLE IF NOT EXISTS %1_polymorphic ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           "parent_id INTEGER NOT NULL,child_id INTEGER NOT NULL,child_type TEXT NOT NULL,"
                           "child_name TEXT NOT NULL)")
                .arg(m_className),
            QStringLiteral("CREATE INDEX IF NOT EXISTS %1_index_ONE ON %2_polymorphic ( parent_id ,child_name)")
                .arg(m_className, m_className),
            QStringLiteral("CREATE INDEX IF NOT EXISTS %1_index_TWO ON %2_polymorphic ( parent_id )")
                .arg(m_className, m_className),
            QStringLiteral(
                "CREATE INDEX IF NOT EXISTS %1_index_THREE ON %2_polymorphic ( parent_id ,child_id,child_type)")
                .arg(m_className, m_className),
        };
        for (const QString &statement : links)
            if (!execute(connection, statement, true))
                return fail();
    }
    if (!recordstorage::commitOrRollback(*this, connection))
        return fail();
    pool.release(connection);
    return true;
}

// Compares the columns in the table with the members of the class and adds what is missing. It
// opens no transaction itself, so the caller must have one running for a failed change to be
// undone as a whole.
int CHIntent::upgradeTable(QSharedPointer<CDBConnection> connection)
{
    if (!connection)
        return 0;
    CDBStatement *info = connection->prepare(QStringLiteral("pragma table_info( %1 )").arg(m_className));
    if (!info)
        return 0;
    // For an unknown table SQLite's table_info returns no rows rather than an error; the 0 then
    // makes createTable build it.
    if (!info->step() || info->columnCount() == 0) {
        connection->finalize(&info);
        return 0;
    }
    int nameColumn = -1, notNullColumn = -1;
    for (int i = 0; i < info->columnCount(); ++i) {
        if (info->columnName(i) == QLatin1String("name"))
            nameColumn = i;
        else if (info->columnName(i) == QLatin1String("notnull"))
            notNullColumn = i;
    }
    // Both lists start full and lose what the table already has. What remains are the members that
    // need a column and the keys that are not yet marked NOT NULL.
    QStringList missing = memberNames();
    QStringList newUniqueKeys = m_uniqueKeys;
    QStringList existingUniqueColumns;
    do {
        bool ok = false;
        const QString column = info->columnText(nameColumn, &ok);
        const bool notNull = info->columnInt(notNullColumn, &ok) != 0;
        const int cut = column.indexOf(tagSeparator());
        const QString member = cut < 0 ? column : column.left(cut);
        const QString tag = cut < 0 ? QString() : column.mid(cut + tagSeparator().size());
        // A changed type is only reported. If member x turns from LONGLONG to STRING, the old
        // column still counts as x, so no x_h_STRING is added.
        if (missing.removeOne(member) && typeFromTag(tag) != memberType(member)) {
            std::printf("Error %s data mismatch for variable %s got %s type from table\n",
                        latin1(m_className).constData(), latin1(member).constData(), latin1(tag).constData());
            std::fflush(stdout);
        }
        if (notNull) {
            newUniqueKeys.removeOne(member);
            existingUniqueColumns.append(column);
        }
    } while (info->next());
    connection->finalize(&info);

    // New columns get no default: rows written before keep NULL there, and the
    // loader leaves NULL cells alone, so those members keep the class defaults.
    // SQLite cannot add a NOT NULL column without a default to a table with
    // rows, and one shared default would break the unique index: a new unique
    // key then comes as a plain column (NULLs never clash in a unique index).
    const bool holdsRows = tableHoldsRows(connection, m_className);
    for (const QString &member : qAsConst(missing)) {
        const QVariant value = memberValue(member);
        const QString column = columnName(member, value);
        if (column.isEmpty())
            continue;
        QString type = sqlColumnType(member, value);
        // Cuts the 9 characters of " NOT NULL", so "INTEGER NOT NULL" becomes "INTEGER".
        if (holdsRows && type.endsWith(QLatin1String(" NOT NULL")))
            type.chop(int(qstrlen(" NOT NULL")));
        const QString alter = QStringLiteral("ALTER TABLE ") + m_className + QStringLiteral(" ADD COLUMN ") + column +
                              QLatin1Char(' ') + type;
        // The 1 makes createTable roll back, which also removes columns added earlier in this
        // loop.
        if (!execute(connection, alter, false))
            return 1;
    }
    // No new key means the present index still covers the right columns. A key added as a plain
    // column lacks the NOT NULL flag, so it counts as new on each later run and the index is
    // rebuilt.
    if (newUniqueKeys.isEmpty())
        return 2;
    // The old index must go first, or IF NOT EXISTS below would keep it with its old columns.
    if (!execute(connection, QStringLiteral("DROP INDEX IF EXISTS %1_index").arg(m_className), false))
        return 1;
    QString index = QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS %1_index ON %2 (").arg(m_className, m_className);
    for (const QString &key : qAsConst(newUniqueKeys)) {
        const QString column = columnName(key);
        if (!column.isEmpty())
            index += column + QLatin1Char(',');
    }
    // These names come from the table with their tags and are used as they are. A new key b and an
    // existing key a, both strings, give (b_h_STRING,a_h_STRING).
    for (const QString &column : qAsConst(existingUniqueColumns))
        index += column + QLatin1Char(',');
    if (index.endsWith(QLatin1Char(',')))
        index.chop(1);
    index += QLatin1Char(')');
    // Creating the index fails when existing rows already hold the same key combination, and the
    // upgrade then returns 1.
    return execute(connection, index, false) ? 2 : 1;
}

// The result also contains the link tables and SQLite's own sqlite_sequence, which AUTOINCREMENT
// creates. A failed query gives an empty list, just like a database without tables.
QStringList CHIntent::tableNames()
{
    QStringList names;
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    CDBStatement *statement =
        connection->prepare(QStringLiteral("SELECT Name FROM sqlite_master WHERE type = '%1'").arg(QStringLiteral("table")));
    if (!statement) {
        pool.release(connection, true);
        return names;
    }
    if (!statement->step()) {
        statement->printError(QStringLiteral("sqlite_master"));
    } else if (statement->columnCount() > 0) {
        int column = 0;
        for (int i = 0; i < statement->columnCount(); ++i)
            if (statement->columnName(i).compare(QLatin1String("name"), Qt::CaseInsensitive) == 0)
                column = i;
        do {
            bool ok = false;
            names.append(statement->columnText(column, &ok));
        } while (statement->next());
    }
    connection->finalize(&statement);
    pool.release(connection);
    return names;
}

// Tables are dropped one by one without a common transaction, so those before a failure stay
// dropped and the later ones are still tried. A name that does not exist makes the result false;
// an empty list gives true.
bool CHIntent::dropTables(const QStringList &tables)
{
    bool allDropped = true;
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    for (const QString &table : tables) {
        DBConnectionPtr connection = pool.acquire();
        CDBStatement *statement = connection->prepare(QStringLiteral("DROP TABLE %1").arg(table));
        if (!statement) {
            allDropped = false;
        } else {
            if (!statement->step()) {
                statement->printError(table);
                allDropped = false;
            }
            connection->finalize(&statement);
        }
        pool.release(connection);
    }
    return allDropped;
}

// Appends entries such as Foo.bar to out without clearing it, so calls for several classes can
// share one list. On failure out is left unchanged.
bool CHIntent::qualifiedMemberNames(const QString &className, QStringList &out)
{
    HSharedPtr proto = prototype(className);
    if (!proto) {
        std::printf("Class %s not registered or doesn't exist\n", latin1(className).constData());
        std::fflush(stdout);
        return false;
    }
    if (!proto->isActiveRecord()) {
        std::printf("Class %s is not an active record enabled class\n", latin1(className).constData());
        std::fflush(stdout);
        return false;
    }
    for (const QString &member : proto->memberNames())
        out.append(className + QLatin1Char('.') + member);
    return true;
}

void CHIntent::dumpRegistry()
{
    for (const QString &name : registeredClassNames()) {
        // Prints the registered name beside the name the prototype reports, so a difference
        // between them shows up. A missing prototype appears as an empty pair of quotes.
        HSharedPtr proto = prototype(name);
        qDebug().noquote() << QLatin1Char('"') + name + QLatin1Char('"') << "="
                           << QLatin1Char('"') + (proto ? proto->className() : QString()) + QLatin1Char('"');
    }
}
