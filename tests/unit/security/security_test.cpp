// Channel security against the controller simulator: key agreement by RSA
// and ECDHE, sealed packets as the journal shows them, log-in by password and
// by certificate, refusals, faults on the sealed stream and the CA files.
#include "security/security.h"

#include "arosimprocess.h"
#include "blob/blob.h"
#include "commands/paskchannel.h"
#include "channel/channel.h"
#include "channel/packet.h"
#include "channel/pasksec.h"
#include "credentials/credentials.h"
#include "fakelibclock.h"
#include "security/pasksec_context.h"
#include "support/debuglog.h"
#include "support/memory.h"
#include "testhelpers.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kivsrv;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kBlobCommand = 0x011C;
constexpr uint16_t kEcho = 0x7E01; // the simulator's test-only echo
const char kUser[] = "operator7";
const char kPassword[] = "Pw-Zq81x";
// The token is these 32 characters taken as raw bytes, not 16 bytes written in hex. The checks on
// the session key and on the journal compare it in that form.
const char kToken[] = "0123456789abcdef0123456789abcdef";

// The header is four 16-bit words, low byte first: size, sequence, command and service. The
// payload from byte 8 on follows a pattern, 8 * 7 + 3 = 59 for its first byte, so shifted or lost
// bytes show up in a comparison. The size must be at least 8 for the header to fit.
Bytes packet(uint16_t command, uint16_t sequence, size_t size, uint16_t service = 0)
{
    Bytes p(size);
    for (size_t i = 8; i < size; ++i)
        p[i] = uint8_t(i * 7 + 3);
    writeLe16(p.data(), uint16_t(size));
    writeLe16(p.data() + 2, sequence);
    writeLe16(p.data() + 4, command);
    writeLe16(p.data() + 6, service);
    return p;
}

// An echo request whose reply is 64 bytes (room for the tag in any case).
Bytes echo(uint16_t sequence, size_t size)
{
    Bytes p = packet(kEcho, sequence, size);
    writeLe16(p.data() + 8, 64);
    return p;
}

std::string hexOf(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The default field holds the packet as it was on the wire, while "opened" holds it after
// decryption. A missing field yields an empty array, so check the size before reading words from
// it.
QByteArray bytesOf(const QJsonObject &record, const char *field = "hex")
{
    return QByteArray::fromHex(record.value(QLatin1String(field)).toString().toLatin1());
}

// The casts stop bytes from 0x80 up from being sign-extended: 04 ff must give 0xFF04. The caller
// makes sure that at + 1 is inside the array.
uint16_t le16(const QByteArray &b, int at)
{
    return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

// The library's debug log in a scratch file for one test.
class DebugCapture
{
public:
    DebugCapture()
    {
        path_ = dir_.filePath("debug.log").toStdString();
        ::setenv("BRELDEBUGLEVEL", "15", 1);
        ::unsetenv("BRELDEBUGLOG");
        DebugLogOpen(nullptr, path_.c_str(), nullptr);
    }
    // The log is closed in the destructor's body, which runs before the members go, so the file is
    // no longer open when the temporary directory removes itself.
    ~DebugCapture() { DebugLogClose(); }
    // Reads the file anew on each call, so a test can look at the log while it is still being
    // written.
    std::string text() const { return vektest::readFile(QString::fromStdString(path_)).toStdString(); }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }

private:
    QTemporaryDir dir_;
    std::string path_;
};

class SecurityTest : public ::testing::Test
{
protected:
    // The simulator must run and know its user before the module is initialised. The flag is set
    // only after that succeeded, so TearDown never ends a module that did not start. A test may
    // call this again after it has ended the module itself; the earlier simulator is destroyed
    // before the new one starts.
    void start(int security, int major = 2, int minor = 78, int generation = 5)
    {
        vektest::ArosimProcess::Options options;
        options.status = QJsonObject{{"generation", generation}, {"security", security}, {"major", major},
                                     {"minor", minor}};
        options.pkiDir = vektest::testPkiDir();
        sim.reset(new vektest::ArosimProcess(options));
        QString error;
        ASSERT_TRUE(sim->start(&error)) << error.toStdString();
        QJsonObject users{{kUser, QJsonObject{{"password", kPassword}, {"privileges", 0x1FF}}}};
        ASSERT_TRUE(sim->act("security", {{"users", users}, {"token", kToken}}, &error)) << error.toStdString();
        ASSERT_EQ(PaskInitialize(nullptr), PASK_SUCCESS);
        initialised = true;
    }
    // The channel is closed before the module ends, and the simulator is a member that outlives
    // both steps, so ending a session still finds its controller. Tests that close or terminate by
    // themselves must reset ch and initialised, or it would happen twice here.
    void TearDown() override
    {
        if (ch)
            PaskClose(ch);
        if (initialised)
            PaskTerminate();
    }
    void act(const QString &action, const QJsonObject &fields)
    {
        QString error;
        ASSERT_TRUE(sim->act(action, fields, &error)) << error.toStdString();
    }
    // The record is cleared straight after the hand-over, yet later exchanges and resets log in
    // with these values. The module must therefore not rely on the caller's record once the call
    // has returned.
    void useUser(const char *user, const char *password)
    {
        CredentialRecord r{};
        r.type = CredentialTypeUserPassword;
        r.user.userName = CopyText(user);
        r.user.password = CopyText(password);
        ASSERT_EQ(PaskUseCredentials(&r), PASK_SUCCESS);
        ClearCredentials(&r);
    }
    // The name is a base: "client-p384" stands for client-p384.pem and client-p384.key.pem in the
    // test key directory.
    void useCertificate(const char *name)
    {
        CredentialRecord r{};
        r.type = CredentialTypeCertificate;
        const std::string base = vektest::testPkiFile(name).toStdString();
        r.cert.certificateFile = CopyText((base + ".pem").c_str());
        r.cert.privateKeyFile = CopyText((base + ".key.pem").c_str());
        ASSERT_EQ(PaskUseCredentials(&r), PASK_SUCCESS);
        ClearCredentials(&r);
    }
    // An exchange on the test channel (created on first use).
    int exchange(const Bytes &request, Bytes *reply = nullptr, uint32_t replySize = 4096)
    {
        // A test that set ch to null gets a new channel here, and with it a new negotiation if
        // security applies. A channel that cannot be created returns -1, and the assertions on the
        // result then fail.
        if (!ch && PaskCreate(&ch) != PASK_SUCCESS)
            return -1;
        Bytes local;
        Bytes &r = reply ? *reply : local;
        r.assign(replySize, 0);
        return PaskPacketExchange(ch, request.data(), r.data(), replySize, 0);
    }
    // Packets that went to the controller, oldest first, sealed or not: sealing leaves the command
    // word in the header readable. Short packets are dropped before the word at byte 4 is read.
    // The journal is never cleared, so value(1) is the second such packet of the whole test.
    QList<QJsonObject> in(uint16_t command)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &p : sim->packets()) {
            if (p.value("dir").toString() != "in")
                continue;
            const QByteArray raw = bytesOf(p);
            if (raw.size() >= 8 && le16(raw, 4) == command)
                out << p;
        }
        return out;
    }
    QList<QJsonObject> steps(const QString &step)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &r : sim->journal("security"))
            if (r.value("step").toString() == step)
                out << r;
        return out;
    }

    std::unique_ptr<vektest::ArosimProcess> sim;
    bool initialised = false;
    HCHANNEL ch = nullptr;
};

} // namespace

