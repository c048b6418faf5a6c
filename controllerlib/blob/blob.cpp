/*
 * Carries out the operations on single BLOB objects as request and reply packets on a holder's
 * channel. An operation checks its names, has Prepare lay out the common fields, adds its own
 * behind them and lets Run execute the command and turn a failure into a result value. Write and
 * Read move data in pieces of at most MaxPiece bytes, and Read first calls GetInfo for the length.
 * ProtocolFailure handles replies that arrive but cannot be accepted.
 */
#include "blob/blob.h"

#include "commands/liblog.h"
#include "commands/wire.h"

#include <algorithm>
#include <cstring>

namespace Aro {
namespace BLOB {

namespace {

// Request fields.
const size_t kOperation = 8;
// The fields lie back to back: 16 bytes of namespace from 12 reach 28, and 32 bytes of key reach
// 60, where the fields that differ by operation begin.
const size_t kNamespace = 12;
const size_t kKey = 28;
const size_t kFields = 60;
const size_t kEtagBytes = 64;
// Reply fields.
const size_t kReplyValue = 12;
const size_t kReplyData = 16;

// Three empty pieces in a row mean the controller will not move on.
const int kEmptyPieceLimit = 3;

bool ValidNames(PaskChannel *holder, const char *nameSpace, const char *key)
{
    return holder && nameSpace && *nameSpace && key && *key;
}

const char *Shown(const char *text)
{
    return text ? text : "";
}

// Clears the body first, so it must run before an operation writes its own fields; a later call
// would wipe them.
void Prepare(Rond::CMD::BLOB &command, uint8_t operation, const char *nameSpace, const char *key)
{
    command.ClearRequestBody();
    uint8_t *request = command.Request();
    request[kOperation] = operation;
    Wire::PutText(request + kNamespace, 16, nameSpace);
    Wire::PutText(request + kKey, 32, key);
}

uint32_t Run(Rond::CMD::BLOB &command, const char *operation)
{
    if (command.Execute())
        return ResultSuccess;
    LogCommandFailure(operation, command);
    return MapResult(command);
}

// A failure found after the exchange: the reply broke the protocol.
uint32_t ProtocolFailure(Rond::COMMAND &command, const char *operation, uint32_t status)
{
    // The exchange itself raised no failure, so the status is set by hand on both the command and
    // the holder, where callers look after a 65535.
    command.SetStatus(status);
    command.Holder()->SetLastStatus(status);
    LogCommandFailure(operation, command);
    return ResultChannelFailure;
}

void CopyMetadata(const uint8_t *block, METADATA *metadata)
{
    std::memcpy(metadata, block, sizeof *metadata);
    // The text comes from the controller and may fill a field to its last byte, so a terminator is
    // forced into each of the five.
    metadata->contentType[sizeof metadata->contentType - 1] = '\0';
    metadata->contentEncoding[sizeof metadata->contentEncoding - 1] = '\0';
    metadata->etag[sizeof metadata->etag - 1] = '\0';
    metadata->creator[sizeof metadata->creator - 1] = '\0';
    metadata->trailing[sizeof metadata->trailing - 1] = '\0';
}

uint32_t EtagOnly(PaskChannel *holder, uint8_t operation, const char *name, const char *nameSpace,
                  const char *key, const char *ifMatch)
{
    if (!ValidNames(holder, nameSpace, key))
        return ResultInvalidArgument;
    BREL_LOG(kivsrv::DebugLevelInfo, "%s: %s:%s (ifMatch = \"%s\")", name, nameSpace, key, Shown(ifMatch));
    Rond::CMD::BLOB command(holder);
    Prepare(command, operation, nameSpace, key);
    Wire::PutText(command.Request() + kFields, kEtagBytes, ifMatch);
    return Run(command, name);
}

} // namespace

void DefaultMetadata(METADATA *metadata)
{
    // Zeroing first gives the reserved bytes and the tails behind the short strings a fixed value;
    // Create sends the block whole.
    std::memset(metadata, 0, sizeof *metadata);
    metadata->first = 2;
    std::strcpy(metadata->contentType, "application/json");
    std::strcpy(metadata->contentEncoding, "identity");
    std::strcpy(metadata->etag, "00000000");
    std::strcpy(metadata->creator, "dodediver");
    std::strcpy(metadata->trailing, "none");
}

// Codes 100 and 101 are special cases, 200 and above drop the base, and the rest pass through: 204
// gives 4, while 150 stays 150.
uint32_t MapControllerStatus(uint32_t controllerStatus)
{
    if (controllerStatus == 100)
        return 1;
    if (controllerStatus == 101)
        return 6;
    if (controllerStatus >= 200)
        return controllerStatus - 200;
    return controllerStatus;
}

uint32_t MapResult(const Rond::COMMAND &command)
{
    if (command.Status() != 0)
        return ResultChannelFailure;
    return MapControllerStatus(command.ControllerStatus());
}

uint32_t Create(PaskChannel *holder, const char *nameSpace, const char *key, const METADATA *metadata,
                const char *ifNoneMatch)
{
    if (!ValidNames(holder, nameSpace, key))
        return ResultInvalidArgument;
    BREL_LOG(kivsrv::DebugLevelInfo, "Aro::BLOB::Create: %s:%s (ifNoneMatch = \"%s\")", nameSpace, key, Shown(ifNoneMatch));
    Rond::CMD::BLOB command(holder);
    Prepare(command, OpCreate, nameSpace, key);
    METADATA block;
    if (metadata)
        block = *metadata;
    else
        DefaultMetadata(&block);
    std::memcpy(command.Request() + kFields, &block, sizeof block);
    Wire::PutText(command.Request() + kFields + sizeof block, kEtagBytes, ifNoneMatch);
    return Run(command, "Aro::BLOB::Create");
}

uint32_t Write(PaskChannel *holder, const char *nameSpace, const char *key, const void *data, uint32_t length,
               const char *ifMatch, const char *newEtag)
{
    // Null data is accepted with length 0; the loop then sends nothing and the result is success.
    if (!ValidNames(holder, nameSpace, key) || (!data && length > 0))
        return ResultInvalidArgument;
    BREL_LOG(kivsrv::DebugLevelInfo, "Aro::BLOB::Write: %s:%s (%lu bytes, ifMatch = \"%s\")", nameSpace, key,
            static_cast<unsigned long>(length), Shown(ifMatch));
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t offset = 0; offset < length;) {
        // For 10000 bytes the pieces are 3820, 3820 and 2360, at offsets 0, 3820 and 7640.
        const uint32_t piece = std::min(MaxPiece, length - offset);
        Rond::CMD::BLOB command(holder);
        Prepare(command, OpWrite, nameSpace, key);
        uint8_t *request = command.Request();
        // The tag ends at 124, offset and piece length take four bytes each, and the new tag runs
        // from 132 to 196, where the data starts. The same ifMatch goes with each piece.
        Wire::PutText(request + 60, kEtagBytes, ifMatch);
        writeLe32(request + 124, offset);
        writeLe32(request + 128, piece);
        // Without a new tag the field gets 63 bytes of 0xFF, not an empty text, and its last byte
        // stays as Prepare left it.
        if (newEtag)
            Wire::PutText(request + 132, kEtagBytes, newEtag);
        else
            std::memset(request + 132, 0xFF, kEtagBytes - 1);
        std::memcpy(request + 196, bytes + offset, piece);
        const uint32_t result = Run(command, "Aro::BLOB::Write");
        // Stops at the first failure; pieces sent before it are not taken back.
        if (result != ResultSuccess)
            return result;
        offset += piece;
    }
    return ResultSuccess;
}

uint32_t GetInfo(PaskChannel *holder, const char *nameSpace, const char *key, METADATA *metadata,
                 uint32_t *length)
{
    if (!ValidNames(holder, nameSpace, key))
        return ResultInvalidArgument;
    BREL_LOG(kivsrv::DebugLevelInfo, "Aro::BLOB::GetInfo: %s:%s", nameSpace, key);
    Rond::CMD::BLOB command(holder);
    if (!metadata && !length) {
        // Nothing to hand back: refused inside the command, before any exchange.
        command.SetStatus(22);
        holder->SetLastStatus(22);
        LogCommandFailure("Aro::BLOB::GetInfo", command);
        return ResultChannelFailure;
    }
    Prepare(command, OpGetInfo, nameSpace, key);
    // The reads below reach byte 384 (16 + 368), so a reply that long is demanded.
    command.SetRequiredReplyLength(kReplyData + sizeof(METADATA));
    const uint32_t result = Run(command, "Aro::BLOB::GetInfo");
    if (result != ResultSuccess)
        return result;
    // Both outputs are written after success alone, so a failure leaves the caller's values as
    // they were.
    if (length)
        *length = readLe32(command.Reply() + kReplyValue);
    if (metadata)
        CopyMetadata(command.Reply() + kReplyData, metadata);
    return ResultSuccess;
}

uint32_t Read(PaskChannel *holder, const char *nameSpace, const char *key, kivsrv::Buffer *out, METADATA *metadata,
              const char *ifMatch)
{
    if (!ValidNames(holder, nameSpace, key) || !out)
        return ResultInvalidArgument;
    BREL_LOG(kivsrv::DebugLevelInfo, "Aro::BLOB::Read: %s:%s (ifMatch = \"%s\")", nameSpace, key, Shown(ifMatch));
    uint32_t length = 0;
    // Fills the metadata before any data is read, so it may be set even when a later piece fails.
    uint32_t result = GetInfo(holder, nameSpace, key, metadata, &length);
    if (result != ResultSuccess)
        return result;
    // Checked before the buffer is resized, so a refused object leaves `out` as it was. The new
    // command is not executed; it carries the status into the log.
    if (length > MaxObjectLength) {
        Rond::CMD::BLOB refused(holder);
        return ProtocolFailure(refused, "Aro::BLOB::Read", 22);
    }
    kivsrv::BufferResize(out, 0, true);
    if (length == 0)
        return ResultSuccess;
    kivsrv::BufferResize(out, length, true);
    // If a later piece fails, `out` keeps its full length, with zeros where nothing arrived.
    std::memset(out->data, 0, length);

    int emptyPieces = 0;
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t wanted = std::min(MaxPiece, length - offset);
        Rond::CMD::BLOB command(holder);
        Prepare(command, OpRead, nameSpace, key);
        uint8_t *request = command.Request();
        writeLe32(request + 60, offset);
        writeLe32(request + 64, wanted);
        Wire::PutText(request + 68, kEtagBytes, ifMatch);
        command.SetRequiredReplyLength(kReplyData);
        result = Run(command, "Aro::BLOB::Read");
        if (result != ResultSuccess)
            return result;
        // A piece brings 1 to `wanted` bytes, all inside the reply.
        const uint32_t count = readLe32(command.Reply() + kReplyValue);
        // Both limits matter: the first keeps the copy inside `out`, the second inside the reply.
        // A count of 100 in an 80-byte reply fails, since 16 + 100 exceeds 80.
        if (count > wanted || kReplyData + count > command.ReplyLength())
            return ProtocolFailure(command, "Aro::BLOB::Read", 71);
        // The offset has not moved, so the same piece is asked for again, until the third empty
        // reply in a row ends the read with 71.
        if (count == 0) {
            if (++emptyPieces == kEmptyPieceLimit)
                return ProtocolFailure(command, "Aro::BLOB::Read", 71);
            continue;
        }
        emptyPieces = 0;
        std::memcpy(static_cast<uint8_t *>(out->data) + offset, command.Reply() + kReplyData, count);
        offset += count;
    }
    return ResultSuccess;
}

uint32_t Delete(PaskChannel *holder, const char *nameSpace, const char *key, const char *ifMatch)
{
    return EtagOnly(holder, OpDelete, "Aro::BLOB::Delete", nameSpace, key, ifMatch);
}

uint32_t Finalize(PaskChannel *holder, const char *nameSpace, const char *key, const char *ifMatch)
{
    return EtagOnly(holder, OpFinalize, "Aro::BLOB::Finalize", nameSpace, key, ifMatch);
}

} // namespace BLOB
} // namespace Aro
