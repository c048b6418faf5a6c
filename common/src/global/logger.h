#pragma once
// The logger: levelled, time-stamped records written into registered log files.
#include <QByteArray>
#include <QDateTime>
#include <QRecursiveMutex>
#include <QString>

class CLogger;
class CLoggerPrivate;

// <syslog.h> defines LOG_INFO and LOG_DEBUG as macros of other values; a file
// that includes it cannot also log (see syslogwriter.cpp).
#if defined(LOG_INFO) || defined(LOG_DEBUG)
#error "<syslog.h> clashes with the log levels: include it only in files that do not log"
#endif

// Log levels.
enum VekLogLevel { LOG_INFO = 0, LOG_WARN = 1, LOG_ERROR = 2, LOG_DEBUG = 3 };

// The one logging call of the system. Callers pass CGlobal::s_logger,
// CGlobal::s_logFile, the level, their own source file and line, the message and
// an audit code type (0 for none).
void writeLogEntry(CLogger *logger, const QString &logFile, int level, const QByteArray &sourceFile,
                   int line, const QString &message, int codeType);

QString levelTag(int level);

// Audit events (syslog and the controller's health log), see auditlog.h.
// Destinations: bit value 1 syslog, 2 health log.
void writeAuditLog(CLogger *logger, const QString &message, int resultCode, const QString &extraText,
                   bool installResult, uint destinations);
// Sends every non-empty audit buffer of the logger to the health log.
void flushAuditLog(CLogger *logger);

// Shorthand used throughout: logs into the global logger's main file.
#define VEK_LOG(level, message) \
    writeLogEntry(CGlobal::s_logger, CGlobal::s_logFile, (level), QByteArrayLiteral(__FILE__), __LINE__, (message), 0)
// A debug line whose message is only built when debug lines are written.
#define VEK_LOG_DEBUG(message)                                                   \
    do {                                                                         \
        if (CGlobal::s_logger && CGlobal::s_logger->isDebugEnabled())            \
            VEK_LOG(LOG_DEBUG, (message));                                       \
    } while (0)
#define VEK_LOG_CODE(level, message, codeType) \
    writeLogEntry(CGlobal::s_logger, CGlobal::s_logFile, (level), QByteArrayLiteral(__FILE__), __LINE__, (message), (codeType))

class CLogger
{
public:
    // Time source of record and header time stamps; tests fix it.
    using ClockFunction = QDateTime (*)();

    CLogger();
    CLogger(const QString &name, bool showPosition, int style);
    ~CLogger();
    CLogger(const CLogger &) = delete;
    CLogger &operator=(const CLogger &) = delete;

    bool init();
    bool addLogFile(const QString &path, const QString &title);
    void removeLogFile(const QString &path);
    // The registered file `path` moves on to the next numbered file of
    // `baseName` beside it as soon as it passes the size limit, also during
    // a run; records for `path` then go there.
    void rotateWhenFull(const QString &path, const QString &baseName);

    QString name() const { return m_name; }
    bool showPosition() const { return m_showPosition; }
    void setDebugEnabled(bool on);
    bool isDebugEnabled() const;
    void setColumnWidth(int index, int width);
    int columnWidth(int index) const;
    void setStyle(int style);
    int style() const;

    // nullptr restores the system clock (local time).
    static void setClock(ClockFunction clock);
    static QDateTime now();
    // "MMM-dd-yyyy hh:mm:ss:zzz ap", independent of the process locale.
    static QString formatTimestamp(const QDateTime &when);
    // The time stamp of a record written now.
    static QString currentTimestamp();

private:
    friend void writeLogEntry(CLogger *, const QString &, int, const QByteArray &, int, const QString &, int);
    friend void writeAuditLog(CLogger *, const QString &, int, const QString &, bool, uint);
    friend void flushAuditLog(CLogger *);

    CLoggerPrivate *d = nullptr;
    QString m_name;
    int m_style = 3;
    int m_columnWidths[2] = {33, 90};
    bool m_debugEnabled = false;
    bool m_showPosition = true;
    // Recursive: the audit operations run under this lock and log through the
    // same logger while they do.
    mutable QRecursiveMutex m_mutex;
};
