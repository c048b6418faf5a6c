// What the engine leaves behind: the execution-details files (the error of a
// failed run) and the log archive its collection script makes.
#include "kivrukadapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>

#include <algorithm>

#include "engine/engineconstants.h"
#include "global/cglobal.h"
#include "global/logger.h"

namespace {

// Finds, reads and removes the engine's execution-details files, and runs the script that packs
// its logs. Reading takes the newest details file that is not older than this process's last
// engine run and pulls a single error code out of it. Log collection picks a script, runs it in
// its own directory, learns the archive's name from the printed output, renames the archive with a
// prefix and can copy it to the agent's logs directory, where old archives are pruned. Both parts
// rely on the same newest-first sorting.
QString executableDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Qt can give the application directory only while an application object exists. Without one,
    // the link under /proc leads to the running executable, and its directory is used.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

// Newest first by modification time; equal times by name, with case.
void sortNewestFirst(QFileInfoList &files)
{
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const qint64 ta = a.lastModified().toMSecsSinceEpoch();
        const qint64 tb = b.lastModified().toMSecsSinceEpoch();
        if (ta != tb)
            return ta > tb;
        return a.fileName() < b.fileName();
    });
}

// The archive name the script printed: matched within one line, and never
// a name that would lead out of the script's folder.
QString archiveName(const QString &output)
{
    QRegExp pattern(ENGINE_ARCHIVE_PATTERN, Qt::CaseSensitive);
    // The first line that matches decides. Only the matched part is taken, so other words on the
    // line do no harm. A match containing a slash gives an empty name, and later lines are not
    // tried.
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (pattern.indexIn(line) < 0)
            continue;
        const QString name = pattern.cap(0);
        return name.contains(QLatin1Char('/')) ? QString() : name;
    }
    return QString();
}

} // namespace

// QDir::System also lets broken links and special files into the list, which is why the callers
// check that a path exists before using it.
QFileInfoList CKIVRUKAdapter::executionDetailsFiles()
{
    QFileInfoList files = QDir(ENGINE_EXECUTION_DETAILS_DIRECTORY)
                              .entryInfoList({ENGINE_EXECUTION_DETAILS_PATTERN}, QDir::Files | QDir::System);
    sortNewestFirst(files);
    return files;
}

