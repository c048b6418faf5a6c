// Opening, re-opening and preparing the device of a channel; reset and verify.
#include "channel/channel.h"
#include "channel/pasksec.h"

#include "support/debuglog.h"
#include "support/libclock.h"

using namespace kivsrv;

namespace paskimpl {
namespace {

// Channel status for each device status; a device status above 41 counts as 41.
const int kCiToChannel[42] = {
    0,  19, 19, 12, 5,  22, 22, 12, 12, 12, 12, 22, 2,  2,  12, 12, 12, 12, 12, 5,  16,
    11, 5,  5,  13, 32, 5,  5,  5,  5,  5,  95, 5,  5,  110, 5, 32, 5,  32, 22, 5,  5,
};

void DrainRecvQueue(HCHANNEL ch)
{
    uint8_t scratch[8];
    int drained = 0;
    for (int i = 0; i < 8 && ch->device; ++i) {
        int status = ZUVCI_SUCCESS;
        ZuvCiRecv(ch->device, scratch, sizeof scratch, &status, nullptr);
        if (status != ZUVCI_SUCCESS)
            break;
        ++drained;
    }
    if (drained)
        BREL_LOG(DebugLevelInfo, "DrainRecvQueue: Drained %d packet(s)", drained);
}

int failPreparation(HCHANNEL ch, int status)
{
    setPreparing(ch, false);
    CloseChannel(ch);
    // A step the controller answered with a refusal (its certificate
    // exchange, say, when it has no certificate) is kept as such: trying
    // again at once gets the same answer. Anything else may heal by a reset.
    if (status == PASK_ACCESS_DENIED || status == PASK_COMMAND_FAILED)
        return status;
    return PASK_NEEDS_RESET;
}

} // namespace

bool preparingHere(HCHANNEL ch)
{
    return ch->preparing && ch->preparingThread == std::this_thread::get_id();
}

void setPreparing(HCHANNEL ch, bool on)
{
    if (on) {
        ch->preparingThread = std::this_thread::get_id();
        ch->preparing = 1;
    } else {
        ch->preparing = 0;
        ch->preparingThread = std::thread::id();
    }
}

int MapCiStatus(HCHANNEL ch, int ciStatus)
{
    const int index = ciStatus < 0 ? 41 : (ciStatus > 41 ? 41 : ciStatus);
    if (ch) {
        switch (ciStatus) {
        case 25:
            ch->needsReset = 1;
            CloseChannel(ch);
            break;
        case ZUVCI_NO_DEVICES:
            if (ch->device) {
                CloseChannel(ch);
                ch->needsReset = 1;
            }
            break;
        case ZUVCI_BUSY:
        case 36:
        case ZUVCI_IO_ERROR:
            ch->needsReset = 1;
            break;
        default:
            break;
        }
    }
    return kCiToChannel[index];
}

int CreateChannel(HCHANNEL ch)
{
    if (const int dead = failFastStatus("CreateChannel"))
        return dead;
    for (int attempt = 1;; ++attempt) {
        HZUVCI device = nullptr;
        const int ci = ZuvCiCreate(nullptr, &device, ch->sendBufferCount, ch->sendBufferSize, ch->recvBufferCount,
                                   ch->recvBufferSize, ch->priority);
        if (ci == ZUVCI_SUCCESS) {
            ch->device = device;
            ch->channelNumber = ZuvCiGetChannelNumber(device);
            return PASK_SUCCESS;
        }
        // A stop request ends the tries at the pause, as their end would.
        const bool last = ci == ZUVCI_ACCESS_DENIED || ci == ZUVCI_NO_DEVICES || attempt == 5;
        if (!last)
            BREL_LOG(DebugLevelInfo, "CreateChannel: Retrying ZuvCiCreate");
        if (last || !LibPauseUnlessStopped(2000)) {
            ch->channelNumber = -1;
            BREL_LOG(DebugLevelError, "CreateChannel: ZuvCiCreate failed (CiStatus=%d)", ci);
            const int st = MapCiStatus(ch, ci);
            // A refusal is an answer; no device to open is no answer.
            if (st != PASK_ACCESS_DENIED)
                noteUnreachable(st, "CreateChannel");
            return st;
        }
    }
}

void CloseChannel(HCHANNEL ch)
{
    if (ch->device) {
        ZuvCiClose(ch->device);
        ch->device = nullptr;
    }
    ch->channelNumber = -1;
}

int CreateOrResetChannel(HCHANNEL ch)
{
    std::lock_guard<std::recursive_mutex> lock(ch->mutex);
    const int dead = failFastStatus("CreateOrResetChannel");
    if (dead != PASK_SUCCESS)
        return dead;
    if (ch->secured && PaskSec_LoginRefusedBeforeOpen()) {
        BREL_LOG(DebugLevelError, "CreateOrResetChannel: The credentials were refused before; channel not opened");
        CloseChannel(ch);
        return PASK_ACCESS_DENIED;
    }
    HZUVCI old = ch->device;
    if (old) {
        ch->device = nullptr;
        ch->channelNumber = -1;
        LibSleepMs(100);
    }
    int st = CreateChannel(ch);
    if (old) {
        // Closed only now, so that the new open gets another device.
        ZuvCiClose(old);
        if (st != PASK_SUCCESS) {
            st = CreateChannel(ch);
            if (st != PASK_SUCCESS)
                return st;
        }
    } else if (st != PASK_SUCCESS) {
        return st;
    }
    LibSleepMs(100);
    DrainRecvQueue(ch);

    setPreparing(ch, true);
    if (ch->secured) {
        // Whatever the last preparation left (key, IVs, session token) is
        // wiped: the channel starts over with a new context, or with none.
        PaskSec_DiscardContext(ch);
        const int supported = PaskSec_IsSupported();
        if (supported == 0) {
            ch->secured = 0;
            BREL_LOG(DebugLevelInfo, "PrepareChannel: Encryption is not supported");
        } else if (supported < 0) {
            setPreparing(ch, false);
            CloseChannel(ch);
            return PASK_NEEDS_RESET;
        } else if ((st = PaskSec_InitChannel(ch)) != PASK_SUCCESS) {
            return failPreparation(ch, st);
        } else {
            ch->negotiating = 1;
            st = PaskSec_NegotiateEncryption(ch);
            if (st == PASK_NOT_SUPPORTED) {
                ch->secured = 0;
                ch->negotiating = 0;
                PaskSec_DiscardContext(ch);
                BREL_LOG(DebugLevelInfo, "PrepareChannel: Encryption not required");
            } else if (st != PASK_SUCCESS) {
                return failPreparation(ch, st);
            } else {
                ch->negotiating = 0;
                st = PaskSec_Authenticate(ch);
                if (st == PASK_NOT_SUPPORTED)
                    BREL_LOG(DebugLevelInfo, "PrepareChannel: Authentication not required");
                else if (st != PASK_SUCCESS)
                    return failPreparation(ch, st);
            }
        }
    }
    if (ch->initCallback) {
        st = ch->initCallback(ch, ch->initContext);
        if (st != PASK_SUCCESS)
            return failPreparation(ch, st);
    }
    setPreparing(ch, false);
    ch->needsReset = 0;
    return PASK_SUCCESS;
}

} // namespace paskimpl

