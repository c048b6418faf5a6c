// Row insert, update and load of stored records, with child synchronisation.
#include "chintent.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "recordstorage.h"

#include <QScopedPointer>
#include <sqlite3.h>

using recordstorage::IdTracker;
using recordstorage::listSeparator;
using recordstorage::literal;
using recordstorage::tagSeparator;

namespace {

const QString kId = QStringLiteral("h_id");

// Yields the same text that fetchChildren returns as a link's value, so updateRow can look up a
// held child by id and key together. Class Foo held in member bar gives Foo_h_bar.
QString linkKey(const QString &childClass, const QString &memberName)
{
    return (childClass + tagSeparator() + memberName).trimmed();
}

// Members in statement order: the n-th one is bound to the placeholder ?n,
// so two member names can never share a parameter.
bool bindInOrder(CHIntent &record, const QStringList &members, CDBStatement *statement)
{
    // Statement parameters count from 1, so list position i goes to i + 1. The values are read
    // from the record at this moment, so members meant for the row must be set before this runs.
    for (int i = 0; i < members.size(); ++i)
        if (!record.bindMember(members.at(i), i + 1, statement, record.memberValue(members.at(i))))
            return false;
    return true;
}

// A row write that may own its transaction. A failure finalizes the statement
// and, when the transaction is owned, rolls it back and takes back the row ids
// handed out meanwhile.
class RowWrite
{
public:
    // The tracker doubles as the ownership flag: it exists only when this write opens the
    // transaction, and begin, fail and commit all test it.
    RowWrite(CHIntent &record, const QSharedPointer<CDBConnection> &connection, bool ownTransaction)
        : m_record(record), m_connection(connection), m_tracker(ownTransaction ? new IdTracker : nullptr)
    {
    }

    // SQLite does not nest BEGIN, so a write inside a running transaction skips it and reports
    // success.
    bool begin() { return !m_tracker || m_record.transaction(m_connection, true); }

    // Returns 0, the failure result of insertRow and updateRow, so they can return this call
    // directly. They must leave at once, because the pointer is passed by value and their own copy
    // still points to the finalized statement.
    int fail(CDBStatement *statement)
    {
        if (statement) {
            statement->printError(m_record.className());
            m_connection->finalize(&statement);
        }
        if (m_tracker) {
            m_record.rollback(m_connection);
            m_tracker->rollBack();
        }
        return 0;
    }

    bool commit()
    {
        if (!m_tracker || recordstorage::commitOrRollback(m_record, m_connection))
            return true;
        m_tracker->rollBack();
        return false;
    }

private:
    CHIntent &m_record;
    QSharedPointer<CDBConnection> m_connection;
    QScopedPointer<IdTracker> m_tracker;
};

} // namespace

// The runtime type of the value picks the stored form: 64-bit integers and doubles are bound as
// numbers, the other supported types as text. Any other type returns false, which makes the whole
// row write fail.
bool CHIntent::bindMember(const QString &name, int index, CDBStatement *statement, const QVariant &value)
{
    if (!statement)
        return false;
    const int type = value.userType();
    if (type == QMetaType::LongLong)
        return statement->bindInt64(index, value.toLongLong());
    if (type == QMetaType::Double)
        return statement->bindDouble(index, value.toDouble());
    QString text;
    if (type == QMetaType::Bool) {
        text = value.toBool() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
    } else if (type == QMetaType::QString) {
        text = value.toString();
    } else if (type == QMetaType::QStringList) {
        text = value.toStringList().join(listSeparator());
    } else if (type == intListTypeId()) {
        QStringList parts;
        // The values 3 and -1 become "3", the separator and "-1". An empty list gives an empty
        // text.
        for (qint64 v : value.value<IntList>())
            parts.append(QString::number(v));
        text = parts.join(listSeparator());
    } else if (type == doubleListTypeId()) {
        QStringList parts;
        for (double v : value.value<DoubleList>())
            parts.append(numberText(v));
        text = parts.join(listSeparator());
    } else if (type == boolListTypeId()) {
        QStringList parts;
        for (bool v : value.value<BoolList>())
            parts.append(v ? QStringLiteral("1") : QStringLiteral("0"));
        text = parts.join(listSeparator());
    } else if (type == hSharedPtrTypeId()) {
        // Only the class name goes into the column. On loading it is enough to create a blank
        // child, whose row id then comes from the link table.
        const HSharedPtr held = value.value<HSharedPtr>();
        text = held ? held->className() : QString();
    } else if (type == hIntentListTypeId()) {
        // The cell names just the class of the first element. Loading ignores this text and
        // rebuilds the list from the links.
        const HIntentList list = value.value<HIntentList>();
        if (listSize(name) > 0 && !list.isEmpty() && list.first())
            text = list.first()->className();
    } else {
        return false;
    }
    return statement->bindText(index, text);
}

