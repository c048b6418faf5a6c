#pragma once
// CGlobal: the platform utility class. Static operations only, no instances.
//
// The declaration is grouped by area; each area's definitions live in their
// own source file beside this header (cglobal_<area>.cpp).
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <ctime>

#include "constants.h"
#include "logger.h"

class CLogger;

class CGlobal
{
public:
    CGlobal() = delete;

    // ---- process-wide statics (cglobal.cpp) ----
    static CLogger *s_logger;
    static QString s_logFile;
    static bool s_serviceMode;
    static QDir s_logDir;
    static QDir s_tempDir;
    static QDir s_baseDir;
    static QDir s_appDir;
    static bool isServiceMode() { return s_serviceMode; }
    // Set once at start-up when the host is VMware ESXi reporting exactly
    // "7.0.0" (REGISTER, STOP and START are refused there); never cleared.
    static bool s_esxi70;
    static bool isEsxi70() { return s_esxi70; }
    // True when the host is VMware ESXi whose version word is exactly "7.0.0"
    // (isEsxi); start-up stores the answer in s_esxi70.
    static bool detectEsxi70();
    // When set at the end of a run, the update engine's logs are gathered
    // (gatherLogsOnError); start-up and the command run set and clear it.
    static bool s_gatherLogsOnExit;
    static bool gatherLogsOnExit() { return s_gatherLogsOnExit; }

    // ---- global logger (logger.cpp) ----
    static QString nextLogFileName(const QString &dirPath, const QString &baseName);
    static void initGlobalLogger(const QString &baseName);
    static void ensureGlobalLogger(const QString &baseName);
    static bool initWorkDirectories();
    static bool initTempDirectory(const QString &path = QString());
    static void deleteGlobalLogger();
    static void closeGlobalLogger();
    // The installation GUID carried by every health-log record (auditlog.cpp).
    static QString installationGuid();

    // ---- console and password prompt (cglobal_console.cpp) ----
    // UTF-8 on standard output, one line feed when asked; from the first print
    // on, UTF-8 is the local 8-bit encoding.
    static void printConsole(const QString &text, bool lineFeed);
    static void printConsoleStamped(const QString &text);
    // The text with every control character but line feed, tab and the
    // carriage return of a CR LF pair shown as a visible escape ("\x1B",
    // "\u009B"), so that text from outside cannot move the cursor or rewrite
    // the screen when printed.
    static QString consoleSafeText(const QString &text);
    // A name from outside for one log or console line: every control
    // character written as an escape, line breaks and tabs too ("\n", "\r",
    // "\t", "\x1B"), so a name can neither start a line of its own nor move
    // the cursor. The same escapes as consoleSafeText.
    static QString shownText(const QString &text);
    // One byte of standard input with line mode and echo off for that read;
    // EOF at end of input.
    static int readCharNoEcho();
    // Prints the prompt on its own line (nothing for an empty prompt) and
    // reads one line (DEL erases).
    static QString readConsoleLine(const QString &prompt, bool echo);
    // "Password: " when the prompt is empty; no echo; the answer trimmed.
    static QString promptPassword(const QString &prompt = QString());
    // One system sleep of the whole time (not resumed when a signal cuts it
    // short); nothing for 0 or less.
    static void sleepMs(int milliseconds);
    // The sleep of sleepMs, process-wide, with the form of nanosleep. Tests
    // put a recorder here that does not sleep; null restores nanosleep.
    using SleepFunction = int (*)(const struct timespec *request, struct timespec *remaining);
    static void setSleepFunction(SleepFunction function);
    static SleepFunction sleepFunction();

    // ---- message ids (cglobal_messageids.cpp) ----
    // Registry word, version and name ("VEK.3.0.0.StageComponent", or
    // "KIVVEK..." on an unsupported platform); always 0. Names: messageids.h.
    static int fullMessageId(int code, QString &out);

