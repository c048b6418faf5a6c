// The component analysis of a stage run: what is copied before the engine's
// inventory, the inventory run within the staging budget, what is copied or
// removed after it, and the one outcome the phase writes.
#include "staging/stagecommandexecutor.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "adapter/nyradapter.h"
#include "engine/kivrukadapter.h"
#include "engine/securityutility.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "staging/stagecomponents.h"
#include "staging/staginglayout.h"

namespace {

// Below this the engine is not started at all (five minutes).
constexpr qint64 MinimumEngineTimeMs = 300000;
// The adapter's results of a completed inventory.
bool inventoryCompleted(int engineResult)
{
    // Other values, such as the 1 that stands in when there is no engine, or
    // StagingTimeOutOccurred, send the phase to its failure branch.
    return engineResult == 2 || engineResult == 3 || engineResult == 4;
}

// Any install-set pattern (as a wildcard, ignoring case) matches `name`.
bool inInstallSet(const HIntentList &installSet, const QString &name)
{
    // A null record leaves this flag as the previous pass set it; the empty pattern is then what
    // skips the record.
    bool ok = false;
    for (const HSharedPtr &record : installSet) {
        const QString pattern = record ? record->getString(QStringLiteral("InstallComponent"), &ok) : QString();
        if (!ok || pattern.isEmpty())
            continue;
        // The converted wildcard is anchored at both ends, so the whole name has to match:
        // "abc*.rpm" takes "ABC-1.rpm" but not "xabc-1.rpm".
        const QRegularExpression wildcard(QRegularExpression::wildcardToRegularExpression(pattern),
                                          QRegularExpression::CaseInsensitiveOption);
        if (wildcard.match(name).hasMatch())
            return true;
    }
    return false;
}

// Takes the self-discovery copies, the bundle XML and the bundle database out
// of the staging directory again before the engine examines the image. With
// DirectDeploy the files copied were the install set's: those stay.
void selfDiscoveryCleanUp(const QString &staging, const QStringList &selfDiscovery, bool directDeploy,
                          const HIntentList &installSet)
{
    const QString bundleXml = QString::fromLatin1(StagingLayout::BundleXmlPattern);
    const QStringList xml =
        QDir(staging).entryList({bundleXml}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                                QDir::Name | QDir::IgnoreCase);
    if (!xml.isEmpty() && !CGlobal::removeFile(StagingLayout::entryPath(staging, xml.first())))
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to delete %1.").arg(bundleXml));
    const QString db = StagingLayout::entryPath(staging, QLatin1String(StagingLayout::DatabaseFolder));
    if (QFileInfo::exists(db) && !CGlobal::removeDirectory(db))
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to delete %1.").arg(db));
    for (const QString &name : selfDiscovery) {
        if (directDeploy && inInstallSet(installSet, name))
            continue;
        // Names of the bundle database; reconciled with the bundle's listing.
        if (!StagingLayout::isPlainFileName(name))
            continue;
        if (!CGlobal::removeFile(StagingLayout::entryPath(staging, name)))
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to delete %1.").arg(name));
        // The configuration folder is named after the text before the first dot: "abc.x86.rpm"
        // gives "abc" plus the suffix. A name made of dots alone gives an empty head, and the test
        // below then keeps a folder named by the bare suffix from being removed.
        const QString head = name.split(QLatin1Char('.'), Qt::SkipEmptyParts).value(0);
        const QString conf =
            StagingLayout::entryPath(staging, head + QLatin1String(StagingLayout::ConfigFolderSuffix));
        if (!head.isEmpty() && QFileInfo(conf).isDir() && !CGlobal::removeDirectory(conf))
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to delete %1.").arg(conf));
    }
}

} // namespace