// Writes the row first and the children after it, because their link rows need the new id. An
// empty parentClass makes this the outermost write with its own transaction; otherwise it runs
// inside the caller's. Returns the new id, or 0 on failure.
int CHIntent::insertRow(QSharedPointer<CDBConnection> connection, int parentId, const QString &parentClass)
{
    RowWrite write(*this, connection, parentClass.isEmpty());
    if (!write.begin())
        return 0;
    // These members are columns too, so they are set before the loop below collects names and the
    // values are bound.
    setLongLong(QStringLiteral("attachable_id"), parentId);
    setString(QStringLiteral("attachable_type"), parentClass.isNull() ? QString(QLatin1String("")) : parentClass);
    setString(QStringLiteral("created_at"), timeStamp());
    setString(QStringLiteral("update_at"), timeStamp());

    QStringList bound, columns, values;
    for (auto it = members().constBegin(); it != members().constEnd(); ++it) {
        // Leaving the key out lets SQLite assign it through AUTOINCREMENT.
        if (it.key() == kId)
            continue;
        bound.append(it.key());
        columns.append(columnName(it.key(), it.value()));
        // The size is taken after the append, so the first member gets ?1 and the second ?2, in
        // step with bindInOrder.
        values.append(QStringLiteral("?%1").arg(bound.size()));
    }
    CDBStatement *statement = connection->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                                                      .arg(m_className, columns.join(QLatin1Char(',')),
                                                           values.join(QLatin1Char(','))));
    if (!statement)
        return write.fail(nullptr);
    if (!bindInOrder(*this, bound, statement) || !statement->step())
        return write.fail(statement);
    connection->finalize(&statement);

    // last_insert_rowid() belongs to the connection and changes with its next insert. It must be
    // read on this same connection before saveChild adds child and link rows.
    statement = connection->prepare(QStringLiteral("SELECT last_insert_rowid()"));
    if (!statement)
        return write.fail(nullptr);
    if (!statement->step())
        return write.fail(statement);
    bool ok = false;
    const int newId = statement->columnInt(0, &ok);
    connection->finalize(&statement);
    setLongLong(kId, newId);
    // Registered before the children are saved, so that a later failure among them also takes this
    // record's id back.
    IdTracker::handedOut(this);

    for (auto it = members().constBegin(); it != members().constEnd(); ++it) {
        const int type = it.value().userType();
        bool saved = true;
        // A null child makes saveChild return false and so fails the insert, whereas updateRow
        // skips null elements.
        if (type == hSharedPtrTypeId()) {
            saved = saveChild(connection, it.value().value<HSharedPtr>(), m_className, newId, it.key());
        } else if (type == hIntentListTypeId()) {
            const HIntentList list = it.value().value<HIntentList>();
            for (int i = 0; saved && i < list.size(); ++i)
                saved = saveChild(connection, list.at(i), m_className, newId, it.key());
        }
        if (!saved)
            return write.fail(nullptr);
    }
    return write.commit() ? newId : 0;
}

// Stores the child's own row, then adds the link row that ties it to the parent. It runs inside
// the caller's transaction, so on failure it only returns false and leaves the rollback to the
// owner.
bool CHIntent::saveChild(QSharedPointer<CDBConnection> connection, HSharedPtr child, const QString &parentClass,
                         int parentId, const QString &memberName)
{
    if (!child)
        return false;
    bool ok = false;
    const qint64 stored = child->getLongLong(kId, &ok);
    int childId = 0;
    // An id of -1 marks a record without a row yet. A child with another id, say 7, keeps its row,
    // which is updated and gets a new link.
    if (ok && stored == -1) {
        childId = child->insertRow(connection, parentId, parentClass);
        if (childId == 0)
            return false;
    } else {
        // insertRow sets these two itself, but updateRow does not, so an existing child is pointed
        // at its new parent here.
        child->setLongLong(QStringLiteral("attachable_id"), parentId);
        child->setString(QStringLiteral("attachable_type"), parentClass);
        childId = child->updateRow(connection, true, false);
    }
    if (childId <= 0)
        return false;
    // The link goes into the table of the parent's class. The arg overload with several strings
    // fills all places in one pass, so a %1 inside a value is not replaced again.
    return execute(connection,
                   QStringLiteral("INSERT INTO %1_polymorphic (parent_id,child_id,child_type,child_name) "
                                  "VALUES(%2,%3,%4,%5);")
                       .arg(parentClass, literal(parentId), literal(childId), literal(child->className()),
                            literal(memberName)),
                   false);
}