TEST_F(SecurityTest, HighSecurityWithRsaAsTheJournalSeesIt)
{
    // A failed ASSERT inside a helper leaves only the helper. This wrapper makes the test stop as
    // well, instead of going on without a controller.
    ASSERT_NO_FATAL_FAILURE(start(4));
    DebugCapture log;
    useUser(kUser, kPassword);
    const Bytes blob = packet(kBlobCommand, 0x0042, 4016);
    ASSERT_EQ(exchange(blob), PASK_SUCCESS);

    const QList<QJsonObject> agreement = in(0x0141);
    ASSERT_EQ(agreement.size(), 1);
    const QByteArray ka = bytesOf(agreement[0]);
    EXPECT_FALSE(agreement[0].value("sealed").toBool());
    EXPECT_EQ(ka.size(), 901);
    EXPECT_EQ(le16(ka, 2), 0xFF04);
    EXPECT_EQ(le16(ka, 6), 0x0100);
    // The last of the 901 bytes names the method: 0 here for RSA, 1 in the ECDHE tests.
    EXPECT_EQ(uint8_t(ka[900]), 0);
    EXPECT_EQ(le16(ka, 8), 256);  // the wrapping key under the RSA-2048 key
    EXPECT_EQ(le16(ka, 284), 48); // the session key under AES-256-CBC
    EXPECT_EQ(steps("agreement").value(0).value("method").toString(), "RSA");

    const QList<QJsonObject> login = in(0x0078);
    ASSERT_EQ(login.size(), 1);
    EXPECT_TRUE(login[0].value("sealed").toBool());
    // Sealing adds 48 bytes. Here 268 becomes 316, and the blob below grows from 4016 to 4064.
    EXPECT_EQ(bytesOf(login[0]).size(), 316);
    const QByteArray opened = bytesOf(login[0], "opened");
    ASSERT_EQ(opened.size(), 268);
    // sizeof counts the terminating zero, so 10 bytes are compared for the 9 letters and the end
    // of the name is checked too.
    EXPECT_EQ(opened.mid(12, int(sizeof kUser)), QByteArray(kUser, int(sizeof kUser)));
    // The log-in packet is sealed before there is a session, so its token is 32 zero bytes, 64
    // digits in hex. Packets after it carry the real one.
    EXPECT_EQ(login[0].value("token").toString(), QString(64, '0'));

    const QList<QJsonObject> sealedBlob = in(kBlobCommand);
    ASSERT_EQ(sealedBlob.size(), 1);
    const QByteArray wire = bytesOf(sealedBlob[0]);
    EXPECT_EQ(wire.size(), 4064);
    // Bit 0x0100 of the service word marks a sealed packet. It is masked so that other bits of the
    // word do not matter.
    EXPECT_EQ(le16(wire, 6) & 0x0100, 0x0100);
    // Opened: the header's length is the plain packet's again, the payload the request's.
    const QByteArray openedBlob = bytesOf(sealedBlob[0], "opened");
    ASSERT_EQ(openedBlob.size(), 4016);
    EXPECT_EQ(le16(openedBlob, 0), 4016);
    EXPECT_EQ(openedBlob.mid(8).toHex().toStdString(), hexOf(blob.data() + 8, blob.size() - 8));
    EXPECT_EQ(QByteArray::fromHex(sealedBlob[0].value("token").toString().toLatin1()), QByteArray(kToken));

    uint8_t key[40] = {};
    // The length works both ways: it brings in the room, 40 bytes, and comes back as the 32 used.
    // With 31 the call reports an overflow, which shows that the key is not cut to fit.
    uint32_t keyLength = sizeof key;
    ASSERT_EQ(PaskGetSessionKey(ch, key, &keyLength), PASK_SUCCESS);
    EXPECT_EQ(keyLength, 32u);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(key), 32), QByteArray(kToken));
    uint32_t small = 31;
    EXPECT_EQ(PaskGetSessionKey(ch, key, &small), PASK_OVERFLOW);
    uint32_t privileges = 0;
    EXPECT_EQ(PaskGetUserPrivileges(&privileges), PASK_SUCCESS);
    EXPECT_EQ(privileges, 0x1FFu);

    // Health-log packets go plain on the secured channel.
    const Bytes health = packet(0x0001, 0x0043, 1008, 0x0011);
    // The result is ignored on purpose of the check: what counts is how the request travelled. It
    // is found by its sequence, 0x0043, which no other packet of this test uses.
    exchange(health);
    const QList<QJsonObject> packets = sim->packets();
    bool found = false;
    for (const QJsonObject &p : packets) {
        const QByteArray raw = bytesOf(p);
        if (p.value("dir").toString() == "in" && raw.size() >= 8 && le16(raw, 2) == 0x0043) {
            found = true;
            EXPECT_EQ(raw.size(), 1008);
            EXPECT_EQ(le16(raw, 6), 0x0011);
            EXPECT_FALSE(p.value("sealed").toBool());
        }
    }
    EXPECT_TRUE(found);
    // Closed here so that the end of the session is in the journal when it is counted. The pointer
    // is then cleared to keep TearDown from closing the channel again.
    PaskClose(ch);
    ch = nullptr;
    EXPECT_EQ(steps("end-session").size(), 1);

    const std::string text = log.text();
    EXPECT_NE(text.find("Using RSA key agreement"), std::string::npos);
    // The log runs at the level set by DebugCapture for the whole negotiation and log-in, so
    // neither secret may be in it at that level of detail.
    for (const char *secret : {kPassword, kToken})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(SecurityTest, PasswordLeavesNoCopyInFreedMemory)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    // The scan starts after the credentials were handed over and covers the blocks freed during
    // negotiation and log-in. The check for more than zero blocks matters: with no freed block
    // seen, a count of zero copies would prove nothing.
    vektest::FreedMemoryScan scan(kPassword);
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    EXPECT_EQ(steps("login").size(), 1);
    EXPECT_GT(scan.blocks, 0);
    EXPECT_EQ(scan.holding, 0);
}

