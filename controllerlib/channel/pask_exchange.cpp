// Packets on a channel: sending with busy retries, receiving with time-outs,
// and the request/reply exchange with sequence matching and error replies.
#include "channel/channel.h"
#include "channel/packet.h"
#include "channel/pasksec.h"

#include "support/debuglog.h"
#include "support/libclock.h"

#include <cstring>

using namespace kivsrv;

namespace paskimpl {
namespace {

// Carries request and reply packets between callers and a channel's device. The public calls check
// their arguments, take the channel mutex, open or reset the device where needed and hand over to
// SendPacket, RecvPacket or, for a request with its reply, ExchangeOnChannel. Once the key
// agreement of a secured channel is done, protected packets are sealed before the send and opened
// after the receive. The thread that is preparing a channel skips lock and reset, since its calls
// come from inside a preparation already under way. A reply that times out sets a process-wide
// status that makes later exchanges fail at once.
constexpr uint32_t kDeviceReadWaitMs = 6000;
// Counts sends, not repeats: 11 sends have 10 pauses of 50 ms between them, so a busy device costs
// about 500 ms of sleep before SendPacket gives up.
constexpr int kBusySends = 11;
constexpr uint32_t kBusySendPauseMs = 50;
constexpr uint32_t kBusyRecvPauseMs = 1000;
constexpr int kReceivesPerExchange = 3;

bool isTimeout(int st)
{
    return st == PASK_TIMEOUT || st == PASK_TIMED_OUT;
}

} // namespace

// Takes the size from the packet's own header, so the caller's buffer must be at least that long.
// Sealing happens once, ahead of the retry loop, and each repeat sends the same bytes.
int SendPacket(HCHANNEL ch, const void *packet)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(packet);
    // Only the low 14 bits count as the length: a field of 0x4010 gives 0x0010, 16 bytes.
    uint32_t length = packetLength(bytes) & 0x3FFF;
    if (!ch->device)
        return PASK_NEEDS_RESET;
    if (length < ZUVCI_MIN_PACKET || length > ZUVCI_MAX_PACKET) {
        BREL_LOG(DebugLevelError, "SendPacket: Invalid packet size");
        return PASK_INVALID;
    }
    // On a secured channel, a packet that is not of the protected kind goes out as it is. During
    // the key agreement neither branch runs, and the packet is sent plain.
    if (ch->secured && !ch->negotiating && !PaskSec_IsProtectedPacket(bytes)) {
        PaskSec_NoteSent(ch, false);
    } else if (ch->secured && !ch->negotiating) {
        const void *sealed = nullptr;
        uint32_t sealedLength = 0;
        const int st = PaskSec_PrepareSendPacket(ch, bytes, length, &sealed, &sealedLength);
        if (st != PASK_SUCCESS)
            return st;
        // From here on the sealed copy and its length are sent; the size check above saw the plain
        // packet.
        bytes = static_cast<const uint8_t *>(sealed);
        length = sealedLength;
    }
    int ci = ZUVCI_SUCCESS;
    for (int send = 1;; ++send) {
        ZuvCiSend(ch->device, bytes, length, &ci);
        if (ci != ZUVCI_BUSY || send == kBusySends)
            break;
        LibSleepMs(kBusySendPauseMs);
    }
    // Mapped after the loop, not inside it: MapCiStatus sets needsReset for a busy device, and
    // that must not happen while a repeat may still get through.
    return MapCiStatus(ch, ci);
}

