// Child records of stored records: link rows, the save check, cascading
// removal, and the identity members that tie a record to its row.
#include "chintent.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "recordstorage.h"

#include <cstdio>
#include <optional>
#include <typeinfo>

using recordstorage::literal;
using recordstorage::tagSeparator;

namespace {

// Returns the bytes by value, so a constData() pointer taken from the call inside a printf
// argument list stays valid until that printf has returned. Do not keep the pointer beyond the
// full expression.
QByteArray latin1(const QString &text)
{
    return text.toLatin1();
}

// Builds the value stored beside a child id in the link maps, for example "Address_h_home" for
// class Address and member home. removeRow takes entries out of its map by exact value, so both
// sides have to build the text here.
QString linkKey(const QString &childClass, const QString &memberName)
{
    return (childClass + tagSeparator() + memberName).trimmed();
}

// Reverses linkKey by cutting at the first separator: "Address_h_home" is cut at 7, giving
// "Address" and, from position 10, "home". A key without a separator is taken as a bare class name
// with an empty member.
void splitKey(const QString &key, QString *childClass, QString *memberName)
{
    const int cut = key.indexOf(tagSeparator());
    *childClass = cut < 0 ? key : key.left(cut);
    *memberName = cut < 0 ? QString() : key.mid(cut + tagSeparator().size());
}

// Targets the link table of the parent class. A link is matched by parent id, child id and child
// type but not by child_name, so if one parent links the same child under two members, both link
// rows go together.
QString deleteLinkSql(const QString &parentClass, int parentId, int childId, const QString &childClass)
{
    // The multi-argument arg() fills the placeholders in one pass, so a percent sign inside a
    // class name or literal is not taken for a further placeholder.
    return QStringLiteral("DELETE FROM %1_polymorphic WHERE parent_id=%2 AND child_id=%3 AND child_type=%4")
        .arg(parentClass, literal(parentId), literal(childId), literal(childClass));
}

// Gives -1 when h_id cannot be read. Callers treat ids of 0 and below as "has no row", so a record
// without the member and one not stored yet take the same path.
int rowIdOf(const CHIntent &record)
{
    bool ok = false;
    const int id = record.getInt(QStringLiteral("h_id"), &ok);
    return ok ? id : -1;
}

} // namespace

// Reads the link rows of one parent into a map from child id to linkKey(class, member). It is a
// multimap because children of different classes can share an id, and one child can hang under
// several members. An empty childName asks for the links of the whole row; otherwise the rows are
// narrowed to that member. Failures and "no children" both come back as an empty map, so callers
// cannot tell them apart.
QMultiMap<int, QString> CHIntent::fetchChildren(QSharedPointer<CDBConnection> connection, const QString &childName,
                                                const QString &className, int parentId)
{
    QMultiMap<int, QString> links;
    if (!connection || className.isEmpty() || parentId <= 0)
        return links;
    const QString sql =
        childName.isEmpty()
            ? QStringLiteral("SELECT child_id , child_type, child_name FROM  %1_polymorphic WHERE parent_id=%2")
                  .arg(className, literal(parentId))
            : QStringLiteral(
                  "SELECT child_id , child_type , child_name FROM  %1_polymorphic WHERE parent_id=%2 AND child_name=%3")
                  .arg(className, literal(parentId), literal(childName));
    CDBStatement *statement = connection->prepare(sql);
    if (!statement)
        return links;
    if (!statement->step()) {
        statement->printError(m_className);
        connection->finalize(&statement);
        return links;
    }
    if (statement->columnCount() == 0) {
        connection->finalize(&statement);
        return links;
    }
    // Columns are located by name, not by position. Whatever is neither child_id nor child_type is
    // taken as the name column, so adding a fourth column to the select would disturb nameColumn.
    int idColumn = -1, typeColumn = -1, nameColumn = -1;
    for (int i = 0; i < statement->columnCount(); ++i) {
        const QString column = statement->columnName(i);
        if (column == QLatin1String("child_id"))
            idColumn = i;
        else if (column == QLatin1String("child_type"))
            typeColumn = i;
        else
            nameColumn = i;
    }
    // step() has already fetched the first row, so the body has to run before next() is called.
    // The continue statements below jump to the loop condition and therefore still advance to the
    // next row.
    do {
        bool ok = false;
        const int childId = statement->columnInt(idColumn, &ok);
        const QString childType = statement->columnText(typeColumn, &ok);
        const QString member = statement->columnText(nameColumn, &ok);
        if (childId == 0 || childType.isEmpty() || member.isEmpty())
            continue;
        // The child type names a table in later statements; a name that is no
        // registered class came from elsewhere and is never put into SQL.
        if (!recordstorage::isUsableTableName(childType, QStringLiteral("link of %1 row %2").arg(className).arg(parentId)))
            continue;
        links.insert(childId, linkKey(childType, member));
    } while (statement->next());
    connection->finalize(&statement);
    return links;
}