using namespace paskimpl;

int PaskReset(HCHANNEL channel, int force)
{
    PASK_CHECK_CHANNEL("PaskReset", channel);
    if (channel->preparing) {
        BREL_LOG(DebugLevelError, "PaskReset: Reset invalid during init callback");
        return PASK_INVALID;
    }
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    if (channel->device && !force && !channel->needsReset)
        return PASK_SUCCESS;
    const int st = CreateOrResetChannel(channel);
    if (st == PASK_SUCCESS)
        BREL_LOG(DebugLevelInfo, "PaskReset: CHANNEL %p is ready", static_cast<void *>(channel));
    else
        BREL_LOG(DebugLevelError, "PaskReset: CHANNEL %p is NOT ready", static_cast<void *>(channel));
    return st;
}

int PaskResetAndVerify(HCHANNEL channel, uint32_t seconds)
{
    PASK_CHECK_CHANNEL("PaskResetAndVerify", channel);
    const uint64_t limitMs = uint64_t(seconds ? seconds : 60) * 1000;
    const uint64_t start = LibMonotonicMs();
    for (;;) {
        if (const int dead = failFastStatus("PaskResetAndVerify"))
            return dead;
        int st = PaskReset(channel, 1);
        // A refused preparation fails this call at once; the next call tries
        // again, so a controller that answers again is used again.
        if (st == PASK_NO_DEVICE || st == PASK_ACCESS_DENIED || st == PASK_COMMAND_FAILED) {
            BREL_LOG(DebugLevelError, "PaskResetAndVerify: Fatal error on CHANNEL %p", static_cast<void *>(channel));
            return st;
        }
        if (st == PASK_SUCCESS) {
            st = PaskPing(channel);
            if (st == PASK_SUCCESS)
                return PASK_SUCCESS;
        }
        // Given up at the limit or at a stop request: either way the
        // controller did not come back in the time it had.
        if (LibMonotonicMs() - start > limitMs || !LibPauseUnlessStopped(1000)) {
            noteUnreachable(PASK_TIMED_OUT, "PaskResetAndVerify");
            return PASK_TIMED_OUT;
        }
    }
}
