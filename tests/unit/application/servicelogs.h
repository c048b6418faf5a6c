#pragma once
// The service's log files: each automode run closes the global log and opens
// a new "vekservice" one, so what a polling pass or an automode run logged
// is spread over every log file of the private /opt/vek/tmp.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>

#include "../global/globaltesthelpers.h"
#include "testhelpers.h"

namespace apptest {

// Records at `level` containing `text`, summed over every log file.
inline int countInAllLogs(int level, const QString &text)
{
    int n = 0;
    QDirIterator it(QStringLiteral("/opt/vek/tmp"), {QStringLiteral("*.log")}, QDir::Files);
    while (it.hasNext())
        n += globaltest::countLogRecords(QString::fromUtf8(vektest::readFile(it.next())), level, text);
    return n;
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
