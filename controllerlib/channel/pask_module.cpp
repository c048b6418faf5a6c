// Module state, channel creation and closing, and the accessors.
#include "channel/channel.h"
#include "channel/pasksec.h"

#include "support/debuglog.h"
#include "support/memory.h"

#include <cstring>
#include <new>

using namespace kivsrv;

namespace {

// Keeps the module's life cycle, the list of open channels and the settings callers read or change
// on them. PaskInitialize and PaskTerminate are counted; the last PaskTerminate closes the
// channels still listed. PaskCreate builds a channel without opening a device, which is left to
// the first exchange, send, receive or reset. A handle is accepted only while it is in the list,
// which g_moduleMutex guards, while each channel's own mutex guards its exchanges. The unreachable
// status kept here is shared by all channels.
std::atomic<int> g_initCount{0};
std::recursive_mutex g_moduleMutex; // guards the channel list
// Newest channel first; null when none is open.
CHANNEL *g_head = nullptr;
// Copied into a channel when it is created, so a later change leaves existing channels as they
// are.
std::atomic<uint32_t> g_defaultRecvTimeout{PASK_DEFAULT_RECV_TIMEOUT_MS};
// Outlives PaskTerminate: the session opens and ends the module several
// times in one process.
std::atomic<int> g_unreachable{0};

// All eight bytes are compared, zeros included, and destroy wipes them.
const char kSignature[8] = {'C', 'h', 'a', 'n', 0, 0, 0, 0};

// The caller must hold g_moduleMutex.
void unlink(HCHANNEL ch)
{
    if (ch->prev)
        ch->prev->next = ch->next;
    else if (g_head == ch)
        g_head = ch->next;
    if (ch->next)
        ch->next->prev = ch->prev;
    ch->next = ch->prev = nullptr;
}

// Expects a channel that is out of the list or was never in it. It also cleans up after a
// half-finished PaskCreate, so each part may still be null.
void destroy(HCHANNEL ch)
{
    // The context goes whenever there is one: a reset may have cleared the
    // secured flag after the context was made.
    if (ch->security)
        PaskSec_CloseChannel(ch);
    paskimpl::CloseChannel(ch);
    for (uint8_t *buffer : {ch->recvBuffer, ch->sendBuffer, ch->decryptBuffer}) {
        if (buffer) {
            // Wiped before it is freed, since the buffers can hold opened packets.
            ZeroMemory(buffer, paskimpl::kPacketBufferSize);
            MemFree(buffer);
        }
    }
    std::memset(ch->signature, 0, sizeof ch->signature);
    delete ch;
}

} // namespace

namespace paskimpl {

bool moduleReady()
{
    return g_initCount.load() > 0;
}

// Looks for the pointer in the list before reading through it, so a handle already closed is
// turned down without touching freed memory. The answer lasts only while g_moduleMutex is held;
// PaskClose therefore keeps it over check and unlink, which works because the mutex is recursive.
bool validChannel(HCHANNEL channel)
{
    if (!channel)
        return false;
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    for (CHANNEL *c = g_head; c; c = c->next)
        if (c == channel)
            return std::memcmp(c->signature, kSignature, sizeof kSignature) == 0;
    return false;
}

void noteUnreachable(int status, const char *where)
{
    int none = 0;
    // The exchange succeeds only while no failure is noted, so the first one stays: a time-out
    // followed by a missing device still reads as the time-out.
    if (status != PASK_SUCCESS && g_unreachable.compare_exchange_strong(none, status))
        BREL_LOG(DebugLevelError, "%s: Controller not answering (%d); later exchanges fail at once", where, status);
}

int failFastStatus(const char *where)
{
    const int status = g_unreachable.load();
    if (status != PASK_SUCCESS)
        BREL_LOG(DebugLevelTrace, "%s: Controller not answering before (%d)", where, status);
    return status;
}

} // namespace paskimpl

int PaskUnreachableStatus()
{
    return g_unreachable.load();
}

// The one place that clears the status. Until it is called, exchanges and channel opens keep
// failing at once, even after a new PaskInitialize.
void PaskForgetUnreachable()
{
    g_unreachable.store(PASK_SUCCESS);
}

void PaskNoteUnreachable(int status)
{
    paskimpl::noteUnreachable(status, "PaskNoteUnreachable");
}

int PaskInitialize(void *argument)
{
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    if (g_initCount.load() > 0) {
        ++g_initCount;
        return PASK_SUCCESS;
    }
    ZuvCiInitialize(argument); // no device yet is no reason to fail: the first exchange tells
    g_head = nullptr;
    PaskSec_Initialize();
    // Raised last, so moduleReady stays false until the device layer and PaskSec are set up.
    ++g_initCount;
    return PASK_SUCCESS;
}