// Reads one packet, repeating on time-out or busy until the limit. The received count stays 0 on
// failure. A negative expectedSequence accepts a packet with any sequence number.
int RecvPacket(HCHANNEL ch, void *buffer, uint32_t length, uint32_t timeoutMs, uint32_t *received,
               int expectedSequence)
{
    *received = 0;
    const bool decrypt = ch->secured && !ch->negotiating;
    // A sealed packet lands in the channel's own buffer first, so the caller's buffer gets nothing
    // but the opened packet or a bare header.
    uint8_t *target = decrypt ? ch->recvBuffer : static_cast<uint8_t *>(buffer);
    const uint32_t targetLength = decrypt ? kPacketBufferSize : length;

    // Limits run on the monotonic clock: a change of the wall clock neither
    // cuts them short nor stretches them.
    const uint64_t limitMs = uint64_t((timeoutMs + 999) / 1000) * 1000;
    const uint64_t start = LibMonotonicMs();
    // One device read waits 6000 ms at most, and the limit is checked only between reads. With a
    // time-out of 7000 ms the first silent read ends at 6000, a second one starts, and the call
    // returns after about 12000 ms. A time-out of 0 polls once.
    const uint32_t waitMs = timeoutMs ? kDeviceReadWaitMs : 0;
    int st;
    uint32_t n;
    for (;;) {
        int ci = ZUVCI_SUCCESS;
        n = ZuvCiRecv(ch->device, target, targetLength, &ci, &waitMs);
        // This can close the device and set needsReset, so callers must look at ch->device again
        // before they use it after a failure.
        st = MapCiStatus(ch, ci);
        if (isTimeout(st)) {
            if (limitMs == 0 || LibMonotonicMs() - start >= limitMs || LibStopRequested())
                break;
            BREL_LOG(DebugLevelTrace, "RecvPacket: Retry");
        } else if (st == PASK_BUSY) {
            // With a limit of 0 this holds at once, so a poll does not wait for a busy device
            // either.
            if (LibMonotonicMs() - start >= limitMs)
                break;
            BREL_LOG(DebugLevelTrace, "RecvPacket: Retry (device busy)");
            if (!LibPauseUnlessStopped(kBusyRecvPauseMs)) {
                st = PASK_TIMEOUT; // the wait for the reply was given up
                break;
            }
        } else {
            break;
        }
    }
    if (st != PASK_SUCCESS)
        return st;
    // The size must be checked before any header field is read: the length and sequence tests
    // below rely on a whole header being there.
    if (n < sizeof(PASKHDR)) {
        BREL_LOG(DebugLevelError, "RecvPacket: Runt packet (Size=%u)", n);
        return PASK_PROTOCOL;
    }
    // A header that claims less than itself is as broken as a runt.
    if (packetLength(target) < sizeof(PASKHDR)) {
        BREL_LOG(DebugLevelError, "RecvPacket: Invalid packet length (PktLen=%04X)", packetLength(target));
        return PASK_PROTOCOL;
    }
    // The cast compares in 16 bits, the width of the sequence field.
    if (decrypt && expectedSequence >= 0 && packetSequence(target) != uint16_t(expectedSequence)) {
        // The header travels in the clear: a packet of another exchange (a
        // stale copy) is passed over unopened, so the receive counter stays
        // where the controller's next reply expects it.
        std::memcpy(buffer, target, sizeof(PASKHDR));
        *received = sizeof(PASKHDR);
        // Reported as success although nothing was opened. The caller has to compare the sequence
        // itself, as ExchangeOnChannel does, and must not read past the header.
        return PASK_SUCCESS;
    }
    if (decrypt) {
        // Goes in as the room in the caller's buffer and comes back as the size of the opened
        // packet.
        uint32_t plain = length;
        st = PaskSec_ProcessRecvPacket(ch, target, n, buffer, &plain);
        if (st != PASK_SUCCESS)
            return st;
        *received = plain;
    } else {
        *received = n;
    }
    return PASK_SUCCESS;
}

