// The three engine operations (stage, install, verify) and what the
// executors use around them: the bundle descriptor and its version, the
// engine-copy check and the removal of the engine's database journal files.
#include "kivrukadapter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engineconstants.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "kivrukadapter_records.h"
#include "namespaces/vekmetadatainterface.h"

// Stage, install and verify share one path: they gather arguments and an input text, have the text
// written to a file in the engine directory, run the engine on it and return a result code that is
// also logged. The key that the writing step hands out goes straight into the run, so those steps
// cannot be swapped. Stage and verify then read the combined report, which can replace the
// engine's own code; install returns that code as it is. An empty input text ends an operation
// before the engine starts. The bundle, engine-copy and journal functions work apart from this
// path, on directories alone.
int CKIVRUKAdapter::s_installTimeoutMs = ENGINE_INSTALL_TIMEOUT_MS;
int CKIVRUKAdapter::s_offlineInstallTimeoutMs = ENGINE_OFFLINE_INSTALL_TIMEOUT_MS;
int CKIVRUKAdapter::s_verifyTimeoutMs = ENGINE_VERIFY_TIMEOUT_MS;

namespace {

// Decides whether stage and verify go on to the combined report. A run that asks for a reboot or
// finds the system up to date counts as finished too; with other codes no report is read and the
// code is passed on unchanged.
bool engineFinished(int result)
{
    return result == EngineRunSuccess || result == EngineRunSuccessRebootRequired || result == EngineRunUpToDate;
}

// Looks at the end of the name only, ignoring case, so a database file without one of the two
// suffixes is never picked for removal.
bool isJournalFile(const QByteArray &name)
{
    const QString text = QFile::decodeName(name);
    return text.endsWith(ENGINE_JOURNAL_SUFFIX_WAL, Qt::CaseInsensitive)
           || text.endsWith(ENGINE_JOURNAL_SUFFIX_SHM, Qt::CaseInsensitive);
}

// One directory of the journal walk, opened from its parent's descriptor and
// never through a link: the walk starts in a folder that anyone may create in
// the shared temporary directory, and a link there must not lead root to
// change or remove files elsewhere. Files first, then every sub-directory;
// the answer is that of the last step taken.
bool removeJournalFilesAt(int dirFd)
{
    QList<QByteArray> files;
    QList<QByteArray> dirs;
    // closedir() also closes the descriptor that fdopendir() took over, so the listing works on a
    // duplicate. dirFd itself stays open for the calls below and is closed by the caller.
    const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0)
        return false;
    DIR *listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return false;
    }
    // The listing is finished and closed before anything is removed, so removals cannot disturb
    // readdir(), and the duplicate descriptor is not held open during the recursion.
    while (const struct dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW a link is reported as a link, so it matches neither test below
        // and is left alone. An entry that vanished since it was listed is skipped.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            dirs.append(name);
        else if (S_ISREG(st.st_mode) && isJournalFile(name))
            files.append(name);
    }
    ::closedir(listing);
    // readdir() gives no fixed order. Since the last step decides the answer, sorting makes the
    // same tree give the same answer each time.
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());

    // Stays false when there is nothing to do, so false does not have to mean a failure. For
    // example, if one journal file is removed here and the last sub-directory is empty, that
    // sub-directory answers false and so does this call.
    bool answer = false;
    for (const QByteArray &name : files) {
        // The mode is changed on the file itself, opened without following
        // a link and checked to be the regular file that was listed.
        const int fileFd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fileFd >= 0 && ::fstat(fileFd, &st) == 0 && S_ISREG(st.st_mode))
            ::fchmod(fileFd, S_IWOTH);
        if (fileFd >= 0)
            ::close(fileFd);
        // The removal is tried even when the open above failed, and unlinkat() removes a link
        // itself, not its target.
        answer = ::unlinkat(dirFd, name.constData(), 0) == 0;
    }
    for (const QByteArray &name : dirs) {
        // O_DIRECTORY with O_NOFOLLOW makes the open fail if the entry has become a link or a file
        // since it was listed. The walk then goes on with the next directory.
        const int subFd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (subFd < 0) {
            answer = false;
            continue;
        }
        answer = removeJournalFilesAt(subFd);
        ::close(subFd);
    }
    return answer;
}

} // namespace

