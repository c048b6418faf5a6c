/*
 * Prepares the inputs of the migration tests and reads back what a migration left. SQL text goes
 * through runSql into a database file, and records are written and read at one fixed path. Log
 * checks take the file named by CGlobal::s_logFile, so startLogger comes first; logMessagesOf cuts
 * its lines down to bare messages and missingInOrder compares them. runInstalledChild uses the
 * same parser for the log of a separate process.
 */
#include "migrationtesthelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include "global/cglobal.h"
#include "testhelpers.h"
#include "records/vekarodetails.h"

namespace migtest {

// Any text on the error stream counts as failure, even with exit code 0. The output is handed over
// in both cases.
bool runSql(const QString &database, const QString &sql, QString *output)
{
    // sqlite3 creates a missing database file but not the folder it belongs in.
    QDir().mkpath(QFileInfo(database).absolutePath());
    QByteArray out;
    QByteArray err;
    const int rc = vektest::runProgram(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), database}, &out, &err,
                                       60000, sql.toUtf8());
    if (output)
        *output = QString::fromUtf8(out);
    return rc == 0 && err.isEmpty();
}

bool damageDatabase(const QString &database)
{
    QFile file(database);
    // ReadWrite keeps the existing content, where WriteOnly alone would truncate the file. The 32
    // bytes cover the 16-byte string by which SQLite recognises its files.
    if (!file.open(QIODevice::ReadWrite))
        return false;
    return file.write(QByteArray(32, 'x')) == 32;
}

QString stringMember(const HSharedPtr &record, const QString &name)
{
    bool ok = false;
    return record ? record->getString(name, &ok) : QStringLiteral("<no record>");
}

// Each column name is a member name, then _h_ and a type, as in aroname_h_STRING.
QString controllerDetailsTableSql()
{
    return QStringLiteral(
        "CREATE TABLE CVEKAroDetails (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
        "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
        "update_at_h_STRING TEXT, aroname_h_STRING TEXT, passphrase_h_STRING TEXT, username_h_STRING TEXT, "
        "password_h_STRING TEXT, certificatepath_h_STRING TEXT, privatekeypath_h_STRING TEXT, "
        "privatekeypassword_h_STRING TEXT, providertype_h_LONGLONG INTEGER, vekversionDB_h_STRING TEXT, "
        "isread_h_BOOL VARCHAR(6));\n"
        "CREATE TABLE CVEKAroDetails_polymorphic ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,parent_id INTEGER NOT "
        "NULL,child_id INTEGER NOT NULL,child_type TEXT NOT NULL,child_name TEXT NOT NULL);\n");
}

// Quotes in the user name are doubled for SQL, so O'Neil becomes 'O''Neil'. Both values go into
// one arg call, so a %2 inside the user name is not replaced by the version.
QString controllerDetailsRowSql(const QString &userName, const QString &version)
{
    return QStringLiteral("INSERT INTO CVEKAroDetails (attachable_id_h_LONGLONG, attachable_type_h_STRING, "
                          "created_at_h_STRING, update_at_h_STRING, aroname_h_STRING, passphrase_h_STRING, "
                          "username_h_STRING, password_h_STRING, certificatepath_h_STRING, privatekeypath_h_STRING, "
                          "privatekeypassword_h_STRING, providertype_h_LONGLONG, vekversionDB_h_STRING, "
                          "isread_h_BOOL) VALUES (-1, '', '', '', 'localaro', 'phrase0123', '%1', 'c1f2e3', '', '', "
                          "'', 0, '%2', 'TRUE');\n")
        .arg(QString(userName).replace(QLatin1Char('\''), QStringLiteral("''")), version);
}

QString recordFilePath()
{
    return QStringLiteral("/opt/vek/vital/CVEKAroDetails.json");
}

bool writeRecordFile(const QByteArray &text)
{
    return vektest::writeFile(recordFilePath(), text);
}

// A file without content gives an empty handle, which stringMember turns into "<no record>".
HSharedPtr readRecordFile()
{
    const QByteArray text = vektest::readFile(recordFilePath());
    if (text.isEmpty())
        return HSharedPtr();
    return CHIntent::fromJson(QString::fromUtf8(text));
}

