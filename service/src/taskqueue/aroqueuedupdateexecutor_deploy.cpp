// One queued component: download from the controller's repository, the own
// component's version test, its configuration file, the installation and the
// item's outcome in the payload.
#include "aroqueuedupdateexecutor.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

#include "aroupdatetask.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "global/logger.h"
#include "install.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/stagingdirectorypolicy.h"

namespace {

constexpr int kAuditCodeType = 7;
// The agent's own folders: no file the controller names is written in them.
const char *const kAgentFolders[] = {"/opt/vek", "/usr/local/vek"};

QString text(const HSharedPtr &record, const char *key)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(key), &ok) : QString();
}

} // namespace

bool CAROQueuedUpdateExecutor::isOwnComponent(const HSharedPtr &component) const
{
    return text(component, "name").simplified().contains(QLatin1String("Vektools"), Qt::CaseInsensitive);
}

int CAROQueuedUpdateExecutor::deployQueuedComponent(const HSharedPtr &item)
{
    bool ok = false;
    const HSharedPtr component = item ? item->getHIntent(QStringLiteral("component"), &ok) : HSharedPtr();
    auto fail = [this](const QString &messageId) {
        m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        m_cumulativeFailure = true;
        setResult(messageId);
        return int(CodeItemException);
    };
    auto endSelfUpdate = [this] {
        VEK_LOG(LOG_INFO,
                QStringLiteral("Setting isselfupdate flag to false as VEK component went into exception state"));
        m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    };
    if (!ok || !component) {
        VEK_LOG(LOG_ERROR, QStringLiteral("%1 entry is NULL").arg(QStringLiteral("component")));
        return fail(QStringLiteral("UpdateBadParameter"));
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Component Content  : %1").arg(component->toJson()));
    if (!isUpdatableByAgent(component)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Component state is set to %1, Component not to be updated by Agent")
                              .arg(QStringLiteral("Exception")));
        return fail(QStringLiteral("UpdateBadParameter"));
    }
    const QString fileName = text(component, "filename");
    const QString parametersText = text(component, "executionparameters");
    // Only a plain name may become a path inside the staging directory.
    if (fileName.contains(QLatin1Char('/')) || fileName == QLatin1String(".") || fileName == QLatin1String("..")) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Component file name %1 is not a plain file name").arg(fileName));
        return fail(QStringLiteral("UpdateBadParameter"));
    }
    const QString target = QDir(m_stagingDirectory).absoluteFilePath(fileName);
    displayMessage(QStringLiteral("Downloading component %1 to staging directory").arg(fileName), true, true,
                   SeverityInfo, kAuditCodeType);
    if (m_taskQueue->downloadComponent(fileName, target) != 0) {
        displayMessage(QStringLiteral("Downloading component %1 to staging directory failed").arg(fileName), true,
                       true, SeverityError);
        VEK_LOG(LOG_INFO, QStringLiteral("Component state is set to %1, Component download failed")
                              .arg(QStringLiteral("Exception")));
        const QFileInfo partial(target);
        if (!fileName.isEmpty() && (partial.exists() || partial.isSymLink()) && !QFile::remove(target))
            VEK_LOG(LOG_INFO, QStringLiteral("Failed to delete partially downloaded file %1").arg(target));
        return fail(QStringLiteral("UpdateRepositoryUnavailable"));
    }
    displayMessage(QStringLiteral("Downloading component %1 to staging directory successful").arg(fileName));
    if (!fileName.contains(QLatin1String(".zip"))) {
        displayMessage(QStringLiteral("The component is not a VMWARE component : %1").arg(fileName), true, true,
                       SeverityError);
        m_cumulativeFailure = true;
        writeAuditLog(CGlobal::s_logger, QStringLiteral("%1 does not apply to VMWARE").arg(fileName), 0, QString(),
                      false, 3);
        m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResult(QStringLiteral("UpdateInvalidOS"));
        return CodeItemException;
    }
    const bool own = isOwnComponent(component);
    if (own) {
        VEK_LOG(LOG_INFO, QStringLiteral("Self Update is detected"));
        const QString available = text(component, "version").simplified();
        const QString installed = QLatin1String(kInstalledVersion);
        VEK_LOG(LOG_INFO, QStringLiteral("Available version is %1 and Installed version is %2.").arg(available, installed));
        if (isSelfUpdateNeeded(available, installed, m_stagingDirectory, fileName)) {
            m_metadataInterface->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), true);
        } else {
            const QString upToDate =
                QStringLiteral("Component (%1) is already up to date. skipping the update").arg(fileName);
            m_payload->setString(QStringLiteral("State"), QStringLiteral("Complete"));
            m_payload->setString(QStringLiteral("ResultLog"), upToDate);
            setResult(QStringLiteral("AlreadyUpToDate"));
            VEK_LOG(LOG_INFO, QStringLiteral("Component state to be set to %1").arg(QStringLiteral("Complete")));
            VEK_LOG(LOG_INFO, QStringLiteral("Component results set to %1").arg(QStringLiteral("AlreadyUpToDate")));
            displayMessage(upToDate);
            writeAuditLog(CGlobal::s_logger, upToDate, 101, QStringLiteral("Application Log"), true, 3);
            return 0;
        }
    }
    QStringList parameters;
    if (parametersText.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Execution Parameters is empty"));
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("Execution Parameters is [%1]").arg(parametersText));
        parameters = parametersText.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    }
    const qint64 size = component->getLongLong(QStringLiteral("sizebytes"), &ok);
    VEK_LOG(LOG_INFO, QStringLiteral("component size is [%1]").arg(size));
    const QString configuration = text(component, "configuration");
    if (configuration.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Component configuration is empty"));
    } else {
        QByteArray decoded = QByteArray::fromBase64(configuration.toLatin1());
        const int nul = decoded.indexOf('\0');
        if (nul >= 0)
            decoded.truncate(nul);
        const HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(decoded));
        const QString generationFailed = QStringLiteral("Component Configuration file generation failed.");
        if (!record) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Component configuration data can not be converted to JSON data"));
        } else if (text(record, "Type").compare(QLatin1String("File"), Qt::CaseInsensitive) != 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Only file variable type is supported for component configuration"));
        } else if (!isConfigurationPathAllowed(text(record, "FileName"))) {
            // A component that asks for a file in the agent's own or a system
            // folder is not installed at all.
            VEK_LOG(LOG_ERROR, generationFailed);
            if (own)
                endSelfUpdate();
            return fail(QStringLiteral("UpdateBadParameter"));
        } else if (!m_install->isTrustedPackage(target)) {
            // Root writes the file: only for a package the trust list holds.
            VEK_LOG(LOG_ERROR, QStringLiteral("Component package %1 is not in the list of trusted packages; its "
                                              "configuration file %2 is not written")
                                   .arg(target, text(record, "FileName")));
            VEK_LOG(LOG_ERROR, generationFailed);
        } else if (!writeComponentConfiguration(record)) {
            VEK_LOG(LOG_ERROR, generationFailed);
        }
    }
    displayMessage(QStringLiteral("Deploying component (%1) with parameters (%2)")
                       .arg(fileName, parameters.join(QLatin1Char(' '))),
                   false, true, SeverityInfo, kAuditCodeType); // empty parameters stay visible
    QString installName = fileName;
    QString log;
    QString messageId;
    const int result = m_install->installComponent(m_stagingDirectory, installName, parameters, &log, &messageId, size);
    const QString state = resultStateName(result);
    m_payload->setString(QStringLiteral("State"), state);
    m_payload->setString(QStringLiteral("ResultLog"), buildResultLog(log));
    setResult(messageId);
    VEK_LOG(LOG_INFO, QStringLiteral("Component state to be set to %1").arg(state));
    VEK_LOG(LOG_INFO, QStringLiteral("Component results set to %1").arg(messageId));
    if (CInstall::openComponentLog(fileName, log) == 1)
        VEK_LOG(LOG_WARN, QStringLiteral("Writing component log failed for component %1").arg(fileName));
    if (!m_cumulativeReboot && messageId.contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive))
        m_cumulativeReboot = true;
    displayMessage(QStringLiteral("Component (%1) deployment completed with (%2)").arg(fileName, messageId), true,
                   true, SeverityInfo, kAuditCodeType);
    if (result == CodeItemException && own)
        endSelfUpdate();
    return result;
}

