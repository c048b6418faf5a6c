/*
 * Decides whether a deployed request may be called Activated, normally after a reboot, and closes
 * the verification cycle. `execute` passes the gate, marks `Verify` as "verifying", releases a
 * service that was only needed for this check, and then goes one of three ways: forced activation,
 * full verification, or an end without a reboot. The methods share one `Run` record, which carries
 * the result, the boot time and what was learnt about the staged engine from step to step. The
 * `Verify` mark ties runs together, since the gate refuses both "verifying" and "noVerify".
 */
#include "deployment/verifycommandexecutor.h"

#include "deployment/boottime.h"
#include "engine/kivrukadapter.h"
#include "engine/securityutilitylinux.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "records/stagingdirectorypolicy.h"

#include <QFileInfo>

namespace {

const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kVerify = QStringLiteral("Verify");
const QString kActivated = QStringLiteral("Activated");
const QString kActivateFailed = QStringLiteral("ActivateFailed");

bool isText(const QString &value, const char *text)
{
    return value.compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

} // namespace

// `metadata` is dereferenced here and must not be null. The service manager and the deregister
// executor may be empty; both are tested before use.
CVerifyCommandExecutor::CVerifyCommandExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata,
                                               const QSharedPointer<CCommandExecutor> &deregisterExecutor,
                                               const CKIVToolsServiceManagerSharedPtr &serviceManager,
                                               bool skipRebootDetection, bool force)
    : CCommandExecutor(quiet, silent, metadata),
      m_skipRebootDetection(skipRebootDetection),
      m_forceflag(force),
      m_ownState(*metadata),
      m_serviceManager(serviceManager),
      m_deregisterExecutor(deregisterExecutor)
{
}

CVerifyCommandExecutor::~CVerifyCommandExecutor() = default;

bool CVerifyCommandExecutor::isCommandAllowed()
{
    // The state before the refresh decides: a controller that moved the
    // request meanwhile does not open the gate for this run.
    const QString requestStatus = m_ownState.getString(SETTINGS_NAMESPACE, kRequestStatus);
    m_ownState.syncFromNyrToDB(true, true);
    // Unlike the request state, the mark is read after the refresh. Either of the two values below
    // refuses the run whatever the state; any other value, an empty one included, leaves the
    // decision to the state.
    const QString verify = m_ownState.getString(VEK_NAMESPACE, kVerify);
    VEK_LOG(LOG_INFO, QStringLiteral("auto verify value is : %1 \n").arg(verify));
    if (isText(verify, "noVerify")) {
        displayMessage(QStringLiteral("Verify command is not allowed as verification is already performed"));
        return false;
    }
    if (isText(verify, "verifying")) {
        displayMessage(QStringLiteral("Verify command is not allowed when verification is in progress"));
        return false;
    }
    if (isText(requestStatus, "InstalledPendingReboot") || isText(requestStatus, "Activating")
        || isText(requestStatus, "Activated"))
        return true;
    displayMessage(QStringLiteral("Current deploy status is %1. Verify command is not allowed").arg(requestStatus));
    return false;
}

