/*
 * Carries the text of one REST request to the controller and brings the text of the answer back.
 * Redfish draws a random key for a possible response BLOB, puts the request inline or into a BLOB
 * of its own, runs the command, then copies the answer out of the reply or reads it from the
 * response BLOB. HeldKeys decides the clean-up: a non-empty key means a delete on the way out, so
 * a path that knows a BLOB was not made blanks its key first.
 */
#include "redfish/blobredfish.h"

#include "commands/liblog.h"
#include "commands/wire.h"
#include "crypto/crypto.h"

#include <algorithm>
#include <cstring>

namespace Aro {
namespace BLOB {

namespace {

const char kNamespace[] = "volatile";
const char kName[] = "Aro::BLOB::Redfish";
const int kTimeoutMs = 60000;

// Request fields of the REST operation.
const size_t kForm = 12;
const size_t kResponseNamespace = 16;
const size_t kResponseKey = 32;
const size_t kInlineLength = 64;
const size_t kInlineText = 68;
// Same offset as kInlineText: the form decides whether byte 68 starts the text itself or the
// 16-byte namespace of the request BLOB, whose key follows at 84.
const size_t kRequestNamespace = 68;
const size_t kRequestKey = 84;
// Reply fields.
const size_t kReplyForm = 12;
const size_t kReplyLength = 16;
const size_t kReplyText = 20;

const uint32_t kFormInline = 0;
const uint32_t kFormBlob = 1;

// The largest multiple of 26 a byte holds: bytes at or above it are drawn again,
// so every letter is equally likely.
const unsigned kLetterLimit = 26 * (256 / 26);

// The clean-up of one call: the BLOBs it still holds are deleted on the way
// out, and the holder's last status stays what the call left.
struct HeldKeys
{
    PaskChannel *holder;
    char request[BlobKeyLength + 1] = {};
    char response[BlobKeyLength + 1] = {};

