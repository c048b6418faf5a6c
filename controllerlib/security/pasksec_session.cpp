// Log-in of a secured channel (user name and password, or a client
// certificate signing the key agreement) and the sealing of its packets.
#include "channel/pasksec.h"
#include "security/pasksec_context.h"

#include "channel/packet.h"
#include "crypto/crypto.h"
#include "crypto/publickeycontext.h"
#include "crypto/symmetriccipher.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

#include <cstring>

using namespace kivsrv;
using namespace paskseccore;

namespace {

// Logs a channel in and seals its packets with the key and IVs the key agreement left in the
// context. PaskSec_Authenticate clears the old token and privileges and picks the log-in by
// credential type; the token a log-in returns is added to packets sealed afterwards. Sending and
// receiving have separate IVs that step on with each packet, so both ends must stay in step. The
// flag lastSentProtected tells the receive side which form of reply to accept. A refusal by the
// controller is kept in the module state and stops further log-ins.
constexpr uint32_t kMaxPlainPacket = 4048; // room for the token and the tag
constexpr uint32_t kTokenSize = 32;
constexpr uint32_t kTagSize = 16;
constexpr uint32_t kCertificatePrivileges = 0x7FFFFFFF;

int Login(HCHANNEL channel, const char *user, const char *password)
{
    const size_t userLength = std::strlen(user), passwordLength = std::strlen(password);
    // Each text has a field of 128 bytes, at 12 and at 140, which brings the request to 268. The
    // limit of 127 leaves a zero from the cleared buffer behind the longest text.
    if (userLength > 127 || passwordLength > 127) {
        BREL_LOG(DebugLevelError, "PaskSecurity: User name or password is too long");
        return PASK_ACCESS_DENIED;
    }
    constexpr uint32_t kLoginRequestSize = 268;
    uint8_t *request = static_cast<uint8_t *>(MemCalloc(1, kLoginRequestSize));
    WriteHeader(request, kLoginRequestSize, 0xFF05, 0x0078, 0x0100);
    std::memcpy(request + 12, user, userLength);
    std::memcpy(request + 140, password, passwordLength);
    uint8_t reply[56];
    int st = SecurityExchange(channel, request, reply, sizeof reply, 30000, "Login");
    // The password leaves the request as soon as it has gone out.
    ZeroMemory(request, kLoginRequestSize);
    MemFree(request);
    if (st == PASK_SUCCESS) {
        // The privileges at 20 to 23 and the token at 24 to 55 fill the reply to its last byte.
        // Neither is taken over unless the exchange succeeded.
        std::memcpy(channel->security->sessionToken, reply + 24, kTokenSize);
        Module().privileges = readLe32(reply + 20);
    }
    ZeroMemory(reply, sizeof reply);
    return st;
}

// Proves possession of the private key by signing the hash KeyAgreement left in the context, so it
// must follow a key agreement on the same channel.
int LoginWithCert(HCHANNEL channel, const crypto::PublicKeyContext *key)
{
    PaskSecContext *ctx = channel->security;
    if (!key || !key->HasCertificate() || !key->HasPublicKey() || !key->HasPrivateKey()) {
        BREL_LOG(DebugLevelError, "PaskSecurity: Client certificate private key is required");
        return PASK_ACCESS_DENIED;
    }
    uint8_t *request = static_cast<uint8_t *>(MemCalloc(1, 3600));
    WriteHeader(request, 3600, 0xFF07, 0x014A, 0x0100);
    // Both limits follow from the layout: the signature runs from 24 to 536 and the certificate
    // from 536 to the end at 3600. They are passed in as room and come back as the lengths sent.
    size_t certLength = 3064;
    size_t signatureLength = 512;
    int st = PASK_SUCCESS;
    if (key->ExportCertificate(request + 536, &certLength, crypto::DataFormatDer) != ResultOk || certLength > 3064) {
        BREL_LOG(DebugLevelError, "PaskSecurity: Can't get client certificate");
        st = PASK_ACCESS_DENIED;
    } else if (key->SignMsgDigest(crypto::AlgSha384, ctx->agreementHash, sizeof ctx->agreementHash, request + 24,
                                  &signatureLength) != ResultOk ||
               signatureLength > 512) {
        BREL_LOG(DebugLevelError, "PaskSecurity: Can't sign with client certificate");
        st = PASK_ACCESS_DENIED;
    }
    uint8_t reply[44];
    if (st == PASK_SUCCESS) {
        writeLe32(request + 16, uint32_t(certLength));
        writeLe32(request + 20, uint32_t(signatureLength));
        st = SecurityExchange(channel, request, reply, sizeof reply, 30000, "LoginWithCert");
        if (st == PASK_SUCCESS) {
            std::memcpy(ctx->sessionToken, reply + 12, kTokenSize);
            // Unlike the password log-in, this one reads no privileges from the reply and sets a
            // fixed mask.
            Module().privileges = kCertificatePrivileges;
        }
        ZeroMemory(reply, sizeof reply);
    }
    ZeroMemory(request, 3600);
    MemFree(request);
    // Cleared whether or not the log-in worked, so another certificate log-in needs a new key
    // agreement first.
    ZeroMemory(ctx->agreementHash, sizeof ctx->agreementHash);
    return st;
}

} // namespace

