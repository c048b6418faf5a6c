// Credential records: command-line options, the encoded form, the credential
// file and the processing into what the channel and transports keep.
#include "credentials/credentials.h"

#include "crypto/publickeycontext.h"
#include "support/base64.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "tempdirtest.h"
#include "testhelpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kivsrv;

namespace {

// A writable argument vector like main's, with the strings kept apart so
// the test can see what the parser masked.
struct Args
{
    explicit Args(std::vector<std::string> words) : storage(std::move(words))
    {
        for (auto &w : storage)
            pointers.push_back(&w[0]);
        pointers.push_back(nullptr);
        argc = int(storage.size());
        argv = pointers.data();
    }
    ~Args()
    {
        if (argv != pointers.data())
            MemFree(argv);
    }
    std::vector<std::string> kept() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < argc; ++i)
            out.push_back(argv[i]);
        return out;
    }
    std::vector<std::string> storage;
    std::vector<char *> pointers;
    int argc;
    char **argv;
};

struct Record
{
    Record() { std::memset(&r, 0, sizeof r); }
    ~Record() { ClearCredentials(&r); }
    CredentialRecord r;
};

std::string text(const char *s)
{
    return s ? std::string(s) : std::string("(null)");
}

std::string decoded(const char *encoded)
{
    char *plain = DecodeCredentialText(encoded);
    const std::string out = text(plain);
    WipeText(plain);
    return out;
}

using CredentialFileTest = vektest::TempDirTest;

} // namespace

TEST(ParseCredentials, OptionsTable)
{
    const struct {
        std::vector<std::string> args;
        uint32_t flags;
        int rc;
        uint32_t type;
        std::vector<std::string> kept; // on failure: the caller's vector as it stays
    } cases[] = {
        {{"prog", "--USER", "admin", "--PW", "x"}, 0, 0, 4, {"prog"}},
        {{"prog", "--CREDFMT", "encoded", "--USER", "admin", "--PW", "x"}, 0, 0, 5, {"prog"}},
        {{"prog", "-u", "admin", "-p", "x", "rest"}, 0, 0, 4, {"prog", "rest"}},
        {{"prog", "--user", "admin", "--pw", "x", "--enc"}, 0, 0, 5, {"prog"}},
        // Bit 0 leaves single-dash arguments alone; bit 1 switches "U" off.
        {{"prog", "-u", "admin", "--bmcuser", "root", "--AROPW", "x"}, 1, 0, 4, {"prog", "-u", "admin"}},
        {{"prog", "--u", "admin", "--aroUser", "a", "--P", "x"}, 2, 0, 4, {"prog", "--u", "admin", "--P", "x"}},
        {{"prog", "-", "--", "plain", "--unknown", "v"}, 0, 0, 0, {"prog", "-", "--", "plain", "--unknown", "v"}},
        {{"prog", "--user"}, 0, -14, 0, {"prog", "--user"}},
        {{"prog", "--cert", "c.pem"}, 0, -15, 0, {}},
        {{"prog", "--pfx", "a.pfx", "--key", "k.pem"}, 0, -15, 0, {}},
        {{"prog", "--nc", "name", "--cert", "c.pem", "--key", "k.pem"}, 0, -15, 0, {}},
        {{"prog", "--cert", "c.pem", "--key", "k.pem", "--kp", "secret"}, 0, 0, 6, {"prog"}},
        {{"prog", "--pfx", "a.pfx", "keep"}, 0, 0, 6, {"prog", "keep"}},
        {{"prog", "--user", "a", "--st", "tok"}, 0, -15, 0, {}},
        {{"prog", "--nosec", "--user", "a"}, 0, -15, 0, {}},
        {{"prog", "--user", "a", "--nosec"}, 0, -15, 0, {}},
        {{"prog", "--nosec"}, 0, 0, 1, {"prog"}},
        {{"prog", "--cac"}, 0, 0, 7, {"prog"}},
        {{"prog", "--cac", "--cert", "c"}, 0, -15, 0, {}},
        {{"prog", "--st", std::string(96, 't')}, 0, 0, 9, {"prog"}},
        {{"prog", "--st", std::string(97, 't')}, 0, -2, 0, {}},
        {{"prog", "--credfmt", "rot13"}, 0, -2, 0, {}},
        {{"prog", "--enc", "--credfmt", "plain"}, 0, -15, 0, {}},
        {{"prog", "--credfmt", "plain", "--user", "a"}, 0, 0, 4, {"prog"}},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        Args args(c.args);
        char **original = args.argv;
        Record rec;
        EXPECT_EQ(ParseCredentials(&rec.r, &args.argc, &args.argv, c.flags), c.rc);
        EXPECT_EQ(rec.r.type, c.type);
        if (c.rc == 0) {
            EXPECT_EQ(args.kept(), c.kept);
        } else {
            EXPECT_EQ(args.argv, original);
            EXPECT_EQ(args.argc, int(c.args.size()));
        }
    }
}

