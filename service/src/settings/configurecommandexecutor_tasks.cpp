// One configure task: its state, the actuator archive fetched from the
// controller's BLOB store and joined from its chunks, the signature check and
// the script's run.
#include "settings/configurecommandexecutor.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/nyrinterface.h"
#include "settings/settingstext.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The listing and the reads both pass this one operation name to performOperation; only the
// argument text ("--list" or "--read") tells them apart.
const QString kBlobOperation = QStringLiteral("kivgooey");

bool isStorage(const QString &type)
{
    return settingstext::is(type, "STORAGE");
}

bool isBios(const QString &type)
{
    return settingstext::is(type, "BIOS");
}

// A null record gives an empty string, and the ok flag is dropped, so callers compare the text
// itself: an empty TaskState is simply not "Pending".
QString textOf(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(name), &ok) : QString();
}

// Accepts a null record and then returns null, so calls can be nested, as updateConfigureTaskState
// does, with one check at the end.
HSharedPtr childOf(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    return record ? record->getHIntent(QLatin1String(name), &ok) : HSharedPtr();
}

// Appends the whole of `source`, a regular file, to `out`.
bool appendFile(int out, const QString &source)
{
    const int in = CGlobal::openRegularFile(source, O_RDONLY);
    if (in < 0)
        return false;
    const bool ok = CGlobal::copyDescriptorContent(in, out, true);
    ::close(in);
    return ok;
}

// The number after the archive name in a chunk key; -1 for none.
qint64 chunkNumber(const QString &key, const QString &archiveName)
{
    // For archive name "biosActuatorZIP", the key "biosActuatorZIP12" leaves "12" and gives 12.
    // The bare archive name leaves an empty string, which does not convert and gives -1, as does a
    // number too large for 64 bits.
    const QString digits = key.startsWith(archiveName) ? key.mid(archiveName.size()) : QString();
    bool ok = false;
    const qint64 number = digits.toLongLong(&ok);
    return ok ? number : -1;
}

} // namespace

// The character class leaves out the slash and the space, so "a/b" and "a b" both fail. The dot is
// in the class, so "." and ".." would pass the pattern and have to be excluded by comparison.
bool CConfigureCommandExecutor::isPlainName(const QString &name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return name != QLatin1String(".") && name != QLatin1String("..") && plain.match(name).hasMatch();
}

QStringList CConfigureCommandExecutor::joinOrder(const QStringList &keys, const QString &archiveName)
{
    QStringList unique;
    for (const QString &key : keys) {
        if (!unique.contains(key))
            unique << key;
    }
    // The entries may be full paths, so the number is taken from the file name alone. Comparing
    // numbers puts chunk 2 before chunk 10, where plain text order would put "10" first and
    // scramble the archive. A key without digits counts as -1 and leads.
    std::stable_sort(unique.begin(), unique.end(), [&archiveName](const QString &a, const QString &b) {
        const qint64 na = chunkNumber(QFileInfo(a).fileName(), archiveName);
        const qint64 nb = chunkNumber(QFileInfo(b).fileName(), archiveName);
        if (na != nb)
            return na < nb;
        // Reached for equal numbers such as "1" and "01"; the text then decides, "01" first, so
        // the order does not depend on how the listing was sorted.
        return a < b;
    });
    return unique;
}

