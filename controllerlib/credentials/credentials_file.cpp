/*
 * Reads and writes a user name and password as a text file of key and value lines. Loading keeps
 * the texts as they stand in the file and records in the type whether they are plain or encoded;
 * nothing is decoded here. Saving writes the encoded form in either case, encoding plain texts
 * first, so a record saved as type 4 loads back as type 5.
 */
#include "credentials/credentials.h"

#include "support/debuglog.h"
#include "support/files.h"
#include "support/memory.h"
#include "support/result.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace kivsrv {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

void appendLine(std::string &out, const char *key, const char *value)
{
    out += key;
    if (value)
        out += value;
    out += '\n';
}

} // namespace

int LoadCredentialsFromFile(CredentialRecord *record, const char *path)
{
    if (!record || !path)
        return ResultInvalidParameter;
    LineReader reader;
    if (!LineReaderOpen(&reader, path)) {
        BREL_LOG(DebugLevelError, "LoadCredentialsFromFile: Can't open %s", path);
        return ResultFailure;
    }
    // Cleared only once the file is open, so a failed open leaves the record as it was. The record
    // must be zeroed or validly filled beforehand, because the clear frees what its type says it
    // owns.
    ClearCredentials(record);
    record->type = CredentialTypeUserPassword;
    while (char *line = LineReaderNext(&reader)) {
        // Moving strlen(cr) bytes takes the terminator along: in "a\rb" two bytes, the b and the
        // zero, move down. The next search starts at the same place, so runs of carriage returns
        // go too.
        for (char *cr = std::strchr(line, '\r'); cr; cr = std::strchr(cr, '\r'))
            std::memmove(cr, cr + 1, std::strlen(cr));
        while (isBlank(*line) || *line == '\n')
            ++line;
        if (!*line || *line == '#' || *line == ';')
            continue;
        char *key = nullptr, *value = nullptr;
        if (!SplitKeyValue(line, &key, &value))
            continue;
        // The format line may come before or after the texts, since it changes only the type, and
        // types 4 and 5 use the same fields.
        if (strcasecmp(key, "credfmt") == 0) {
            if (strcasecmp(value, "plain") == 0)
                record->type = CredentialTypeUserPassword;
            else if (strcasecmp(value, "encoded") == 0)
                record->type = CredentialTypeUserPasswordEncoded;
            else
                BREL_LOG(DebugLevelWarning, "LoadCredentialsFromFile: Invalid credential format");
        } else if (strcasecmp(key, "user") == 0) {
            char *copy = CopyText(value);
            WipeText(record->user.userName);
            record->user.userName = copy;
        } else if (strcasecmp(key, "password") == 0) {
            char *copy = CopyText(value);
            WipeText(record->user.password);
            record->user.password = copy;
        } else {
            BREL_LOG(DebugLevelWarning, "LoadCredentialsFromFile: Invalid directive");
        }
    }
    LineReaderClose(&reader);
    if (!record->user.userName || !record->user.password) {
        ClearCredentials(record);
        return ResultInvalidData;
    }
    return ResultOk;
}

int SaveCredentialsToFile(const CredentialRecord *record, const char *path)
{
    if (!record || !path)
        return ResultInvalidParameter;
    if (record->type != CredentialTypeUserPassword && record->type != CredentialTypeUserPasswordEncoded) {
        BREL_LOG(DebugLevelError, "SaveCredentialsToFile: Unsupported credential type");
        return ResultInvalidData;
    }
    const bool plain = record->type == CredentialTypeUserPassword;
    // An empty text encodes to null, and appendLine then writes the key with nothing after it.
    char *user = plain ? EncodeCredentialText(record->user.userName) : nullptr;
    char *password = plain ? EncodeCredentialText(record->user.password) : nullptr;
    std::string content;
    content.reserve(256);
    appendLine(content, "# Management processor credentials", nullptr);
    appendLine(content, "credfmt=encoded", nullptr);
    appendLine(content, "user=", plain ? user : record->user.userName);
    appendLine(content, "password=", plain ? password : record->user.password);
    WipeText(user);
    WipeText(password);

    const int rc = ReplaceFileContents(path, content.data(), content.size(), 0600);
    // Done before the result is looked at, so the texts are wiped on failure as well.
    FillMemory(&content[0], content.size(), 0);
    if (rc == ReplaceCannotCreate) {
        BREL_LOG(DebugLevelError, "SaveCredentialsToFile: Can't create %s", path);
        return ResultFailure;
    }
    if (rc != ReplaceDone) {
        BREL_LOG(DebugLevelError, "SaveCredentialsToFile: Can't write %s", path);
        return ResultFailure;
    }
    BREL_LOG(DebugLevelInfo, "SaveCredentialsToFile: Saved to %s", path);
    return ResultOk;
}

} // namespace kivsrv
