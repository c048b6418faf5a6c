// Table copy between record databases: reading rows (with their child rows)
// into records shaped after a table, and writing records with their link rows.
//
// Names read from a database never reach SQL text unchecked: table names must
// be registered record classes and plain identifiers, column and link names
// plain identifiers, and every value is bound.
#include "migrationsequence.h"

#include <QLocale>
#include <QRegularExpression>

#include "global/cglobal.h"
#include "hintent/dbconnection.h"
#include "hintent/dbconnectionpool.h"
#include "hintent/dbstatement.h"
#include "hintent/recordstorage.h"
#include "global/logger.h"

namespace {

// Serves both as the SQL table name and as the class name put on the schema built from that table.
const char *const kControllerDetailsTable = "CVEKAroDetails";
// A stored column is named member, separator, tag: member h_id of type LONGLONG becomes
// h_id_h_LONGLONG. Reading splits on this text and columnName joins with it.
const QString &kColumnSeparator = recordstorage::tagSeparator();
// Joins the elements of a list member into the one text cell that holds the whole list.
const QString &kListSeparator = recordstorage::listSeparator();

// Callers also use this when the connection is null, the name is refused or the first step fails,
// so the message alone does not prove that the table is absent.
void logMissingTable(const QString &table)
{
    VEK_LOG(LOG_ERROR, QStringLiteral("ERROR :: Table %1 does not exist.").arg(table));
}

} // namespace

bool CMigrationSequence::isPlainIdentifier(const QString &name)
{
    return recordstorage::isPlainIdentifier(name);
}

// SQL cannot bind a table name as a value, so each method here that puts a table name into a
// statement calls this first.
bool CMigrationSequence::isAllowedTable(const QString &name)
{
    return isPlainIdentifier(name) && !name.contains(kColumnSeparator) && CHIntent::isClassRegistered(name);
}

// The match is exact, including case. Unknown text gives TagNone, which callers treat as "no such
// member".
CMigrationSequence::TypeTag CMigrationSequence::tagFromText(const QString &tag)
{
    static const QHash<QString, TypeTag> tags = {
        {QStringLiteral("LONGLONG"), TagLongLong},       {QStringLiteral("BOOL"), TagBool},
        {QStringLiteral("DOUBLE"), TagDouble},           {QStringLiteral("STRING"), TagString},
        {QStringLiteral("HINTENT"), TagHIntent},         {QStringLiteral("STRINGLIST"), TagStringList},
        {QStringLiteral("INTLIST"), TagIntList},         {QStringLiteral("DOUBLELIST"), TagDoubleList},
        {QStringLiteral("BOOLLIST"), TagBoolList},       {QStringLiteral("HINTENTLIST"), TagHIntentList},
    };
    return tags.value(tag, TagNone);
}

// The metatype ids of the record and number list types are held in fields rather than constants,
// which rules out a switch. A null record, a missing member and an unsupported type all give
// TagNone.
CMigrationSequence::TypeTag CMigrationSequence::tagOfMember(const HSharedPtr &record, const QString &member) const
{
    if (!record || !record->hasMember(member))
        return TagNone;
    const int type = record->memberType(member);
    if (type == QMetaType::LongLong)
        return TagLongLong;
    if (type == QMetaType::Bool)
        return TagBool;
    if (type == QMetaType::Double)
        return TagDouble;
    if (type == QMetaType::QString)
        return TagString;
    if (type == m_typeHSharedPtr)
        return TagHIntent;
    if (type == QMetaType::QStringList)
        return TagStringList;
    if (type == m_typeIntList)
        return TagIntList;
    if (type == m_typeDoubleList)
        return TagDoubleList;
    if (type == m_typeBoolList)
        return TagBoolList;
    if (type == m_typeHIntentList)
        return TagHIntentList;
    return TagNone;
}

