// Table copy throughput: reads N controller-details rows from an older
// database and writes them into a second one (plain timed main; prints figures).
// Beside it the nearest plain counterpart: SQLite itself copying the same rows
// between the same two files (ATTACH and INSERT ... SELECT in one
// transaction), with no records in between. No target is named for it.
#include <QCoreApplication>
#include <QElapsedTimer>

#include "testhelpers.h"
#include <QTemporaryDir>
#include <cstdio>
#include <sqlite3.h>

#include "hintent/dbconnectionpool.h"
#include "migration/migrationsequence.h"
#include "records/vekarodetails.h"

namespace {

bool runSql(const QString &path, const QString &sql)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return false;
    char *error = nullptr;
    const bool ok = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok)
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

const char *kTable =
    "CREATE TABLE CVEKAroDetails (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, attachable_id_h_LONGLONG "
    "INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING TEXT, aroname_h_STRING "
    "TEXT, passphrase_h_STRING TEXT, username_h_STRING TEXT, password_h_STRING TEXT, certificatepath_h_STRING TEXT, "
    "privatekeypath_h_STRING TEXT, privatekeypassword_h_STRING TEXT, providertype_h_LONGLONG INTEGER, "
    "vekversionDB_h_STRING TEXT, isread_h_BOOL VARCHAR(6));"
    "CREATE TABLE CVEKAroDetails_polymorphic ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,parent_id INTEGER NOT NULL,"
    "child_id INTEGER NOT NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL);";

// SQLite's own copy of the rows into a fresh target; milliseconds, or -1.
double sqliteCopy(const QString &source, const QString &target)
{
    QFile::remove(target);
    if (!runSql(target, QString::fromLatin1(kTable)))
        return -1;
    QElapsedTimer timer;
    timer.start();
    const QString sql = QStringLiteral("ATTACH DATABASE '%1' AS old; BEGIN; INSERT INTO CVEKAroDetails SELECT * FROM "
                                       "old.CVEKAroDetails; COMMIT; DETACH DATABASE old;")
                            .arg(source);
    if (!runSql(target, sql))
        return -1;
    return vektest::elapsedMs(timer);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    CVEKAroDetails linked; // keeps the record class (and its registration) in the binary
    Q_UNUSED(linked);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source.pdb"));
    const QString target = dir.filePath(QStringLiteral("target.pdb"));
    for (int rows : {1, 100, 1000}) {
        QFile::remove(source);
        QFile::remove(target);
        QString sql = QString::fromLatin1(kTable) + QStringLiteral("BEGIN;");
        for (int i = 0; i < rows; ++i)
            sql += QStringLiteral("INSERT INTO CVEKAroDetails (attachable_id_h_LONGLONG, aroname_h_STRING, "
                                  "username_h_STRING, providertype_h_LONGLONG, isread_h_BOOL) VALUES "
                                  "(-1, 'localaro', 'user%1', 0, 'TRUE');").arg(i);
        sql += QStringLiteral("COMMIT;");
        if (!runSql(source, sql) || !runSql(target, QString::fromLatin1(kTable)))
            return 1;

        CMigrationSequence migration;
        QElapsedTimer timer;
        timer.start();
        CDBConnectionPool::instance().init(source);
        migration.readControllerDetailsTable(migration.records());
        const double readMs = vektest::elapsedMs(timer);
        CDBConnectionPool::instance().clear();
        CDBConnectionPool::instance().init(target);
        timer.restart();
        const bool saved = migration.saveRecords();
        const double saveMs = vektest::elapsedMs(timer);
        CDBConnectionPool::instance().clear();
        const double plain = sqliteCopy(source, target);
        const double both = readMs + saveMs;
        std::printf("rows=%5d read=%8.2f ms save=%8.2f ms (%s, %d records); SQLite's own copy %.2f ms, "
                    "%.1fx its time\n",
                    rows, readMs, saveMs, saved ? "ok" : "FAILED",
                    int(migration.records().size()), plain, plain > 0 ? both / plain : 0.0);
    }
    return 0;
}
