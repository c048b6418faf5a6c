#pragma once
// CGlobal: the platform utility class. Static operations only, no instances.
//
// The declaration is grouped by area; each area's definitions live in their
// own source file beside this header (cglobal_<area>.cpp).
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include "constants.h"
#include "logger.h"

class CLogger;

class CGlobal
{
public:
    CGlobal() = delete;

    // ---- process-wide statics (cglobal.cpp) ----
    static CLogger *s_logger;
    static QString s_logFile;
    static bool s_serviceMode;
    static QDir s_logDir;
    static QDir s_tempDir;
    static QDir s_baseDir;
    static QDir s_appDir;
    static bool isServiceMode() { return s_serviceMode; }

    // ---- global logger (logger.cpp) ----
    static QString nextLogFileName(const QString &dirPath, const QString &baseName);
    static void initGlobalLogger(const QString &baseName);
    static void ensureGlobalLogger(const QString &baseName);
    static bool initWorkDirectories();
    static bool initTempDirectory(const QString &path = QString());
    static void deleteGlobalLogger();
    static void closeGlobalLogger();

    // ---- console and password prompt (cglobal_console.cpp) ----

    // ---- message ids (cglobal_messageids.cpp) ----

    // ---- processes and shell commands (cglobal_process.cpp) ----

    // ---- versions, paths and platform probes (cglobal_platform.cpp) ----

    // ---- files and directories (cglobal_files.cpp) ----

    // ---- process and service inspection (cglobal_inspect.cpp) ----

    // ---- virtual-media mounting (cglobal_mount.cpp) ----

    // ---- CD-ROM discovery and zip extraction (cglobal_media.cpp) ----

    // ---- run-time OpenSSL, AES, encodings, signatures (cglobal_crypto.cpp) ----

    // ---- database start-up and error-time log gathering (cglobal_database.cpp) ----
};
