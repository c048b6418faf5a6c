// The progress watcher's loop, its choice of file and what it publishes.
#include "rukgranularupdate.h"

#include <QFileInfo>

#include "engine/engineconstants.h"
#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"

int CRukGranularUpdate::s_pollIntervalMs = ENGINE_WATCHER_POLL_MS;

// `existingFiles` holds bare file names, since findExecutionDetailsFile compares them with
// fileName(). The start time set here is a first value; run sets it anew when the thread begins.
CRukGranularUpdate::CRukGranularUpdate(const QStringList &existingFiles, CVEKMetadataInterface *metadata)
    : QThread(nullptr)
    , m_existingfiles(existingFiles)
    , m_metadata(metadata)
    , m_watchStart(QDateTime::currentDateTime())
{
}

CRukGranularUpdate::~CRukGranularUpdate() = default;

// Sets the flag and returns at once. The loop sees it after the sleep it is in, so the owner still
// has to wait for the thread to end.
void CRukGranularUpdate::stopWatching()
{
    m_stop = true;
    VEK_LOG(LOG_INFO, QStringLiteral("Stopped File Watcher"));
}

void CRukGranularUpdate::run()
{
    QDateTime lastSeen = QDateTime::currentDateTime();
    m_watchStart = lastSeen;
    // Reads the chosen file when it changed since the last look.
    auto lookAtFile = [&]() {
        if (m_filepath.isEmpty())
            return;
        const QFileInfo file(m_filepath);
        if (file.exists() && file.lastModified() > lastSeen) {
            // The time is stored before the file is read, so a later write during the parse still
            // counts as a change at the next look.
            lastSeen = file.lastModified();
            readExecutionDetails();
        }
    };
    while (!m_stop) {
        CGlobal::sleepMs(s_pollIntervalMs);
        // A round either searches for the file or looks into it, so a file found in one round is
        // read at the next look.
        if (m_filepath.isEmpty())
            m_filepath = findExecutionDetailsFile();
        else
            lookAtFile();
    }
    // What the engine wrote between the last look and its end.
    lookAtFile();
}

QString CRukGranularUpdate::findExecutionDetailsFile()
{
    for (const QFileInfo &file : CKIVRUKAdapter::executionDetailsFiles()) {
        // A name known from before the run is passed over unless its file changed after the watch
        // began. Of the rest, the first in the adapter's order is taken.
        if (m_existingfiles.contains(file.fileName()) && file.lastModified() <= m_watchStart)
            continue;
        const QString path = file.absoluteFilePath();
        if (QFileInfo::exists(path))
            VEK_LOG(LOG_INFO, QStringLiteral("RUK_Execution_Details xml %1 exists.\n").arg(path));
        return path;
    }
    return QString();
}

void CRukGranularUpdate::readExecutionDetails()
{
    const HSharedPtr document = CHIntent::fromXmlFile(m_filepath);
    if (document.isNull()) {
        // Also a file the engine is still writing: its next change is read.
        VEK_LOG(LOG_INFO, QStringLiteral("Error in reading the file %1\n").arg(m_filepath));
        return;
    }
    // The baseline gets its turn when the node part gave nothing new, so one reading publishes at
    // most one message.
    if (!processNodeStatus(document))
        processBaselineStatus(document);
}

bool CRukGranularUpdate::processNodeStatus(const HSharedPtr &document)
{
    bool ok = false;
    const HSharedPtr results = document->getHIntent(QStringLiteral("noderesults"), &ok);
    if (results.isNull())
        return false;
    // Two or more node elements form a list, which is no single record.
    const HSharedPtr node = results->getHIntent(QStringLiteral("node"), &ok);
    if (node.isNull())
        return false;
    QString code = node->getString(QStringLiteral("status_code"), &ok);
    if (!ok)
        return false;
    bool hasArguments = false;
    const QString arguments = node->getString(QStringLiteral("status_args"), &hasArguments);

    // The same code counts as new when its arguments changed. Returning false here lets the caller
    // go on to the baseline.
    if (code == m_lastnodestatus && !(hasArguments && arguments != m_lastnodeargs))
        return false;
    m_lastnodestatus = code;
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("RUK Granular status update Node Status Code is  %1\n").arg(code),
                 ENGINE_AUDIT_SERVICE_LOG);
    if (!hasArguments) {
        // A code without arguments goes out as it stands, a completed one too, and the last stored
        // arguments are left alone.
        publish(code, QString(), false);
        return true;
    }
    if (code.contains(QStringLiteral("DeploymentCompleted"))) {
        // These arguments were handled before, so nothing is sent; true still keeps the baseline
        // from being looked at.
        if (arguments == m_lastnodeargs)
            return true;
        // One component done while the deployment goes on.
        QStringList parts = code.split(QLatin1Char('.'));
        // The last dotted part is swapped: "A.DeploymentCompleted" becomes
        // "A.ComponentDeploymentInProgress". A code without a dot is replaced as a whole.
        parts.last() = QStringLiteral("ComponentDeploymentInProgress");
        code = parts.join(QLatin1Char('.'));
        // Since the rewritten code is stored, the file's own completed code differs from it at the
        // next reading and gets as far as the argument test above.
        m_lastnodestatus = code;
    }
    m_lastnodeargs = arguments;
    publish(code, arguments, true);
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("RUK Granular status update Node Args are is  %1\n").arg(arguments),
                 ENGINE_AUDIT_SERVICE_LOG);
    return true;
}

bool CRukGranularUpdate::processBaselineStatus(const HSharedPtr &document)
{
    bool ok = false;
    const HSharedPtr results = document->getHIntent(QStringLiteral("baselineresults"), &ok);
    if (results.isNull())
        return false;
    const HSharedPtr baseline = results->getHIntent(QStringLiteral("baseline"), &ok);
    if (baseline.isNull())
        return false;
    const QString code = baseline->getString(QStringLiteral("status_code"), &ok);
    // The last value starts out empty, so an empty code compares equal to it and is not published.
    if (!ok || code == m_lastbaselinestatus)
        return false;
    m_lastbaselinestatus = code;
    publish(code, QString(), false);
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("RUK Granular status update Baseline Status Code is  %1\n").arg(code),
                 ENGINE_AUDIT_SERVICE_LOG);
    return true;
}

// Without a metadata object nothing is sent, yet the callers' last values still move on.
void CRukGranularUpdate::publish(const QString &messageId, const QString &arguments, bool split)
{
    // The result is not judged: the stored last value keeps a failed
    // publication from being repeated.
    if (m_metadata)
        m_metadata->addAdditionalMessage(messageId, arguments, split);
}
