/*
 * Picks the credential options out of a command line and fills one credential record from them.
 * The loop looks up arguments that start with a dash in a name table, applies a match to the
 * record and puts what it does not recognise into a new vector, which replaces the caller's on
 * success. The first option that sets a type settles which part of the record's union is in use;
 * options of another kind then conflict, except a credential file, which starts the record over.
 * Rules that need the whole set of certificate options are checked after the loop.
 */
#include "credentials/credentials.h"

#include "support/debuglog.h"
#include "support/memory.h"
#include "support/result.h"

#include <cstring>
#include <strings.h>

namespace kivsrv {

namespace {

enum Option {
    OptUser,
    OptPassword,
    OptCertFile,
    OptKeyFile,
    OptPfxFile,
    OptNamedCert,
    OptKeyPassword,
    OptSmartCard,
    OptToken,
    OptCredFile,
    OptCredFormat,
    OptEncoded,
    OptNoSecurity,
};

struct OptionName
{
    const char *name;
    int disableBit; // -1: always recognised
    Option option;
    bool takesValue;
};

// Names are matched without their dashes and without regard to case. Entries sharing a bit are
// switched off together: flags 0x2 drops U and P, while USER (bit 2) and AROUSER (no bit) still
// work.
const OptionName kOptions[] = {
    {"U", 1, OptUser, true},
    {"USER", 2, OptUser, true},
    {"AROUSER", -1, OptUser, true},
    {"BMCUSER", -1, OptUser, true},
    {"P", 1, OptPassword, true},
    {"PW", 3, OptPassword, true},
    {"AROPW", -1, OptPassword, true},
    {"BMCPW", -1, OptPassword, true},
    {"CERT", 4, OptCertFile, true},
    {"CERTFILE", 4, OptCertFile, true},
    {"AROCERT", -1, OptCertFile, true},
    {"BMCCERT", -1, OptCertFile, true},
    {"KEY", 5, OptKeyFile, true},
    {"AROKEY", -1, OptKeyFile, true},
    {"BMCKEY", -1, OptKeyFile, true},
    {"PFX", 6, OptPfxFile, true},
    {"AROPFX", -1, OptPfxFile, true},
    {"BMCPFX", -1, OptPfxFile, true},
    {"NC", 7, OptNamedCert, true},
    {"NAMEDCERT", -1, OptNamedCert, true},
    {"KP", 8, OptKeyPassword, true},
    {"AROKP", -1, OptKeyPassword, true},
    {"BMCKP", -1, OptKeyPassword, true},
    {"CAC", 9, OptSmartCard, false},
    {"SMARTCARD", -1, OptSmartCard, false},
    {"ST", 10, OptToken, true},
    {"AUTHTOKEN", -1, OptToken, true},
    {"SESSIONTOKEN", -1, OptToken, true},
    {"C", 11, OptCredFile, true},
    {"CREDFILE", -1, OptCredFile, true},
    {"AROCRED", -1, OptCredFile, true},
    {"BMCCRED", -1, OptCredFile, true},
    {"CREDFMT", -1, OptCredFormat, true},
    {"AROCREDFMT", -1, OptCredFormat, true},
    {"BMCCREDFMT", -1, OptCredFormat, true},
    {"ENC", 12, OptEncoded, false},
    {"NOSEC", 13, OptNoSecurity, false},
};

const OptionName *findOption(const char *name, uint32_t flags)
{
    for (const OptionName &o : kOptions) {
        // A switched-off name counts as unknown, so ParseCredentials keeps the argument in the
        // vector.
        if (o.disableBit >= 0 && (flags & (1u << o.disableBit)))
            continue;
        if (strcasecmp(o.name, name) == 0)
            return &o;
    }
    return nullptr;
}

void replaceText(char **slot, const char *value)
{
    // The copy is made before the old text is wiped, so value may point into the text it replaces.
    // A repeated option keeps its last value.
    char *copy = CopyText(value);
    WipeText(*slot);
    *slot = copy;
}

// Carries the chosen format from one option to the next, because it can be given before the record
// has a type.
struct ParseState
{
    CredentialRecord *record;
    bool encoded = false; // the encoded format was chosen
};

// Type 0 becomes `wanted`; any other type than `wanted` conflicts.
int claimType(CredentialRecord *record, uint32_t wanted)
{
    // The type says which union member is valid, so a second kind of option must not write. A
    // certificate file after a user name finds type 4, wants 6 and conflicts.
    if (record->type == CredentialTypeDefault)
        record->type = wanted;
    return record->type == wanted ? int(ResultOk) : int(ResultConflictingOptions);
}

int applyUserText(ParseState &s, bool password, const char *value)
{
    CredentialRecord *r = s.record;
    if (r->type == CredentialTypeDefault)
        r->type = s.encoded ? CredentialTypeUserPasswordEncoded : CredentialTypeUserPassword;
    if (r->type != CredentialTypeUserPassword && r->type != CredentialTypeUserPasswordEncoded)
        return ResultConflictingOptions;
    if (password) {
        replaceText(&r->user.password, value);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: User password = (hidden)");
    } else {
        replaceText(&r->user.userName, value);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: User name = %s", value);
    }
    return ResultOk;
}

int applyCertificateText(ParseState &s, Option option, const char *value)
{
    CredentialRecord *r = s.record;
    if (claimType(r, CredentialTypeCertificate) != ResultOk)
        return ResultConflictingOptions;
    switch (option) {
    case OptCertFile:
        replaceText(&r->cert.certificateFile, value);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Certificate file = %s", value);
        break;
    case OptKeyFile:
        replaceText(&r->cert.privateKeyFile, value);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Private Key file = %s", value);
        break;
    case OptPfxFile:
        replaceText(&r->cert.pfxFile, value);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: PFX file = %s", value);
        break;
    case OptNamedCert:
        replaceText(&r->cert.namedCertificate, value);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Named certificate = %s", value);
        break;
    // Only the key password gets here from applyOption. A format chosen earlier is applied now;
    // one chosen later is applied by chooseEncoded.
    default:
        replaceText(&r->cert.keyPassword, value);
        if (s.encoded)
            r->cert.keyPasswordEncoded = 1;
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Key password = (hidden)");
        break;
    }
    return ResultOk;
}

// Lets the format come before or after the texts: with the user name first, type 4 becomes 5 here;
// with the format first, s.encoded makes applyUserText start at 5.
void chooseEncoded(ParseState &s)
{
    CredentialRecord *r = s.record;
    if (r->type == CredentialTypeUserPassword)
        r->type = CredentialTypeUserPasswordEncoded;
    else if (r->type == CredentialTypeCertificate)
        r->cert.keyPasswordEncoded = 1;
    s.encoded = true;
}

// Returns a result code; `value` is null for options without one.
int applyOption(ParseState &s, Option option, const char *value)
{
    CredentialRecord *r = s.record;
    switch (option) {
    case OptUser:
        return applyUserText(s, false, value);
    case OptPassword:
        return applyUserText(s, true, value);
    case OptCertFile:
    case OptKeyFile:
    case OptPfxFile:
    case OptNamedCert:
    case OptKeyPassword:
        return applyCertificateText(s, option, value);
    case OptSmartCard:
        if (claimType(r, CredentialTypeSmartCard) != ResultOk)
            return ResultConflictingOptions;
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Use Smart Card");
        return ResultOk;
    case OptToken: {
        const size_t n = std::strlen(value);
        // The length is tested before anything is written: 96 characters fit with their terminator
        // in the 97-byte field, 97 are refused.
        if (n > kCredentialTokenMax) {
            BREL_LOG(DebugLevelError, "ParseCredentials: Token is too large");
            return ResultInvalidParameter;
        }
        if (claimType(r, CredentialTypeSessionToken) != ResultOk)
            return ResultConflictingOptions;
        // Zeroing first supplies the terminator and removes the tail of a longer token given
        // earlier.
        ZeroMemory(r->token.text, sizeof r->token.text);
        std::memcpy(r->token.text, value, n);
        r->token.length = uint32_t(n);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Token = (hidden)");
        return ResultOk;
    }
    // Loading clears the record first, so texts given before the file are dropped, while a user
    // name or password after it replaces the file's.
    case OptCredFile: {
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Credential file = %s", value);
        const int rc = LoadCredentialsFromFile(r, value);
        if (rc != ResultOk) {
            BREL_LOG(DebugLevelError, "ParseCredentials: Failed to load credentials");
            return rc;
        }
        return ResultOk;
    }
    case OptCredFormat:
        if (strcasecmp(value, "plain") == 0) {
            if (s.encoded)
                return ResultConflictingOptions;
        } else if (strcasecmp(value, "encoded") == 0) {
            chooseEncoded(s);
        } else {
            BREL_LOG(DebugLevelError, "ParseCredentials: Invalid credential format: %s", value);
            return ResultInvalidParameter;
        }
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Credential format = %s", value);
        return ResultOk;
    case OptEncoded:
        chooseEncoded(s);
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Credential format = encoded");
        return ResultOk;
    // Needs a record without a type, so it also conflicts with itself when repeated. User,
    // certificate, card and token options that follow meet type 1 and conflict.
    case OptNoSecurity:
        if (r->type != CredentialTypeDefault) {
            BREL_LOG(DebugLevelError, "ParseCredentials: Conflicting credential types");
            return ResultConflictingOptions;
        }
        r->type = CredentialTypeNone;
        BREL_LOG(DebugLevelTrace, "ParseCredentials: Credentials disabled");
        return ResultOk;
    }
    return ResultInvalidParameter;
}

// Runs once all options are in, since a key may follow its certificate. A PFX stands alone, a
// named certificate takes neither file beside it, and a certificate file needs a key file.
int checkCertificateOptions(const CredentialRecord *r)
{
    if (r->type != CredentialTypeCertificate)
        return ResultOk;
    const bool pfx = r->cert.pfxFile, cert = r->cert.certificateFile, key = r->cert.privateKeyFile,
               named = r->cert.namedCertificate;
    if ((pfx && (cert || key || named)) || (cert && named) || (named && key)) {
        BREL_LOG(DebugLevelError, "ParseCredentials: Conflicting certificate options");
        return ResultConflictingOptions;
    }
    if (cert && !key) {
        BREL_LOG(DebugLevelError, "ParseCredentials: Private key is required for certificate");
        return ResultConflictingOptions;
    }
    return ResultOk;
}

} // namespace

void MaskArgument(char **argv, int index)
{
    if (!argv || index < 0 || !argv[index])
        return;
    // Overwrites in place, so the length stays and any vector pointing at the string shows the
    // mask. The index is not checked against the vector's end.
    for (char *p = argv[index]; *p; ++p)
        *p = 'X';
}

int ParseCredentials(CredentialRecord *record, int *argc, char ***argv, uint32_t flags)
{
    if (!record || !argc || !argv || !*argv || *argc < 1)
        return ResultInvalidParameter;
    // Zeroed, not cleared: the record may be uninitialised, and texts it already owned are not
    // freed, so a used record has to be cleared by the caller first.
    std::memset(record, 0, sizeof *record);
    const int count = *argc;
    char **args = *argv;
    char **kept = static_cast<char **>(MemCalloc(size_t(count) + 1, sizeof(char *)));
    int keptCount = 0;
    kept[keptCount++] = args[0];

    ParseState state;
    state.record = record;
    int rc = ResultOk;
    for (int i = 1; i < count && rc == ResultOk; ++i) {
        char *arg = args[i];
        const char *name = nullptr;
        // A lone dash is kept; two dashes alone give an empty name, which matches no option, and
        // are kept too.
        if (arg[0] == '-' && arg[1]) {
            if (arg[1] == '-')
                name = arg + 2;
            else if (!(flags & kParseDoubleDashOnly))
                name = arg + 1;
        }
        const OptionName *option = name ? findOption(name, flags) : nullptr;
        if (!option) {
            kept[keptCount++] = arg;
            continue;
        }
        const char *value = nullptr;
        if (option->takesValue) {
            if (i + 1 >= count) {
                BREL_LOG(DebugLevelError, "ParseCredentials: Missing parameter after %s switch", arg);
                rc = ResultMissingParameter;
                break;
            }
            // The next argument is taken as it is, even with a leading dash. From here i points at
            // the value, which is what the masking below overwrites.
            value = args[++i];
        }
        // Must come before the masking, which destroys the string that is copied here.
        rc = applyOption(state, option->option, value);
        // Secrets leave the visible command line even when the parse fails.
        if (option->option == OptUser || option->option == OptPassword || option->option == OptKeyPassword ||
            option->option == OptToken)
            MaskArgument(args, i);
    }
    if (rc == ResultOk)
        rc = checkCertificateOptions(record);
    // On failure argc and argv stay as they were, though masked values remain masked.
    if (rc != ResultOk) {
        ClearCredentials(record);
        MemFree(kept);
        return rc;
    }
    kept[keptCount] = nullptr;
    *argc = keptCount;
    *argv = kept;
    return ResultOk;
}

} // namespace kivsrv