QString CMigrationSequence::columnName(const HSharedPtr &record, const QString &member) const
{
    // Indexed by TypeTag, so the order must follow the enum: TagBool is 2 and names[2] is BOOL. A
    // tag added to the enum needs its text at the same position here and an entry in tagFromText.
    static const char *const names[] = {"",           "LONGLONG", "BOOL",       "DOUBLE",   "STRING",     "HINTENT",
                                        "STRINGLIST", "INTLIST",  "DOUBLELIST", "BOOLLIST", "HINTENTLIST"};
    const TypeTag tag = tagOfMember(record, member);
    // The empty name tells insertRecord that the member cannot be stored, and it then gives up the
    // whole record.
    if (tag == TagNone)
        return QString();
    return member + kColumnSeparator + QLatin1String(names[tag]);
}

// ---- statement helpers ----

bool CMigrationSequence::beginOrCommitTransaction(const Connection &connection, bool begin)
{
    // No rollback is requested on failure. insertRecord checks the result and, after a failed
    // COMMIT, rolls back itself.
    return executeStatement(connection, begin ? QStringLiteral("BEGIN") : QStringLiteral("COMMIT"), false);
}

bool CMigrationSequence::rollbackTransaction(const Connection &connection)
{
    return executeStatement(connection, QStringLiteral("ROLLBACK"), false);
}

bool CMigrationSequence::executeStatement(const Connection &connection, const QString &sql, bool rollbackOnFailure)
{
    return recordstorage::execute(connection, sql, rollbackOnFailure, QString());
}

// ---- reading ----

bool CMigrationSequence::readControllerDetailsTable(HIntentList &records)
{
    // Rows are appended to the list passed in. Children are attached only if the schema of their
    // class is already cached, so cacheTableSchema has to run for the child tables before this
    // call.
    const QString table = QString::fromLatin1(kControllerDetailsTable);
    DBConnectionPtr connection = CDBConnectionPool::instance().acquire();
    HSharedPtr schema = buildTableSchema(table, connection);
    if (schema) {
        // buildTableSchema leaves the class name unset. Clones of the schema are later asked for
        // it, and insertRecord uses the answer as the table to write to.
        schema->setClassName(table);
        readTable(table, schema, connection, records);
        m_schemaCache.insert(table, schema);
    }
    CDBConnectionPool::instance().release(connection);
    return true;
}

// A failure leaves the cache as it was, and a success replaces an earlier entry. The key is the
// class name alone, without the connection, so one entry serves whichever database is read or
// written next.
bool CMigrationSequence::cacheTableSchema(const QString &table, const Connection &connection)
{
    HSharedPtr schema = buildTableSchema(table, connection);
    if (!schema)
        return false;
    schema->setClassName(table);
    m_schemaCache.insert(table, schema);
    return true;
}

// The value matters less than its type: tagOfMember later derives the tag from the type stored
// here. TagNone adds nothing and returns false.
bool CMigrationSequence::addEmptyMember(CHIntent &schema, const QString &member, TypeTag tag)
{
    switch (tag) {
    case TagLongLong:
        return schema.setLongLong(member, 0);
    case TagBool:
        return schema.setBool(member, false);
    case TagDouble:
        return schema.setDouble(member, 0.0);
    case TagString:
        return schema.setString(member, QString(""));
    case TagHIntent:
        // An empty record gives the member its record type; readChildRows replaces it when a link
        // row exists.
        return schema.setHIntent(member, HSharedPtr(new CHIntent()), true);
    case TagStringList:
        return schema.setStringList(member, QStringList());
    case TagIntList:
        return schema.setIntList(member, IntList());
    case TagDoubleList:
        return schema.setDoubleList(member, DoubleList());
    case TagBoolList:
        return schema.setBoolList(member, BoolList());
    case TagHIntentList:
        return schema.setHIntentList(member, HIntentList(), true);
    case TagNone:
        break;
    }
    return false;
}

