// Finders over the tables of active-record classes: statements built from
// attributes or condition texts, row loading, counting and the general query.
#include "chintent.h"
#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "recordstorage.h"

#include <QHash>
#include <QScopedPointer>
#include <cstdio>
#include <functional>

using recordstorage::listSeparator;
using recordstorage::literal;
using recordstorage::tagSeparator;

namespace {

// This is a member name and has to pass through columnName() to become SQL, whereas kIdColumn is
// already the column name with its type tag.
const QString kOrderDefault = QStringLiteral("h_id");
const QString kIdColumn = QStringLiteral("h_id_h_LONGLONG");

// SQLite's two-number form takes the offset first: offset 20 and limit 10 give " LIMIT 20 , 10".
// With offset 0 the short form " LIMIT 10 " is used.
QString limitClause(int offset, int limit)
{
    if (offset == 0)
        return QStringLiteral(" LIMIT %1 ").arg(limit);
    return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(limit);
}

// The id column has to stay first, since firstColumnId reads column 0. The attachable columns are
// needed when the rows are to be deleted: deleteSelectedRows uses them to find the link row in the
// parent's table.
QString selectPart(const QString &className, bool withAttachable)
{
    if (withAttachable)
        return QStringLiteral("SELECT h_id_h_LONGLONG, attachable_type_h_STRING, attachable_id_h_LONGLONG FROM %1")
            .arg(className);
    return QStringLiteral("SELECT h_id_h_LONGLONG FROM %1").arg(className);
}

// A comparison token name|$|op|$|value; the value may itself hold "|$|"
// (braced text), so only the first two separators cut.
bool splitComparison(const QString &token, QString *name, QString *op, QString *value)
{
    // For the token age|$|>|$|"5" the first separator is at 3 and the second, searched from 6, at
    // 7. The operator is then mid(6, 7 - 3 - 3), which is ">", and the value starts at 10.
    const QString &sep = listSeparator();
    const int first = token.indexOf(sep);
    if (first < 0)
        return false;
    const int second = token.indexOf(sep, first + sep.size());
    if (second < 0)
        return false;
    *name = token.left(first);
    *op = token.mid(first + sep.size(), second - first - sep.size());
    *value = token.mid(second + sep.size());
    return true;
}

// The match is exact and case-sensitive. A token not listed here is handled as a comparison and
// fails if it lacks the separators.
bool isGroupToken(const QString &token)
{
    return token == QLatin1String("AND") || token == QLatin1String("OR") || token == QLatin1String("(") ||
           token == QLatin1String(")");
}

// The text between the double quotes of a braced value, spaces restored.
QString bracedText(const QString &value)
{
    // Cuts one character from both ends, so "New%20York" in double quotes becomes New York. Spaces
    // arrive encoded because buildWhere splits the condition at spaces.
    QString text = value.mid(1, value.size() - 2);
    text.replace(QLatin1String("%20"), QLatin1String(" "));
    return text;
}

// The WHERE text of a parsed condition: grouping tokens pass through, and each
// comparison's sides go through resolve (a braced value is a literal instead).
// False when a token is malformed or a side does not resolve.
bool buildWhere(const QString &canonical, const std::function<QString(const QString &)> &resolve, QString *where)
{
    // Text is appended to where as the tokens are read, so after a false return it may hold half a
    // condition. Callers drop it in that case.
    for (const QString &token : canonical.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (isGroupToken(token)) {
            *where += QLatin1Char(' ') + token + QLatin1Char(' ');
            continue;
        }
        QString name, op, value;
        if (!splitComparison(token, &name, &op, &value))
            return false;
        const QString left = resolve(name);
        // A value in double quotes becomes an SQL literal; one without quotes has to name a column
        // that resolve knows. A bare number or word that is no member therefore makes the whole
        // condition fail.
        const QString right = value.startsWith(QLatin1Char('"')) ? literal(bracedText(value)) : resolve(value);
        if (left.isEmpty() || right.isEmpty())
            return false;
        *where += left + QLatin1Char(' ') + op + QLatin1Char(' ') + right;
    }
    return true;
}

// "Class.member" (spaces trimmed) to "Class.column", or empty.
QString qualifiedFromText(const QString &text)
{
    // Exactly one dot is required, so both "name" and "a.b.c" give an empty result, which callers
    // treat as a failure.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return QString();
    return CHIntent::qualifiedColumnName(parts.at(0).trimmed(), parts.at(1).trimmed());
}

// Relies on the id being the first selected column, as selectPart and findWhereSql arrange it. The
// ok flag is not passed on.
int firstColumnId(CDBStatement *statement)
{
    bool ok = false;
    return statement->columnInt(0, &ok);
}

} // namespace

