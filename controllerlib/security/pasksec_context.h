#pragma once
// State of channel security shared by its source files: the module's
// switches and controller facts, and the context of one secured channel.
#include "channel/channel.h"
#include "credentials/credentials.h"

#include <cstdint>

namespace kivsrv {
namespace crypto {
class SymmetricKey;
class SymmetricCipher;
} // namespace crypto
} // namespace kivsrv

struct PaskSecContext
{
    kivsrv::crypto::SymmetricKey *sessionKey; // AES-256 for GCM
    kivsrv::crypto::SymmetricCipher *cipher;
    uint8_t sendIv[12]; // 8 bytes and a u32 counter
    uint8_t sendIvPad[4];
    uint8_t recvIv[12];
    uint8_t recvIvExtra[4];
    uint8_t sessionToken[32]; // first byte non-zero: a controller session is open
    uint8_t agreementHash[48];
    // Packets sealed under the current send IV: at 2^32 the counter would
    // come round to a value already used, so the channel must be reset.
    uint64_t sealedCount;
    // The form of the last request sent, so its reply is taken in that form.
    bool lastSentProtected;
};

namespace paskseccore {

constexpr uint64_t kMaxSealedPackets = uint64_t(1) << 32;

struct ModuleState
{
    bool disabled = false;
    int32_t generation = 0;
    uint32_t firmwareWord = 0;
    int32_t securityState = 3;
    kivsrv::CredentialRecord credentials{};
    uint32_t privileges = 0;
    int forceEcdhe = -1; // -1 until the environment is read
    // The controller refused a log-in with the credentials held: no channel
    // logs in with them again until others are handed over or the refusal
    // is forgotten (PaskForgetRefusedLogin).
    bool loginRefused = false;
    // Tells the credentials last handed over from others, never shown.
    size_t credentialsFingerprint = 0;
};

ModuleState &Module();

// Security contexts alive in the process (each channel that may be secured
// holds one until it is closed, reset or no longer secured).
size_t LiveContexts();

// The status query on this channel; fills generation, firmware word and state.
int UpdateStatus(HCHANNEL channel);
// One exchange of a security command; a non-zero status word is a refusal (8).
int SecurityExchange(HCHANNEL channel, const void *request, void *reply, uint32_t replyLength,
                     uint32_t timeoutMs, const char *what, bool closing = false);
int EndSession(HCHANNEL channel);
int CreateSession(HCHANNEL channel);

// The header of a security command packet.
void WriteHeader(uint8_t *packet, uint16_t length, uint16_t sequence, uint16_t command, uint16_t service);

// The u32 counter of a 12-byte IV, raised by one.
void AdvanceIv(uint8_t iv[12]);

} // namespace paskseccore

// Forgets the probed controller, the switches and the module credentials (a
// new controller behind the channel, or the next test case).
void PaskSec_ResetModuleState();
