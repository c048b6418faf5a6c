// The security utility object, the helpers its checks share, and the proof
// of the engine's own files.
#include "securityutilitylinux.h"

#include "engineconstants.h"
#include "trustanchors.h"

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/privatefilecopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CSecurityUtility::~CSecurityUtility() = default;

// The default runs the two checks in turn, each on the path itself. The signer is looked up after
// the signature has passed, and both must give 0 for a 0 here.
int CSecurityUtility::checkMakerSignedPackage(const QString &packagePath)
{
    return checkRpmSignature(packagePath) == 0 && checkKnownSignerKey(packagePath) == 0 ? 0 : 1;
}

int CSecurityUtility::importPublicKeys(const QString &keyDirectory)
{
    Q_UNUSED(keyDirectory);
    return 1;
}

// Both limits are in milliseconds: 30 seconds for a program to start, then 5 minutes for it to
// end. runTimedMerged applies them; runCapture waits without a limit.
int CSecurityUtilityLinux::s_rpmStartTimeoutMs = 30000;
int CSecurityUtilityLinux::s_rpmEndTimeoutMs = 300000;

namespace {

// The result of CGlobal::readRUKVersion that selects the newer generation's key, file list and
// program; with any other result the older ones are used.
const int kRukDebrandedVersion = 77;

// lstat does not follow links, so a link whose target is gone still counts as an entry. A path
// that cannot be examined counts as absent.
bool entryExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Restores the working directory it found when it goes out of scope.
class WorkingDirectoryKeeper
{
public:
    // The working directory belongs to the whole process, not to one thread. The object has to be
    // built before the directory is changed, because it saves the one current at that moment.
    WorkingDirectoryKeeper() : m_saved(QDir::currentPath()) {}
    ~WorkingDirectoryKeeper() { QDir::setCurrent(m_saved); }
    // Not copyable, since each copy would set the directory back once more when it ends.
    WorkingDirectoryKeeper(const WorkingDirectoryKeeper &) = delete;
    WorkingDirectoryKeeper &operator=(const WorkingDirectoryKeeper &) = delete;

private:
    QString m_saved;
};

// Writes the built-in file into the staging directory in place of whatever a
// bundle brought under that name; true when the built-in copy is there now.
bool placeTrusted(const QString &directory, const QString &name)
{
    const TrustAnchors::PlaceResult placed = TrustAnchors::placeBuiltinFile(directory, name);
    if (placed == TrustAnchors::PlaceResult::Replaced)
        VEK_LOG(LOG_INFO, QStringLiteral("Replaced %1 in the staging directory with the built-in copy").arg(name));
    return placed == TrustAnchors::PlaceResult::Written || placed == TrustAnchors::PlaceResult::Replaced;
}

// The program the engine generation of the staging directory starts.
bool isNewerGeneration(const QString &stagingDirectory)
{
    // The call fills `versions`, but its return value alone decides here.
    QStringList versions;
    return CGlobal::readRUKVersion(stagingDirectory, versions) == kRukDebrandedVersion;
}

// Whether an expected-hash list (sha512sum check form) has a line for `path`.
bool listCovers(const QByteArray &list, const QString &path)
{
    for (const QByteArray &rawLine : list.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        // Example: in "ab12  prog" the first blank is at 4, the rest is " prog", and dropping the
        // second blank or a "*" leaves "prog". A line without a blank gives -1 and is skipped.
        const int blank = line.indexOf(' ');
        if (blank <= 0)
            continue;
        QByteArray name = line.mid(blank + 1);
        if (name.startsWith(' ') || name.startsWith('*'))
            name.remove(0, 1);
        // The whole name has to match, case included, so a longer path that ends in the same name
        // does not count.
        if (QString::fromUtf8(name) == path)
            return true;
    }
    return false;
}

} // namespace

CSecurityUtilityLinux::CSecurityUtilityLinux()
{
    // Done on construction, ahead of the methods here that place a built-in file or read its
    // bytes.
    TrustAnchors::ensureRegistered();
}

CSecurityUtilityLinux::~CSecurityUtilityLinux() = default;