// The output parameters are filled by readCombinedReport() alone, so they keep the caller's values
// when the input is refused or the engine does not finish. The caller must pass ownComponentFound
// as false, because the reader looks for the component only while it is unset.
int CKIVRUKAdapter::stage(HIntentList &needsInstall, bool &ownComponentFound, QString &ownComponentFile,
                          int timeoutMs)
{
    VEK_LOG(LOG_INFO, entryLine("stage"));
    const QString inputFile = QDir(engineDirectory).absoluteFilePath(ENGINE_STAGE_INPUT_FILE);
    QStringList arguments;
    QString text;
    addTpmBypassOption(arguments, text);
    const QString contents = prepareInputFileContents(ENGINE_OPERATION_STAGE);
    int result = EngineRunFailed;
    if (contents.isEmpty()) {
        // A refused input: no engine run on an old file of the same name.
        CGlobal::removeFile(inputFile);
    } else {
        // Whatever the bypass option put into the text stays in front of the operation's contents.
        text += contents;
        QString key;
        writeEncryptedInputFile(text, inputFile, key);
        buildEngineArguments(arguments, inputFile, ENGINE_OPERATION_STAGE);
        // Stage is the one operation that hands the source path to the run; install and verify
        // pass an empty string there.
        result = runKIVRUK(arguments, timeoutMs, key, sourcePath);
        if (engineFinished(result)) {
            bool nothingToInstall = false;
            // A finished run without a usable report must not count as staged, so the reader's 1
            // replaces the engine's success code.
            if (readCombinedReport(needsInstall, ownComponentFound, ownComponentFile, nothingToInstall, false) == 1)
                result = ENGINE_REPORT_UNREADABLE;
        }
    }
    VEK_LOG_CODE(LOG_INFO, ENGINE_STAGE_RESULT_LINE.arg(result), ENGINE_AUDIT_SERVICE_LOG);
    return result;
}

// Reads no report: the caller gets the engine's code as it is, or EngineRunFailed when the input
// text came back empty.
int CKIVRUKAdapter::install()
{
    VEK_LOG(LOG_INFO, entryLine("install"));
    const QString inputFile = QDir(engineDirectory).absoluteFilePath(ENGINE_DEPLOY_INPUT_FILE);
    // Removed before the contents are prepared, so a refused input leaves no file of an earlier
    // install behind.
    CGlobal::removeFile(inputFile);
    // The metadata pointer may be null. The requestor then reads as empty and the bypass flag as
    // false.
    const QString requestor =
        metadata ? metadata->getString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor")) : QString();
    const bool bypass = metadata && metadata->getBool(QStringLiteral("Settings"), QStringLiteral("TpmByPassFlag"));
    QStringList arguments;
    QString text;
    // Either the setting or the requestor is enough for the option. Stage and verify add it
    // without this condition.
    if (bypass || requestor.compare(ENGINE_REQUESTOR_PRODUCT, Qt::CaseInsensitive) == 0)
        addTpmBypassOption(arguments, text);
    const QString contents = prepareInputFileContents(ENGINE_OPERATION_DEPLOY);
    int result = EngineRunFailed;
    if (!contents.isEmpty()) {
        text += contents;
        QString key;
        writeEncryptedInputFile(text, inputFile, key);
        buildEngineArguments(arguments, inputFile, ENGINE_OPERATION_DEPLOY);
        result = runKIVRUK(arguments, offlineMode ? s_offlineInstallTimeoutMs : s_installTimeoutMs, key, QString());
    }
    VEK_LOG_CODE(LOG_INFO, ENGINE_INSTALL_RESULT_LINE.arg(result), ENGINE_AUDIT_SERVICE_LOG);
    return result;
}

