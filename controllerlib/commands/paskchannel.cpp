/*
 * Ties a channel handle to a holder that closes it only if it owns it, keeping the status of each
 * create and close.
 */
#include "paskchannel.h"

PaskChannel::PaskChannel(uint32_t flags)
{
    m_lastStatus = static_cast<uint32_t>(PaskCreate(&m_channel, flags));
    if (m_lastStatus != 0)
        m_channel = nullptr;
    // Set after a failed creation too; Close looks for a null handle before it looks at ownership.
    m_owned = 1;
}

PaskChannel::PaskChannel(HCHANNEL channel, bool owned) : m_channel(channel), m_owned(owned ? 1 : 0)
{
}

PaskChannel::~PaskChannel()
{
    Close();
}

uint32_t PaskChannel::Close()
{
    if (!m_channel) {
        m_lastStatus = 0;
        return 0;
    }
    if (!m_owned) {
        m_lastStatus = 95;
        return 95;
    }
    m_lastStatus = static_cast<uint32_t>(PaskClose(m_channel));
    // Cleared so that the destructor does not close the channel again.
    m_channel = nullptr;
    m_owned = 0;
    return m_lastStatus;
}

uint32_t PaskChannel::Open(uint32_t flags)
{
    if (m_channel)
        return 16;
    m_lastStatus = static_cast<uint32_t>(PaskCreate(&m_channel, flags));
    if (m_lastStatus != 0)
        m_channel = nullptr;
    m_owned = 1;
    return m_lastStatus;
}