// Compares the record with the registered prototype of its class before a save: the class name,
// the number of members, then the members by name, going down into held records. The first
// mismatch that is found ends the check with false.
bool CHIntent::validateForSave()
{
    if (!isClassRegistered(m_className)) {
        std::printf("Save failed : class %s is not registered with CHIntent\n", latin1(m_className).constData());
        std::fflush(stdout);
        return false;
    }
    HSharedPtr proto = prototype(m_className);
    // A differing class name is refused here just when both sides agree on being active records or
    // not; if they disagree on that, the check goes on to the members.
    if (proto->className() != m_className && proto->isActiveRecord() == isActiveRecord()) {
        std::printf("Save failed : Original class name %s is different from the registered class name %s\n",
                    latin1(proto->className()).constData(), latin1(m_className).constData());
        std::fflush(stdout);
        return false;
    }
    const QStringList protoMembers = proto->memberNames();
    // Works as a checklist: names known to the prototype are struck off in the loop below, and
    // what remains at the end is unknown to the registered class.
    QStringList ownMembers = memberNames();
    if (!protoMembers.isEmpty() && protoMembers.size() != ownMembers.size()) {
        const QString text = QStringLiteral("Save failed : Original registered members list:\n %1 \n Current saveing "
                                            "members list: \n %2 \n")
                                 .arg(protoMembers.join(QLatin1Char('\n')), ownMembers.join(QLatin1Char('\n')));
        std::printf("%s", latin1(text).constData());
        std::fflush(stdout);
        return false;
    }
    for (const QString &name : protoMembers) {
        if (!hasMember(name)) {
            if (proto->memberType(name) != 0) {
                std::printf("Save failed : %s registered member %s type is different from the saving member type\n",
                            latin1(m_className).constData(), latin1(name).constData());
                std::fflush(stdout);
                return false;
            }
        } else if (memberType(name) == hSharedPtrTypeId()) {
            // An empty child pointer is acceptable. A held record is checked against the prototype
            // of its own class, and its failure fails this record too.
            HSharedPtr held = child(name);
            if (held && !held->validateForSave())
                return false;
        } else if (memberType(name) == hIntentListTypeId()) {
            bool ok = false;
            const HIntentList list = getHIntentList(name, &ok);
            const CHIntent *first = list.isEmpty() ? nullptr : list.first().data();
            for (int i = 0; i < list.size(); ++i) {
                const CHIntent *element = list.at(i).data();
                if (!element || const_cast<CHIntent *>(element)->validateForSave())
                    continue;
                const std::type_info &elementType = typeid(*element);
                if (!first || elementType != typeid(*first)) {
                    std::printf("Save failed : HIntent array %s has mismatched objects. Array start with = %s got "
                                "one %s at index %d\n",
                                latin1(name).constData(), first ? typeid(*first).name() : "null",
                                elementType.name(), i);
                    std::fflush(stdout);
                    return false;
                }
            }
        }
        ownMembers.removeOne(name);
    }
    // Leftover names mean that the record has members the prototype lacks. With a prototype that
    // has no members the loop does not run, so just a record without members passes.
    return ownMembers.isEmpty();
}

