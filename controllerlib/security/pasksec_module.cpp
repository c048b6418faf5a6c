// Module switches, controller facts, channel set-up and close, and the
// public credential operations of channel security.
#include "channel/pasksec.h"
#include "security/pasksec_context.h"
#include "security/security.h"

#include "channel/packet.h"
#include "commands/status.h"
#include "crypto/crypto.h"
#include "crypto/symmetriccipher.h"
#include "crypto/symmetrickey.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>

using namespace kivsrv;

namespace {

// Decides whether channel security applies and manages what a secured channel holds. One
// process-wide state keeps the switch, the controller facts and the credentials; the generation is
// fetched on demand over a short-lived unsecured channel, and the answers on support, requirement
// and mode derive from it. A channel gets its context at set-up; on closing, the session is ended
// first, while its token still exists, and the context is then wiped and freed. The public calls
// replace the credentials, try them on a new channel and translate library errors into channel
// codes.
std::atomic<size_t> g_liveContexts{0};

} // namespace

namespace paskseccore {

size_t LiveContexts()
{
    return g_liveContexts.load();
}

// The static is built on the first call, so it is ready whenever it is needed. Callers share one
// object by reference, so a probe made in a nested call shows through a reference taken earlier.
ModuleState &Module()
{
    static ModuleState state;
    return state;
}

// Fills the first eight bytes with four little-endian words; length 268 (0x010C) is stored as 0C
// 01.
void WriteHeader(uint8_t *packet, uint16_t length, uint16_t sequence, uint16_t command, uint16_t service)
{
    writeLe16(packet, length);
    writeLe16(packet + 2, sequence);
    writeLe16(packet + 4, command);
    writeLe16(packet + 6, service);
}

// Only the last four bytes change, in little-endian order: FF 00 00 00 becomes 00 01 00 00. After
// 0xFFFFFFFF the counter returns to 0 with no carry into the first eight bytes.
void AdvanceIv(uint8_t iv[12])
{
    writeLe32(iv + 8, readLe32(iv + 8) + 1);
}

// The reply needs room for at least 12 bytes, because the status word is read at offset 8.
// Transport errors are returned unchanged; a non-zero status word becomes PASK_COMMAND_FAILED, and
// its value goes only to the log.
int SecurityExchange(HCHANNEL channel, const void *request, void *reply, uint32_t replyLength,
                     uint32_t timeoutMs, const char *what, bool closing)
{
    // A reply shorter than its status word must not leave an old one there.
    std::memset(reply, 0, replyLength);
    // A closing channel has left the module's list: it is used as it is.
    const int st = closing ? paskimpl::ExchangeOnChannel(channel, request, reply, replyLength, timeoutMs)
                           : PaskPacketExchange(channel, request, reply, replyLength, int(timeoutMs));
    if (st != PASK_SUCCESS) {
        BREL_LOG(DebugLevelError, "PaskSecurity: %s transaction failed (%d)", what, st);
        return st;
    }
    const uint32_t status = readLe32(static_cast<const uint8_t *>(reply) + 8);
    if (status != 0) {
        BREL_LOG(DebugLevelError, "PaskSecurity: %s command failed (%08lX)", what, static_cast<unsigned long>(status));
        return PASK_COMMAND_FAILED;
    }
    return PASK_SUCCESS;
}

// The module's facts are written only after a successful exchange. On failure the old ones stay,
// so a generation of 0 still means unknown.
int UpdateStatus(HCHANNEL channel)
{
    uint8_t request[8] = {};
    WriteHeader(request, 8, 0xFF01, 0x0002, 0);
    uint8_t reply[100];
    const int st = SecurityExchange(channel, request, reply, sizeof reply, 30000, "UpdateStatus");
    if (st != PASK_SUCCESS) {
        BREL_LOG(DebugLevelError, "PaskSecurity: UpdateStatus failed (%d)", st);
        return st;
    }
    ModuleState &m = Module();
    m.generation = int32_t(Aro::GenerationFromStatus(reply));
    // The generation fills the top byte and the low byte stays zero: generation 5 with reply[17] =
    // 0x02 and reply[16] = 0x48 gives 0x05024800.
    m.firmwareWord = (uint32_t(m.generation) << 24) | (uint32_t(reply[17]) << 16) | (uint32_t(reply[16]) << 8);
    m.securityState = int32_t(Aro::SecurityStateFromStatus(reply));
    return PASK_SUCCESS;
}

int EndSession(HCHANNEL channel)
{
    PaskSecContext *ctx = channel->security;
    // Generation 0 means not asked yet and isn't refused here; only 1 to 4 are.
    if (Module().generation > 0 && Module().generation < 5)
        return PASK_NOT_SUPPORTED;
    if (!ctx || ctx->sessionToken[0] == 0)
        return PASK_SUCCESS;
    // Such a channel can't carry the command, so the token is dropped without telling the
    // controller.
    if (channel->needsReset || !channel->device) {
        ZeroMemory(ctx->sessionToken, sizeof ctx->sessionToken);
        return PASK_NOT_READY;
    }
    BREL_LOG(DebugLevelInfo, "PaskSecurity: CHANNEL %p (%d): Ending session", static_cast<void *>(channel),
             channel->channelNumber);
    uint8_t request[268] = {};
    WriteHeader(request, sizeof request, 0xFF06, 0x0078, 0x0100);
    writeLe32(request + 8, 1);
    uint8_t reply[56];
    const int st = SecurityExchange(channel, request, reply, sizeof reply, 30000, "EndSession", true);
    // Cleared even when the command failed: the context then counts as having no session, and
    // another call returns early without sending.
    ZeroMemory(ctx->sessionToken, sizeof ctx->sessionToken);
    return st;
}

} // namespace paskseccore

