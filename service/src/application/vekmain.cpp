// Start-up of the vek executable and the service run.
#include "application/vekmain.h"

#include <QDir>
#include <QRegularExpression>

#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "application/kivtoolsapplication.h"
#include "commands/commandlinemask.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "migration/migrationsequence.h"

// Points at the application object on runVek's stack, so it must not be used once runVek has
// returned.
CKIVTOOLSApplication *pKIVToolsApplication = nullptr;

namespace {

const char kPidDirectory[] = "/var/run/vmware";

// Matches the word anywhere in the argument, in either letter case, not only as the whole
// argument.
bool firstHas(const QString &first, const char *word)
{
    return first.contains(QLatin1String(word), Qt::CaseInsensitive);
}

// An unset, empty or non-numeric variable reads as 0: " 1 " gives 1, but "1x" gives 0.
int environmentFlag(const char *name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).trimmed().toInt(&ok);
    return ok ? value : 0;
}

// The installer's lock counts only as a regular file owned by root: any
// other user could otherwise block every root command with an empty file.
bool installerLockHeld(const QString &path)
{
    struct stat info;
    // lstat does not follow a symbolic link, so a link to a root-owned file is not a regular file
    // here and does not count as the lock.
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    if (S_ISREG(info.st_mode) && info.st_uid == 0)
        return true;
    VEK_LOG(LOG_WARN, QStringLiteral("Ignoring %1: not a regular file owned by root").arg(path));
    return false;
}

// A null pointer stands for something thrown that is not a std::exception and so carries no text.
void logException(const std::exception *error)
{
    if (error)
        VEK_LOG(LOG_ERROR, QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(error->what())));
    else
        VEK_LOG(LOG_INFO, QStringLiteral("Unknown application error\n"));
}

} // namespace

QString maskArgumentsForLog(const QString &text)
{
    QString masked = maskCommandLineText(text);
    // A second pass after the general masking, for any name=value word whose name contains
    // "password". "--dbPassword=abc" becomes "--dbPassword=<********>"; the name and the space
    // before it are kept through the first two groups. The value ends at the next whitespace.
    static const QRegularExpression passwordWord(QStringLiteral("(^|\\s)([^\\s=]*password[^\\s=]*=)(\\S+)"),
                                                 QRegularExpression::CaseInsensitiveOption);
    masked.replace(passwordWord, QStringLiteral("\\1\\2<********>"));
    return masked;
}

// Runs the service until a stop is requested, and returns 0 only in that case. The application
// object must already exist. The order matters: the concurrency lock is taken before the pid file
// is written, so a second instance returns without touching the first one's file. The two early
// returns inside the try block also skip the closing steps, so no closing state is published for a
// service that never began polling.
int startOnLinuxAsService()
{
    VEK_LOG(LOG_INFO, QStringLiteral("VEK: startOnLinuxAsService\n"));
    pKIVToolsApplication = qobject_cast<CKIVTOOLSApplication *>(QCoreApplication::instance());
    if (!pKIVToolsApplication) {
        VEK_LOG(LOG_ERROR, QStringLiteral("startOnLinuxAsService:pKIVToolsApplication is NULL\n"));
        return 1;
    }
    CKIVTOOLSApplication *app = pKIVToolsApplication;
    CGlobal::closeStandardFds();
    CKIVTOOLSApplication::installSignalHandlers();
    try {
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("Service started\n"), 7);
        // One service at a time: a second one leaves the first one's pid
        // file alone.
        if (CGlobal::lockFileForConcurrency(0) != 0)
            return 1;
        // The pid file's folder is missing on a fresh Linux host. Whatever
        // else stands at its name is left as it is, for the pid file's check.
        if (mkdir(kPidDirectory, 0755) == 0)
            chmod(kPidDirectory, 0755);
        if (!CGlobal::writeLinuxServicePidToFile()) {
            VEK_LOG(LOG_ERROR, QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file\n"));
            return 1;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Starting polling loop\n"));
        // The stop flag is read only between rounds, so a request that arrives during pollOnce
        // takes effect after that round and the wait have returned.
        while (!CKIVTOOLSApplication::isStopRequested()) {
            app->pollOnce();
            app->waitForNextPoll();
        }
        VEK_LOG(LOG_INFO, QStringLiteral("In killSignalHandler(); received kill signal\n"));
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("Service stopped\n"), 7);
        CGlobal::deleteLinuxServicePidFile();
        app->setClosingServiceState();
        if (CGlobal::s_logger)
            flushAuditLog(CGlobal::s_logger);
        return 0;
    } catch (const std::exception &error) {
        logException(&error);
    } catch (...) {
        logException(nullptr);
    }
    // An abnormal end: no pid file left to read as "running", and the
    // controller told that the service is gone.
    CGlobal::deleteLinuxServicePidFile();
    // Has its own handlers so that a failure to publish the state cannot skip the audit flush
    // below. If the publishing itself was what failed above, it is tried a second time here.
    try {
        app->setClosingServiceState();
    } catch (const std::exception &error) {
        logException(&error);
    } catch (...) {
        logException(nullptr);
    }
    if (CGlobal::s_logger)
        flushAuditLog(CGlobal::s_logger);
    return 1;
}