// Works in five steps that narrow `applicable` down to what is really staged, and writes the
// deploy state once per path. The answer only says whether writeResults() follows: it is false
// when the copy before the analysis ends the run, when its signature check fails or when the
// inventory fails, and true for Staged, Activated and the failures after a completed inventory.
// Read run.result, not the answer, to learn the outcome.
bool CStageCommandExecutor::analyseComponents(StageRun &run)
{
    CStageComponents components(
        *this,
        [this](const QString &state, const QString &message, int id, bool skip, int additional,
               const QStringList &args, const QString &engineId) {
            // setDeployState() takes the state by reference and may turn it into "Scheduled", so
            // it gets a local copy and the component helper does not see the change.
            QString written = state;
            return setDeployState(written, message, id, skip, additional, args, engineId);
        },
        [this](CKIVToolsSettingsNS &settings) {
            QString etag;
            return m_nyradapter ? m_nyradapter->getSettings(settings, etag) : 1;
        });
    components.setTreeRoot(run.treeRoot());
    const auto writeState = [this](const char *state, const QString &message, int id, bool skip = false,
                                   const QString &engineId = QString()) {
        QString written = QString::fromLatin1(state);
        return setDeployState(written, message, id, skip, NoAdditionalMessage, {}, engineId);
    };
    // Sets run.result but leaves the phase's answer to the caller, which returns false before the
    // analysis and true after it. If the state could not be written, the writer's code becomes the
    // result and the staging directory is not cleared. If it was written, the result is the
    // signature failure whether or not the clearing works.
    const auto signatureFailure = [&](bool beforeAnalysis) {
        QList<int> ids;
        QList<QStringList> args;
        const int rc = setStateAndMessage(QStringLiteral("StageFailed"), CompSecurityVerficationFailed, ids, false,
                                          args, QString());
        if (beforeAnalysis)
            run.engineReady = false;
        if (rc != 0) {
            run.result = rc;
            return;
        }
        displayMessage(QStringLiteral("Signature verification of components failed; Staging Failed"));
        if (m_clearstagingexecutor && m_clearstagingexecutor->execute() == 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Successfully cleared staging directory after component signature "
                                             "verify failure\n"));
        else
            VEK_LOG(LOG_INFO, QStringLiteral("Could not clear the staging directory after stage failure\n"));
        run.result = CompSecurityVerficationFailed;
    };
    // A refused signature in the engine's report fails the stage when the
    // results are written: no Activated or Staged may be published first.
    const auto signatureRefused = [&]() {
        if (!run.engine || !run.engine->hasSignatureFailures())
            return false;
        VEK_LOG(LOG_INFO, QStringLiteral("The engine refused a component's signature; the stage fails"));
        return true;
    };
    // Meant to be returned directly, as it answers true on both paths. On a refused signature it
    // leaves before the state is written, so an empty list alone is not enough to publish
    // "Activated".
    const auto activated = [&]() {
        if (signatureRefused())
            return true;
        VEK_LOG(LOG_INFO, QStringLiteral("Components are not applicable/up to date; moving the deploy status to "
                                         "activated\n"));
        displayMessage(QStringLiteral("No applicable components found"));
        run.result = writeState("Activated",
                                QStringLiteral("Moving the firmware Install state to activated as the server is "
                                               "up-to-date"),
                                Success, true);
        return true;
    };

    const QString &staging = run.stagingDirectory;
    const bool online = !m_offlineenvironment;
    const bool olderOnline = online && !run.newEngine;
    HIntentList &applicable = run.applicableComponents;
    // Has to be empty here, since stageComponents() or the engine fills it and an empty list later
    // means that nothing applies.
    applicable.clear();
    bool activatedByCopy = false;
    const bool directDeploy = m_metadataInterface->getBool(SETTINGS_NAMESPACE, QStringLiteral("DirectDeploy"));

    // 1. Copy before the analysis: always with DirectDeploy; with the older
    // engine online unless the bundle database named no self-discovery
    // component.
    const bool copyFirst =
        directDeploy || (olderOnline && !(run.bundleDatabase && run.selfDiscoveryComponents.isEmpty()));
    // Worked cases without DirectDeploy: the older engine online with no bundle database copies
    // first; the same engine with a database that named no component does not; the newer engine,
    // or an offline environment, does not either.
    if (copyFirst) {
        const int rc = components.stageComponents(run.engineFolder, staging, applicable,
                                                  run.selfDiscoveryComponents, directDeploy, run.newEngine,
                                                  activatedByCopy);
        int check = 0;
        // stageComponents() reports a run that may go on with Success, whereas verifyComponents()
        // uses 0 for a good check. The two codes must not be tested alike.
        const bool ends = rc != Success || activatedByCopy;
        // The check has to come before the clean-up, while the self-discovery copies are still in
        // the staging directory. Its result is acted on only afterwards, so the clean-up also
        // happens when the check fails or the copy ended the run.
        if (!ends && olderOnline && m_securityutility)
            check = m_securityutility->verifyComponents(staging);
        if (!run.selfDiscoveryComponents.isEmpty())
            selfDiscoveryCleanUp(staging, run.selfDiscoveryComponents, directDeploy, applicable);
        if (ends) {
            run.result = rc;
            return false;
        }
        if (check != 0) {
            signatureFailure(true);
            return false;
        }
    }

    // 2. The analysis and the engine run.
    displayMessage(QStringLiteral("Analyzing applicable components..."));
    QString version;
    // Read where the engine takes its inventory: the bundle image, or the
    // staged copy of the descriptor.
    const QString descriptorTree = run.engineRoot == run.engineFolder ? run.treeRoot() : run.engineRoot;
    // A missing engine and an unreadable descriptor are treated alike: the setting becomes
    // "Unknown", which replaces the version of an earlier run, and run.bundleVersion keeps its
    // value.
    if (run.engine && run.engine->readBaselineVersion(run.engineRoot, version, descriptorTree) == 0) {
        run.bundleVersion = version;
        m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("UriBaselineVersion"), version);
    } else {
        m_metadataInterface->setString(SETTINGS_NAMESPACE, QStringLiteral("UriBaselineVersion"),
                                       QStringLiteral("Unknown"));
    }
    const QString database = StagingLayout::databasePath(staging);
    // The staged copy only decides whether this is done; the path cleared is the one the engine
    // reports for its own database. A failure is logged and the analysis goes on.
    if (run.engine && QFileInfo::exists(database)) {
        QString engineDatabase;
        run.engine->engineDatabasePaths(false, engineDatabase);
        if (!run.engine->removeDatabaseJournalFiles(engineDatabase))
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to remove .pdb-wal and .pdb-shm files\n"));
    }
    bool selfUpdate = false;
    bool ownComponentFound = true;
    QString ownName;
    // The stage timer also counts the time spent before this point. After 6,600,000 ms, 600,000
    // are left and become the engine's limit; after 6,900,000 exactly 300,000 are left, which
    // already counts as too little.
    const qint64 remaining = StagingBudgetMs - CGlobal::s_stageTimer.elapsed();
    VEK_LOG(LOG_INFO, QStringLiteral("Remaining time = %1").arg(remaining));
    int engineResult = 1;
    // Tested before DirectDeploy, so a late run ends as a timeout even where the engine would not
    // have been started.
    if (remaining <= MinimumEngineTimeMs) {
        engineResult = StagingTimeOutOccurred;
    } else if (!directDeploy) {
        setGranularStatus(LaunchRUKStaging, QString(), true);
        engineResult = run.engine ? run.engine->stage(applicable, selfUpdate, ownName, int(remaining)) : 1;
        VEK_LOG(LOG_INFO, QStringLiteral("selfupdateflag=%1 vekcomponentname=%2").arg(int(selfUpdate)).arg(ownName));
        if (run.engine) {
            // Kept in members because setDeployState() names these components in a later failure
            // text. They have to be taken before the first state is written below.
            m_hasfaileddependencies = run.engine->hasFailedDependencies();
            if (m_hasfaileddependencies)
                m_faileddependencycomponents = run.engine->getFailedDependencyComponents();
        }
    } else {
        // With DirectDeploy the engine takes no inventory here. The self-update mark and the
        // component name come from the metadata, the list stays as stageComponents() left it, and
        // 2 passes as a completed inventory.
        selfUpdate = m_metadataInterface->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"));
        ownName = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("VEKCompName"));
        VEK_LOG(LOG_INFO, QStringLiteral("ISSELFUPDATE=%1 VEKCOMPNAME=%2").arg(int(selfUpdate)).arg(ownName));
        engineResult = 2;
    }
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("stage() returned retCode=%1").arg(engineResult), 7);

    // 3. A failed inventory ends the phase.
    if (!inventoryCompleted(engineResult)) {
        const qint64 elapsed = CGlobal::s_stageTimer.elapsed();
        // A failure counts as a timeout once the budget is used up, whatever the engine answered:
        // at 7,260,000 ms the log says 121 minutes. A completed inventory does not come here, so
        // it is not rejected for being late.
        if (engineResult == StagingTimeOutOccurred || elapsed > StagingBudgetMs) {
            VEK_LOG(LOG_ERROR, QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging allowed "
                                              "time = 120 minutes")
                                   .arg(elapsed / 60000));
            run.result = writeState("StageFailed",
                                    QStringLiteral("Ruk Inventory could not be completed successfully because of "
                                                   "time out occured; Staging Failed"),
                                    StagingTimeOutOccurred);
        } else {
            const QString engineId = CKIVRUKAdapter::readExecutionDetails();
            run.result = writeState("StageFailed",
                                    QStringLiteral("Ruk Inventory could not be completed successfully; Staging Failed"),
                                    run.newEngine ? RUKInventoryFailed : KIVRUKInventoryFailed, false, engineId);
        }
        return false;
    }

    // 4. The completed inventory: the first matching row.
    bool check = false;
    // The list is tested again after each step below that may shrink it, since "Staged" must not
    // be published with no components.
    if (applicable.isEmpty())
        return activated();
    if (directDeploy) {
        if (selfUpdate)
            components.keepHighestVekComponent(selfUpdate, ownName, applicable, staging, ownComponentFound);
        if (applicable.isEmpty())
            return activated();
        check = true;
    } else if (run.engineOnBundle || m_offlineenvironment) {
        const int rc = components.stageInstallSetComponents(applicable, staging, run.engineRoot, ownName, selfUpdate,
                                                            ownComponentFound);
        // Tested before rc, so an emptied list goes through activated() whatever the copy
        // answered; rc matters only while components remain.
        if (applicable.isEmpty())
            return activated();
        if (rc != 0) {
            run.result = writeState("StageFailed",
                                    QStringLiteral("Components could not be copied to staging directory/swpackages; "
                                                   "Staging Failed"),
                                    FileCopyError);
            return true;
        }
        check = true;
    } else {
        // This branch copies nothing: it prunes the staging directory down to the list. Files that
        // could not be deleted are logged and do not fail the stage.
        if (components.deleteInapplicableComponents(staging, applicable) != 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Failed to delete inapplicable components"));
        if (selfUpdate)
            components.keepHighestVekComponent(selfUpdate, ownName, applicable, staging, ownComponentFound);
        if (applicable.isEmpty())
            return activated();
    }

    // 5. The signature check after the copy (older engine with the bundle
    // database) and the Staged decision.
    if (check && !run.newEngine && run.bundleDatabase && m_securityutility
        && m_securityutility->verifyComponents(staging) != 0) {
        // Runs before "Staged" and the self-update settings are written, so a component that fails
        // the check leaves neither behind. For DirectDeploy with the older engine online this is a
        // second check, after the one that followed the first copy.
        signatureFailure(false);
        return true;
    }
    if (signatureRefused())
        return true;
    const QString text = QStringLiteral("Staged %1 components to [%2]").arg(applicable.size()).arg(staging);
    VEK_LOG_CODE(LOG_INFO, text, 7);
    // With DirectDeploy the mark was read from this same setting, so it is not written back.
    // Otherwise it is written even when false, which clears a true left by an earlier run.
    if (!m_metadataInterface->getBool(SETTINGS_NAMESPACE, QStringLiteral("DirectDeploy")))
        m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), selfUpdate);
    // ownComponentFound starts as true and is handed to the helpers above, so both values are
    // needed before a self-update is recorded as pending.
    if (selfUpdate && ownComponentFound) {
        m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("VEKCompName"), ownName);
        m_metadataInterface->setString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Pending"));
    }
    const QString allowed = m_metadataInterface->getString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = m_metadataInterface->getString(VEK_NAMESPACE, QStringLiteral("Mode"));
    // The state is "Staged" in either case; only the message id differs. Mode "AutoStage" with
    // "Deploy" among the allowed sub-operations reports that a higher mode is needed. The mode is
    // compared whole here, while the gate only looks for "Auto" inside it.
    int id = Success;
    if (mode.compare(QLatin1String("autostage"), Qt::CaseInsensitive) == 0
        && allowed.contains(QLatin1String("Deploy"), Qt::CaseInsensitive)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Higher Vek mode is needed to proceed to deployment"));
        id = HigherVEKModeIsNeeded;
    }
    // The result is the id when the state was written, so a run that staged its components can end
    // with HigherVEKModeIsNeeded and not Success.
    run.result = writeState("Staged", text, id);
    return true;
}
