// One queued component: download from the controller's repository, the own
// component's version test, its configuration file, the installation and the
// item's outcome in the payload.
#include "aroqueuedupdateexecutor.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
// A configuration file goes only where add-on packages keep their own files:
// "/opt/<package>/...", "/etc/opt/..." and "/var/opt/...", never in one of
// the agent's own folders there (its home, its former home and the folder
// whose payloads it runs).
const char kConfigurationRoots[] = "/opt/<name>, /etc/opt or /var/opt";
// And it is a configuration by its name: those folders hold the packages'
// code too (modules, libraries, scripts), which the controller's text must
// never replace or join.
const char *const kConfigurationEndings[] = {".cfg",  ".conf", ".config", ".ini",        ".xml",
                                             ".json", ".yaml", ".yml",    ".properties", ".txt"};
// A download lies under a name of the agent's own until its hash is found in
// the trust list: a leading dot, which no item's file name has.
const char kDownloadTemplate[] = ".vekdownload-XXXXXX.zip"; // six letters and digits

// Why the place a configuration file's walk reaches through root's links is
// refused, or an empty text: the path rule holds for it as for the name
// written, each allowed root taken where its own root's links lead (an /opt
// that is root's link to /data/opt holds /data/opt/<name>/...). Nothing is
// made on the way.
QString reachedPlaceProblem(const QStringList &folders, const QString &name)
{
    CGlobal::FolderWalk walk;
    walk.checkOnly = true;
    const int fd = CGlobal::openFolderFromRoot(QLatin1Char('/') + folders.join(QLatin1Char('/')), walk);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!walk.refusal.isEmpty())
        return walk.refusal;
    if (fd < 0 && error != ENOENT)
        return QString(); // the walk that makes the folders reports it
    const QString written = QLatin1Char('/') + folders.join(QLatin1Char('/')) + QLatin1Char('/') + name;
    const QString reached = (walk.made.isEmpty() ? walk.reached : walk.made.last()) + QLatin1Char('/') + name;
    if (reached == written)
        return QString();
    for (const char *root : {"/opt", "/etc/opt", "/var/opt"}) {
        CGlobal::FolderWalk rootWalk;
        const int rootFd = CGlobal::openFolderFromRoot(QLatin1String(root), rootWalk);
        if (rootFd < 0)
            continue;
        ::close(rootFd);
        if (reached.startsWith(rootWalk.reached + QLatin1Char('/'))
            && CAROQueuedUpdateExecutor::configurationPathProblem(QLatin1String(root)
                                                                  + reached.mid(rootWalk.reached.size()))
                   .isEmpty())
            return QString();
    }
    const QString problem = CAROQueuedUpdateExecutor::configurationPathProblem(reached);
    return problem.isEmpty() ? QString()
                             : QStringLiteral("it leads to %1: %2").arg(CGlobal::shownText(reached), problem);
}

QString text(const HSharedPtr &record, const char *key)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(key), &ok) : QString();
}