// ---- shared helpers ----

CSecurityUtilityLinux::RunResult CSecurityUtilityLinux::runTimedMerged(const QString &program,
                                                                        const QStringList &args, QString &output,
                                                                        int &exitCode)
{
    QProcess process;
    // Error text lands in the same output, so a caller sees what the program said on either
    // channel.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args, QIODevice::ReadOnly);
    // When the program does not start or overruns, it is killed and given up to 5 seconds to go.
    // `output` and `exitCode` are then left as the caller passed them.
    if (!process.waitForStarted(s_rpmStartTimeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return RunResult::NotStarted;
    }
    if (!process.waitForFinished(s_rpmEndTimeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return RunResult::TimedOut;
    }
    // Line breaks and runs of blanks shrink to single blanks: "a\n  b\n" becomes "a b". Callers
    // cannot split this text into lines again.
    output = QString::fromLocal8Bit(process.readAll()).simplified();
    // A crashed program has no exit code of its own, so -1 keeps it from looking like success.
    exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return RunResult::Ended;
}

// A result of 0 says that the program ran to its end, not that it succeeded; the caller still has
// to judge `exitCode`. `command` is used for the log text alone.
int CSecurityUtilityLinux::runLimited(const QString &program, const QStringList &args, const QString &command,
                                      QString &output, int &exitCode)
{
    switch (runTimedMerged(program, args, output, exitCode)) {
    case RunResult::NotStarted:
        VEK_LOG(LOG_ERROR, QStringLiteral("Process start failed with command : %1").arg(command));
        return 1;
    case RunResult::TimedOut:
        VEK_LOG(LOG_ERROR, QStringLiteral("RPM query [%1] timed out").arg(command));
        return 1;
    case RunResult::Ended:
        break;
    }
    return 0;
}

bool CSecurityUtilityLinux::acceptRpmName(const QString &what, const QString &name)
{
    // A leading "-" could be read as an option and "%" begins an rpm macro. So "-x.rpm" and
    // "a%b.rpm" are both refused, while "a-b.rpm" passes.
    if (!name.contains(QLatin1Char('%')) && !name.startsWith(QLatin1Char('-')))
        return true;
    VEK_LOG(LOG_ERROR, QStringLiteral("%1 [%2] is not handed to rpm: its name holds \"%\" or begins with \"-\"")
                           .arg(what, name));
    return false;
}

// The caller owns the copy and has to test for null, which stands for a failure that has already
// been logged. `name` is the file name the copy gets, apart from the source's own.
std::unique_ptr<CPrivateFileCopy> CSecurityUtilityLinux::privateCopyForRpm(const QString &what,
                                                                           const QString &source,
                                                                           const QString &name)
{
    std::unique_ptr<CPrivateFileCopy> copy(new CPrivateFileCopy(source, name));
    if (copy->isValid())
        return copy;
    VEK_LOG(LOG_ERROR, QStringLiteral("%1 [%2] is not handed to rpm: no private copy of it could be made (%3)")
                           .arg(what, source, copy->error()));
    return nullptr;
}

std::unique_ptr<CPrivateFileCopy> CSecurityUtilityLinux::packageForRpm(const QString &what, const QString &source)
{
    // The bytes a file must begin with to be taken for an RPM package. The length is given so that
    // exactly these four are compared.
    static const QByteArray kLead("\xed\xab\xee\xdb", 4);
    // Of the source's name just the ending counts: "x.rpm" is copied as "pkg.rpm", anything else
    // as "pkg".
    const bool rpmName = source.endsWith(QLatin1String(".rpm"));
    std::unique_ptr<CPrivateFileCopy> copy =
        privateCopyForRpm(what, source, rpmName ? QStringLiteral("pkg.rpm") : QStringLiteral("pkg"));
    // A null copy is passed on as it is, because privateCopyForRpm has logged the reason.
    if (!copy || copy->leadingBytes(kLead.size()) == kLead)
        return copy;
    VEK_LOG(LOG_ERROR, QStringLiteral("%1 [%2] is not handed to rpm: it is no RPM package").arg(what, source));
    return nullptr;
}

// Belongs after the checks: they ran on the private copy, and this ties their verdict to the file
// that lies at the source path now.
bool CSecurityUtilityLinux::stillTheCheckedPackage(const QString &what, const CPrivateFileCopy &package)
{
    if (package.sourceUnchanged())
        return true;
    VEK_LOG(LOG_ERROR, QStringLiteral("%1 [%2] changed while it was checked").arg(what, package.source()));
    return false;
}

bool CSecurityUtilityLinux::writeNewFile(const QString &path, const QByteArray &bytes)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) == 0) {
        // A link is removed itself, not its target, so the write cannot go through it. rmdir takes
        // only an empty directory; one with content makes the whole call fail.
        if (S_ISDIR(st.st_mode) ? ::rmdir(native.constData()) != 0 : ::unlink(native.constData()) != 0)
            return false;
    }
    // The caller's own message names the check that fails; this one says
    // why (a full disk, say).
    return CGlobal::writeNewFileBytes(path, bytes, 0600);
}