namespace paskseccore {

int CreateSession(HCHANNEL channel)
{
    const CredentialRecord &creds = Module().credentials;
    // Stands before any decoding or exchange, so credentials once refused are not sent again and
    // cannot add to a lock-out count.
    if (Module().loginRefused) {
        BREL_LOG(DebugLevelError, "PaskSecurity: The credentials were refused before; no new log-in with them");
        return PASK_ACCESS_DENIED;
    }
    int st;
    // Every other type is taken for a client certificate; PaskSec_Authenticate lets only these two
    // kinds through.
    if (creds.type == CredentialTypeUserPasswordEncoded) {
        char *user = DecodeCredentialText(creds.user.userName);
        char *password = DecodeCredentialText(creds.user.password);
        if (!user || !password) {
            BREL_LOG(DebugLevelError, "PaskSecurity: User name and password are required");
            st = PASK_ACCESS_DENIED;
        } else {
            st = Login(channel, user, password);
        }
        // Runs on both branches, because one text may have been decoded although the other is
        // missing.
        WipeText(user);
        WipeText(password);
    } else {
        st = LoginWithCert(channel, creds.key.context);
    }
    // The controller's own refusal; not one made here or a lost exchange.
    if (st == PASK_COMMAND_FAILED) {
        // Callers see the same status for both kinds of refusal, but only this one is remembered.
        // A 128-character user name, for example, fails in Login with PASK_ACCESS_DENIED and
        // leaves the flag alone.
        Module().loginRefused = true;
        st = PASK_ACCESS_DENIED;
    }
    if (st == PASK_SUCCESS)
        BREL_LOG(DebugLevelInfo, "PaskSecurity: CHANNEL %p (%d): Created session", static_cast<void *>(channel),
                 channel->channelNumber);
    return st;
}

} // namespace paskseccore

// A remembered refusal matters only where a log-in would take place. The other credential types
// pass PaskSec_Authenticate without one, and generations below 5 have no key agreement.
bool PaskSec_LoginRefusedBeforeOpen()
{
    const ModuleState &m = Module();
    if (!m.loginRefused || m.disabled || m.generation < 5)
        return false;
    return m.credentials.type == CredentialTypeUserPasswordEncoded || m.credentials.type == CredentialTypePublicKey;
}

int PaskSec_Authenticate(HCHANNEL channel)
{
    if (!channel || !channel->security)
        return PASK_INVALID;
    // Cleared before the type is looked at, so a failed log-in, or a type that needs none, does
    // not keep the rights or the token of an earlier session.
    Module().privileges = 0;
    ZeroMemory(channel->security->sessionToken, kTokenSize);
    switch (Module().credentials.type) {
    case CredentialTypeDefault:
    case CredentialTypeNone:
    case CredentialTypeSystemService:
        return PASK_SUCCESS;
    case CredentialTypeUserPasswordEncoded:
    case CredentialTypePublicKey:
        return CreateSession(channel);
    default:
        BREL_LOG(DebugLevelError, "PaskSec_Authenticate: Invalid CredentialType");
        return PASK_ACCESS_DENIED;
    }
}

