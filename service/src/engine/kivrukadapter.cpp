// The engine adapter: its object, the engine's names, the version check with
// the security-state gate, and the engine run with its exit mapping.
#include "kivrukadapter.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

#include "adapter/nyradapter.h"
#include "engine/engineconstants.h"
#include "engine/rukgranularupdate.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

int CKIVRUKAdapter::s_versionTimeoutMs = ENGINE_VERSION_TIMEOUT_MS;
int CKIVRUKAdapter::s_watcherGraceMs = ENGINE_WATCHER_GRACE_MS;
int CKIVRUKAdapter::s_gatherLogsTimeoutMs = ENGINE_GATHER_LOGS_TIMEOUT_MS;
qint64 CKIVRUKAdapter::s_lastEngineStartSecs = -1;

namespace {

// Text of a child's output up to its first NUL byte.
QString textUpToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

// The engine's output as the log shows it: its start, and how much more
// there was (a flooding engine would otherwise fill the log by itself).
QString loggedOutput(const QByteArray &bytes)
{
    const int kLoggedBytes = 64 * 1024;
    if (bytes.size() <= kLoggedBytes)
        return textUpToNul(bytes);
    return textUpToNul(bytes.left(kLoggedBytes)) + QStringLiteral("... (%1 bytes more)").arg(bytes.size() - kLoggedBytes);
}

} // namespace

CKIVRUKAdapter::CKIVRUKAdapter(const QString &engineDirectory_, const QString &sourcePath_,
                               CVEKMetadataInterface *metadata_, bool offlineMode_, bool debranded_)
    : sourcePath(sourcePath_)
    , engineDirectory(engineDirectory_)
    , metadata(metadata_)
    // Set here so the entry lines carry the time of day.
    , startTime(QTime::currentTime())
    , offlineMode(offlineMode_)
    , debranded(debranded_)
{
    engineFiles << QStringLiteral("kivoncfg") << (debranded ? ENGINE_PROGRAM_NEWER : ENGINE_PROGRAM_OLDER)
                << QStringLiteral("libkivoncfg64.so")
                << (debranded ? QStringLiteral("ruk_service_x64") : QStringLiteral("kivruk_service_x64"))
                << ENGINE_GATHER_SCRIPT;
    if (debranded)
        engineFiles << QStringLiteral("arorest") << QStringLiteral("arorest_pask.so") << QStringLiteral("redfish.conf");
}

CKIVRUKAdapter::~CKIVRUKAdapter() = default;

QString CKIVRUKAdapter::entryLine(const char *operation) const
{
    return QStringLiteral("In CKIVRUKAdapter::%1():%2\n")
        .arg(QLatin1String(operation), startTime.toString(QStringLiteral("H:m:s")));
}

QString CKIVRUKAdapter::engineProgramDirectory() const
{
    return QDir::cleanPath(QDir(engineDirectory).absoluteFilePath(ENGINE_PROGRAM_SUBDIRECTORY));
}

QString CKIVRUKAdapter::engineProgram() const
{
    return engineProgramDirectory() + QLatin1Char('/') + (debranded ? ENGINE_PROGRAM_NEWER : ENGINE_PROGRAM_OLDER);
}

bool CKIVRUKAdapter::isRUKDebrandedVersion(const QString &directory)
{
    QStringList versions;
    return CGlobal::readRUKVersion(directory, versions) == ENGINE_DEBRANDED_VERSION;
}

QString CKIVRUKAdapter::engineLogDirectory(bool debranded)
{
    return debranded ? ENGINE_LOG_DIRECTORY_NEWER : ENGINE_LOG_DIRECTORY_OLDER;
}

QString CKIVRUKAdapter::installDetailsPath(bool debranded)
{
    return QDir(engineLogDirectory(debranded)).absolutePath() + QLatin1Char('/')
           + (debranded ? ENGINE_INSTALL_DETAILS_NEWER : ENGINE_INSTALL_DETAILS_OLDER);
}

bool CKIVRUKAdapter::removeInstallDetailsFile(bool debranded)
{
    return !CGlobal::removeFile(installDetailsPath(debranded));
}

bool CKIVRUKAdapter::engineDatabasePaths(bool flag, QString &temporaryDirectory)
{
    Q_UNUSED(flag);
    temporaryDirectory = ENGINE_DATABASE_DIRECTORY;
    return true;
}

bool CKIVRUKAdapter::hasFailedDependencies()
{
    return reportHasFailedDependencies;
}

HIntentList CKIVRUKAdapter::getFailedDependencyComponents()
{
    return failedDependencyComponents;
}

// ---- version check ----