TEST_F(SecurityTest, ForcedEcdheSendsTheP384Point)
{
    ::setenv("FORCE_ECDHE", "1", 1);
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    const QByteArray ka = bytesOf(in(0x0141).value(0));
    ASSERT_EQ(ka.size(), 901);
    EXPECT_EQ(uint8_t(ka[900]), 1);
    // An uncompressed P-384 point takes 1 + 2 * 48 = 97 bytes: the leading 0x04 and two
    // coordinates.
    EXPECT_EQ(le16(ka, 8), 97);
    EXPECT_EQ(uint8_t(ka[10]), 0x04); // uncompressed point
    EXPECT_EQ(steps("agreement").value(0).value("method").toString(), "ECDHE");
}

TEST_F(SecurityTest, CnsaNeedsFirmwareOnePointFortyAndThenUsesEcdhe)
{
    {
        ASSERT_NO_FATAL_FAILURE(start(6, 1, 39));
        DebugCapture log;
        useUser(kUser, kPassword);
        EXPECT_EQ(exchange(echo(1, 64)), PASK_ACCESS_DENIED);
        EXPECT_TRUE(log.contains("PaskSec_NegotiateEncryption: SuiteB/CNSA requires Aro 5 v1.40 or later"));
        // The firmware version is checked before the controller is asked for its certificate, so
        // nothing of the negotiation goes out.
        EXPECT_TRUE(in(0x0140).isEmpty());
        // Everything TearDown would do is done by hand, because the second start needs a fresh
        // module. The state reset keeps what was learned about version 1.39 from deciding the case
        // of 1.40.
        PaskClose(ch);
        ch = nullptr;
        PaskTerminate();
        initialised = false;
        PaskSec_ResetModuleState();
    }
    ASSERT_NO_FATAL_FAILURE(start(6, 1, 40));
    useUser(kUser, kPassword);
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    EXPECT_EQ(uint8_t(bytesOf(in(0x0141).value(0))[900]), 1);
}

