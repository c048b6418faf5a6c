#pragma once
// The channel object behind an HCHANNEL and the steps the channel layer is
// built from; shared by the channel layer's files and channel security.
#include "channel/pask.h"
#include "channel/zuvci.h"

#include <atomic>
#include <mutex>
#include <thread>

struct PaskSecContext;

struct CHANNEL
{
    char signature[8]; // "Chan" and four zero bytes
    uint32_t flags;
    uint64_t sendBufferCount;
    uint64_t sendBufferSize;
    uint64_t recvBufferCount;
    uint64_t recvBufferSize;
    uint32_t priority;
    uint32_t recvTimeoutMs;
    HZUVCI device; // null while no device is open
    void *abortEvent;
    std::recursive_mutex mutex;
    PASK_INIT_CALLBACK initCallback;
    void *initContext;
    std::atomic<uint32_t> secured;
    PaskSecContext *security;
    uint8_t *recvBuffer; // the three packet buffers exist only with security
    uint8_t *sendBuffer;
    uint8_t *decryptBuffer;
    std::atomic<uint32_t> negotiating;
    std::atomic<uint32_t> needsReset;
    std::atomic<uint32_t> autoReset;
    std::atomic<uint32_t> preparing;
    std::thread::id preparingThread; // who prepares, so only it skips the lock
    int32_t channelNumber;           // -1 while no device is open
    CHANNEL *next;
    CHANNEL *prev;
};

namespace paskimpl {

constexpr uint32_t kPacketBufferSize = 4096;

bool moduleReady();
// A handle that is in the module's channel list and carries the signature.
bool validChannel(HCHANNEL channel);
// The device status as a channel status, marking the channel as it goes.
int MapCiStatus(HCHANNEL channel, int ciStatus);
int CreateChannel(HCHANNEL channel);
void CloseChannel(HCHANNEL channel);
int CreateOrResetChannel(HCHANNEL channel);
int SendPacket(HCHANNEL channel, const void *packet);
// With an expected sequence, a sealed packet carrying another one is handed
// back as its header alone, unopened.
int RecvPacket(HCHANNEL channel, void *buffer, uint32_t length, uint32_t timeoutMs, uint32_t *received,
               int expectedSequence = -1);
int ExchangeOnChannel(HCHANNEL channel, const void *request, void *reply, uint32_t replyLength,
                      uint32_t timeoutMs);
// The calling thread is the one preparing the channel (and holds its lock).
bool preparingHere(HCHANNEL channel);
void setPreparing(HCHANNEL channel, bool on);
// Marks the controller as not answering for the rest of the process (the
// first status is kept); `where` names the step in the debug log.
void noteUnreachable(int status, const char *where);
// The kept status, logged as the reason `where` fails at once; 0 for none.
int failFastStatus(const char *where);

} // namespace paskimpl

// Checks shared by the operations on one channel: 84 before the module is
// initialised, 22 for a handle that is not a live channel.
#define PASK_CHECK_CHANNEL(name, ch)                                                                         \
    do {                                                                                                     \
        if (!paskimpl::moduleReady()) {                                                                      \
            BREL_LOG(DebugLevelError, name ": Module not initialized");                                      \
            return PASK_NOT_READY;                                                                           \
        }                                                                                                    \
        if (!paskimpl::validChannel(ch)) {                                                                   \
            BREL_LOG(DebugLevelError, name ": Invalid parameter: hChannel");                                 \
            return PASK_INVALID;                                                                             \
        }                                                                                                    \
    } while (0)