int CKIVRUKAdapter::checkKIVRUKVersion()
{
    const QStringList arguments{ENGINE_VERSION_ARGUMENT};
    QByteArray output;
    if (!CGlobal::runProcess(engineProgramDirectory(), engineProgram(), arguments, output, s_versionTimeoutMs))
        return debranded ? EngineVersionNewerExecutionError : EngineVersionOlderExecutionError;

    const QString text = textUpToNul(output).trimmed();
    const QString longName = ENGINE_LONG_NAME;
    const int at = text.indexOf(longName, 0, Qt::CaseInsensitive);
    // Without the long name the same number of leading characters goes.
    const QString from = at < 0 ? text : text.mid(at).trimmed();
    const QString versionText = from.mid(longName.size()).trimmed();
    VEK_LOG(LOG_INFO, QStringLiteral("RUK version : %1").arg(versionText));

    const QStringList parts = versionText.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const int major = parts.value(0).toInt();
    const int minor = parts.size() >= 2 ? parts.at(1).toInt() : 0;
    if (parts.size() >= 2)
        engineVersion = parts.at(0) + QLatin1Char('.') + parts.at(1);

    if (!(major >= 8 || (major == 7 && minor >= 4)))
        return EngineVersionMismatch;
    return isVersionAllowedInSecurityState() ? EngineVersionAccepted : EngineVersionMismatchInHighSecurity;
}

bool CKIVRUKAdapter::isVersionAllowedInSecurityState()
{
    CNYRAdapter *controller = metadata ? metadata->adapter() : nullptr;
    QString state;
    // A state that cannot be read does not hold the engine back.
    if (!controller || controller->getSecurityState(state) != 0)
        return true;
    return isVersionAllowedInState(state, engineVersion);
}

bool CKIVRUKAdapter::isVersionAllowedInState(const QString &state, const QString &version)
{
    if (state.compare(QStringLiteral("Production"), Qt::CaseInsensitive) == 0)
        return true;
    return version.toDouble() >= 8.1;
}

// ---- engine run ----

int CKIVRUKAdapter::runKIVRUK(const QStringList &arguments, int timeoutMs, const QString &standardInputText,
                              const QString &engineRootValue)
{
    VEK_LOG(LOG_INFO, entryLine("runKIVRUK"));
    const QString program = engineProgram();
    // The arguments never hold a secret; the standard-input text is never logged.
    VEK_LOG(LOG_INFO, QStringLiteral("In runKIVRUK(); programName=%1 argList=%2")
                          .arg(program, arguments.join(QLatin1Char(' '))));

    const QStringList existing = QDir(ENGINE_EXECUTION_DETAILS_DIRECTORY)
                                     .entryList({ENGINE_EXECUTION_DETAILS_PATTERN}, QDir::Files | QDir::System);
    std::unique_ptr<CRukGranularUpdate> watcher(new CRukGranularUpdate(existing, metadata));
    watcher->start(QThread::InheritPriority);

    // Whole seconds, rounded down: a file clock coarser than ours still
    // counts a file the engine writes in this very second.
    s_lastEngineStartSecs = QDateTime::currentMSecsSinceEpoch() / 1000;
    QByteArray output;
    QByteArray error;
    int exitCode = 0;
    bool endedBySignal = false;
    bool outputCut = false;
    const bool ran = CGlobal::runRukProcess(engineProgramDirectory(), program, arguments, standardInputText.toUtf8(),
                                            output, error, exitCode, timeoutMs, engineRootValue, debranded,
                                            &endedBySignal, &outputCut);
    int result = EngineRunFailed;
    if (ran && outputCut) {
        // What the engine says of its run is not all there: a bad report.
        VEK_LOG(LOG_ERROR, QStringLiteral("RUK output passed %1 bytes; the run is taken as a bad report")
                               .arg(CGlobal::kMaxProcessOutputBytes));
        result = ENGINE_REPORT_UNREADABLE;
    } else if (ran && endedBySignal) {
        // The exit code then holds the signal's number, which would read as
        // one of the engine's own outcomes.
        VEK_LOG(LOG_INFO, QStringLiteral("RUK ended by signal %1").arg(exitCode));
    } else if (ran) {
        result = validateCommandResponse(exitCode);
    }

    watcher->stopWatching();
    CGlobal::sleepMs(s_watcherGraceMs);
    watcher->wait();
    watcher.reset();

    VEK_LOG(LOG_INFO, QStringLiteral("output = [%1] error = [%2]").arg(loggedOutput(output), loggedOutput(error)));
    return result;
}

int CKIVRUKAdapter::validateCommandResponse(int exitCode)
{
    VEK_LOG(LOG_INFO, entryLine("validateCommandResponse"));
    switch (exitCode) {
    case EngineExitSuccess:
        return EngineRunSuccess;
    case EngineExitSuccessRebootRequired:
        return EngineRunSuccessRebootRequired;
    case EngineExitUpToDate:
        return EngineRunUpToDate;
    case EngineExitGeneralFailure:
    case -1:
        return EngineRunGeneralFailure;
    case EngineExitBadParameter:
    case -2:
        return EngineRunBadParameter;
    case EngineExitFailedToRunComponent:
    case -3:
        return EngineRunFailedToRunComponent;
    default:
        // 252 (or -4), the engine's "command failed", and every unlisted code.
        return EngineRunFailed;
    }
}
