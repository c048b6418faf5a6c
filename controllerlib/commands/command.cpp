#include "commands/command.h"

#include "commands/wire.h"

#include <atomic>
#include <cstring>

namespace Rond {

namespace {

std::atomic<uint32_t> g_sequence{0};

} // namespace

uint16_t NextSequence()
{
    // Low words 0 and 0xFFFF never go out; at most two values are skipped.
    for (int i = 0; i < 3; ++i) {
        const uint16_t value = static_cast<uint16_t>(g_sequence.fetch_add(1));
        if (value != 0 && value != 0xFFFF)
            return value;
    }
    return 1;
}

void SetSequenceCounter(uint32_t value)
{
    g_sequence.store(value);
}

COMMAND::COMMAND(PaskChannel *holder, uint16_t command, uint8_t *request, size_t requestLength, uint8_t *reply,
                 size_t replyLength, uint32_t timeoutMs, bool check, bool resetAndRetry)
    : m_holder(holder), m_replyLength(replyLength), m_request(request), m_reply(reply), m_timeout(timeoutMs),
      m_check(check ? 1 : 0), m_resetAndRetry(resetAndRetry ? 1 : 0), m_requestLength(requestLength),
      m_requiredReply(check ? 12 : 8)
{
    std::memset(m_request, 0, requestLength);
    std::memset(m_reply, 0, replyLength);
    Wire::PutHeader(m_request, static_cast<uint16_t>(requestLength), 0, command, 0);
}

COMMAND::~COMMAND() = default;

void COMMAND::ProcessResponse()
{
    if (m_check)
        m_controllerStatus = readLe32(m_reply + 8);
}

size_t COMMAND::ReplyLength() const
{
    return readLe16(m_reply);
}

void COMMAND::ClearRequestBody()
{
    std::memset(m_request + 8, 0, m_requestLength - 8);
}

int COMMAND::ExchangeWithSequence(uint32_t timeoutMs)
{
    // A reply never shows fields of an earlier run or uninitialised bytes.
    std::memset(m_reply, 0, static_cast<size_t>(m_replyLength));
    writeLe16(m_request + 2, NextSequence());
    const int rc = PaskPacketExchange(m_holder->Handle(), m_request, m_reply, static_cast<uint32_t>(m_replyLength),
                                      static_cast<int>(timeoutMs));
    m_holder->SetLastStatus(static_cast<uint32_t>(rc));
    return rc;
}

bool COMMAND::ShortReply()
{
    m_controllerStatus = 0;
    m_status = 71;
    m_holder->SetLastStatus(71);
    return false;
}

bool COMMAND::Execute(int timeoutMs)
{
    m_controllerStatus = 0;
    if (!m_holder || !m_request || !m_reply || m_replyLength < 8 || timeoutMs < 0) {
        m_status = 22;
        return false;
    }
    if (!m_holder->Handle()) {
        m_status = 84;
        return false;
    }
    const uint32_t timeout = timeoutMs == 0 ? m_timeout : static_cast<uint32_t>(timeoutMs);

    int rc = ExchangeWithSequence(timeout);
    if (rc != 0) {
        // No device, access denied and a refused command do not heal by a reset.
        if (rc == 19 || rc == 13 || rc == 8 || !m_resetAndRetry) {
            m_status = static_cast<uint32_t>(rc);
            return false;
        }
        const int reset = PaskResetAndVerify(m_holder->Handle(), 60);
        m_holder->SetLastStatus(static_cast<uint32_t>(reset));
        if (reset != 0) {
            m_status = static_cast<uint32_t>(reset);
            return false;
        }
        rc = ExchangeWithSequence(m_timeout);
        if (rc != 0) {
            m_status = static_cast<uint32_t>(rc);
            return false;
        }
    }
    m_status = 0;
    // A reply too short for the result word, or (when it reports success) for
    // the fields the caller reads, is a protocol error.
    if (ReplyLength() < (m_check ? 12u : 8u))
        return ShortReply();
    ProcessResponse();
    if (m_controllerStatus == 0 && ReplyLength() < m_requiredReply)
        return ShortReply();
    return m_status == 0 && m_controllerStatus == 0;
}

} // namespace Rond
