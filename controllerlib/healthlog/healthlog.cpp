/*
 * Builds health-log requests, sends them over one process-wide channel and returns the
 * controller's result. A public operation checks its arguments, fills a zeroed packet at fixed
 * offsets and passes it to ExecuteBlackboxRequest, mostly through a helper shared by similar
 * operations. The channel, its use count and the sequence number are shared state guarded by one
 * mutex. InitBlackboxLibrary must have opened the channel before a request can succeed, and it is
 * closed when the last user calls TerminateBlackboxLibrary.
 */
#include "healthlog/healthlog.h"

#include "channel/pask.h"
#include "commands/liblog.h"
#include "commands/wire.h"
#include "healthlog/blackboxrequest.h"

#include <cstring>
#include <mutex>

namespace Blackbox {

namespace {

std::recursive_mutex g_mutex;
int g_initCount = 0;
HCHANNEL g_channel = nullptr;
// Advanced once per request under the mutex. It wraps from 65535 to 0 and carries on across a
// closed and reopened channel.
uint16_t g_sequence = 0;

// Reply fields.
const size_t kResult = 8;
// Follows the 4-byte result; Register reads it for the new feeder's handle.
const size_t kHandle = 12;

int Result(const Reply &reply)
{
    return Wire::readLeI32(reply.bytes + kResult);
}

// The caller must hold g_mutex and have checked g_channel. Clearing the reply first keeps bytes of
// a failed attempt from being read as the answer to the repeat.
int Exchange(Request *request, Reply *reply)
{
    std::memset(reply->bytes, 0, sizeof reply->bytes);
    return PaskPacketExchange(g_channel, request->bytes, reply->bytes, ReplyBytes, 0);
}

// A plain request whose reply is only its result.
int ResultOf(Request *request)
{
    Reply reply;
    if (!ExecuteBlackboxRequest(request, &reply, kResult + 4))
        return -1;
    return Result(reply);
}

// The size is in bytes and must cover whole descriptors, 1 to 10 of them: 192 passes as two, 100
// is refused. With 960 bytes the list ends at offset 988, inside the packet.
bool ValidDescriptors(uint32_t handle, int size, const void *descriptors)
{
    return handle != 0 && size > 0 && size % static_cast<int>(BLACKBOX_DESCRIPTOR_SIZE) == 0 &&
           size <= static_cast<int>(BLACKBOX_MAX_DESCRIPTORS) && descriptors;
}

// The three public Describe operations share function 4 and differ in the kind: 1 for a class, 2
// for a code, 3 for a field.
int Describe(const char *operation, uint32_t kind, uint32_t handle, int size, const void *descriptors)
{
    if (!ValidDescriptors(handle, size, descriptors))
        return InvalidParameter(operation);
    Request request;
    InitBlackboxRequest(&request, GroupLog, 4);
    writeLe32(request.bytes + 16, handle);
    writeLe32(request.bytes + 20, kind);
    writeLe32(request.bytes + 24, static_cast<uint32_t>(size));
    std::memcpy(request.bytes + 28, descriptors, static_cast<size_t>(size));
    return ResultOf(&request);
}

// The data starts at offset 32, so the largest record, 976 bytes, ends exactly at the packet's
// 1008. An empty record may come with a null pointer. Operations without an instance or field pass
// 0 for them.
int Record(const char *operation, uint32_t function, uint32_t handle, int instance, int field, const void *data,
           uint32_t size)
{
    if (handle == 0 || size > BLACKBOX_MAX_RECORD || (!data && size > 0) || instance < 0 || field < 0)
        return InvalidParameter(operation);
    Request request;
    InitBlackboxRequest(&request, GroupLog, function);
    writeLe32(request.bytes + 16, handle);
    writeLe32(request.bytes + 20, size);
    writeLe32(request.bytes + 24, static_cast<uint32_t>(instance));
    writeLe32(request.bytes + 28, static_cast<uint32_t>(field));
    if (size > 0)
        std::memcpy(request.bytes + 32, data, size);
    return ResultOf(&request);
}

// The name takes bytes 16 to 47 and the numbers follow from 48. The handle is stored after any
// successful exchange, even if the controller's result reports an error, so callers must look at
// the result before using it.
int Register(const char *operation, const char *name, int classNumber, uint32_t flags, int recordSize, int count,
             uint32_t *handle)
{
    Request request;
    InitBlackboxRequest(&request, GroupLog, 1);
    if (!handle || classNumber < 1 || classNumber > 255 || recordSize <= 0 ||
        !PutName(request.bytes + 16, 32, name))
        return InvalidParameter(operation);
    writeLe32(request.bytes + 48, static_cast<uint32_t>(classNumber));
    writeLe32(request.bytes + 52, flags);
    writeLe32(request.bytes + 56, static_cast<uint32_t>(recordSize));
    writeLe32(request.bytes + 60, static_cast<uint32_t>(count));
    Reply reply;
    if (!ExecuteBlackboxRequest(&request, &reply, kHandle + 4))
        return -1;
    *handle = readLe32(reply.bytes + kHandle);
    return Result(reply);
}

} // namespace

// Zeroing the whole packet means that fields an operation does not write go out as 0. The
// operation's own fields start at offset 16, after group and function.
void InitBlackboxRequest(Request *request, uint32_t group, uint32_t function)
{
    std::memset(request->bytes, 0, sizeof request->bytes);
    Wire::PutHeader(request->bytes, static_cast<uint16_t>(RequestBytes), 0, 0, ServiceWord);
    writeLe32(request->bytes + 8, group);
    writeLe32(request->bytes + 12, function);
}

bool ExecuteBlackboxRequest(Request *request, Reply *reply, size_t replyNeeded)
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!g_channel) {
        BREL_LOG(kivsrv::DebugLevelError, "ExecuteBlackboxRequest: No channel");
        return false;
    }
    // The number is set under the lock, so numbering follows the order of sending. The repeat
    // after a reset sends the same packet with the same number.
    writeLe16(request->bytes + 2, ++g_sequence);
    int rc = Exchange(request, reply);
    if (rc != 0) {
        // Only a channel that asks for a reset gets the second attempt; other failures end the
        // request at once.
        if (!PaskNeedsReset(g_channel)) {
            BREL_LOG(kivsrv::DebugLevelError, "ExecuteBlackboxRequest: PaskPacketExchange failed (%d)", rc);
            return false;
        }
        BREL_LOG(kivsrv::DebugLevelInfo, "ExecuteBlackboxRequest: Attempting to reset channel");
        rc = PaskReset(g_channel, 0);
        if (rc != 0) {
            BREL_LOG(kivsrv::DebugLevelError, "ExecuteBlackboxRequest: PaskReset failed (%d)", rc);
            return false;
        }
        rc = Exchange(request, reply);
        if (rc != 0) {
            BREL_LOG(kivsrv::DebugLevelError, "ExecuteBlackboxRequest: PaskPacketExchange failed again (%d)", rc);
            return false;
        }
        BREL_LOG(kivsrv::DebugLevelInfo, "ExecuteBlackboxRequest: PaskPacketExchange worked after reset");
    }
    // A reply shorter than the fields the caller reads carries no answer.
    if (readLe16(reply->bytes) < replyNeeded) {
        BREL_LOG(kivsrv::DebugLevelError, "ExecuteBlackboxRequest: Short reply (%u bytes)", readLe16(reply->bytes));
        return false;
    }
    return true;
}

