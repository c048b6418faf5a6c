// Key agreement of a secured channel: the controller's certificate, then
// ECDHE on P-384 or a session key wrapped with the certificate's RSA key.
#include "channel/pasksec.h"
#include "security/pasksec_context.h"

#include "channel/packet.h"
#include "crypto/crypto.h"
#include "crypto/ecdh.h"
#include "crypto/msgdigest.h"
#include "crypto/publickeycontext.h"
#include "crypto/symmetriccipher.h"
#include "crypto/symmetrickey.h"
#include "support/debuglog.h"
#include "support/files.h"
#include "support/memory.h"
#include "support/result.h"

#include <cstdlib>
#include <cstring>

using namespace kivsrv;
using namespace paskseccore;

namespace {

// Agrees on a new session key between the library and the controller. PaskSec_NegotiateEncryption
// checks the module state, fetches and judges the controller's certificate, and has one of two
// helpers load the cipher and fill the key fields of a request buffer. KeyAgreement then sends
// that buffer, whichever helper filled it. Its reply supplies the receive IV, and a hash of both
// packets stays in the context for a certificate log-in to sign. Status codes gate each step, so
// the wiping at the end runs after a failure too.
constexpr uint32_t kCertificateReplySize = 3602;
constexpr uint32_t kAgreementRequestSize = 901;
constexpr uint32_t kAgreementReplySize = 28;
// The firmware word of generation 5 version 1.39, the last without CNSA.
constexpr uint32_t kLastFirmwareWithoutCnsa = 0x050127FF;

struct ControllerCertificate
{
    // The three pointers below lead into this array. A copied struct would still point at the
    // original's bytes, and the pointers end with the struct.
    uint8_t reply[kCertificateReplySize];
    const uint8_t *der = nullptr;
    uint16_t derLength = 0;
    const uint8_t *ecdhKey = nullptr;
    uint16_t ecdhKeyLength = 0;
    const uint8_t *signature = nullptr;
    uint16_t signatureLength = 0;
};

int GetCertificate(HCHANNEL channel, ControllerCertificate *cert)
{
    uint8_t request[10] = {};
    WriteHeader(request, sizeof request, 0xFF03, 0x0140, 0x0100);
    writeLe16(request + 8, 1);
    const int st = SecurityExchange(channel, request, cert->reply, sizeof cert->reply, 30000, "GetCertificate");
    if (st != PASK_SUCCESS)
        return st;
    const uint8_t *r = cert->reply;
    // Each length word stands two bytes before its field, so the checks below allow 3072 bytes for
    // the certificate and 256 each for the ECDH key and the signature. Only the certificate must
    // be present: the RSA agreement uses neither of the others, and the ECDHE one refuses an empty
    // signature itself.
    cert->derLength = readLe16(r + 12);
    cert->ecdhKeyLength = readLe16(r + 3086);
    cert->signatureLength = readLe16(r + 3344);
    // Each length is bounded by the room of its field in the reply.
    if (cert->derLength == 0 || cert->derLength > 3086 - 14 || cert->ecdhKeyLength > 3344 - 3088 ||
        cert->signatureLength > kCertificateReplySize - 3346) {
        BREL_LOG(DebugLevelError, "PaskSecurity: GetCertificate reply is malformed");
        return PASK_ACCESS_DENIED;
    }
    cert->der = r + 14;
    cert->ecdhKey = r + 3088;
    cert->signature = r + 3346;
    return PASK_SUCCESS;
}

bool caFilePresent()
{
    return FileExists(crypto::kAroCaFile) || FileExists(crypto::kBmcCaFile);
}

// Warnings only, unless a controller CA file is installed: then whoever put
// it there expects the controller to be proven by it.
int CheckCertificate(const crypto::PublicKeyContext &cert)
{
    const int rc = cert.ValidateCertificate();
    if (rc == ResultOk)
        return PASK_SUCCESS;
    if (rc == ResultSelfSigned)
        BREL_LOG(DebugLevelWarning, "PaskSec_NegotiateEncryption: Certificate is self-signed and can't be validated");
    else if (rc == ResultDefaultCertificate)
        BREL_LOG(DebugLevelWarning, "PaskSec_NegotiateEncryption: Default Aro certificate can't be validated");
    else
        BREL_LOG(DebugLevelWarning, "PaskSec_NegotiateEncryption: Unable to validate certificate: %s",
                 GetResultText(rc));
    // Reached for every result but ResultOk, so one installed CA file turns the self-signed and
    // default certificate warnings into a refusal as well.
    if (caFilePresent()) {
        BREL_LOG(DebugLevelError, "PaskSec_NegotiateEncryption: Certificate is not trusted by the installed CA");
        return PASK_ACCESS_DENIED;
    }
    return PASK_SUCCESS;
}

// Derives the session key from an ephemeral P-384 key pair and the controller's ECDH key. Only the
// public half goes into the request; the derived key stays in the context, with the cipher already
// initialised from it.
int KeyAgreementEcdhe(PaskSecContext *ctx, const crypto::PublicKeyContext &cert, const ControllerCertificate &cc,
                      uint8_t *request)
{
    uint8_t digest[64];
    // The signature is checked over the key bytes as received and before they are imported.
    // Without it nothing would tie the ECDH key to the certificate checked earlier.
    int rc = crypto::CalculateDigest(crypto::AlgSha512, cc.ecdhKey, cc.ecdhKeyLength, digest, sizeof digest);
    if (rc == ResultOk)
        rc = cc.signatureLength ? cert.VerifyMsgDigest(crypto::AlgSha512, digest, sizeof digest, cc.signature,
                                                       cc.signatureLength)
                                : int(ResultBadSignature);
    if (rc != ResultOk) {
        BREL_LOG(DebugLevelError, "PaskSec_KeyAgreement_ECDHE: Unable to verify Aro's ECDH public key: %s",
                 GetResultText(rc));
        return PASK_ACCESS_DENIED;
    }
    crypto::ECDH ecdh;
    // Goes in as the room for the public key and comes out as the length stored at offset 8.
    size_t publicLength = 256;
    // Each step runs only if the one before succeeded, so the text logged below belongs to the
    // first failure.
    rc = ecdh.SetAlgorithm(crypto::AlgEcdhP384);
    if (rc == ResultOk)
        rc = ecdh.GenerateKey();
    if (rc == ResultOk)
        rc = ecdh.ExportPublicKey(request + 10, &publicLength);
    if (rc == ResultOk)
        rc = ecdh.ImportPeerPublicKey(cc.ecdhKey, cc.ecdhKeyLength);
    if (rc == ResultOk)
        rc = ecdh.ComputeSecret();
    if (rc == ResultOk)
        rc = ecdh.DeriveKey(crypto::KdfChannel, ctx->sessionKey);
    if (rc == ResultOk)
        rc = ctx->cipher->Init(ctx->sessionKey);
    if (rc != ResultOk) {
        BREL_LOG(DebugLevelError, "PaskSec_KeyAgreement_ECDHE: Key agreement failed: %s", GetResultText(rc));
        return PASK_ACCESS_DENIED;
    }
    writeLe16(request + 8, uint16_t(publicLength));
    // The last byte of the 901-byte request tells the two agreements apart: 1 here, 0 for RSA.
    request[900] = 1;
    return PASK_SUCCESS;
}

bool isRsa(uint32_t algorithm)
{
    return algorithm == crypto::AlgRsa1024 || algorithm == crypto::AlgRsa2048 || algorithm == crypto::AlgRsa4096;
}

// Wraps a random session key in two layers: AES-256-CBC under a one-time key, and that key under
// the certificate's RSA key. The request holds the RSA block at 10 to 265, the CBC IV at 266 to
// 281, the wrapped length at 284 and the wrapped key from 286. Its room of 598 bytes ends at 884,
// just where KeyAgreement puts the send IV.
int KeyAgreementRsa(PaskSecContext *ctx, const crypto::PublicKeyContext &cert, uint8_t *request)
{
    if (!isRsa(cert.GetKeyAlgorithm())) {
        BREL_LOG(DebugLevelError, "PaskSec_KeyAgreement_RSA: Certificate must use RSA public key");
        return PASK_ACCESS_DENIED;
    }
    uint8_t plainKey[32];
    crypto::SymmetricKey wrapping(crypto::AlgAes256Cbc);
    crypto::SymmetricCipher cbc;
    size_t wrappedLength = 598;
    size_t encryptedLength = 256;
    int rc = ctx->sessionKey->Generate();
    if (rc == ResultOk)
        rc = ctx->cipher->Init(ctx->sessionKey);
    if (rc == ResultOk)
        rc = ctx->sessionKey->GetKey(plainKey);
    if (rc == ResultOk)
        rc = wrapping.Generate();
    if (rc == ResultOk)
        rc = crypto::RandomBytes(request + 266, 16);
    if (rc == ResultOk)
        rc = cbc.Init(&wrapping);
    if (rc == ResultOk)
        rc = cbc.Encrypt(plainKey, sizeof plainKey, request + 286, &wrappedLength, request + 266, 16);
    if (rc == ResultOk)
        rc = cert.Encrypt(wrapping.GetKeyData(), wrapping.GetKeySize(), request + 10, &encryptedLength);
    // Stands before the result check so that the stack copy of the key is overwritten on failure
    // too.
    FillMemory(plainKey, sizeof plainKey, 0xFF);
    if (rc != ResultOk || encryptedLength > 256 || wrappedLength > 598) {
        BREL_LOG(DebugLevelError, "PaskSec_KeyAgreement_RSA: Key wrapping failed: %s", GetResultText(rc));
        return PASK_ACCESS_DENIED;
    }
    writeLe16(request + 8, uint16_t(encryptedLength));
    writeLe16(request + 284, uint16_t(wrappedLength));
    request[900] = 0;
    return PASK_SUCCESS;
}

// Expects the key fields filled and ctx->sendIv already drawn, since it copies that IV into the
// request.
int KeyAgreement(HCHANNEL channel, uint8_t *request)
{
    PaskSecContext *ctx = channel->security;
    if (Module().generation < 5)
        return PASK_NOT_SUPPORTED;
    WriteHeader(request, kAgreementRequestSize, 0xFF04, 0x0141, 0x0100);
    std::memcpy(request + 884, ctx->sendIv, 12);
    uint8_t reply[kAgreementReplySize];
    int st = SecurityExchange(channel, request, reply, sizeof reply, 30000, "KeyAgreement");
    if (st == PASK_SUCCESS) {
        // The hash leaves out both 8-byte headers and so covers 893 bytes of request followed by
        // 20 of reply. LoginWithCert signs it, which binds the log-in to this very agreement.
        crypto::MsgDigest hash(crypto::AlgSha384);
        hash.Update(request + 8, kAgreementRequestSize - 8);
        hash.Update(reply + 8, sizeof reply - 8);
        if (hash.Finish(ctx->agreementHash, sizeof ctx->agreementHash) != ResultOk) {
            BREL_LOG(DebugLevelError, "PaskSecurity: Can't generate KeyAgreement packet hash");
            st = PASK_ACCESS_DENIED;
        } else {
            std::memcpy(ctx->recvIv, reply + 12, 12);
            std::memcpy(ctx->recvIvExtra, reply + 24, 4);
        }
    }
    ZeroMemory(reply, sizeof reply);
    return st;
}

// A negative value means the environment has not been asked yet. Only the variable's presence
// counts, so an empty value or "0" forces ECDHE too, and later changes go unnoticed.
bool forceEcdhe()
{
    ModuleState &m = Module();
    if (m.forceEcdhe < 0)
        m.forceEcdhe = std::getenv("FORCE_ECDHE") ? 1 : 0;
    return m.forceEcdhe == 1;
}

} // namespace