int CVerifyCommandExecutor::execute()
{
    Run run;
    if (!isCommandAllowed()) {
        run.result = ResultGateRefused;
    } else {
        run.stagingDirectory = m_ownState.getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
        // Read anew, since the refresh in the gate may have changed it: a run admitted as
        // "Activating" can find "Activated" here and then has only the service to release.
        const QString requestStatus = m_ownState.getString(SETTINGS_NAMESPACE, kRequestStatus);
        run.serviceState =
            m_serviceManager ? m_serviceManager->getServiceStatus() : CKIVToolsServiceManager::ServiceNotRegistered;
        // A starting value that stands until a later step sets a result, for example when no
        // reboot is found and no service is released.
        run.result = run.serviceState;
        run.mode = m_ownState.getString(VEK_NAMESPACE, QStringLiteral("Mode"));

        if (isText(requestStatus, "Activated")) {
            releaseService(run);
        } else {
            // Taken before the mark is overwritten, so that `endWithoutReboot` can put the old
            // value back.
            run.keptVerify = m_ownState.getString(VEK_NAMESPACE, kVerify);
            if (m_ownState.setString(VEK_NAMESPACE, kVerify, QStringLiteral("verifying")) == 0)
                VEK_LOG(LOG_INFO, QStringLiteral("successfully set verify field to verifying"));
            else
                VEK_LOG(LOG_INFO, QStringLiteral("Failed to set verify field to verifying"));
            releaseService(run);

            // Either flag passes over the boot time comparison, which leaves `currentBoot`
            // undetermined. Force also passes over the file, signature and component checks, with
            // or without the other flag.
            if (m_skipRebootDetection) {
                VEK_LOG(LOG_INFO, QStringLiteral("Verifying before moving the state to activated"));
                if (m_forceflag)
                    activateForced(run);
                else
                    verify(run);
            } else if (m_forceflag) {
                activateForced(run);
            } else if (detectReboot(run)) {
                verify(run);
            } else {
                endWithoutReboot(run);
            }
            // Runs after success and failure alike, but not for a refused run or a request that
            // was already Activated.
            tail(run);
        }
    }
    // Outside the branches, so that a refused run has its audit entries flushed too.
    if (CGlobal::s_logger)
        flushAuditLog(CGlobal::s_logger);
    return run.result;
}

void CVerifyCommandExecutor::releaseService(Run &run)
{
    // Only a service that is installed and has no start or stop pending was
    // put there for the verification after the reboot.
    if (!run.mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive)
        || (run.serviceState != CKIVToolsServiceManager::ServiceRunning
            && run.serviceState != CKIVToolsServiceManager::ServiceStopped))
        return;
    displayMessage(QStringLiteral("Stopping and deregistering the service used for autoverification"));
    // The deregistration's answer replaces the service state as the result, until the verification
    // that follows sets its own.
    if (m_deregisterExecutor)
        run.result = m_deregisterExecutor->execute();
}

// Has three outcomes: a reboot was found (true); the current boot time lies too far before the
// recorded one (false, with an error as the result); or nothing points to a reboot (false, with
// the result left alone). Both false answers lead to `endWithoutReboot`.
bool CVerifyCommandExecutor::detectReboot(Run &run)
{
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("In else case of m_forceflag"), AuditServiceLog);
    const QString lastBoot = m_ownState.getString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"));
    VEK_LOG(LOG_INFO, QStringLiteral("In verify; last boot uptime detected as %1\n").arg(lastBoot));
    // Where the host cannot tell its boot time the current one stays unset.
    run.currentBoot = boottime::current();
    VEK_LOG(LOG_INFO,
            QStringLiteral("In verify; current boot uptime detected as %1\n").arg(boottime::format(run.currentBoot)));

    if (boottime::isRebootPerformed(lastBoot, run.currentBoot)) {
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("Current boot uptime is more than last boot uptime; Reboot detected"),
                     AuditServiceLog);
        return true;
    }
    // An unset time orders first and stays unset when moved.
    const QDateTime recorded = boottime::parse(lastBoot);
    const QDateTime earlier = recorded.isValid() ? recorded.addSecs(-boottime::GraceSeconds) : QDateTime();
    // The tolerance keeps a current boot time that lies only slightly before the recorded one from
    // counting as a failed detection; it ends as "no reboot" below.
    if (boottime::isBefore(run.currentBoot, earlier)) {
        VEK_LOG_CODE(LOG_INFO,
                     QStringLiteral("Current boot uptime is less than last boot uptime; Reboot detection failed"),
                     AuditServiceLog);
        m_ownState.setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"),
                             messageIdName(RebootDetectionFailed));
        // Nothing was verified: the run fails even when the mirror took the
        // message, so that automation does not read a closed cycle.
        const int mirrored = m_ownState.syncToXe(true, false);
        // A failure of the mirror takes precedence over the detection error; in both cases the
        // result is not 0.
        run.result = mirrored != 0 ? mirrored : RebootDetectionFailed;
        return false;
    }
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Server Reboot didn't happen so not verifying"), AuditServiceLog);
    return false;
}