// Derives the record shape from column names alone; the declared SQL types are not looked at. The
// caller receives a null pointer if the connection, the table or one of its column names is
// unusable.
HSharedPtr CMigrationSequence::buildTableSchema(const QString &table, const Connection &connection)
{
    if (!connection)
        return HSharedPtr();
    if (!isAllowedTable(table)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("ERROR :: Table name %1 refused.").arg(table));
        return HSharedPtr();
    }
    CDBStatement *statement = connection->prepare(QStringLiteral("pragma table_info( %1 )").arg(table));
    if (!statement)
        return HSharedPtr();
    if (!statement->step() || statement->columnCount() == 0) {
        connection->finalize(&statement);
        logMissingTable(table);
        return HSharedPtr();
    }
    int nameColumn = -1;
    for (int i = 0; i < statement->columnCount(); ++i)
        if (statement->columnName(i) == QLatin1String("name"))
            nameColumn = i;

    HSharedPtr schema(new CHIntent());
    bool refused = false;
    // step() has already run, so the body must come before next(); a plain while loop would pass
    // over the first row. The other read loops here follow the same pattern.
    do {
        bool ok = false;
        const QString column = statement->columnText(nameColumn, &ok);
        if (!ok)
            continue;
        // A column name ends up in the insert statement; only plain names pass.
        if (!isPlainIdentifier(column)) {
            // One bad name refuses the whole table, not just that column. Leaving by break keeps
            // the single finalize below in use.
            refused = true;
            break;
        }
        // A column without the separator does not belong to a record member and stays out of the
        // schema.
        const int at = column.indexOf(kColumnSeparator);
        if (at < 0)
            continue;
        // The first separator decides: h_id_h_LONGLONG gives member h_id and tag LONGLONG. Text
        // after a second separator is ignored, and the tag is trimmed and upper-cased before the
        // lookup.
        const QString member = column.left(at);
        const QString tag = column.mid(at + kColumnSeparator.size()).section(kColumnSeparator, 0, 0).trimmed().toUpper();
        // An unknown tag adds no member, so readRow skips that column and the insert never names
        // it.
        addEmptyMember(*schema, member, tagFromText(tag));
    } while (statement->next());
    connection->finalize(&statement);
    if (refused) {
        VEK_LOG(LOG_ERROR, QStringLiteral("ERROR :: Table %1 has a column with an unusable name; refused.").arg(table));
        return HSharedPtr();
    }
    return schema;
}

// Collects the ids and finalizes the query before any row is read, so the queries for single rows
// do not run inside this one. The list is empty on failure as well as for an empty table.
QList<qint64> CMigrationSequence::selectRowIds(const QString &table, const Connection &connection)
{
    QList<qint64> ids;
    if (!connection || !isAllowedTable(table)) {
        logMissingTable(table);
        return ids;
    }
    CDBStatement *statement = connection->prepare(QStringLiteral("select h_id_h_LONGLONG from %1").arg(table));
    if (!statement)
        return ids;
    if (!statement->step()) {
        connection->finalize(&statement);
        logMissingTable(table);
        return ids;
    }
    if (statement->columnCount() > 0) {
        do {
            bool ok = false;
            const qint64 id = statement->columnInt64(0, &ok);
            if (ok)
                ids << id;
        } while (statement->next());
    }
    connection->finalize(&statement);
    return ids;
}

void CMigrationSequence::readTable(const QString &table, const HSharedPtr &schema, const Connection &connection,
                                   HIntentList &records)
{
    if (!schema)
        return;
    const QList<qint64> ids = selectRowIds(table, connection);
    for (qint64 id : ids) {
        // Each row fills its own clone. The schema keeps its empty values, and nothing carries
        // over from one row to the next.
        HSharedPtr record(schema->clone());
        // Only readRow decides whether the record is kept; if its link rows cannot be read, it is
        // still added, without those children.
        if (readRow(table, record, connection, id)) {
            readChildRows(table, record, connection);
            records << record;
        }
    }
}

