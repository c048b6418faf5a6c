// Timings of the SQLite side of the record store: condition parsing, saving
// records with children, finding and loading them back; the database once on
// tmpfs and once on the disk that holds the build tree, where a commit's flush
// costs what it costs in the field. Beside each store figure the bare loop of
// the same rows with SQLite's C interface on the same file system and the
// same settings (WAL, one transaction per record): a parent row and three
// child rows with their links per save, a select by name with the children,
// a select by size with the children, and a delete of the four rows and the
// links per remove. The condition parse has no plain counterpart: no tool
// parses the store's condition language.
#include "hintent/chintent.h"
#include "hintent/conditionparser.h"
#include "hintent/dbconnectionpool.h"
#include "testhelpers.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <sqlite3.h>
#include <vector>

namespace {

// Times record-store operations by running the same rows through two paths: bareStore() with
// prepared SQLite statements, then runStore() with CBenchRecord and CBenchChild objects. The Bare
// figures from the first path are handed to report(), which prints each store time as a multiple
// of them. Within a run the steps depend on each other: finds and the size query read what the
// save loop wrote, and the removal loop works on the rows that query returned. main() registers
// both classes before the first run, then repeats the run on two directories.
class CBenchChild : public CHIntentInheritor
{
    HINTENT_CLASS(CBenchChild)
    CBenchChild() : CHIntentInheritor(QStringLiteral("CBenchChild"))
    {
        setString(QStringLiteral("label"), QStringLiteral(""));
        enableActiveRecord();
    }
    CBenchChild(const CBenchChild &) = default;
};

class CBenchRecord : public CHIntentInheritor
{
    HINTENT_CLASS(CBenchRecord)
    CBenchRecord() : CHIntentInheritor(QStringLiteral("CBenchRecord"))
    {
        setString(QStringLiteral("name"), QStringLiteral(""));
        setLongLong(QStringLiteral("size"), 0);
        // Two elements, to match the fixed 'a,b' text that the bare loop inserts into its tags
        // column.
        setStringList(QStringLiteral("tags"), {QStringLiteral("a"), QStringLiteral("b")});
        // Starts as an empty list; runStore() appends to it under this same key, so the two names
        // must stay equal.
        setHIntentList(QStringLiteral("children"), HIntentList());
        enableActiveRecord();
    }
    CBenchRecord(const CBenchRecord &) = default;
};

// Turns a total in nanoseconds into microseconds per operation: 50,000,000 ns over 1000 operations
// prints as 50.0. A bareUs of zero or below, including the default, means there is no baseline and
// leaves out the ratio, which also avoids dividing by zero.
void report(const char *what, int count, qint64 ns, double bareUs = -1)
{
    const double us = ns / 1000.0 / count;
    if (bareUs > 0)
        std::printf("%-40s %8d ops  %10.1f us/op  %6.2fx the bare SQLite loop's %.1f us\n", what, count, us,
                    us / bareUs, bareUs);
    else
        std::printf("%-40s %8d ops  %10.1f us/op\n", what, count, us);
}

// The bare loops: SQLite's C interface on a database of the same shape.
struct Bare
{
    double save = 0, find = 0, where = 0, remove = 0; // us per op (per row for where)
    // Starts true and is combined with each checked result, so one failure keeps it false to the
    // end of the run.
    bool ok = true;
};

// Fills one database and measures four phases in turn, restarting the timer between them. If the
// database can't be opened, it returns zero times with ok false, and report() then prints the
// store figures without a ratio.
Bare bareStore(const QString &path, int records, int finds)
{
    Bare b;
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return Bare{0, 0, 0, 0, false};
    // The call stands left of && so that the SQL still runs after an earlier failure, while b.ok
    // stays false.
    auto exec = [&](const char *sql) { b.ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK && b.ok; };
    exec("PRAGMA journal_mode = WAL; PRAGMA cache_size = 10000;"
         "CREATE TABLE parent (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, size INTEGER, tags TEXT);"
         "CREATE TABLE child (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT);"
         "CREATE TABLE link (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER, child_id INTEGER,"
         " child_type TEXT, child_name TEXT);");
    sqlite3_stmt *parent = nullptr, *child = nullptr, *link = nullptr, *byName = nullptr, *bySize = nullptr,
                 *children = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO parent (name, size, tags) VALUES (?, ?, 'a,b')", -1, &parent, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO child (label) VALUES (?)", -1, &child, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO link (parent_id, child_id, child_type, child_name) VALUES (?, ?, "
                           "'CBenchChild', 'children')", -1, &link, nullptr);
    sqlite3_prepare_v2(db, "SELECT id, name, size, tags FROM parent WHERE name = ? LIMIT 1", -1, &byName, nullptr);
    // Sizes are i % 10, so with 1000 records this matches 3, 13, ... 993, which is 100 rows.
    sqlite3_prepare_v2(db, "SELECT id, name, size, tags FROM parent WHERE size = 3", -1, &bySize, nullptr);
    sqlite3_prepare_v2(db, "SELECT child.id, child.label FROM link JOIN child ON child.id = link.child_id WHERE "
                           "link.parent_id = ?", -1, &children, nullptr);
    // Steps through the children without reading their columns. The reset at the end is needed
    // before the statement can be bound to the next parent.
    auto loadChildren = [&](sqlite3_int64 id) {
        sqlite3_bind_int64(children, 1, id);
        while (sqlite3_step(children) == SQLITE_ROW) {
        }
        sqlite3_reset(children);
    };
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < records; ++i) {
        exec("BEGIN");
        const QByteArray name = QStringLiteral("record %1").arg(i).toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding doesn't
        // depend on the lifetime of the local byte array.
        sqlite3_bind_text(parent, 1, name.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(parent, 2, i % 10);
        b.ok = sqlite3_step(parent) == SQLITE_DONE && b.ok;
        sqlite3_reset(parent);
        // Must be read before the child inserts, because each later insert on this connection
        // replaces the last row id.
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
        for (int c = 0; c < 3; ++c) {
            const QByteArray label = QByteArray::number(c);
            sqlite3_bind_text(child, 1, label.constData(), -1, SQLITE_TRANSIENT);
            b.ok = sqlite3_step(child) == SQLITE_DONE && b.ok;
            sqlite3_reset(child);
            sqlite3_bind_int64(link, 1, id);
            // Here the last insert is the child just stored, so this picks up its id before the
            // link row's own insert changes it.
            sqlite3_bind_int64(link, 2, sqlite3_last_insert_rowid(db));
            b.ok = sqlite3_step(link) == SQLITE_DONE && b.ok;
            sqlite3_reset(link);
        }
        exec("COMMIT");
    }
    b.save = t.nsecsElapsed() / 1000.0 / records;
    t.restart();
    for (int i = 0; i < finds; ++i) {
        // The step of 5 spreads the lookups over the table: 200 finds ask for record 0 to record
        // 995. Raising finds beyond records / 5 would ask for names that were never inserted.
        const QByteArray name = QStringLiteral("record %1").arg(i * 5).toUtf8();
        sqlite3_bind_text(byName, 1, name.constData(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(byName) == SQLITE_ROW)
            loadChildren(sqlite3_column_int64(byName, 0));
        sqlite3_reset(byName);
    }
    b.find = t.nsecsElapsed() / 1000.0 / finds;
    t.restart();
    std::vector<sqlite3_int64> rows;
    while (sqlite3_step(bySize) == SQLITE_ROW) {
        rows.push_back(sqlite3_column_int64(bySize, 0));
        loadChildren(rows.back());
    }
    sqlite3_reset(bySize);
    // An average per row found, not per query; with no rows it stays 0, which report() takes as no
    // baseline.
    b.where = rows.empty() ? 0 : t.nsecsElapsed() / 1000.0 / double(rows.size());
    t.restart();
    for (sqlite3_int64 id : rows) {
        // Children go first because the subselect finds them through the link rows; deleting the
        // links earlier would leave the children behind. Each id has its own transaction, as in
        // the save loop.
        const QByteArray sql = "BEGIN; DELETE FROM child WHERE id IN (SELECT child_id FROM link WHERE parent_id = "
                               + QByteArray::number(id) + "); DELETE FROM link WHERE parent_id = "
                               + QByteArray::number(id) + "; DELETE FROM parent WHERE id = " + QByteArray::number(id)
                               + "; COMMIT;";
        exec(sql.constData());
    }
    b.remove = rows.empty() ? 0 : t.nsecsElapsed() / 1000.0 / double(rows.size());
    // Statements are finalized before the close, since sqlite3_close() refuses a connection that
    // still has open ones.
    for (sqlite3_stmt *st : {parent, child, link, byName, bySize, children})
        sqlite3_finalize(st);
    sqlite3_close(db);
    return b;
}

// Runs the bare loop first, as its figures are needed for the reports, and in a separate file
// beside the store's database so both use the same file system.
void runStore(const QString &where, const QString &databasePath)
{
    std::printf("-- database on %s\n", qPrintable(where));
    const int records = 1000;
    const int finds = 200;
    const Bare bare = bareStore(databasePath + QStringLiteral(".bare"), records, finds);
    if (!bare.ok)
        std::printf("  (the bare SQLite loop failed)\n");
    CDBConnectionPool::instance().clear();
    CDBConnectionPool::instance().init(databasePath);
    CHIntent::createAllTables();

    QElapsedTimer t;
    t.start();
    for (int i = 0; i < records; ++i) {
        // Building the record and its children happens inside the timed loop, so the save figure
        // includes that work as well as the database writes.
        CBenchRecord r;
        r.setString(QStringLiteral("name"), QStringLiteral("record %1").arg(i));
        // Must follow the same pattern as the bare loop, or the size query would compare different
        // numbers of rows.
        r.setLongLong(QStringLiteral("size"), i % 10);
        for (int c = 0; c < 3; ++c) {
            CBenchChild child;
            child.setString(QStringLiteral("label"), QString::number(c));
            r.appendHIntent(QStringLiteral("children"), &child);
        }
        r.save(true);
    }
    report("save record with 3 children", records, t.nsecsElapsed(), bare.save);

    bool ok = false;
    t.restart();
    for (int i = 0; i < finds; ++i)
        CHIntent::findFirstBy(QStringLiteral("CBenchRecord"), &ok, QStringLiteral("name"),
                              QStringLiteral("record %1").arg(i * 5));
    report("findFirstBy (load with 3 children)", finds, t.nsecsElapsed(), bare.find);

    t.restart();
    const HIntentList all = CHIntent::findWhere(QStringLiteral("CBenchRecord"), &ok, QStringLiteral("size = {3}"), 0,
                                                9999, QString(), true);
    report("findWhere 100 of 1000 rows (per row)", all.size(), t.nsecsElapsed(), bare.where);

    t.restart();
    int removed = 0;
    // The list loaded by findWhere() is reused here, so loading isn't part of the removal time.
    // Only successful removals are counted, and the total time is divided by that count.
    for (const HSharedPtr &r : all)
        removed += r->remove() ? 1 : 0;
    report("remove record with 3 children", removed, t.nsecsElapsed(), bare.remove);
    CDBConnectionPool::instance().clear();
}

} // namespace

int main()
{
    CHIntent::registerClass(QStringLiteral("CBenchChild"), HSharedPtr(new CBenchChild));
    CHIntent::registerClass(QStringLiteral("CBenchRecord"), HSharedPtr(new CBenchRecord));

    QElapsedTimer t;
    const int parses = 100000;
    t.start();
    for (int i = 0; i < parses; ++i) {
        // The parser is constructed anew on each pass, so its set-up is timed too. The text mixes
        // parentheses, braced values with a space, both cases of the logical operators and a
        // comparison without spaces.
        CConditionParser parser(QStringLiteral("( state = {Not Started} or count>=3 ) AND Name like {%abc%}"));
        parser.parse();
    }
    report("parse condition (no plain counterpart)", parses, t.nsecsElapsed());

    // Uses the system's default temporary path, so the tmpfs label holds only where that path is
    // mounted as one.
    QTemporaryDir memory;
    runStore(QStringLiteral("tmpfs ") + memory.path(), memory.filePath(QStringLiteral("bench.pdb")));
    QTemporaryDir disk(vektest::binaryDir() + QStringLiteral("/bench-disk-XXXXXX"));
    runStore(QStringLiteral("disk ") + disk.path(), disk.filePath(QStringLiteral("bench.pdb")));
    return 0;
}
