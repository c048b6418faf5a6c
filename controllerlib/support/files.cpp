// File tests, capped whole-file and line readers, key=value lines, listing
// and temporary names.
#include "support/files.h"

#include "support/debuglog.h"
#include "support/memory.h"
#include "support/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kivsrv {
namespace {

// Growth step for files whose size is not known in advance (procfs, pipes).
const size_t kReadStep = 64 * 1024;

// Accepts modes such as "r" and "rb", but not "r+" or "w".
bool isReadMode(const char *mode)
{
    return mode && mode[0] == 'r' && !std::strchr(mode, '+');
}

bool isSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads the file at `path` after the first `keep` bytes of the buffer. On
// failure the buffer holds its first `keep` bytes again and nothing of the
// file is left in it.
bool readFileAfter(FileBuffer *buffer, const char *path, size_t keep)
{
    if (!buffer || !path || !isReadMode(buffer->mode))
        return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // A directory can be opened for reading, but reading from it fails, so it is turned away here.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // The limit covers kept and new bytes together. The min keeps the subtraction from wrapping
    // when keep is already above the limit, which leaves a room of 0.
    const size_t room = kMaxWholeFileSize - std::min(keep, kMaxWholeFileSize);
    // A regular file reports its size: one too large is refused unread.
    size_t expected = kReadStep;
    if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > room) {
            ::close(fd);
            return false;
        }
        expected = static_cast<size_t>(st.st_size);
    }
    Buffer *data = &buffer->data;
    // Two of the three extra bytes are for the closing zeros. A 100-byte file gets 103 bytes: the
    // first read may take 101 and gets 100, and the second asks for 1 and meets the end without
    // another allocation.
    BufferReserve(data, keep + expected + 3, true); // one more for the end-of-file probe
    size_t total = 0;
    bool ok = true;
    for (;;) {
        // Room for one byte past the limit, so a file that keeps growing (or
        // has no size) is refused once it passes it.
        if (keep + total + 2 >= data->capacity)
            BufferReserve(data, keep + total + std::min(kReadStep, room + 1 - total) + 2, true);
        // Stays above 0, because the growth step above leaves at least one free byte and total is
        // at most room here. A request for 0 bytes would return 0 and pass for the end of the
        // file.
        const size_t want = std::min(data->capacity - keep - total - 2, room + 1 - total);
        const ssize_t n = ::read(fd, data->data + keep + total, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        total += static_cast<size_t>(n);
        // The one byte read past the limit shows that the file is too large.
        if (total > room) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) {
        ZeroMemory(data->data + keep, total);
        total = 0;
    }
    data->size = keep + total;
    // Both zeros lie behind size and are not counted in it. They let the content be used as C
    // text, and LineReaderNext relies on them for a last line without a newline.
    data->data[data->size] = 0;
    data->data[data->size + 1] = 0;
    return ok;
}

} // namespace

bool FileExists(const char *path)
{
    // access judges by the real user, while the stat used in PathExists goes by the effective one.
    // Both follow links, so a dangling link counts as absent.
    return path && ::access(path, F_OK) == 0;
}

bool PathExists(const char *path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0;
}