// The counterpart of bindMemberValue: the two must agree on how each type is written into a cell.
void CMigrationSequence::setMemberFromColumn(CHIntent &record, const QString &member, const QString &tag,
                                             CDBStatement *statement, int column)
{
    bool ok = false;
    switch (tagFromText(tag)) {
    case TagLongLong:
        record.setLongLong(member, statement->columnInt64(column, &ok));
        break;
    case TagDouble:
        record.setDouble(member, statement->columnDouble(column, &ok));
        break;
    case TagBool:
        // Single booleans are stored as the words TRUE and FALSE. The comparison is exact, so
        // other text reads as false.
        record.setBool(member, statement->columnText(column, &ok) == QLatin1String("TRUE"));
        break;
    case TagString:
        record.setString(member, statement->columnText(column, &ok));
        break;
    case TagStringList:
        record.setStringList(member, recordstorage::splitCell(statement->columnText(column, &ok)));
        break;
    case TagIntList: {
        IntList values;
        // A piece that is not a number becomes 0 and keeps its place, so the list does not get
        // shorter.
        for (const QString &piece : recordstorage::splitCell(statement->columnText(column, &ok)))
            values << piece.toLongLong(nullptr, 10);
        record.setIntList(member, values);
        break;
    }
    case TagDoubleList: {
        DoubleList values;
        // The C locale expects a decimal point whatever the system's regional settings, so 1.5
        // reads the same on every machine.
        for (const QString &piece : recordstorage::splitCell(statement->columnText(column, &ok)))
            values << QLocale::c().toDouble(piece);
        record.setDoubleList(member, values);
        break;
    }
    case TagBoolList: {
        BoolList values;
        // Elements of a boolean list are stored as 1 and 0, unlike a single boolean. The word TRUE
        // in a list cell would convert to 0 and read as false.
        for (const QString &piece : recordstorage::splitCell(statement->columnText(column, &ok)))
            values << (piece.toLongLong(nullptr, 10) != 0);
        record.setBoolList(member, values);
        break;
    }
    // The cell holds just a class name, not the children. The list starts empty here and
    // readChildRows appends to it.
    case TagHIntentList:
        record.setHIntentList(member, HIntentList(), false);
        break;
    // The cell of a nested record also holds only a class name, so the schema's empty record stays
    // until readChildRows replaces it.
    case TagHIntent:
    case TagNone:
        break;
    }
}

// Fills an existing record in place. A rowId of -1 drops the where clause; every row then writes
// over the one before, and the values of the last row remain.
bool CMigrationSequence::readRow(const QString &table, const HSharedPtr &target, const Connection &connection,
                                 qint64 rowId)
{
    if (!connection || !target || !isAllowedTable(table)) {
        logMissingTable(table);
        return false;
    }
    QString sql = QStringLiteral("select * from %1").arg(table);
    if (rowId != -1)
        sql += QStringLiteral(" where h_id_h_LONGLONG = :rowid");
    CDBStatement *statement = connection->prepare(sql);
    if (!statement)
        return false;
    // Values can be bound only after prepare and must be in place before the first step.
    if (rowId != -1)
        statement->bindInt64(statement->parameterIndex(QStringLiteral(":rowid")), rowId);
    if (!statement->step()) {
        connection->finalize(&statement);
        logMissingTable(table);
        return false;
    }
    if (statement->columnCount() > 0) {
        do {
            for (int i = 0; i < statement->columnCount(); ++i) {
                const QString column = statement->columnName(i);
                const int at = column.indexOf(kColumnSeparator);
                if (at < 0)
                    continue;
                const QString member = column.left(at);
                // The schema decides what is taken over: a column whose member the target lacks is
                // ignored, not added.
                if (!target->hasMember(member))
                    continue;
                const QString tag = column.mid(at + kColumnSeparator.size()).section(kColumnSeparator, 0, 0);
                setMemberFromColumn(*target, member, tag, statement, i);
            }
        } while (statement->next());
    }
    connection->finalize(&statement);
    return true;
}