// Sends once, then looks for the reply with the request's sequence number. It neither locks nor
// resets: PaskPacketExchange holds the mutex around it, or runs on the preparing thread.
int ExchangeOnChannel(HCHANNEL ch, const void *request, void *reply, uint32_t replyLength, uint32_t timeoutMs)
{
    // After a stop request an exchange still goes out (a controller that
    // answers lets the work in hand end as usual), but its reply is waited
    // for one slice at most.
    int st = failFastStatus("PaskPacketExchange");
    if (st != PASK_SUCCESS)
        return st;
    st = SendPacket(ch, request);
    if (st != PASK_SUCCESS) {
        BREL_LOG(DebugLevelError, "PaskPacketExchange: SendPacket failed (%d)", st);
        return st;
    }
    const uint16_t sent = packetSequence(static_cast<const uint8_t *>(request));
    const uint8_t *in = static_cast<const uint8_t *>(reply);
    // Leaves room for two stale packets ahead of the right reply. The time-out applies to each
    // receive anew, so three receives can take up to three times as long.
    for (int receive = 0; receive < kReceivesPerExchange; ++receive) {
        // RecvPacket hands the device straight to the driver call without checking it for null.
        if (!ch->device)
            return PASK_NEEDS_RESET;
        if (replyLength < sizeof(PASKHDR))
            return PASK_OVERFLOW;
        uint32_t received = 0;
        st = RecvPacket(ch, reply, replyLength, timeoutMs, &received, sent);
        if (st != PASK_SUCCESS) {
            if (isTimeout(st)) {
                BREL_LOG(DebugLevelError, "PaskPacketExchange: Receive timeout");
                // Sets the process-wide status that failFastStatus returns, so the next exchange
                // on any channel fails before it sends.
                noteUnreachable(st, "PaskPacketExchange");
            }
            return st;
        }
        if (packetSequence(in) != sent) {
            BREL_LOG(DebugLevelWarning, "PaskPacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)", sent,
                     packetSequence(in));
            continue;
        }
        // Tested before the length checks, so an error reply that arrived short is still reported
        // as an error and not as a broken packet.
        if (packetCommand(in) == PASK_ERROR_REPLY) {
            // The code fills bytes 8 to 11, so at least 12 bytes must have arrived before it is
            // read.
            if (received > 11) {
                const uint32_t code = readLe32(in + 8);
                const bool denied = code == PASK_ERROR_ACCESS_DENIED;
                BREL_LOG(DebugLevelError, "PaskPacketExchange: PASK error (%08X) - %s", code,
                         denied ? "Access Denied" : "Command Failed");
                return denied ? PASK_ACCESS_DENIED : PASK_COMMAND_FAILED;
            }
            BREL_LOG(DebugLevelError, "PaskPacketExchange: PASK error");
            return PASK_COMMAND_FAILED;
        }
        // The declared length must fit the caller's buffer and must have arrived in full. With a
        // 16-byte buffer, 24 declared is an overflow; 16 declared with 12 received is a protocol
        // error.
        const uint16_t declared = packetLength(in);
        if (declared > replyLength) {
            BREL_LOG(DebugLevelError, "PaskPacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)", declared,
                     replyLength);
            return PASK_OVERFLOW;
        }
        if (received < declared) {
            BREL_LOG(DebugLevelError, "PaskPacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)", received,
                     declared);
            return PASK_PROTOCOL;
        }
        return PASK_SUCCESS;
    }
    if (ch->secured && !ch->negotiating && PaskSec_LastSentSealed(ch)) {
        // Sealed replies of this exchange may still be under way; the next
        // exchange starts from a new key agreement rather than guess the
        // receive counter.
        ch->needsReset = 1;
    }
    return PASK_PROTOCOL;
}

} // namespace paskimpl

using namespace paskimpl;

// Makes at most two passes: bring the channel into a usable state, then exchange. The second pass
// runs only if the first exchange failed, left needsReset set and autoReset is on; the request is
// then sent again.
int PaskPacketExchange(HCHANNEL channel, const void *request, void *reply, uint32_t replyLength, int timeoutMs)
{
    PASK_CHECK_CHANNEL("PaskPacketExchange", channel);
    if (!request) {
        BREL_LOG(DebugLevelError, "PaskPacketExchange: Invalid parameter: pRequest == NULL");
        return PASK_INVALID;
    }
    if (!reply) {
        BREL_LOG(DebugLevelError, "PaskPacketExchange: Invalid parameter: pReply == NULL");
        return PASK_INVALID;
    }
    if (replyLength < sizeof(PASKHDR)) {
        BREL_LOG(DebugLevelError, "PaskPacketExchange: Invalid parameter: ReplyLength = %u", replyLength);
        return PASK_INVALID;
    }
    if (timeoutMs < 0) {
        BREL_LOG(DebugLevelError, "PaskPacketExchange: Invalid parameter: Timeout = %d", timeoutMs);
        return PASK_INVALID;
    }
    const uint32_t timeout = timeoutMs ? uint32_t(timeoutMs) : channel->recvTimeoutMs;
    // Calls made during preparation must not reach the reset below. The mutex is recursive, so it
    // would let this thread through, and the reset would start again inside itself.
    if (preparingHere(channel))
        return ExchangeOnChannel(channel, request, reply, replyLength, timeout);
    if (channel->needsReset && !channel->autoReset) {
        BREL_LOG(DebugLevelError, "PaskPacketExchange: Channel needs to be reset");
        return PASK_NEEDS_RESET;
    }
    // Held over the send and its receives, so that exchanges of two threads do not take each
    // other's replies.
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    int st = PASK_SUCCESS;
    for (int pass = 0; pass < 2; ++pass) {
        if (!channel->device || channel->needsReset) {
            st = CreateOrResetChannel(channel);
            if (st != PASK_SUCCESS) {
                BREL_LOG(DebugLevelError, "PaskPacketExchange: CreateAndPrepareChannel failed (%d)", st);
                return st;
            }
        }
        if (channel->secured && channel->negotiating) {
            // While this is set, packets this thread exchanges for the key agreement take the
            // direct path above.
            setPreparing(channel, true);
            st = PaskSec_NegotiateEncryption(channel);
            // Cleared only on success, so a failed agreement is tried again by the next exchange
            // instead of sending under a missing key.
            if (st == PASK_SUCCESS)
                channel->negotiating = 0;
            setPreparing(channel, false);
            if (st != PASK_SUCCESS)
                return st;
        }
        st = ExchangeOnChannel(channel, request, reply, replyLength, timeout);
        if (st == PASK_SUCCESS || !channel->needsReset || !channel->autoReset)
            return st;
    }
    return st;
}