    // ---- processes and shell commands (cglobal_process.cpp) ----
    // Runners start the program directly with an argument list (no shell), wait
    // up to 30 s for the start and then up to timeoutMs (-1: no limit) for the
    // end. Outputs are trimmed; out-parameters stay untouched on failure. A child
    // that outlives its time-out is killed together with its process group.
    // Each output keeps at most kMaxProcessOutputBytes: the rest is read and
    // dropped as it comes (one ERROR line), so a flooding child never holds
    // more than that in memory.
    static constexpr int kMaxProcessOutputBytes = 16 * 1024 * 1024;
    static bool runProcess(const QString &workDir, const QString &program, const QStringList &args,
                           QByteArray &out, int timeoutMs);
    static bool runProcessCapture(const QString &workDir, const QString &program, const QStringList &args,
                                  QByteArray &out, QByteArray &err, int timeoutMs);
    static bool runProcessWithExitCode(const QString &workDir, const QString &program,
                                       const QStringList &args, QByteArray &out, QByteArray &err,
                                       int &exitCode, int timeoutMs);
    // The update engine: one line on standard input (secrets travel only there),
    // and RUK_ROOT (newNames) or KIVRUK_ROOT set to engineRoot when it is given.
    // `endedBySignal`, when given, tells a child ended by a signal (exitCode
    // then holds the signal's number) from one that exited; `outputCut` one
    // whose output passed the bound.
    static bool runRukProcess(const QString &workDir, const QString &program, const QStringList &args,
                              const QByteArray &stdinBytes, QByteArray &out, QByteArray &err, int &exitCode,
                              int timeoutMs, const QString &engineRoot, bool newNames,
                              bool *endedBySignal = nullptr, bool *outputCut = nullptr);
    static bool runProcessWithTerm(const QString &workDir, const QString &program, const QStringList &args,
                                   int timeoutMs);
    static bool startDetachedProcess(const QString &workDir, const QString &program, const QStringList &args,
                                     qint64 &pid);
    static bool isProcessAlive(int pid);
    // Shell runners: for fixed command texts only, never for outside text.
    static int runSystemCommand(const QString &command, bool log);
    // Runs the program from an argument list (no shell) as a shell runs
    // "program args >& output", or "program args >> output 2>&1" when
    // `append`: both outputs go into the file, which is created or truncated
    // before the start unless appended to. The child starts in `workDir` (the
    // agent's own folder when empty); the agent's own never changes. Answers
    // the exit status as a shell would: 127 when the program cannot be
    // started, 128 + N when signal N ended it, and 124 when it was still
    // running after `timeLimitSeconds` (then killed with its process group,
    // one ERROR line). With `log`, the two INFO lines of runSystemCommand.
    static int runProgramToFile(const QString &workDir, const QString &program, const QStringList &args,
                                const QString &outputPath, bool append, int timeLimitSeconds, bool log);
    // The command as a shell would be given it: the words joined with blanks,
    // each quoted only where it needs it (shellWord).
    static QString commandText(const QString &program, const QStringList &args);
    static bool execShell(const QString &command, QByteArray &out);
    // Free space available to unprivileged users, in bytes (statvfs).
    static bool getFreeDiskSpace(const QString &path, quint64 &freeBytes);
    static bool closeStandardFds();
    // Quotes a text as one literal word for the POSIX shell.
    static QString shellQuote(const QString &text);
    // The text itself when the shell would take it as one literal word,
    // otherwise shellQuote of it.
    static QString shellWord(const QString &text);
    // Time a starting child may take before the runners give up (30 s).
    static int s_processStartTimeoutMs;