    ~HeldKeys()
    {
        // The deletes run on the same holder, whose last status callers read after a channel
        // failure, so it is saved here and put back after them.
        const uint32_t status = holder->LastStatus();
        if (request[0] && Delete(holder, kNamespace, request, nullptr) != ResultSuccess)
            BREL_LOG(kivsrv::DebugLevelError, "Aro::BLOB::Redfish: Can't delete request data BLOB");
        if (response[0] && Delete(holder, kNamespace, response, nullptr) != ResultSuccess)
            BREL_LOG(kivsrv::DebugLevelError, "Aro::BLOB::Redfish: Can't delete response data BLOB");
        holder->SetLastStatus(status);
    }
};

// Stores 71 in the command, which the log line is made from, and in the holder, where the caller
// looks for the cause.
uint32_t ProtocolFailure(Rond::COMMAND &command)
{
    command.SetStatus(71);
    command.Holder()->SetLastStatus(71);
    LogCommandFailure(kName, command);
    return ResultChannelFailure;
}

} // namespace

bool MakeBlobKey(char key[BlobKeyLength + 1])
{
    // Zeroing the whole buffer supplies the final NUL and leaves an empty key on failure, which
    // HeldKeys takes as nothing to delete.
    std::memset(key, 0, BlobKeyLength + 1);
    if (kivsrv::crypto::EnsureInitialized() != 0)
        return false;
    size_t filled = 0;
    uint8_t pool[64];
    while (filled < BlobKeyLength) {
        if (kivsrv::crypto::RandomBytes(pool, sizeof pool) != 0) {
            std::memset(key, 0, BlobKeyLength + 1);
            return false;
        }
        // With the limit at 234, byte 233 gives 233 % 26 = 25, a 'Z', while 234 to 255 are
        // skipped. If a pool yields too few letters, the outer loop draws another.
        for (size_t i = 0; i < sizeof pool && filled < BlobKeyLength; ++i)
            if (pool[i] < kLetterLimit)
                key[filled++] = static_cast<char>('A' + pool[i] % 26);
    }
    return true;
}

uint32_t Redfish(PaskChannel *holder, const void *text, size_t length, kivsrv::Buffer *out)
{
    if (!holder || !text || length == 0 || !out)
        return ResultInvalidArgument;
    kivsrv::BufferResize(out, 0);
    // Declared before the command and so destroyed after it: the deletes run once the command
    // object is gone.
    HeldKeys keys{holder};
    if (!MakeBlobKey(keys.response)) {
        BREL_LOG(kivsrv::DebugLevelError, "Aro::BLOB::Redfish: Can't make a BLOB key");
        return 1;
    }
    Rond::CMD::BLOB command(holder);
    command.ClearRequestBody();
    uint8_t *request = command.Request();
    request[8] = OpRedfish;
    Wire::PutText(request + kResponseNamespace, 16, kNamespace);
    Wire::PutText(request + kResponseKey, 32, keys.response);

    if (length <= RedfishInlineMax) {
        writeLe32(request + kForm, kFormInline);
        writeLe32(request + kInlineLength, static_cast<uint32_t>(length));
        std::memcpy(request + kInlineText, text, length);
    } else {
        // A text that is too long is refused before a second key is drawn. No BLOB exists yet on
        // either failure, so both keys are blanked.
        if (length > MaxObjectLength || !MakeBlobKey(keys.request)) {
            keys.response[0] = '\0';
            keys.request[0] = '\0';
            BREL_LOG(kivsrv::DebugLevelError, "Aro::BLOB::Redfish: Can't create request data BLOB");
            return length > MaxObjectLength ? uint32_t(ResultInvalidArgument) : 1u;
        }
        BREL_LOG(kivsrv::DebugLevelInfo, "Aro::BLOB::Redfish: Creating request data BLOB: %s", keys.request);
        uint32_t result = Create(holder, kNamespace, keys.request, nullptr, nullptr);
        if (result != ResultSuccess) {
            BREL_LOG(kivsrv::DebugLevelError, "Aro::BLOB::Redfish: Can't create request data BLOB");
            // Nothing was sent that names the response key.
            keys.request[0] = '\0';
            keys.response[0] = '\0';
            return result;
        }
        result = Write(holder, kNamespace, keys.request, text, static_cast<uint32_t>(length), nullptr, nullptr);
        if (result != ResultSuccess) {
            BREL_LOG(kivsrv::DebugLevelError, "Aro::BLOB::Redfish: Can't write request data BLOB");
            // The request key stays set: its BLOB was created, so HeldKeys must still delete it.
            keys.response[0] = '\0';
            return result;
        }
        writeLe32(request + kForm, kFormBlob);
        Wire::PutText(request + kRequestNamespace, 16, kNamespace);
        Wire::PutText(request + kRequestKey, 32, keys.request);
    }

    BREL_LOG(kivsrv::DebugLevelInfo, "Aro::BLOB::Redfish: Sending request to Aro");
    // Sixteen bytes take in the form at 12, which is all a BLOB answer needs; an inline answer
    // needs 20, checked below.
    command.SetRequiredReplyLength(kReplyLength);
    if (!command.Execute(kTimeoutMs)) {
        LogCommandFailure(kName, command);
        // No response BLOB exists when the exchange itself failed.
        if (command.Status() != 0)
            keys.response[0] = '\0';
        return MapResult(command);
    }

    const uint8_t *reply = command.Reply();
    if (readLe32(reply + kReplyForm) == kFormInline) {
        keys.response[0] = '\0';
        // The text must lie inside the reply that came.
        const size_t replyBytes = std::min(command.ReplyLength(), command.ReplyCapacity());
        if (replyBytes < kReplyText)
            return ProtocolFailure(command);
        const uint32_t textLength = readLe32(reply + kReplyLength);
        // Comparing with the difference avoids a sum that a huge length could wrap. With 120 reply
        // bytes a text of 100 passes and 101 fails.
        if (textLength > replyBytes - kReplyText)
            return ProtocolFailure(command);
        kivsrv::BufferAssign(out, reply + kReplyText, textLength);
    } else {
        const uint32_t result = Read(holder, kNamespace, keys.response, out, nullptr, nullptr);
        if (result != ResultSuccess) {
            BREL_LOG(kivsrv::DebugLevelError, "Aro::BLOB::Redfish: Can't read response data BLOB");
            kivsrv::BufferResize(out, 0);
            return result;
        }
    }
    BREL_LOG(kivsrv::DebugLevelInfo, "Aro::BLOB::Redfish: Received %lu byte response",
             static_cast<unsigned long>(out->size));
    return ResultSuccess;
}

} // namespace BLOB
} // namespace Aro
