/*
 * Writes time-stamped records to one process-wide log file, with its settings held in g_log under
 * a recursive mutex. DebugLogOpen is the only place that enables the log; configure then applies
 * the environment, which can replace the path, set the levels or switch the log off again. The
 * file itself is opened by the first record written, not by DebugLogOpen. DebugLogEnabled does the
 * level test, and the print functions look only at the enabled flag, so a caller that wants
 * filtering has to ask first, as BREL_LOG does.
 */
#include "support/debuglog.h"

#include "support/countedstring.h"
#include "support/libclock.h"
#include "support/texts.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivsrv {

const char *const kDebugLogDefaultPrefix = "BREL";
const char *const kDebugLogDefaultPath = "/tmp/server.debug.log";
const char *const kDebugLogDefaultTitle = "Debug Log";

namespace {

struct DebugLogState
{
    std::string prefix = kDebugLogDefaultPrefix;
    std::string path = kDebugLogDefaultPath;
    std::string title = kDebugLogDefaultTitle;
    bool enabled = false;
    bool needsConfiguring = true;
    FILE *file = nullptr;
    std::string pathCopy;
    // One detail limit per category, each from 0 to 15.
    unsigned char levels[64] = {};
};

// The state is process-wide; the mutex only keeps two writers from opening
// the file twice or tearing the state, records may still interleave.
std::recursive_mutex g_mutex;
DebugLogState g_log;

bool isNullDevice(const char *value)
{
    for (const char *name : {"none", "nul", "null", "/dev/null"})
        if (::strcasecmp(value, name) == 0)
            return true;
    return false;
}

int levelFromText(const char *value)
{
    if (!value)
        return 15;
    // configure keeps only the low four bits of the number, so "20" acts as 4.
    if (std::isdigit(static_cast<unsigned char>(value[0])))
        return std::atoi(value);
    switch (std::toupper(static_cast<unsigned char>(value[0]))) {
    case 'E':
        return 2;
    case 'W':
        return 4;
    case 'T':
        return 6;
    case 'I':
        return 8;
    case 'S':
        return 10;
    default:
        return 15;
    }
}

void configure()
{
    // The variable names are built from the prefix, so a new prefix must be in place before this
    // runs. The environment wins over a path given to DebugLogOpen.
    g_log.needsConfiguring = false;
    const std::string pathVar = g_log.prefix + "DEBUGLOG";
    if (const char *value = std::getenv(pathVar.c_str())) {
        if (isNullDevice(value)) {
            g_log.path.clear();
            g_log.enabled = false;
        } else {
            g_log.path = value;
        }
    }
    g_log.pathCopy = g_log.path;
    const std::string levelVar = g_log.prefix + "DEBUGLEVEL";
    const int level = levelFromText(std::getenv(levelVar.c_str())) & 15;
    std::memset(g_log.levels, level, sizeof g_log.levels);
}

void configureIfNeeded()
{
    if (g_log.needsConfiguring)
        configure();
}

// The log lies in /tmp by default, so the open never follows a link and
// accepts only a regular file of this process's own user; a new file is
// readable by that user alone.
FILE *openLogFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // The checks use the open descriptor and not the path, so they apply to the very file that
    // will be written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = EPERM;
        return nullptr;
    }
    FILE *f = ::fdopen(fd, "a");
    // Without a stream nothing else would close the descriptor.
    if (!f)
        ::close(fd);
    return f;
}

void writeBanner(FILE *f)
{
    const std::string rule(79, '-');
    struct timespec now;
    LibWallTime(&now);
    const time_t seconds = now.tv_sec;
    // ctime_r ends its text with a newline, so the format below adds none after it; the initial
    // value stands in if the call fails. The banner shows local time, while records carry UTC.
    char when[64] = "\n";
    ::ctime_r(&seconds, when);
    std::fprintf(f, "%s\n\n\t\t%s\n\n\t\t%s%s\n", rule.c_str(), g_log.title.c_str(), when, rule.c_str());
}

