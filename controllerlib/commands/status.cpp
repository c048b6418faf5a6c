/*
 * Asks the controller for its status and decodes version, generation and security state from the
 * reply; the pass string comes from a command of its own. The queries run through WithPaskChannel,
 * so a null holder gets a channel for that one call. RunStatus makes sure a successful reply
 * reaches offset 72 before a decoder reads it. Both GetFirmwareVersion forms also fill a
 * process-wide generation cache, which GetGeneration consults before it asks the controller.
 */
#include "commands/status.h"

#include "commands/command.h"
#include "commands/liblog.h"
#include "commands/wire.h"

#include <atomic>
#include <cstdio>

namespace Aro {

namespace {

// The status reply fields read below end at offset 72.
const size_t kStatusReplyBytes = 73;

// 0 means not known yet. The value is shared by all holders, whichever channel it was read
// through.
std::atomic<uint32_t> g_generation{0};

bool RunStatus(Rond::CMD::GetStatus &command, const char *operation)
{
    // Execute turns a shorter reply that reports success into status 71, so it is logged as a
    // failed transaction.
    command.SetRequiredReplyLength(kStatusReplyBytes);
    if (command.Execute())
        return true;
    LogCommandFailure(operation, command);
    return false;
}

} // namespace

// Types 0 to 3 give generation 1, 4 gives 2 and 5 gives 3. From type 6 on byte 71 holds the
// generation, with 3 in place of a 0 there. The result is never 0, which leaves 0 free for
// "unknown" and for failure.
uint32_t GenerationFromStatus(const uint8_t *reply)
{
    const uint8_t type = reply[68];
    if (type < 4)
        return 1;
    if (type == 4)
        return 2;
    if (type == 5)
        return 3;
    return reply[71] != 0 ? reply[71] : 3;
}

uint32_t SecurityStateFromStatus(const uint8_t *reply)
{
    // Byte 72 is used only from generation 5 on; earlier ones get the fixed state 3.
    return GenerationFromStatus(reply) > 4 ? reply[72] : 3;
}

std::string VersionStringFromStatus(const uint8_t *reply)
{
    char text[96];
    std::snprintf(text, sizeof text, "Aro %u version %u.%02u", GenerationFromStatus(reply), reply[17], reply[16]);
    std::string result = text;
    if (readLe32(reply + 18) != 0) {
        // The date is the upper half of the word at 18: years since 1990 in the top six bits, then
        // four bits of month and five of day above an unused lowest bit. 0x80DE gives 32, 3 and
        // 15, shown as (03/15/2022).
        const uint16_t date = readLe16(reply + 20);
        std::snprintf(text, sizeof text, " (%02u/%02u/%04u)", (date >> 6) & 0xFu, (date >> 1) & 0x1Fu,
                      1990u + (date >> 10));
        result += text;
    }
    return result;
}

bool GetFirmwareVersion(PaskChannel *holder, uint32_t *major, uint32_t *minor, uint32_t *generation,
                        uint32_t *buildWord)
{
    return WithPaskChannel(holder, [&](PaskChannel *channel) {
        Rond::CMD::GetStatus command(channel);
        if (!RunStatus(command, "Aro::GetFirmwareVersion"))
            return false;
        const uint8_t *reply = command.Reply();
        const uint32_t gen = GenerationFromStatus(reply);
        if (major)
            *major = reply[17];
        if (minor)
            *minor = reply[16];
        if (generation)
            *generation = gen;
        if (buildWord)
            *buildWord = readLe32(reply + 18);
        uint32_t none = 0;
        // Stores the generation only while the cache is 0, so the first one read stays until
        // ResetCachedGeneration. A failed exchange writes the cached value into its first
        // argument, hence the local.
        g_generation.compare_exchange_strong(none, gen);
        return true;
    });
}

bool GetFirmwareVersion(PaskChannel *holder, FIRMWARE_VERSION *version)
{
    if (!version)
        return false;
    return WithPaskChannel(holder, [&](PaskChannel *channel) {
        Rond::CMD::GetStatus command(channel);
        if (!RunStatus(command, "Aro::GetFirmwareVersion"))
            return false;
        const uint8_t *reply = command.Reply();
        // Without a date the year, month and day all come out as 0, not as the year 1990.
        const uint16_t date = readLe32(reply + 18) != 0 ? readLe16(reply + 20) : 0;
        version->generation = GenerationFromStatus(reply);
        version->major = reply[17];
        version->minor = reply[16];
        version->year = date ? 1990u + (date >> 10) : 0;
        version->month = (date >> 6) & 0xFu;
        version->day = (date >> 1) & 0x1Fu;
        uint32_t none = 0;
        g_generation.compare_exchange_strong(none, version->generation);
        return true;
    });
}

std::string GetFirmwareVersionString(PaskChannel *holder)
{
    return WithPaskChannel(holder, [&](PaskChannel *channel) {
        Rond::CMD::GetStatus command(channel);
        if (!RunStatus(command, "Aro::GetFirmwareVersionString"))
            return std::string();
        return VersionStringFromStatus(command.Reply());
    });
}

uint32_t GetFirmwareVersionWord(PaskChannel *holder)
{
    uint32_t major = 0, minor = 0, generation = 0;
    if (!GetFirmwareVersion(holder, &major, &minor, &generation, nullptr))
        return 0;
    // Generation 5 with version 9.04 gives 0x05090400. A successful answer is never 0, since the
    // generation is at least 1.
    return generation << 24 | major << 16 | minor << 8;
}

uint32_t GetGeneration(PaskChannel *holder)
{
    const uint32_t cached = g_generation.load();
    if (cached != 0)
        return cached;
    uint32_t generation = 0;
    // A failure answers 0 and leaves the cache empty, so the next call asks the controller again.
    return GetFirmwareVersion(holder, nullptr, nullptr, &generation, nullptr) ? generation : 0;
}

void ResetCachedGeneration()
{
    g_generation.store(0);
}

uint32_t GetSecurityState(PaskChannel *holder)
{
    return WithPaskChannel(holder, [&](PaskChannel *channel) {
        Rond::CMD::GetStatus command(channel);
        if (!RunStatus(command, "Aro::GetSecurityState"))
            return 0u;
        return SecurityStateFromStatus(command.Reply());
    });
}

std::string GetPassString(PaskChannel *holder)
{
    return WithPaskChannel(holder, [&](PaskChannel *channel) {
        Rond::CMD::LegacyFlash command(channel);
        // The one argument follows the 8-byte header and fills the 12-byte request.
        writeLe32(command.Request() + 8, 4);
        // The text starts at 66; a reply that ends there holds none.
        command.SetRequiredReplyLength(67);
        if (!command.Execute()) {
            LogCommandFailure("Aro::GetPassString", command);
            return std::string();
        }
        // The text stays inside the reply: at most the bytes after 66 that it announced.
        const char *text = reinterpret_cast<const char *>(command.Reply() + 66);
        // The required length of 67 keeps this subtraction from wrapping; a reply that announces
        // 70 bytes leaves room for 4 characters, with or without a terminating zero.
        const size_t room = command.ReplyLength() - 66;
        size_t n = 0;
        while (n < room && text[n] != '\0')
            ++n;
        return std::string(text, n);
    });
}

} // namespace Aro