TEST(ParseCredentials, ValuesAreCopiedThenMasked)
{
    Args args({"prog", "--USER", "admin", "--PW", "x", "--other"});
    Record rec;
    ASSERT_EQ(ParseCredentials(&rec.r, &args.argc, &args.argv, 0), 0);
    EXPECT_EQ(rec.r.type, uint32_t(CredentialTypeUserPassword));
    EXPECT_STREQ(rec.r.user.userName, "admin");
    EXPECT_STREQ(rec.r.user.password, "x");
    EXPECT_EQ(args.storage[2], "XXXXX");
    EXPECT_EQ(args.storage[4], "X");
    EXPECT_EQ(args.kept(), (std::vector<std::string>{"prog", "--other"}));

    // A later value replaces an earlier one; the token is kept inside the record.
    Args again({"prog", "--st", "abc", "--sessiontoken", "defg"});
    Record token;
    ASSERT_EQ(ParseCredentials(&token.r, &again.argc, &again.argv, 0), 0);
    EXPECT_STREQ(token.r.token.text, "defg");
    EXPECT_EQ(token.r.token.length, 4u);
    EXPECT_EQ(again.storage[2], "XXX");
    EXPECT_EQ(again.storage[4], "XXXX");

    // Secrets are masked even when the parse fails after them.
    Args failing({"prog", "--pw", "hunter2", "--st", std::string(97, 't')});
    Record none;
    EXPECT_EQ(ParseCredentials(&none.r, &failing.argc, &failing.argv, 0), -2);
    EXPECT_EQ(failing.storage[2], "XXXXXXX");
    EXPECT_EQ(failing.storage[4], std::string(97, 'X'));
    EXPECT_EQ(none.r.user.password, nullptr);
}

TEST(ParseCredentials, KeyPasswordEncodedFlagFollowsTheFormat)
{
    for (const auto &words : std::vector<std::vector<std::string>>{
             {"p", "--enc", "--cert", "c", "--key", "k", "--kp", "s"},
             {"p", "--cert", "c", "--key", "k", "--kp", "s", "--credfmt", "encoded"}}) {
        Args args(words);
        Record rec;
        ASSERT_EQ(ParseCredentials(&rec.r, &args.argc, &args.argv, 0), 0);
        EXPECT_EQ(rec.r.cert.keyPasswordEncoded, 1u);
        EXPECT_STREQ(rec.r.cert.keyPassword, "s");
        EXPECT_STREQ(rec.r.cert.certificateFile, "c");
        EXPECT_STREQ(rec.r.cert.privateKeyFile, "k");
    }
}