using namespace paskseccore;

// Missing crypto services don't fail the call; they switch security off. When they are present the
// switch is cleared, so PaskSetSecurityDisabled has to come after this call to have an effect.
int PaskSec_Initialize()
{
    ModuleState &m = Module();
    if (crypto::EnsureInitialized() != 0) {
        BREL_LOG(DebugLevelError, "PaskSec_Initialize: Crypto services aren't available.");
        BREL_LOG(DebugLevelError, "PaskSec_Initialize: Rond Security isn't supported.");
        m.disabled = true;
    } else {
        m.disabled = false;
    }
    return PASK_SUCCESS;
}

// Only the credentials go. The switch, the controller facts and the refusal stay until
// PaskSec_ResetModuleState.
void PaskSec_Terminate()
{
    ClearCredentials(&Module().credentials);
}

void PaskSec_ResetModuleState()
{
    ModuleState &m = Module();
    // Must come before the assignment, which overwrites the record and leaves nothing for
    // ClearCredentials to work on.
    ClearCredentials(&m.credentials);
    m = ModuleState();
}

namespace {

void QueryStatus()
{
    HCHANNEL probe = nullptr;
    // Flags 8: a channel that is never secured, so asking needs no security.
    int st = PaskCreate(&probe, 8);
    if (st == PASK_SUCCESS) {
        st = UpdateStatus(probe);
        // Closed whether or not the query succeeded. The status isn't passed on; callers judge by
        // the generation, which stays 0 if nothing was learned.
        PaskClose(probe);
    }
    const ModuleState &m = Module();
    BREL_LOG(DebugLevelInfo, "PaskSecurity: Generation = %d", m.generation);
    if (m.generation >= 5)
        BREL_LOG(DebugLevelInfo, "PaskSecurity: Security is supported");
    else
        BREL_LOG(DebugLevelInfo, "PaskSecurity: Security is not supported");
}

} // namespace

// Returns 1 from generation 5 on, 0 below that or when disabled, and -1 when the controller gave
// no answer. A failed probe is repeated on the next call, while a known generation is kept.
int PaskSec_IsSupported()
{
    ModuleState &m = Module();
    if (m.disabled)
        return 0;
    if (m.generation == 0)
        QueryStatus();
    if (m.generation == 0)
        return -1;
    return m.generation < 5 ? 0 : 1;
}

// The context is attached only when complete, so a failure leaves the channel as it was. An
// existing context must be discarded first, because the pointer is simply overwritten.
int PaskSec_InitChannel(HCHANNEL channel)
{
    if (!channel)
        return PASK_INVALID;
    PaskSecContext *ctx = new (std::nothrow) PaskSecContext;
    if (!ctx)
        return PASK_NO_MEMORY;
    // All zero means no open session, since EndSession and PaskSec_GetSessionKey test the first
    // token byte.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->sessionKey = new (std::nothrow) crypto::SymmetricKey(crypto::AlgAes256Gcm);
    // The cipher is tried only if the key exists, so one test of the cipher covers both failures.
    // Deleting a null key does nothing.
    ctx->cipher = ctx->sessionKey ? new (std::nothrow) crypto::SymmetricCipher() : nullptr;
    if (!ctx->cipher) {
        delete ctx->sessionKey;
        delete ctx;
        return PASK_NO_MEMORY;
    }
    channel->security = ctx;
    ++g_liveContexts;
    return PASK_SUCCESS;
}

void PaskSec_DiscardContext(HCHANNEL channel)
{
    if (!channel || !channel->security)
        return;
    PaskSecContext *ctx = channel->security;
    // Detached first, so the channel doesn't point at a context that is being taken apart.
    channel->security = nullptr;
    // The key objects wipe their own bytes; the context holds the token,
    // the IVs and the agreement hash.
    delete ctx->cipher;
    delete ctx->sessionKey;
    ZeroMemory(ctx, sizeof *ctx);
    delete ctx;
    --g_liveContexts;
}