// Removes this record's row together with its children, working from two sources: the records held
// in memory and the link rows in the database. The outermost call opens and ends the transaction;
// recursive calls pass false and work inside it. A record without a positive h_id has no row of
// its own to delete, but its held children are still visited.
bool CHIntent::removeRow(QSharedPointer<CDBConnection> connection, bool outermost)
{
    if (outermost && !transaction(connection, true))
        return false;
    const int id = rowIdOf(*this);
    // Stored children that link back to this row are not deleted below it;
    // met again below itself, the row is left to the level that holds it.
    std::optional<recordstorage::LinkPath> visit;
    if (id > 0) {
        // The path entry lives until this function returns, so it covers the whole descent through
        // the children. The optional stays empty for records without a row, which have no class
        // and id pair to be recognised by.
        visit.emplace(m_className, id, "removed");
        if (!visit->entered()) {
            if (outermost)
                rollback(connection);
            // Meeting a row again further down counts as success, because the level that already
            // holds it deletes it. A refusal that is not a cycle is a failure, and so is a refusal
            // at the outermost call.
            return visit->cycle() && !outermost;
        }
    }
    // Starts as the full set of stored links and shrinks as held children are removed. With stored
    // links to children 3 and 5 and just 3 held in memory, 3 is removed through its object and 5
    // remains for deleteStoredChild.
    QMultiMap<int, QString> stale;
    if (id > 0)
        stale = fetchChildren(connection, QString(), m_className, id);

    auto removeHeld = [&](const HSharedPtr &held, const QString &member) {
        if (!held)
            return true;
        // Read before the removal, because the child's removeRow calls addStandardMembers on the
        // child when it finishes, and the id is still needed to strike the link from stale. Null
        // children and children without a row count as done.
        const int childId = rowIdOf(*held);
        if (childId <= 0)
            return true;
        if (!held->removeRow(connection, false))
            return false;
        stale.remove(childId, linkKey(held->className(), member));
        return true;
    };

    for (auto it = members().constBegin(); it != members().constEnd(); ++it) {
        bool ok = true;
        const int type = it.value().userType();
        if (type == hSharedPtrTypeId()) {
            ok = removeHeld(it.value().value<HSharedPtr>(), it.key());
        } else if (type == hIntentListTypeId()) {
            for (const HSharedPtr &element : it.value().value<HIntentList>())
                if (!(ok = removeHeld(element, it.key())))
                    break;
        }
        if (!ok) {
            rollback(connection);
            return false;
        }
    }

    // What is left are links whose child is stored but no longer held by this record. There is no
    // object to call removeRow on, so these are deleted by class and id alone.
    for (auto it = stale.constBegin(); it != stale.constEnd(); ++it) {
        QString childClass, member;
        splitKey(it.value(), &childClass, &member);
        if (!deleteStoredChild(connection, it.key(), childClass, member, id, m_className) && outermost) {
            rollback(connection);
            return false;
        }
    }

    // The link from the parent is deleted first, then this row's own links to children, then the
    // row itself. A parent class name read from the record is checked before it becomes part of a
    // table name.
    if (id > 0) {
        bool ok = false;
        const QString parentClass = getString(QStringLiteral("attachable_type"), &ok);
        const int parentId = getInt(QStringLiteral("attachable_id"), &ok);
        if (!parentClass.isEmpty() && parentId != -1 &&
            recordstorage::isUsableTableName(parentClass, QStringLiteral("parent link of %1 row %2").arg(m_className).arg(id)) &&
            !execute(connection, deleteLinkSql(parentClass, parentId, id, m_className), outermost))
            return false;
        // Clears by parent id alone, so link rows of children that were removed through their
        // objects, and thus taken out of stale, go here as well.
        if (!execute(connection, QStringLiteral("DELETE FROM %1_polymorphic WHERE parent_id=%2").arg(m_className, literal(id)),
                     outermost))
            return false;
        if (!execute(connection, QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=%2").arg(m_className, literal(id)),
                     outermost))
            return false;
    }
    addStandardMembers();
    if (outermost)
        return recordstorage::commitOrRollback(*this, connection);
    return true;
}