    // ---- versions, paths and platform probes (cglobal_platform.cpp) ----
    static bool s_supportedPlatform;
    static bool s_ownBuildCached;
    static bool s_ownBuildNewer;
    static bool isVersionNewerThan300(const QString &version);
    static bool isVersion300(const QString &version);
    static bool isOwnBuildNewer(const QString &packagePath);
    static void resetOwnBuildCheck();
    static bool isRpmVersionAtLeast412();
    static bool getTempDirectory(QString &path);
    static bool getSystemTempPath(QString &path);
    static bool initBaseDirectory();
    static bool makePath(QDir directory, QString path);
    static int createVersionDirectory();
    static QString lastPathComponent(const QString &path);
    // True when the clean absolute `path` is one of the agent's own folders
    // (AGENT_OWN_FOLDERS) or lies below one, `folder` then naming it: no
    // place that outside input names may.
    static bool isInsideAgentOwnFolder(const QString &path, QString *folder = nullptr);
    // The buffer is malloc'ed; the caller frees it.
    static int readFileToBuffer(const QString &path, char **buffer, int &length);
    static void probeControllerPciDevice();
    // The basic regular expression of the controller's PCI identity (for grep).
    static QString controllerPciPattern();
    static bool isEsxi(QString &productName, QString &version);
    static bool runCommandToFile(const QString &command, QByteArray &out, const QString &filePath,
                                 bool removeFile);
    static bool isAroVibInstalled();
    static int getServerGeneration(QString &generation);
    static int findSingleVmexeFile(const QString &directory, QString &fileName);
    // True when an on-demand command (another process) holds "ondemand.lock".
    static bool isOnDemandLockHeld();
    static bool isAnotherInstanceRunning(int kind);
    static bool stripEnclosing(QString &text, const QString &opening, const QString &closing);
    static QString strippedEnclosing(const QString &text, const QString &opening, const QString &closing);
    static void postApplicationEvent();
    static void logHexDump(const unsigned char *bytes, int length);

