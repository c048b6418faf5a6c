#pragma once
// Files of the controller client library: file tests, capped whole-file and
// line readers, key=value lines, directory listing and temporary names.
#include "support/buffer.h"
#include "support/countedstring.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivsrv {

// Whole-file reads stop at this size; a larger file is not read at all.
const size_t kMaxWholeFileSize = 64u * 1024u * 1024u;

bool FileExists(const char *path);    // access(F_OK)
bool PathExists(const char *path);    // stat succeeds
bool IsRegularFile(const char *path);
bool IsDirectory(const char *path);

// A buffer with the mode its file is opened in. After a read, the data is
// the file's bytes followed by two zero bytes that the size does not count.
struct FileBuffer
{
    Buffer data;
    const char *mode = "rb"; // a read mode: "r" or "rb"
};

// Empties the buffer and reads the file; false when it cannot be opened or
// read, when it is larger than kMaxWholeFileSize, or for a mode that is not a
// read mode. On failure the buffer is empty.
bool ReadWholeFile(FileBuffer *buffer, const char *path);
// The same, appending; the limit applies to the total. On failure the buffer
// keeps what it held.
bool AppendWholeFile(FileBuffer *buffer, const char *path);

// Lines of a file read whole. The bytes are one allocation (the file plus a
// terminating zero) that the lines point into.
struct LineReader
{
    char *start = nullptr;
    char *end = nullptr;
    char *position = nullptr;
};

// False when the file cannot be opened or read or is too large.
bool LineReaderOpen(LineReader *reader, const char *path);
// The next line, without its LF or CR LF, or null at the end.
char *LineReaderNext(LineReader *reader);
// Wipes and frees the bytes (credential files pass through here) and zeroes
// the reader.
void LineReaderClose(LineReader *reader);

// Splits "  key  =  some value  " in place into "key" and "some value".
// False for an empty line or one without the separator.
bool SplitKeyValue(char *line, char **key, char **value, char separator = '=');

// Every entry of the pattern's directory ("." and ".." too) whose name
// matches the pattern's name part, case-insensitively, as directory part
// joined with the name, sorted by name. A missing directory gives none.
std::vector<CountedString> ListDirectory(const char *pattern);
CountedString FindFirstFile(const char *pattern);
void FreeTextList(std::vector<CountedString> *list);

// Creates an empty file of a new unpredictable name under /tmp and answers
// the name; "" when no such file can be made.
CountedString MakeTempFileName();

enum ReplaceResult : int {
    ReplaceDone = 0,
    ReplaceCannotCreate = 1, // no new file could be made beside the target
    ReplaceCannotWrite = 2,  // written short, not flushed or not renamed
};
// Replaces `path` as a whole: a new file of `mode` beside it, written,
// flushed and renamed over it. A link at `path` is replaced, never followed;
// on failure the old file is untouched and the new one removed.
int ReplaceFileContents(const char *path, const void *data, size_t length, unsigned mode);

} // namespace kivsrv
