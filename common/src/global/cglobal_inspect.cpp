// Process and service inspection.
#include "cglobal.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool s_ownPidNamespaceOnly = false;

// The PID namespace a /proc/<pid>/ns/pid link names ("pid:[4026531836]").
QByteArray pidNamespaceOf(const char *pid)
{
    char path[64];
    char target[64];
    if (std::snprintf(path, sizeof path, "/proc/%s/ns/pid", pid) >= int(sizeof path))
        return QByteArray();
    const ssize_t n = ::readlink(path, target, sizeof target);
    return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

// Whether the process is to be seen by the name checks.
bool inScope(const char *pid)
{
    if (!s_ownPidNamespaceOnly)
        return true;
    static const QByteArray own = pidNamespaceOf("self");
    return !own.isEmpty() && pidNamespaceOf(pid) == own;
}

struct ProcessEntry
{
    QString command;     // the kernel's short command name
    QStringList argv;    // the full command line
};

// Calls visit(procFd, pid) for every process of /proc that the name checks
// are to see: procFd is the descriptor of the open /proc, pid its entry name.
template <class Visit>
void forEachProcess(Visit visit)
{
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const char *pid = entry->d_name;
        bool numeric = *pid != '\0';
        for (const char *c = pid; *c && numeric; ++c)
            numeric = *c >= '0' && *c <= '9';
        if (numeric && inScope(pid))
            visit(::dirfd(dir), pid);
    }
    ::closedir(dir);
}

// One snapshot of every process on the host, read from /proc: unlike a bare
// `ps` it is not limited to the caller's terminal session and does not cut
// names to 15 characters.
QList<ProcessEntry> listProcesses()
{
    QList<ProcessEntry> entries;
    forEachProcess([&entries](int, const char *pidName) {
        const QString pid = QString::fromLatin1(pidName);
        QByteArray raw;
        if (!CGlobal::readFileBytes(QStringLiteral("/proc/%1/cmdline").arg(pid), raw) || raw.isEmpty())
            return; // kernel threads and zombies
        if (raw.endsWith('\0'))
            raw.chop(1);
        ProcessEntry entry;
        for (const QByteArray &arg : raw.split('\0'))
            entry.argv.append(QString::fromLocal8Bit(arg));
        QByteArray comm;
        if (CGlobal::readFileBytes(QStringLiteral("/proc/%1/comm").arg(pid), comm))
            entry.command = QString::fromLocal8Bit(comm).trimmed();
        entries.append(entry);
    });
    return entries;
}

// The program name as a listing shows it: the base name of argv[0].
QString programName(const ProcessEntry &entry)
{
    return CGlobal::lastPathComponent(entry.argv.value(0));
}

// The program name (base name of argv[0], trimmed) of the process `pid`, an
// entry of the open /proc `procFd`; false for kernel threads and zombies,
// which have no command line. Only argv[0] is read, with bare system calls,
// stopping at its end (one read where a read to the end of the file would
// take two): the name checks guard every deploy and run on hosts with
// hundreds of processes.
bool readProgramName(int procFd, const char *pid, QString &name)
{
    char path[64];
    char chunk[4096];
    if (std::snprintf(path, sizeof path, "%s/cmdline", pid) >= int(sizeof path))
        return false;
    // Relative to the open /proc: the lookup starts there.
    const int fd = ::openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    QByteArray first;
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        any = true;
        const void *end = std::memchr(chunk, '\0', size_t(n));
        if (end) {
            first.append(chunk, int(static_cast<const char *>(end) - chunk));
            break;
        }
        first.append(chunk, int(n));
    }
    ::close(fd);
    if (any)
        name = CGlobal::lastPathComponent(QString::fromLocal8Bit(first)).trimmed();
    return any;
}

// The program names of every process with a command line, as the name
// checks see them.
QStringList listProgramNames()
{
    QStringList names;
    forEachProcess([&](int procFd, const char *pid) {
        QString name;
        if (readProgramName(procFd, pid, name))
            names.append(name);
    });
    return names;
}

bool listed(const QStringList &programNames, const QString &name)
{
    // The name followed by the end or by ASCII white space, anywhere in the
    // entry (entries are trimmed).
    if (name.isEmpty())
        return !programNames.isEmpty();
    for (const QString &program : programNames) {
        for (int at = program.indexOf(name); at >= 0; at = program.indexOf(name, at + 1)) {
            const int after = at + name.size();
            if (after == program.size())
                return true;
            const ushort c = program.at(after).unicode();
            if (c == ' ' || (c >= '\t' && c <= '\r'))
                return true;
        }
    }
    return false;
}

// Whether one of the program names is the engine's service.
bool namesEngineService(const QStringList &programNames)
{
    static const QStringList names = {QStringLiteral("kivruk_service_x86"), QStringLiteral("ruk_service_x86"),
                                      QStringLiteral("kivruk_service_x64"), QStringLiteral("ruk_service_x64")};
    for (const QString &name : names) {
        if (listed(programNames, name))
            return true;
    }
    return false;
}