void startLogger()
{
    // The record class must be linked in for the registry to know it.
    CVEKAroDetails linked;
    Q_UNUSED(linked);
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
}

// Lines that do not start with '[' are skipped, so of a message spanning several lines the first
// one is kept.
QStringList logMessagesOf(const QString &logFile)
{
    QStringList messages;
    const QStringList lines = QString::fromUtf8(vektest::readFile(logFile)).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1Char('[')))
            continue;
        // "[LEVEL] :: time[ :: [file:line]] :: message"
        const int first = line.indexOf(QStringLiteral(" :: "));
        // The 4 is the length of " :: ". In "[INFO] :: 10:00 :: [a.cpp:12] :: done" the separators
        // are at 6 and 15, so start becomes 19; the bracket there closes at 28, and 28 + 5 = 33 is
        // where "done" begins.
        int start = first < 0 ? -1 : line.indexOf(QStringLiteral(" :: "), first + 4);
        if (start < 0)
            continue;
        start += 4;
        if (line.midRef(start).startsWith(QLatin1Char('['))) {
            const int end = line.indexOf(QStringLiteral("] :: "), start);
            // Without a closing "] :: " the bracket belongs to the message itself and stays.
            if (end >= 0)
                start = end + 5;
        }
        messages << line.mid(start);
    }
    return messages;
}

QStringList logMessages()
{
    return logMessagesOf(CGlobal::s_logFile);
}

// Messages must match in full. For A, B, A the expected list B, A passes, while A, B, B fails
// because the search for the second B starts after the first.
QString missingInOrder(const QStringList &messages, const QStringList &expected)
{
    int from = 0;
    for (const QString &want : expected) {
        int found = -1;
        for (int i = from; i < messages.size(); ++i) {
            if (messages.at(i) == want) {
                found = i;
                break;
            }
        }
        if (found < 0)
            return QStringLiteral("\"%1\" not found (in order) in:\n%2").arg(want, messages.join(QLatin1Char('\n')));
        from = found + 1;
    }
    return QString();
}

// Answers -2 when the binary cannot be copied, and -1 when the child does not finish in time or
// crashes.
int runInstalledChild(const QString &root, const QString &childTest, QStringList *messages, QByteArray *output)
{
    const QString self = QCoreApplication::applicationFilePath();
    const QString installed = root + QStringLiteral("/bin/") + QFileInfo(self).fileName();
    QDir().mkpath(root + QStringLiteral("/bin"));
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    // A copy already present under the same root is used again.
    if (!QFileInfo::exists(installed) && !QFile::copy(self, installed))
        return -2;
    QFile::setPermissions(installed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Each run reports only its own log lines.
    QDir logDir(QStringLiteral("/opt/vek/tmp"));
    for (const QString &name : logDir.entryList({QStringLiteral("vek_*.log")}, QDir::Files))
        logDir.remove(name);

    // The child enters a namespace of its own; these trees stay shared with us.
    QStringList keep{root, QStringLiteral("/opt/vek/tmp")};
    if (QFileInfo(QStringLiteral("/opt/vek/vital")).isDir())
        keep << QStringLiteral("/opt/vek/vital");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEK_HERMETIC_KEEP"), keep.join(QLatin1Char(':')));
    env.insert(QStringLiteral("VEK_MIGRATION_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // This option lets childTest name a DISABLED_ case, which an ordinary run passes over.
    child.start(installed, {QStringLiteral("--gtest_also_run_disabled_tests"),
                            QStringLiteral("--gtest_filter=") + childTest});
    if (!child.waitForFinished(120000)) {
        child.kill();
        // The killed child is waited for, so that the QProcess is not destroyed while it still
        // runs.
        child.waitForFinished();
        return -1;
    }
    const QByteArray out = child.readAllStandardOutput() + child.readAllStandardError();
    if (output)
        *output = out;
    if (messages) {
        messages->clear();
        for (const QByteArray &line : out.split('\n')) {
            // The child names its log file after this nine-character prefix; if several lines have
            // it, the last one counts.
            if (line.startsWith("CHILDLOG:"))
                *messages = logMessagesOf(QString::fromUtf8(line.mid(9)).trimmed());
        }
    }
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

} // namespace migtest
