/*
 * Turns a command id and its parameter records into an executor, wired to the further executors it
 * runs. createExecutor picks a builder; the chain builders first make the parts, such as stage,
 * reboot, registration and verification, and pass them as shared pointers to the executor that
 * runs them. The flags and interfaces given to the constructor steer the builders, and the
 * queued-update flag can bring in the queue executor for the deploy, activate and finish commands.
 * Building can have effects: the deploy commands may write the Verify setting before an executor
 * exists.
 */
#include "commandexecutorfactory.h"

#include "commandexecutor.h"
#include "commandids.h"

#include "application/kivtoolslinuxservicemanager.h"
#include "application/startcommandexecutor.h"
#include "application/statuscommandexecutor.h"
#include "application/stopcommandexecutor.h"
#include "application/versioncommandexecutor.h"
#include "deployment/installcommandexecutor.h"
#include "deployment/installfinishcommandexecutor.h"
#include "deployment/isselfupdatecommandexecutor.h"
#include "deployment/rebootcommandexecutor.h"
#include "deployment/recovercommandexecutor.h"
#include "deployment/registerprovidercommandexecutor.h"
#include "deployment/registercommandexecutor.h"
#include "deployment/verifycommandexecutor.h"
#include "settings/deregistercommandexecutor.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "engine/securityutilitylinux.h"
#include "settings/addcertificatecommandexecutor.h"
#include "settings/deletecertificatecommandexecutor.h"
#include "settings/importkeyscommandexecutor.h"
#include "staging/highsecurityofflinedeploycommandexecutor.h"
#include "staging/schedulecommandexecutor.h"
#include "staging/stagecommandexecutor.h"

#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "settings/cleararocredscommandexecutor.h"
#include "settings/configurecommandexecutor.h"
#include "settings/importconfigcommandexecutor.h"
#include "settings/importconfigfromzabcommandexecutor.h"
#include "settings/exportconfigcommandexecutor.h"
#include "settings/setcommandexecutor.h"
#include "settings/helpcommandexecutor.h"
#include "namespaces/vekmetadatainterface.h"
#include "taskqueue/aroqueuedupdateexecutor.h"
#include "taskqueue/kastrastatuscommandexecutor.h"

#include <QCoreApplication>

#include <stdexcept>

