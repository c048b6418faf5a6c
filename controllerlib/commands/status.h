#pragma once
// Controller status queries. Each accepts a null holder and then opens a
// channel of its own for the one query.
#include "commands/paskchannel.h"

#include <cstdint>
#include <string>

namespace Aro {

struct FIRMWARE_VERSION
{
    uint32_t generation;
    uint32_t major;
    uint32_t minor;
    uint32_t year;
    uint32_t month;
    uint32_t day;
};

// Fields of a status reply (at least 73 bytes).
uint32_t GenerationFromStatus(const uint8_t *reply);
uint32_t SecurityStateFromStatus(const uint8_t *reply);
std::string VersionStringFromStatus(const uint8_t *reply);

// Each out-pointer may be null; true on success.
bool GetFirmwareVersion(PaskChannel *holder, uint32_t *major, uint32_t *minor, uint32_t *generation,
                        uint32_t *buildWord);
bool GetFirmwareVersion(PaskChannel *holder, FIRMWARE_VERSION *version);
// "Aro 5 version 2.78 (04/15/2023)"; empty on failure.
std::string GetFirmwareVersionString(PaskChannel *holder);
// generation << 24 | major << 16 | minor << 8; 0 on failure.
uint32_t GetFirmwareVersionWord(PaskChannel *holder);
// The cached generation, queried when not yet known; 0 when that fails.
uint32_t GetGeneration(PaskChannel *holder);
// 3 Production, 4 High Security, 5 FIPS, 6 CNSA; 0 on failure.
uint32_t GetSecurityState(PaskChannel *holder);
// Empty on failure.
std::string GetPassString(PaskChannel *holder);

// Forgets the cached generation (a new controller, or a test).
void ResetCachedGeneration();

} // namespace Aro
