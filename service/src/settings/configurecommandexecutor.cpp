/*
 * Runs the configure command along one of two paths. isCommandAllowed() turns the parameters into
 * three flags, so execute() has to call it first. With the stage flag set, runStaging() brings the
 * signature files from a floppy image into the signature folder; otherwise runTasks() hands the
 * wanted BIOS and storage tasks to processConfigureTasks(). Both paths share one task list, read
 * once and kept: runTasks() takes Type and Order from it, while the staging run looks there for
 * the image's URI.
 */
#include "settings/configurecommandexecutor.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "settings/settingstext.h"
#include "staging/isomounter.h"

#include <QDir>
#include <QFileInfo>

const char CConfigureCommandExecutor::BiosArchiveName[] = "biosActuatorZIP";
const char CConfigureCommandExecutor::StorageArchiveName[] = "localStorageActuatorZIP";
const char CConfigureCommandExecutor::BiosChunkPattern[] = "(biosActuatorZIP[0-9]*)";
const char CConfigureCommandExecutor::StorageChunkPattern[] = "(localStorageActuatorZIP[0-9]*)";
const char CConfigureCommandExecutor::BiosSignatureFile[] = "biosActuatorZIP.sig";
const char CConfigureCommandExecutor::StorageSignatureFile[] = "localStorageActuatorZIP.sig";
const char CConfigureCommandExecutor::SignatureFolder[] = "/opt/vek/signature_files/";
const char CConfigureCommandExecutor::MediaType[] = "Floppy";
const char CConfigureCommandExecutor::StagingFolderName[] = "stagingdirectory";
const char CConfigureCommandExecutor::WorkFolder[] = "/opt/vek/tmp/configure/";

namespace {

const QString kTaskSettingsKey = QStringLiteral("TaskSettings");

// A null record reads as an empty text, so callers can pass the result of baselineSettingsOf()
// straight in and test for emptiness alone.
QString textOf(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(name), &ok) : QString();
}

// The task's BaselineSettings, null when the record lacks it or Properties.
HSharedPtr baselineSettingsOf(const HSharedPtr &task)
{
    return task ? task->getHIntentByPath({QStringLiteral("Properties"), QStringLiteral("BaselineSettings")})
                : HSharedPtr();
}

// The searches before and after mounting both use this list, so they accept a drive by the same
// files.
QStringList signatureFileNames()
{
    return {QString::fromLatin1(CConfigureCommandExecutor::BiosSignatureFile),
            QString::fromLatin1(CConfigureCommandExecutor::StorageSignatureFile)};
}

} // namespace

CConfigureCommandExecutor::CConfigureCommandExecutor(bool automode, bool silent, const HIntentList &parameters,
                                                     CVEKMetadataInterface *metadata, CNYRInterface *nyrInterface,
                                                     CNYRAdapter *adapter, bool halcyx, bool serverSettings)
    : CCommandExecutor(automode, silent, metadata),
      m_nyrInterface(nyrInterface),
      m_adapter(adapter),
      m_halcyx(halcyx),
      m_serverSettings(serverSettings),
      m_parameters(parameters)
{
}

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

bool CConfigureCommandExecutor::isCommandAllowed()
{
    // Checked before the parameters are read, so a refusal here leaves the three flags untouched.
    if (!m_halcyx) {
        displayMessage(QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue"));
        return false;
    }
    for (const HSharedPtr &record : qAsConst(m_parameters)) {
        const QString value = textOf(record, "parameter_value");
        const QString name = textOf(record, "parameter_name");
        // Matching is by substring, so one value such as "BIOS,LOCALSTORAGE" sets both flags. The
        // stage flag comes from the parameter's name instead, whatever its value.
        if (value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
            m_localStorage = true;
        if (value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive))
            m_bios = true;
        if (name.contains(QLatin1String("STAGE"), Qt::CaseInsensitive))
            m_stage = true;
    }
    if (m_bios || m_localStorage || m_stage)
        return true;
    VEK_LOG(LOG_INFO, QStringLiteral("None of the flags are set. Configure operation will not do anything."));
    return false;
}

int CConfigureCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // A staging run never runs tasks, whatever the options say.
    if (m_stage)
        return runStaging();
    return runTasks();
}

QString CConfigureCommandExecutor::taskNamespace() const
{
    return m_serverSettings ? QStringLiteral("xetasksettings") : QStringLiteral("tasksettings");
}

const HIntentList &CConfigureCommandExecutor::readTaskList()
{
    // A separate flag marks the read as done, so an empty answer is not asked for again. Without
    // an interface the list stays empty: runTasks() then returns 1 and findFloppyUri() finds
    // nothing.
    if (!m_taskListRead && m_nyrInterface) {
        QString etag;
        m_taskList = m_nyrInterface->getObjectList(taskNamespace(), kTaskSettingsKey, etag);
        m_taskListRead = true;
    }
    return m_taskList;
}