bool CConfigureCommandExecutor::joinChunkFiles(const QStringList &paths, const QString &target)
{
    // A temporary beside the target, renamed over it once whole: a chunk
    // that is also the target is read before it is replaced.
    QByteArray name = QFile::encodeName(QFileInfo(target).absolutePath() + QStringLiteral("/.")
                                        + QFileInfo(target).fileName() + QStringLiteral(".XXXXXX"));
    // mkstemp replaces the XXXXXX in the buffer with the name it created, and the rename and
    // unlink below use that same buffer. The file lies in the target's own directory because
    // rename cannot cross file systems.
    const int out = ::mkstemp(name.data());
    if (out < 0)
        return false;
    bool ok = true;
    for (const QString &path : paths) {
        if (!appendFile(out, path)) {
            ok = false;
            break;
        }
    }
    // The content is flushed before the rename, so that the target name is not given to data that
    // failed to reach the disk.
    if (ok)
        ok = ::fsync(out) == 0;
    // close stands on the left of && so that the descriptor is released even after an earlier
    // failure. An error reported by close also counts as a failed join.
    ok = ::close(out) == 0 && ok;
    if (ok)
        ok = ::rename(name.constData(), QFile::encodeName(target).constData()) == 0;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

// Only a task whose TaskState is "Pending", in any letter case, goes on to the script. A missing
// record returns 1 without a state write, since there may be no TaskResults to write into. The
// list must have been read before, because index refers to m_taskList.
int CConfigureCommandExecutor::processConfigureTasks(int index)
{
    if (index < 0 || index >= m_taskList.size())
        return 1;
    const HSharedPtr properties = childOf(m_taskList.at(index), "Properties");
    if (!properties) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to read Properties from TaskSettings"));
        return 1;
    }
    const HSharedPtr results = childOf(properties, "TaskResults");
    const HSharedPtr settings = childOf(properties, "BaselineSettings");
    if (!results || !settings) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to read TaskResults and BaselineSettings from TaskSettings"));
        return 1;
    }
    const QString state = textOf(results, "TaskState");
    const QString type = textOf(settings, "Type");
    if (state.compare(QLatin1String("Pending"), Qt::CaseInsensitive) != 0) {
        displayMessage(QStringLiteral("No configuration requested for %1; skipping configuration for %1").arg(type));
        return 0;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Updating Task State to Running for %1").arg(type));
    // Running is written before the long fetch and script run, with an empty MessageID that
    // replaces the one from an earlier run. Once the state is no longer Pending, a second call for
    // the same index skips the task.
    updateConfigureTaskState(index, QString(), TaskRunning);
    return runConfigureScript(properties, index);
}