// True means that the program was started, whatever its exit code. If it never started, `out` and
// `exitCode` keep the caller's values. There is no time limit, so a program that hangs holds the
// caller.
bool CSecurityUtilityLinux::runCapture(const QString &program, const QStringList &args, bool mergeErrors,
                                       QByteArray &out, int &exitCode)
{
    QProcess process;
    // Without merging, error text goes to the agent's own error channel and `out` holds standard
    // output alone, which matters where `out` is parsed or stored as a result.
    process.setProcessChannelMode(mergeErrors ? QProcess::MergedChannels : QProcess::ForwardedErrorChannel);
    process.start(program, args, QIODevice::ReadOnly);
    if (!process.waitForStarted(-1))
        return false;
    process.waitForFinished(-1);
    out = process.readAllStandardOutput();
    exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return true;
}

bool CSecurityUtilityLinux::runToFile(const QString &program, const QStringList &args, const QString &outputFile,
                                      bool mergeErrors, int *exitCode)
{
    QByteArray out;
    // Stays -1 when the program never started, so the caller does not see a 0 for it.
    int code = -1;
    const bool ran = runCapture(program, args, mergeErrors, out, code);
    if (exitCode)
        *exitCode = code;
    // The write comes first in the condition, so the file is made anew even when the program did
    // not start; it is then empty rather than left from an earlier run.
    return writeNewFile(outputFile, out) && ran;
}

// The search spelled as a shell line. searchInstalledPackages performs the same steps itself and
// starts rpm without a shell.
QString CSecurityUtilityLinux::searchCommandText(const QString &needle)
{
    return QStringLiteral("rpm -qa | grep %1 > %2").arg(needle, QLatin1String(EngineFiles::kSignerSearchFile));
}

CSecurityUtilityLinux::SearchResult CSecurityUtilityLinux::searchInstalledPackages(const QString &needle,
                                                                                    QString &text)
{
    QByteArray listing;
    int code = -1;
    const QString file = QLatin1String(EngineFiles::kSignerSearchFile);
    // A listing from an rpm that ended with an error is dropped, so a partial list is not
    // searched.
    const bool listed = runCapture(QStringLiteral("rpm"), {QStringLiteral("-qa")}, false, listing, code) && code == 0;
    const QByteArray kept = listed ? keepLinesContaining(listing, needle, Qt::CaseSensitive) : QByteArray();
    // The file is written before the match is judged, so an earlier search's result does not
    // outlive one that finds nothing. No match, a failed rpm and a failed write all give Failed.
    if (!writeNewFile(file, kept) || kept.isEmpty())
        return SearchResult::Failed;
    QFile result(file);
    if (!result.open(QIODevice::ReadOnly | QIODevice::Text))
        return SearchResult::Unreadable;
    // Several matches are joined into one line: "a-1\nb-2\n" becomes "a-1 b-2".
    text = QString::fromLocal8Bit(result.readAll()).replace(QLatin1Char('\n'), QLatin1Char(' ')).trimmed();
    return SearchResult::Found;
}