void PaskTerminate()
{
    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    // After two PaskInitialize calls the first PaskTerminate goes from 2 to 1 and returns; the
    // second reaches 0 and cleans up.
    const int count = --g_initCount;
    if (count < 0) {
        // A call too many is taken back to 0, otherwise the next PaskInitialize would only reach 0
        // and the module would not count as ready.
        g_initCount.store(0);
        BREL_LOG(DebugLevelError, "PaskTerminate: Init count below zero (%d)", count);
        return;
    }
    if (count > 0)
        return;
    while (g_head) {
        CHANNEL *ch = g_head;
        unlink(ch);
        BREL_LOG(DebugLevelInfo, "PaskTerminate: Closing CHANNEL %p", static_cast<void *>(ch));
        destroy(ch);
    }
    // Must follow the channels, because destroy still closes their security contexts and devices
    // through these two layers.
    PaskSec_Terminate();
    ZuvCiTerminate();
}

// The caller owns the new channel and ends it with PaskClose. On failure after the argument checks
// the handle is left null.
int PaskCreate(HCHANNEL *channel, uint32_t flags)
{
    if (!paskimpl::moduleReady()) {
        BREL_LOG(DebugLevelError, "PaskCreate: Module not initialized");
        return PASK_NOT_READY;
    }
    if (!channel) {
        BREL_LOG(DebugLevelError, "PaskCreate: Invalid parameter: phChannel == NULL");
        return PASK_INVALID;
    }
    *channel = nullptr;
    CHANNEL *ch = new (std::nothrow) CHANNEL;
    if (!ch)
        return PASK_NO_MEMORY;
    std::memcpy(ch->signature, kSignature, sizeof kSignature);
    ch->flags = flags;
    ch->sendBufferCount = 2;
    ch->sendBufferSize = 4096;
    ch->recvBufferCount = 2;
    ch->recvBufferSize = 4096;
    ch->priority = 0;
    ch->recvTimeoutMs = g_defaultRecvTimeout.load();
    ch->device = nullptr;
    ch->abortEvent = nullptr;
    ch->initCallback = nullptr;
    ch->initContext = nullptr;
    ch->secured = 0;
    ch->security = nullptr;
    ch->recvBuffer = ch->sendBuffer = ch->decryptBuffer = nullptr;
    ch->negotiating = 0;
    ch->needsReset = 0;
    ch->autoReset = 0;
    ch->preparing = 0;
    ch->channelNumber = -1;
    ch->next = ch->prev = nullptr;

    // Only flags 0, 1, 4 and 5 pass the mask, so 2, 3, 6 and 7 give a plain channel. A negative
    // answer from PaskSec_IsSupported also passes; CreateOrResetChannel asks again when the device
    // is opened.
    if ((flags & ~uint32_t(5)) == 0 && PaskSec_IsSupported() != 0) {
        try {
            ch->recvBuffer = static_cast<uint8_t *>(MemCalloc(1, paskimpl::kPacketBufferSize));
            ch->sendBuffer = static_cast<uint8_t *>(MemCalloc(1, paskimpl::kPacketBufferSize));
            ch->decryptBuffer = static_cast<uint8_t *>(MemCalloc(1, paskimpl::kPacketBufferSize));
        } catch (const std::bad_alloc &) {
            // Frees the buffers obtained so far; those not reached are still null and are skipped.
            destroy(ch);
            return PASK_NO_MEMORY;
        }
        ch->secured = 1;
        const int st = PaskSec_InitChannel(ch);
        if (st != PASK_SUCCESS) {
            BREL_LOG(DebugLevelError, "PaskCreate: Security initialization failed");
            destroy(ch);
            return st;
        }
    }
    // These values are used when CreateChannel opens the device. Flags 3 end up with four receive
    // buffers of 1024, flags 5 with four of 4096.
    if (flags == 3 || flags == 5)
        ch->recvBufferCount = 4;
    if (flags == 2 || flags == 3 || flags == 6 || flags == 7)
        ch->sendBufferSize = ch->recvBufferSize = 1024;

    std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
    ch->next = g_head;
    if (g_head)
        g_head->prev = ch;
    // Linked only when fully built, so validChannel cannot accept the handle earlier.
    g_head = ch;
    *channel = ch;
    BREL_LOG(DebugLevelTrace, "PaskCreate: Created CHANNEL %p (flags %u)", static_cast<void *>(ch), flags);
    return PASK_SUCCESS;
}