TEST_F(SecurityTest, CertificateLogInHasAllPrivileges)
{
    for (const char *client : {"client-rsa2048", "client-p384"}) {
        SCOPED_TRACE(client);
        ASSERT_NO_FATAL_FAILURE(start(5));
        useCertificate(client);
        ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
        EXPECT_EQ(steps("login-cert").value(0).value("ok").toBool(), true);
        // No password packet goes out: the certificate log-in takes the place of command 0x0078.
        EXPECT_TRUE(in(0x0078).isEmpty());
        // The signed agreement hash is of no use after the log-in.
        ASSERT_NE(ch->security, nullptr);
        // The hash has 48 bytes, hence 96 zero digits.
        EXPECT_EQ(hexOf(ch->security->agreementHash, sizeof ch->security->agreementHash), std::string(96, '0'));
        uint32_t privileges = 0;
        EXPECT_EQ(PaskGetUserPrivileges(&privileges), PASK_SUCCESS);
        // These are the low 31 bits all set, wider than the 0x1FF the simulator keeps for the
        // password user.
        EXPECT_EQ(privileges, 0x7FFFFFFFu);
        EXPECT_EQ(PaskVerifyCredentials(), PASK_SUCCESS);
        PaskClose(ch);
        ch = nullptr;
        PaskTerminate();
        initialised = false;
        PaskSec_ResetModuleState();
    }
}

TEST_F(SecurityTest, RefusedLogInClosesTheDeviceAndTheNextUseStartsOver)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, "wrong");
    EXPECT_EQ(exchange(echo(1, 64)), PASK_ACCESS_DENIED);
    EXPECT_EQ(sim->journal("disconnect").size(), 1 + 1); // the status probe's and ours
    EXPECT_EQ(PaskVerifyCredentials(), PASK_ACCESS_DENIED);

    useUser(kUser, kPassword);
    EXPECT_EQ(exchange(echo(2, 64)), PASK_SUCCESS);
    // The use with the new credentials started over with the certificate;
    // the check between, with the refused ones, asked the controller nothing.
    EXPECT_EQ(in(0x0140).size(), 2);
    EXPECT_EQ(PaskVerifyCredentials(), PASK_SUCCESS);

    // The simulator refusing a good password is a refusal too.
    act("security", {{"fault", "refuse_login"}});
    // The argument 1 renews a channel that is not marked as needing a reset. Here that forces a
    // new log-in, which meets the fault.
    ASSERT_EQ(PaskReset(ch, 1), PASK_ACCESS_DENIED);
}

// Once the controller refused the credentials held, nothing that would log
// in with them again opens a device: each use fails at once with the
// refusal, until other credentials are handed over or the refusal is
// forgotten (then one channel tries once more).
TEST_F(SecurityTest, RefusedLogInOpensNoDeviceUntilOtherCredentialsOrAFreshStart)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    // Counts device opens from the journal on each call. The uses below compare it before and
    // after, so the opens that came earlier, such as the status probe's, do not matter.
    const auto connects = [this] { return sim->journal("connect").size(); };
    useUser(kUser, "wrong");
    ASSERT_EQ(exchange(echo(1, 64)), PASK_ACCESS_DENIED);
    const struct
    {
        const char *what;
        std::function<int()> use;
    } uses[] = {
        {"exchange", [&] { return exchange(echo(2, 64)); }},
        {"reset", [&] { return PaskReset(ch, 1); }},
        {"reset and verify", [&] { return PaskResetAndVerify(ch, 5); }},
        {"credential check", [] { return PaskVerifyCredentials(); }},
        {"the same credentials again", [&] {
             // Handing over equal credentials does not lift the refusal; only different ones do,
             // as the end of the test shows.
             useUser(kUser, "wrong");
             return exchange(echo(3, 64));
         }},
    };
    for (const auto &u : uses) {
        SCOPED_TRACE(u.what);
        const auto before = connects();
        EXPECT_EQ(u.use(), PASK_ACCESS_DENIED);
        EXPECT_EQ(connects(), before);
    }

    PaskForgetRefusedLogin();
    const auto before = connects();
    EXPECT_EQ(exchange(echo(4, 64)), PASK_ACCESS_DENIED);
    EXPECT_EQ(exchange(echo(5, 64)), PASK_ACCESS_DENIED);
    // Two exchanges but one open: the first tries the log-in and is refused again, and that new
    // refusal stops the second before it reaches the device.
    EXPECT_EQ(connects(), before + 1);

    useUser(kUser, kPassword);
    EXPECT_EQ(exchange(echo(6, 64)), PASK_SUCCESS);
}

