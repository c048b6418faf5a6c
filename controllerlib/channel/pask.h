#pragma once
// Channel layer of the host channel: the module, the channel objects with
// their lazy open, reset and auto-reset, and the request/reply exchange.
#include <cstdint>

// Channel status codes (errno-style) answered by every Pask operation.
enum PaskStatus : int {
    PASK_SUCCESS = 0,
    PASK_NO_CHANNEL = 2,
    PASK_IO_ERROR = 5,
    PASK_COMMAND_FAILED = 8,
    PASK_TIMEOUT = 11,
    PASK_NO_MEMORY = 12,
    PASK_ACCESS_DENIED = 13,
    PASK_BUSY = 16,
    PASK_NO_DEVICE = 19,
    PASK_INVALID = 22,
    PASK_NEEDS_RESET = 32,
    PASK_OVERFLOW = 34,
    PASK_PROTOCOL = 71,
    PASK_NOT_READY = 84,
    PASK_NOT_SUPPORTED = 95,
    PASK_TIMED_OUT = 110,
};

// The 8-byte header at the start of every packet, little-endian.
struct PASKHDR
{
    uint16_t length;   // header included; on sending only the low 14 bits count
    uint16_t sequence; // a reply carries the sequence of its request
    uint16_t command;  // 0xFFFF in a reply marks an error reply
    uint16_t service;  // low byte the service id; 0x0100 marks protected packets
};
static_assert(sizeof(PASKHDR) == 8, "packet header is 8 bytes");

constexpr uint16_t PASK_ERROR_REPLY = 0xFFFF;
constexpr uint32_t PASK_ERROR_ACCESS_DENIED = 0xFFFF0004;
constexpr uint16_t PASK_PING_COMMAND = 0x0FFF;
constexpr uint16_t PASK_PING_SEQUENCE = 0xFFEE;
constexpr uint32_t PASK_DEFAULT_RECV_TIMEOUT_MS = 15000;

// Creation flags select the device buffers and whether the channel may be
// secured; the agent uses 0.
constexpr uint32_t PASK_FLAGS_DEFAULT = 0;

struct CHANNEL;
typedef CHANNEL *HCHANNEL;
typedef int (*PASK_INIT_CALLBACK)(HCHANNEL channel, void *context);

int PaskInitialize(void *argument = nullptr);
void PaskTerminate();
int PaskCreate(HCHANNEL *channel, uint32_t flags = 0);
int PaskClose(HCHANNEL channel);
int PaskNeedsReset(HCHANNEL channel);
int PaskReset(HCHANNEL channel, int force = 0);
int PaskPacketExchange(HCHANNEL channel, const void *request, void *reply, uint32_t replyLength,
                       int timeoutMs = 0);
int PaskPing(HCHANNEL channel);
int PaskResetAndVerify(HCHANNEL channel, uint32_t seconds);
int PaskSend(HCHANNEL channel, const void *packet);
int PaskRecv(HCHANNEL channel, void *buffer, uint32_t length, int timeoutMs = 0);
int PaskGetSessionKey(HCHANNEL channel, void *key, uint32_t *keyLength);
int PaskGetDefaultRecvTimeout(uint32_t *timeoutMs);
int PaskSetDefaultRecvTimeout(int timeoutMs);
int PaskGetRecvTimeout(HCHANNEL channel, uint32_t *timeoutMs);
int PaskSetRecvTimeout(HCHANNEL channel, int timeoutMs);
int PaskGetAutoReset(HCHANNEL channel, uint32_t *autoReset);
int PaskSetAutoReset(HCHANNEL channel, uint32_t autoReset);
void PaskSetAbortEvent(HCHANNEL channel, void *event);
int PaskSetInitCallback(HCHANNEL channel, PASK_INIT_CALLBACK callback, void *context);

// A controller is waited on once per process: after an exchange's receive,
// a channel's open or a reset-and-verify ended in a time-out (or was cut
// short by a stop request), later exchanges, opens and resets fail at once
// with that status. 0 while none did. PaskForgetUnreachable starts afresh
// (a service's next polling pass).
int PaskUnreachableStatus();
void PaskForgetUnreachable();
// Marks it so from outside the channel layer (the first status is kept).
void PaskNoteUnreachable(int status);