    // ---- files and directories (cglobal_files.cpp) ----
    // Elapsed-time budget on a monotonic clock: milliseconds since start,
    // never below 0, whatever the wall clock does; an unstarted timer reads 0.
    struct StageTimer
    {
        void start() { startMsAgo(0); }
        void startMsAgo(qint64 ms); // a start in the past (tests, resumed stages)
        void invalidate() { m_started = false; }
        bool isStarted() const { return m_started; }
        qint64 elapsed() const;
        // Milliseconds of the monotonic clock (QElapsedTimer's reference).
        static qint64 monotonicNowMs();
        // The timer's clock: monotonicNowMs unless one is given (tests).
        qint64 now() const { return m_clock ? m_clock() : monotonicNowMs(); }
        qint64 m_startMs = 0;
        bool m_started = false;
        qint64 (*m_clock)() = nullptr;
    };
    static StageTimer s_stageTimer;
    static bool s_componentBundleAllowed;
    // Wait between the tries of copyFileWithRetry (2 s).
    static int s_copyRetryDelayMs;
    // The monotonic clock (ms) of a timed copy's deadline: the stage's budget
    // left when copyDirectory starts, looked at while each file is read too.
    // Tests hand in their own.
    static qint64 (*s_copyClockMs)();
    static bool removeDirectory(const QString &directory);
    // Removes whatever `path` names: a file, a link (never what it points to)
    // or a directory with its whole tree, hidden entries included. True when
    // nothing is left there, also when nothing was.
    static bool removeEntry(const QString &path);
    // A new empty directory (mode 0700) at `path`, after removeEntry took
    // what was there; false when either step fails.
    static bool makeEmptyDirectory(const QString &path);
    static bool removeRukTempDirectories(bool systemTemp);
    static int readRUKVersion(const QString &stagingDirectory, QStringList &versions);
    // Empties `directory` in place, never removing it and making it again by
    // name (someone could plant a link in the gap): the folder is opened
    // from "/" (openFolderFromRoot), must be one only root may change, and is
    // emptied through its descriptor (emptyDirectoryAt). False when it is
    // missing (nothing is made), refused (an ERROR line, nothing touched) or
    // not emptied.
    static bool recreateDirectory(const QString &directory);
    // Empties the folder open as dirFd: every entry goes, hidden ones,
    // special files and links (the link, never what it points to) included;
    // sub-folders are walked by their own descriptors, opened without
    // following links. The top-level entry `last` (an ownership marker) goes
    // after everything else, so an emptying cut short leaves it, or stays
    // with `keepLast`. True when nothing but a kept `last` is left.
    static bool emptyDirectoryAt(int dirFd, const QString &last = QString(), bool keepLast = false);
    // `treeRoot` (a bundle image's mount point): the one tree the copy may
    // take from; the top folder, and every link on the way, count only when
    // they resolve inside it. Without it the tree is the top folder's own.
    static bool copyDirectory(const QString &source, const QString &destination, const QStringList &nameFilters,
                              bool recursive, bool makeExecutable, bool move, const QStringList &exclusions,
                              int timeoutMs, const QString &treeRoot = QString());
    static void maskUri(QString &text);
    static QString maskedUri(const QString &text);
    // Counts what copyDirectory of the tree would take (see copyableFileSize).
    static void directorySize(const QString &directory, const QStringList &nameFilters, qint64 &total,
                              const QString &treeRoot = QString());
    // The copies take regular files and folders only, and follow a link only
    // to one of those inside the tree copied (a single file's: its folder, or
    // `treeRoot` when given); anything else fails the copy with an ERROR
    // naming it.
    static bool copyFileWithRetry(const QString &source, const QString &destination, bool overwrite,
                                  const QString &treeRoot = QString());
    // The bytes a copy out of the tree `root` takes for the file `path`: its
    // own size, or that of the regular file inside `root` its links lead to;
    // -1 for what a copy refuses or cannot find.
    static qint64 copyableFileSize(const QString &root, const QString &path);
    // The canonical path of the tree `treeRoot`; empty when it is missing.
    static QString treeRootPath(const QString &treeRoot);
    // `path` with every link on its way followed, when that stays inside
    // `treeRoot` and ends at a folder (`folder`) or a regular file; otherwise
    // empty, with an ERROR "Refusing to read <path>: <why>" unless it is
    // missing. Open the answer with no link followed (openRegularFile).
    static QString resolveInTree(const QString &treeRoot, const QString &path, bool folder);
    // Copies from `in`'s offset to its end onto `out`: copy_file_range while
    // `kernelCopy` and the kernel offers it for the pair, then a buffer. With
    // a deadline (on s_copyClockMs; -1 none) it gives up once that has passed.
    static bool copyDescriptorContent(int in, int out, bool kernelCopy, qint64 deadlineMs = -1);
    static bool removeFile(const QString &path);
    // Replaces the file atomically; `ownerOnly` gives the new file mode 0600.
    // The first write of a path in the process removes its leftover
    // temporaries (removeLeftoverTemporaries).
    static bool writeTextFile(const QString &text, const QString &path, bool ownerOnly = false);
    // ---- leftovers of atomic replacement (cglobal_leftovers.cpp) ----
    // Removes from `directory` the temporaries that a replacement killed
    // before its rename left: plain files "<fileName>.XXXXXX" (six letters)
    // not written for a minute; a `fileName` "*<suffix>" (as "*.json") stands
    // for every name ending so. Answers how many were removed.
    static int removeLeftoverTemporaries(const QString &directory, const QString &fileName);
    // The same for one file path, once per path and process.
    static void removeLeftoverTemporariesOnce(const QString &path);
    static bool readTextFile(QString &text, const QString &path);
    // The whole content, read until a read gives nothing (kernel files too);
    // false when the file cannot be opened or read, bytes then untouched.
    static bool readFileBytes(const QString &path, QByteArray &bytes);
    // Reads an open descriptor to its end and closes it; `bytes` is replaced
    // only when every read succeeded. With `maxBytes` >= 0 more than that is
    // a failure (errno EFBIG), and no more than that is ever held.
    static bool readDescriptorToEnd(int fd, QByteArray &bytes, qint64 maxBytes = -1);
    // Writes all of `bytes` to an open descriptor (a short write or EINTR
    // goes on); false on the first failing write.
    static bool writeDescriptorFully(int fd, const QByteArray &bytes);
    // Why a write into `path` failed, for the log: the path, the text of
    // `error` (an errno value) and the free space left in its folder, e.g.
    // "writing /a/b failed: No space left on device (/a: 0 bytes free)".
    static QString writeFailureText(const QString &path, int error);
    // Makes `path` new (never through a link, never over an entry) holding
    // `bytes`, with `mode`. False when any step fails: an ERROR record says
    // why (writeFailureText) and no partial file stays.
    static bool writeNewFileBytes(const QString &path, const QByteArray &bytes, unsigned int mode);
    static int readFileLines(const QString &path, QStringList &lines);
    // ---- the agent's own files and folders (cglobal_safefiles.cpp) ----
    // Opens `path` only when it is a regular file and not a link; a FIFO or a
    // device is refused without waiting on it. The descriptor or -1 (errno).
    static int openRegularFile(const QString &path, int flags, mode_t mode = 0600);
    // The whole of a regular file that is not a link; false otherwise (and
    // for one larger than `maxBytes` when that is >= 0, errno EFBIG).
    static bool readRegularFile(const QString &path, QByteArray &bytes, qint64 maxBytes = -1);
    // Why readRegularFile(`path`) failed, for the user ("it does not exist",
    // "it is a link", "it is a directory", "it is not a regular file", or
    // the text of `readError`, the errno it left).
    static QString unreadableFileReason(const QString &path, int readError);
    // True when nothing is at `path` or a regular file (not a link) is.
    static bool isRegularFileOrMissing(const QString &path);
    // Replaces `path` whole (a temporary beside it, flushed, renamed over it,
    // then the folder flushed unless `syncFolder` is false); refuses when
    // something other than a regular file is there, a link included.
    static bool replaceRegularFile(const QString &path, const QByteArray &bytes, mode_t mode = 0600,
                                   bool syncFolder = true);
    // The same, the folder flushed, its folder reached by the walker from
    // "/" (openFolderFromRoot): a link another user planted on the way, or a
    // folder another user can change, refuses it (folderProblem then names
    // it).
    static bool replaceFileThroughRootLinks(const QString &path, const QByteArray &bytes, mode_t mode,
                                            QString *folderProblem = nullptr);
    // The same, the folder flushed, in a folder that must be the agent's own
    // (see isSafeAgentDirectory), checked on the very folder written into.
    // A folder that is not, or is missing, is refused without a log line,
    // and folderRefused set, for the caller to report.
    static bool replaceFileInAgentDirectory(const QString &path, const QByteArray &bytes, mode_t mode = 0600,
                                            bool *folderRefused = nullptr);
    // The same in a folder that only root may change (root's, a real folder,
    // writable neither by its group nor by others), as the pid file's is;
    // a refused or missing folder sets folderProblem to the reason.
    static bool replaceFileInRootOnlyDirectory(const QString &path, const QByteArray &bytes, mode_t mode,
                                               QString *folderProblem = nullptr);
    // The whole of a regular file (not a link, not a FIFO) in such a folder;
    // false otherwise, bytes then untouched.
    static bool readFileInRootOnlyDirectory(const QString &path, QByteArray &bytes);
    // Removes a regular file from such a folder; anything else there stays.
    static bool removeFileInRootOnlyDirectory(const QString &path);
    static void syncDirectoryOf(const QString &path);
    // ---- folders walked from the root (cglobal_safefiles.cpp) ----
    // True when `text` holds a control character: C0 (NUL among them), DEL
    // or C1.
    static bool holdsControlCharacter(const QString &text);
    // The one walker to a place outside the agent's input names: the folder
    // "/<folders[0]>/<folders[1]>/..." opened one name at a time from "/",
    // each on its parent's descriptor without following a link. A link on
    // the way is followed only when root owns it, and the names it holds are
    // walked by the same rule. Every folder reached (through links too) must
    // be a real folder that only root can change: root's and writable
    // neither by its group nor by others, or root's sticky folder (others
    // cannot move root's entries in it). With `create` a missing folder is
    // made with mkdirat on its parent's descriptor (mode 0755), opened again
    // without following a link and judged on that descriptor; a folder that
    // came meanwhile is judged as any other, and nothing is made below a
    // refused one. A name that is no plain folder name refuses the walk.
    // The descriptor, or -1: refused (`refusal` "FOLDER: WHY") or failed
    // (errno, `refusal` empty; ENOENT for a missing folder without `create`).
    static int openFolderFromRoot(const QStringList &folders, bool create, QString *refusal = nullptr);
    // Why the folder open as dirFd is not one only root may change (not
    // root's, or writable by its group or others), or nothing.
    static QString rootOnlyFolderProblemAt(int dirFd);
    // The same walk in all its forms over an absolute path (a relative one
    // is taken from the working folder; "." and ".." by their text).
    struct FolderWalk
    {
        bool create = false;    // make what is missing
        bool checkOnly = false; // make nothing: the missing folders are listed in `made`
        bool judgeLast = true;  // the last folder is judged too (off: the caller judges its descriptor)
        bool linkAtLast = true; // a root's link as the last name is followed (off: refused)
        QStringList made;       // the folders made (checkOnly: that the walk would make), from the top
        QString reached;        // the real path of the folder opened
        QString refusal;        // "FOLDER: WHY" when refused
    };
    static int openFolderFromRoot(const QString &path, FolderWalk &walk);
    // Why a folder on the walk is not one that only root can change, or an
    // empty text (stat of the folder itself).
    static QString walkedFolderProblem(const struct stat &st);
    // Replaces `name` in the folder open as dirFd whole (a temporary beside
    // it, flushed, renamed over it, the folder flushed). Only a regular file
    // that nobody may execute is replaced: anything else there is refused,
    // `refusal` saying why. False with errno on a failure.
    static bool replaceRegularFileAt(int dirFd, const QString &name, const QByteArray &bytes, mode_t mode,
                                     QString *refusal = nullptr);
    // True when `dir` is a real directory (not a link) owned by root that
    // others cannot write to; otherwise one ERROR line naming it (none when
    // `quiet`, for a caller that has said so already).
    static bool isSafeAgentDirectory(const QString &dir, bool quiet = false);
    // Why `dir` is no folder that only root may change (the pid folder's
    // rule: a real folder, root's, writable neither by its group nor by
    // others), or an empty text. With `stickyAllowed` a sticky folder of
    // root's passes too: others cannot move root's entries in it.
    static QString rootOnlyDirectoryProblem(const QString &dir, bool stickyAllowed = false);
    // Creates the agent's private folder `dir` (mode 0700, set on its
    // descriptor) when it is missing, its missing parents (root's, 0755) on
    // the walk of openFolderFromRoot, and answers isSafeAgentDirectory for it
    // on its descriptor: a link at `dir` is refused. A folder refused on the
    // way or that cannot be made is one ERROR line (none when `quiet`); an
    // existing entry is never changed. openAgentDirectory gives the open
    // descriptor (-1 on failure) and whether the folder was made here.
    static int openAgentDirectory(const QString &dir, bool quiet = false, bool *made = nullptr);
    static bool ensureAgentDirectory(const QString &dir, bool quiet = false);
    static bool writeLinuxServicePidToFile();
    static bool readLinuxServicePidFromFile(int &pid);
    static void deleteLinuxServicePidFile();
    static int selectComponentFile(const QString &directory, QString &fileName, int esxiSelection);

