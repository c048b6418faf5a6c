#pragma once
// The service's log files: each automode run closes the global log and opens
// a "vekservice" one, so what a polling pass or an automode run logged is
// spread over the log files of the private /opt/vek/tmp.
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include "../global/globaltesthelpers.h"
#include "testhelpers.h"

namespace apptest {

// Every record of every log file, as globaltest::logRecords gives them.
inline QStringList allLogRecords()
{
    QStringList records;
    QDirIterator it(QStringLiteral("/opt/vek/tmp"), {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext())
        records += globaltest::logRecords(QString::fromUtf8(vektest::readFile(it.next())));
    return records;
}

// Records at `level` among `records`: those whose message is `text`, or
// with `whole` false those that contain it. A record reads
// "[LEVEL] :: time :: [file:line] :: message".
inline int countRecords(const QStringList &records, int level, const QString &text, bool whole = true)
{
    QString wanted = text;
    wanted.remove(QRegularExpression(QStringLiteral("[\n ]")));
    const QString tag = levelTag(level) + QStringLiteral("::");
    int n = 0;
    for (const QString &record : records) {
        if (!record.startsWith(tag))
            continue;
        if (!whole) {
            n += record.contains(wanted);
            continue;
        }
        int at = 0;
        for (int i = 0; i < 3 && at >= 0; ++i) {
            at = record.indexOf(QLatin1String("::"), at);
            if (at >= 0)
                at += 2;
        }
        n += at >= 0 && record.midRef(at) == wanted;
    }
    return n;
}

// Records at `level` containing `text`, over every log file.
inline int countInAllLogs(int level, const QString &text)
{
    return countRecords(allLogRecords(), level, text, false);
}

// Starts the next row of a table on empty logs: every log file goes and the
// global log starts again.
inline void freshLogs()
{
    CGlobal::closeGlobalLogger();
    QDirIterator it(QStringLiteral("/opt/vek/tmp"), {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext())
        QFile::remove(it.next());
    globaltest::startLog();
}

// Automode runs so far: each one logs its update-mode line.
inline int automodeRuns()
{
    return countInAllLogs(LOG_INFO, QStringLiteral("Mode of update is detected as"));
}

} // namespace apptest