void CVerifyCommandExecutor::endWithoutReboot(Run &run)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Could not detect reboot\n"));
    displayMessage(QStringLiteral("Requires reboot to activate some of the components. Use -activate command to reboot"));
    // Without this the mark would stay at "verifying" and the gate would refuse the VERIFY that
    // follows the real reboot. LastBootUptime is left alone as well, so that run still compares
    // with the boot time recorded earlier.
    if (m_ownState.setString(VEK_NAMESPACE, kVerify, run.keptVerify) == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("successfully reset the verify field to %1").arg(run.keptVerify));
    else
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to reset the verify field to %1").arg(run.keptVerify));
}

void CVerifyCommandExecutor::activateForced(Run &run)
{
    if (m_ownState.setString(SETTINGS_NAMESPACE, kRequestStatus, kActivated) != 0)
        return;
    // Success and failure both go on to the clearing of the mark below; only the message and the
    // result differ.
    if (writeState(kActivated, Success) == 0) {
        displayMessage(QStringLiteral("Force Verification successful"));
        run.result = ResultActivated;
    } else {
        displayMessage(QStringLiteral("Verification failed"));
        run.result = ActivationFailed;
    }
    // Nothing is in progress any more: a mark left at "verifying" would
    // refuse every later VERIFY until the next deployment. No boot time was
    // determined, so LastBootUptime stays.
    if (m_ownState.setString(VEK_NAMESPACE, kVerify, QStringLiteral("noVerify")) == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("successfully set verify field to noverify\n"));
}