TEST_F(SecurityTest, WithoutLogInHighSecurityRefusesEveryCommand)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    EXPECT_EQ(exchange(echo(1, 64)), PASK_ACCESS_DENIED); // sealed with a zero token
    EXPECT_TRUE(in(kEcho).value(0).value("sealed").toBool());
    EXPECT_EQ(PaskVerifyCredentials(), PASK_ACCESS_DENIED);

    // With security disabled the channel is plain, and refused the same way.
    PaskClose(ch);
    ch = nullptr;
    PaskSetSecurityDisabled();
    EXPECT_TRUE(PaskSec_SkipCredentials());
    EXPECT_EQ(exchange(echo(2, 64)), PASK_ACCESS_DENIED);
    EXPECT_FALSE(in(kEcho).value(1).value("sealed").toBool());
    // With security switched off there is nothing to check the credentials against, so the answer
    // changes from a refusal to not supported.
    EXPECT_EQ(PaskVerifyCredentials(), PASK_NOT_SUPPORTED);
    EXPECT_EQ(PaskSec_GetMode(), 1);
}

TEST_F(SecurityTest, ProductionServesZeroTokenSealedPacketsAndDisabledStaysPlain)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    Bytes reply;
    ASSERT_EQ(exchange(echo(1, 64), &reply), PASK_SUCCESS);
    EXPECT_TRUE(in(kEcho).value(0).value("sealed").toBool());
    EXPECT_EQ(in(kEcho).value(0).value("token").toString(), QString(64, '0'));
    // The caller gets the reply with its plain length back, the 64 bytes that echo asked for,
    // without the 48 that sealing added.
    EXPECT_EQ(le16(QByteArray(reinterpret_cast<char *>(reply.data()), 64), 0), 64);
    uint8_t key[32];
    uint32_t keyLength = sizeof key;
    EXPECT_EQ(PaskGetSessionKey(ch, key, &keyLength), PASK_NOT_SUPPORTED); // no session
    EXPECT_EQ(PaskSec_IsRequired(), 0);
    EXPECT_EQ(PaskSec_GetMode(), 2);
    EXPECT_FALSE(PaskSec_SkipCredentials());

    PaskClose(ch);
    ch = nullptr;
    PaskSetSecurityDisabled();
    ASSERT_EQ(exchange(echo(2, 64)), PASK_SUCCESS);
    // The single certificate request is the first channel's. The journal still holds it, so a
    // count of 1 means the second channel sent none.
    EXPECT_EQ(in(0x0140).size(), 1); // no second negotiation
    EXPECT_FALSE(in(kEcho).value(1).value("sealed").toBool());
    EXPECT_EQ(PaskGetSessionKey(ch, key, &keyLength), PASK_NOT_SUPPORTED);
}

TEST_F(SecurityTest, GenerationFourHasNoSecurity)
{
    ASSERT_NO_FATAL_FAILURE(start(3, 2, 78, 4));
    EXPECT_EQ(PaskSec_IsSupported(), 0);
    EXPECT_TRUE(PaskSec_SkipCredentials());
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    EXPECT_TRUE(in(0x0140).isEmpty());
    EXPECT_EQ(paskseccore::EndSession(ch), PASK_NOT_SUPPORTED);
    // Without security support there is no log-in that could fail, so the check succeeds although
    // no credentials were given.
    EXPECT_EQ(PaskVerifyCredentials(), PASK_SUCCESS);
}

TEST_F(SecurityTest, PacketSizeLimitOfSealing)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    EXPECT_EQ(exchange(echo(1, 4048)), PASK_SUCCESS);
    // 4048 + 48 = 4096 is the largest sealed packet. A request of 4049 bytes would need 4097 and
    // is refused before it is sent, so the journal still shows one echo.
    EXPECT_EQ(bytesOf(in(kEcho).value(0)).size(), 4096);
    EXPECT_EQ(exchange(echo(2, 4049)), PASK_INVALID);
    EXPECT_EQ(in(kEcho).size(), 1);
}