void PaskSec_NoteSent(HCHANNEL channel, bool protectedPacket)
{
    if (channel && channel->security)
        channel->security->lastSentProtected = protectedPacket;
}

bool PaskSec_LastSentSealed(HCHANNEL channel)
{
    return channel && channel->security && channel->security->lastSentProtected;
}

// Builds the sealed packet in the channel's send buffer: a plain 8-byte header, the encrypted body
// and token, then the tag. A 100-byte packet grows to 132 with the token, has 124 bytes encrypted
// from offset 8, gets its tag at 132 and goes out as 148. The result points into that buffer, so
// the next call overwrites it.
int PaskSec_PrepareSendPacket(HCHANNEL channel, const void *packet, uint32_t length, const void **out,
                              uint32_t *outLength)
{
    // Cleared ahead of the checks, so that no failure leaves the caller with an old pointer or
    // length.
    if (out)
        *out = nullptr;
    if (outLength)
        *outLength = 0;
    if (!channel || !channel->security || !channel->sendBuffer || !packet || !out || !outLength)
        return PASK_INVALID;
    PaskSecContext *ctx = channel->security;
    // The largest packet comes to 4048 + 32 + 16 = 4096 bytes once sealed.
    if (length > kMaxPlainPacket) {
        BREL_LOG(DebugLevelError, "PaskSec_PrepareSendPacket: Packet is too large");
        return PASK_INVALID;
    }
    if (length < sizeof(PASKHDR))
        return PASK_INVALID;
    if (ctx->sealedCount >= kMaxSealedPackets) {
        // The counter would come round to a value already used with this key.
        BREL_LOG(DebugLevelError, "PaskSec_PrepareSendPacket: IV counter exhausted, channel needs a reset");
        channel->needsReset = 1;
        return PASK_NEEDS_RESET;
    }
    uint8_t *buffer = channel->sendBuffer;
    std::memcpy(buffer, packet, length);
    std::memset(buffer + length, 0xFF, paskimpl::kPacketBufferSize - length);
    // Marks the packet as sealed in the header, which stays readable; PaskSec_ProcessRecvPacket
    // looks for the same bit in replies.
    writeLe16(buffer + 6, uint16_t(packetService(buffer) | 0x0100));
    std::memcpy(buffer + length, ctx->sessionToken, kTokenSize);
    uint32_t sealedLength = length + kTokenSize;
    size_t cipherLength = sealedLength - 8;
    const int rc = ctx->cipher->EncryptAead(buffer + 8, sealedLength - 8, buffer + 8, &cipherLength, ctx->sendIv,
                                            sizeof ctx->sendIv, buffer + sealedLength, kTagSize);
    if (rc != ResultOk) {
        BREL_LOG(DebugLevelError, "PaskSec_PrepareSendPacket: Encryption failed");
        // The buffer already holds the plain packet and the session token, so it is wiped when
        // encryption fails.
        ZeroMemory(buffer, paskimpl::kPacketBufferSize);
        return PASK_ACCESS_DENIED;
    }
    sealedLength += kTagSize;
    writeLe16(buffer, uint16_t(sealedLength));
    // The IV and the count move together and only after a successful encryption; the limit above
    // relies on the count matching the IVs used with this key.
    AdvanceIv(ctx->sendIv);
    ++ctx->sealedCount;
    ctx->lastSentProtected = true;
    *out = buffer;
    *outLength = sealedLength;
    return PASK_SUCCESS;
}

