#pragma once
// The holder of one host channel that every controller command receives: the
// channel handle, the status of its last channel operation and whether the
// holder closes the channel itself.
#include "channel/pask.h"

#include <cstdint>

class PaskChannel
{
public:
    // Creates a channel of its own with the given flags; the creation status
    // is the last status, and the handle stays null when it failed.
    explicit PaskChannel(uint32_t flags = 0);
    // Wraps a channel that someone else owns; Close leaves it open.
    PaskChannel(HCHANNEL channel, bool owned);
    ~PaskChannel();
    PaskChannel(const PaskChannel &) = delete;
    PaskChannel &operator=(const PaskChannel &) = delete;

    // 0 without a handle, 95 for a borrowed one (kept), else PaskClose's status.
    uint32_t Close();
    // A holder without a handle creates a channel of its own (the status of
    // PaskCreate, also kept as the last status); one with a handle answers 16.
    uint32_t Open(uint32_t flags = 0);

    HCHANNEL Handle() const { return m_channel; }
    uint32_t LastStatus() const { return m_lastStatus; }
    void SetLastStatus(uint32_t status) { m_lastStatus = status; }
    bool Owned() const { return m_owned != 0; }

private:
    HCHANNEL m_channel = nullptr;
    uint32_t m_lastStatus = 0;
    uint8_t m_owned = 0;
};

// Runs `fn` with the caller's holder or, for a null one, with a channel of its
// own that lives for this call only (module initialised and released around it).
template <typename Fn>
auto WithPaskChannel(PaskChannel *holder, Fn &&fn) -> decltype(fn(holder))
{
    if (holder)
        return fn(holder);
    PaskInitialize(nullptr);
    decltype(fn(holder)) result;
    {
        PaskChannel own(0);
        result = fn(&own);
        own.Close();
    }
    PaskTerminate();
    return result;
}