int InvalidParameter(const char *operation)
{
    BREL_LOG(kivsrv::DebugLevelError, "%s: Invalid parameter", operation);
    return -1;
}

bool PutName(uint8_t *field, size_t width, const char *name)
{
    if (!name || !*name)
        return false;
    Wire::PutText(field, width, name);
    return true;
}

} // namespace Blackbox

using namespace Blackbox;

bool InitBlackboxLibrary()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The call is counted even when PaskCreate fails, so it still needs its matching
    // TerminateBlackboxLibrary. Creation is tried only when the count leaves 0; until it returns
    // there, further calls just report the same missing channel.
    if (g_initCount++ == 0) {
        g_channel = nullptr;
        const int rc = PaskCreate(&g_channel, 0);
        if (rc != 0) {
            BREL_LOG(kivsrv::DebugLevelError, "InitBlackboxLibrary: PaskCreate failed (%d)", rc);
            g_channel = nullptr;
        }
    }
    return g_channel != nullptr;
}

void TerminateBlackboxLibrary()
{
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (g_initCount <= 0) {
        g_initCount = 0;
        BREL_LOG(kivsrv::DebugLevelError, "TerminateBlackboxLibrary: Not initialized");
        return;
    }
    // Other users remain, so the channel stays open for them.
    if (--g_initCount > 0)
        return;
    if (g_channel) {
        PaskClose(g_channel);
        g_channel = nullptr;
        BREL_LOG(kivsrv::DebugLevelInfo, "TerminateBlackboxLibrary: Channel closed");
    }
}

int AllocateBlackboxClass(const char *className)
{
    Request request;
    InitBlackboxRequest(&request, GroupLog, 13);
    // The name sits at offset 20 here, not 16 as in Register; bytes 16 to 19 stay 0.
    if (!PutName(request.bytes + 20, 32, className))
        return InvalidParameter("AllocateBlackboxClass");
    return ResultOf(&request);
}

