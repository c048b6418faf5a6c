// REST requests over the host channel against the controller simulator: the
// request text, inline and BLOB forms both ways, clean-up, the client's rules,
// log-in and log-out, and channel failures.
#include "redfish/blobredfish.h"
#include "redfish/redfishclient.h"

#include "controllersim.h"
#include "fakelibclock.h"
#include "security/security.h"
#include "support/debuglog.h"
#include "testhelpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cstring>
#include <set>
#include <string>

using kivsrv::HttpResponse;
using vektest::textAt;
using vektest::u32At;

namespace {

const char kRootRequest[] =
    "GET /redfish/v1/ HTTP/1.1\r\nOData-Version: 4.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
    "Accept-Encoding: identity\r\nConnection: Keep-Alive\r\nUser-Agent: dodediver/1.8.3.0 (VMware)\r\n\r\n";

std::string bodyOf(const HttpResponse &response)
{
    return std::string(response.body.c_str(), response.body.size());
}

class LocalRest : public vektest::ControllerSimTest
{
protected:
    void SetUp() override
    {
        ControllerSimTest::SetUp();
        client = std::make_unique<redfish::Client>();
        ASSERT_EQ(client->UseLocalServer(holder.get()), 0);
    }
    void TearDown() override
    {
        client.reset();
        ControllerSimTest::TearDown();
    }

    QList<QByteArray> blobOps(uint8_t op) { return vektest::ofBlobOperation(requestsOf(0x011C), op); }
    QList<QJsonObject> restEvents() { return events(QStringLiteral("rest")); }
    QStringList volatileKeys()
    {
        act(QStringLiteral("flush"));
        QStringList keys;
        for (const QJsonObject &e : events(QStringLiteral("blob-change"))) {
            const QString key = e.value("key").toString();
            if (e.value("change").toString() == "created")
                keys << key;
            else
                keys.removeAll(key);
        }
        return keys;
    }
    // The session POST of user and password, which must succeed.
    void login(const char *user = "admin", const char *password = "secret")
    {
        ASSERT_EQ(client->Login(user, password), 0);
        ASSERT_FALSE(client->AuthToken().empty());
    }
    void rest(const QJsonObject &fields) { act(QStringLiteral("rest"), fields); }
    // The fixture runs channels plain with security switched off, where the
    // session POST carries no credentials; a generation-4 controller has no
    // channel security at all, so the credentials go into the POST.
    void controllerWithoutChannelSecurity()
    {
        act(QStringLiteral("set"), {{"generation", 4}});
        PaskClearSecurityDisabled();
    }
    // The request text length of a PUT with a body of `length` bytes (4 digits).
    int putTextLength(int length)
    {
        const std::string body(static_cast<size_t>(length), 'x');
        HttpResponse response;
        client->Request("PUT", "/redfish/v1/Probe/", nullptr, body.data(), body.size(), &response);
        const QList<QByteArray> ops = blobOps(Aro::BLOB::OpRedfish);
        return ops.isEmpty() ? -1 : int(u32At(ops.last(), 64));
    }

    std::unique_ptr<redfish::Client> client;
};

} // namespace

TEST_F(LocalRest, GetBeforeLoginIsOneInlinePacketWithTheStandardHeaders)
{
    HttpResponse response;
    ASSERT_EQ(client->Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.statusCode, 200u);
    EXPECT_NE(bodyOf(response).find("RootService"), std::string::npos);

    const QList<QByteArray> blobs = requestsOf(0x011C);
    ASSERT_EQ(blobs.size(), 1);
    const QByteArray &packet = blobs[0];
    EXPECT_EQ(packet.size(), 4016);
    EXPECT_EQ(uint8_t(packet[8]), 7);
    EXPECT_EQ(u32At(packet, 12), 0u);
    EXPECT_EQ(textAt(packet, 16, 16), "volatile");
    EXPECT_TRUE(QRegularExpression("^[A-Z]{31}$").match(QString::fromLatin1(textAt(packet, 32, 32))).hasMatch());
    EXPECT_EQ(packet.at(63), '\0');
    const uint32_t length = u32At(packet, 64);
    EXPECT_EQ(packet.mid(68, int(length)), QByteArray(kRootRequest));
    // The rest of the packet is zero.
    EXPECT_EQ(packet.mid(68 + int(length)), QByteArray(4016 - 68 - int(length), '\0'));
    EXPECT_TRUE(volatileKeys().isEmpty());
}