// Whether the executable of the process `pid` (an entry of the open /proc
// `procFd`) lies below `prefix`, a canonical folder path ending in "/".
bool runsProgramBelow(int procFd, const char *pid, const QByteArray &prefix)
{
    static const QByteArray deleted(" (deleted)");
    char path[64];
    char target[4096];
    if (std::snprintf(path, sizeof path, "%s/exe", pid) >= int(sizeof path))
        return false;
    const ssize_t n = ::readlinkat(procFd, path, target, sizeof target);
    if (n <= 0 || n >= ssize_t(sizeof target))
        return false;
    QByteArray exe(target, int(n));
    // A program file replaced or removed since its start still counts.
    if (exe.endsWith(deleted))
        exe.chop(deleted.size());
    return exe.startsWith(prefix);
}

// The folder's canonical path with a trailing "/"; empty when it does not
// exist.
QByteArray folderPrefix(const QString &directory)
{
    const QString canonical = QFileInfo(directory).canonicalFilePath();
    return canonical.isEmpty() ? QByteArray() : QFile::encodeName(canonical) + '/';
}

// Whether the living process `pid` runs the engine: a program file below
// `prefix` (as folderPrefix gives it; empty: no folder) or the engine's
// service. A pid recorded earlier may since name any other program; a zombie
// has no command line and no executable.
bool runsEngine(int pid, const QByteArray &prefix)
{
    if (pid <= 0 || !CGlobal::isProcessAlive(pid))
        return false;
    const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return false;
    const QByteArray name = QByteArray::number(pid);
    QString program;
    const bool engine = readProgramName(procFd, name.constData(), program)
        && ((!prefix.isEmpty() && runsProgramBelow(procFd, name.constData(), prefix))
            || namesEngineService(QStringList(program)));
    ::close(procFd);
    return engine;
}

} // namespace

void CGlobal::setProcessChecksInOwnPidNamespaceOnly(bool only)
{
    s_ownPidNamespaceOnly = only;
}

bool CGlobal::isRukServiceRunning()
{
    return namesEngineService(listProgramNames());
}

bool CGlobal::isProcessListed(const QString &name)
{
    return listed(listProgramNames(), name);
}

bool CGlobal::countServiceProcesses(int &count)
{
    count = 0;
    for (const ProcessEntry &entry : listProcesses()) {
        if (entry.command != QLatin1String("vek") && programName(entry) != QLatin1String("vek"))
            continue;
        // The command line as a full listing shows it; a service is "vek /svc"
        // with or without a directory in front of vek.
        const QString line = entry.argv.join(QLatin1Char(' ')).simplified();
        const int at = line.lastIndexOf(QLatin1String("vek"), -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString tail = line.mid(at).trimmed();
        if (!tail.contains(QLatin1Char('/')))
            continue;
        const QStringList parts = tail.split(QLatin1Char('/'));
        if (parts.at(0).trimmed() == QLatin1String("vek") && parts.value(1).trimmed() == QLatin1String("svc"))
            ++count;
    }
    return true;
}

bool CGlobal::isServiceProcessRunning()
{
    int count = 0;
    if (!countServiceProcesses(count))
        return false;
    return count >= 1;
}

bool CGlobal::isProgramRunningFrom(const QString &directory, int pid)
{
    const QByteArray prefix = folderPrefix(directory);
    bool found = runsEngine(pid, prefix);
    if (found || prefix.isEmpty())
        return found;
    forEachProcess([&](int procFd, const char *name) {
        if (!found)
            found = runsProgramBelow(procFd, name, prefix);
    });
    return found;
}

bool CGlobal::isEngineProcess(const QString &directory, int pid)
{
    return runsEngine(pid, folderPrefix(directory));
}

bool CGlobal::isProcessOfProgram(int pid, const QString &program, const QString &name)
{
    // The kernel keeps 15 bytes of a process name.
    static const int kCommLength = 15;
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (!exe.isEmpty() && exe == program)
        return true;
    QByteArray comm;
    return !name.isEmpty() && readFileBytes(QStringLiteral("/proc/%1/comm").arg(pid), comm) &&
           QString::fromUtf8(comm).trimmed() == name.left(kCommLength);
}

int CGlobal::livingServicePid(const QString &program, const QString &name)
{
    int pid = 0;
    if (!readLinuxServicePidFromFile(pid) || !isProcessAlive(pid))
        return 0;
    const QString exe = program.isEmpty() ? QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget() : program;
    return isProcessOfProgram(pid, exe, name.isEmpty() ? QStringLiteral("vek") : name) ? pid : 0;
}

bool CGlobal::getEsxiBootTime(QDateTime &bootTime)
{
    const QString file = s_logDir.absoluteFilePath(QStringLiteral("uptime.txt"));
    // POSIX redirection: dash reads ">&" as a syntax error.
    const QString command = QStringLiteral("esxcli system stats uptime get > %1 2>&1").arg(shellQuote(file));
    VEK_LOG(LOG_INFO, QStringLiteral("Executing the command %1").arg(command));
    if (runSystemCommand(command, true) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("system call failed to execute %1 command").arg(command));
        return false;
    }
    QString text;
    if (!readTextFile(text, file)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to read contents from file %1").arg(file));
        return false;
    }
    const qint64 micros = text.simplified().toLongLong();
    bootTime = QDateTime::currentDateTime().addSecs(-(micros / 1000000));
    return micros > 999999;
}