int RegisterBlackboxFeeder(const char *feederName, int classNumber, uint32_t flags, int recordSize,
                           uint32_t *handle)
{
    // The array flag is refused because this path sends a count of 0; array feeders go through
    // RegisterBlackboxArrayFeeder, which sets the flag itself.
    if (flags & BLACKBOX_ARRAY_FEEDER)
        return InvalidParameter("RegisterBlackboxFeeder");
    return Register("RegisterBlackboxFeeder", feederName, classNumber, flags, recordSize, 0, handle);
}

int RegisterBlackboxArrayFeeder(const char *feederName, int classNumber, uint32_t flags, int recordSize,
                                int count, uint32_t *handle)
{
    if (count < 1)
        return InvalidParameter("RegisterBlackboxArrayFeeder");
    return Register("RegisterBlackboxArrayFeeder", feederName, classNumber, flags | BLACKBOX_ARRAY_FEEDER,
                    recordSize, count, handle);
}

int UnregisterBlackboxFeeder(uint32_t handle)
{
    if (handle == 0)
        return InvalidParameter("UnregisterBlackboxFeeder");
    Request request;
    InitBlackboxRequest(&request, GroupLog, 2);
    writeLe32(request.bytes + 16, handle);
    return ResultOf(&request);
}

int SetBlackboxFeederCode(uint32_t handle, uint32_t code)
{
    if (handle == 0 || code > 255)
        return InvalidParameter("SetBlackboxFeederCode");
    Request request;
    InitBlackboxRequest(&request, GroupLog, 3);
    writeLe32(request.bytes + 16, handle);
    // Offset 20 holds a constant 2 and the code goes to 28; the four bytes between them stay 0.
    writeLe32(request.bytes + 20, 2);
    writeLe32(request.bytes + 28, code);
    return ResultOf(&request);
}

int DescribeBlackboxClass(uint32_t handle, int size, const void *descriptors)
{
    return Describe("DescribeBlackboxClass", 1, handle, size, descriptors);
}

int DescribeBlackboxCode(uint32_t handle, int size, const void *descriptors)
{
    return Describe("DescribeBlackboxCode", 2, handle, size, descriptors);
}

int DescribeBlackboxField(uint32_t handle, int size, const void *descriptors)
{
    return Describe("DescribeBlackboxField", 3, handle, size, descriptors);
}

int SetBlackboxFilter(uint32_t handle, uint32_t filterType, int count, const uint32_t *values)
{
    // At most 245 values fit: 28 + 4 * 245 is 1008, the whole packet. A count of 0 is allowed,
    // with or without a pointer, and sends an empty list.
    if (handle == 0 || count < 0 || count > static_cast<int>(BLACKBOX_MAX_FILTER_VALUES) || (count > 0 && !values))
        return InvalidParameter("SetBlackboxFilter");
    Request request;
    InitBlackboxRequest(&request, GroupLog, 5);
    writeLe32(request.bytes + 16, handle);
    writeLe32(request.bytes + 20, filterType);
    writeLe32(request.bytes + 24, static_cast<uint32_t>(count));
    for (int i = 0; i < count; ++i)
        writeLe32(request.bytes + 28 + 4 * i, values[i]);
    return ResultOf(&request);
}

int LogBlackboxData(uint32_t handle, const void *data, uint32_t size)
{
    return Record("LogBlackboxData", 6, handle, 0, 0, data, size);
}

int LogBlackboxText(uint32_t handle, const char *text)
{
    if (!text)
        return InvalidParameter("LogBlackboxText");
    const size_t length = std::strlen(text);
    // The terminating NUL is sent too, so the longest text is 975 characters, making a record of
    // 976 bytes. Checking before the cast keeps a very long text from being cut to a small 32-bit
    // size.
    if (length >= BLACKBOX_MAX_RECORD)
        return InvalidParameter("LogBlackboxText");
    return Record("LogBlackboxText", 6, handle, 0, 0, text, static_cast<uint32_t>(length + 1));
}

int LogBlackboxDataArray(uint32_t handle, const void *data, uint32_t size)
{
    // Takes the same arguments as LogBlackboxData; the function number, 7 instead of 6, is what
    // tells the controller them apart.
    return Record("LogBlackboxDataArray", 7, handle, 0, 0, data, size);
}

int LogBlackboxDataInstanceField(uint32_t handle, int instance, int field, const void *data, uint32_t size)
{
    return Record("LogBlackboxDataInstanceField", 8, handle, instance, field, data, size);
}

int LogBlackboxDataInstance(uint32_t handle, int instance, const void *data, uint32_t size)
{
    // The field goes out as 0, but function 9 keeps this distinct from function 8 called with
    // field 0.
    return Record("LogBlackboxDataInstance", 9, handle, instance, 0, data, size);
}

int LogBlackboxDataStatic(uint32_t handle, const void *data, uint32_t size)
{
    return Record("LogBlackboxDataStatic", 11, handle, 0, 0, data, size);
}
