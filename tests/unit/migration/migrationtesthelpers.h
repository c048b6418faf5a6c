#pragma once
// Fixtures shared by the migration suites: older databases made with the
// sqlite3 command-line tool, record files, the global log, and a run of the
// "-migratedb" migration from an installed copy of the test binary.
#include <QByteArray>
#include <ostream>
#include <QString>
#include <QStringList>

#include "hintent/chintent.h"

namespace migtest {

// Runs SQL through the sqlite3 tool on a database file; false when it failed.
bool runSql(const QString &database, const QString &sql, QString *output = nullptr);

// The controller-details table in the older layout, with one "localaro" row
// holding the given user name (none when userName is null).
QString controllerDetailsTableSql();
QString controllerDetailsRowSql(const QString &userName, const QString &version = QStringLiteral("2.6.0."));

// Overwrites the first bytes of a database file, as a damaged disk would:
// SQLite then reads it as "file is not a database".
bool damageDatabase(const QString &database);

// A text member of a record, or "<no record>" when there is none.
QString stringMember(const HSharedPtr &record, const QString &name);

// Record files under /opt/vek/vital.
QString recordFilePath();
bool writeRecordFile(const QByteArray &text);
HSharedPtr readRecordFile();

// Starts the process-wide logger and answers the messages logged so far, in order.
void startLogger();
QStringList logMessages();
QStringList logMessagesOf(const QString &logFile);
// Empty when every expected message occurs in this order; else what is missing.
QString missingInOrder(const QStringList &messages, const QStringList &expected);

// Installs a copy of the running test binary as <root>/bin/<name> and runs the
// child case there (the migration derives its directories from the location
// of the executable). Answers the child's exit code; its log messages go to
// `messages`.
int runInstalledChild(const QString &root, const QString &childTest, QStringList *messages,
                      QByteArray *output = nullptr);

} // namespace migtest

// Readable QString values in test failures.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