TEST_F(CredentialFileTest, CredentialFileOptionLoadsTheFile)
{
    const std::string file = make("creds", "user=admin\npassword=pw\n");
    Args args({"prog", "--user", "ignored", "-c", file.c_str(), "--pw", "later"});
    Record rec;
    ASSERT_EQ(ParseCredentials(&rec.r, &args.argc, &args.argv, 0), 0);
    EXPECT_STREQ(rec.r.user.userName, "admin");
    EXPECT_STREQ(rec.r.user.password, "later");

    Args missing({"prog", "--credfile", path("absent").c_str()});
    Record none;
    EXPECT_EQ(ParseCredentials(&none.r, &missing.argc, &missing.argv, 0), -1);
    EXPECT_EQ(none.r.type, 0u);
}

TEST(CredentialEncoding, RoundTripsAndRefusesChangedBytes)
{
    for (const char *plain : {"a", "admin", "pass word with spaces", "\xC3\xA9t\xC3\xA9", "0123456789abcdef!"}) {
        SCOPED_TRACE(plain);
        char *one = EncodeCredentialText(plain);
        char *two = EncodeCredentialText(plain);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(two, nullptr);
        EXPECT_STRNE(one, two); // random key bytes
        EXPECT_EQ(decoded(one), plain);
        EXPECT_EQ(decoded(two), plain);
        if (std::strlen(plain) > 4) { // short texts can turn up in any Base64 by chance
            EXPECT_EQ(std::string(one).find(plain), std::string::npos);
        }

        // Flip each check byte in turn (as stored, before the key is undone).
        size_t length = 0;
        uint8_t *bytes = Base64Decode(one, std::strlen(one), &length);
        ASSERT_EQ(length, std::strlen(plain) + 8);
        for (size_t i = length - 8; i < length - 4; ++i) {
            bytes[i] ^= 0x01;
            char *changed = Base64Encode(bytes, length);
            EXPECT_EQ(decoded(changed), "(null)") << i;
            MemFree(changed);
            bytes[i] ^= 0x01;
        }
        bytes[0] ^= 0x20;
        char *changed = Base64Encode(bytes, length);
        EXPECT_EQ(decoded(changed), "(null)");
        MemFree(changed);
        MemFree(bytes);
        WipeText(one);
        WipeText(two);
    }
    EXPECT_EQ(EncodeCredentialText(""), nullptr);
    EXPECT_EQ(EncodeCredentialText(nullptr), nullptr);
    for (const char *bad : {"", "QUJD", "not base64 !", "AAAAAAAAAAA="})
        EXPECT_EQ(decoded(bad), "(null)") << bad;
}