TEST_F(LocalRest, RequestTextUpTo3820BytesGoesInlineLongerThroughARequestBlob)
{
    const int fixed = putTextLength(1000) - 1000;
    ASSERT_GT(fixed, 0);
    const int before = requestsOf(0x011C).size();
    EXPECT_EQ(putTextLength(3820 - fixed), 3820);
    EXPECT_EQ(requestsOf(0x011C).size(), before + 1) << "inline: one packet";

    const int start = requestsOf(0x011C).size();
    const std::string body(size_t(3821 - fixed), 'y');
    HttpResponse response;
    client->Request("PUT", "/redfish/v1/Probe/", nullptr, body.data(), body.size(), &response);
    const QList<QByteArray> all = requestsOf(0x011C).mid(start);
    ASSERT_EQ(all.size(), 5) << "create, two writes, the request, delete";

    const QByteArray create = all[0];
    EXPECT_EQ(uint8_t(create[8]), Aro::BLOB::OpCreate);
    EXPECT_EQ(textAt(create, 12, 16), "volatile");
    const QByteArray key = textAt(create, 28, 32);
    EXPECT_TRUE(QRegularExpression("^[A-Z]{31}$").match(QString::fromLatin1(key)).hasMatch());
    // The default metadata block at 60.
    EXPECT_EQ(uint8_t(create[60]), 2);
    EXPECT_EQ(textAt(create, 64, 64), "application/json");
    EXPECT_EQ(textAt(create, 128, 32), "identity");
    EXPECT_EQ(textAt(create, 160, 64), "00000000");
    EXPECT_EQ(textAt(create, 224, 64), "dodediver");
    EXPECT_EQ(textAt(create, 288, 140), "none");

    for (int i : {1, 2}) {
        EXPECT_EQ(uint8_t(all[i][8]), Aro::BLOB::OpWrite);
        EXPECT_EQ(textAt(all[i], 28, 32), key);
    }
    EXPECT_EQ(u32At(all[1], 128), 3820u);
    EXPECT_EQ(u32At(all[2], 124), 3820u);
    EXPECT_EQ(u32At(all[2], 128), 1u);

    const QByteArray op7 = all[3];
    EXPECT_EQ(uint8_t(op7[8]), 7);
    EXPECT_EQ(u32At(op7, 12), 1u);
    EXPECT_EQ(textAt(op7, 68, 16), "volatile");
    EXPECT_EQ(textAt(op7, 84, 32), key);
    EXPECT_NE(textAt(op7, 32, 32), key);

    EXPECT_EQ(uint8_t(all[4][8]), Aro::BLOB::OpDelete);
    EXPECT_EQ(textAt(all[4], 28, 32), key);
    EXPECT_TRUE(volatileKeys().isEmpty());

    // The simulator read the whole text from the BLOB.
    const QJsonObject last = restEvents().last();
    EXPECT_EQ(last.value("form").toString(), "blob");
    EXPECT_EQ(last.value("body").toString().size(), body.size());
}