// Returns the error code as text, or an empty string when there is no file, no usable XML or no
// error element. An empty result therefore does not prove that the run succeeded.
QString CKIVRUKAdapter::readExecutionDetails()
{
    QString result;
    QFileInfoList files = executionDetailsFiles();
    // A negative value means no engine start is recorded in this process; the files are then not
    // filtered by age.
    if (s_lastEngineStartSecs >= 0) {
        // A file older than this process's last engine run tells of another run.
        const qint64 notBefore = s_lastEngineStartSecs * 1000;
        // Times are compared in milliseconds. With a start at second 1000 the limit is 1000000: a
        // file changed at 999999 is dropped, one changed at exactly 1000000 stays. The order is
        // kept, so the first file left is still the newest.
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const QFileInfo &f) { return f.lastModified().toMSecsSinceEpoch() < notBefore; }),
                    files.end());
    }
    if (files.isEmpty())
        return result;
    const QString path = files.first().absoluteFilePath();
    // The file may have gone since the directory was listed, and a broken link is listed without
    // having a target.
    if (!QFileInfo::exists(path)) {
        VEK_LOG(LOG_INFO, QStringLiteral("RUK_Execution_Details xml file does not exists.\n"));
        return result;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("RUK_Execution_Details xml %1 exists.\n").arg(path));

    const HSharedPtr document = CHIntent::fromXmlFile(path);
    if (document.isNull()) {
        VEK_LOG(LOG_WARN,
                QStringLiteral("Error in reading the file or the file  %1 is not xml formatted file.\n").arg(path));
        return result;
    }
    bool ok = false;
    // A startup error is reported for the run as a whole, so its code is returned at once and the
    // node results are not looked at.
    if (document->getBool(QStringLiteral("startuperror"), &ok)) {
        const HSharedPtr report = document->getHIntent(QStringLiteral("errorreport"), &ok);
        if (report.isNull()) {
            VEK_LOG(LOG_INFO, QStringLiteral("<errorreport> element does not exist in file %1").arg(path));
            return result;
        }
        return report->getString(QStringLiteral("errorcode"), &ok);
    }
    const HSharedPtr results = document->getHIntent(QStringLiteral("noderesults"), &ok);
    if (results.isNull()) {
        VEK_LOG(LOG_INFO, QStringLiteral("<noderesults> element does not exist in file %1").arg(path));
        return result;
    }
    HIntentList nodes = results->getHIntentList(QStringLiteral("node"), &ok);
    // A lone node element may be readable only as a single object and not as a list; the fallback
    // puts it into the list so that one loop handles both forms.
    if (!ok) {
        const HSharedPtr single = results->getHIntent(QStringLiteral("node"), &ok);
        if (!single.isNull())
            nodes << single;
    }
    // The last localhost node with an error element decides.
    for (const HSharedPtr &node : nodes) {
        if (node->getString(QStringLiteral("name"), &ok).compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0)
            continue;
        const HSharedPtr error = node->getHIntent(QStringLiteral("error"), &ok);
        if (error.isNull()) {
            VEK_LOG(LOG_INFO, QStringLiteral("<error> element does not exist in file %1 for localhost node.").arg(path));
            continue;
        }
        // No break here: a later localhost node with an error replaces the code. With codes 5 and
        // then 7 the result is 7, and a node without an error element leaves it as it was.
        result = error->getString(QStringLiteral("code"), &ok);
    }
    return result;
}

// Carries on after a failed removal so that the remaining files are still tried, and returns 1 if
// at least one could not be removed. A file that is already gone is not a failure, and neither is
// an empty list.
int CKIVRUKAdapter::removeExecutionDetailsFiles()
{
    int result = 0;
    for (const QFileInfo &file : executionDetailsFiles()) {
        const QString path = file.absoluteFilePath();
        if (QFileInfo::exists(path) && !CGlobal::removeFile(path))
            result = 1;
    }
    return result;
}