bool isConfigurationKind(const QString &name)
{
    for (const char *ending : kConfigurationEndings) {
        if (name.endsWith(QLatin1String(ending), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// ".cfg, .conf, ... or .txt"
QString configurationKinds()
{
    QStringList endings;
    for (const char *ending : kConfigurationEndings)
        endings << QLatin1String(ending);
    const QString last = endings.takeLast();
    return endings.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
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
    // Only a plain name may become a path inside the staging directory, and
    // never one of the agent's own there (those begin with a dot).
    if (fileName.contains(QLatin1Char('/')) || fileName.startsWith(QLatin1Char('.'))
        || CGlobal::holdsControlCharacter(fileName)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Component file name %1 is not a plain file name")
                               .arg(CGlobal::shownText(fileName)));
        return fail(QStringLiteral("UpdateBadParameter"));
    }
    displayMessage(QStringLiteral("Downloading component %1 to staging directory").arg(fileName), true, true,
                   SeverityInfo, kAuditCodeType);
    bool trusted = false;
    const QString download = downloadTrusted(fileName, &trusted);
    if (download.isEmpty()) {
        displayMessage(QStringLiteral("Downloading component %1 to staging directory failed").arg(fileName), true,
                       true, SeverityError);
        VEK_LOG(LOG_INFO, QStringLiteral("Component state is set to %1, Component download failed")
                              .arg(QStringLiteral("Exception")));
        return fail(QStringLiteral("UpdateRepositoryUnavailable"));
    }
    // An untrusted download goes as soon as the item is done with it, on
    // every way out (the installer removes what it installs itself).
    struct RemoveUntrusted
    {
        QString path;
        ~RemoveUntrusted()
        {
            if (!path.isEmpty() && !CGlobal::removeFile(path))
                VEK_LOG(LOG_ERROR, QStringLiteral("Failed to remove the file %1").arg(path));
        }
    } removeUntrusted{trusted ? QString() : download};
    const QString downloadName = QFileInfo(download).fileName();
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
        if (isSelfUpdateNeeded(available, installed, m_stagingDirectory, downloadName)) {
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
        // A refused file is left unwritten, said in the log, and the
        // installation goes on, as for every other configuration problem.
        const QString generationFailed = QStringLiteral("Component Configuration file generation failed.");
        if (!record) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Component configuration data can not be converted to JSON data"));
        } else if (text(record, "Type").compare(QLatin1String("File"), Qt::CaseInsensitive) != 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Only file variable type is supported for component configuration"));
        } else if (!isConfigurationPathAllowed(text(record, "FileName"))) {
            VEK_LOG(LOG_ERROR, generationFailed);
        } else if (!trusted) {
            // Root writes the file: only for a package the trust list holds.
            VEK_LOG(LOG_ERROR, QStringLiteral("Component package %1 is not in the list of trusted packages; its "
                                              "configuration file %2 is not written")
                                   .arg(fileName, text(record, "FileName")));
            VEK_LOG(LOG_ERROR, generationFailed);
        } else if (!writeComponentConfiguration(record)) {
            VEK_LOG(LOG_ERROR, generationFailed);
        }
    }
    displayMessage(QStringLiteral("Deploying component (%1) with parameters (%2)")
                       .arg(fileName, parameters.join(QLatin1Char(' '))),
                   false, true, SeverityInfo, kAuditCodeType); // empty parameters stay visible
    QString installName = downloadName;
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

QString CAROQueuedUpdateExecutor::downloadTrusted(const QString &fileName, bool *trusted)
{
    *trusted = false;
    // The name is reserved first (made new, never through a link); the
    // download then replaces it whole.
    QString download;
    for (int attempt = 0; !fileName.isEmpty() && download.isEmpty() && attempt < 100; ++attempt) {
        const QString letters =
            QString::number(QRandomGenerator::system()->generate64(), 36).rightJustified(6, QLatin1Char('0')).right(6);
        const QString name = QString::fromLatin1(kDownloadTemplate).replace(QLatin1String("XXXXXX"), letters);
        const QString path = QDir(m_stagingDirectory).filePath(name);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd >= 0) {
            ::close(fd);
            download = path;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (download.isEmpty()) {
        if (!fileName.isEmpty())
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to create a file for the download in %1").arg(m_stagingDirectory));
        return QString();
    }
    auto drop = [&download] {
        if (!CGlobal::removeFile(download))
            VEK_LOG(LOG_INFO, QStringLiteral("Failed to delete partially downloaded file %1").arg(download));
        return QString();
    };
    if (m_taskQueue->downloadComponent(fileName, download) != 0)
        return drop();
    if (!m_install->isTrustedPackage(download)) {
        VEK_LOG(LOG_WARN, QStringLiteral("Component package %1 is not in the list of trusted packages; it keeps the "
                                         "name %2 and is removed once the item is done")
                              .arg(fileName, download));
        return download;
    }
    // The checked file itself takes the item's name.
    const QString named = QDir(m_stagingDirectory).filePath(fileName);
    if (std::rename(QFile::encodeName(download).constData(), QFile::encodeName(named).constData()) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to name the downloaded component %1: %2")
                               .arg(named, QString::fromLocal8Bit(std::strerror(errno))));
        return drop();
    }
    *trusted = true;
    return named;
}

QString CAROQueuedUpdateExecutor::configurationPathProblem(const QString &path, QStringList *folders, QString *name)
{
    if (CGlobal::holdsControlCharacter(path))
        return QStringLiteral("it holds a control character");
    if (!path.startsWith(QLatin1Char('/')))
        return QStringLiteral("it is not a full path");
    const QStringList parts = path.mid(1).split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("it holds an empty, . or .. part");
    }
    // The root's own folders, then at least the file's name below them.
    int rootParts = 0;
    if (parts.size() >= 3 && parts[0] == QLatin1String("opt")) {
        rootParts = 2;
    } else if (parts.size() >= 3 && (parts[0] == QLatin1String("etc") || parts[0] == QLatin1String("var"))
               && parts[1] == QLatin1String("opt")) {
        rootParts = 2;
    }
    if (rootParts == 0)
        return QStringLiteral("it is not below %1").arg(QLatin1String(kConfigurationRoots));
    QString own;
    if (CGlobal::isInsideAgentOwnFolder(path, &own))
        return QStringLiteral("lies inside %1").arg(own);
    if (!isConfigurationKind(parts.last()))
        return QStringLiteral("its name does not end in %1").arg(configurationKinds());
    if (folders)
        *folders = parts.mid(0, parts.size() - 1);
    if (name)
        *name = parts.last();
    return QString();
}

bool CAROQueuedUpdateExecutor::isConfigurationPathAllowed(const QString &path)
{
    const QString problem = configurationPathProblem(path);
    if (problem.isEmpty())
        return true;
    VEK_LOG(LOG_ERROR, QStringLiteral("Component configuration file %1 is not allowed: %2")
                           .arg(CGlobal::shownText(path), problem));
    return false;
}

bool CAROQueuedUpdateExecutor::writeComponentConfiguration(const HSharedPtr &configuration)
{
    if (!configuration)
        return false;
    const QString path = text(configuration, "FileName");
    const QString content = text(configuration, "Content");
    QStringList folders;
    QString name;
    QString problem = configurationPathProblem(path, &folders, &name);
    // Each folder opened from "/" on the one walk (a link followed only when
    // root's), the file then replaced through the last one: what was checked
    // is where it lands. Where a link leads is judged by the same rule
    // before anything is made there.
    int dirFd = -1;
    if (problem.isEmpty())
        problem = reachedPlaceProblem(folders, name);
    if (problem.isEmpty()) {
        dirFd = CGlobal::openFolderFromRoot(folders, true, &problem);
        if (dirFd < 0 && problem.isEmpty()) {
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("Unable to create directory for generating component configuration files %1").arg(path));
            return false;
        }
    }
    bool written = false;
    if (dirFd >= 0) {
        written = CGlobal::replaceRegularFileAt(dirFd, name, content.toUtf8(), 0644, &problem);
        ::close(dirFd);
    }
    if (!problem.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Component configuration file %1 is not allowed: %2")
                               .arg(CGlobal::shownText(path), problem));
        return false;
    }
    if (!written)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open component configuration file for edit %1.").arg(path));
    return written;
}