// Attaches children through the link table named after the parent table with the suffix
// _polymorphic. It goes one level deep: children are read with readRow, and their own link rows
// are not followed.
bool CMigrationSequence::readChildRows(const QString &parentTable, const HSharedPtr &parent,
                                       const Connection &connection)
{
    if (!connection || !parent || !isAllowedTable(parentTable)) {
        logMissingTable(parentTable);
        return false;
    }
    bool ok = false;
    // The link query needs the parent's id, so readRow must have filled the parent first.
    const qint64 parentId = parent->getLongLong(QStringLiteral("h_id"), &ok);
    CDBStatement *statement =
        connection->prepare(QStringLiteral("select * from %1_polymorphic where parent_id = :parent").arg(parentTable));
    if (!statement)
        return false;
    statement->bindInt64(statement->parameterIndex(QStringLiteral(":parent")), parentId);
    if (!statement->step()) {
        connection->finalize(&statement);
        logMissingTable(parentTable + QStringLiteral("_polymorphic"));
        return false;
    }
    struct Link {
        qint64 childId;
        QString childType;
        QString childName;
    };
    QList<Link> links;
    if (statement->columnCount() > 0) {
        do {
            // The columns of select * are matched by name, so their order is free. The start
            // values matter because a column that is absent leaves its field untouched.
            Link link{0, QString(), QString()};
            for (int i = 0; i < statement->columnCount(); ++i) {
                const QString name = statement->columnName(i);
                bool valueOk = false;
                if (name == QLatin1String("child_id"))
                    link.childId = statement->columnInt64(i, &valueOk);
                else if (name == QLatin1String("child_type"))
                    link.childType = statement->columnText(i, &valueOk);
                else if (name == QLatin1String("child_name"))
                    link.childName = statement->columnText(i, &valueOk);
            }
            links << link;
        } while (statement->next());
    }
    // Reading the children needs statements of its own; the link query is done first.
    connection->finalize(&statement);

    for (const Link &link : links) {
        // childType is table content that is about to become a table name in SQL text. A bad link
        // drops only that child; the remaining links are still handled.
        if (!isAllowedTable(link.childType) || !isPlainIdentifier(link.childName)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("ERROR :: Link row of %1 with an unusable child name refused.")
                                   .arg(parentTable));
            continue;
        }
        // No schema is built on demand here, unlike in convertToTableSchema. A child whose class
        // is not cached is left out without a log entry.
        HSharedPtr schema = cachedSchema(link.childType);
        if (!schema)
            continue;
        HSharedPtr child(schema->clone());
        readRow(link.childType, child, connection, link.childId);
        // The parent's member type decides how the child is attached. Two link rows for a list
        // member give two elements; for a single record member, the second replaces the first. A
        // name the parent does not have attaches nothing.
        const TypeTag tag = tagOfMember(parent, link.childName);
        if (tag == TagHIntent)
            parent->setHIntent(link.childName, child, true);
        else if (tag == TagHIntentList)
            parent->appendHIntent(link.childName, child, true);
    }
    return true;
}

HSharedPtr CMigrationSequence::cachedSchema(const QString &className) const
{
    return m_schemaCache.value(className);
}

// ---- writing ----

bool CMigrationSequence::saveRecords()
{
    // Each record is inserted in its own transaction and the first failure ends the run. If the
    // third of five fails, the first two stay stored and the last two are not tried.
    DBConnectionPtr connection = CDBConnectionPool::instance().acquire();
    for (const HSharedPtr &record : m_records) {
        // A null record has no class name to log and counts as a failure, which ends the run.
        const QString className = record ? record->className() : QString();
        HSharedPtr converted = record ? convertToTableSchema(record, connection) : HSharedPtr();
        qint64 id = 0;
        if (converted) {
            // Converted children carry the h_id values copied from their source, while
            // insertChildRecord accepts only -1. The identities therefore have to be reset before
            // the insert.
            CHIntent::resetChildIdentities(converted.data());
            // Parent id -1 with an empty parent class marks a top-level record, and the empty
            // class name makes insertRecord open the transaction.
            id = insertRecord(converted, connection, -1, QString());
        }
        if (!converted || id == 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("ERROR :: to save data for %1").arg(className));
            CDBConnectionPool::instance().release(connection);
            return false;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully transfered and saved data for %1").arg(className));
    }
    CDBConnectionPool::instance().release(connection);
    return true;
}