TEST_F(SecurityTest, FaultsOnTheSealedStream)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    DebugCapture log;
    useUser(kUser, kPassword);
    // This exchange completes negotiation and log-in first, so that the faults below strike an
    // ordinary reply and not the handshake.
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);

    // A bad tag fails one reply and marks the channel: a caller without
    // auto-reset is told so, and the reset agrees on a new key.
    act("security", {{"fault", "bad_tag"}});
    EXPECT_EQ(exchange(echo(2, 64)), PASK_ACCESS_DENIED);
    EXPECT_TRUE(log.contains("PaskSec_ProcessRecvPacket: GCM tag mismatch"));
    EXPECT_EQ(PaskNeedsReset(ch), 1);
    EXPECT_EQ(exchange(echo(3, 64)), PASK_NEEDS_RESET);
    ASSERT_EQ(PaskReset(ch), PASK_SUCCESS);
    EXPECT_EQ(in(0x0141).size(), 2);
    // Sequence 3 can be used again, as the first attempt with it was turned away because of the
    // pending reset.
    EXPECT_EQ(exchange(echo(3, 64)), PASK_SUCCESS);

    // A plain error reply to a sealed request is not the controller's answer.
    act("fault", {{"kind", "error"}, {"code", qint64(0xFFFF0001)}, {"match", QJsonObject{{"command", kEcho}}}});
    // This failure does not mark the channel. The next exchange is denied by its own fault, where
    // a marked channel would have answered PASK_NEEDS_RESET.
    EXPECT_EQ(exchange(echo(4, 64)), PASK_ACCESS_DENIED);
    EXPECT_TRUE(log.contains("Plain reply to a protected request"));

    // A skipped counter value breaks the stream until the channel is reset.
    act("security", {{"fault", "skip_counter"}});
    EXPECT_EQ(exchange(echo(5, 64)), PASK_ACCESS_DENIED);
    ASSERT_EQ(PaskReset(ch, 1), PASK_SUCCESS);
    EXPECT_EQ(exchange(echo(6, 64)), PASK_SUCCESS);

    // A sealed reply shorter than header and tag.
    act("fault", {{"kind", "length"}, {"declare", 20}, {"size", 20}, {"match", QJsonObject{{"command", kEcho}}}});
    // A sealed packet needs at least the 8 header bytes and the 48 added by sealing, 56 in all, so
    // 20 cannot be opened at all.
    EXPECT_EQ(exchange(echo(7, 64)), PASK_PROTOCOL);
}

TEST_F(SecurityTest, ReplyThatDoesNotOpenRenegotiatesOnTheNextCommand)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    // The channel still belongs to the fixture, which closes it in TearDown after this holder is
    // gone.
    PaskChannel holder(ch, false);
    act("blob_put", {{"namespace", "tmp"}, {"key", "k"}, {"size", 3}});
    uint32_t length = 0;
    ASSERT_EQ(Aro::BLOB::GetInfo(&holder, "tmp", "k", nullptr, &length), 0u);
    int agreements = in(0x0141).size();
    for (const char *fault : {"skip_counter", "bad_tag"}) {
        SCOPED_TRACE(fault);
        act("security", {{"fault", fault}});
        EXPECT_NE(Aro::BLOB::GetInfo(&holder, "tmp", "k", nullptr, &length), 0u);
        // The blob call only tells that it failed; the reason has to be read from the holder.
        EXPECT_EQ(holder.LastStatus(), uint32_t(PASK_ACCESS_DENIED));
        EXPECT_EQ(PaskNeedsReset(ch), 1);
        // Cleared so that the 3 checked below must come from this call.
        length = 0;
        EXPECT_EQ(Aro::BLOB::GetInfo(&holder, "tmp", "k", nullptr, &length), 0u);
        EXPECT_EQ(length, 3u);
        // The expected count goes up by one per fault, from 1 to 3 over the loop: each failure
        // costs exactly one new agreement.
        EXPECT_EQ(in(0x0141).size(), ++agreements);
    }
    // A channel that resets itself repeats the exchange after the reset.
    PaskSetAutoReset(ch, 1);
    act("security", {{"fault", "skip_counter"}});
    EXPECT_EQ(exchange(echo(2, 64)), PASK_SUCCESS);
    EXPECT_EQ(in(0x0141).size(), agreements + 1);
    // One echo from the start and two from the last exchange: the request whose reply did not
    // open, and its repeat after the reset.
    EXPECT_EQ(in(kEcho).size(), 3);
}

TEST_F(SecurityTest, StaleSealedCopiesCountAsWrongSequences)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    const QJsonObject onEcho{{"command", kEcho}};
    // Copies of the sealed reply under other sequences are passed over
    // unopened; the reply itself opens with the counter they did not move.
    for (int copies : {1, 2}) {
        SCOPED_TRACE(copies);
        act("fault", {{"kind", "stale"}, {"k", copies}, {"match", onEcho}});
        EXPECT_EQ(exchange(echo(uint16_t(10 + copies), 64)), PASK_SUCCESS);
        EXPECT_EQ(PaskNeedsReset(ch), 0);
    }
    EXPECT_EQ(exchange(echo(20, 64)), PASK_SUCCESS);
    // The third wrong sequence ends the exchange as on a plain channel, and
    // the channel starts over with a new key agreement.
    act("fault", {{"kind", "stale"}, {"k", 3}, {"match", onEcho}});
    // Two stale copies are tolerated and a third is not, so 3 is the smallest number that fails.
    EXPECT_EQ(exchange(echo(21, 64)), PASK_PROTOCOL);
    EXPECT_EQ(PaskNeedsReset(ch), 1);
    ASSERT_EQ(PaskReset(ch), PASK_SUCCESS);
    EXPECT_EQ(exchange(echo(22, 64)), PASK_SUCCESS);
    EXPECT_EQ(in(0x0141).size(), 2);
}