bool IsRegularFile(const char *path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const char *path)
{
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWholeFile(FileBuffer *buffer, const char *path)
{
    if (!buffer)
        return false;
    // The old content goes first, so it is lost even when the read then fails.
    BufferFree(&buffer->data);
    const bool ok = readFileAfter(buffer, path, 0);
    if (!ok)
        BufferFree(&buffer->data);
    return ok;
}

bool AppendWholeFile(FileBuffer *buffer, const char *path)
{
    if (!buffer)
        return false;
    BufferMakeOwned(&buffer->data);
    // Passing the present size as keep makes a failed read leave the earlier content in place.
    return readFileAfter(buffer, path, buffer->data.size);
}

bool LineReaderOpen(LineReader *reader, const char *path)
{
    if (!reader)
        return false;
    *reader = LineReader();
    FileBuffer file;
    if (!ReadWholeFile(&file, path))
        return false;
    // The reader takes the buffer's storage over.
    reader->start = reinterpret_cast<char *>(file.data.data);
    reader->end = reader->start + file.data.size;
    reader->position = reader->start;
    // Without this, the destructor of file would free the block the reader now points into.
    BufferInit(&file.data);
    return true;
}

// Cuts lines in place and answers pointers into the reader's storage, valid until LineReaderClose.
// The text "a\n\nb\n" yields "a", an empty line and "b", then null: a final newline does not start
// another line.
char *LineReaderNext(LineReader *reader)
{
    if (!reader || !reader->position || reader->position >= reader->end)
        return nullptr;
    char *line = reader->position;
    char *stop = static_cast<char *>(std::memchr(line, '\n', static_cast<size_t>(reader->end - line)));
    if (stop) {
        *stop = 0;
        reader->position = stop + 1;
    } else {
        stop = reader->end;
        reader->position = reader->end;
    }
    // Drops every carriage return at the end of the line, so "abc\r\r" becomes "abc"; the bound
    // stops a line made only of them at its start.
    while (stop > line && stop[-1] == '\r')
        *--stop = 0;
    return line;
}

void LineReaderClose(LineReader *reader)
{
    if (!reader)
        return;
    if (reader->start) {
        // The content is cleared before the block is freed, so it does not linger in released
        // memory.
        ZeroMemory(reader->start, static_cast<size_t>(reader->end - reader->start));
        MemFree(reader->start);
    }
    *reader = LineReader();
}

// Splits at the first separator and trims both sides in place, so key and value point into line: "
// name = a=b " gives "name" and "a=b". An empty key or value is accepted. On false, neither the
// line nor the outputs have been changed.
bool SplitKeyValue(char *line, char **key, char **value, char separator)
{
    if (!line || !key || !value)
        return false;
    char *p = line;
    while (isSpace(*p))
        ++p;
    if (!*p)
        return false;
    char *sep = std::strchr(p, separator);
    // strchr finds the terminator when asked for 0, and the value would then start behind the end
    // of the text.
    if (!sep || separator == 0)
        return false;
    char *keyEnd = sep;
    while (keyEnd > p && isSpace(keyEnd[-1]))
        --keyEnd;
    char *v = sep + 1;
    *keyEnd = 0;
    *sep = 0;
    while (isSpace(*v))
        ++v;
    char *valueEnd = v + std::strlen(v);
    while (valueEnd > v && isSpace(valueEnd[-1]))
        --valueEnd;
    *valueEnd = 0;
    *key = p;
    *value = v;
    return true;
}

// Wildcards count only in the last part of the pattern, since the directory part is opened as it
// stands. A null pattern or a directory that cannot be opened gives an empty list.
std::vector<CountedString> ListDirectory(const char *pattern)
{
    std::vector<CountedString> list;
    if (!pattern)
        return list;
    CountedString directory;
    CountedString name;
    SplitPath(CountedString(pattern), &directory, &name);
    DIR *dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (!dir)
        return list;
    std::vector<CountedString> names;
    while (const struct dirent *entry = ::readdir(dir)) {
        // Matching ignores case, and without FNM_PERIOD a "*" also matches names that begin with a
        // dot.
        if (::fnmatch(name.c_str(), entry->d_name, FNM_CASEFOLD) == 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting by byte value makes the result repeatable, with "B"
    // before "a", and FindFirstFile depends on it.
    std::sort(names.begin(), names.end(),
              [](const CountedString &a, const CountedString &b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    for (const CountedString &entry : names)
        list.push_back(JoinPath(directory.c_str(), entry.c_str()));
    return list;
}

CountedString FindFirstFile(const char *pattern)
{
    std::vector<CountedString> list = ListDirectory(pattern);
    return list.empty() ? CountedString() : list.front();
}

void FreeTextList(std::vector<CountedString> *list)
{
    if (list) {
        // clear alone would keep the vector's own storage.
        list->clear();
        list->shrink_to_fit();
    }
}

CountedString MakeTempFileName()
{
    // Must be a writable array, because mkostemp puts the chosen name over the X characters. The
    // empty file it creates stays behind to hold the name, and removing it is up to the caller.
    char name[] = "/tmp/brelXXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0) {
        // A made-up name instead would be predictable in a world-writable
        // directory; the caller gets nothing.
        BREL_LOG(DebugLevelError, "MakeTempFileName: mkstemp failed: %s", std::strerror(errno));
        return CountedString();
    }
    ::close(fd);
    return CountedString(name);
}

// Writes a temporary file beside the target and renames it over the path, so readers find either
// the old content or the complete new one. On failure the old file stays as it was. If path is a
// link, the link itself is replaced.
int ReplaceFileContents(const char *path, const void *data, size_t length, unsigned mode)
{
    if (!path || !*path)
        return ReplaceCannotCreate;
    std::string temp(path);
    // The same directory means the same file system, which rename requires.
    temp += ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return ReplaceCannotCreate;
    // mkostemp gives 0600; a wider mode is set before any byte is written.
    bool ok = (mode & 07777) == 0600 || ::fchmod(fd, mode & 07777) == 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = ok ? length : 0;
    while (ok && left) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure, since retrying it could loop forever. A short write
        // just continues with the rest.
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= size_t(n);
    }
    // The data must reach the disk before the rename, or a system crash could leave the name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return ReplaceCannotWrite;
    }
    return ReplaceDone;
}

} // namespace kivsrv