void writeRecord(const char *format, va_list args)
{
    char message[1024];
    size_t used = 0;
    // Marks the record with its prefix only when a non-default prefix writes to the default path,
    // where logs of several prefixes can meet.
    if (g_log.prefix != kDebugLogDefaultPrefix && g_log.path == kDebugLogDefaultPath) {
        const int n = std::snprintf(message, sizeof message, "<%s> ", g_log.prefix.c_str());
        // snprintf answers the length it wanted, which may exceed the array, so used is capped at
        // 1023 to keep the next write in bounds.
        used = n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof message - 1);
    }
    std::vsnprintf(message + used, sizeof message - used, format, args);

    if (!g_log.file && !g_log.path.empty()) {
        g_log.file = openLogFile(g_log.path);
        if (g_log.file) {
            writeBanner(g_log.file);
        } else {
            std::fprintf(stderr, "Failed to open log file: %s\n", g_log.path.c_str());
            // With the path cleared, later records neither retry the open nor repeat the message;
            // they are dropped until the log is reopened.
            g_log.path.clear();
        }
    }
    if (!g_log.file)
        return;
    struct timespec now;
    LibWallTime(&now);
    struct tm utc;
    const time_t seconds = now.tv_sec;
    ::gmtime_r(&seconds, &utc);
    std::fprintf(g_log.file, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(now.tv_nsec / 1000000), message);
    // Flushing each record hands it to the system at once, so it survives a later crash of the
    // process.
    std::fflush(g_log.file);
}

} // namespace

bool DebugLogEnabled(int level)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    configureIfNeeded();
    if (!g_log.enabled)
        return false;
    // Level 0x308 is detail 8 in category 3, and it passes when levels[3] is 8 or more.
    return (level & 15) <= g_log.levels[(level >> 8) & 63];
}

void DebugLogPrintV(const char *format, va_list args)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    configureIfNeeded();
    if (g_log.enabled)
        writeRecord(format, args);
}

void DebugLogPrint(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    DebugLogPrintV(format, args);
    va_end(args);
}

void DebugLogLine(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    // Formats at most 1022 characters, which leaves room for the newline and the terminator.
    std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    std::strcat(line, "\n");
    // The finished text goes in as an argument, so percent signs in it are not read as format
    // directives again.
    DebugLogPrint("%s", line);
}

void DebugLogClose()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_log.file) {
        std::fputc('\n', g_log.file);
        std::fclose(g_log.file);
    }
    g_log.file = nullptr;
    g_log.enabled = false;
    g_log.prefix = kDebugLogDefaultPrefix;
    g_log.path = kDebugLogDefaultPath;
    g_log.title = kDebugLogDefaultTitle;
    // The next call reads the environment again, which also overwrites levels set through
    // DebugLogSetLevel.
    g_log.needsConfiguring = true;
}

void DebugLogOpen(const char *prefix, const char *path, const char *title)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // Takes the mutex a second time, which is why it is recursive. Closing comes first because it
    // resets the very fields filled in below.
    DebugLogClose();
    g_log.enabled = true;
    if (prefix)
        g_log.prefix = prefix;
    if (path)
        g_log.path = path;
    if (title)
        g_log.title = title;
    configure();
}

int DebugLogSetLevel(int category, int value)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // A configuration still pending would later overwrite the level set here, so it is done first.
    configureIfNeeded();
    if (category == -1) {
        std::memset(g_log.levels, value & 15, sizeof g_log.levels);
        return 0;
    }
    unsigned char &slot = g_log.levels[category & 63];
    const int old = slot;
    slot = static_cast<unsigned char>(value & 15);
    return old;
}

void DebugLogRefresh()
{
    // Does nothing once the log is configured; the environment is not read a second time.
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    configureIfNeeded();
}

void DebugLogHexDump(const void *data, size_t length)
{
    // The lines are built even when the log is silent, and the lock is taken for each line
    // separately.
    for (const CountedString &line : HexDumpLines(data, length, 0, "%04X: "))
        DebugLogPrint("%s\n", line.c_str());
}

} // namespace kivsrv