TEST_F(SecurityTest, IncompleteSealedReplyStillMovesTheReceiveCounter)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    // The reply declares 16 bytes more than it carries: it used one counter
    // value on the controller's side, so the good reply after it opens.
    act("fault", {{"kind", "length"}, {"match", QJsonObject{{"command", kEcho}}}});
    EXPECT_EQ(exchange(echo(2, 64)), PASK_PROTOCOL);
    // Unlike a bad tag, an incomplete reply leaves the channel usable. The single agreement
    // counted at the end shows that the next exchange did not succeed through a silent reset.
    EXPECT_EQ(PaskNeedsReset(ch), 0);
    EXPECT_EQ(exchange(echo(3, 64)), PASK_SUCCESS);
    EXPECT_EQ(in(0x0141).size(), 1);
}

TEST_F(SecurityTest, ResetAndCloseDiscardTheSecurityContext)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    // Holding credentials creates no context yet; the first exchange on a channel does.
    ASSERT_EQ(paskseccore::LiveContexts(), 0u);
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    ASSERT_NE(ch->security, nullptr);
    EXPECT_EQ(paskseccore::LiveContexts(), 1u);
    // Each reset agrees on a new key in a new context; the old one is gone.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(PaskReset(ch, 1), PASK_SUCCESS);
        EXPECT_EQ(paskseccore::LiveContexts(), 1u);
    }
    EXPECT_EQ(exchange(echo(2, 64)), PASK_SUCCESS);
    // A reset that finds security switched off leaves the channel plain and
    // keeps no context, so closing it has none to miss.
    PaskSetSecurityDisabled();
    ASSERT_EQ(PaskReset(ch, 1), PASK_SUCCESS);
    EXPECT_EQ(ch->secured.load(), 0u);
    EXPECT_EQ(ch->security, nullptr);
    EXPECT_EQ(paskseccore::LiveContexts(), 0u);
    EXPECT_EQ(exchange(echo(3, 64)), PASK_ACCESS_DENIED); // plain, refused in High Security
    PaskClose(ch);
    ch = nullptr;
    EXPECT_EQ(paskseccore::LiveContexts(), 0u);

    // Closing a secured channel ends its session and frees its context.
    PaskClearSecurityDisabled();
    // The pointer is null, so this opens a new channel, which logs in with the credentials the
    // module still holds.
    ASSERT_EQ(exchange(echo(4, 64)), PASK_SUCCESS);
    EXPECT_EQ(paskseccore::LiveContexts(), 1u);
    PaskClose(ch);
    ch = nullptr;
    EXPECT_EQ(paskseccore::LiveContexts(), 0u);
}

TEST_F(SecurityTest, ControllerKeyMustBeSignedAndTheCertificateWellFormed)
{
    ::setenv("FORCE_ECDHE", "1", 1);
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    // Created without an exchange, so no negotiation has taken place yet and each reset below runs
    // into the fault set just before it.
    ASSERT_EQ(PaskCreate(&ch), PASK_SUCCESS);
    for (const char *fault : {"ecdh_unsigned", "ecdh_badsig"}) {
        SCOPED_TRACE(fault);
        act("security", {{"fault", fault}});
        EXPECT_EQ(PaskReset(ch, 1), PASK_ACCESS_DENIED);
    }
    // The certificate length field beyond its room.
    act("fault", {{"kind", "patch"}, {"at", 12}, {"hex", "010c"}, {"match", QJsonObject{{"command", 0x0140}}}});
    EXPECT_EQ(PaskReset(ch, 1), PASK_ACCESS_DENIED);
    // An EC controller certificate cannot wrap an RSA key agreement.
    ::unsetenv("FORCE_ECDHE");
    // The module remembers what it read from the environment. Setting -1 makes it look again, and
    // without that the changed variable would have no effect.
    paskseccore::Module().forceEcdhe = -1;
    act("security", {{"certificate", "ec"}});
    EXPECT_EQ(PaskReset(ch, 1), PASK_ACCESS_DENIED);
    ::setenv("FORCE_ECDHE", "1", 1);
    paskseccore::Module().forceEcdhe = -1;
    EXPECT_EQ(PaskReset(ch, 1), PASK_SUCCESS);
}

