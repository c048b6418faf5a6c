#pragma once
// The logger: levelled, time-stamped records written into registered log files.
#include <QByteArray>
#include <QString>

class CLogger;

// Log levels.
enum VekLogLevel { LOG_INFO = 0, LOG_WARN = 1, LOG_ERROR = 2, LOG_DEBUG = 3 };

// The one logging call of the system. Callers pass CGlobal::s_logger,
// CGlobal::s_logFile, the level, their own source file and line, the message and
// an audit code type (0 for none).
void writeLogEntry(CLogger *logger, const QString &logFile, int level, const QByteArray &sourceFile,
                   int line, const QString &message, int codeType);

QString levelTag(int level);

// Shorthand used throughout: logs into the global logger's main file.
#define VEK_LOG(level, message) \
    writeLogEntry(CGlobal::s_logger, CGlobal::s_logFile, (level), QByteArray(__FILE__), __LINE__, (message), 0)
#define VEK_LOG_CODE(level, message, codeType) \
    writeLogEntry(CGlobal::s_logger, CGlobal::s_logFile, (level), QByteArray(__FILE__), __LINE__, (message), (codeType))
