/*
 * Builds file and directory requests at fixed byte offsets, runs each one through
 * ExecuteBlackboxRequest and turns the reply into an int. Opening a file or directory yields a
 * handle, which the caller keeps and passes to the later read, seek, rewind and close calls.
 * Nothing is remembered here between calls. A request that does not execute gives -1, bad
 * arguments return what InvalidParameter gives, and several calls pass on the int at offset 8 of
 * the reply as it came.
 */
#include "healthlog/healthlog.h"

#include "commands/wire.h"
#include "healthlog/blackboxrequest.h"

#include <algorithm>
#include <cstring>

using namespace Blackbox;

namespace {

// Function codes for InitBlackboxRequest within GroupFiles. kOpenDir also decides how
// DirectoryRequest reads its reply.
const uint32_t kOpenFile = 1;
const uint32_t kCloseFile = 2;
const uint32_t kReadFile = 3;
const uint32_t kWriteFile = 4;
const uint32_t kSeekFile = 5;
const uint32_t kDeleteFile = 6;
const uint32_t kOpenDir = 7;
const uint32_t kReadDir = 8;
const uint32_t kCloseDir = 9;
const uint32_t kChangeDir = 10;
const uint32_t kFileSize = 11;
const uint32_t kRewindDir = 12;

// Directory names end at offset 55 of the request.
const size_t kDirNameWidth = 40;
const size_t kDirEntryName = 64;

// The offset is not checked here, so the length passed to ExecuteBlackboxRequest has to cover
// offset + 4.
int Field(const Reply &reply, size_t offset)
{
    return Wire::readLeI32(reply.bytes + offset);
}

// A request about a file handle (offset 20) or a directory handle (offset 80).
bool HandleRequest(uint32_t function, size_t handleOffset, uint32_t handle, Reply *reply, size_t needed)
{
    Request request;
    InitBlackboxRequest(&request, GroupFiles, function);
    // The handle is written after InitBlackboxRequest has set up the request. Callers choose
    // needed to cover the last field they read: 12 for the int at offset 8, or 8 when they read
    // none.
    writeLe32(request.bytes + handleOffset, handle);
    return ExecuteBlackboxRequest(&request, reply, needed);
}

// Shared by opening and changing directories, which differ only in the reply. Opening needs 84
// bytes because the handle is the int at 80; changing needs 8 and returns 0.
int DirectoryRequest(const char *operation, uint32_t function, const char *name)
{
    Request request;
    InitBlackboxRequest(&request, GroupFiles, function);
    if (!PutName(request.bytes + 16, kDirNameWidth, name))
        return InvalidParameter(operation);
    Reply reply;
    if (!ExecuteBlackboxRequest(&request, &reply, function == kOpenDir ? 84 : 8))
        return -1;
    return function == kOpenDir ? Field(reply, 80) : 0;
}

} // namespace

int OpenBlackboxFile(const char *name, const char *mode)
{
    Request request;
    InitBlackboxRequest(&request, GroupFiles, kOpenFile);
    // Mode is tested before it is dereferenced, and a name that PutName refuses for its 32-byte
    // field stops the call before anything is sent.
    if (!mode || !*mode || !PutName(request.bytes + 24, 32, name))
        return InvalidParameter("OpenBlackboxFile");
    Wire::PutText(request.bytes + 60, 8, mode);
    Reply reply;
    // A nonzero int at offset 8 means there is no handle to return, so it becomes -1 like a failed
    // request.
    if (!ExecuteBlackboxRequest(&request, &reply, 24) || Field(reply, 8) != 0)
        return -1;
    return Field(reply, 20);
}

int CloseBlackboxFile(uint32_t handle)
{
    Reply reply;
    if (!HandleRequest(kCloseFile, 20, handle, &reply, 12))
        return -1;
    return Field(reply, 8);
}

int ReadBlackboxFile(uint32_t handle, void *buffer, uint32_t length)
{
    if (!buffer && length > 0)
        return InvalidParameter("ReadBlackboxFile");
    // Longer reads are cut to BLACKBOX_MAX_FILE_IO, not refused. A caller wanting more has to
    // loop, using the returned count.
    const uint32_t wanted = std::min(length, BLACKBOX_MAX_FILE_IO);
    Request request;
    InitBlackboxRequest(&request, GroupFiles, kReadFile);
    writeLe32(request.bytes + 20, handle);
    writeLe32(request.bytes + 68, wanted);
    Reply reply;
    if (!ExecuteBlackboxRequest(&request, &reply, 20))
        return -1;
    // Never more than was asked for, nor more than the reply holds.
    const uint32_t count = readLe32(reply.bytes + 16);
    // The count is compared with wanted first, which protects the caller's buffer. The data starts
    // at 80, so a count of 100 needs a reply length, held in its first two bytes, of at least 180.
    if (count > wanted || 80 + count > readLe16(reply.bytes))
        return -1;
    if (count > 0)
        std::memcpy(buffer, reply.bytes + 80, count);
    return static_cast<int>(count);
}