TEST_F(SecurityTest, InstalledCaFileRefusesCertificatesItDoesNotProve)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    useUser(kUser, kPassword);
    act("security", {{"certificate", "default"}});
    {
        DebugCapture log;
        // With no CA file installed, a certificate that cannot be proved is accepted and only
        // noted in the log. The same certificate is refused below once the file is there.
        EXPECT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
        EXPECT_TRUE(log.contains("Default Aro certificate can't be validated"));
    }
    const QByteArray ca = vektest::readFile(vektest::testPkiFile("ca.pem"));
    // The file is taken into account at the next reset, without initialising the module again.
    ASSERT_TRUE(vektest::writeFile("/etc/aro-ca.pem", ca));
    for (const char *refused : {"default", "selfsigned"}) {
        SCOPED_TRACE(refused);
        act("security", {{"certificate", refused}});
        EXPECT_EQ(PaskReset(ch, 1), PASK_ACCESS_DENIED);
    }
    act("security", {{"certificate", "ca"}});
    EXPECT_EQ(PaskReset(ch, 1), PASK_SUCCESS);
    // The path is outside the test's own directories, so the file has to go, or later tests would
    // have their certificates checked against it.
    QFile::remove("/etc/aro-ca.pem");
}

TEST_F(SecurityTest, CounterThatWouldRepeatAnIvResetsTheChannel)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    ASSERT_EQ(exchange(echo(1, 64)), PASK_SUCCESS);
    // Moves the counter straight to its limit. The next request is refused before it is sent, so
    // the journal still shows a single echo.
    ch->security->sealedCount = paskseccore::kMaxSealedPackets;
    EXPECT_EQ(exchange(echo(2, 64)), PASK_NEEDS_RESET);
    EXPECT_EQ(in(kEcho).size(), 1);
    ASSERT_EQ(PaskReset(ch), PASK_SUCCESS); // needs a reset: a new key agreement
    EXPECT_EQ(ch->security->sealedCount, 0u);
    EXPECT_EQ(exchange(echo(3, 64)), PASK_SUCCESS);
    EXPECT_EQ(in(0x0141).size(), 2);
}

TEST(SecurityModule, CredentialErrorsAndTypes)
{
    // Each row pairs a library code with a Linux errno value, for example -8 with 13, EACCES. The
    // unknown code -99 shows the fallback to 5, EIO.
    const int table[][2] = {{0, 0},   {-2, 22}, {-14, 22}, {-15, 71}, {-16, 71}, {-4, 95},
                            {-31, 84}, {-8, 13}, {-1, 5},   {-13, 5},  {-99, 5}};
    for (const auto &row : table)
        EXPECT_EQ(MapCredentialError(row[0]), row[1]) << row[0];
    EXPECT_EQ(PaskUseCredentials(nullptr), PASK_INVALID);
    CredentialRecord stored{};
    stored.type = CredentialTypeStored;
    EXPECT_EQ(PaskUseCredentials(&stored), PASK_NOT_SUPPORTED);
    uint32_t bits;
    EXPECT_EQ(PaskGetUserPrivileges(nullptr), PASK_INVALID);
    PaskSetSecurityDisabled();
    EXPECT_TRUE(PaskIsSecurityDisabled());
    EXPECT_EQ(PaskGetUserPrivileges(&bits), PASK_NOT_SUPPORTED);
    PaskClearSecurityDisabled();
    EXPECT_FALSE(PaskIsSecurityDisabled());

    QTemporaryDir dir;
    const std::string file = dir.filePath("creds").toStdString();
    CredentialRecord r{};
    EXPECT_EQ(PaskLoadCredentialsFromFile(&r, file.c_str()), PASK_IO_ERROR);
    r.type = CredentialTypeUserPassword;
    r.user.userName = CopyText("u");
    r.user.password = CopyText("p");
    EXPECT_EQ(PaskSaveCredentialsToFile(&r, file.c_str()), PASK_SUCCESS);
    PaskFreeCredentials(&r);
    EXPECT_EQ(PaskLoadCredentialsFromFile(&r, file.c_str()), PASK_SUCCESS);
    // The type changes on the way through the file: saved as a plain user and password, the record
    // comes back as the encoded kind, so callers must not expect the type they saved.
    EXPECT_EQ(r.type, uint32_t(CredentialTypeUserPasswordEncoded));
    PaskFreeCredentials(&r);
    // Freeing also sets the type back to 0, so the record can be loaded into again.
    EXPECT_EQ(r.type, 0u);
}

TEST_F(SecurityTest, UnknownCredentialTypeFailsPreparation)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    // Set directly in the module because PaskUseCredentials turns this type away. Level 3 serves
    // channels without a log-in, so the refusal below can only come from the type. It is put back
    // before TearDown ends the module.
    paskseccore::Module().credentials.type = CredentialTypeStored;
    EXPECT_EQ(exchange(echo(1, 64)), PASK_ACCESS_DENIED);
    paskseccore::Module().credentials.type = CredentialTypeDefault;
}
