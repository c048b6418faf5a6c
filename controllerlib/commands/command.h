#pragma once
// Fixed-layout controller commands on the host channel.
//
// A command object owns its request and reply storage; it is built on the
// stack for one operation, filled, run with Execute and read. Every run takes a
// fresh sequence number from one process-wide counter.
#include "commands/paskchannel.h"

#include <cstddef>
#include <cstdint>

namespace Rond {

// The next sequence number: 1 to 65534, then 1 again; shared by all channels
// and threads.
uint16_t NextSequence();
// Sets the raw counter (the next run takes this value, skipping 0 and 0xFFFF).
void SetSequenceCounter(uint32_t value);

class COMMAND
{
public:
    virtual ~COMMAND();
    // Copies the controller's result word when the check flag is set.
    virtual void ProcessResponse();

    // Runs the command on its holder's channel; true when the exchange
    // succeeded and the controller answered 0. `timeoutMs` 0 means the
    // command's own time-out.
    bool Execute(int timeoutMs = 0);

    PaskChannel *Holder() const { return m_holder; }
    // Channel status of the last run: 84 before the first, 22 for bad arguments.
    uint32_t Status() const { return m_status; }
    uint32_t ControllerStatus() const { return m_controllerStatus; }
    void SetStatus(uint32_t status) { m_status = status; }
    void SetResetAndRetry(bool on) { m_resetAndRetry = on ? 1 : 0; }

    uint8_t *Request() { return m_request; }
    const uint8_t *Reply() const { return m_reply; }
    size_t ReplyCapacity() const { return static_cast<size_t>(m_replyLength); }
    // Length the controller's reply announced in its header (0 before a run).
    size_t ReplyLength() const;
    // Zeroes the request after its header.
    void ClearRequestBody();
    // A reply that reports success must hold at least this many bytes for the
    // fields the caller reads; a shorter one fails the run with 71.
    void SetRequiredReplyLength(size_t bytes) { m_requiredReply = bytes; }

protected:
    COMMAND(PaskChannel *holder, uint16_t command, uint8_t *request, size_t requestLength, uint8_t *reply,
            size_t replyLength, uint32_t timeoutMs, bool check, bool resetAndRetry);

private:
    int ExchangeWithSequence(uint32_t timeoutMs);
    bool ShortReply();

    PaskChannel *m_holder;
    uint64_t m_replyLength;
    uint8_t *m_request;
    uint8_t *m_reply;
    uint32_t m_status = 84;
    uint32_t m_controllerStatus = 0;
    uint32_t m_timeout;
    uint8_t m_check;
    uint8_t m_resetAndRetry;
    size_t m_requestLength;
    size_t m_requiredReply;
};

// A command with its request and reply storage inside the object.
template <size_t RequestBytes, size_t ReplyBytes>
class SizedCommand : public COMMAND
{
protected:
    SizedCommand(PaskChannel *holder, uint16_t command, uint32_t timeoutMs, bool check, bool resetAndRetry)
        : COMMAND(holder, command, m_requestStorage, RequestBytes, m_replyStorage, ReplyBytes, timeoutMs, check,
                  resetAndRetry)
    {
    }

private:
    alignas(8) uint8_t m_requestStorage[RequestBytes];
    alignas(8) uint8_t m_replyStorage[ReplyBytes];
};

namespace CMD {

// BLOB store operations 1 to 7.
class BLOB : public SizedCommand<4016, 4096>
{
public:
    static constexpr uint16_t Command = 0x011C;
    explicit BLOB(PaskChannel *holder) : SizedCommand(holder, Command, 30000, true, true) {}
};

// The older BLOB listing.
class LegacyBLOB : public SizedCommand<80, 4096>
{
public:
    static constexpr uint16_t Command = 0x0108;
    explicit LegacyBLOB(PaskChannel *holder) : SizedCommand(holder, Command, 30000, true, true) {}
};

// Component repository file download.
class GetOEM : public SizedCommand<152, 2088>
{
public:
    static constexpr uint16_t Command = 0x0129;
    explicit GetOEM(PaskChannel *holder) : SizedCommand(holder, Command, 0, true, false) {}
};

// Firmware version, generation and security state.
class GetStatus : public SizedCommand<8, 100>
{
public:
    static constexpr uint16_t Command = 0x0002;
    explicit GetStatus(PaskChannel *holder) : SizedCommand(holder, Command, 0, true, true) {}
};

// Pass string.
class LegacyFlash : public SizedCommand<12, 189>
{
public:
    static constexpr uint16_t Command = 0x0050;
    explicit LegacyFlash(PaskChannel *holder) : SizedCommand(holder, Command, 0, true, true) {}
};

// Connection check of the local REST transport.
class GetTulkInfo : public SizedCommand<8, 24>
{
public:
    static constexpr uint16_t Command = 0x0124;
    explicit GetTulkInfo(PaskChannel *holder) : SizedCommand(holder, Command, 0, true, true) {}
};

} // namespace CMD
} // namespace Rond