// Builds a bare 16-byte packet with length at offset 0, sequence at 2 and command at 4,
// little-endian. The 10000 ms limit is met only after a second 6000 ms read, so a silent
// controller costs about 12 seconds.
int PaskPing(HCHANNEL channel)
{
    uint8_t request[16] = {};
    writeLe16(request, sizeof request);
    writeLe16(request + 2, PASK_PING_SEQUENCE);
    writeLe16(request + 4, PASK_PING_COMMAND);
    uint8_t reply[16] = {};
    return PaskPacketExchange(channel, request, reply, sizeof reply, 10000);
}

int PaskSend(HCHANNEL channel, const void *packet)
{
    PASK_CHECK_CHANNEL("PaskSend", channel);
    if (!packet) {
        BREL_LOG(DebugLevelError, "PaskSend: Invalid parameter: pPacket == NULL");
        return PASK_INVALID;
    }
    if (preparingHere(channel))
        return SendPacket(channel, packet);
    // Stricter than PaskPacketExchange: autoReset does not help here, and the caller has to reset
    // the channel. Only a channel without a device is opened below.
    if (channel->needsReset)
        return PASK_NEEDS_RESET;
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    if (!channel->device) {
        const int st = CreateOrResetChannel(channel);
        if (st != PASK_SUCCESS)
            return st;
    }
    return SendPacket(channel, packet);
}

// Takes whatever packet comes next, since no sequence is passed on; matching it to a request is up
// to the caller.
int PaskRecv(HCHANNEL channel, void *buffer, uint32_t length, int timeoutMs)
{
    PASK_CHECK_CHANNEL("PaskRecv", channel);
    if (!buffer || length < sizeof(PASKHDR)) {
        BREL_LOG(DebugLevelError, "PaskRecv: Invalid parameter: BufferLength = %u", length);
        return PASK_INVALID;
    }
    if (timeoutMs < 0) {
        BREL_LOG(DebugLevelError, "PaskRecv: Invalid parameter: Timeout = %d", timeoutMs);
        return PASK_INVALID;
    }
    const uint32_t timeout = timeoutMs ? uint32_t(timeoutMs) : channel->recvTimeoutMs;
    uint32_t received = 0;
    if (preparingHere(channel))
        return channel->device ? RecvPacket(channel, buffer, length, timeout, &received) : PASK_NEEDS_RESET;
    if (channel->needsReset)
        return PASK_NEEDS_RESET;
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    if (!channel->device) {
        CreateOrResetChannel(channel);
        // The device tells whether the open worked: entered without one, CreateOrResetChannel
        // leaves it null on each of its failures.
        if (!channel->device)
            return PASK_NEEDS_RESET;
    }
    const int st = RecvPacket(channel, buffer, length, timeout, &received);
    if (isTimeout(st)) {
        BREL_LOG(DebugLevelError, "PaskRecv: RecvPacket timeout");
        return st;
    }
    if (st != PASK_SUCCESS)
        return st;
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    if (packetLength(in) > length)
        return PASK_OVERFLOW;
    // An error reply may be shorter than it declares and still returns success, so the caller must
    // look at the command itself.
    if (packetLength(in) > received && packetCommand(in) != PASK_ERROR_REPLY)
        return PASK_PROTOCOL;
    return PASK_SUCCESS;
}

int PaskGetSessionKey(HCHANNEL channel, void *key, uint32_t *keyLength)
{
    PASK_CHECK_CHANNEL("PaskGetSessionKey", channel);
    // Refuses all threads during preparation, the preparing one included, because the key may not
    // be settled yet.
    if (channel->preparing)
        return PASK_NOT_READY;
    if (channel->needsReset && !channel->autoReset)
        return PASK_NEEDS_RESET;
    if (!channel->secured) {
        BREL_LOG(DebugLevelInfo, "PaskGetSessionKey: Not using session keys");
        return PASK_NOT_SUPPORTED;
    }
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    if (!channel->device || channel->needsReset) {
        const int st = CreateOrResetChannel(channel);
        if (st != PASK_SUCCESS)
            return st;
    }
    const int st = PaskSec_GetSessionKey(channel, key, keyLength);
    // The reset above can clear the secured flag after it was checked, so this status is handled
    // here as well.
    if (st == PASK_NOT_SUPPORTED)
        BREL_LOG(DebugLevelInfo, "PaskGetSessionKey: Not using session keys");
    return st;
}
