// The engine preparation: the bundle database, the engine adapter, the
// bundle and engine checks, the staging directory, the space check, the
// engine copy, its signatures and version, and the remaining files.
#include "staging/stagecommandexecutor.h"

#include <QDir>
#include <QFileInfo>

#include "engine/kivrukadapter.h"
#include "engine/securityutility.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/stagingdirectorypolicy.h"

namespace {

const int kMsPerMinute = 60000;

} // namespace

// Returns false every time, so a failing step can report and leave prepareEngine in one statement.
// run.result takes setDeployState's return value, not messageId directly, which is why the
// signature branch compares it afterwards.
bool CStageCommandExecutor::failPreparation(StageRun &run, const QString &message, int messageId,
                                            int additionalMessageId, const QStringList &args)
{
    QString state = QStringLiteral("StageFailed");
    run.result = setDeployState(state, message, messageId, false, additionalMessageId, args, QString());
    return false;
}

// Expects the stage timer to be running. A time exactly equal to the budget still counts as a copy
// error; only a longer one is reported as a timeout.
bool CStageCommandExecutor::failEngineCopy(StageRun &run)
{
    const qint64 elapsed = CGlobal::s_stageTimer.elapsed();
    if (elapsed <= StagingBudgetMs)
        return failPreparation(run, QStringLiteral("Ruk could not be copied to staging directory; Staging Failed"),
                               FileCopyError);
    VEK_LOG(LOG_ERROR, QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging allowed time = 120 "
                                      "minutes")
                           .arg(elapsed / kMsPerMinute));
    // The logged minutes are whole ones, the rest being dropped: 7,530,000 ms / 60,000 gives 125.
    return failPreparation(
        run, QStringLiteral("Ruk could not be copied to staging directory in the alloted time for Staging; Staging Failed"),
        StagingTimeOutOccurred);
}

