#pragma once
// Helpers of the record-store tests (header only: every test binary of this
// folder includes what it needs).
#include <QDir>
#include <QFile>
#include <QString>

#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "records/recordfile.h"

namespace recordtest {

inline QString recordPath(const QString &className)
{
    return QStringLiteral("/opt/vek/vital/") + className + QStringLiteral(".json");
}

inline QByteArray readRaw(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline bool writeRaw(const QString &path, const QByteArray &data)
{
    CRecordFile::ensureDirectory();
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

// The record file as parsed JSON (null when missing or damaged).
inline HSharedPtr readRecord(const QString &className)
{
    return CHIntent::fromJson(QString::fromUtf8(readRaw(recordPath(className))));
}

// The global log's text so far (the logger is started on first use).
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
    return QString::fromUtf8(readRaw(CGlobal::s_logFile)).remove(QLatin1Char('\n'));
}

} // namespace recordtest
