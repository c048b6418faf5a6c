/*
 * Empties the staging directory after a chain of checks, each of which ends the run on refusal.
 * execute() asks the status gate first, then settles which directory is meant, moving a stored
 * legacy path to the current one, and only then lets the directory policy judge the path and the
 * folder. The order matters, because the policy has to see the directory that will really be
 * emptied.
 */
#include "settings/clearstagingdirectorycommandexecutor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "records/stagingdirectorypolicy.h"

// The metadata pointer must not be null, as it is dereferenced here to make the copy.
CClearStagingDirectoryCommandExecutor::CClearStagingDirectoryCommandExecutor(bool quiet, bool silent,
                                                                             CVEKMetadataInterface *metadata,
                                                                             bool inChain, bool automaticRun)
    : CCommandExecutor(quiet, silent, metadata), m_metadataCopy(*metadata), m_inChain(inChain),
      m_automaticRun(automaticRun)
{
}

CClearStagingDirectoryCommandExecutor::~CClearStagingDirectoryCommandExecutor() = default;

QString CClearStagingDirectoryCommandExecutor::legacyStagingDirectory()
{
    return QDir::current().absoluteFilePath(STAGING_DIRECTORY_NAME);
}

QString CClearStagingDirectoryCommandExecutor::currentStagingDirectory()
{
    return CGlobal::s_tempDir.absoluteFilePath(STAGING_DIRECTORY_NAME);
}

bool CClearStagingDirectoryCommandExecutor::isCommandAllowed()
{
    const QString state = m_metadataCopy.getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    const auto is = [&state](const char *name) { return state.compare(QLatin1String(name), Qt::CaseInsensitive) == 0; };
    bool allowed = true;
    // Being in a chain helps only with Staged: a chain member passes then, but the same member is
    // refused during Installing unless the run is automatic.
    if (is("Staging") || is("Installing") || is("InstalledPendingReboot"))
        allowed = m_automaticRun;
    else if (is("Staged"))
        allowed = m_inChain || m_automaticRun;
    if (!allowed)
        displayMessage(
            QStringLiteral("Current deploy status is %1. Staging directory cannot be cleared in this state").arg(state),
            true, true, SeverityInfo);
    return allowed;
}

int CClearStagingDirectoryCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    QString directory = m_metadataCopy.getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"));
    VEK_LOG(LOG_INFO, QStringLiteral("Clearing staging directory %1").arg(directory));
    // The legacy path follows the working directory of the moment: run from /opt/vek, a stored
    // /opt/vek/stagingdirectory matches and is replaced, while the same value seen from another
    // folder is kept as it is.
    if (directory.compare(legacyStagingDirectory(), Qt::CaseInsensitive) == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Updating branded staging directory to debranded one"));
        directory = currentStagingDirectory();
        VEK_LOG(LOG_INFO, QStringLiteral("The new staging directory is: %1").arg(directory));
        // A failed write is only logged. This run goes on with the new directory, and the old
        // value still stored can be matched and replaced by a later run.
        if (m_metadataCopy.setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), directory) != 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Failed to update the new staging directory in NYR"));
    }
    // A refused path fails whether or not it exists: the stage must not go
    // on to fill it.
    QString reason;
    if (!CStagingDirectoryPolicy::isAcceptable(directory, reason)) {
        VEK_LOG(LOG_ERROR, CStagingDirectoryPolicy::notAllowedText(directory, reason));
        displayMessage(QStringLiteral("Failed to clear staging directory"), true, true, SeverityError);
        return 1;
    }
    if (!QFileInfo(directory).isDir()) {
        // Nothing to clear is no failure (the result is 0): the first stage
        // of a fresh installation meets it.
        displayMessage(QStringLiteral("Clear staging: Staging directory %1 does not exist").arg(directory), true,
                       true, SeverityInfo);
        return 0;
    }
    QString error;
    // A second question to the policy, put only once the path is known to be an existing folder;
    // the first one had to work for a missing folder too.
    if (!CStagingDirectoryPolicy::mayClear(directory, error)) {
        VEK_LOG(LOG_ERROR, error);
        displayMessage(QStringLiteral("Failed to clear staging directory"), true, true, SeverityError);
        return 1;
    }
    // Emptied in place through the folder's descriptor, never removed and
    // made again: in the gap anyone may plant a link or a folder at the
    // name when it lies in a folder open to all.
    if (!CStagingDirectoryPolicy::emptyDirectory(directory, error)) {
        // The policy may fail without giving a text; the console message below appears either way.
        if (!error.isEmpty())
            VEK_LOG(LOG_ERROR, error);
        displayMessage(QStringLiteral("Failed to clear staging directory"), true, true, SeverityError);
        return 1;
    }
    displayMessage(QStringLiteral("Cleared Staging directory"), true, true, SeverityInfo);
    return 0;
}