// EndSession needs the token in the context, so it must run before the discard. Its result is
// ignored, and the context is freed even if the controller can't be reached.
void PaskSec_CloseChannel(HCHANNEL channel)
{
    if (!channel || !channel->security)
        return;
    EndSession(channel);
    PaskSec_DiscardContext(channel);
}

// Copies out the 32 bytes of the session token. On entry keyLength is the room in the buffer, at
// least 32; on success it is 32, and on failure it is left alone.
int PaskSec_GetSessionKey(HCHANNEL channel, void *key, uint32_t *keyLength)
{
    if (!channel || !key || !keyLength)
        return PASK_INVALID;
    if (*keyLength < 32)
        return PASK_OVERFLOW;
    const PaskSecContext *ctx = channel->security;
    if (!ctx || ctx->sessionToken[0] == 0)
        return PASK_NOT_SUPPORTED;
    std::memcpy(key, ctx->sessionToken, 32);
    *keyLength = 32;
    return PASK_SUCCESS;
}

// ---- public operations --------------------------------------------------

void PaskSetSecurityDisabled()
{
    Module().disabled = true;
}

bool PaskIsSecurityDisabled()
{
    return Module().disabled;
}

// The same flag records missing crypto services, so this lifts that block as well.
void PaskClearSecurityDisabled()
{
    Module().disabled = false;
}

// Doesn't probe the controller. With generation 0 and security enabled, the answer depends only on
// whether the credentials held are of the default type.
bool PaskSec_SkipCredentials()
{
    const ModuleState &m = Module();
    return m.disabled || (m.generation >= 1 && m.generation <= 4) || m.credentials.type != CredentialTypeDefault;
}

int PaskSec_IsRequired()
{
    const ModuleState &m = Module();
    if (m.disabled)
        return 0;
    // This may probe the controller. As m is a reference, securityState below already has the new
    // value.
    const int supported = PaskSec_IsSupported();
    if (supported < 0)
        return -1;
    if (supported == 0)
        return 0;
    // The state starts at 3, so security is taken as required only from 4 up.
    if (m.securityState > 3) {
        BREL_LOG(DebugLevelInfo, "PaskSecurity: Security is required (%d)", m.securityState);
        return 1;
    }
    BREL_LOG(DebugLevelInfo, "PaskSecurity: Security is optional (%d)", m.securityState);
    return 0;
}

// Gives 0 for an unknown controller, 1 for no security, 2 for optional and 3 for required.
int PaskSec_GetMode()
{
    const ModuleState &m = Module();
    if (m.disabled)
        return 1;
    // Runs before the generation is read, because it may probe and fill it in. If that fails, its
    // -1 falls through and the generation is still 0, so the mode is 0.
    if (PaskSec_IsRequired() == 1)
        return 3;
    if (m.generation == 0)
        return 0;
    return m.generation < 5 ? 1 : 2;
}

// Several errors share a code, and an unlisted one becomes an I/O error, so it can't pass for
// success.
int MapCredentialError(int error)
{
    switch (error) {
    case ResultOk:
        return PASK_SUCCESS;
    case ResultInvalidParameter:
    case ResultMissingParameter:
        return PASK_INVALID;
    case ResultConflictingOptions:
    case ResultInvalidData:
        return PASK_PROTOCOL;
    case ResultNotSupported:
        return PASK_NOT_SUPPORTED;
    case ResultCanceled:
        return PASK_NOT_READY;
    case ResultAccessDenied:
        return PASK_ACCESS_DENIED;
    default:
        return PASK_IO_ERROR;
    }
}

namespace {

// What tells one set of credentials from another (the texts or the files
// named, the key object), hashed: kept only to compare.
size_t Fingerprint(const CredentialRecord &r)
{
    // The type goes in first, so the same two texts marked plain and encoded give different input
    // to the hash.
    std::string text(reinterpret_cast<const char *>(&r.type), sizeof r.type);
    const auto add = [&text](const char *part) {
        // The NUL before each part keeps the borders apart: user "ab" with password "c" differs
        // from "a" with "bc". A null part looks the same as an empty one.
        text.push_back('\0');
        if (part)
            text.append(part);
    };
    switch (r.type) {
    case CredentialTypeUserPassword:
    case CredentialTypeUserPasswordEncoded:
        add(r.user.userName);
        add(r.user.password);
        break;
    case CredentialTypeCertificate:
        add(r.cert.namedCertificate);
        add(r.cert.pfxFile);
        add(r.cert.certificateFile);
        add(r.cert.privateKeyFile);
        break;
    case CredentialTypeSmartCard:
    case CredentialTypePublicKey:
        // Hashes the bytes of the context field itself, not what it may refer to.
        text.append(reinterpret_cast<const char *>(&r.key.context), sizeof r.key.context);
        break;
    case CredentialTypeSessionToken:
        text.append(r.token.text, std::min<size_t>(r.token.length, sizeof r.token.text));
        break;
    default:
        break;
    }
    const size_t fingerprint = std::hash<std::string>{}(text);
    // The joined text may hold a password or token, so it is wiped before release. It is never
    // empty, as the type bytes are in it.
    ZeroMemory(&text[0], text.size());
    return fingerprint;
}

} // namespace