// Unlinks first, so that new calls are refused, then waits for the running exchange, then frees.
int PaskClose(HCHANNEL channel)
{
    {
        std::lock_guard<std::recursive_mutex> lock(g_moduleMutex);
        if (!paskimpl::validChannel(channel)) {
            BREL_LOG(DebugLevelError, "PaskClose: Invalid parameter: hChannel");
            return PASK_INVALID;
        }
        unlink(channel);
    }
    {
        // Wait for an exchange still running on another thread.
        std::lock_guard<std::recursive_mutex> hold(channel->mutex);
    }
    // The lock above has to be released by now, because the mutex is part of the channel being
    // deleted.
    destroy(channel);
    BREL_LOG(DebugLevelInfo, "PaskClose: Closed CHANNEL %p", static_cast<void *>(channel));
    return PASK_SUCCESS;
}

// A channel never opened yet also answers 1. The call waits for an exchange in progress.
int PaskNeedsReset(HCHANNEL channel)
{
    PASK_CHECK_CHANNEL("PaskNeedsReset", channel);
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    if (!channel->device)
        return 1;
    return channel->needsReset ? 1 : 0;
}

int PaskGetDefaultRecvTimeout(uint32_t *timeoutMs)
{
    if (!paskimpl::moduleReady())
        return PASK_NOT_READY;
    if (!timeoutMs) {
        BREL_LOG(DebugLevelError, "PaskGetDefaultRecvTimeout: Invalid parameter: pTimeout == NULL");
        return PASK_INVALID;
    }
    *timeoutMs = g_defaultRecvTimeout.load();
    return PASK_SUCCESS;
}

int PaskSetDefaultRecvTimeout(int timeoutMs)
{
    if (!paskimpl::moduleReady())
        return PASK_NOT_READY;
    // Zero is refused here because elsewhere it means "use the default".
    if (timeoutMs <= 0) {
        BREL_LOG(DebugLevelError, "PaskSetDefaultRecvTimeout: Invalid parameter: Timeout = %d", timeoutMs);
        return PASK_INVALID;
    }
    g_defaultRecvTimeout = uint32_t(timeoutMs);
    return PASK_SUCCESS;
}

int PaskGetRecvTimeout(HCHANNEL channel, uint32_t *timeoutMs)
{
    PASK_CHECK_CHANNEL("PaskGetRecvTimeout", channel);
    if (!timeoutMs) {
        BREL_LOG(DebugLevelError, "PaskGetRecvTimeout: Invalid parameter: pTimeout == NULL");
        return PASK_INVALID;
    }
    *timeoutMs = channel->recvTimeoutMs;
    return PASK_SUCCESS;
}

int PaskSetRecvTimeout(HCHANNEL channel, int timeoutMs)
{
    PASK_CHECK_CHANNEL("PaskSetRecvTimeout", channel);
    if (timeoutMs < 0) {
        BREL_LOG(DebugLevelError, "PaskSetRecvTimeout: Invalid parameter: Timeout = %d", timeoutMs);
        return PASK_INVALID;
    }
    // Zero copies the default as it is now; the channel does not follow later changes to it.
    channel->recvTimeoutMs = timeoutMs ? uint32_t(timeoutMs) : g_defaultRecvTimeout.load();
    return PASK_SUCCESS;
}

int PaskGetAutoReset(HCHANNEL channel, uint32_t *autoReset)
{
    PASK_CHECK_CHANNEL("PaskGetAutoReset", channel);
    if (!autoReset) {
        BREL_LOG(DebugLevelError, "PaskGetAutoReset: Invalid parameter: pAutoReset == NULL");
        return PASK_INVALID;
    }
    *autoReset = channel->autoReset;
    return PASK_SUCCESS;
}

int PaskSetAutoReset(HCHANNEL channel, uint32_t autoReset)
{
    PASK_CHECK_CHANNEL("PaskSetAutoReset", channel);
    channel->autoReset = autoReset ? 1 : 0;
    return PASK_SUCCESS;
}

void PaskSetAbortEvent(HCHANNEL channel, void *event)
{
    // Returns nothing, so a bad handle is silently ignored.
    if (paskimpl::moduleReady() && paskimpl::validChannel(channel))
        channel->abortEvent = event;
}

int PaskSetInitCallback(HCHANNEL channel, PASK_INIT_CALLBACK callback, void *context)
{
    PASK_CHECK_CHANNEL("PaskSetInitCallback", channel);
    // CreateOrResetChannel holds the same mutex, so another thread's preparation never sees a new
    // callback with an old context. The callback first runs at the next preparation.
    std::lock_guard<std::recursive_mutex> lock(channel->mutex);
    channel->initCallback = callback;
    channel->initContext = context;
    return PASK_SUCCESS;
}