// The caller has already checked that both sides hold the member with this tag. Nested records are
// not shared with the source but converted to the shape of their own table, which recurses through
// convertToTableSchema.
bool CMigrationSequence::copyMember(const HSharedPtr &source, const HSharedPtr &target, const QString &member,
                                    TypeTag tag, const Connection &connection)
{
    bool ok = false;
    switch (tag) {
    case TagLongLong:
        return target->setLongLong(member, source->getLongLong(member, &ok));
    case TagBool:
        return target->setBool(member, source->getBool(member, &ok));
    case TagDouble:
        return target->setDouble(member, source->getDouble(member, &ok));
    case TagString:
        return target->setString(member, source->getString(member, &ok));
    case TagStringList:
        return target->setStringList(member, source->getStringList(member, &ok));
    case TagIntList:
        return target->setIntList(member, source->getIntList(member, &ok));
    case TagDoubleList:
        return target->setDoubleList(member, source->getDoubleList(member, &ok));
    case TagBoolList:
        return target->setBoolList(member, source->getBoolList(member, &ok));
    case TagHIntent: {
        // A null nested record converts to null, so the copy fails and convertToTableSchema gives
        // up the enclosing record too.
        HSharedPtr child = convertToTableSchema(source->getHIntent(member, &ok), connection);
        return child && target->setHIntent(member, child, false);
    }
    case TagHIntentList: {
        HIntentList converted;
        // One element that cannot be converted fails the whole member, so a shortened list is
        // never stored.
        for (const HSharedPtr &element : source->getHIntentList(member, &ok)) {
            HSharedPtr child = convertToTableSchema(element, connection);
            if (!child)
                return false;
            converted << child;
        }
        return target->setHIntentList(member, converted, false);
    }
    case TagNone:
        break;
    }
    return false;
}

// The result has the shape of the table, not of the record. Members only the record has are
// dropped, and members only the table has keep the schema's empty values. The source record is not
// changed.
HSharedPtr CMigrationSequence::convertToTableSchema(const HSharedPtr &record, const Connection &connection)
{
    if (!record)
        return HSharedPtr();
    const QString className = record->className();
    HSharedPtr schema = cachedSchema(className);
    // The table is inspected only on the first use of a class; later records of that class reuse
    // the cached schema.
    if (!schema) {
        if (!cacheTableSchema(className, connection))
            return HSharedPtr();
        schema = cachedSchema(className);
    }
    HSharedPtr converted(schema->clone());
    converted->enableActiveRecord();
    for (const QString &member : converted->memberNames()) {
        const TypeTag tag = tagOfMember(converted, member);
        // Name and type must both agree. If the table has a DOUBLE member and the record holds a
        // LONGLONG under that name, the number is not converted and the column gets 0.0.
        if (tag == TagNone || tagOfMember(record, member) != tag)
            continue;
        // A plain value that fails to copy is passed over, but a failed nested record or list ends
        // the conversion, since the record would otherwise be stored without its children.
        if (!copyMember(record, converted, member, tag, connection) && (tag == TagHIntent || tag == TagHIntentList))
            return HSharedPtr();
    }
    return converted;
}