bool PaskLoginRefused()
{
    return Module().loginRefused;
}

void PaskForgetRefusedLogin()
{
    Module().loginRefused = false;
}

int PaskUseCredentials(const CredentialRecord *credentials)
{
    if (!credentials) {
        BREL_LOG(DebugLevelError, "PaskUseCredentials: Invalid parameter: pCredentials == NULL");
        return PASK_INVALID;
    }
    ModuleState &m = Module();
    const size_t fingerprint = Fingerprint(*credentials);
    // Handing over the same credentials again keeps a refusal in force; only a different
    // fingerprint lifts it.
    if (fingerprint != m.credentialsFingerprint) {
        m.credentialsFingerprint = fingerprint;
        m.loginRefused = false;
    }
    ClearCredentials(&m.credentials);
    // The old privileges belonged to the former credentials. Zero makes PaskGetUserPrivileges
    // check again.
    m.privileges = 0;
    return MapCredentialError(ProcessCredentials(credentials, &m.credentials));
}

int PaskVerifyCredentials()
{
    if (Module().disabled)
        return PASK_NOT_SUPPORTED;
    // A controller without security has nothing to check, so this succeeds. An unknown one (-1)
    // goes on, and opening the channel shows whether it can be reached.
    if (PaskSec_IsSupported() == 0)
        return PASK_SUCCESS;
    BREL_LOG(DebugLevelInfo, "PaskVerifyCredentials: Checking credentials");
    HCHANNEL channel = nullptr;
    int st = PaskCreate(&channel, 1);
    if (st != PASK_SUCCESS) {
        BREL_LOG(DebugLevelError, "VerifySecurity: PaskCreate failed (%d)", st);
    } else {
        uint8_t request[8] = {};
        WriteHeader(request, 8, 0xFF02, 0x0124, 0);
        uint8_t reply[24];
        st = SecurityExchange(channel, request, reply, sizeof reply, 30000, "VerifySecurity");
        // A non-zero status word arrives here as PASK_COMMAND_FAILED and is reported as denied
        // access. Other failures keep their own code.
        if (st == PASK_ACCESS_DENIED || st == PASK_COMMAND_FAILED) {
            BREL_LOG(DebugLevelError, "VerifySecurity: Security is required");
            st = PASK_ACCESS_DENIED;
        } else if (st != PASK_SUCCESS) {
            BREL_LOG(DebugLevelError, "VerifySecurity: Transaction failed (%d)", st);
        }
        PaskClose(channel);
    }
    if (st == PASK_SUCCESS)
        BREL_LOG(DebugLevelInfo, "PaskVerifyCredentials: Credentials are valid");
    else if (st == PASK_ACCESS_DENIED)
        BREL_LOG(DebugLevelError, "PaskVerifyCredentials: Credentials ARE NOT valid");
    else
        BREL_LOG(DebugLevelError, "PaskVerifyCredentials: Can't communicate with BMC");
    return st;
}

int PaskGetUserPrivileges(uint32_t *privileges)
{
    if (!privileges)
        return PASK_INVALID;
    // Zero stands for not known, so the check runs on each call while the value stays zero. If it
    // fails, the caller's variable isn't written.
    if (Module().privileges == 0) {
        const int st = PaskVerifyCredentials();
        if (st != PASK_SUCCESS)
            return st;
    }
    *privileges = Module().privileges;
    BREL_LOG(DebugLevelInfo, "PaskGetUserPrivileges: Privilege bits = %08X", *privileges);
    return PASK_SUCCESS;
}

int PaskLoadCredentialsFromFile(CredentialRecord *credentials, const char *path)
{
    // The library's result is translated, so ResultInvalidData, for example, reaches the caller as
    // PASK_PROTOCOL.
    return MapCredentialError(LoadCredentialsFromFile(credentials, path));
}

int PaskSaveCredentialsToFile(const CredentialRecord *credentials, const char *path)
{
    return MapCredentialError(SaveCredentialsToFile(credentials, path));
}

void PaskFreeCredentials(CredentialRecord *credentials)
{
    ClearCredentials(credentials);
}