// Runs the steps in a fixed order and stops at the first that fails, with run.result set by then.
// It needs run.engineFolder from mountBaseline. run.engineReady turns true only after the last
// copy, so a run that stops halfway is still seen as not ready by saveLogs.
bool CStageCommandExecutor::prepareEngine(StageRun &run)
{
    run.stagingDirectory = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    const QString x64 = QDir(run.engineFolder).filePath(QStringLiteral("x64"));
    const QString database = QDir(run.engineFolder).filePath(QStringLiteral("db"));
    // Settled first because the database step, the executable's name and the file lists all depend
    // on it.
    run.newEngine = CKIVRUKAdapter::isRUKDebrandedVersion(run.engineFolder);

    // The agent's own database and the staging directory's checks come first:
    // nothing is created or copied into a place the policy refuses.
    QString reason;
    // A directory that does not exist yet passes if the policy accepts its path; an existing one
    // must also pass the agent directory check. A false here only skips the database copy, and the
    // stage itself is refused further down by prepareDirectory.
    const bool usable = CStagingDirectoryPolicy::isAcceptable(run.stagingDirectory, reason)
                        && (!QFileInfo::exists(run.stagingDirectory)
                            || CGlobal::isSafeAgentDirectory(run.stagingDirectory, true));
    // Only an older engine, online and with a db folder on the bundle, takes this path. Its
    // failures are logged and do not end the stage; they just leave run.bundleDatabase unset,
    // which affects the engine root below.
    if (usable && QFileInfo(database).isDir() && !run.newEngine && !m_offlineenvironment) {
        const QString copy = QDir(run.stagingDirectory).filePath(QStringLiteral("db"));
        if (!CGlobal::copyDirectory(database, copy, {QStringLiteral("BaselineDB.pdb")}, false, true, false,
                                    QStringList(), int(StagingBudgetMs), run.treeRoot())) {
            // The existence test that follows is separate because a copy can report success
            // without the database being there.
            VEK_LOG(LOG_ERROR, QStringLiteral("Copying BaselineDB.pdb file to staging directory failed."));
        } else if (QFileInfo::exists(QDir(copy).filePath(QStringLiteral("BaselineDB.pdb")))) {
            if (readBaselineComponents(run.selfDiscoveryComponents, QDir(copy).filePath(QStringLiteral("BaselineDB.pdb")),
                                       run.engineFolder)
                == 0)
                run.bundleDatabase = true;
            else
                VEK_LOG(LOG_INFO, QStringLiteral("Unable to read self discovery components from BaselineDB.pdb, all "
                                                 "components will be downloaded."));
        }
    }
    run.engineOnBundle = run.bundleDatabase || run.newEngine;
    // The condition groups as (engineOnBundle or offline). An older engine online without a
    // readable database runs from the staging directory; a new engine, a readable database or
    // offline mode uses the bundle's folder.
    run.engineRoot = run.engineOnBundle || m_offlineenvironment ? run.engineFolder : run.stagingDirectory;
    // Created ahead of the checks because the bundle and version checks are made through it. It
    // stays in the run after a failure, until joinedEnding resets it.
    run.engine.reset(new CKIVRUKAdapter(run.stagingDirectory, run.engineRoot, m_metadataInterface,
                                        m_offlineenvironment, run.newEngine));
    VEK_LOG(LOG_INFO, QStringLiteral("kivrukPath=%1").arg(run.engineFolder));

    if (run.engine->checkBundleXml(run.engineFolder, run.treeRoot()) != 0)
        return failPreparation(run, QStringLiteral("Mounted ISO is not an Zab image\nStaging Failed"),
                               BaselineUriIsNotAnZAB, BaselineUriIsNotAnZABDetail, {run.maskedBaselineUri});
    // Has to match the executable's name in engineFileNames, or the check would pass for a file
    // that is never copied.
    const QString executable = run.newEngine ? QStringLiteral("ruk_bin_x64") : QStringLiteral("kivruk_bin_x64");
    if (!QFileInfo::exists(QDir(x64).filePath(executable)))
        return failPreparation(run, QStringLiteral("Mounted Zab does not contain Ruk; Staging Failed"),
                               KIVRUKExecutionError);
    // Made 0700 and marked when missing; an existing one must be root's and
    // closed to others (the policy's ERROR lines say why not).
    if (!CStagingDirectoryPolicy::prepareDirectory(run.stagingDirectory))
        return failPreparation(run, QStringLiteral("Staging directory creation failed; stage failed"),
                               StagingDirectoryCreationFailed, StagingDirectoryCreationFailedDetail,
                               {run.stagingDirectory});

    // Built once, so the space check and the later copies work from the same names.
    const QStringList engineFiles = engineFileNames(run.newEngine);
    const QStringList restFiles = restToolFileNames(run.newEngine);
    const QStringList remainingFiles = remainingEngineFileNames();
    const QString catalogue = QDir(run.engineFolder).filePath(QStringLiteral("assets/RUKRegistryEN.json"));
    if (QFileInfo::exists(catalogue)
        && !CGlobal::copyFileWithRetry(catalogue, QDir(run.stagingDirectory).filePath(QStringLiteral("RUKRegistryEN.json")),
                                       false, run.treeRoot()))
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to copy RUKRegistryEN.json to staging directory"));

    quint64 required = 0;
    // Here 0 means too little space, and only then is required filled in for the message.
    if (checkEngineDiskSpace(run.engineFolder, engineFiles + remainingFiles, run.stagingDirectory, required,
                             run.treeRoot())
        == 0)
        return failPreparation(run, QStringLiteral("Insufficient available disk space to copy Ruk files; Staging Failed"),
                               InsufficientDiskSpace, InsufficientDiskSpaceDetail,
                               {run.stagingDirectory, QString::number(required)});
    if (copyEngineFiles(run.engineFolder, run.stagingDirectory, run.newEngine, engineFiles, restFiles, run.treeRoot())
        != 0)
        return failEngineCopy(run);
    // Comes after the copy, because it examines the staged files, and before the version check,
    // whose failure message speaks of executing the engine. The remaining files are not staged yet
    // at this point.
    if (m_securityutility->verifyEngineFiles(run.stagingDirectory) != 0) {
        failPreparation(run, QStringLiteral("Signature verification of Ruk files failed; Staging Failed"),
                        RUKSecurityVerficationFailed);
        // The directory is cleared only if setDeployState handed back this very id. Whether
        // clearing works is just logged; the method returns false in each case.
        if (run.result == RUKSecurityVerficationFailed) {
            if (m_clearstagingexecutor->execute() == 0)
                VEK_LOG(LOG_INFO, QStringLiteral("Successfully cleared staging directory after Ruk signature verify failure\n"));
            else
                VEK_LOG(LOG_INFO, QStringLiteral("Could not clear the staging directory after stage failure\n"));
        }
        return false;
    }
    // Two codes have their own texts. Any other nonzero value is passed on as the message id
    // itself, under the general text about a failed execution.
    const int version = run.engine->checkKIVRUKVersion();
    if (version == KIVRUKVersionMismatch)
        return failPreparation(run, QStringLiteral("Version of Ruk in the baseline ISO is lower than 7.4; Staging Failed"),
                               KIVRUKVersionMismatch);
    if (version == RUKVersionMismatchInHighSecurityMode)
        return failPreparation(run,
                               QStringLiteral("Version of Ruk in the baseline ISO is lower than 8.1.0; in higher security "
                                              "modes, the minimum required version of Ruk is 8.1.0; Staging Failed"),
                               RUKVersionMismatchInHighSecurityMode);
    if (version != 0)
        return failPreparation(run, QStringLiteral("Unable to execute Ruk to verify Ruk version; Staging Failed"),
                               version);
    if (copyRemainingEngineFiles(run.engineFolder, run.stagingDirectory, run.newEngine, remainingFiles,
                                 run.treeRoot())
        != 0)
        return failEngineCopy(run);
    // saveLogs reads this flag to choose how the engine logs are gathered, so it must not be set
    // before the copies and checks are through.
    run.engineReady = true;
    return true;
}