// ---------------------------------------------------------------------------
// statement builders

QString CHIntent::orderByClause(const QString &orderBy, bool ascending) const
{
    // An empty or unknown member falls back to h_id instead of failing. Since the name has to be a
    // member of the class, free text from a caller does not reach the SQL.
    QString member = orderBy;
    if (member.isEmpty() || !hasMember(member))
        member = kOrderDefault;
    return QStringLiteral(" ORDER BY %1 %2")
        .arg(columnName(member), ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
}

// Builds the select for one attribute. An attribute that is not a member, or has no column, gives
// an empty string, and the callers in this file stop on that before running anything.
QString CHIntent::findBySql(const QString &attribute, const QString &value, int offset, int limit,
                            const QString &orderBy, bool ascending, bool withAttachable) const
{
    if (!hasMember(attribute))
        return QString();
    const QString column = columnName(attribute);
    if (column.isEmpty())
        return QString();
    return selectPart(m_className, withAttachable) + QStringLiteral(" WHERE ") + column + QStringLiteral(" = ") +
           literal(value) + orderByClause(orderBy, ascending) + limitClause(offset, limit);
}

// Joins the pairs with AND. The lists must be of equal length, but a pair with an unknown
// attribute or an empty value is left out instead of rejecting the call: attributes a and b with
// values "1" and "" search by a alone. If no pair survives, the result is empty, so a select
// without a WHERE is not produced.
QString CHIntent::findByAllSql(const QStringList &attributes, const QStringList &values, int offset, int limit,
                               const QString &orderBy, bool ascending, bool withAttachable) const
{
    if (attributes.isEmpty() || values.isEmpty() || attributes.size() != values.size())
        return QString();
    QStringList terms;
    for (int i = 0; i < attributes.size(); ++i) {
        if (!hasMember(attributes.at(i)) || values.at(i).isEmpty())
            continue;
        const QString column = columnName(attributes.at(i));
        if (column.isEmpty())
            continue;
        terms.append(column + QStringLiteral(" = ") + literal(values.at(i)));
    }
    if (terms.isEmpty())
        return QString();
    return selectPart(m_className, withAttachable) + QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND ")) +
           orderByClause(orderBy, ascending) + limitClause(offset, limit);
}

// Turns condition text into a select in two stages: the parser brings it into a canonical,
// space-separated form, then buildWhere maps the member names to columns. A parse failure, a
// malformed token or an unknown member gives an empty string.
QString CHIntent::findWhereSql(const QString &condition, int offset, int limit, const QString &orderBy,
                               bool ascending) const
{
    if (condition.isEmpty())
        return QString();
    CConditionParser parser(condition);
    const QString canonical = parser.parse();
    if (canonical.isEmpty())
        return QString();
    QString where;
    // Names are resolved against this class alone and without a class prefix, unlike in query(),
    // where conditions use Class.member.
    if (!buildWhere(canonical, [this](const QString &name) { return hasMember(name) ? columnName(name) : QString(); },
                    &where))
        return QString();
    return QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 WHERE ").arg(m_className) + where +
           orderByClause(orderBy, ascending) + limitClause(offset, limit);
}

// Maps a class and member to "Class.column", for example Person and name to
// "Person.name_h_STRING". The class must be registered and an active record, and the member must
// exist in its prototype; otherwise a message is printed and the result is empty. The member "*"
// is let through unchanged.
QString CHIntent::qualifiedColumnName(const QString &className, const QString &memberName)
{
    const QString cls = className.trimmed();
    HSharedPtr proto = prototype(cls);
    if (!proto) {
        std::printf("Class %s not registered or doesn't exist\n", cls.toLatin1().constData());
        std::fflush(stdout);
        return QString();
    }
    if (!proto->isActiveRecord()) {
        std::printf("Class %s is not an active record enabled class\n", cls.toLatin1().constData());
        std::fflush(stdout);
        return QString();
    }
    const QString member = memberName.trimmed();
    QString column = member;
    if (member != QLatin1String("*")) {
        column = proto->hasMember(member) ? proto->columnName(member) : QString();
        if (column.isEmpty()) {
            std::printf("Variable %s not found in class %s\n", member.toLatin1().constData(),
                        cls.toLatin1().constData());
            std::fflush(stdout);
            return QString();
        }
    }
    return proto->className() + QLatin1Char('.') + column;
}

// ---------------------------------------------------------------------------
// loaders

HSharedPtr CHIntent::loadFirstRow(HSharedPtr record, const QString &sql, bool *ok)
{
    *ok = false;
    if (!record)
        return HSharedPtr();
    HSharedPtr result;
    *ok = recordstorage::runQuery(sql, [&](CDBStatement &statement, const DBConnectionPtr &connection) {
        // A statement without columns leaves result null but still reports true, so finding no
        // match is not turned into an error here.
        if (statement.columnCount() > 0) {
            // The id is set before updateRow because it is the one thing taken from the found row;
            // the select itself carries no other members into the record.
            record->setLongLong(QStringLiteral("h_id"), firstColumnId(&statement));
            record->updateRow(connection, false, false);
            result = record;
        }
        return true;
    });
    return result;
}

// Makes one record per row, sets its id and lets updateRow handle the rest on the same connection
// while the select is still open. The list keeps the order of the select.
HIntentList CHIntent::loadAllRows(const QString &sql, const QString &className, bool *ok)
{
    HIntentList list;
    *ok = recordstorage::runQuery(sql, [&](CDBStatement &statement, const DBConnectionPtr &connection) {
        if (statement.columnCount() == 0)
            return true;
        do {
            HSharedPtr record(createInstance(className, false));
            if (!record)
                continue;
            record->setLongLong(QStringLiteral("h_id"), firstColumnId(&statement));
            record->updateRow(connection, false, false);
            list.append(record);
        } while (statement.next());
        return true;
    });
    return list;
}

// ---------------------------------------------------------------------------
// finders

HSharedPtr CHIntent::findFirstBy(const QString &className, bool *ok, const QString &attribute, const QString &value)
{
    *ok = false;
    if (!isClassRegistered(className) || attribute.isEmpty() || value.isEmpty())
        return HSharedPtr();
    // A new instance is used instead of the prototype because the same object builds the SQL and
    // is then filled with the row. The shared prototype must not take on row data.
    HSharedPtr record(createInstance(className, false));
    if (!record)
        return HSharedPtr();
    const QString sql = record->findBySql(attribute, value, 0, 1, kOrderDefault, true, false);
    if (sql.isEmpty())
        return HSharedPtr();
    return loadFirstRow(record, sql, ok);
}

// Same path as findFirstBy with several attributes joined by AND. Here, too, ok stays false when
// the input is refused before a query runs, so false with a null pointer does not mean "no such
// row".
HSharedPtr CHIntent::findFirstByAll(const QString &className, bool *ok, const QStringList &attributes,
                                    const QStringList &values)
{
    *ok = false;
    if (!isClassRegistered(className) || attributes.isEmpty() || values.isEmpty())
        return HSharedPtr();
    HSharedPtr record(createInstance(className, false));
    if (!record)
        return HSharedPtr();
    const QString sql = record->findByAllSql(attributes, values, 0, 1, kOrderDefault, true, false);
    if (sql.isEmpty())
        return HSharedPtr();
    return loadFirstRow(record, sql, ok);
}

// Limits the select to one row ordered by h_id, so of several matches the one with the lowest id
// is loaded.
HSharedPtr CHIntent::findFirstWhere(const QString &className, bool *ok, const QString &condition)
{
    *ok = false;
    if (!isClassRegistered(className) || condition.isEmpty())
        return HSharedPtr();
    HSharedPtr record(createInstance(className, false));
    if (!record)
        return HSharedPtr();
    const QString sql = record->findWhereSql(condition, 0, 1, kOrderDefault, true);
    if (sql.isEmpty())
        return HSharedPtr();
    return loadFirstRow(record, sql, ok);
}

// The prototype just builds the SQL here; the records come from loadAllRows, which creates an
// instance for each row. An empty list with ok false covers refused input.
HIntentList CHIntent::findBy(const QString &className, bool *ok, const QString &attribute, const QString &value,
                             int offset, int limit, const QString &orderBy, bool ascending)
{
    *ok = false;
    if (!isClassRegistered(className) || attribute.isEmpty() || value.isEmpty())
        return HIntentList();
    const QString sql = prototype(className)->findBySql(attribute, value, offset, limit, orderBy, ascending, false);
    if (sql.isEmpty())
        return HIntentList();
    return loadAllRows(sql, className, ok);
}

HIntentList CHIntent::findByAll(const QString &className, bool *ok, const QStringList &attributes,
                                const QStringList &values, int offset, int limit, const QString &orderBy,
                                bool ascending)
{
    *ok = false;
    if (!isClassRegistered(className) || attributes.isEmpty() || values.isEmpty())
        return HIntentList();
    const QString sql =
        prototype(className)->findByAllSql(attributes, values, offset, limit, orderBy, ascending, false);
    if (sql.isEmpty())
        return HIntentList();
    return loadAllRows(sql, className, ok);
}

HIntentList CHIntent::findWhere(const QString &className, bool *ok, const QString &condition, int offset, int limit,
                                const QString &orderBy, bool ascending)
{
    *ok = false;
    if (!isClassRegistered(className) || condition.isEmpty())
        return HIntentList();
    const QString sql = prototype(className)->findWhereSql(condition, offset, limit, orderBy, ascending);
    if (sql.isEmpty())
        return HIntentList();
    return loadAllRows(sql, className, ok);
}

// Has no condition to check, so beyond the limit the whole table is read. An unknown orderBy falls
// back to h_id in orderByClause.
HIntentList CHIntent::findAll(const QString &className, bool *ok, int offset, int limit, const QString &orderBy,
                              bool ascending)
{
    *ok = false;
    if (!isClassRegistered(className))
        return HIntentList();
    const QString sql = selectPart(className, false) + prototype(className)->orderByClause(orderBy, ascending) +
                        limitClause(offset, limit);
    return loadAllRows(sql, className, ok);
}

// An empty list, whether from an empty table or from a failed query, gives a null pointer; the ok
// flag passed through from findAll is what can tell the two apart.
HSharedPtr CHIntent::findFirst(const QString &className, bool *ok)
{
    const HIntentList all = findAll(className, ok, 0, 9999, kOrderDefault, true);
    return all.isEmpty() ? HSharedPtr() : all.first();
}

// Builds the same statement as findFirstBy, limited to one row, but does not create or load a
// record. Read the result together with ok: refused input also returns false.
bool CHIntent::existsBy(const QString &className, bool *ok, const QString &attribute, const QString &value)
{
    *ok = false;
    if (!isClassRegistered(className) || attribute.isEmpty() || value.isEmpty())
        return false;
    const QString sql = prototype(className)->findBySql(attribute, value, 0, 1, kOrderDefault, true, false);
    if (sql.isEmpty())
        return false;
    return rowExists(sql, ok);
}

bool CHIntent::existsByAll(const QString &className, bool *ok, const QStringList &attributes,
                           const QStringList &values)
{
    *ok = false;
    if (!isClassRegistered(className) || attributes.isEmpty() || values.isEmpty())
        return false;
    const QString sql = prototype(className)->findByAllSql(attributes, values, 0, 1, kOrderDefault, true, false);
    if (sql.isEmpty())
        return false;
    return rowExists(sql, ok);
}

// Returns -1 for an unknown class or a failed statement, so 0 means that the table was really
// counted and is empty.
int CHIntent::count(const QString &className)
{
    if (className.isEmpty() || !prototype(className))
        return -1;
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    DBConnectionPtr connection = pool.acquire();
    CDBStatement *statement = connection->prepare(QStringLiteral("SELECT Count(*) FROM %1").arg(className));
    int result = -1;
    if (statement) {
        if (statement->step() && statement->columnCount() == 1) {
            bool ok = false;
            result = statement->columnInt(0, &ok);
            if (!ok)
                result = -1;
        }
        connection->finalize(&statement);
    }
    pool.release(connection);
    return result;
}

// Selects the attachable columns too, so that deleteSelectedRows can also delete the link row in
// the parent's table. One call covers at most 9999 matching rows. An unknown attribute gives an
// empty select, which removeSelected refuses.
bool CHIntent::removeWhere(const QString &className, const QString &attribute, const QString &value)
{
    if (!isClassRegistered(className))
        return false;
    HSharedPtr proto = prototype(className);
    return removeSelected(proto, proto->findBySql(attribute, value, 0, 9999, kOrderDefault, true, true));
}

// Pairs with an empty value or an unknown attribute are left out by findByAllSql, so the rows
// removed are those matching the remaining pairs. If none remain, nothing is removed.
bool CHIntent::removeWhere(const QString &className, const QStringList &attributes, const QStringList &values)
{
    if (!isClassRegistered(className))
        return false;
    HSharedPtr proto = prototype(className);
    return removeSelected(proto, proto->findByAllSql(attributes, values, 0, 9999, kOrderDefault, true, true));
}

// ---------------------------------------------------------------------------
// general query

HIntentList CHIntent::query(const QStringList &selectList, bool *ok, const QString &condition, const QString &groupBy,
                            bool distinct, int offset, int limit)
{
    *ok = false;
    // Entries have the form Class.member or Class.member(alias), and several classes may be mixed.
    // The result columns encode class, alias and type tag in their names, and the row reader below
    // takes them apart again; a change to the naming has to be made on both sides.
    if (selectList.isEmpty())
        return HIntentList();
    QString canonical;
    if (!condition.isEmpty()) {
        CConditionParser parser(condition);
        canonical = parser.parse();
        if (canonical.isEmpty())
            return HIntentList();
    }

    // Expand Class.* into every member of the class.
    QStringList entries;
    for (QString entry : selectList)
        entries.append(entry.remove(QLatin1Char(' ')));
    // Replacing an entry changes the list under the index, so the scan leaves the inner loop and
    // starts over. The members are appended at the end, which puts them behind entries that were
    // written after the star.
    for (bool expanded = true; expanded;) {
        expanded = false;
        for (int i = 0; i < entries.size(); ++i) {
            const QString entry = entries.at(i);
            if (!entry.contains(QLatin1Char('.')))
                return HIntentList();
            // The part before the parenthesis is tested separately, so a dot inside the alias
            // alone, as in Person(a.b), does not pass.
            const QString base = entry.section(QLatin1Char('('), 0, 0);
            if (!base.contains(QLatin1Char('.')))
                return HIntentList();
            if (base.section(QLatin1Char('.'), 1) != QLatin1String("*"))
                continue;
            QStringList members;
            if (!qualifiedMemberNames(base.section(QLatin1Char('.'), 0, 0), members))
                return HIntentList();
            entries.removeAt(i);
            entries.append(members);
            expanded = true;
            break;
        }
    }

    QString sql = QStringLiteral("SELECT ");
    if (distinct)
        sql += QLatin1String("DISTINCT ");
    QStringList classes;
    QStringList implicitIds;
    for (const QString &entry : qAsConst(entries)) {
        const int paren = entry.indexOf(QLatin1Char('('));
        const QString base = paren < 0 ? entry : entry.left(paren);
        const QString member = base.section(QLatin1Char('.'), 1);
        QString alias = member;
        // Person.name(nick) gives the alias nick; without parentheses the member name serves as
        // the alias. A missing closing parenthesis is tolerated.
        if (paren >= 0) {
            alias = entry.mid(paren + 1);
            if (alias.endsWith(QLatin1Char(')')))
                alias.chop(1);
        }
        const QString column = qualifiedFromText(base);
        if (column.isEmpty() || alias.isEmpty())
            return HIntentList();
        // The alias becomes part of the SQL text and of the result column's
        // name, which is split at "_h_" again.
        if (!recordstorage::isPlainIdentifier(alias) || alias.contains(tagSeparator())) {
            std::printf("Alias %s of %s is not a plain name\n", alias.toLatin1().constData(),
                        base.toLatin1().constData());
            std::fflush(stdout);
            return HIntentList();
        }
        const QString cls = column.section(QLatin1Char('.'), 0, 0);
        QString tag = column.mid(column.indexOf(tagSeparator()) + tagSeparator().size());
        // Child members are looked up later by their stored name, which an alias would hide.
        // Person.address(home) therefore gets "_orig_address" added to its tag, while home remains
        // the name in the result.
        if (tag.contains(QLatin1String("HINTENT")))
            tag += QStringLiteral("_orig_") + member;
        // Person.name(nick) becomes "Person.name_h_STRING AS Person___nick_h_STRING". The reader
        // splits this at "___" into the class and at "_h_" into alias and tag.
        sql += column + QStringLiteral(" AS ") + cls + QStringLiteral("___") + alias + tagSeparator() + tag +
               QLatin1Char(',');
        const QString idColumn = cls + QLatin1Char('.') + kIdColumn;
        // The row id of each selected class is needed to fetch its children, so its id column is
        // noted when the class first appears. It is struck off again below if the caller selects
        // that column, which would otherwise appear twice.
        if (!classes.contains(cls)) {
            classes.append(cls);
            implicitIds.append(idColumn);
        }
        if (column == idColumn)
            implicitIds.removeAll(idColumn);
    }
    QStringList implicitAliases;
    for (const QString &idColumn : qAsConst(implicitIds)) {
        QString alias = idColumn;
        alias.replace(QLatin1Char('.'), QLatin1String("___"));
        implicitAliases.append(alias);
        sql += idColumn + QStringLiteral(" AS ") + alias + QLatin1Char(',');
    }
    // Each select item was added with a trailing comma; this drops the last one before FROM.
    sql.chop(1);
    // The FROM list comes before the condition in the text, but classes used just in the condition
    // are not known until it has been resolved. The marker holds their place until then.
    sql += QStringLiteral(" FROM ") + classes.join(QLatin1Char(',')) + QStringLiteral("<otherclassesincondition>");

    QStringList otherClasses;
    if (!canonical.isEmpty()) {
        QString where;
        // Besides mapping the name, this collects classes that appear in the condition but not in
        // the select list. Selecting Person.name with a condition on Address.city gives "FROM
        // Person,Address", so the condition itself has to tie the two tables together.
        auto resolve = [&](const QString &name) {
            const QString column = qualifiedFromText(name);
            const QString cls = column.section(QLatin1Char('.'), 0, 0);
            if (!column.isEmpty() && !classes.contains(cls) && !otherClasses.contains(cls))
                otherClasses.append(cls);
            return column;
        };
        if (!buildWhere(canonical, resolve, &where))
            return HIntentList();
        sql += QStringLiteral(" WHERE ") + where;
    }
    sql.replace(QLatin1String("<otherclassesincondition>"),
                otherClasses.isEmpty() ? QString() : QLatin1Char(',') + otherClasses.join(QLatin1Char(',')));
    if (!groupBy.isEmpty()) {
        const QString column = qualifiedFromText(groupBy);
        if (column.isEmpty())
            return HIntentList();
        sql += QStringLiteral(" GROUP BY ") + column;
    }
    // A limit of -1 leaves out the whole clause, so the offset has no effect then either.
    if (limit != -1)
        sql += limitClause(offset, limit);

    struct Pending
    {
        QString member;
        QString ownerClass;
        QString sourceMember;
        bool list;
    };
    HIntentList rows;
    *ok = recordstorage::runQuery(sql, [&](CDBStatement &statement, const DBConnectionPtr &connection) {
        if (statement.columnCount() == 0)
            return true;
        do {
            // A row can mix members of several classes, so it goes into a plain CHIntent, not into
            // an instance of one of them.
            HSharedPtr record(new CHIntent(QStringLiteral("CHIntent")));
            // Maps each class to its row id within this one row. It is rebuilt for every row, as
            // is the list of child members still to be fetched.
            QHash<QString, int> rowIds;
            QList<Pending> pending;
            for (int i = 0; i < statement.columnCount(); ++i) {
                const QString column = statement.columnName(i);
                const int classCut = column.indexOf(QLatin1String("___"));
                if (classCut < 0)
                    continue;
                const QString cls = column.left(classCut);
                const QString rest = column.mid(classCut + 3);
                const int tagCut = rest.indexOf(tagSeparator());
                if (tagCut < 0)
                    continue;
                const QString member = rest.left(tagCut);
                const QString fullTag = rest.mid(tagCut + tagSeparator().size());
                const int origin = fullTag.indexOf(QLatin1String("_orig_"));
                const QString tag = origin < 0 ? fullTag : fullTag.left(origin);
                // The 6 is the length of "_orig_". For the tag part "X_orig_address" the type is
                // read from X and the stored member name is address.
                const QString sourceMember = origin < 0 ? QString() : fullTag.mid(origin + 6);
                const int type = typeFromTag(tag);
                bool read = false;
                if (type == QMetaType::LongLong) {
                    const qint64 value = statement.columnInt64(i, &read);
                    if (member.contains(QLatin1String("h_id")))
                        rowIds.insert(cls, static_cast<int>(value));
                    // Implicit id columns only serve the child lookups below.
                    if (!implicitAliases.contains(column))
                        record->setLongLong(member, value);
                } else if (type == hSharedPtrTypeId()) {
                    // The scoped pointer owns this instance and deletes it at the end of the
                    // branch. The actual child rows are fetched later, through the pending entry.
                    QScopedPointer<CHIntent> instance(createInstance(statement.columnText(i, &read), true));
                    record->setHIntent(member, instance.data(), false);
                    pending.append({member, cls, sourceMember, false});
                } else if (type == hIntentListTypeId()) {
                    // Sets an empty list first, so that a row without children still goes through
                    // the setter for this member.
                    record->setHIntentList(member, HIntentList());
                    pending.append({member, cls, sourceMember, true});
                } else {
                    recordstorage::readPlainCell(*record, member, type, statement, i);
                }
            }
            // Children wait until the whole row has been read, because the implicit id columns
            // stand at the end of the select and rowIds is not complete before that.
            for (const Pending &p : qAsConst(pending)) {
                // If no id was read for the class, value() gives 0 and fetchChildren returns an
                // empty map without running a query. The stored member name is passed, not the
                // alias.
                const QMultiMap<int, QString> links =
                    record->fetchChildren(connection, p.sourceMember, p.ownerClass, rowIds.value(p.ownerClass));
                // The map iterates by ascending key, so children are visited in the order of their
                // ids, not in the order in which they were linked.
                for (auto it = links.constBegin(); it != links.constEnd(); ++it) {
                    const QString childClass = it.value().left(it.value().indexOf(tagSeparator()));
                    QScopedPointer<CHIntent> instance(createInstance(childClass, false));
                    if (!instance)
                        return false;
                    instance->setLongLong(QStringLiteral("h_id"), it.key());
                    // A result of 0 from updateRow leaves this child out but keeps the row and its
                    // other children.
                    if (instance->updateRow(connection, false, false) == 0)
                        continue;
                    if (p.list)
                        record->appendHIntent(p.member, instance.data(), false);
                    else
                        record->setHIntent(p.member, instance.data(), false);
                }
            }
            rows.append(record);
        } while (statement.next() && statement.columnCount() > 0);
        return true;
    });
    // Rows gathered before a failure are discarded, so a caller does not receive a partial result.
    return *ok ? rows : HIntentList();
}