int PaskSec_NegotiateEncryption(HCHANNEL channel)
{
    if (!channel || !channel->security)
        return PASK_INVALID;
    PaskSecContext *ctx = channel->security;
    const bool forced = forceEcdhe();
    int st = UpdateStatus(channel);
    if (st != PASK_SUCCESS)
        return st;
    const ModuleState &m = Module();
    bool ecdhe = forced;
    if (m.securityState > 5) {
        // The word is compared as one number: 0x050127FF is still refused, 0x05012800 is the first
        // to pass (0x28 is 40).
        if (m.firmwareWord <= kLastFirmwareWithoutCnsa) {
            BREL_LOG(DebugLevelError, "PaskSec_NegotiateEncryption: SuiteB/CNSA requires Aro 5 v1.40 or later");
            return PASK_ACCESS_DENIED;
        }
        ecdhe = true;
    }
    if (m.generation < 5)
        return PASK_NOT_SUPPORTED;
    BREL_LOG(DebugLevelInfo, "PaskSec_NegotiateEncryption: Using %s key agreement", ecdhe ? "ECDHE" : "RSA");

    // There is no return between here and the end: st carries a failure past the remaining steps
    // to the wiping. The struct must live until the helpers are done, as they read through its
    // pointers.
    ControllerCertificate *cc = new ControllerCertificate;
    st = GetCertificate(channel, cc);
    crypto::PublicKeyContext cert;
    if (st == PASK_SUCCESS && cert.ImportCertificate(cc->der, cc->derLength, crypto::DataFormatDer) != ResultOk) {
        BREL_LOG(DebugLevelError, "PaskSec_NegotiateEncryption: Certificate parse failed");
        st = PASK_ACCESS_DENIED;
    }
    if (st == PASK_SUCCESS)
        st = CheckCertificate(cert);
    uint8_t *request = static_cast<uint8_t *>(MemCalloc(1, kAgreementRequestSize));
    if (st == PASK_SUCCESS) {
        // State of an earlier session must not reach the new key. An old token would be sealed
        // into the next packets, and a set lastSentProtected would make the receive side expect a
        // sealed reply.
        ZeroMemory(ctx->sessionToken, sizeof ctx->sessionToken);
        ctx->lastSentProtected = false;
        if (crypto::RandomBytes(ctx->sendIv, sizeof ctx->sendIv) != ResultOk)
            st = PASK_ACCESS_DENIED;
        ZeroMemory(ctx->sendIvPad, sizeof ctx->sendIvPad);
        // The count of sealed packets may restart only because a new key and a new random IV come
        // with it.
        ctx->sealedCount = 0;
    }
    if (st == PASK_SUCCESS)
        st = ecdhe ? KeyAgreementEcdhe(ctx, cert, *cc, request) : KeyAgreementRsa(ctx, cert, request);
    if (st == PASK_SUCCESS)
        st = KeyAgreement(channel, request);
    ZeroMemory(request, kAgreementRequestSize);
    MemFree(request);
    ZeroMemory(cc, sizeof *cc);
    delete cc;
    return st;
}