TEST_F(LocalRest, BlobFormReplyIsReadWholeAndDeletedInlineReplyCausesNeither)
{
    login();
    QJsonObject big;
    big.insert("Data", QString(20000, 'z'));
    act(QStringLiteral("rest_put"), {{"path", "/redfish/v1/Big/"}, {"doc", big}});

    HttpResponse response;
    const int start = requestsOf(0x011C).size();
    ASSERT_EQ(client->Request("GET", "/redfish/v1/Big/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.statusCode, 200u);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray(response.body.c_str(), int(response.body.size())))
                  .object().value("Data").toString().size(), 20000);
    EXPECT_FALSE(response.headers.Get("ETag").empty());
    const QList<QByteArray> after = requestsOf(0x011C).mid(start);
    ASSERT_GE(after.size(), 3);
    const QByteArray responseKey = textAt(after[0], 32, 32);
    EXPECT_FALSE(vektest::ofBlobOperation(after, Aro::BLOB::OpRead).isEmpty());
    const QList<QByteArray> deletes = vektest::ofBlobOperation(after, Aro::BLOB::OpDelete);
    ASSERT_EQ(deletes.size(), 1);
    EXPECT_EQ(textAt(deletes[0], 28, 32), responseKey);
    EXPECT_TRUE(volatileKeys().isEmpty());

    // A small reply forced into a BLOB is read the same way.
    rest({{"reply_form", "blob"}});
    const int forced = requestsOf(0x011C).size();
    ASSERT_EQ(client->Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_NE(bodyOf(response).find("RootService"), std::string::npos);
    EXPECT_EQ(vektest::ofBlobOperation(requestsOf(0x011C).mid(forced), Aro::BLOB::OpDelete).size(), 1);

    rest({{"reply_form", "inline"}});
    const int inlined = requestsOf(0x011C).size();
    ASSERT_EQ(client->Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(requestsOf(0x011C).size(), inlined + 1) << "no read, no delete";
    EXPECT_TRUE(volatileKeys().isEmpty());
}

TEST_F(LocalRest, BothBlobsAreDeletedAfterEveryFailure)
{
    const int fixed = putTextLength(1000) - 1000;
    const std::string body(size_t(3821 - fixed), 'f');
    // BLOB packets of one call: 0 create, 1 and 2 writes, 3 the request, then
    // (BLOB-form reply) 4 GetInfo, 5 read, and the deletes.
    struct Case
    {
        const char *name;
        int failingPacket;
        const char *replyForm;
        int expected;
    };
    const Case cases[] = {
        {"second write refused", 2, "auto", kivsrv::ResultFailure},
        {"request refused by the controller", 3, "auto", kivsrv::ResultFailure},
        {"response BLOB unreadable", 4, "blob", kivsrv::ResultFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rest({{"reply_form", c.replyForm}});
        fault({{"kind", "patch"}, {"match", QJsonObject{{"command", 0x011C}}}, {"after", c.failingPacket}, {"at", 8},
               {"u32", 100}});
        HttpResponse response;
        EXPECT_EQ(client->Request("PUT", "/redfish/v1/Probe/", nullptr, body.data(), body.size(), &response),
                  c.expected);
        EXPECT_TRUE(volatileKeys().isEmpty()) << volatileKeys().join(",").toStdString();
        act(QStringLiteral("clear_faults"));
    }
}

TEST_F(LocalRest, InlineReplyLengthIsBoundedByTheReply)
{
    struct Case
    {
        const char *name;
        uint32_t length;
        int size; // declared reply size, 0: as sent
        int expected;
    };
    const Case cases[] = {
        {"all 4076 bytes after the head", 4076, 4096, 0},
        {"one byte beyond a full reply", 4077, 4096, kivsrv::ResultInvalidFormat},
        {"beyond the reply that came", 3000, 0, kivsrv::ResultInvalidFormat},
        {"huge", 0xFFFFFFF0u, 4096, kivsrv::ResultInvalidFormat},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject spec{{"kind", "patch"}, {"match", QJsonObject{{"command", 0x011C}}}, {"at", 16},
                         {"u32", qint64(c.length)}};
        if (c.size)
            spec.insert("size", c.size);
        fault(spec);
        HttpResponse response;
        EXPECT_EQ(client->Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), c.expected);
    }
    EXPECT_TRUE(volatileKeys().isEmpty());
}

TEST_F(LocalRest, ClientRulesForBodiesRedirectsAndErrors)
{
    login();
    // A lone line feed becomes CR LF without a caller's Content-Type.
    HttpResponse response;
    ASSERT_EQ(client->Request("POST", "/redfish/v1/Things/", nullptr, "a\nb", 3, &response), -12);
    kivsrv::HttpHeaderList typed;
    typed.Set("Content-Type", "text/plain", true);
    client->Request("POST", "/redfish/v1/Things/", &typed, "a\nb", 3, &response);
    const QList<QJsonObject> posts = restEvents().mid(restEvents().size() - 2);
    ASSERT_EQ(posts.size(), 2);
    auto header = [](const QJsonObject &e, const QString &name) {
        for (const QJsonValue &h : e.value("headers").toArray())
            if (h.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                return h.toArray().at(1).toString();
        return QString();
    };
    EXPECT_EQ(posts[0].value("body").toString(), "a\r\nb");
    EXPECT_EQ(header(posts[0], "Content-Length"), "4");
    EXPECT_EQ(header(posts[0], "Content-Type"), "application/json");
    EXPECT_EQ(posts[1].value("body").toString(), "a\nb");
    EXPECT_EQ(header(posts[1], "Content-Length"), "3");
    EXPECT_EQ(header(posts[1], "Content-Type"), "text/plain");
    EXPECT_EQ(header(posts[1], "X-Auth-Token"), QString::fromLatin1(client->AuthToken().c_str()));

    // A 308 with an absolute Location is followed once; a relative one is not.
    act(QStringLiteral("rest_put"), {{"path", "/redfish/v1/Moved/"}, {"doc", QJsonObject{{"Id", "Moved"}}}});
    act(QStringLiteral("rest_fault"), {{"kind", "redirect"}, {"location", "absolute"}, {"to", "/redfish/v1/Moved/"},
                                       {"match", QJsonObject{{"path", "/redfish/v1/Old/"}}}});
    EXPECT_EQ(client->Request("GET", "/redfish/v1/Old/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.statusCode, 200u);
    EXPECT_EQ(restEvents().last().value("path").toString(), "/redfish/v1/Moved/");

    act(QStringLiteral("rest_fault"), {{"kind", "redirect"}, {"location", "relative"}, {"to", "/redfish/v1/Moved/"}});
    EXPECT_EQ(client->Request("GET", "/redfish/v1/Old/", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.statusCode, 308u);

    act(QStringLiteral("rest_fault"), {{"kind", "redirect"}, {"location", "absolute"}, {"count", 2}});
    EXPECT_EQ(client->Request("GET", "/redfish/v1/Moved/", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.statusCode, 308u) << "only one redirect is followed";

    // 404 until created; the error body stays.
    EXPECT_EQ(client->Request("GET", "/redfish/v1/Nothing/", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.statusCode, 404u);
    EXPECT_NE(bodyOf(response).find("ResourceMissingAtURI"), std::string::npos);
    EXPECT_EQ(client->LastError(), -12);

    // Bad arguments.
    EXPECT_EQ(client->Request("", "/x", nullptr, nullptr, 0, &response), -2);
    EXPECT_EQ(client->Request("GET", "", nullptr, nullptr, 0, &response), -2);
    EXPECT_EQ(client->Request("PUT", "/x", nullptr, "a", 0, &response), -2);
    EXPECT_EQ(client->Request("PUT", "/x", nullptr, nullptr, 1, &response), -2);
    // CR, LF or NUL in method, path or a header never reach the channel.
    const int before = requestsOf(0x011C).size();
    EXPECT_EQ(client->Request("GET", "/x\r\nX-Evil: 1", nullptr, nullptr, 0, &response), -2);
    kivsrv::HttpHeaderList evil;
    evil.Set("X-Note", "a\nb", true);
    EXPECT_EQ(client->Request("GET", "/x", &evil, nullptr, 0, &response), -2);
    EXPECT_EQ(requestsOf(0x011C).size(), before);
}

TEST_F(LocalRest, CallerAcceptEncodingStays)
{
    kivsrv::HttpHeaderList extra;
    extra.Set("Accept-Encoding", "gzip", true);
    HttpResponse response;
    client->Request("GET", "/redfish/v1/", &extra, nullptr, 0, &response);
    const QJsonArray headers = restEvents().last().value("headers").toArray();
    QStringList encodings;
    for (const QJsonValue &h : headers)
        if (h.toArray().at(0).toString() == "Accept-Encoding")
            encodings << h.toArray().at(1).toString();
    EXPECT_EQ(encodings, QStringList{"gzip"});
}

TEST_F(LocalRest, SessionPostLocationAndLogout)
{
    controllerWithoutChannelSecurity();
    struct Case
    {
        const char *location;
        bool absolute;
    };
    for (const Case c : {Case{"relative", false}, Case{"absolute", true}}) {
        SCOPED_TRACE(c.location);
        rest({{"location", c.location}});
        login();
        const std::string path = client->Location().c_str();
        EXPECT_EQ(path.rfind("/redfish/v1/SessionService/Sessions/", 0), 0u) << path;
        EXPECT_EQ(path.back(), '/');
        const QJsonObject post = restEvents().last();
        EXPECT_EQ(post.value("method").toString(), "POST");
        EXPECT_EQ(post.value("path").toString(), "/redfish/v1/SessionService/Sessions/");
        EXPECT_EQ(post.value("body").toString(), "{\"UserName\":\"admin\",\"Password\":\"secret\"}");
        EXPECT_EQ(post.value("status").toInt(), 201);
        EXPECT_TRUE(client->AutoLogout());
        // A second log-in is refused while the token is held.
        EXPECT_EQ(client->Login("admin", "secret"), -4);

        ASSERT_EQ(client->Logout(), 0);
        const QJsonObject del = restEvents().last();
        EXPECT_EQ(del.value("method").toString(), "DELETE");
        EXPECT_EQ(del.value("path").toString().toStdString(), path);
        EXPECT_EQ(del.value("status").toInt(), 204);
        EXPECT_TRUE(client->AuthToken().empty());
        EXPECT_TRUE(client->Location().empty());
        EXPECT_TRUE(sim.control({{"action", "rest"}}).value("sessions").toArray().isEmpty());
    }
}

TEST_F(LocalRest, SessionPostEscapesUserAndPassword)
{
    controllerWithoutChannelSecurity();
    const QString password = QStringLiteral("q\"uo\\te\tx");
    rest({{"users", QJsonObject{{"ad\"min", password}}}});
    const QByteArray pw = password.toUtf8();
    ASSERT_EQ(client->Login("ad\"min", pw.constData()), 0);
    EXPECT_EQ(restEvents().last().value("body").toString(),
              "{\"UserName\":\"ad\\\"min\",\"Password\":\"q\\\"uo\\\\te\\tx\"}");

    redfish::Client other;
    ASSERT_EQ(other.UseLocalServer(holder.get()), 0);
    EXPECT_EQ(other.Login("ad\"min", "wrong"), -12);
    EXPECT_TRUE(other.AuthToken().empty());
}

TEST_F(LocalRest, SecretsNeverReachTheDebugLog)
{
    const std::string log = "/tmp/redfish-debug.log";
    kivsrv::DebugLogOpen(nullptr, log.c_str(), nullptr);
    login("admin", "secret");
    const std::string token = client->AuthToken().c_str();
    HttpResponse response;
    client->Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response);
    client->Logout();
    // A server name with user information is shown masked.
    redfish::Client bad;
    bad.SetServerName("https://admin:hunter2@127.0.0.1:99999/");
    kivsrv::DebugLogClose();
    const std::string text = vektest::readFile(QString::fromStdString(log)).toStdString();
    EXPECT_NE(text.find("redfish::Client::Login: AuthToken = (hidden)"), std::string::npos) << text;
    EXPECT_NE(text.find("redfish::NetworkTransport: Invalid server: https://(hidden)@127.0.0.1:99999/"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
}

TEST_F(LocalRest, RequestTextWithTheTokenIsWipedAfterItsExchange)
{
    login();
    const std::string token = client->AuthToken().c_str();
    HttpResponse response;
    {
        vektest::FreedMemoryScan scan(token);
        ASSERT_EQ(client->Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), 0);
        EXPECT_GT(scan.blocks, 0);
        EXPECT_EQ(scan.holding, 0);
    }
}

TEST_F(LocalRest, RequestsNeedAValidToken)
{
    HttpResponse response;
    EXPECT_EQ(client->Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.statusCode, 401u);
    login();
    EXPECT_EQ(client->Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), 0);
    // A token the controller never gave.
    redfish::Client stranger;
    ASSERT_EQ(stranger.UseLocalServer(holder.get()), 0);
    ASSERT_EQ(stranger.UseSession("0123456789abcdef0123456789abcdef", nullptr), 0);
    EXPECT_FALSE(stranger.AutoLogout());
    EXPECT_EQ(stranger.Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.statusCode, 401u);
}

TEST_F(LocalRest, JsonResourcesWithEtags)
{
    login();
    HttpResponse response;
    const char doc[] = "{\"A\":1,\"B\":{\"C\":2}}";
    EXPECT_EQ(client->Request("PATCH", "/redfish/v1/Ns/", nullptr, doc, sizeof doc - 1, &response), -12);
    EXPECT_EQ(response.statusCode, 404u) << "nothing to merge into yet";
    ASSERT_EQ(client->Request("PUT", "/redfish/v1/Ns/", nullptr, doc, sizeof doc - 1, &response), 0);
    EXPECT_EQ(response.statusCode, 201u);
    const std::string first = response.headers.Get("ETag").c_str();
    EXPECT_FALSE(first.empty());

    const char patch[] = "{\"B\":{\"D\":3},\"A\":null}";
    ASSERT_EQ(client->Request("PATCH", "/redfish/v1/Ns/", nullptr, patch, sizeof patch - 1, &response), 0);
    const QJsonObject merged =
        QJsonDocument::fromJson(QByteArray(response.body.c_str(), int(response.body.size()))).object();
    EXPECT_FALSE(merged.contains("A"));
    EXPECT_EQ(merged.value("B").toObject().value("C").toInt(), 2);
    EXPECT_EQ(merged.value("B").toObject().value("D").toInt(), 3);
    const std::string second = response.headers.Get("ETag").c_str();
    EXPECT_NE(second, first);

    kivsrv::HttpHeaderList stale;
    stale.Set("If-Match", first.c_str(), true);
    EXPECT_EQ(client->Request("PATCH", "/redfish/v1/Ns/", &stale, patch, sizeof patch - 1, &response), -12);
    EXPECT_EQ(response.statusCode, 412u);

    ASSERT_EQ(client->Request("POST", "/redfish/v1/Ns/Members/", nullptr, "{\"Id\":\"m1\"}", 11, &response), 0);
    EXPECT_EQ(response.statusCode, 201u);
    EXPECT_STREQ(response.headers.Get("Location").c_str(), "/redfish/v1/Ns/Members/m1/");
    ASSERT_EQ(client->Request("GET", "/redfish/v1/Ns/Members/m1/", nullptr, nullptr, 0, &response), 0);

    ASSERT_EQ(client->Request("DELETE", "/redfish/v1/Ns/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.statusCode, 204u);
    EXPECT_EQ(client->Request("GET", "/redfish/v1/Ns/", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.statusCode, 404u);
    EXPECT_EQ(client->Request("PUT", "/redfish/v1/Ns/", nullptr, "not json", 8, &response), -12);
    EXPECT_EQ(response.statusCode, 400u);
}

TEST_F(LocalRest, ChannelDroppedAtEveryRestRequestIsAnIoError)
{
    vektest::FakeLibClock clock;
    act(QStringLiteral("fault"), {{"kind", "drop"}, {"count", 100},
                                  {"match", QJsonObject{{"command", 0x011C}}}});
    HttpResponse response;
    EXPECT_EQ(client->Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -13);
    act(QStringLiteral("clear_faults"));
    EXPECT_TRUE(volatileKeys().isEmpty());
}

TEST_F(LocalRest, GivenHolderWithoutAChannelGetsOne)
{
    PaskChannel empty(nullptr, false);
    redfish::Client other;
    ASSERT_EQ(other.UseLocalServer(&empty), 0);
    HttpResponse response;
    ASSERT_EQ(other.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_NE(empty.Handle(), nullptr);
    // A borrowed channel serves as it is.
    PaskChannel borrowed(holder->Handle(), false);
    redfish::Client third;
    ASSERT_EQ(third.UseLocalServer(&borrowed), 0);
    ASSERT_EQ(third.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
}

TEST(LocalTransportNoDevice, NoChannelDeviceIsDriverMissing)
{
    redfish::Client client("pask:");
    HttpResponse response;
    EXPECT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -5);
    EXPECT_EQ(client.Login("admin", "secret"), -5);
}

TEST(RedfishClient, ServerChoice)
{
    for (const char *name : {"LOCAL:", "local:", "pask:", "PASK:"}) {
        SCOPED_TRACE(name);
        redfish::Client client;
        ASSERT_EQ(client.SetServerName(name), 0);
        EXPECT_NE(dynamic_cast<redfish::LocalTransport *>(client.GetTransport()), nullptr);
        redfish::Transport *chosen = client.GetTransport();
        EXPECT_EQ(client.SetServerName("https://127.0.0.1/"), -4);
        EXPECT_EQ(client.GetTransport(), chosen);
        PaskChannel holder(nullptr, false);
        EXPECT_EQ(client.UseLocalServer(&holder), -4);
        client.Reset();
        EXPECT_EQ(client.GetTransport(), nullptr);
        EXPECT_EQ(client.LastError(), -1);
    }
    redfish::Client client;
    EXPECT_EQ(client.SetServerName(nullptr), -2);
    EXPECT_EQ(client.SetServerName(""), -2);
    EXPECT_EQ(client.UseLocalServer(nullptr), -2);
    HttpResponse response;
    EXPECT_EQ(client.Request("GET", "/", nullptr, nullptr, 0, &response), -11);
    EXPECT_EQ(client.Login("a", "b"), -11);
    EXPECT_EQ(client.Logout(), -11);
    ASSERT_EQ(client.SetServerName("https://user:pw@127.0.0.1:8443/"), 0);
    EXPECT_NE(dynamic_cast<redfish::NetworkTransport *>(client.GetTransport()), nullptr);
}

TEST(RedfishClient, UseSessionAndTextLogIn)
{
    redfish::Client client;
    PaskChannel holder(nullptr, false);
    ASSERT_EQ(client.UseLocalServer(&holder), 0);
    EXPECT_EQ(client.UseSession("", nullptr), -2);
    EXPECT_EQ(client.UseSession("tok", ""), -2);
    EXPECT_EQ(client.LoginUserPasswordText("no colon"), -2);
    EXPECT_EQ(client.LoginUserPasswordText(""), -2);
    EXPECT_EQ(client.LoginUserPasswordText(nullptr), -2);
    ASSERT_EQ(client.UseSession("tok", "/redfish/v1/SessionService/Sessions/x/"), 0);
    EXPECT_STREQ(client.AuthToken().c_str(), "tok");
    EXPECT_FALSE(client.AutoLogout());
    EXPECT_EQ(client.UseSession("tok2", nullptr), -4);
    EXPECT_EQ(client.Login("a", "b"), -4);
}

TEST(RedfishClient, ErrorNamesAndChannelStatuses)
{
    EXPECT_STREQ(redfish::GetRedfishErrorName(0), "No error.");
    EXPECT_STREQ(redfish::GetRedfishErrorName(-12), "HTTP server returned error status.");
    EXPECT_STREQ(redfish::GetRedfishErrorName(1), "UNKNOWN");
    EXPECT_STREQ(redfish::GetRedfishErrorName(-35), "UNKNOWN");
    const struct
    {
        uint32_t status;
        int error;
    } table[] = {{0, 0},    {8, -13},  {11, -13}, {16, -13}, {32, -13}, {110, -13}, {13, -8}, {19, -5},
                 {22, -2},  {34, -2},  {71, -3},  {95, -4},  {5, -7},   {38, -7},   {84, -7}, {65535, -7}};
    for (const auto &row : table)
        EXPECT_EQ(redfish::MapPaskStatusToError(row.status), row.error) << row.status;
}

TEST(BlobKey, ThirtyOneUpperCaseLettersEveryTimeAnother)
{
    std::set<std::string> seen;
    int counts[26] = {};
    for (int i = 0; i < 400; ++i) {
        char key[Aro::BLOB::BlobKeyLength + 1];
        ASSERT_TRUE(Aro::BLOB::MakeBlobKey(key));
        ASSERT_EQ(std::strlen(key), 31u);
        for (int j = 0; j < 31; ++j) {
            ASSERT_TRUE(key[j] >= 'A' && key[j] <= 'Z') << key;
            ++counts[key[j] - 'A'];
        }
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 400u);
    // 12400 letters: each about 477; a skew towards the first letters (a plain
    // modulo of bytes) would put them near 517.
    for (int c : counts) {
        EXPECT_GT(c, 380);
        EXPECT_LT(c, 580);
    }
}