    // ---- process and service inspection (cglobal_inspect.cpp) ----
    static bool isRukServiceRunning();
    static bool isProcessListed(const QString &name);
    static bool isServiceProcessRunning();
    // True when a living process runs a program file inside `directory` (an
    // engine started from the agent's staging directory, say), or the
    // living process `pid` (above 0) runs the engine: a program file inside
    // `directory` or the engine's service.
    static bool isProgramRunningFrom(const QString &directory, int pid = 0);
    // True when the living process `pid` runs the engine: a program file
    // inside `directory` or the engine's service. Unlike the above, no other
    // process counts: a pid recorded for the engine and since taken over by
    // another program, or a zombie, is no engine.
    static bool isEngineProcess(const QString &directory, int pid);
    // True when the living process `pid` runs `program` (its executable's
    // path) or carries the kernel name `name` (cut as the kernel cuts it).
    static bool isProcessOfProgram(int pid, const QString &program, const QString &name);
    // The pid the service's pid file names when that is a living process of
    // the service program (by default the running executable, named "vek");
    // 0 otherwise: a pid left by a crash may since name another program.
    static int livingServicePid(const QString &program = QString(), const QString &name = QString());
    static bool countServiceProcesses(int &count);
    // The name checks above see every process of the host, also those of
    // other PID namespaces below the caller's. Tests, which start processes
    // under the engine's and the service's names in namespaces of their own,
    // turn this on so that tests running beside them do not see those.
    static void setProcessChecksInOwnPidNamespaceOnly(bool only);
    static bool getEsxiBootTime(QDateTime &bootTime);