// The steps depend on their order: check the names, secure the work folder, fetch the chunks, join
// them, verify the result, run it. Each failure along the way records its own MessageID with the
// state Failed and returns 1, so nothing after the failing step is carried out.
int CConfigureCommandExecutor::runConfigureScript(const HSharedPtr &properties, int index)
{
    const HSharedPtr settings = childOf(properties, "BaselineSettings");
    const QString programName = textOf(settings, "ProgramName");
    const QString type = textOf(settings, "Type");
    // "x/tmp/biosActuatorZIP" gives three parts: the script name "biosActuatorZIP" and the
    // namespace "tmp". With two parts the namespace stays empty, nothing is listed and the run
    // ends in ScriptReadFromBlobFailed. An empty ProgramName still splits into one empty part, so
    // last() is valid, and the size test then refuses it.
    const QStringList parts = programName.split(QLatin1Char('/'));
    const QString scriptName = parts.last();
    const QString blobNamespace = parts.size() >= 3 ? parts.at(parts.size() - 2) : QString();
    // The names reach the BLOB tool's argument text and the work folder's
    // paths: each must name one plain entry.
    const bool plain = parts.size() >= 2 && isPlainName(scriptName)
                       && (parts.size() < 3 || isPlainName(blobNamespace));
    if (!plain) {
        if (parts.size() >= 2)
            VEK_LOG(LOG_ERROR, QStringLiteral("Configure script %1 names no plain BLOB entry").arg(programName));
        displayMessage(QStringLiteral("InvalidConfigureScript"));
        updateConfigureTaskState(index, QStringLiteral("InvalidConfigureScript"), TaskFailed);
        return 1;
    }

    const QString folder = QString::fromLatin1(WorkFolder);
    if (!CGlobal::ensureAgentDirectory(folder)) {
        // Nothing fetched into a folder that others may change is run.
        displayMessage(QStringLiteral("ScriptReadFromBlobFailed"));
        updateConfigureTaskState(index, QStringLiteral("ScriptReadFromBlobFailed"), TaskFailed);
        return 1;
    }

    QString listing;
    if (parts.size() >= 3 && m_adapter) {
        QByteArray response;
        QString etag;
        m_adapter->performOperation(kBlobOperation, QStringLiteral("--list --namespace %1").arg(blobNamespace),
                                    response, etag, CHIntent());
        // Only the text before the first NUL byte is kept, so the pattern below cannot pick up
        // keys from bytes that follow it.
        const int nul = response.indexOf('\0');
        listing = QString::fromUtf8(nul < 0 ? response : response.left(nul));
    }
    const QRegularExpression pattern(QString::fromLatin1(isStorage(type) ? StorageChunkPattern : BiosChunkPattern));
    QStringList keysRead;
    QStringList chunkFiles;
    // Just the archive name and its digits are captured, so no other text of the listing reaches
    // the read arguments. A listing with biosActuatorZIP1, biosActuatorZIP1.sig and
    // biosActuatorZIP2 matches three times and yields two keys.
    QRegularExpressionMatchIterator matches = pattern.globalMatch(listing);
    while (matches.hasNext()) {
        const QString key = matches.next().captured(1);
        // An entry listed twice (or a chunk beside its ".sig") is read once.
        if (keysRead.contains(key))
            continue;
        keysRead << key;
        chunkFiles << copyFileFromBlob(key, folder);
    }

    // The type is reduced to STORAGE or BIOS by the same test that chose the pattern, so the
    // chunks are joined under the archive name they were listed by.
    if (aggregateChunks(isStorage(type) ? QStringLiteral("STORAGE") : QStringLiteral("BIOS"), folder, chunkFiles)
        == 1) {
        displayMessage(QStringLiteral("ScriptReadFromBlobFailed"));
        updateConfigureTaskState(index, QStringLiteral("ScriptReadFromBlobFailed"), TaskFailed);
        return 1;
    }
    // The check reads the same path that python is given below, and it comes after the join
    // because the signature covers the whole file, not its chunks. Nothing may write to that path
    // between here and the run.
    if (verifySignature(folder, scriptName) != 0) {
        updateConfigureTaskState(index, QStringLiteral("SignatureValidationFailed"), TaskFailed);
        displayMessage(QStringLiteral("SignatureValidationFailed"));
        return 1;
    }

    const QStringList args{folder + scriptName};
    VEK_LOG(LOG_INFO, QStringLiteral("Running command %1 %2").arg(QStringLiteral("python"), args.join(QLatin1Char(' '))));
    QByteArray out;
    QByteArray err;
    int exitCode = 0;
    // Python can run a zip file directly when it holds a __main__.py, so the archive is not
    // unpacked here. The limit of 4500000 ms is 75 minutes. A false return means that there is no
    // exit code to interpret, hence the separate UnableToRunScript.
    if (!CGlobal::runProcessWithExitCode(folder, QStringLiteral("python"), args, out, err, exitCode,
                                         ScriptTimeoutMs)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to run configure script"));
        updateConfigureTaskState(index, QStringLiteral("UnableToRunScript"), TaskFailed);
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("The exitCode for the configure process is %1").arg(exitCode));
    // Exit code 16 counts as success for storage only: a storage task ends as Activated, while a
    // BIOS task with 16 ends as Failed with IncorrectExitCodeForConfigure.
    if (exitCode == 0 || (exitCode == 16 && isStorage(type))) {
        updateConfigureTaskState(index, QStringLiteral("Success"), TaskActivated);
        return 0;
    }
    // The script's own code survives only as the MessageID; the caller gets a plain 1.
    updateConfigureTaskState(index, configureResultName(exitCode, type), TaskFailed);
    return 1;
}

