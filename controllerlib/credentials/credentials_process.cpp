/*
 * Turns a record as filled in by a caller into the processed form, and clears records of either
 * form. ProcessCredentials dispatches on the type and reduces the kinds it supports to four: none,
 * encoded user name and password, public-key context and session token. Certificates and smart
 * cards both end as a context that the processed record owns, whereas a context handed in is only
 * borrowed. ClearCredentials relies on the type to know what to free, so the type is set before
 * the imports, which can fail.
 */
#include "credentials/credentials.h"

#include "crypto/crypto.h"
#include "crypto/publickeycontext.h"
#include "support/debuglog.h"
#include "support/files.h"
#include "support/memory.h"
#include "support/result.h"

#include <cstring>

namespace kivsrv {

namespace {

// The length must be the size of the block: that many bytes are overwritten before the free.
void wipeData(void *data, size_t length)
{
    if (!data)
        return;
    FillMemory(data, length, 0xFF);
    MemFree(data);
}

// The key password as the imports take it: plain, decoded when it was given
// in the encoded form. A wiped copy is owned by the caller (WipeText).
int plainKeyPassword(const CredentialRecord *record, char **out)
{
    *out = nullptr;
    // Having no key password is a success with a null result; the imports then get a null
    // password.
    const char *kp = record->cert.keyPassword;
    if (!kp)
        return ResultOk;
    if (!record->cert.keyPasswordEncoded) {
        *out = CopyText(kp);
        return ResultOk;
    }
    *out = DecodeCredentialText(kp);
    return *out ? int(ResultOk) : int(ResultInvalidParameter);
}

// Stops at a certificate that fails to import. Only the key import gets the password.
int importPair(crypto::PublicKeyContext *ctx, const void *cert, size_t certLength, const void *key,
               size_t keyLength, const char *password)
{
    int rc = ctx->ImportCertificate(cert, certLength, crypto::DataFormatAuto);
    if (rc == ResultOk)
        rc = ctx->ImportPrivateKey(key, keyLength, password, crypto::DataFormatAuto);
    return rc;
}

// Fills the context from the first source of the record that applies.
int importCertificate(const CredentialRecord *record, crypto::PublicKeyContext *ctx, const char *password)
{
    // The order is a precedence for records with several sources: named certificate, PFX file, PFX
    // data, certificate and key files, certificate and key data. A pair applies only when
    // complete, so a certificate file without a key file falls through to the data.
    const auto &c = record->cert;
    if (c.namedCertificate)
        return ctx->ImportNamedCertificate(c.namedCertificate);
    if (c.pfxFile) {
        FileBuffer file;
        if (!ReadWholeFile(&file, c.pfxFile))
            return ResultIoError;
        const int rc = ctx->ImportPFX(file.data.data, file.data.size, password, crypto::DataFormatDer);
        // A PFX can carry the private key, so the contents are zeroed whether or not the import
        // worked.
        FillMemory(file.data.data, file.data.size, 0);
        return rc;
    }
    if (c.pfxData && c.pfxLength)
        return ctx->ImportPFX(c.pfxData, c.pfxLength, password, crypto::DataFormatDer);
    if (c.certificateFile && c.privateKeyFile) {
        FileBuffer cert, key;
        if (!ReadWholeFile(&cert, c.certificateFile) || !ReadWholeFile(&key, c.privateKeyFile))
            return ResultIoError;
        const int rc = importPair(ctx, cert.data.data, cert.data.size, key.data.data, key.data.size, password);
        // Only the key is secret; the certificate's bytes are public and are left as they are.
        FillMemory(key.data.data, key.data.size, 0);
        return rc;
    }
    if (c.certificateData && c.certificateLength && c.privateKeyData && c.privateKeyLength)
        return importPair(ctx, c.certificateData, c.certificateLength, c.privateKeyData, c.privateKeyLength,
                          password);
    return ResultInvalidParameter;
}

int processCertificate(const CredentialRecord *record, CredentialRecord *processed)
{
    BREL_LOG(DebugLevelTrace, "ProcessCredentials: CredentialType = Certificate");
    // The imports need the library's cryptography, whoever calls first.
    if (crypto::EnsureInitialized() != 0) {
        BREL_LOG(DebugLevelError, "ProcessCredentials: Failed to use certificate");
        return ResultAccessDenied;
    }
    // Type and context go into the record before the import, so ClearCredentials can delete the
    // context when it fails. The notOwned field is still 0 from the zeroing in ProcessCredentials.
    processed->type = CredentialTypePublicKey;
    processed->key.context = new crypto::PublicKeyContext();
    char *password = nullptr;
    int rc = plainKeyPassword(record, &password);
    if (rc == ResultOk)
        rc = importCertificate(record, processed->key.context, password);
    WipeText(password);
    if (rc == ResultOk)
        return ResultOk;
    // Two results are passed on; others become ResultAccessDenied, for example the ResultIoError
    // of a file that can't be read.
    ClearCredentials(processed);
    if (rc == ResultNotSupported) {
        BREL_LOG(DebugLevelError, "ProcessCredentials: Unsupported certificate options");
        return ResultNotSupported;
    }
    if (rc == ResultInvalidParameter) {
        BREL_LOG(DebugLevelError, "ProcessCredentials: Invalid certificate parameters");
        return ResultInvalidParameter;
    }
    BREL_LOG(DebugLevelError, "ProcessCredentials: Failed to use certificate");
    return ResultAccessDenied;
}

// Takes no source record: the context is filled through UseCardCredentials alone. Failure is
// undone as in processCertificate, with a cancel by the user reported apart from other failures.
int processSmartCard(CredentialRecord *processed)
{
    BREL_LOG(DebugLevelTrace, "ProcessCredentials: CredentialType = Smart Card");
    processed->type = CredentialTypePublicKey;
    processed->key.context = new crypto::PublicKeyContext();
    const int rc = processed->key.context->UseCardCredentials();
    if (rc == ResultOk)
        return ResultOk;
    ClearCredentials(processed);
    if (rc == ResultNotSupported) {
        BREL_LOG(DebugLevelError, "ProcessCredentials: Smart Card credentials aren't supported");
        return ResultNotSupported;
    }
    if (rc == ResultCanceled) {
        BREL_LOG(DebugLevelError, "ProcessCredentials: User cancel");
        return ResultCanceled;
    }
    BREL_LOG(DebugLevelError, "ProcessCredentials: Failed to use Smart Card credentials");
    return ResultAccessDenied;
}

int processUserPassword(const CredentialRecord *record, CredentialRecord *processed)
{
    if (!record->user.userName) {
        BREL_LOG(DebugLevelError, "ProcessCredentials: Invalid parameter: pszUserName == NULL");
        return ResultInvalidParameter;
    }
    if (!record->user.password) {
        BREL_LOG(DebugLevelError, "ProcessCredentials: Invalid parameter: pszPassword == NULL");
        return ResultInvalidParameter;
    }
    BREL_LOG(DebugLevelTrace, "ProcessCredentials: CredentialType = User name and password");
    processed->type = CredentialTypeUserPasswordEncoded;
    // Encoded texts are copied without decoding, so this step does not tell whether they are well
    // formed.
    if (record->type == CredentialTypeUserPasswordEncoded) {
        processed->user.userName = CopyText(record->user.userName);
        processed->user.password = CopyText(record->user.password);
        return ResultOk;
    }
    processed->user.userName = EncodeCredentialText(record->user.userName);
    processed->user.password = EncodeCredentialText(record->user.password);
    // An empty text has no encoded form; it stays an empty text, not a missing one.
    if (!processed->user.userName)
        processed->user.userName = CopyText("");
    if (!processed->user.password)
        processed->user.password = CopyText("");
    return ResultOk;
}

} // namespace

// Returns string literals, which must not be freed. Types 4 and 5 share a name, so a message does
// not show the format.
const char *CredentialTypeName(uint32_t type)
{
    switch (type) {
    case CredentialTypeDefault:
        return "Default";
    case CredentialTypeNone:
        return "None";
    case CredentialTypeSystemService:
        return "System Service";
    case CredentialTypeStored:
        return "Stored";
    case CredentialTypeUserPassword:
    case CredentialTypeUserPasswordEncoded:
        return "User name and password";
    case CredentialTypeCertificate:
        return "Certificate";
    case CredentialTypeSmartCard:
        return "Smart Card";
    case CredentialTypePublicKey:
        return "Public Key";
    case CredentialTypeSessionToken:
        return "Session Token";
    default:
        return "Unknown";
    }
}

int ProcessCredentials(const CredentialRecord *record, CredentialRecord *processed)
{
    if (!processed)
        return ResultInvalidParameter;
    // Zeroed before record is looked at, so failures leave type 0 with nothing owned. What
    // processed held before is not freed, and it must not be the same object as record, which
    // would be erased here.
    std::memset(processed, 0, sizeof *processed);
    if (!record)
        return ResultInvalidParameter;
    switch (record->type) {
    case CredentialTypeDefault:
    case CredentialTypeNone:
        BREL_LOG(DebugLevelTrace, "ProcessCredentials: CredentialType = %s", CredentialTypeName(record->type));
        processed->type = CredentialTypeNone;
        return ResultOk;
    case CredentialTypeSystemService:
        BREL_LOG(DebugLevelError, "ProcessCredentials: System Service credentials aren't supported");
        return ResultNotSupported;
    case CredentialTypeStored:
        BREL_LOG(DebugLevelError, "ProcessCredentials: Stored credentials aren't supported");
        return ResultNotSupported;
    case CredentialTypeUserPassword:
    case CredentialTypeUserPasswordEncoded:
        return processUserPassword(record, processed);
    case CredentialTypeCertificate:
        return processCertificate(record, processed);
    case CredentialTypeSmartCard:
        return processSmartCard(processed);
    case CredentialTypePublicKey:
        if (!record->key.context) {
            BREL_LOG(DebugLevelError, "ProcessCredentials: Invalid certificate parameters");
            return ResultInvalidParameter;
        }
        BREL_LOG(DebugLevelTrace, "ProcessCredentials: CredentialType = Public Key");
        processed->type = CredentialTypePublicKey;
        // Shared, not copied: notOwned keeps ClearCredentials from deleting it, and the caller
        // must keep the context alive as long as processed is used.
        processed->key.context = record->key.context;
        processed->key.notOwned = 1;
        return ResultOk;
    case CredentialTypeSessionToken:
        BREL_LOG(DebugLevelTrace, "ProcessCredentials: CredentialType = Session Token");
        // The token text lies inside the record, so copying the bytes duplicates it and shares no
        // pointer.
        std::memcpy(processed, record, sizeof *processed);
        return ResultOk;
    default:
        BREL_LOG(DebugLevelError, "ProcessCredentials: Invalid credential type (%d)", int(record->type));
        return ResultInvalidParameter;
    }
}

void ClearCredentials(CredentialRecord *record)
{
    if (!record)
        return;
    // The type picks the union member; with a wrong type, other bytes would be taken for pointers
    // and freed.
    switch (record->type) {
    case CredentialTypeUserPassword:
    case CredentialTypeUserPasswordEncoded:
        WipeText(record->user.userName);
        WipeText(record->user.password);
        break;
    case CredentialTypeCertificate: {
        auto &c = record->cert;
        WipeText(c.namedCertificate);
        WipeText(c.pfxFile);
        WipeText(c.certificateFile);
        WipeText(c.privateKeyFile);
        WipeText(c.keyPassword);
        wipeData(c.pfxData, c.pfxLength);
        wipeData(c.certificateData, c.certificateLength);
        wipeData(c.privateKeyData, c.privateKeyLength);
        break;
    }
    case CredentialTypeSmartCard:
    case CredentialTypePublicKey:
        if (record->key.context && !record->key.notOwned)
            delete record->key.context;
        break;
    // Tokens and types without data own no memory; the zeroing below is enough for them.
    default:
        break;
    }
    // Also resets the type to 0, so a second call frees nothing.
    ZeroMemory(record, sizeof *record);
}

} // namespace kivsrv