// Deletes a child known just from its link row, depth first: its own children, then its row, then
// the link from its parent. It opens no transaction itself and relies on the one its callers
// started. The member name plays no part, since deleteLinkSql does not filter by it.
bool CHIntent::deleteStoredChild(QSharedPointer<CDBConnection> connection, int childId, const QString &childClass,
                                 const QString &memberName, int parentId, const QString &parentClass)
{
    Q_UNUSED(memberName);
    if (!recordstorage::isUsableTableName(childClass, QStringLiteral("stored child %1").arg(childId)))
        return false;
    const recordstorage::LinkPath visit(childClass, childId, "deleted");
    if (!visit.entered()) {
        // A link back up the path: the row goes at the level that holds it,
        // only this link row here. A chain too deep fails the removal.
        if (!visit.cycle())
            return false;
        return execute(connection, deleteLinkSql(parentClass, parentId, childId, childClass), false);
    }
    const QMultiMap<int, QString> grandChildren = fetchChildren(connection, QString(), childClass, childId);
    for (auto it = grandChildren.constBegin(); it != grandChildren.constEnd(); ++it) {
        QString grandClass, member;
        splitKey(it.value(), &grandClass, &member);
        // The child becomes the parent one level down, so the recursive call ends by deleting the
        // link row in this child's own link table. That is why no separate statement clears that
        // table here.
        if (!deleteStoredChild(connection, it.key(), grandClass, member, childId, childClass))
            return false;
    }
    if (!execute(connection, QStringLiteral("DELETE  FROM %1 WHERE h_id_h_LONGLONG=%2").arg(childClass, literal(childId)),
                 false))
        return false;
    return execute(connection, deleteLinkSql(parentClass, parentId, childId, childClass), false);
}

// Runs a select that yields row ids and deletes the found rows with their stored children, in one
// transaction. It works on database rows, not on this object, which supplies the class name and
// the helper methods.
bool CHIntent::deleteSelectedRows(QSharedPointer<CDBConnection> connection, const QString &selectSql)
{
    if (!connection)
        return false;
    CDBStatement *select = connection->prepare(selectSql);
    if (!select)
        return false;
    if (!select->step()) {
        select->printError(QString(QLatin1String("")));
        connection->finalize(&select);
        return false;
    }
    // A select that finds nothing returns false and stops before a transaction is opened, so there
    // is none to end on this path.
    if (select->columnCount() == 0) {
        connection->finalize(&select);
        return false;
    }
    if (!transaction(connection, true)) {
        connection->finalize(&select);
        return false;
    }
    do {
        int id = 0, parentId = -1;
        QString parentClass;
        // Columns are recognised by a part of their name, so the parent columns may be absent;
        // then parentClass stays empty and no parent link is deleted. "attachable_id_h_LONGLONG"
        // does not contain "h_id", so the first test does not catch it.
        for (int i = 0; i < select->columnCount(); ++i) {
            const QString column = select->columnName(i);
            bool ok = false;
            if (column.contains(QLatin1String("h_id")))
                id = select->columnInt(i, &ok);
            else if (column.contains(QLatin1String("attachable_id")))
                parentId = select->columnInt(i, &ok);
            else if (column.contains(QLatin1String("attachable_type")))
                parentClass = select->columnText(i, &ok);
        }
        if (id <= 0)
            continue;
        // Puts the selected row on the path for this turn of the loop, so a descendant that links
        // back to it is seen as a cycle and loses just its link row in deleteStoredChild.
        const recordstorage::LinkPath visit(m_className, id, "deleted");
        const QMultiMap<int, QString> links = fetchChildren(connection, QString(), m_className, id);
        for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
            QString childClass, member;
            splitKey(it.value(), &childClass, &member);
            if (!deleteStoredChild(connection, it.key(), childClass, member, id, m_className)) {
                rollback(connection);
                connection->finalize(&select);
                return false;
            }
        }
        bool ok = true;
        if (!parentClass.isEmpty() && parentId != -1 &&
            recordstorage::isUsableTableName(parentClass, QStringLiteral("parent link of %1 row %2").arg(m_className).arg(id)))
            ok = execute(connection, deleteLinkSql(parentClass, parentId, id, m_className), true);
        // The chained && skips the remaining deletes once one has failed, so the row itself is
        // deleted last, after its link rows.
        ok = ok && execute(connection,
                           QStringLiteral("DELETE FROM %1_polymorphic WHERE parent_id=%2").arg(m_className, literal(id)),
                           true);
        ok = ok && execute(connection,
                           QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=%2").arg(m_className, literal(id)), true);
        if (!ok) {
            connection->finalize(&select);
            return false;
        }
    } while (select->next());
    // The select is finalized before the commit, so this function has no statement of its own open
    // when the transaction ends.
    connection->finalize(&select);
    return recordstorage::commitOrRollback(*this, connection);
}