// Writes the cell format that setMemberFromColumn reads. The index is the placeholder number and
// starts at 1. A false result makes insertRecord roll back.
bool CMigrationSequence::bindMemberValue(const QString &member, int index, CDBStatement *statement,
                                         const HSharedPtr &record)
{
    if (!statement || !record)
        return false;
    bool ok = false;
    auto bindString = [&](const QString &text) { return statement->bindText(index, text); };
    switch (tagOfMember(record, member)) {
    case TagLongLong:
        return statement->bindInt64(index, record->getLongLong(member, &ok));
    case TagDouble:
        return statement->bindDouble(index, record->getDouble(member, &ok));
    case TagBool:
        return bindString(record->getBool(member, &ok) ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
    case TagString:
        return bindString(record->getString(member, &ok));
    case TagStringList:
        return bindString(record->getStringList(member, &ok).join(kListSeparator));
    case TagIntList: {
        QStringList pieces;
        for (qint64 value : record->getIntList(member, &ok))
            pieces << QString::number(value);
        return bindString(pieces.join(kListSeparator));
    }
    case TagDoubleList: {
        QStringList pieces;
        for (double value : record->getDoubleList(member, &ok))
            pieces << CHIntent::numberText(value);
        return bindString(pieces.join(kListSeparator));
    }
    case TagBoolList: {
        QStringList pieces;
        for (bool value : record->getBoolList(member, &ok))
            pieces << (value ? QStringLiteral("1") : QStringLiteral("0"));
        return bindString(pieces.join(kListSeparator));
    }
    case TagHIntent: {
        // Only the class name goes into the cell. The child has a row in its own table, tied to
        // this one by the link row from insertChildRecord.
        HSharedPtr child = record->getHIntent(member, &ok);
        return bindString(child ? child->className() : QString(""));
    }
    case TagHIntentList: {
        // The cell names the class of the first child only; the class of each child is kept in
        // child_type of its link row.
        const HIntentList children = record->getHIntentList(member, &ok);
        return bindString(children.isEmpty() || !children.first() ? QString("") : children.first()->className());
    }
    case TagNone:
        break;
    }
    return false;
}

// Writes the record, then its children recursively through insertChildRecord, and returns the new
// row id, or 0 on failure. The record passed in is changed: it receives the parent reference, the
// time stamps and its new h_id.
qint64 CMigrationSequence::insertRecord(const HSharedPtr &record, const Connection &connection, qint64 parentId,
                                        const QString &parentClassName)
{
    if (!record || !connection)
        return 0;
    const QString className = record->className();
    if (!isAllowedTable(className)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("ERROR :: Table name %1 refused.").arg(className));
        return 0;
    }
    // SQLite does not nest BEGIN, so only the outermost call opens and ends the transaction;
    // nested calls run inside it.
    const bool topLevel = parentClassName.isEmpty();
    if (topLevel && !beginOrCommitTransaction(connection, true))
        return 0;
    // A nested call only returns 0. That passes up through insertChildRecord to the outermost
    // call, whose rollback removes the rows of the whole tree.
    auto fail = [&]() -> qint64 {
        if (topLevel)
            rollbackTransaction(connection);
        return 0;
    };

    // One time stamp is taken for both fields, so they are equal on a new row. The four values are
    // set before the columns are collected so that they are part of this insert.
    const QString now = CHIntent::timeStamp();
    record->setLongLong(QStringLiteral("attachable_id"), parentId);
    record->setString(QStringLiteral("attachable_type"), parentClassName);
    record->setString(QStringLiteral("created_at"), now);
    record->setString(QStringLiteral("update_at"), now);

    // Numbered placeholders: two member names can never share one.
    QStringList members;
    // The three lists are filled together, so one position means the same member in each of them.
    QStringList columns;
    QStringList placeholders;
    for (const QString &member : record->memberNames()) {
        // The database assigns the id of the new row; it is fetched after the insert.
        if (member == QLatin1String("h_id"))
            continue;
        const QString column = columnName(record, member);
        // The record is refused rather than stored with a gap. A separator inside a member name
        // would break reading: a_h_b with tag STRING becomes a_h_b_h_STRING and would be read as
        // member a with tag b.
        if (column.isEmpty() || !isPlainIdentifier(member) || member.contains(kColumnSeparator)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("ERROR :: Member %1 of %2 cannot be stored.").arg(member, className));
            return fail();
        }
        members << member;
        columns << column;
        // The size is taken after the append, so the first member gets ?1, the second ?2, matching
        // i + 1 in the bind loop.
        placeholders << QStringLiteral("?%1").arg(members.size());
    }
    CDBStatement *statement = connection->prepare(
        QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);").arg(className, columns.join(','), placeholders.join(',')));
    if (!statement)
        return fail();
    for (int i = 0; i < members.size(); ++i) {
        if (!bindMemberValue(members.at(i), i + 1, statement, record)) {
            statement->printError(className);
            connection->finalize(&statement);
            return fail();
        }
    }
    if (!statement->step()) {
        statement->printError(className);
        connection->finalize(&statement);
        return fail();
    }
    connection->finalize(&statement);

    // This must run on the same connection and before the children are inserted, because each
    // further insert changes the value it returns.
    statement = connection->prepare(QStringLiteral("SELECT last_insert_rowid()"));
    if (!statement)
        return fail();
    bool ok = false;
    const qint64 id = statement->step() ? statement->columnInt64(0, &ok) : 0;
    // Callers read 0 as failure, so only a positive id can be accepted.
    if (!ok || id <= 0) {
        statement->printError(className);
        connection->finalize(&statement);
        return fail();
    }
    connection->finalize(&statement);
    record->setLongLong(QStringLiteral("h_id"), id);

    // Children follow their parent because both their attachable_id and their link row need the
    // parent's new id. One failed child fails the whole record.
    for (const QString &member : record->memberNames()) {
        const TypeTag tag = tagOfMember(record, member);
        if (tag == TagHIntent) {
            if (!insertChildRecord(connection, record->getHIntent(member, &ok), className, id, member))
                return fail();
        } else if (tag == TagHIntentList) {
            for (const HSharedPtr &child : record->getHIntentList(member, &ok))
                if (!insertChildRecord(connection, child, className, id, member))
                    return fail();
        }
    }

    // The commit comes after the last descendant, so a record becomes permanent together with all
    // its children or not at all.
    if (topLevel && !beginOrCommitTransaction(connection, false))
        return fail();
    return id;
}