// On entry *length is the room in the caller's buffer, on success the number of bytes placed
// there. A reply longer than the room is cut short without an error, in plain and sealed form
// alike.
int PaskSec_ProcessRecvPacket(HCHANNEL channel, const void *received, uint32_t receivedLength, void *packet,
                              uint32_t *length)
{
    if (!channel || !channel->security || !received || !packet || !length)
        return PASK_INVALID;
    PaskSecContext *ctx = channel->security;
    const uint8_t *in = static_cast<const uint8_t *>(received);
    // A reply comes in the form its request went out: an answer to a plain
    // request has nothing to open (error replies too), and a plain answer to
    // a sealed request is not the controller's.
    if (!ctx->lastSentProtected) {
        const uint32_t n = receivedLength < *length ? receivedLength : *length;
        std::memmove(packet, in, n);
        *length = n;
        return PASK_SUCCESS;
    }
    // An error reply too short to be sealed is plain, whatever its service word.
    const bool plainError = packetCommand(in) == PASK_ERROR_REPLY && packetLength(in) < 8 + kTagSize;
    if (!(packetService(in) & 0x0100) || !PaskSec_IsProtectedPacket(in) || plainError) {
        BREL_LOG(DebugLevelError, "PaskSec_ProcessRecvPacket: Plain reply to a protected request");
        return PASK_ACCESS_DENIED;
    }
    const uint32_t declared = packetLength(in);
    // Keeps the ciphertext and tag inside what was received, and keeps the subtractions below from
    // wrapping round.
    if (declared > receivedLength || declared < sizeof(PASKHDR) + kTagSize) {
        BREL_LOG(DebugLevelError, "PaskSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)",
                 receivedLength, declared);
        // The IV steps on although nothing was opened, as this reply counts as one sealed packet.
        AdvanceIv(ctx->recvIv);
        return PASK_PROTOCOL;
    }
    const uint32_t plainLength = declared - kTagSize;
    // The whole body must be decrypted for its tag to be checked, so a reply too big for the
    // caller goes through the channel's own buffer. With 148 bytes declared, 132 are plain; a
    // caller with room for 100 gets the first 100 from there.
    const bool direct = *length >= plainLength;
    uint8_t *out = direct ? static_cast<uint8_t *>(packet) : channel->decryptBuffer;
    size_t outLength = plainLength - 8;
    // The header was never encrypted and is copied as it is, except that its length now leaves out
    // the tag.
    std::memcpy(out, in, 8);
    writeLe16(out, uint16_t(plainLength));
    const int rc = ctx->cipher->DecryptAead(in + 8, plainLength - 8, out + 8, &outLength, ctx->recvIv,
                                            sizeof ctx->recvIv, in + plainLength, kTagSize);
    AdvanceIv(ctx->recvIv);
    if (rc != ResultOk) {
        if (rc == ResultGcmTagMismatch)
            BREL_LOG(DebugLevelError, "PaskSec_ProcessRecvPacket: GCM tag mismatch");
        else
            BREL_LOG(DebugLevelError, "PaskSec_ProcessRecvPacket: Decryption failed");
        // Bytes whose tag did not match must not reach the caller, whose own buffer may be the
        // target here.
        ZeroMemory(out, plainLength);
        // A reply that does not open leaves the two counters apart for
        // good (a skipped value never comes back): the next exchange goes
        // through a reset and a new key agreement.
        channel->needsReset = 1;
        return PASK_ACCESS_DENIED;
    }
    if (!direct) {
        std::memcpy(packet, out, *length);
        ZeroMemory(out, plainLength);
    } else {
        *length = plainLength;
    }
    return PASK_SUCCESS;
}

// Tells by service and command whether a packet belongs in sealed form. The certificate and key
// agreement requests, 0x0140 and 0x0141, have to stay plain because they run before there is a
// key. The mask drops the top bit, so 0x8140 counts as 0x0140.
bool PaskSec_IsProtectedPacket(const void *packet)
{
    const uint8_t *p = static_cast<const uint8_t *>(packet);
    if (packetService(p) & 0xFF)
        return false;
    switch (packetCommand(p) & 0x7FFF) {
    case 0x0002:
    case 0x0140:
    case 0x0141:
    case 0x0FFF:
        return false;
    default:
        return true;
    }
}