// Returns bare names, not paths, sorted without regard to case, which gives callers a fixed order.
// A missing directory gives an empty list.
QStringList CSecurityUtilityLinux::listFiles(const QString &directory, const QStringList &patterns)
{
    return QDir(directory).entryList(patterns, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

QByteArray CSecurityUtilityLinux::keepLinesContaining(const QByteArray &text, const QString &needle,
                                                      Qt::CaseSensitivity cs)
{
    QByteArray kept;
    for (const QByteArray &line : text.split('\n')) {
        // Decoding serves the comparison alone; the line's own bytes are kept. With needle "c",
        // "ab\ncd\n" gives "cd\n". The empty piece after the last line break is dropped.
        if (!line.isEmpty() && QString::fromLocal8Bit(line).contains(needle, cs))
            kept += line + '\n';
    }
    return kept;
}

// ---- engine files ----

int CSecurityUtilityLinux::verifyEngineFiles(const QString &stagingDirectory)
{
    const QString dir = stagingDirectory + QLatin1Char('/');
    // The first kind of proof found decides alone: aggregate list, then single hash, then the
    // lists by version. A list that is present but fails does not lead on to the next kind. A
    // dangling link counts as present too.
    if (entryExists(dir + QLatin1String(EngineFiles::kAggregateList)))
        return verifyAggregateHashList(stagingDirectory);
    if (entryExists(dir + QLatin1String(EngineFiles::kSingleHash)))
        return verifyEngineHash(stagingDirectory);
    const QStringList buildFiles = listFiles(stagingDirectory, {QLatin1String(EngineFiles::kBuildFilePattern)});
    // Must be set before verifyEngineVersions is called, since verifyEngineVersion takes the
    // directory from this member and not from an argument.
    m_stagingdirectory = stagingDirectory;
    const QStringList versions = readEngineVersions(buildFiles);
    if (versions.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The KIVRUK version cannot be determined at stagingDirectory=[%1]. Staging will fail.")
                               .arg(stagingDirectory));
        return 1;
    }
    return verifyEngineVersions(versions);
}

int CSecurityUtilityLinux::verifyAggregateHashList(const QString &stagingDirectory)
{
    const QString dir = stagingDirectory + QLatin1Char('/');
    // Comes before the signature check, which is given the key by its path in the staging
    // directory.
    placeTrusted(stagingDirectory, QLatin1String(EngineFiles::kNewerSigningKey));
    if (!CGlobal::verifyHasSignature(dir + QLatin1String(EngineFiles::kAggregateList),
                                     dir + QLatin1String(EngineFiles::kAggregateSignature),
                                     dir + QLatin1String(EngineFiles::kNewerSigningKey), true))
        return 1;

    // A signed list proves the files of the generation the build files say
    // will run, never only the newer one's.
    const QString hashedFiles = QLatin1String(isNewerGeneration(stagingDirectory) ? EngineFiles::kNewerHashedFiles
                                                                                  : EngineFiles::kOlderHashedFiles);
    // The keeper has to stand before setCurrent to save the old directory. From here on the list
    // and the hashed files are named relative to the staging directory, and each return below
    // restores the old one.
    WorkingDirectoryKeeper keeper;
    QDir::setCurrent(stagingDirectory);
    QString list;
    if (!CGlobal::readTextFile(list, QLatin1String(EngineFiles::kAggregateList))) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read the file %1").arg(QLatin1String(EngineFiles::kAggregateList)));
        return 1;
    }
    // The names are parted by single blanks, so none of them can hold a blank itself. The first
    // file that fails ends the whole check.
    for (const QString &file : hashedFiles.split(QLatin1Char(' '))) {
        QByteArray out;
        if (!CGlobal::execShell(QStringLiteral("sha512sum %1").arg(file), out)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to generate sha512sum hash for %1").arg(file));
            return 1;
        }
        // sha512sum prints the hash, blanks and the name; of "ab12  prog" this keeps "ab12".
        const QString computed = QString::fromLatin1(out).section(QLatin1Char(' '), 0, 0);
        const QString expected = findHashForFile(list, file);
        // The tests for empty come first because two empty strings would compare as equal, and a
        // file without a hash would pass. Hex digits may differ in case.
        if (computed.isEmpty() || expected.isEmpty() || computed.compare(expected, Qt::CaseInsensitive) != 0) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Verification failed for %1").arg(file));
            VEK_LOG(LOG_INFO, QStringLiteral("Command output=%1").arg(computed));
            VEK_LOG(LOG_INFO, QStringLiteral("Checksum available in agg hash=%1").arg(expected));
            return 1;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Verification of %1 has succeeded").arg(file));
    }
    return 0;
}