// Checks from the outside in: folder and files, folder policy, engine signature, engine version,
// and for a newer engine its own verification. The first failure writes ActivateFailed with its
// own code and ends the run. Every exit passes through `closeVerification`; a new early return
// must do the same, or the mark stays at "verifying".
void CVerifyCommandExecutor::verify(Run &run)
{
    const QString &staging = run.stagingDirectory;
    const bool stagingExists = !staging.isEmpty() && QFileInfo(staging).isDir();
    run.newerEngine = CKIVRUKAdapter::isRUKDebrandedVersion(staging);
    CKIVRUKAdapter adapter(staging, staging, &m_ownState, false, run.newerEngine);

    // The answer is kept and judged only in the joint test further down, so a policy or signature
    // failure is reported ahead of a missing component.
    const int components = adapter.compareStagedComponents();
    setGranularStatus(VerifyStagedFiles, QString(), false);

    // The staged engine runs as root from a folder a controller setting
    // names: the folder is asked about now (it may have changed since the
    // deploy), and the engine proven again, before anything of it runs.
    const bool filesMissing = adapter.compareKIVRUKFiles();
    // Starts as a failure: only a version check that really ran and answered 0 lets the joint test
    // pass.
    int version = 1;
    // With the folder or files missing there is nothing to prove, and the run goes on to the
    // missing-files failure instead of blaming the policy or the signature.
    if (stagingExists && !filesMissing) {
        if (!CStagingDirectoryPolicy::mayUse(staging)) {
            const int written = writeState(kActivateFailed, StagingDirectoryValidationFailed,
                                           {StagingDirectoryValidationFailedDetail}, {QStringList(staging)});
            // Here and in the other failure branches, the error of a failed state write is
            // returned in place of the reason for the failure.
            run.result = written != 0 ? written : StagingDirectoryValidationFailed;
            closeVerification(run);
            return;
        }
        // An answer of 0 means the engine files were accepted. It is kept in `run` because `tail`
        // uses it to choose the script that gathers the logs.
        run.useStagedScript = CSecurityUtilityLinux().verifyEngineFiles(staging) == 0;
        if (!run.useStagedScript) {
            const int written = writeState(kActivateFailed, RUKSecurityVerficationFailed);
            if (written == 0) {
                displayMessage(QStringLiteral("Signature verification of Ruk files failed; Verify Failed"), true, true,
                               SeverityError);
                run.result = RUKSecurityVerficationFailed;
            } else {
                run.result = written;
            }
            closeVerification(run);
            return;
        }
        version = adapter.checkKIVRUKVersion();
    }

    // One failed condition is enough, and all of them share one code: a wrong version or a
    // component mismatch is reported as missing files too.
    if (!stagingExists || components != 0 || filesMissing || version != 0) {
        VEK_LOG(LOG_WARN, QStringLiteral("Activation failed due to missing RUK files\n"));
        const int written = writeState(kActivateFailed, ActivationFailedDueToMissingFiles);
        run.result = written != 0 ? written : ActivationFailedDueToMissingFiles;
        closeVerification(run);
        return;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Required RUK files and components are present\n"));

    // Stays true for an older engine, for which no verification by the engine is run; it tells the
    // adapter how to store the results below.
    bool markAll = true;
    if (run.newerEngine) {
        setGranularStatus(LaunchRUKVerify, QString(), false);
        HIntentList notInEffect;
        if (adapter.verify(notInEffect) != 0) {
            QStringList names;
            for (const HSharedPtr &record : notInEffect) {
                bool ok = false;
                // A null record adds an empty name, so the number of entries still matches the
                // number of records. Records for "a.rpm" and "b.rpm" give the single message
                // argument "a.rpm,b.rpm".
                names << (record ? record->getString(QStringLiteral("filename"), &ok) : QString());
            }
            VEK_LOG(LOG_WARN,
                    QStringLiteral("Activation failed because some installed component versions have not been effected \n"));
            run.result = writeState(kActivateFailed, ActivationFailed, {ActivationFailedDetail},
                                    {QStringList{names.join(QLatin1Char(','))}});
            // `run.result` holds the state writer's answer here. Its 0 must be replaced, or a
            // failed verification would be returned as 0.
            if (run.result == 0) {
                displayMessage(QStringLiteral("Verification failed"));
                run.result = ActivationFailed;
            }
            closeVerification(run);
            return;
        }
        markAll = false;
    }

    // A failed write costs only the log entry here; the `writeState` call below decides the
    // result.
    if (m_ownState.setString(SETTINGS_NAMESPACE, kRequestStatus, kActivated) == 0)
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("State successfully set to %1").arg(kActivated), AuditServiceLog);

    // Results that cannot be stored are reported but do not undo the activation.
    if (adapter.storeActivationResults(markAll) < 0) {
        displayMessage(QStringLiteral("Failed to update activation results"));
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read the System Inventory name space\n"));
    }

    run.result = writeState(kActivated, Success);
    // The writer's 0 becomes ResultActivated, the same answer as after a forced activation;
    // another value is returned as it is.
    if (run.result == 0) {
        displayMessage(QStringLiteral("Verification successful"));
        run.result = ResultActivated;
    }
    closeVerification(run);
}

// Ends the cycle after success and failure alike. With "noVerify" the gate refuses further runs,
// and recording this boot time keeps the same boot from being taken for a new one later.
void CVerifyCommandExecutor::closeVerification(Run &run)
{
    if (m_ownState.setString(VEK_NAMESPACE, kVerify, QStringLiteral("noVerify")) == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("successfully set verify field to noverify\n"));
    // Empty when this run determined no boot time (the deploy chains).
    m_ownState.setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), boottime::format(run.currentBoot));
}

void CVerifyCommandExecutor::tail(Run &run)
{
    if (m_ownState.getBool(SETTINGS_NAMESPACE, QStringLiteral("SaveLogs"))) {
        // The staged script runs only from a folder the policy accepts at
        // this moment; otherwise the one beside the agent gathers.
        const bool staged = run.useStagedScript && CStagingDirectoryPolicy::mayUse(run.stagingDirectory);
        // The gathering leaves `run.result` as it is, so trouble with the logs cannot change the
        // outcome of the verification.
        QString archive;
        CKIVRUKAdapter::gatherEngineLogs(QStringLiteral("Verify"), staged, true, run.stagingDirectory, archive,
                                         false, run.newerEngine);
    }
    // Cleared whether or not logs were wanted.
    m_ownState.setString(VEK_NAMESPACE, QStringLiteral("VEKCompName"), QString());
}
