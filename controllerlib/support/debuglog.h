#pragma once
// Debug log of the controller client library. It stays silent until someone
// calls DebugLogOpen; then the environment (<prefix>DEBUGLOG for the path,
// <prefix>DEBUGLEVEL for the level) decides what is written where.
#include <cstdarg>
#include <cstddef>

namespace kivsrv {

// Levels passed to DebugLogEnabled: the low 4 bits are the detail, bits 8..13
// the category.
enum DebugLevel : int {
    DebugLevelError = 2,
    DebugLevelWarning = 4,
    DebugLevelInfo = 8,
    DebugLevelTrace = 10,
};

bool DebugLogEnabled(int level);
void DebugLogPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
void DebugLogPrintV(const char *format, va_list args);
// Closes and resets, enables the log, takes each non-null argument, configures.
void DebugLogOpen(const char *prefix, const char *path, const char *title);
void DebugLogClose();
// One category's level (answering the old one), or with -1 all 64 (answering 0).
int DebugLogSetLevel(int category, int value);
void DebugLogRefresh();
// The hex dump lines of the data, offsets from 0 as "%04X: ".
void DebugLogHexDump(const void *data, size_t length);

// The defaults the log starts with and returns to at DebugLogClose.
extern const char *const kDebugLogDefaultPrefix; // "BREL"
extern const char *const kDebugLogDefaultPath;   // "/tmp/server.debug.log"
extern const char *const kDebugLogDefaultTitle;  // "Debug Log"

} // namespace kivsrv

// One line into the debug log when its level is enabled; the newline is added.
#define BREL_LOG(level, ...)                                                                                 \
    do {                                                                                                     \
        if (::kivsrv::DebugLogEnabled(level))                                                                \
            ::kivsrv::DebugLogLine(__VA_ARGS__);                                                             \
    } while (0)

namespace kivsrv {
void DebugLogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
}
