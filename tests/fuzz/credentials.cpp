// libFuzzer target for the credential inputs from outside: a credential file
// loads or is refused, a loaded record saves and loads back to the same texts,
// the input's lines as a command line parse or fail with the caller's vector
// left as it was, and any text decodes to nothing or to a text that encodes
// and decodes back.
#include "credentials/credentials.h"
#include "support/memory.h"

#include "fuzzsupport.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace kivsrv;
using vekfuzz::check;

namespace {

// Runs one input of 1 to 4096 bytes through three checks in turn: as a credential file, as a
// command line and as an encoded text. Each check has its own record or texts, so none builds on
// what an earlier one left. Records end in ClearCredentials, encoded and decoded texts in
// WipeText, and the vector of a successful parse in MemFree. Texts to be compared after a record
// is cleared are first copied into strings, where a null pointer becomes an empty string.
std::string text(const char *s)
{
    return s ? std::string(s) : std::string();
}

void fileRoundTrip(const uint8_t *data, size_t size)
{
    const QString path = QStringLiteral("/tmp/fuzz-credentials");
    if (!vekfuzz::writeBytes(path, data, size))
        return;
    // The record starts zeroed, so a type of 0 after a refusal shows that the load set none.
    CredentialRecord record{};
    const int rc = LoadCredentialsFromFile(&record, "/tmp/fuzz-credentials");
    check(rc == 0 || rc == -16, QStringLiteral("load answered %1").arg(rc));
    if (rc != 0) {
        check(record.type == 0, QStringLiteral("a refused file left a record"));
        return;
    }
    check(record.type == CredentialTypeUserPassword || record.type == CredentialTypeUserPasswordEncoded,
          QStringLiteral("loaded type %1").arg(record.type));
    check(record.user.userName && record.user.password, QStringLiteral("a loaded text is missing"));
    const std::string user = text(record.user.userName), password = text(record.user.password);
    // The type is kept because the reload answers with the encoded type whatever the file held at
    // first, and the original type decides how the texts are compared.
    const uint32_t type = record.type;
    check(SaveCredentialsToFile(&record, "/tmp/fuzz-credentials") == 0, QStringLiteral("save failed"));
    ClearCredentials(&record);
    check(LoadCredentialsFromFile(&record, "/tmp/fuzz-credentials") == 0, QStringLiteral("reload failed"));
    check(record.type == CredentialTypeUserPasswordEncoded, QStringLiteral("saved files are encoded"));
    if (type == CredentialTypeUserPasswordEncoded) {
        check(text(record.user.userName) == user && text(record.user.password) == password,
              QStringLiteral("encoded texts changed on the way"));
    } else {
        // Plain texts come back decoded, unless a text was empty (no encoded form).
        char *u = DecodeCredentialText(record.user.userName);
        char *p = DecodeCredentialText(record.user.password);
        // A decode that gives null turns into an empty string in text(), so it fails the
        // comparison with a non-empty original instead of being dereferenced.
        check((user.empty() || text(u) == user) && (password.empty() || text(p) == password),
              QStringLiteral("plain texts changed on the way"));
        WipeText(u);
        WipeText(p);
    }
    ClearCredentials(&record);
}

void commandLine(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"prog"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        // Splits at line feeds and at zero bytes, which would cut a C string short anyway. Empty
        // words are kept: the bytes a, line feed, line feed, b give prog, a, an empty word and b.
        if (data[i] == '\n' || data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    words.push_back(current);
    std::vector<char *> argv;
    // The pointers lead into the strings of words, so words must not change from here on.
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = int(words.size());
    char **vector = argv.data();
    CredentialRecord record{};
    const int rc = ParseCredentials(&record, &argc, &vector, data[0]);
    if (rc != 0) {
        // After a failure the vector is still the storage owned by argv, so nothing is freed on
        // this path; only a successful parse reaches MemFree.
        check(vector == argv.data() && argc == int(words.size()), QStringLiteral("a failed parse moved the vector"));
        check(record.type == 0, QStringLiteral("a failed parse left a record"));
        return;
    }
    // The bounds on argc are tested first, so that reading the closing null at vector[argc] is
    // within range.
    check(argc >= 1 && argc <= int(words.size()) && vector[argc] == nullptr, QStringLiteral("kept vector"));
    check(record.type <= CredentialTypeSessionToken, QStringLiteral("parsed type %1").arg(record.type));
    MemFree(vector);
    ClearCredentials(&record);
}

void decode(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    char *plain = DecodeCredentialText(input.c_str());
    if (plain && *plain) {
        char *again = EncodeCredentialText(plain);
        char *back = DecodeCredentialText(again);
        check(back && std::strcmp(back, plain) == 0, QStringLiteral("a decoded text does not round-trip"));
        WipeText(again);
        WipeText(back);
    }
    WipeText(plain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // commandLine reads data[0] without a test of its own and relies on empty inputs being turned
    // away here.
    if (size == 0 || size > 4096)
        return 0;
    fileRoundTrip(data, size);
    commandLine(data, size);
    decode(data, size);
    return 0;
}