QString CSecurityUtilityLinux::findHashForFile(const QString &hashList, const QString &filePath)
{
    // An empty path would be found in every line, so it is turned away here. The empty result,
    // also given when no line matches, counts as a failure in verifyAggregateHashList.
    if (hashList.isEmpty() || filePath.isEmpty())
        return QString();
    for (const QString &line : hashList.split(QLatin1Char('\n'))) {
        if (line.contains(filePath, Qt::CaseInsensitive))
            return line.section(QLatin1Char(' '), 0, 0);
    }
    return QString();
}

int CSecurityUtilityLinux::verifyEngineHash(const QString &stagingDirectory)
{
    const QString dir = stagingDirectory + QLatin1Char('/');
    // One answer picks the key, the signature check's last argument and the file list, so that all
    // three belong to the same generation.
    const bool newer = isNewerGeneration(stagingDirectory);
    const QString keyFile = QLatin1String(newer ? EngineFiles::kNewerSigningKey : EngineFiles::kOlderSigningKey);
    placeTrusted(stagingDirectory, keyFile);
    if (!CGlobal::verifyHasSignature(dir + QLatin1String(EngineFiles::kSingleHash),
                                     dir + QLatin1String(EngineFiles::kSingleSignature), dir + keyFile, newer))
        return 1;

    // Saves the old directory before the change below; the command and both files opened later use
    // names relative to the staging directory.
    WorkingDirectoryKeeper keeper;
    QDir::setCurrent(stagingDirectory);
    const QString computedName = QLatin1String(EngineFiles::kComputedSingleHash);
    // The shell's redirection writes into a file made new here, never through
    // an entry a bundle planted under that name.
    const QString command = QStringLiteral("sha512sum %1 | sha512sum > %2")
                                .arg(QLatin1String(newer ? EngineFiles::kNewerHashedFiles : EngineFiles::kOlderHashedFiles),
                                     computedName);
    if (!writeNewFile(computedName, QByteArray()) || CGlobal::runSystemCommand(command, false) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to generate vek-ruk.hash"));
        return 1;
    }
    QFile computedFile(computedName);
    if (!computedFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read hash from %1").arg(computedName));
        return 1;
    }
    QFile bundleFile(QString::fromLatin1(EngineFiles::kSingleHash));
    if (!bundleFile.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read hash from %1").arg(QLatin1String(EngineFiles::kSingleHash)));
        return 1;
    }
    // The delivered value is a hash over sha512sum's own output for all the files, so a changed
    // file, name or order alters it. The second sha512sum reads a pipe and prints "-" as the name,
    // which has to stand in the delivered text as well. Trimming removes just the outer white
    // space.
    const QString computed = QString::fromLatin1(computedFile.readAll()).trimmed();
    const QString delivered = QString::fromLatin1(bundleFile.readAll()).trimmed();
    if (computed == delivered) {
        VEK_LOG(LOG_INFO, QStringLiteral("Verification of ruk hash has succeeded"));
        return 0;
    }
    VEK_LOG(LOG_ERROR, QStringLiteral("Hash strings of RUK files in ZAB did not match with the hash strings carried by VEK"));
    return 1;
}

QStringList CSecurityUtilityLinux::readEngineVersions(const QStringList &buildFileNames) const
{
    QStringList versions;
    for (const QString &name : buildFileNames) {
        // Example: "ruk12_x" is cut to "ruk12", which splits into "" and "12", giving version
        // "12". Empty parts have to be kept, or the version would not be at index 1.
        const QStringList pieces = name.section(QLatin1Char('_'), 0, 0).split(QLatin1String("ruk"), Qt::KeepEmptyParts);
        // A name without "ruk" before the first "_" gives one piece and is left out. "ruk_x"
        // yields an empty version, which verifyEngineVersion refuses.
        if (pieces.size() >= 2)
            versions.append(pieces.at(1));
    }
    return versions;
}

