// Timings of the SQLite side of the record store: condition parsing, saving
// records with children, finding and loading them back; the database once on
// tmpfs and once on the disk that holds the build tree, where a commit's flush
// costs what it costs in the field.
#include "hintent/chintent.h"
#include "hintent/conditionparser.h"
#include "hintent/dbconnectionpool.h"
#include "testhelpers.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

namespace {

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
        setStringList(QStringLiteral("tags"), {QStringLiteral("a"), QStringLiteral("b")});
        setHIntentList(QStringLiteral("children"), HIntentList());
        enableActiveRecord();
    }
    CBenchRecord(const CBenchRecord &) = default;
};

void report(const char *what, int count, qint64 ns)
{
    std::printf("%-40s %8d ops  %10.1f us/op\n", what, count, ns / 1000.0 / count);
}

void runStore(const QString &where, const QString &databasePath)
{
    std::printf("-- database on %s\n", qPrintable(where));
    CDBConnectionPool::instance().clear();
    CDBConnectionPool::instance().init(databasePath);
    CHIntent::createAllTables();

    QElapsedTimer t;
    const int records = 1000;
    t.start();
    for (int i = 0; i < records; ++i) {
        CBenchRecord r;
        r.setString(QStringLiteral("name"), QStringLiteral("record %1").arg(i));
        r.setLongLong(QStringLiteral("size"), i % 10);
        for (int c = 0; c < 3; ++c) {
            CBenchChild child;
            child.setString(QStringLiteral("label"), QString::number(c));
            r.appendHIntent(QStringLiteral("children"), &child);
        }
        r.save(true);
    }
    report("save record with 3 children", records, t.nsecsElapsed());

    bool ok = false;
    const int finds = 200;
    t.restart();
    for (int i = 0; i < finds; ++i)
        CHIntent::findFirstBy(QStringLiteral("CBenchRecord"), &ok, QStringLiteral("name"),
                              QStringLiteral("record %1").arg(i * 5));
    report("findFirstBy (load with 3 children)", finds, t.nsecsElapsed());

    t.restart();
    const HIntentList all = CHIntent::findWhere(QStringLiteral("CBenchRecord"), &ok, QStringLiteral("size = {3}"), 0,
                                                9999, QString(), true);
    report("findWhere 100 of 1000 rows (per row)", all.size(), t.nsecsElapsed());

    t.restart();
    int removed = 0;
    for (const HSharedPtr &r : all)
        removed += r->remove() ? 1 : 0;
    report("remove record with 3 children", removed, t.nsecsElapsed());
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
        CConditionParser parser(QStringLiteral("( state = {Not Started} or count>=3 ) AND Name like {%abc%}"));
        parser.parse();
    }
    report("parse condition", parses, t.nsecsElapsed());

    QTemporaryDir memory;
    runStore(QStringLiteral("tmpfs ") + memory.path(), memory.filePath(QStringLiteral("bench.pdb")));
    QTemporaryDir disk(vektest::binaryDir() + QStringLiteral("/bench-disk-XXXXXX"));
    runStore(QStringLiteral("disk ") + disk.path(), disk.filePath(QStringLiteral("bench.pdb")));
    return 0;
}