    // ---- virtual-media mounting (cglobal_mount.cpp) ----
    // The controller's virtual DVD is mounted at "/media/kivvekvmediaiso".
    // mount and umount are started with argument lists and judged by their
    // real exit status. mountVirtualMedia: 0 mounted, 1 mount point could not
    // be created or the mount failed (the mount point is then removed again).
    static int mountVirtualMedia(const QString &devicePath);
    // True when unmounted and the mount point removed; a failed unmount keeps it.
    static bool unmountVirtualMedia(const QString &path);
    // Loop-mounts an image file: 0 mounted, 1 failed.
    static int mountIsoImage(const QString &imagePath, const QString &mountPoint);
    // How long mount and umount may run (120 s).
    static int s_mountTimeoutMs;

    // ---- CD-ROM discovery and zip extraction (cglobal_media.cpp) ----
    // Device names from "/proc/sys/dev/cdrom/info" (for example sr0), in the
    // kernel's order; the list is left as it was when the file has none.
    static void listCdromDevices(QStringList &devices);
    // 0 and device becomes "/dev/<name>" when the device is the controller's
    // virtual DVD (by its sysfs vendor and model); 1 otherwise.
    static int findVirtualMediaDevice(QString &device);
    // Extracts every entry below destination: 0 success, 1 failure. Entries
    // that would land outside it (absolute, "..", symbolic links), encrypted
    // entries and checksum errors are refused; entries are streamed.
    static int unzipFile(const QString &archivePath, const QString &destination);

