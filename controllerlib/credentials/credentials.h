#pragma once
// Controller credentials: the one record that says how to log in (user name
// and password, client certificate, public-key context, session token or
// none), the command-line options that fill it, the credential file, the
// encoded form passwords are kept in, and the processing that turns a record
// into what the channel and the transports keep.
//
// The encoded form hides a text from a casual look (a random XOR key and a
// check value under Base64); it is not encryption: anyone holding the bytes
// can decode them.
#include <cstddef>
#include <cstdint>

namespace kivsrv {
namespace crypto {
class PublicKeyContext;
}

enum CredentialType : uint32_t {
    CredentialTypeDefault = 0,
    CredentialTypeNone = 1,
    CredentialTypeSystemService = 2,
    CredentialTypeStored = 3,
    CredentialTypeUserPassword = 4,        // texts plain
    CredentialTypeUserPasswordEncoded = 5, // texts in the encoded form
    CredentialTypeCertificate = 6,
    CredentialTypeSmartCard = 7,
    CredentialTypePublicKey = 8,
    CredentialTypeSessionToken = 9,
};

// Processed credentials use the same record; their kinds are types 1, 5, 8, 9.
constexpr size_t kCredentialTokenMax = 96;

struct CredentialRecord
{
    uint32_t type;
    uint32_t reserved;
    union {
        struct
        {
            char *userName;
            char *password;
        } user; // types 4 and 5
        struct
        {
            char *namedCertificate;
            char *pfxFile;
            char *certificateFile;
            char *privateKeyFile;
            char *keyPassword;
            uint32_t keyPasswordEncoded;
            uint32_t reserved;
            // In-memory sources; the record owns them like its texts.
            void *pfxData;
            size_t pfxLength;
            void *certificateData;
            size_t certificateLength;
            void *privateKeyData;
            size_t privateKeyLength;
        } cert; // type 6
        struct
        {
            crypto::PublicKeyContext *context;
            uint32_t notOwned; // the caller keeps and destroys the context
        } key;                 // types 7 and 8
        struct
        {
            uint32_t length;
            char text[kCredentialTokenMax + 1];
        } token; // type 9
        unsigned char raw[120];
    };
};
static_assert(sizeof(CredentialRecord) == 128, "credential record is 128 bytes");

// Flag bits of ParseCredentials: bit 0 keeps single-dash arguments as they
// are; the others switch a short or generic option name off.
constexpr uint32_t kParseDoubleDashOnly = 1u << 0;

int ParseCredentials(CredentialRecord *record, int *argc, char ***argv, uint32_t flags);
// The replacement vector of ParseCredentials is one allocation (MemFree);
// its entries point into the caller's original strings.
void MaskArgument(char **argv, int index);

// 0; -1 file not readable; -16 user name or password missing (record cleared).
int LoadCredentialsFromFile(CredentialRecord *record, const char *path);
// 0; -1 not written; -16 not a user-name-and-password record.
int SaveCredentialsToFile(const CredentialRecord *record, const char *path);

int ProcessCredentials(const CredentialRecord *record, CredentialRecord *processed);
// Wipes and frees what the record owns, then zeroes all of it.
void ClearCredentials(CredentialRecord *record);

// New texts (MemFree; wipe with WipeText). Encode: null for an empty text.
// Decode: null when the text is not in the encoded form or its check fails.
char *EncodeCredentialText(const char *text);
char *DecodeCredentialText(const char *text);

// The name of a credential type in messages.
const char *CredentialTypeName(uint32_t type);

} // namespace kivsrv