// Once the engine has finished, its code is always replaced by one of three: report unreadable,
// nothing left, or activation failed when components still need installing. An unfinished run
// keeps its own code.
int CKIVRUKAdapter::verify(HIntentList &needsInstall)
{
    VEK_LOG(LOG_INFO, entryLine("verify"));
    const QDir directory(engineDirectory);
    const QString inputFile = directory.absoluteFilePath(ENGINE_VERIFY_INPUT_FILE);
    if (!CGlobal::removeFile(inputFile))
        VEK_LOG(LOG_INFO, QStringLiteral(" Unable to remove inputfile "));
    // Reports of earlier runs go first: the reader refuses more than one.
    const QStringList old = directory.entryList(QStringList{ENGINE_OLD_REPORTS_PATTERN},
                                                QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : old) {
        VEK_LOG(LOG_INFO, QStringLiteral(" combined report files : %1 ").arg(name));
        const QString path = directory.absoluteFilePath(name);
        // The name alone decides how an entry is removed: with "xml" or "csv" anywhere in it, in
        // any case, it goes as a file, otherwise as a directory tree. A failed removal is only
        // logged, and the run goes on.
        if (name.contains(QLatin1String("xml"), Qt::CaseInsensitive)
            || name.contains(QLatin1String("csv"), Qt::CaseInsensitive)) {
            VEK_LOG(LOG_INFO, CGlobal::removeFile(path) ? QStringLiteral("combinedreport file is removed")
                                                        : QStringLiteral(" not able to remove combinedreport"));
        } else {
            VEK_LOG(LOG_INFO, CGlobal::removeDirectory(path)
                                  ? QStringLiteral("combinedreport folder is removed")
                                  : QStringLiteral(" not able to remove combinedreport folder"));
        }
    }

    QStringList arguments;
    QString text;
    addTpmBypassOption(arguments, text);
    const QString contents = prepareInputFileContents(ENGINE_OPERATION_VERIFY);
    // Collected locally and handed over at the end, so the caller's list is emptied, not left with
    // old entries, when the engine does not run or finish.
    HIntentList remaining;
    int result = EngineRunFailed;
    if (!contents.isEmpty()) {
        text += contents;
        QString key;
        writeEncryptedInputFile(text, inputFile, key);
        buildEngineArguments(arguments, inputFile, ENGINE_OPERATION_VERIFY);
        result = runKIVRUK(arguments, s_verifyTimeoutMs, key, QString());
        if (engineFinished(result)) {
            // Needed only to satisfy the reader's signature: in verification mode it does not look
            // for the own component.
            bool ownFound = false;
            QString ownFile;
            bool nothingToInstall = false;
            if (readCombinedReport(remaining, ownFound, ownFile, nothingToInstall, true) == 1)
                result = ENGINE_REPORT_UNREADABLE;
            // The agent's own component of a lower build is never installed,
            // so its dropping leaves nothing to wait for.
            else if (nothingToInstall || remaining.isEmpty())
                result = ENGINE_VERIFY_NOTHING_LEFT;
            else
                result = ENGINE_VERIFY_ACTIVATION_FAILED;
        }
    }
    VEK_LOG_CODE(LOG_INFO, ENGINE_VERIFY_RESULT_LINE.arg(result), ENGINE_AUDIT_SERVICE_LOG);
    needsInstall = remaining;
    return result;
}