int CSecurityUtilityLinux::verifyEngineVersions(const QStringList &versions)
{
    // Versions are tried in the order of the build file names, and the first that passes ends the
    // search. An empty list gives 1.
    for (const QString &version : versions) {
        if (verifyEngineVersion(version) == 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("The verification of RUK Files for version=[%1] has succeeded.").arg(version));
            return 0;
        }
    }
    return 1;
}

int CSecurityUtilityLinux::verifyEngineVersion(const QString &version)
{
    if (version.isEmpty()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The version string is empty. verification will fail."));
        return 1;
    }
    // Version "12" gives "ruk12.sha512", the name used for the built-in copy, the file in the
    // staging directory and the argument of sha512sum.
    const QString listName = QStringLiteral("ruk") + version + QStringLiteral(".sha512");
    const QString place = m_stagingdirectory + QLatin1Char('/') + listName;
    if (!placeTrusted(m_stagingdirectory, listName))
        VEK_LOG(LOG_ERROR, QStringLiteral("The SHA512 file=[%1] could not be copied").arg(listName));
    if (!entryExists(place)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The SHA512 file=[%1] could not be located in stagingDirectory=[%2]. verification will fail.")
                               .arg(listName, place));
        return 1;
    }
    // A listed version proves the engine only when its list covers the
    // program that the build files make the agent start.
    const QString program = QLatin1String(isNewerGeneration(m_stagingdirectory) ? EngineFiles::kNewerProgram
                                                                                 : EngineFiles::kOlderProgram);
    QByteArray builtin;
    // sha512sum -c checks just the files its list names, so it could succeed without having looked
    // at the program. The names are therefore read from the built-in bytes first; a version
    // without a built-in list fails here.
    if (!TrustAnchors::builtinBytes(listName, builtin) || !listCovers(builtin, program)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The SHA512 file=[%1] does not cover the RUK program %2. verification will fail.")
                               .arg(listName, program));
        return 1;
    }

    // The list's relative names are resolved against the working directory, so sha512sum has to
    // run inside the staging directory.
    WorkingDirectoryKeeper keeper;
    QDir::setCurrent(m_stagingdirectory);
    const QString outName = QLatin1String(EngineFiles::kOutputFile);
    // Starts as a failure and becomes 0 only through a sha512sum that ended well.
    int status = 1;
    // False also means that the output could not be stored. With an exit code of 0 and a failed
    // write, status becomes 1, so the version does not pass.
    if (!runToFile(QStringLiteral("sha512sum"), {QStringLiteral("-c"), listName}, outName, false, &status))
        status = status == 0 ? 1 : status;
    int result = 0;
    if (status == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("The SHA512 verification of version=[%1] has succeeded. Running verified RUK.")
                              .arg(version));
    } else {
        result = 1;
        QFile out(outName);
        if (out.open(QIODevice::ReadOnly | QIODevice::Text)) {
            QByteArray text = out.readAll();
            // The logged text ends at the first zero byte, if there is one.
            const int nul = text.indexOf('\0');
            if (nul >= 0)
                text.truncate(nul);
            VEK_LOG(LOG_ERROR, QStringLiteral("The SHA512 verification of version=[%1] has failed. RUK not verified.").arg(version));
            VEK_LOG(LOG_ERROR, QStringLiteral("The Output of the RUK verification command is [%1].").arg(QString::fromLocal8Bit(text)));
        } else {
            VEK_LOG(LOG_ERROR, QStringLiteral("Reading of the SHA512SUM command output failed. verification failed for RUK version =[%1].")
                                   .arg(version));
        }
    }
    // Removed after success and failure alike; on failure its text has been logged by now. The
    // returns further up come before the file is made.
    CGlobal::removeFile(outName);
    return result;
}