// The path is returned whatever the read brought, because the outcome of performOperation is not
// examined here. A file that is absent shows up later, when the join cannot open it or
// verifySignature finds no regular file.
QString CConfigureCommandExecutor::copyFileFromBlob(const QString &key, const QString &folder)
{
    if (key.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    // Reads always name "tmp", whichever namespace was listed.
    const QString arguments = QStringLiteral("--read --key ") + key + QStringLiteral(" --namespace tmp -f ") + folder + key;
    if (m_adapter) {
        QByteArray response;
        QString etag;
        m_adapter->performOperation(kBlobOperation, arguments, response, etag, CHIntent());
    }
    return folder + key;
}

int CConfigureCommandExecutor::aggregateChunks(const QString &type, const QString &folder, const QStringList &chunks)
{
    const QString archiveName = QString::fromLatin1(isStorage(type) ? StorageArchiveName : BiosArchiveName);
    if (!isStorage(type) && !isBios(type))
        VEK_LOG(LOG_INFO, QStringLiteral("Unknown configure type %1").arg(type));
    const QStringList ordered = joinOrder(chunks, archiveName);
    if (ordered.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Copy from Blob failed. No matching file found in staging path"));
        return 1;
    }
    // A single chunk is left under its own key name and is not copied to the archive name. The
    // caller then verifies and runs folder plus script name, so the two names have to agree.
    if (ordered.size() == 1) {
        VEK_LOG(LOG_INFO, QStringLiteral("Aggregation of files not needed. Only a single file present"));
        return 0;
    }
    if (!joinChunkFiles(ordered, folder + archiveName)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Aggregation of chunks failed for %1. Command used is %2. Configure "
                                          "operation will fail")
                               .arg(archiveName, ordered.join(QLatin1Char(' '))));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Aggregation of files done. File created in staging directory"));
    return 0;
}

// The key files are imported into a fresh keyring, then gpgv checks the detached signature, named
// after the file with ".sig" added, against that keyring. Both programs must exit with 0.
int CConfigureCommandExecutor::verifySignature(const QString &folder, const QString &name)
{
    const QString file = folder + name;
    if (!QFileInfo(file).isFile()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The location does not have any public key files or unable to read the "
                                          "location"));
        return 1;
    }
    const QString signatureFolder = QString::fromLatin1(SignatureFolder);
    const QStringList keys =
        QDir(signatureFolder).entryList({QStringLiteral("*.pub")}, QDir::Files, QDir::Name);
    // A keyring of this check alone: keys brought by one floppy vouch for
    // nothing after it, and no user's keyring changes.
    QTemporaryDir home;
    // An empty key list has to stop here: gpg --import without file names reads keys from standard
    // input.
    bool imported = !keys.isEmpty() && home.isValid();
    const QString keyring = home.path() + QStringLiteral("/configure.kbx");
    if (imported) {
        // --batch rules out prompts, which nobody could answer here, and --no-default-keyring with
        // the private --homedir keeps the import inside the temporary directory, which is removed
        // when home goes out of scope.
        QStringList args{QStringLiteral("--batch"),   QStringLiteral("--no-autostart"),
                         QStringLiteral("--no-default-keyring"), QStringLiteral("--homedir"),
                         home.path(),                 QStringLiteral("--keyring"),
                         keyring,                     QStringLiteral("--import")};
        for (const QString &key : keys)
            args << signatureFolder + key;
        QByteArray out;
        QByteArray err;
        int exitCode = 0;
        imported = CGlobal::runProcessWithExitCode(QString(), QStringLiteral("gpg"), args, out, err, exitCode,
                                                   GpgTimeoutMs)
                   && exitCode == 0;
    }
    if (!imported) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to import any public key files or unable to read the location"));
        return 1;
    }
    // gpgv accepts a signature by any key in the keyring it is given, so the *.pub files alone
    // decide who may sign. --ignore-time-conflict keeps a wrong system clock from failing the
    // check, and --status-fd 1 puts the machine-readable status lines into out.
    const QStringList args{QStringLiteral("--homedir"),   home.path(),
                           QStringLiteral("--keyring"),   keyring,
                           QStringLiteral("--status-fd"), QStringLiteral("1"),
                           QStringLiteral("--ignore-time-conflict"), signatureFolder + name + QStringLiteral(".sig"),
                           file};
    QByteArray out;
    QByteArray err;
    int exitCode = 0;
    // The exit code alone is not enough: the VALIDSIG status line must be present as well.
    const bool good = CGlobal::runProcessWithExitCode(QString(), QStringLiteral("gpgv"), args, out, err, exitCode,
                                                      GpgTimeoutMs)
                      && exitCode == 0 && out.contains("[GNUPG:] VALIDSIG");
    if (!good) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The GPG verification of the file %1 failed").arg(name));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Verification of the file %1 completed successfully. Proceeding to configure the "
                                     "device.")
                          .arg(name));
    return 0;
}