TEST_F(CredentialFileTest, LoadCases)
{
    char *encodedUser = EncodeCredentialText("admin");
    char *encodedPw = EncodeCredentialText("s3cret");
    const struct {
        std::string content;
        int rc;
        uint32_t type;
        const char *user;
        const char *password;
    } cases[] = {
        {"user=admin\n", -16, 0, nullptr, nullptr},
        {"password=x\n", -16, 0, nullptr, nullptr},
        {"   ;comment\nuser=a\npassword=b\n", 0, 4, "a", "b"},
        {"user=a\npassword=  x y  \n", 0, 4, "a", "x y"},
        {"user=a\r\npassword=b\r\n", 0, 4, "a", "b"},
        {"\t# note\n\nnoequals\nUSER = first\nuser=second\nPassword=p=q\n", 0, 4, "second", "p=q"},
        {"credfmt=bogus\nfoo=bar\nuser=a\npassword=b\n", 0, 4, "a", "b"},
        {"CredFmt=encoded\nuser=" + std::string(encodedUser) + "\npassword=" + encodedPw + "\n", 0, 5,
         encodedUser, encodedPw},
        {"", -16, 0, nullptr, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        const std::string file = make(("f" + std::to_string(n++)).c_str(), c.content);
        Record rec;
        EXPECT_EQ(LoadCredentialsFromFile(&rec.r, file.c_str()), c.rc);
        EXPECT_EQ(rec.r.type, c.type);
        if (c.rc == 0) {
            EXPECT_EQ(text(rec.r.user.userName), c.user);
            EXPECT_EQ(text(rec.r.user.password), c.password);
        }
    }
    Record rec;
    EXPECT_EQ(LoadCredentialsFromFile(&rec.r, path("absent").c_str()), -1);
    EXPECT_EQ(LoadCredentialsFromFile(&rec.r, dir.path().toUtf8().constData()), -1);
    WipeText(encodedUser);
    WipeText(encodedPw);
}

TEST_F(CredentialFileTest, SaveWritesEncodedLinesIntoANewOwnerOnlyFile)
{
    const std::string target = make("creds", "old content\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    Record rec;
    rec.r.type = CredentialTypeUserPassword;
    rec.r.user.userName = CopyText("admin");
    rec.r.user.password = CopyText("s3cret");
    ASSERT_EQ(SaveCredentialsToFile(&rec.r, target.c_str()), 0);

    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_NE(after.st_ino, before.st_ino); // a new file, renamed over the old
    const std::string content = vektest::readFile(QString::fromStdString(target)).toStdString();
    EXPECT_EQ(content.find("s3cret"), std::string::npos);
    EXPECT_EQ(content.find("admin"), std::string::npos);
    EXPECT_EQ(content.rfind("# Management processor credentials\ncredfmt=encoded\nuser=", 0), 0u);
    EXPECT_EQ(content.back(), '\n');

    Record loaded;
    ASSERT_EQ(LoadCredentialsFromFile(&loaded.r, target.c_str()), 0);
    EXPECT_EQ(loaded.r.type, uint32_t(CredentialTypeUserPasswordEncoded));
    EXPECT_EQ(decoded(loaded.r.user.userName), "admin");
    EXPECT_EQ(decoded(loaded.r.user.password), "s3cret");

    // Encoded records are written as they are, and round-trip unchanged.
    const std::string second = path("second");
    ASSERT_EQ(SaveCredentialsToFile(&loaded.r, second.c_str()), 0);
    Record again;
    ASSERT_EQ(LoadCredentialsFromFile(&again.r, second.c_str()), 0);
    EXPECT_STREQ(again.r.user.userName, loaded.r.user.userName);
    EXPECT_STREQ(again.r.user.password, loaded.r.user.password);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST_F(CredentialFileTest, SaveNeverFollowsALinkAndRefusesOtherTypes)
{
    const std::string victim = make("victim", "keep me\n");
    const std::string link = path("link");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    Record rec;
    rec.r.type = CredentialTypeUserPassword;
    rec.r.user.userName = CopyText("u");
    rec.r.user.password = CopyText("p");
    ASSERT_EQ(SaveCredentialsToFile(&rec.r, link.c_str()), 0);
    EXPECT_EQ(vektest::readFile(QString::fromStdString(victim)), QByteArray("keep me\n"));
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    EXPECT_EQ(SaveCredentialsToFile(&rec.r, path("no/such/dir/creds").c_str()), -1);
    Record token;
    token.r.type = CredentialTypeSessionToken;
    EXPECT_EQ(SaveCredentialsToFile(&token.r, path("t").c_str()), -16);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path("t"))));
}

TEST(ProcessCredentials, KindsByType)
{
    const struct {
        uint32_t type;
        int rc;
        uint32_t kind;
    } cases[] = {
        {0, 0, 1}, {1, 0, 1}, {2, -4, 0}, {3, -4, 0}, {7, -4, 0}, {10, -2, 0}, {0x7FFFFFFF, -2, 0},
    };
    for (const auto &c : cases) {
        Record in, out;
        in.r.type = c.type;
        out.r.type = 99; // zeroed first
        EXPECT_EQ(ProcessCredentials(&in.r, &out.r), c.rc) << c.type;
        EXPECT_EQ(out.r.type, c.kind) << c.type;
    }
}