int CConfigureCommandExecutor::runTasks()
{
    const HIntentList &tasks = readTaskList();
    for (int i = 0; i < tasks.size(); ++i) {
        const HSharedPtr settings = baselineSettingsOf(tasks.at(i));
        if (!settings)
            continue;
        bool typeOk = false;
        bool orderOk = false;
        const QString type = settings->getString(QStringLiteral("Type"), &typeOk);
        const int order = settings->getInt(QStringLiteral("Order"), &orderOk);
        // A task without a readable Type or Order is passed over and does not fail the run.
        if (!typeOk || !orderOk)
            continue;
        // One task per Order: a later record replaces the earlier one.
        m_tasksToProcess.insert(order, qMakePair(type, i));
        VEK_LOG(LOG_INFO, QStringLiteral("Inserted into tasksToProcess %1, %2").arg(type).arg(i));
    }
    // No usable task at all is a failure, but usable tasks that were not asked for are not: with
    // only a STORAGE task present and only BIOS requested, the run returns 0.
    if (m_tasksToProcess.isEmpty())
        return 1;
    for (auto it = m_tasksToProcess.constBegin(); it != m_tasksToProcess.constEnd(); ++it) {
        const QString &type = it.value().first;
        // The task type is STORAGE although the option that selects it is spelled LOCALSTORAGE.
        const bool wanted =
            (settingstext::is(type, "BIOS") && m_bios) || (settingstext::is(type, "STORAGE") && m_localStorage);
        // The second member is the task's position in the list, not its Order: a BIOS task with
        // Order 1 at index 3 is run as processConfigureTasks(3). The first failure ends the loop,
        // and the remaining tasks are not started.
        const int result = wanted ? processConfigureTasks(it.value().second) : 0;
        if (result != 0)
            return result;
    }
    return 0;
}

// ---- the staging run ----

int CConfigureCommandExecutor::runStaging()
{
    QString mountPoint;
    // The two answers are read together. A mount point leads straight to the copy; a drive without
    // one lacks the required files and may have to be dismounted; no drive at all goes directly to
    // mounting.
    const bool anyUsb = CISOMounter::findUsbMountPoints(mountPoint, signatureFileNames());
    bool mountedHere = false;
    bool mayMount = true;
    if (mountPoint.isEmpty()) {
        if (anyUsb) {
            VEK_LOG(LOG_INFO, QStringLiteral("Required files are not available at mounted location."));
            QString error;
            // The drive found may not come from the controller's virtual media. There is nothing
            // to eject then, and mounting goes ahead.
            if (!m_adapter->isVirtualMediaMounted(QString::fromLatin1(MediaType), error)) {
                VEK_LOG(LOG_INFO,
                        QStringLiteral("Aro Virtual Media USB/Floppy is not mounted, dismount not required."));
            } else {
                VEK_LOG(LOG_INFO, QStringLiteral("VEK will dismount the existing image."));
                if (dismountFloppyImage() == 0) {
                    // Leaves time between the eject and the mount that follows, which would
                    // otherwise start at once.
                    CGlobal::sleepMs(EjectWaitMs);
                    VEK_LOG(LOG_INFO, QStringLiteral("Floppy dismounted successfully"));
                } else {
                    VEK_LOG(LOG_ERROR,
                            QStringLiteral("Dismounting the existing path failed. Cannot continue with configure."));
                    mayMount = false;
                }
            }
        }
        if (mayMount) {
            VEK_LOG(LOG_INFO, QStringLiteral("VEK will mount the correct image available in TaskSettings."));
            mountPoint = mountFloppyAndFindPath();
            // Set even when mounting failed, but read only after the empty mount point check below
            // has returned for that case.
            mountedHere = true;
        }
    }
    if (mountPoint.isEmpty()) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("Staging for configuration operation failed. The discovered floppy path is incorrect"));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Floppy location = %1").arg(mountPoint));
    if (!QDir().mkpath(QString::fromLatin1(SignatureFolder))) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("The creation of the signature folder failed. Cannot continue with configure."));
        return 1;
    }
    int result = 0;
    if (copySignatureFiles(mountPoint)) {
        VEK_LOG(LOG_INFO, QStringLiteral("The contents of the floppy image have been copied from %1 to "
                                         "/opt/vek/signature_files")
                              .arg(mountPoint));
    } else {
        VEK_LOG(LOG_ERROR, QStringLiteral("The copy of signature files from [%1] failed. Signature verification will "
                                          "fail during configure.")
                               .arg(mountPoint));
        // No return here: an image mounted by this run still has to be dismounted.
        result = 1;
    }
    // An image that was already in place with the right files is left mounted. For one mounted
    // here, a failed dismount turns even a good copy into a failure.
    if (mountedHere) {
        if (dismountFloppyImage() == 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("Floppy dismounted successfully"));
        } else {
            VEK_LOG(LOG_INFO, QStringLiteral("Dismounting the Floppy failed."));
            result = 1;
        }
    }
    return result;
}