// Returns true once an archive name was found, with logsFile set to the renamed archive's path;
// each return of false comes before logsFile is touched. A failed copy to the logs directory is
// only logged. The engineDirectory parameter hides the member of that name, so the caller decides
// which directory is searched.
bool CKIVRUKAdapter::gatherEngineLogs(const QString &prefix, bool preferEngineScript, bool copyToLogsDirectory,
                                      const QString &engineDirectory, QString &logsFile, bool addVekLogs,
                                      bool passDebugLogDirectory)
{
    const QString engineScript = QDir(engineDirectory).absoluteFilePath(ENGINE_GATHER_SCRIPT);
    const QString appDirectory = executableDirectory();
    const QString appScript = QDir(appDirectory).absoluteFilePath(ENGINE_GATHER_SCRIPT);
    const bool engineScriptExists = QFileInfo::exists(engineScript);
    const bool appScriptExists = QFileInfo::exists(appScript);
    VEK_LOG(LOG_INFO, QStringLiteral("file exists %1\n").arg(engineScriptExists ? 1 : 0));
    VEK_LOG(LOG_INFO, QStringLiteral("app file exists %1").arg(appScriptExists ? 1 : 0));

    QString script;
    QString directory;
    // The engine's own script is used only if it exists and is preferred; otherwise the one beside
    // the executable is taken. An engine script that is not preferred is no fallback. The
    // directory follows the chosen script, since the script runs there and its archive is looked
    // for there.
    if (engineScriptExists && preferEngineScript) {
        script = engineScript;
        directory = QDir(engineDirectory).absolutePath();
    } else if (appScriptExists) {
        script = appScript;
        directory = QDir(appDirectory).absolutePath();
    } else {
        VEK_LOG(LOG_WARN, QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist \n"));
        return false;
    }

    QStringList arguments;
    if (passDebugLogDirectory) {
        // canonicalPath is empty for a directory that does not exist, hence the fallback to the
        // engine directory. With a temp directory of /tmp/a the script gets /tmp/a/ruk.
        QString debugLogDirectory = CGlobal::s_tempDir.canonicalPath();
        if (debugLogDirectory.isEmpty()) {
            VEK_LOG(LOG_INFO,
                    QStringLiteral("TEMP path is empty passing %1 as debuglogdir to gatherlog").arg(engineDirectory));
            debugLogDirectory = engineDirectory;
        }
        debugLogDirectory += QStringLiteral("/ruk");
        VEK_LOG(LOG_INFO, QStringLiteral("Path for ruk debug log directory: %1").arg(debugLogDirectory));
        arguments << QStringLiteral("--debuglogdir") << debugLogDirectory;
    }
    if (addVekLogs)
        arguments << QStringLiteral("-veklogs");
    VEK_LOG(LOG_INFO, QStringLiteral("In gatherlogs(); programName=%1 argList=%2")
                          .arg(script, arguments.join(QLatin1Char(' '))));

    QByteArray output;
    QByteArray error;
    int exitCode = 0;
    if (!CGlobal::runProcessWithExitCode(directory, script, arguments, output, error, exitCode,
                                         s_gatherLogsTimeoutMs)) {
        VEK_LOG(LOG_WARN, QStringLiteral("Error while running gatherlogs process"));
        return false;
    }
    const QString name = archiveName(QString::fromUtf8(output).trimmed());
    if (name.isEmpty()) {
        VEK_LOG(LOG_WARN, QStringLiteral("Error while locating logs file \n"));
        return false;
    }

    // With the prefix "run" an archive x.tar.gz becomes run_x.tar.gz. The copy filter and the
    // pruning patterns below both expect that underscore, so a different form of name would be
    // missed by them.
    const QString keptName = QStringLiteral("%1_%2").arg(prefix, name);
    QFile::rename(directory + QLatin1Char('/') + name, directory + QLatin1Char('/') + keptName);
    logsFile = directory + QLatin1Char('/') + keptName;
    VEK_LOG(LOG_INFO, QStringLiteral("Logs file name: %1").arg(logsFile));

    if (copyToLogsDirectory) {
        const QString logsDirectory = ENGINE_AGENT_LOGS_DIRECTORY;
        // Only tar.gz archives move; a zip keeps its new name where it is.
        if (!CGlobal::copyDirectory(directory, logsDirectory, {prefix + QStringLiteral("_*RUK_VEK_Logs_*.tar.gz")},
                                    false, false, true, QStringList(), 0))
            VEK_LOG(LOG_ERROR, QStringLiteral("Gatherlogs copy failed\n"));
        else
            VEK_LOG(LOG_INFO, QStringLiteral("Gatherlogs copied to %1 directory successfully\n").arg(logsDirectory));

        // Listed after the copy, so a newly copied archive counts towards the limit. Zip and
        // tar.gz archives share one limit, whatever their prefix.
        QFileInfoList kept = QDir(logsDirectory)
                                 .entryInfoList({QStringLiteral("*_*RUK_VEK_Logs_*.zip"),
                                                 QStringLiteral("*_*RUK_VEK_Logs_*.tar.gz")},
                                                QDir::Files);
        sortNewestFirst(kept);
        // The oldest archives stand at the end and go first; two over the limit means the two
        // oldest are removed. takeLast shortens the list even when the file cannot be removed, so
        // the loop ends in any case.
        while (kept.size() > ENGINE_KEPT_ARCHIVES)
            CGlobal::removeFile(kept.takeLast().absoluteFilePath());
    }
    return true;
}