TEST(ProcessCredentials, UserAndPasswordComeOutEncodedAndOwned)
{
    Record plain, out;
    plain.r.type = CredentialTypeUserPassword;
    plain.r.user.userName = CopyText("admin");
    EXPECT_EQ(ProcessCredentials(&plain.r, &out.r), -2); // no password
    plain.r.user.password = CopyText("pw");
    ASSERT_EQ(ProcessCredentials(&plain.r, &out.r), 0);
    EXPECT_EQ(out.r.type, uint32_t(CredentialTypeUserPasswordEncoded));
    EXPECT_EQ(decoded(out.r.user.userName), "admin");
    EXPECT_EQ(decoded(out.r.user.password), "pw");

    Record encoded, copy;
    encoded.r.type = CredentialTypeUserPasswordEncoded;
    encoded.r.user.userName = CopyText(out.r.user.userName);
    encoded.r.user.password = CopyText(out.r.user.password);
    ASSERT_EQ(ProcessCredentials(&encoded.r, &copy.r), 0);
    EXPECT_STREQ(copy.r.user.userName, out.r.user.userName);
    EXPECT_NE(copy.r.user.userName, encoded.r.user.userName);

    Record token, tokenOut;
    token.r.type = CredentialTypeSessionToken;
    token.r.token.length = 3;
    std::memcpy(token.r.token.text, "abc", 3);
    ASSERT_EQ(ProcessCredentials(&token.r, &tokenOut.r), 0);
    EXPECT_EQ(std::memcmp(&token.r, &tokenOut.r, sizeof token.r), 0);
}

TEST(Credentials, SecretsNeverReachTheDebugLog)
{
    QTemporaryDir dir;
    const std::string log = dir.filePath("debug.log").toStdString();
    ::setenv("BRELDEBUGLEVEL", "15", 1);
    ::unsetenv("BRELDEBUGLOG");
    DebugLogOpen(nullptr, log.c_str(), nullptr);
    {
        Args args({"prog", "--user", "operator7", "--pw", "Pw-Zq81x", "--kp", "Kp-Zq81x"});
        Record rec;
        EXPECT_EQ(ParseCredentials(&rec.r, &args.argc, &args.argv, 0), -15);
        Args token({"prog", "--st", "Tok-Zq81x"});
        Record tok;
        EXPECT_EQ(ParseCredentials(&tok.r, &token.argc, &token.argv, 0), 0);
        Record out;
        rec.r.type = CredentialTypeUserPassword;
        rec.r.user.userName = CopyText("operator7");
        rec.r.user.password = CopyText("Pw-Zq81x");
        EXPECT_EQ(ProcessCredentials(&rec.r, &out.r), 0);
        EXPECT_EQ(SaveCredentialsToFile(&rec.r, dir.filePath("c").toUtf8().constData()), 0);
    }
    DebugLogClose();
    const std::string content = vektest::readFile(QString::fromStdString(log)).toStdString();
    EXPECT_NE(content.find("User name = operator7"), std::string::npos);
    EXPECT_NE(content.find("(hidden)"), std::string::npos);
    for (const char *secret : {"Pw-Zq81x", "Kp-Zq81x", "Tok-Zq81x"})
        EXPECT_EQ(content.find(secret), std::string::npos) << secret;
}