QString CConfigureCommandExecutor::findFloppyUri()
{
    // The first task with a SourceUri wins, whatever its Type, so a staging run works with a
    // single image.
    for (const HSharedPtr &task : readTaskList()) {
        const QString uri = textOf(baselineSettingsOf(task), "SourceUri");
        if (!uri.isEmpty()) {
            VEK_LOG(LOG_INFO, QStringLiteral("Floppy URI found = [%1]").arg(CGlobal::maskedUri(uri)));
            return uri;
        }
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Floppy URI not found in TaskSettings."));
    return QString();
}

int CConfigureCommandExecutor::mountFloppyImage()
{
    const QString uri = findFloppyUri();
    if (uri.isEmpty())
        return 1;
    const bool web = uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                     || uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    // The ending is tested on the whole URI: "SIG.IMG" passes, while "sig.img?x=1" is refused. A
    // refused URI returns at once, without any of the retries below.
    if (!web || !uri.endsWith(QLatin1String(".img"), Qt::CaseInsensitive))
        return 1;
    // For the log only; the mounter gets the full URI.
    const QString shown = CGlobal::maskedUri(uri);
    int result = 1;
    for (int attempt = 1; attempt <= MountAttempts; ++attempt) {
        VEK_LOG(LOG_INFO, QStringLiteral("Floppy URI [%1] mount attempt %2 retry count %3\n")
                              .arg(shown)
                              .arg(attempt)
                              .arg(MountAttempts));
        // A new mounter for each attempt, so no object state is carried over from a failed one.
        CISOMounter mounter(m_adapter);
        QStringList paths;
        result = mounter.mountISO(uri, paths, QString::fromLatin1(MediaType));
        if (result == 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("Successfully mounted the floppy drive."));
            return 0;
        }
        // Busy gets its own log line but is retried like any other failure.
        if (result == CISOMounter::ResultVirtualMediaBusy)
            VEK_LOG(LOG_INFO, QStringLiteral("Aro Virtual Media is busy."));
        // The last attempt leaves without waiting, as nothing follows it: with three attempts
        // there would be two waits.
        if (attempt == MountAttempts)
            break;
        VEK_LOG(LOG_INFO, QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 out of total "
                                         "%3 retries.")
                              .arg(MountRetryWaitMs / 1000)
                              .arg(attempt + 1)
                              .arg(MountAttempts));
        CGlobal::sleepMs(MountRetryWaitMs);
    }
    return result;
}

QString CConfigureCommandExecutor::mountFloppyAndFindPath()
{
    if (mountFloppyImage() != 0)
        return QString();
    QString mountPoint;
    // The paths reported by the mount are not used. The drive is searched for by its signature
    // files, and an empty result makes runStaging() fail.
    CISOMounter::findUsbMountPoints(mountPoint, signatureFileNames());
    return mountPoint;
}

int CConfigureCommandExecutor::dismountFloppyImage()
{
    // The dismount goes by media type, so it needs no mounter from an earlier mount and also
    // serves for an image this run did not mount.
    CISOMounter mounter(m_adapter);
    return mounter.dismountISO(QString::fromLatin1(MediaType));
}

// Replaces the signature folder's content with that of the drive, which must stay mounted until
// this returns; runStaging() therefore dismounts afterwards.
bool CConfigureCommandExecutor::copySignatureFiles(const QString &mountPoint)
{
    VEK_LOG(LOG_INFO, QStringLiteral("The Floppy image has been successfully mounted on [%1]").arg(mountPoint));
    const QString folder = QString::fromLatin1(SignatureFolder);
    // Files of an earlier staging run must not survive this one.
    CGlobal::recreateDirectory(folder);
    return CGlobal::copyDirectory(mountPoint, QDir(folder).absolutePath(), QStringList(), false, true, false,
                                  QStringList(), 0);
}

QString CConfigureCommandExecutor::stagingDirectoryPath() const
{
    // Resolved against the working directory at each call; the folder is neither created nor
    // checked here.
    return QFileInfo(QDir::current(), QString::fromLatin1(StagingFolderName)).absoluteFilePath();
}