// Works in two directions: write false loads the row with h_id and its children into this record,
// write true stores the record and brings its children in line. Both return the id, or 0 on
// failure; ownTransaction matters only for writing.
int CHIntent::updateRow(QSharedPointer<CDBConnection> connection, bool write, bool ownTransaction)
{
    bool ok = false;
    const int id = getInt(kId, &ok);

    if (!write) {
        // The guard must stay in scope during the nested updateRow calls below, so that they find
        // this row on the path.
        const recordstorage::LinkPath visit(m_className, id, "loaded");
        if (!visit.entered())
            return 0;
        CDBStatement *select =
            connection->prepare(QStringLiteral("SELECT * FROM %1 WHERE h_id_h_LONGLONG  = %2").arg(m_className, literal(id)));
        if (!select)
            return 0;
        if (!select->step()) {
            select->printError(QString(QLatin1String("")));
            connection->finalize(&select);
            return 0;
        }
        // A successful step without columns means that no row has this id.
        if (select->columnCount() == 0) {
            connection->finalize(&select);
            return 0;
        }
        do {
            for (int i = 0; i < select->columnCount(); ++i) {
                const QString column = select->columnName(i);
                // Column names are cut at the first separator, so a member name must not contain
                // it. In h_id_h_LONGLONG the cut is 4, giving member h_id and tag LONGLONG.
                const int cut = column.indexOf(tagSeparator());
                if (cut < 0)
                    continue;
                const QString member = column.left(cut);
                const QString tag = column.mid(cut + tagSeparator().size());
                // A NULL cell (a column added after the row was written) keeps
                // the member's class default.
                if (!hasMember(member) || select->columnType(i) == SQLITE_NULL)
                    continue;
                bool read = false;
                if (tag == QLatin1String("LONGLONG")) {
                    setLongLong(member, select->columnInt64(i, &read));
                } else if (tag == QLatin1String("HINTENT")) {
                    // The cell holds the class name written by bindMember. The new child is still
                    // blank; the link loop below gives it its id and loads it.
                    CHIntent *instance = createInstance(select->columnText(i, &read), false);
                    if (instance) {
                        setHIntent(member, instance, false);
                        delete instance;
                    }
                } else if (tag == QLatin1String("HINTENTLIST")) {
                    // Emptied first, so that loading a record again does not append the linked
                    // children to the old ones.
                    setHIntentList(member, HIntentList());
                } else if (tag == tag.trimmed().toUpper()) {
                    recordstorage::readPlainCell(*this, member, typeFromTag(tag), *select, i);
                }
            }
        } while (select->next());
        connection->finalize(&select);

        // The key is the child's row id and the value is class, separator and member. Child 7 of
        // class Foo in member bar arrives as 7 with Foo_h_bar.
        const QMultiMap<int, QString> links = fetchChildren(connection, QString(), m_className, id);
        for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
            const int cut = it.value().indexOf(tagSeparator());
            const QString childClass = it.value().left(cut);
            const QString member = it.value().mid(cut + tagSeparator().size());
            if (!hasMember(member))
                continue;
            // A link back up the path (or one too deep) is not followed.
            if (!recordstorage::LinkPath::canEnter(childClass, it.key(), "loaded"))
                continue;
            const int type = memberType(member);
            if (type == hSharedPtrTypeId()) {
                HSharedPtr held = child(member);
                if (held) {
                    held->setLongLong(kId, it.key());
                    held->updateRow(connection, false, false);
                }
            } else if (type == hIntentListTypeId()) {
                CHIntent *instance = createInstance(childClass, false);
                // An instance that reports another class than the link ends the load with 0.
                // Members read up to then keep their new values.
                if (!instance || instance->className() != childClass) {
                    delete instance;
                    return 0;
                }
                instance->setLongLong(kId, it.key());
                instance->updateRow(connection, false, false);
                appendHIntent(member, instance, false);
                delete instance;
            }
        }
        return id;
    }

    // The row being written must not be deleted as a stale child below itself.
    const recordstorage::LinkPath visit(m_className, id, "written");
    // Tested before BEGIN and before any statement, so nothing has to be undone here.
    if (!visit.entered())
        return 0;
    RowWrite rowWrite(*this, connection, ownTransaction);
    if (!rowWrite.begin())
        return 0;
    setString(QStringLiteral("update_at"), timeStamp());
    QStringList bound, assignments;
    for (auto it = members().constBegin(); it != members().constEnd(); ++it) {
        if (it.key() == QLatin1String("id"))
            continue;
        bound.append(it.key());
        assignments.append(columnName(it.key(), it.value()) + QStringLiteral("=?%1").arg(bound.size()));
    }
    QString sql = QStringLiteral("UPDATE %1 SET <replace> WHERE h_id_h_LONGLONG=%2").arg(m_className, literal(id));
    // The assignments are put in after arg has run, so a percent sign in them cannot be taken for
    // a placeholder.
    sql.replace(QLatin1String("<replace>"), assignments.join(QLatin1Char(',')));
    CDBStatement *statement = connection->prepare(sql);
    if (!statement)
        return rowWrite.fail(nullptr);
    if (!bindInOrder(*this, bound, statement) || !statement->step())
        return rowWrite.fail(statement);
    connection->finalize(&statement);

    for (auto it = members().constBegin(); it != members().constEnd(); ++it) {
        const int type = it.value().userType();
        // A single child becomes a list of one, so both kinds of member share the code below.
        HIntentList held;
        if (type == hSharedPtrTypeId())
            held.append(it.value().value<HSharedPtr>());
        else if (type == hIntentListTypeId())
            held = it.value().value<HIntentList>();
        else
            continue;
        const QString &member = it.key();
        // Starts as the links in the database and shrinks as held children are matched; the rest
        // is stale. With 4 and 5 stored, and 5 plus a new child held, 5 is updated, the new one is
        // inserted and 4 is deleted.
        QMultiMap<int, QString> stored = fetchChildren(connection, member, m_className, id);
        bool failed = false;
        for (const HSharedPtr &element : qAsConst(held)) {
            // A null element matches no link, so a child stored earlier for an emptied member
            // stays in the map and is deleted below.
            if (!element)
                continue;
            bool readable = false;
            const qint64 childId = element->getLongLong(kId, &readable);
            if (!readable)
                continue;
            const QString key = linkKey(element->className(), member);
            bool done = true;
            if (childId != -1 && stored.contains(static_cast<int>(childId), key)) {
                done = element->updateRow(connection, true, false) != 0;
                stored.remove(static_cast<int>(childId), key);
            } else {
                done = saveChild(connection, element, m_className, id, member);
            }
            failed = failed || !done;
        }
        for (auto link = stored.constBegin(); link != stored.constEnd(); ++link) {
            const int cut = link.value().indexOf(tagSeparator());
            const QString childClass = link.value().left(cut);
            if (!deleteStoredChild(connection, link.key(), childClass, member, id, m_className))
                failed = true;
        }
        // With an own transaction, one failed child undoes the whole update, including rows
        // already written for earlier members.
        if (failed && ownTransaction)
            return rowWrite.fail(nullptr);
    }
    return rowWrite.commit() ? id : 0;
}

