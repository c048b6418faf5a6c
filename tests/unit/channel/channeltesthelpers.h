#pragma once
// Shared pieces of the channel tests: a device played behind the device
// layer's system-call seam, a capture of the library's debug log, and packet
// builders.
#include "channel/pask.h"
#include "channel/zuvci.h"
#include "security/security.h"

#include <QTemporaryDir>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace channeltest {

using Bytes = std::vector<uint8_t>;

// A packet: header (length = size unless given), then the payload.
Bytes packet(uint16_t command, uint16_t sequence, size_t size, uint16_t service = 0, int declaredLength = -1);
std::string hex(const Bytes &bytes);

// The device behind the seam while it lives; restores the real system calls
// and the path template afterwards.
class FakeDevice
{
public:
    explicit FakeDevice(int devices = 1);
    ~FakeDevice();

    // Settings (set before use).
    int devices;
    int openErrno = 0;            // errno of every open, 0: opens succeed
    int writeErrno = 0;           // errno of every write, 0: writes succeed
    bool pollWorks = true;        // false: poll() claims data is always there
    bool replyToPing = false;     // queue the ping request back as its reply

    // What happened.
    int opens = 0;
    int reads = 0;
    int polls = 0;
    std::vector<Bytes> written;

    void queueReply(const Bytes &reply);

    std::mutex mutex;
    std::deque<Bytes> replies;
    static FakeDevice *current;
};

// Opens the library's debug log into a scratch file for one test.
class DebugCapture
{
public:
    DebugCapture();
    ~DebugCapture();
    std::string text() const;
    int count(const std::string &line) const; // occurrences of the text
    bool contains(const std::string &line) const { return count(line) > 0; }

private:
    QTemporaryDir dir_;
    std::string path_;
    bool hadEnv_ = false;
    std::string oldEnv_;
};

// PaskInitialize in the constructor, PaskTerminate in the destructor (which
// also closes every channel still open).
struct PaskModule
{
    // Channels stay plain, as the session runs them in the Production state.
    PaskModule()
    {
        PaskInitialize(nullptr);
        PaskSetSecurityDisabled();
    }
    ~PaskModule() { PaskTerminate(); }
    // A new channel with flags 0; null (and a failed expectation) when refused.
    HCHANNEL channel();
};

} // namespace channeltest