// Runs the deletion on a pooled connection. An empty select is refused, which matters because the
// statement builders return an empty string for conditions they reject: a rejected condition
// removes nothing.
bool CHIntent::removeSelected(HSharedPtr prototype, const QString &selectSql)
{
    if (!prototype || selectSql.isEmpty())
        return false;
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    if (!connection || !connection->isOpen())
        return false;
    const bool result = prototype->deleteSelectedRows(connection, selectSql);
    pool.release(connection);
    return result;
}

// The class must be registered because its name goes into the SQL text as a table name.
bool CHIntent::removeAll(const QString &className)
{
    if (!isClassRegistered(className))
        return false;
    HSharedPtr proto = prototype(className);
    return removeSelected(proto, QStringLiteral("SELECT h_id_h_LONGLONG FROM %1").arg(className));
}

// Walks down through held records and lists, handling children before the record that holds them.
// The given record is included, not just its children.
void CHIntent::resetChildIdentities(CHIntent *record)
{
    if (!record)
        return;
    for (auto it = record->members().constBegin(); it != record->members().constEnd(); ++it) {
        const int type = it.value().userType();
        if (type == hSharedPtrTypeId()) {
            HSharedPtr held = it.value().value<HSharedPtr>();
            if (held)
                resetChildIdentities(held.data());
        } else if (type == hIntentListTypeId()) {
            for (const HSharedPtr &element : it.value().value<HIntentList>())
                if (element)
                    resetChildIdentities(element.data());
        }
    }
    // Runs after the loop, so the member map is not touched while it is being iterated.
    if (record->isActiveRecord())
        record->addStandardMembers();
}

bool CHIntent::copyMembersTo(CHIntent *target, const QStringList &excluded) const
{
    return copyMembers(this, target, excluded);
}

// Copies members one by one through the typed setter for their stored type. Standard members are
// left out, so the target keeps its own identity, as are names containing "__attr" and the
// excluded ones. A type without a branch is passed over. The result is true once at least one
// setter succeeds, so it does not promise a complete copy.
bool CHIntent::copyMembers(const CHIntent *source, CHIntent *target, const QStringList &excluded)
{
    if (!source || !target)
        return false;
    bool copied = false;
    for (auto it = source->members().constBegin(); it != source->members().constEnd(); ++it) {
        const QString &name = it.key();
        if (isStandardMember(name) || name.contains(QLatin1String("__attr")) || excluded.contains(name))
            continue;
        const QVariant &value = it.value();
        const int type = value.userType();
        bool ok = false;
        if (type == QMetaType::LongLong)
            ok = target->setLongLong(name, value.toLongLong());
        else if (type == QMetaType::Bool)
            ok = target->setBool(name, value.toBool());
        else if (type == QMetaType::Double)
            ok = target->setDouble(name, value.toDouble());
        else if (type == QMetaType::QString)
            ok = target->setString(name, value.toString());
        else if (type == QMetaType::QStringList)
            ok = target->setStringList(name, value.toStringList());
        else if (type == intListTypeId())
            ok = target->setIntList(name, value.value<IntList>());
        else if (type == doubleListTypeId())
            ok = target->setDoubleList(name, value.value<DoubleList>());
        else if (type == boolListTypeId())
            ok = target->setBoolList(name, value.value<BoolList>());
        else if (type == hSharedPtrTypeId())
            ok = target->setHIntent(name, value.value<HSharedPtr>(), true);
        else if (type == hIntentListTypeId())
            ok = target->setHIntentList(name, value.value<HIntentList>(), true);
        copied = copied || ok;
    }
    return copied;
}

// The ok flag is dropped, so callers have to test the pointer, as validateForSave does.
HSharedPtr CHIntent::child(const QString &name) const
{
    bool ok = false;
    return getHIntent(name, &ok);
}
