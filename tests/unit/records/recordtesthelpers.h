#pragma once
// Helpers of the record-store tests (header only: every test binary of this
// folder includes what it needs).
#include <QDir>
#include <QString>

#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "records/recordfile.h"
#include "testhelpers.h"

namespace recordtest {

inline QString recordPath(const QString &className)
{
    return QStringLiteral("/opt/vek/vital/") + className + QStringLiteral(".json");
}

using vektest::readFile;

// Writes raw text over a record file (the store's directory created first,
// with its own mode).
inline bool writeRaw(const QString &path, const QByteArray &data)
{
    CRecordFile::ensureDirectory();
    return vektest::writeFile(path, data);
}

// The record file as parsed JSON (null when missing or damaged).
inline HSharedPtr readRecord(const QString &className)
{
    return CHIntent::fromJson(QString::fromUtf8(readFile(recordPath(className))));
}

// Starts the global logger (once per process).
inline void startLog()
{
    QDir().mkpath(QStringLiteral("/opt/vek/tmp")); // the logger expects its directory
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
}

// The global log so far (the logger is started on first use), its line
// wrapping undone so that long messages can be searched.
inline QString logText()
{
    startLog();
    return QString::fromUtf8(readFile(CGlobal::s_logFile)).remove(QLatin1Char('\n'));
}

} // namespace recordtest