QString CConfigureCommandExecutor::configureResultName(int exitCode, const QString &type)
{
    static const QHash<int, QString> bios{
        {1, QStringLiteral("BiosSettingFailLoadSettingsBlob")},
        {2, QStringLiteral("BiosSettingFailLoadCurrentSettings")},
        {3, QStringLiteral("BiosSettingFailApplySettings")},
        {4, QStringLiteral("BiosSettingFailValidateSettings")},
        {101, QStringLiteral("BiosSettingInternalError")},
        {201, QStringLiteral("BiosWriteResultToBlobFailed")},
    };
    static const QHash<int, QString> storage{
        {1, QStringLiteral("LssStorageSettingFailLoadSettingsBlob")},
        {2, QStringLiteral("LssFailEstablishInitialState")},
        {3, QStringLiteral("LssFailEstablishReadControllerNode")},
        {4, QStringLiteral("LssMismatchConfigurationsNotSupportedEncryption")},
        {5, QStringLiteral("LssReinitializeControllerFailed")},
        {6, QStringLiteral("LssInternalError")},
        {7, QStringLiteral("LssMultipleLogicalDrives")},
        {8, QStringLiteral("LssMismatchGuid")},
        {9, QStringLiteral("LssMismatchConfigurationsNotSupported")},
        {10, QStringLiteral("LssLogicalDriveAddFailed")},
        {11, QStringLiteral("LssSetPriorityNoneFailed")},
        {13, QStringLiteral("LssInternalErrorDuringExecution")},
        {14, QStringLiteral("LssWriteResultToBlobFailed")},
        {15, QStringLiteral("LssMismatchConfigurationsNotSupportedCfgDrivetype")},
        {111, QStringLiteral("LssSetPriorityPrimaryFailed")},
        {170, QStringLiteral("LssNoLogicalDriveResent")},
        {171, QStringLiteral("LssK7Q0VMismatchGuid")},
        {173, QStringLiteral("LssUnableDeleteLogicalDrive")},
    };
    // The storage table serves every type that is not BIOS. Codes missing from the chosen table,
    // such as 12 for storage or 5 for BIOS, give IncorrectExitCodeForConfigure.
    return (isBios(type) ? bios : storage).value(exitCode, QStringLiteral("IncorrectExitCodeForConfigure"));
}

// Changes the one task's record in m_taskList, then writes the whole list back, so the states of
// the other tasks go along unchanged. An index outside the list changes no record, but the list is
// still written.
void CConfigureCommandExecutor::updateConfigureTaskState(int index, const QString &messageId, int stateCode)
{
    if (index >= 0 && index < m_taskList.size()) {
        if (const HSharedPtr results = childOf(childOf(m_taskList.at(index), "Properties"), "TaskResults")) {
            const QString state = stateCode == TaskActivated ? QStringLiteral("Activated")
                                  : stateCode == TaskRunning ? QStringLiteral("Running")
                                                             : QStringLiteral("Failed");
            results->setString(QStringLiteral("MessageID"), messageId);
            results->setString(QStringLiteral("TaskState"), state);
        }
    }
    if (!m_nyrInterface)
        return;
    // The executor's list holds the state; a failed write is carried by the
    // next one.
    QString etag;
    if (m_serverSettings) {
        m_nyrInterface->setObjectList(QStringLiteral("xetasksettings"), QStringLiteral("TaskSettings"), m_taskList,
                                      etag);
        return;
    }
    // The list is stored before syncTaskSettings is called for this index; runs with the server
    // settings flag have returned above and do not sync.
    m_nyrInterface->setObjectList(QStringLiteral("tasksettings"), QStringLiteral("TaskSettings"), m_taskList, etag);
    m_nyrInterface->syncTaskSettings(index);
}