// Sets up the process and then runs either the service or one command. The service mode and the
// logger are settled before the application object is built; the crypto library, the installer
// lock and the database migration follow, in that order. Paths that leave the inner block normally
// share the closing steps at its end, while the returns inside it skip them.
int runVek(int argc, char *argv[])
{
    CGlobal::probeControllerPciDevice();
    // The logger is not open yet, so the refusal goes to the console only.
    if (!CGlobal::s_supportedPlatform) {
        CGlobal::printConsole(QStringLiteral("VEK is not supported on pre-Lyn10(Lyn9/Lyn8) systems."), true);
        return 1;
    }
    const QString first = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    // Qt requires the argument count and array to stay valid as long as the application object, so
    // these are static and the two handed variables are declared outside the inner block.
    static char programWord[] = "vek ";
    static char serviceWord[] = "/svc";
    static char *serviceArgs[] = {programWord, serviceWord, nullptr};
    int handedCount = argc;
    char **handedArgs = argv;
    // True without arguments and also for an empty first one; the application then sees "/svc" as
    // if it had been typed.
    if (first.isEmpty()) {
        handedCount = 2;
        handedArgs = serviceArgs;
    }
    // Set before the application object is built, because Qt takes the locale from the environment
    // at that point on Unix.
    qputenv("LANG", "en_US.utf8");

    bool serviceRun = first.isEmpty() || firstHas(first, "/svc");
    CGlobal::s_serviceMode = serviceRun;
    // The logger name is fixed here. If checkStartupMode later turns the run into a command,
    // logging goes on under "vekservice".
    CGlobal::ensureGlobalLogger(serviceRun ? QStringLiteral("vekservice") : QStringLiteral("vek"));

    bool offline = false;
    bool miniIso = false;
    // The two modes exclude each other: with both variables set to 1, miniIso is true and offline
    // stays false.
    if (environmentFlag("MINISOHALCYX") == 1) {
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("MINISOHALCYX flag is enabled"), 7);
        miniIso = true;
    } else {
        offline = environmentFlag("HALCYX") == 1;
    }
    const bool redfish = CGlobal::s_supportedPlatform;

    int status = 1;
    bool flushAudit = false;
    std::unique_ptr<CMigrationSequence> migration;
    {
        CKIVTOOLSApplication app(handedCount, handedArgs, offline, redfish, miniIso);
        pKIVToolsApplication = &app;
        QString product, version;
        if (CGlobal::isEsxi(product, version) && version == QLatin1String("7.0.0")) {
            CGlobal::s_esxi70 = true;
        } else if (argc <= 1 && app.checkStartupMode()) {
            // A start without arguments becomes a command run, so the installer lock check and
            // executeOnDemandCommand below apply to it.
            serviceRun = false;
            CGlobal::s_serviceMode = false;
        }

        // A failure skips the migration and the run itself, but still reaches the closing steps,
        // with log gathering and the audit flush switched on.
        if (CGlobal::loadCryptoLibrary() != 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Error While loading OpenSSL library"));
            CGlobal::printConsole(QStringLiteral("Error While loading OpenSSL library"), true);
            CGlobal::s_gatherLogsOnExit = true;
            flushAudit = true;
            status = 1;
        } else {
            if (firstHas(first, "/waitforupgrade"))
                return 1; // at once: no closing steps
            if (!serviceRun) {
                QString tempDir;
                CGlobal::getTempDirectory(tempDir);
                // Service runs are not held up by the lock, and commands with "-installer" or
                // "-migratedb" pass it too.
                if (installerLockHeld(QDir(tempDir).filePath(QStringLiteral("installer.lock"))) &&
                    !firstHas(first, "-installer") && !firstHas(first, "-migratedb")) {
                    VEK_LOG(LOG_INFO, QStringLiteral("VEK installation is in progress, please retry the command later\n"));
                    CGlobal::printConsole(QStringLiteral("VEK installation is in progress, please retry the command later."),
                                          true);
                    return 1; // at once: no closing steps
                }
            }
            try {
                VEK_LOG(LOG_INFO, QStringLiteral("Arguments=%1").arg(maskArgumentsForLog(first)));
                migration.reset(new CMigrationSequence());
                if (firstHas(first, "-migratedb")) {
                    migration->migrate();
                    return 1; // at once: no closing steps
                }
                migration->migrateOldDatabase();
                if (serviceRun) {
                    status = startOnLinuxAsService();
                } else {
                    // These handlers also tell the user on the console. The outer handler, which
                    // covers the migration, writes to the log only.
                    try {
                        const int result = app.executeOnDemandCommand();
                        // Reduces the command's result to an exit status: 0 and 34 become 0, while
                        // others, such as 15, become 1.
                        status = (result == 0 || result == 34) ? 0 : 1;
                    } catch (const std::exception &error) {
                        VEK_LOG(LOG_ERROR,
                                QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(error.what())));
                        CGlobal::printConsole(QString::fromLocal8Bit(error.what()), true);
                        status = 1;
                        flushAudit = true;
                    } catch (...) {
                        VEK_LOG(LOG_ERROR, QStringLiteral("Unknown application error\n"));
                        CGlobal::printConsole(QStringLiteral("Unknown application error"), true);
                        status = 1;
                        flushAudit = true;
                    }
                }
            } catch (const std::runtime_error &error) {
                VEK_LOG(LOG_ERROR, QStringLiteral("Caught runtime error: %1").arg(QString::fromLocal8Bit(error.what())));
                status = 1;
                flushAudit = true;
            }
        }
        // Released by hand while the application object and the logger still exist, since the
        // pointer is declared outside the block and would otherwise outlive both.
        migration.reset();
        if (CGlobal::s_gatherLogsOnExit)
            CGlobal::gatherLogsOnError(QCoreApplication::applicationDirPath(), offline, redfish, miniIso);
        if (flushAudit && CGlobal::s_logger)
            flushAuditLog(CGlobal::s_logger);
        // Comes after the log gathering and the audit flush, which still needs the logger.
        CGlobal::closeGlobalLogger();
        pKIVToolsApplication = nullptr;
    }
    return status;
}