    // ---- run-time OpenSSL, AES, encodings, signatures (cglobal_crypto.cpp) ----
    // Loader (opensslloader.cpp). findCryptoLibraries hands back the absolute
    // paths of the candidates, sorted by file name; loadCryptoLibrary fills the
    // entry-point table of opensslloader.h. Both answer 0 on success, 1 otherwise.
    static int findCryptoLibraries(QStringList &names);
    static int loadCryptoLibrary();

    // AES-CBC with a zero IV over whole blocks (no padding by the library).
    // Key texts are hex; AES-128 reads their first 32 characters, AES-256 64.
    static bool initAes128Encrypt(const unsigned char *key, struct evp_cipher_ctx_st *context);
    static bool initAes128Decrypt(const unsigned char *key, struct evp_cipher_ctx_st *context);
    static bool initAes256Encrypt(const unsigned char *key, struct evp_cipher_ctx_st *context);
    static bool initAes256Decrypt(const unsigned char *key, struct evp_cipher_ctx_st *context);
    // New[]-allocated output of *length bytes, or null; *length in and out.
    static unsigned char *aesEncryptBlocks(struct evp_cipher_ctx_st *context, const unsigned char *in, int *length);
    static unsigned char *aesDecryptBlocks(struct evp_cipher_ctx_st *context, const unsigned char *in, int *length);
    // *out is new[]-allocated; *length is the input length in, the output length out.
    static bool aes128EncryptBuffer(const unsigned char *data, const char *keyText, unsigned char **out,
                                    size_t *length);
    static bool aes256EncryptBuffer(const unsigned char *data, const char *keyText, unsigned char **out,
                                    size_t *length);
    static bool aes256DecryptBuffer(const unsigned char *cipher, const char *keyText, unsigned char **out,
                                    size_t *length);
    static bool encryptToHex(const QString &data, const QString &keyText, QString *out, bool dataIsHex);
    static bool decryptFromHex(const QString &hexData, const QString &keyText, QString *out, bool resultAsHex);
    static int encryptAes128ToHex(const QString &data, QString *out, const QString &keyText);