int WriteBlackboxFile(uint32_t handle, const void *buffer, uint32_t length)
{
    if (!buffer && length > 0)
        return InvalidParameter("WriteBlackboxFile");
    // As with reads, one call sends at most BLACKBOX_MAX_FILE_IO bytes, so a larger buffer takes
    // several calls.
    const uint32_t count = std::min(length, BLACKBOX_MAX_FILE_IO);
    Request request;
    InitBlackboxRequest(&request, GroupFiles, kWriteFile);
    writeLe32(request.bytes + 20, handle);
    writeLe32(request.bytes + 68, count);
    if (count > 0)
        std::memcpy(request.bytes + 80, buffer, count);
    Reply reply;
    if (!ExecuteBlackboxRequest(&request, &reply, 20))
        return -1;
    // Returns the count from the reply, which need not equal the count sent; the caller compares
    // it with its own length.
    return static_cast<int>(readLe32(reply.bytes + 16));
}

int SeekBlackboxFile(uint32_t handle, int offset, uint32_t origin)
{
    if (origin > 2)
        return InvalidParameter("SeekBlackboxFile");
    Request request;
    InitBlackboxRequest(&request, GroupFiles, kSeekFile);
    writeLe32(request.bytes + 20, handle);
    // The cast keeps the bit pattern of a negative offset, so -1 goes out as FF FF FF FF.
    writeLe32(request.bytes + 72, static_cast<uint32_t>(offset));
    writeLe32(request.bytes + 76, origin);
    Reply reply;
    if (!ExecuteBlackboxRequest(&request, &reply, 12))
        return -1;
    return Field(reply, 8);
}

int DeleteBlackboxFile(const char *name)
{
    Request request;
    InitBlackboxRequest(&request, GroupFiles, kDeleteFile);
    if (!PutName(request.bytes + 24, 32, name))
        return InvalidParameter("DeleteBlackboxFile");
    Reply reply;
    if (!ExecuteBlackboxRequest(&request, &reply, 12))
        return -1;
    return Field(reply, 8);
}

int GetBlackboxFileSize(const char *name)
{
    Request request;
    InitBlackboxRequest(&request, GroupFiles, kFileSize);
    if (!PutName(request.bytes + 24, 32, name))
        return InvalidParameter("GetBlackboxFileSize");
    Reply reply;
    // The size is the int at offset 68, hence 72 bytes, and it is used only when the int at offset
    // 8 is zero.
    if (!ExecuteBlackboxRequest(&request, &reply, 72) || Field(reply, 8) != 0)
        return -1;
    return Field(reply, 68);
}

int OpenBlackboxDir(const char *name)
{
    return DirectoryRequest("OpenBlackboxDir", kOpenDir, name);
}

int ChangeBlackboxDir(const char *name)
{
    return DirectoryRequest("ChangeBlackboxDir", kChangeDir, name);
}

int ReadBlackboxDir(uint32_t handle, BLACKBOX_DIRENTRY *entry)
{
    if (!entry)
        return InvalidParameter("ReadBlackboxDir");
    Reply reply;
    // 88 bytes cover the int at 8 and the one at 84. The entry itself is longer and gets its own
    // length check below, so a reply without an entry can be shorter.
    if (!HandleRequest(kReadDir, 80, handle, &reply, 88))
        return -1;
    const int result = Field(reply, 8);
    if (result != 0)
        return result;
    // A zero at offset 84 is reported as -3, apart from the -1 of a failed request, and leaves the
    // entry untouched.
    if (readLe32(reply.bytes + 84) == 0)
        return -3;
    // The name occupies offsets 96 to 159, so the reply has to be at least 160 bytes long before
    // it is copied.
    if (readLe16(reply.bytes) < 96 + kDirEntryName)
        return -1;
    std::memset(entry, 0, sizeof *entry);
    entry->value1 = readLe32(reply.bytes + 88);
    entry->value2 = readLe32(reply.bytes + 92);
    // The 64 name bytes, NUL-terminated here whatever the length byte says.
    std::memcpy(entry->name, reply.bytes + 96, kDirEntryName);
    return 0;
}

int RewindBlackboxDir(uint32_t handle)
{
    Reply reply;
    return HandleRequest(kRewindDir, 80, handle, &reply, 8) ? 0 : -1;
}

int CloseBlackboxDir(uint32_t handle)
{
    Reply reply;
    return HandleRequest(kCloseDir, 80, handle, &reply, 8) ? 0 : -1;
}