namespace {

// A null record reads as an empty name, so named() is false for it with any real name and the
// loops over the records need no null test of their own.
QString nameOf(const HSharedPtr &record)
{
    bool ok = false;
    return record ? record->getString(QStringLiteral("parameter_name"), &ok) : QString();
}

bool named(const HSharedPtr &record, const QString &name)
{
    return nameOf(record).compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

CCommandExecutorFactory::CCommandExecutorFactory(CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                                 CNYRInterface *nyrInterface, bool automode,
                                                 bool offlineEnvironment, bool silent, bool queuedUpdateMode)
    : m_nyrAdapter(adapter),
      m_nyrInterface(nyrInterface),
      m_metadata(metadata),
      m_automode(automode),
      m_offlineEnvironment(offlineEnvironment),
      m_silent(silent),
      m_queuedUpdateMode(queuedUpdateMode)
{
}

CCommandExecutorFactory::~CCommandExecutorFactory() = default;

// Any id between the two bounds counts, with the one gap. An id added past CommandClearCertificate
// needs the bound moved here as well as a case in createExecutor, or the command throws there;
// with the bound alone it ends in the false return after the switch.
bool CCommandExecutorFactory::hasBranch(int commandId)
{
    return commandId >= CommandHelp && commandId <= CommandClearCertificate && commandId != CommandUnused24;
}

bool CCommandExecutorFactory::anyRecordNamed(const HIntentList &parameters, const QString &name)
{
    for (const HSharedPtr &record : parameters) {
        if (named(record, name))
            return true;
    }
    return false;
}

// Position matters with this one: "force" as the second record leaves the ACTIVATE confirmation
// on, while VERIFY finds it anywhere through anyRecordNamed. The empty test comes first because Qt
// does not allow first() on an empty list.
bool CCommandExecutorFactory::firstRecordNamed(const HIntentList &parameters, const QString &name)
{
    return !parameters.isEmpty() && named(parameters.first(), name);
}

// The code is taken only from the first record. A value of " 0 " comes back as "0"; a blank value
// comes back empty, not as the fallback, which stands in only for an empty list or a first record
// of another name.
QString CCommandExecutorFactory::returnCodeOf(const HIntentList &parameters, const QString &fallback)
{
    if (!firstRecordNamed(parameters, QStringLiteral("vekreturncode")))
        return fallback;
    bool ok = false;
    return parameters.first()->getString(QStringLiteral("parameter_value"), &ok).trimmed();
}

// Flags are only raised, never reset, so the caller sets both to false first. Records count at any
// position, and names not known here are passed over.
void CCommandExecutorFactory::scanDeployParameters(const HIntentList &parameters, bool &noAutoVerify,
                                                   bool &offlineHighSecurity)
{
    for (const HSharedPtr &record : parameters) {
        if (named(record, QStringLiteral("noautoverify")))
            noAutoVerify = true;
        else if (named(record, QStringLiteral("offlinehighsecurity")))
            offlineHighSecurity = true;
    }
}

// Fails in two ways that a caller must handle: an id that hasBranch refuses throws, and a command
// that cannot be built now gives false.
bool CCommandExecutorFactory::createExecutor(int commandId, HIntentList &parameters,
                                             QSharedPointer<CCommandExecutor> &executor, bool fromInstaller)
{
    if (!hasBranch(commandId))
        throw std::runtime_error("Failed to initialize command execution object; unsupported command");
    const bool serverSettings = anyRecordNamed(parameters, QStringLiteral("serversettings"));

    // Members are built into locals and handed out at the end, so that a
    // constructor that throws leaves `executor` as it was.
    QSharedPointer<CCommandExecutor> built;
    switch (commandId) {
    case CommandStatus:
        built = buildStatus(serverSettings);
        break;
    case CommandStop:
        built = buildStop();
        break;
    case CommandStart:
        built = buildStart();
        break;
    case CommandVersion:
        built = buildVersion(parameters);
        break;
    case CommandSet:
        built = buildSetChain(parameters, false, false);
        break;
    case CommandHelp:
        built = QSharedPointer<CCommandExecutor>(new CHelpCommandExecutor(m_automode, m_silent, m_metadata));
        break;
    case CommandExportConfig:
        built = QSharedPointer<CCommandExecutor>(
            new CExportConfigCommandExecutor(m_automode, m_silent, false, m_metadata, parameters, false));
        break;
    case CommandClearAroCreds:
        built = QSharedPointer<CCommandExecutor>(new CClearAROCredsCommandExecutor(m_automode, m_silent, m_metadata));
        break;
    case CommandRegister:
        built = buildRegisterVerb();
        break;
    case CommandDeregister:
        built = buildDeregisterVerb(fromInstaller);
        break;
    case CommandActivate:
        built = buildActivate(parameters);
        break;
    case CommandVerify:
        built = buildVerify(parameters);
        break;
    case CommandDeploy:
        // Empty when Verify could not be written outside the queued-update mode. Left to the check
        // after the switch, it would be logged a second time, as a missing executor.
        built = buildDeploy(parameters);
        if (!built)
            return false; // buildDeploy logged why
        break;
    case CommandDeployReboot:
        built = buildDeployReboot(parameters);
        break;
    case CommandScheduledDeploy:
        built = buildScheduledDeploy(parameters);
        break;
    case CommandDeployFinish:
        built = buildDeployFinish(parameters, false);
        break;
    case CommandImportKeys:
        built = QSharedPointer<CCommandExecutor>(new CImportKeysCommandExecutor(
            m_automode, m_silent, m_metadata, m_nyrInterface,
            QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), parameters));
        break;
    case CommandAddCertificate:
        built = QSharedPointer<CCommandExecutor>(
            new CAddCertificateCommandExecutor(m_automode, m_silent, m_metadata, m_nyrAdapter, parameters));
        break;
    case CommandClearCertificate:
        built = QSharedPointer<CCommandExecutor>(
            new CDeleteCertificateCommandExecutor(m_automode, m_silent, m_metadata, m_nyrAdapter));
        break;
    case CommandStage:
        built = buildStage(buildClearStaging(true, m_queuedUpdateMode),
                           QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), m_offlineEnvironment,
                           m_queuedUpdateMode);
        break;
    case CommandClearStaging:
        built = buildClearStaging(false, false);
        break;
    case CommandRecover:
        built = buildDeployFinish(parameters, true);
        break;
    case CommandIsSelfUpdate:
        built = QSharedPointer<CCommandExecutor>(
            new CIsSelfUpdateCommandExecutor(m_automode, m_silent, m_metadata));
        break;
    case CommandConfigure:
        built = buildConfigure(parameters, serverSettings);
        break;
    case CommandImportConfig:
        built = buildImportConfig(parameters);
        break;
    case CommandImportConfigFromZab:
        built = buildImportConfigFromZab(parameters);
        break;
    case CommandAroQueuedUpdate:
        // Outside the queued-update mode nothing is built; the caller treats
        // it as a failed creation.
        if (!m_queuedUpdateMode)
            return false;
        // Without a return code record this passes an empty string on, where DEPLOYFINISH falls
        // back to "1".
        built = buildQueuedUpdate(false, false, returnCodeOf(parameters, QString()));
        break;
    default:
        // Every id with a branch is built here now.
        break;
    }
    // Catches an id that passes hasBranch but has no case above, so that a null executor is never
    // handed out with true.
    if (!built) {
        VEK_LOG(LOG_ERROR, QStringLiteral("No executor for command %1 in this build").arg(commandId));
        return false;
    }
    executor = built;
    return true;
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildClearStaging(bool inChain, bool queued)
{
    // In a chain the clear carries the queued-update flag: only the
    // service's own deployment may clear a bundle that is being staged.
    return QSharedPointer<CCommandExecutor>(
        new CClearStagingDirectoryCommandExecutor(m_automode, m_silent, m_metadata, inChain, inChain && queued));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildStage(const QSharedPointer<CCommandExecutor> &clearStaging,
                                                                     const QSharedPointer<CSecurityUtility> &security,
                                                                     bool offline, bool queued)
{
    // "simulate" changes nothing: the stage runs in full.
    return QSharedPointer<CCommandExecutor>(new CStageCommandExecutor(m_automode, m_silent, m_nyrAdapter, m_metadata,
                                                                      clearStaging, security, offline, queued));
}

// Builds the start first because the registration takes it, on the same service manager. The path
// is that of the running program and comes from QCoreApplication, so an application object has to
// exist by now. `silent` is a parameter because the set chain may be silent when the factory is
// not.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildRegistration(
    const CKIVToolsServiceManagerSharedPtr &serviceManager, bool silent, bool queued, bool serviceForVerification)
{
    const QSharedPointer<CCommandExecutor> start(
        new CStartCommandExecutor(m_automode, silent, serviceManager, m_metadata, m_nyrAdapter, queued));
    return QSharedPointer<CCommandExecutor>(new CRegisterCommandExecutor(
        m_automode, silent, serviceManager, start, QCoreApplication::applicationFilePath(), m_metadata,
        serviceForVerification, serviceForVerification));
}

// The stop is made first and handed in, so both act on one service manager. `full` is true for the
// DEREGISTER verb alone; the set, verify and deploy chains pass false.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeregistration(
    const CKIVToolsServiceManagerSharedPtr &serviceManager, bool silent, bool full, bool fromInstaller)
{
    const QSharedPointer<CCommandExecutor> stop(
        new CStopCommandExecutor(m_automode, silent, serviceManager, m_nyrAdapter, m_metadata));
    return QSharedPointer<CCommandExecutor>(new CDeregisterCommandExecutor(
        m_automode, silent, serviceManager, stop, m_nyrAdapter, m_metadata, full, fromInstaller));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildImportConfig(const HIntentList &parameters)
{
    const QSharedPointer<CCommandExecutor> set = buildSetChain(parameters, true, false);
    return QSharedPointer<CCommandExecutor>(new CImportConfigCommandExecutor(
        m_automode, m_silent, m_metadata, parameters, set,
        anyRecordNamed(parameters, QStringLiteral("importeverything")), m_offlineEnvironment));
}

// Silent whatever the factory's flag says: the import gets a literal true and the set chain the
// forced flag, which also reaches its registration and deregistration.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildImportConfigFromZab(const HIntentList &parameters)
{
    const QSharedPointer<CCommandExecutor> set = buildSetChain(parameters, true, true);
    return QSharedPointer<CCommandExecutor>(
        new CImportConfigFromZABCommandExecutor(m_automode, true, m_metadata, m_nyrAdapter, set));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildConfigure(const HIntentList &parameters,
                                                                         bool serverSettings)
{
    return QSharedPointer<CCommandExecutor>(new CConfigureCommandExecutor(
        m_automode, m_silent, parameters, m_metadata, m_nyrInterface, m_nyrAdapter, m_offlineEnvironment,
        serverSettings));
}

// The mode is asked for once, while building; an executor already handed out keeps its kind if the
// mode changes later.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildStatus(bool serverSettings)
{
    if (m_nyrInterface->isKastraMode())
        return QSharedPointer<CCommandExecutor>(new CKastraStatusCommandExecutor(
            m_automode, m_silent, m_metadata, m_offlineEnvironment, serverSettings));
    return QSharedPointer<CCommandExecutor>(
        new CStatusCommandExecutor(m_automode, m_silent, m_metadata, m_offlineEnvironment, serverSettings));
}

// Makes a new manager on each call. A chain calls this once and passes the pointer on, so that its
// start, stop, register and verify members share one object.
CKIVToolsServiceManagerSharedPtr CCommandExecutorFactory::buildServiceManager()
{
    return CKIVToolsServiceManagerSharedPtr(new CKIVToolsLinuxServiceManager(m_nyrInterface));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildStop()
{
    const CKIVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    return QSharedPointer<CCommandExecutor>(
        new CStopCommandExecutor(m_automode, m_silent, serviceManager, m_nyrAdapter, m_metadata));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildStart()
{
    // The queued-update mode lets the start through its request-state gate.
    const CKIVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    return QSharedPointer<CCommandExecutor>(new CStartCommandExecutor(
        m_automode, m_silent, serviceManager, m_metadata, m_nyrAdapter, m_queuedUpdateMode));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildRegisterVerb()
{
    return buildRegistration(buildServiceManager(), m_silent, m_queuedUpdateMode, false);
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeregisterVerb(bool fromInstaller)
{
    return buildDeregistration(buildServiceManager(), m_silent, true, fromInstaller);
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildSetChain(const HIntentList &parameters, bool isImport,
                                                                        bool forceSilent)
{
    const bool silent = m_silent || forceSilent;
    const CKIVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    const QSharedPointer<CCommandExecutor> registration =
        buildRegistration(serviceManager, silent, m_queuedUpdateMode, false);
    // Only stops and deregisters the service: the provider and the lock
    // files stay.
    const QSharedPointer<CCommandExecutor> deregistration = buildDeregistration(serviceManager, silent, false, false);
    // Made for an import and a plain SET alike. The name is the one configBackupPath sends to its
    // fixed folder, so this backup does not land in the temp directory.
    const QSharedPointer<CCommandExecutor> backup =
        buildConfigBackupExecutor(m_automode, true, QStringLiteral("backup_cfg.dat"), m_metadata, false);
    return QSharedPointer<CCommandExecutor>(new CSetCommandExecutor(
        m_automode, silent, m_metadata, parameters, registration, deregistration, backup, isImport));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildActivate(const HIntentList &parameters)
{
    const bool confirm = !firstRecordNamed(parameters, QStringLiteral("force"));
    const QString requestor = m_metadata->getString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"));
    // Both conditions are needed. In the queued-update mode with another requestor the plain
    // reboot below is built, and the queue executor is not asked about a verification after the
    // reboot.
    if (m_queuedUpdateMode && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
        return buildQueuedActivate(confirm);
    // The queued-update mode keeps the request state: the reboot executor
    // takes it as its automatic-run flag.
    return QSharedPointer<CCommandExecutor>(
        new CRebootCommandExecutor(m_automode, m_silent, m_metadata, confirm, m_queuedUpdateMode));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildVerify(const HIntentList &parameters)
{
    // The verb releases the service it finds installed for the automatic
    // verification: only the service part of the deregistration runs.
    const CKIVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    const QSharedPointer<CCommandExecutor> deregistration =
        buildDeregistration(serviceManager, m_silent, false, false);
    // The false stands where the deploy members pass their serviceForVerification flag. The last
    // argument is true when "force" is found anywhere in the records, not only in first place.
    return QSharedPointer<CCommandExecutor>(new CVerifyCommandExecutor(
        m_automode, m_silent, m_metadata, deregistration, serviceManager, false,
        anyRecordNamed(parameters, QStringLiteral("force"))));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildVersion(const HIntentList &parameters)
{
    // The short form when the first record is named "short".
    return QSharedPointer<CCommandExecutor>(new CVersionCommandExecutor(
        m_automode, m_silent, m_metadata, firstRecordNamed(parameters, QStringLiteral("short"))));
}

// Only the exact name "backup_cfg.dat" goes to the fixed folder. Another name, say "x.dat" with a
// temp directory /tmp/v, gives /tmp/v/x.dat.
QString CCommandExecutorFactory::configBackupPath(const QString &fileName)
{
    if (fileName == QLatin1String("backup_cfg.dat"))
        return QStringLiteral("/opt/vek/vital/backup_cfg.dat");
    // Canonical while the folder exists; its plain path before it is made.
    QString dir = CGlobal::s_tempDir.canonicalPath();
    if (dir.isEmpty())
        dir = CGlobal::s_tempDir.absolutePath();
    return dir + QLatin1Char('/') + fileName;
}

// Reads no member: mode and metadata come in as parameters, because buildInstall passes this
// function's address to the install executor. A change of the signature has to be made there too.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildConfigBackupExecutor(bool automode, bool backupFlag,
                                                                                    const QString &fileName,
                                                                                    CVEKMetadataInterface *metadata,
                                                                                    bool lastFlag)
{
    // Backups never print: silent whatever the caller runs under.
    HSharedPtr record(new CHIntent());
    // The export executor takes its target from parameter records and has no path argument, so the
    // path is wrapped as a FILENAME record.
    record->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
    record->setString(QStringLiteral("parameter_value"), configBackupPath(fileName));
    return QSharedPointer<CCommandExecutor>(
        new CExportConfigCommandExecutor(automode, true, backupFlag, metadata, HIntentList{record}, lastFlag));
}

// Makes the parts that the deploy, scheduled, finish and recover chains have in common. Parts that
// work together are given the same helper objects, so helpers come first: the security utility
// before the stage, the service manager before the registration and the verification.
CCommandExecutorFactory::DeployMembers CCommandExecutorFactory::buildDeployMembers(bool queued, bool stageOffline,
                                                                                 bool confirmReboot,
                                                                                 bool serviceForVerification)
{
    DeployMembers members;
    members.securityUtility = QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux());
    // `queued` goes to the clear only; the stage's own queued flag is fixed to false, unlike for
    // the STAGE verb. The security utility is kept among the members because buildInstall passes
    // the same one to the install.
    members.stage = buildStage(buildClearStaging(true, queued), members.securityUtility, stageOffline, false);
    members.reboot = QSharedPointer<CCommandExecutor>(
        new CRebootCommandExecutor(m_automode, m_silent, m_metadata, confirmReboot, queued));
    const CKIVToolsServiceManagerSharedPtr serviceManager = buildServiceManager();
    // The verification after a reboot needs the service: registered always,
    // started by the reboot. Without it (the recover chain) the register
    // member acts as REGISTER does and the verification detects the reboot.
    members.registration = buildRegistration(serviceManager, m_silent, queued, serviceForVerification);
    const QSharedPointer<CCommandExecutor> deregistration =
        buildDeregistration(serviceManager, m_silent, false, false);
    members.verify = QSharedPointer<CCommandExecutor>(new CVerifyCommandExecutor(
        m_automode, m_silent, m_metadata, deregistration, serviceManager, serviceForVerification, false));
    return members;
}

// The install gets the very objects that the caller may also hand to a schedule or finish
// executor, so what is set on the reboot through one of them is seen by the other. Whether to
// reboot afterwards and whether to go offline are independent choices of the caller.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildInstall(const DeployMembers &m, bool rebootAfterDeploy,
                                                                       bool offline)
{
    return QSharedPointer<CCommandExecutor>(new CInstallCommandExecutor(
        m_automode, m_silent, m_metadata, m_nyrAdapter, m_nyrInterface, m.stage, m.reboot, m.registration, m.verify,
        m.securityUtility, rebootAfterDeploy, offline, &CCommandExecutorFactory::buildConfigBackupExecutor));
}

// The high-security choice is made before Verify is touched, so that way leaves the setting alone.
// After it Verify is written in both modes, but a failed write cancels the deploy only outside the
// queued-update mode.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeploy(const HIntentList &parameters)
{
    bool noAutoVerify = false;
    bool offlineHighSecurity = false;
    scanDeployParameters(parameters, noAutoVerify, offlineHighSecurity);
    // The offline environment's deploy replaces the whole deploy chain.
    if (offlineHighSecurity)
        return QSharedPointer<CCommandExecutor>(
            new CHighSecurityOfflineDeployCommandExecutor(m_automode, m_silent, m_metadata, m_offlineEnvironment));
    // The deploy's verification reads this value: a deploy left with a
    // stale one would end "Activating" with its verification refused. The
    // queued-update walk verifies nothing and is built all the same.
    const bool verifyWritten = writeControllerVerify(noAutoVerify, !m_queuedUpdateMode);
    if (m_queuedUpdateMode)
        return buildQueuedUpdate(false, m_offlineEnvironment, QString());
    // The empty pointer makes createExecutor return false; no member has been built by then.
    if (!verifyWritten)
        return {};
    // m_queuedUpdateMode is false by here. The reboot member is built to ask first, and the
    // install is told not to reboot on its own after the deploy.
    return buildInstall(buildDeployMembers(m_queuedUpdateMode, m_offlineEnvironment, true), false,
                        m_offlineEnvironment);
}

// Verify goes through the metadata interface here, not straight to the controller as in
// buildDeploy, and the deploy is built even if that write fails. Only a first record named
// "noautoverify" counts, where DEPLOY accepts it at any position.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeployReboot(const HIntentList &parameters)
{
    // Only the queued-update walk's line ends with a line break.
    writeFirstRecordVerify(parameters, m_queuedUpdateMode);
    if (m_queuedUpdateMode)
        return buildQueuedUpdate(true, false, QString());
    // The reboot follows the deploy without a question; the stage and the
    // install take the online road whatever the environment.
    return buildInstall(buildDeployMembers(false, false, false), true, false);
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildScheduledDeploy(const HIntentList &parameters)
{
    // Only an empty list writes Verify here.
    if (parameters.isEmpty())
        writeFirstRecordVerify(parameters, true);
    // The queued-update mode changes only the members here; this command is not handed to the
    // queue executor as DEPLOY is. The stage made now is used twice, by the schedule executor
    // directly and inside the install.
    const DeployMembers m = buildDeployMembers(m_queuedUpdateMode, m_offlineEnvironment, true);
    // Mode is read while building, so a later change does not affect this executor.
    // "AutoDeployReboot" gives true, "AutoDeploy" false.
    const bool rebootAfterDeploy = m_metadata->getString(VEK_NAMESPACE, QStringLiteral("Mode"))
                                       .compare(QLatin1String("autodeployreboot"), Qt::CaseInsensitive)
        == 0;
    return QSharedPointer<CCommandExecutor>(new CScheduleCommandExecutor(
        m_automode, m_silent, m_metadata, m.stage, buildInstall(m, rebootAfterDeploy, m_offlineEnvironment)));
}

// `needed` changes only how a failure is told: when false it is left to the caller without a word,
// when true it is logged and, if the mode allows, printed. The result is false both times.
bool CCommandExecutorFactory::writeControllerVerify(bool noAutoVerify, bool needed)
{
    // The controller's own copy of Verify; the local record file is not
    // written here.
    const QString value = noAutoVerify ? QStringLiteral("noAutoVerify") : QStringLiteral("autoVerify");
    QString etag;
    if (m_nyrInterface->setString(VEK_NAMESPACE, QStringLiteral("Verify"), value, etag) == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("successfully set verify field to %1\n").arg(value));
        return true;
    }
    if (!needed)
        return false;
    const QString text = QStringLiteral("Failed to set the verify field to %1; the deploy is not started").arg(value);
    VEK_LOG(LOG_ERROR, text);
    // No executor exists yet whose displayMessage could be used, so its console rule, neither
    // silent nor automode, is applied by hand.
    if (!m_silent && !m_automode)
        CGlobal::printConsole(text, true);
    return false;
}

void CCommandExecutorFactory::writeFirstRecordVerify(const HIntentList &parameters, bool lineBreak)
{
    // An empty list verifies, "noautoverify" first does not; any other first
    // record leaves Verify as it is. A failed write stops nothing.
    QString value;
    if (parameters.isEmpty())
        value = QStringLiteral("autoVerify");
    else if (firstRecordNamed(parameters, QStringLiteral("noautoverify")))
        value = QStringLiteral("noAutoVerify");
    // An empty value means leave Verify alone, and the || then skips the write.
    if (value.isEmpty() || m_metadata->setString(VEK_NAMESPACE, QStringLiteral("Verify"), value) != 0)
        return;
    // Only the log has the lower-case form: "noAutoVerify" is stored, "noautoverify" is logged.
    VEK_LOG(LOG_INFO, QStringLiteral("successfully set verify field to %1%2")
                          .arg(value.toLower(), lineBreak ? QStringLiteral("\n") : QString()));
}

// A reboot executor given by the caller is used as it is, with its own confirm setting; otherwise
// one is made below. rebootAllowed is true for DEPLOYREBOOT and the queued activation, false for
// the other callers.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildQueuedUpdate(bool rebootAllowed, bool offline,
                                                                            const QString &returnCode,
                                                                            QSharedPointer<CCommandExecutor> reboot)
{
    const QSharedPointer<CCommandExecutor> clearStaging = buildClearStaging(true, m_queuedUpdateMode);
    // The reboot of the walk keeps the request state and never asks.
    if (!reboot)
        reboot.reset(new CRebootCommandExecutor(m_automode, m_silent, m_metadata, false, true));
    const QSharedPointer<CSecurityUtilityLinux> security(new CSecurityUtilityLinux());
    return QSharedPointer<CCommandExecutor>(new CAROQueuedUpdateExecutor(m_automode, m_silent, m_metadata,
                                                                         m_nyrAdapter, clearStaging, reboot, security,
                                                                         rebootAllowed, offline, returnCode));
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildQueuedActivate(bool confirm)
{
    // The reboot is what runs; the walk's executor only answers whether a
    // reboot may be asked for now, and is released once it has answered.
    const QSharedPointer<CCommandExecutor> reboot(
        new CRebootCommandExecutor(m_automode, m_silent, m_metadata, confirm, true));
    // The same reboot is passed in so that the builder makes no second one. The temporary queue
    // executor shares it until the end of the statement, and the local pointer keeps it for the
    // caller.
    reboot->setVerifyAfterReboot(buildQueuedUpdate(true, false, QString(), reboot)->verifyAfterReboot());
    return reboot;
}

// RECOVER uses "1" whatever the records say. DEPLOYFINISH with a first record vekreturncode = 0
// uses "0", and "1" without such a record, so a missing code does not pass for a zero.
QSharedPointer<CCommandExecutor> CCommandExecutorFactory::buildDeployFinish(const HIntentList &parameters,
                                                                            bool recover)
{
    const QString returnCode = recover ? QStringLiteral("1") : returnCodeOf(parameters, QStringLiteral("1"));
    // The queued-update mode's DEPLOYFINISH walks the task queue with the
    // engine's return code.
    if (!recover && m_queuedUpdateMode)
        return buildQueuedUpdate(false, false, returnCode);
    // DEPLOYFINISH builds every member outside the queued-update mode; the
    // recover chain hands the mode to the reboot, start and clear-staging
    // members. Neither asks before a reboot nor stages offline.
    const bool queued = recover && m_queuedUpdateMode;
    // `queued` can be true only for recover, since DEPLOYFINISH in that mode has returned above.
    // The last argument is true for DEPLOYFINISH alone.
    const DeployMembers m = buildDeployMembers(queued, false, false, !recover);
    const QSharedPointer<CCommandExecutor> provider(
        new CRegisterProviderCommandExecutor(m_automode, m_silent, m_metadata));
    // Given to the finish executor together with the parts in m, so the reboot, registration and
    // verification are the same objects in both. Unlike DEPLOY's install, this one is told to
    // reboot after the deploy.
    const QSharedPointer<CCommandExecutor> install = buildInstall(m, true, false);
    const QSharedPointer<CCommandExecutor> finish(new CInstallFinishCommandExecutor(
        m_automode, m_silent, m_metadata, m_nyrAdapter, m_nyrInterface, m.reboot, m.registration, m.verify, provider,
        install, returnCode, !recover, false, false));
    // For recover the finish executor is not the answer but a part: the recover executor receives
    // it and is what the caller runs.
    if (!recover)
        return finish;
    return QSharedPointer<CCommandExecutor>(
        new CRecoverCommandExecutor(m_automode, m_silent, m_metadata, m_nyrAdapter, finish));
}