bool CAROQueuedUpdateExecutor::isConfigurationPathAllowed(const QString &path)
{
    // A relative name is refused by the write itself.
    if (!QDir::isAbsolutePath(path))
        return true;
    QString reason;
    // The written form and the resolved one: a link may not lead in.
    for (const QString &form : {QDir::cleanPath(path), CStagingDirectoryPolicy::resolvedPath(path)}) {
        for (const char *agentFolder : kAgentFolders) {
            const QString folder = QLatin1String(agentFolder);
            if (reason.isEmpty() && (form == folder || form.startsWith(folder + QLatin1Char('/'))))
                reason = QStringLiteral("lies inside %1").arg(folder);
        }
    }
    if (reason.isEmpty())
        reason = CStagingDirectoryPolicy::systemDirectoryReason(QFileInfo(QDir::cleanPath(path)).absolutePath());
    if (reason.isEmpty())
        return true;
    VEK_LOG(LOG_ERROR, QStringLiteral("Component configuration file %1 is not allowed: %2").arg(path, reason));
    return false;
}

bool CAROQueuedUpdateExecutor::writeComponentConfiguration(const HSharedPtr &configuration)
{
    if (!configuration)
        return false;
    const QString path = text(configuration, "FileName");
    const QString content = text(configuration, "Content");
    // The controller names the file by its full path; a relative name would
    // land wherever the agent happens to run.
    if (!QDir::isAbsolutePath(path) || QFileInfo(path).fileName().isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open component configuration file for edit %1.").arg(path));
        return false;
    }
    if (!isConfigurationPathAllowed(path))
        return false;
    // The entry itself goes, a link included (never followed).
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(QFile::encodeName(path).constData());
    const QString directory = QFileInfo(path).absolutePath();
    if (!QFileInfo(directory).isDir() && !QDir().mkpath(directory)) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("Unable to create directory for generating component configuration files %1").arg(path));
        return false;
    }
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    const QByteArray bytes = content.toUtf8();
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                             QFileDevice::ReadOther) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        file.cancelWriting();
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open component configuration file for edit %1.").arg(path));
        return false;
    }
    return true;
}