TEST(ProcessCredentials, CertificateSources)
{
    const std::string pki = vektest::testPkiDir().toStdString() + "/";
    const QByteArray password = vektest::testPkiPassword();
    char *encodedPassword = EncodeCredentialText(password.constData());
    const QByteArray certDer = vektest::readFile(QString::fromStdString(pki + "client-p384.der"));
    const QByteArray keyDer = vektest::readFile(QString::fromStdString(pki + "client-p384.key.p8.der"));
    const QByteArray pfx = vektest::readFile(QString::fromStdString(pki + "client-rsa2048.pfx"));
    ASSERT_FALSE(certDer.isEmpty());
    ASSERT_FALSE(pfx.isEmpty());

    auto copyData = [](const QByteArray &bytes, void **data, size_t *length) {
        *data = MemAlloc(size_t(bytes.size()));
        std::memcpy(*data, bytes.constData(), size_t(bytes.size()));
        *length = size_t(bytes.size());
    };
    const struct Case {
        const char *name;
        std::function<void(CredentialRecord &)> fill;
        int rc;
    } cases[] = {
        {"certificate and key files",
         [&](CredentialRecord &r) {
             r.cert.certificateFile = CopyText((pki + "client-rsa2048.pem").c_str());
             r.cert.privateKeyFile = CopyText((pki + "client-rsa2048.key.pem").c_str());
         },
         0},
        {"encrypted key, password in the encoded form",
         [&](CredentialRecord &r) {
             r.cert.certificateFile = CopyText((pki + "client-rsa2048.pem").c_str());
             r.cert.privateKeyFile = CopyText((pki + "client-rsa2048.key.enc.pem").c_str());
             r.cert.keyPassword = CopyText(encodedPassword);
             r.cert.keyPasswordEncoded = 1;
         },
         0},
        {"encrypted key, wrong password",
         [&](CredentialRecord &r) {
             r.cert.certificateFile = CopyText((pki + "client-rsa2048.pem").c_str());
             r.cert.privateKeyFile = CopyText((pki + "client-rsa2048.key.enc.pem").c_str());
             r.cert.keyPassword = CopyText("not it");
         },
         -8},
        {"PFX file", [&](CredentialRecord &r) {
             r.cert.pfxFile = CopyText((pki + "client-rsa2048.pfx").c_str());
             r.cert.keyPassword = CopyText(password.constData());
         }, 0},
        {"PFX data", [&](CredentialRecord &r) {
             copyData(pfx, &r.cert.pfxData, &r.cert.pfxLength);
             r.cert.keyPassword = CopyText(password.constData());
         }, 0},
        {"DER data", [&](CredentialRecord &r) {
             copyData(certDer, &r.cert.certificateData, &r.cert.certificateLength);
             copyData(keyDer, &r.cert.privateKeyData, &r.cert.privateKeyLength);
         }, 0},
        {"missing file", [&](CredentialRecord &r) {
             r.cert.certificateFile = CopyText((pki + "absent.pem").c_str());
             r.cert.privateKeyFile = CopyText((pki + "client-rsa2048.key.pem").c_str());
         }, -8},
        {"named certificate", [&](CredentialRecord &r) { r.cert.namedCertificate = CopyText("agent"); }, -4},
        {"no source", [&](CredentialRecord &) {}, -2},
        {"certificate without key", [&](CredentialRecord &r) {
             r.cert.certificateFile = CopyText((pki + "client-rsa2048.pem").c_str());
         }, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Record in, out;
        in.r.type = CredentialTypeCertificate;
        c.fill(in.r);
        EXPECT_EQ(ProcessCredentials(&in.r, &out.r), c.rc);
        if (c.rc == 0) {
            ASSERT_EQ(out.r.type, uint32_t(CredentialTypePublicKey));
            ASSERT_NE(out.r.key.context, nullptr);
            EXPECT_TRUE(out.r.key.context->HasCertificate());
            EXPECT_TRUE(out.r.key.context->HasPrivateKey());
            EXPECT_EQ(out.r.key.notOwned, 0u);
        } else {
            EXPECT_EQ(out.r.type, 0u);
            EXPECT_EQ(out.r.key.context, nullptr);
        }
    }
    WipeText(encodedPassword);

    // A context handed in stays the caller's.
    crypto::PublicKeyContext context;
    Record in, out;
    in.r.type = CredentialTypePublicKey;
    in.r.key.context = &context;
    in.r.key.notOwned = 1;
    ASSERT_EQ(ProcessCredentials(&in.r, &out.r), 0);
    EXPECT_EQ(out.r.key.context, &context);
    EXPECT_EQ(out.r.key.notOwned, 1u);
}