// Changes only the list in memory, by editing a copy and storing it back. A removed child's row
// stays in the database until the next writing updateRow finds its link unmatched. Returns false
// for a bad index or a member that is not a list.
bool CHIntent::removeListItem(const QString &name, int index)
{
    const int type = memberType(name);
    // removeAt needs a valid index, so the range is checked once here for all list types.
    if (index < 0 || index >= listSize(name))
        return false;
    if (type == QMetaType::QStringList) {
        QStringList list = memberValue(name).toStringList();
        list.removeAt(index);
        return setStringList(name, list);
    }
    if (type == intListTypeId()) {
        IntList list = memberValue(name).value<IntList>();
        list.removeAt(index);
        return setIntList(name, list);
    }
    if (type == doubleListTypeId()) {
        DoubleList list = memberValue(name).value<DoubleList>();
        list.removeAt(index);
        return setDoubleList(name, list);
    }
    if (type == boolListTypeId()) {
        BoolList list = memberValue(name).value<BoolList>();
        list.removeAt(index);
        return setBoolList(name, list);
    }
    if (type == hIntentListTypeId()) {
        bool ok = false;
        HIntentList list = getHIntentList(name, &ok);
        list.removeAt(index);
        // Keep the remaining children themselves, not clones.
        putMember(name, QVariant::fromValue(list));
        return true;
    }
    return false;
}