    // Lowercase hex. Returned buffers are new[]-allocated and owned by the caller.
    static char *bytesToHex(const unsigned char *data, size_t *length);
    static unsigned char *hexToBytes(const char *text, size_t *length);
    static int hexDigitValue(char c);
    static char hexDigitChar(int value);

    // Standard Base64 (RFC 4648). Returned buffers are new[]-allocated and owned
    // by the caller. The *Into forms answer 0 when done, 1 when `out` is null or
    // smaller than *needed (which is always set), -1 for text that is no Base64.
    static char *base64Encode(const unsigned char *data, size_t length);
    static unsigned char *base64Decode(const char *text, size_t length, size_t *outLength);
    static int base64EncodeInto(const unsigned char *data, size_t length, char *out, size_t outSize,
                                size_t *needed);
    static int base64DecodeInto(const char *text, size_t length, unsigned char *out, size_t outSize,
                                size_t *needed);
    // Value of one Base64 alphabet character, -1 for any other character.
    static int base64DigitValue(char c);

    // In-memory obfuscation of short secrets (not encryption); new[]-allocated.
    static char *scrambleText(const char *text);
    static char *unscrambleText(const char *scrambled);
    static int nonZeroRandom();

    // Instance locks; the release is a no-op that callers treat as success.
    static int lockFileForConcurrency(int kind);
    static int releaseLockFile(int kind);
    // Every on-demand command holds "ondemand.lock" shared for its whole run
    // (open file description locks: they hold between the threads of one
    // process too). holdOnDemandLock takes it, waiting up to `waitMs` while
    // a recovery holds it whole; false when it could not (the command then
    // runs without it).
    static bool holdOnDemandLock(int waitMs);
    // Takes "ondemand.lock" whole for a recovery: a command turns its own
    // shared hold into it, the service opens it afresh. False at once when
    // any other command holds it. endRecoveryLock gives it back (a command
    // keeps its shared hold).
    static bool beginRecoveryLock();
    static void endRecoveryLock();
    // True when another process holds the service's instance lock
    // ("service.lock"): a service runs.
    static bool isServiceLockHeld();

    // RSA/SHA-512 check of a detached signature file (cglobal_signature.cpp).
    static bool verifyHasSignature(const QString &fileToVerify, const QString &compSigPath,
                                   const QString &publicKeyPath, bool pubkeyForm);

    // ---- database start-up and error-time log gathering (cglobal_database.cpp) ----
    // Points the pool at the older local database, creates or upgrades the
    // tables of every registered record class and registers "database.log".
    static int initDatabase();
    // Hands the update engine's logs to the controller when start-up fails.
    // The controller side lives in the service layer, which registers the
    // gatherer at start (it builds the adapter and namespace interface, in
    // offline mode, and runs the offline log gathering); none registered
    // means nothing is gathered.
    typedef int (*ErrorLogGatherer)(const QString &toolDirectory, bool redfish, bool miniIso,
                                    const QString &stagingPath, const QString &logType);
    static void setErrorLogGatherer(ErrorLogGatherer gatherer);
    static void gatherLogsOnError(const QString &toolDirectory, bool enabled, bool redfish, bool miniIso);
};