// Without a tree root the first match is taken unchecked. With one, each match must resolve inside
// that tree, and the first that does is used. On false, file is left as it was.
bool CKIVRUKAdapter::findBundleXml(const QString &mountPath, QString &file, const QString &treeRoot)
{
    const QDir directory(mountPath);
    if (treeRoot.isEmpty()) {
        const QStringList found =
            directory.entryList(QStringList{ENGINE_BUNDLE_XML_PATTERN}, QDir::Files, QDir::Unsorted);
        if (found.isEmpty())
            return false;
        file = directory.absoluteFilePath(found.first());
        return true;
    }
    // Links of every kind are listed, so that one leading out of the image
    // is named when it is refused.
    const QStringList found = directory.entryList(QStringList{ENGINE_BUNDLE_XML_PATTERN},
                                                  QDir::Files | QDir::System, QDir::Unsorted);
    for (const QString &name : found) {
        const QString resolved = CGlobal::resolveInTree(treeRoot, directory.absoluteFilePath(name), false);
        if (!resolved.isEmpty()) {
            file = resolved;
            return true;
        }
    }
    return false;
}

// Returns 0 when a descriptor is found and 1 when not. Its contents are not opened here;
// readBaselineVersion() does that.
int CKIVRUKAdapter::checkBundleXml(const QString &mountPath, const QString &treeRoot)
{
    QString file;
    if (findBundleXml(mountPath, file, treeRoot))
        return 0;
    VEK_LOG(LOG_ERROR, QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid ZAB"));
    return 1;
}

// Returns 0 on success and 1 on failure; version is written only on success, so a caller keeps its
// old value after a failure.
int CKIVRUKAdapter::readBaselineVersion(const QString &mountPath, QString &version, const QString &treeRoot)
{
    QString file;
    if (!findBundleXml(mountPath, file, treeRoot)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid ZAB"));
        return 1;
    }
    const HSharedPtr bundle = CHIntent::fromXmlFile(file);
    if (!bundle) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read the contents of file %1").arg(file));
        return 1;
    }
    bool ok = false;
    const HSharedPtr element = bundle->getHIntent(QStringLiteral("version"), &ok);
    if (!element) {
        VEK_LOG(LOG_INFO, QStringLiteral("version field is empty in xml file %1").arg(file));
        return 1;
    }
    QString baseline = enginerecords::readText(*element, QStringLiteral("value__attr"));
    const QString revision = enginerecords::readText(*element, QStringLiteral("revision__attr"));
    // A value of "2.1" with revision "B" gives "2.1 B". Without a revision the value stands alone,
    // with no trailing space.
    if (!revision.isEmpty())
        baseline += QLatin1Char(' ') + revision;
    version = baseline;
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Bundle XML file is : %1 and ZAB version is : %2").arg(file, version), ENGINE_AUDIT_SERVICE_LOG);
    return 0;
}

// True means that at least one name from engineFiles is missing, false that the copy is complete
// by name.
bool CKIVRUKAdapter::compareKIVRUKFiles()
{
    VEK_LOG(LOG_INFO, entryLine("compareKIVRUKFiles"));
    const QDir top(engineDirectory);
    const QDir::Filters filters = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    // The names from three directories go into one list, so a file counts as present whichever of
    // them holds it. A directory that does not exist adds no names, and its files then show up as
    // missing.
    QStringList present = top.entryList(filters);
    const QDir programs(top.filePath(ENGINE_PROGRAM_SUBDIRECTORY));
    present += programs.entryList(filters);
    present += QDir(programs.filePath(ENGINE_SUBDIRECTORY_REST)).entryList(filters);
    for (const QString &name : engineFiles) {
        VEK_LOG(LOG_INFO, QStringLiteral("RUK Files : %1\n").arg(name));
        if (!present.contains(name, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool CKIVRUKAdapter::removeDatabaseJournalFiles(const QString &directory)
{
    // A link given as the directory is refused whole (a trailing "/" would
    // have the link followed).
    QString path = directory;
    // The size check keeps "/" itself from being cut to an empty path; "/tmp/x//" becomes
    // "/tmp/x".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int dirFd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return false;
    const bool answer = removeJournalFilesAt(dirFd);
    ::close(dirFd);
    return answer;
}