// Inserts the child first, since the link row needs its new id. With parent 7 and child 3 the link
// row holds 7, 3, the child's class and the parent's member name.
bool CMigrationSequence::insertChildRecord(const Connection &connection, const HSharedPtr &child,
                                           const QString &parentClassName, qint64 parentId, const QString &memberName)
{
    if (!child || !connection || !child->hasMember(QStringLiteral("h_id")))
        return false;
    bool ok = false;
    // An h_id of -1 means "not stored yet". insertRecord overwrites it, so a child object held by
    // two members is refused the second time and the whole insert fails.
    if (child->getLongLong(QStringLiteral("h_id"), &ok) != -1 || !ok)
        return false;
    // Checked before anything is written. The member name is bound as a value, yet readChildRows
    // refuses link rows whose name is not a plain identifier, so such a child could not be read
    // back.
    if (!isAllowedTable(parentClassName) || !isPlainIdentifier(memberName))
        return false;
    const qint64 childId = insertRecord(child, connection, parentId, parentClassName);
    if (childId <= 0)
        return false;
    CDBStatement *statement = connection->prepare(
        QStringLiteral("INSERT INTO %1_polymorphic (parent_id,child_id,child_type,child_name) VALUES(?1,?2,?3,?4);")
            .arg(parentClassName));
    if (!statement)
        return false;
    // The numbers follow the column order in the statement: parent_id, child_id, child_type,
    // child_name. If one bind fails, the statement is not run.
    const bool bound = statement->bindInt64(1, parentId) && statement->bindInt64(2, childId) &&
                       statement->bindText(3, child->className()) && statement->bindText(4, memberName);
    if (!bound || !statement->step()) {
        statement->printError(QString());
        connection->finalize(&statement);
        return false;
    }
    connection->finalize(&statement);
    return true;
}
