// The HTTP client against the simulator's HTTPS side: keep-alive over one TLS
// connection, replies that end it, the scripted reply forms, credentials,
// client certificates and the bounded waits on a silent server.
#include "arosimprocess.h"
#include "crypto/crypto.h"
#include "crypto/publickeycontext.h"
#include "fakelibclock.h"
#include "http/httpclient.h"
#include "support/result.h"
#include "testhelpers.h"
#include "tlstesthelpers.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kivsrv;
using vektest::ArosimProcess;

namespace {

// Runs HttpClient against a simulated HTTPS server and checks both ends of the exchange. A test
// scripts the server with reply or sim->act, opens a client on the simulator's port and sends
// requests. It then compares the response with the script and, where the wire matters, reads the
// simulator's journal, which records TLS connections under "tls" and requests under "request".
// Scripting has to come before the request it is meant for. The tests count journal entries
// exactly, so an additional request or connection in a test changes its result.
class HttpClientSim : public vektest::HttpsSimTest
{
protected:

    // Builds the base address for the simulator's port. The user part may hold a password after a
    // colon, as in "admin:pass", and goes in front of the host with "@".
    std::string url(const char *host = "localhost", const char *user = nullptr) const
    {
        std::string text = "https://";
        if (user)
            text += std::string(user) + "@";
        return text + host + ":" + std::to_string(port) + "/";
    }
    void open(HttpClient &client, const std::string &text) { ASSERT_TRUE(vektest::openUrl(client, text)); }
    int get(HttpClient &client, const char *path, HttpResponse *response)
    {
        return vektest::httpGet(client, path, response);
    }
    // Returns void because the ASSERT macros of GoogleTest leave the function with a plain return.
    void reply(const QJsonObject &spec)
    {
        QString error;
        ASSERT_TRUE(sim->act(QStringLiteral("http_reply"), spec, &error)) << error.toStdString();
    }
    // Uses the stored size and not the terminator, so a body with a zero byte is compared in full.
    static std::string text(const CountedString &s) { return std::string(s.c_str(), s.size()); }

    // GoogleTest makes a new fixture object for each test, so this is set up before a test body
    // runs and released after it.
    vektest::ScopedControllerCa ca;
};

// Limits a scripted reply to one request path. The spec comes by value, so the caller's object
// stays without the match entry.
QJsonObject onPath(const char *path, QJsonObject spec)
{
    spec.insert(QStringLiteral("match"), QJsonObject{{QStringLiteral("path"), QString::fromLatin1(path)}});
    return spec;
}

} // namespace

TEST_F(HttpClientSim, ThreeGetsShareOneTlsConnection)
{
    HttpClient client;
    open(client, url());
    for (int i = 0; i < 3; ++i) {
        HttpResponse response;
        ASSERT_EQ(get(client, "/redfish/v1/", &response), ResultOk) << i;
        EXPECT_EQ(response.statusCode, 200u);
        EXPECT_NE(text(response.body).find("\"@odata.id\":\"/redfish/v1/\""), std::string::npos);
        // The connection must still be open after a complete reply; otherwise the next pass would
        // need a new one.
        EXPECT_TRUE(client.IsConnected());
    }
    // One TLS entry for three requests is the proof of keep-alive. The client's own state could
    // not show a silent reconnect.
    const QList<QJsonObject> tls = sim->journal(QStringLiteral("tls"));
    ASSERT_EQ(tls.size(), 1);
    EXPECT_EQ(tls[0].value(QStringLiteral("sni")).toString(), QStringLiteral("localhost"));
    const QList<QJsonObject> requests = sim->journal(QStringLiteral("request"));
    ASSERT_EQ(requests.size(), 3);
    const QJsonArray headers = requests[0].value(QStringLiteral("headers")).toArray();
    QStringList names;
    // A journal entry holds each header as an array with the name first, so the order on the wire
    // is kept and compared below.
    for (const QJsonValue &h : headers)
        names << h.toArray().at(0).toString();
    EXPECT_EQ(names, (QStringList{"Host", "Accept", "Accept-Encoding", "Connection", "User-Agent"}));
    EXPECT_EQ(vektest::requestHeaderValues(requests[0], "Host"), QStringList{"localhost"});
}

TEST_F(HttpClientSim, ConnectionCloseEndsTheConnectionAndTheNextRequestReconnects)
{
    // The script serves one request: the second GET of the same path gets the normal reply and
    // leaves the connection open.
    reply(onPath("/redfish/v1/", {{"connection", "close"}, {"body", "{}"}}));
    HttpClient client;
    open(client, url());
    HttpResponse response;
    ASSERT_EQ(get(client, "/redfish/v1/", &response), ResultOk);
    EXPECT_FALSE(client.IsConnected());
    ASSERT_EQ(get(client, "/redfish/v1/", &response), ResultOk);
    EXPECT_TRUE(client.IsConnected());
    // Two TLS entries show that the second request made a new connection by itself, without
    // another open call.
    EXPECT_EQ(sim->journal(QStringLiteral("tls")).size(), 2);
}

TEST_F(HttpClientSim, ScriptedReplyForms)
{
    // Status, reason and body are expected for failing rows too, since the client keeps what it
    // had read before the error.
    struct Case
    {
        const char *what;
        QJsonObject spec;
        int result;
        uint32_t status;
        const char *reason;
        std::string body;
    };
    // The first chunk carries an extension after its size, which the client must skip; the data
    // joins to "hello, world".
    const QJsonArray chunks{QJsonObject{{"data", "hello"}, {"ext", ";ext=1"}}, ", world"};
    // Replies with 204 and 304 have no body, so without a length the client must finish at once
    // and not wait for the close. In "huge length" the server goes silent after the header, so the
    // length has to be refused before any body is awaited. A length of 100 with 5 bytes sent ends
    // as an I/O error and keeps "short".
    const std::vector<Case> cases = {
        {"204 without a length", {{"status", 204}, {"no_length", true}}, ResultOk, 204, "No Content", ""},
        {"chunks with an extension", {{"chunks", chunks}}, ResultOk, 200, "OK", "hello, world"},
        {"HTTP/1.0", {{"version", "HTTP/1.0"}, {"body", "old"}, {"connection", QJsonValue()}}, ResultOk, 200, "OK",
         "old"},
        // As a plain HTTP/1.0 server answers: no length, the body ends with the connection.
        {"HTTP/1.0 without a length",
         {{"version", "HTTP/1.0"}, {"no_length", true}, {"body", "served to the close"}, {"connection", QJsonValue()}},
         ResultOk, 200, "OK", "served to the close"},
        {"304 without a length", {{"status", 304}, {"no_length", true}}, ResultOk, 304, "Not Modified", ""},
        {"header line without a colon", {{"header_lines", QJsonArray{"Broken header"}}}, ResultInvalidFormat, 200,
         "OK", ""},
        {"huge length", {{"length", "99999999999"}, {"then", "silence"}}, ResultInvalidFormat, 200, "OK", ""},
        {"huge chunk size", {{"chunks", QJsonArray{QJsonObject{{"line", "FFFFFFFFFFFF"}}}}, {"last_chunk", false}},
         ResultInvalidFormat, 200, "OK", ""},
        {"length above the bytes sent", {{"length", 100}, {"body", "short"}, {"then", "close"}}, ResultIoError, 200,
         "OK", "short"},
    };
    for (const Case &c : cases) {
        reply(onPath("/scripted", c.spec));
        HttpClient client;
        open(client, url());
        HttpResponse response;
        EXPECT_EQ(get(client, "/scripted", &response), c.result) << c.what;
        EXPECT_EQ(response.statusCode, c.status) << c.what;
        EXPECT_STREQ(response.reason.c_str(), c.reason) << c.what;
        EXPECT_EQ(text(response.body), c.body) << c.what;
        // After a failed reply the client cannot know where the next one would start in the
        // stream, so the connection must not be used again.
        if (c.result != ResultOk) {
            EXPECT_FALSE(client.IsConnected()) << c.what;
        }
    }
}

TEST_F(HttpClientSim, BodyReadToTheCloseEndsTheConnectionWithinTheBodyBound)
{
    struct Case
    {
        qint64 size;
        int result;
    };
    const qint64 bound = qint64(kHttpBodyMax);
    // The sizes are an ordinary large body, one exactly at the bound and one a byte above it. No
    // length announces the size, so the last can be refused only while reading.
    for (const Case &c : {Case{70000, ResultOk}, Case{bound, ResultOk}, Case{bound + 1, ResultInvalidFormat}}) {
        SCOPED_TRACE(c.size);
        reply(onPath("/old", {{"version", "HTTP/1.0"}, {"no_length", true}, {"body_size", c.size},
                              {"connection", QJsonValue()}}));
        HttpClient client;
        open(client, url());
        HttpResponse response;
        EXPECT_EQ(get(client, "/old", &response), c.result);
        if (c.result == ResultOk) {
            ASSERT_EQ(qint64(response.body.size()), c.size);
            // The body repeats 16 characters, so the first 20 include the start of the second
            // repetition.
            EXPECT_EQ(text(response.body).substr(0, 20), "0123456789abcdef0123");
        }
        // Holds for the good replies too: the close was the end mark of the body, so nothing is
        // left to reuse.
        EXPECT_FALSE(client.IsConnected());
        // The next request gets a connection of its own.
        ASSERT_EQ(get(client, "/redfish/v1/", &response), ResultOk);
        EXPECT_EQ(response.statusCode, 200u);
    }
}

TEST_F(HttpClientSim, AnEndWithoutCloseNotifyEndsOnlyABodyReadToTheClose)
{
    // As Python's http.server over TLS answers a metadata document: HTTP/1.0,
    // no length, and the socket closed without a TLS close_notify.
    struct Case
    {
        const char *what;
        QJsonObject spec;
        int result;
        size_t bodySize; // of a body that was read
    };
    const QJsonObject old{{"version", "HTTP/1.0"}, {"connection", QJsonValue()}, {"then", "cut"}};
    // Adds the common HTTP/1.0 fields to a row's own. Insert overwrites, so a common field wins
    // over one of the same name.
    auto with = [&](QJsonObject spec) {
        for (auto it = old.begin(); it != old.end(); ++it)
            spec.insert(it.key(), it.value());
        return spec;
    };
    // The first two rows have no other end mark than the close, so the missing close_notify is
    // accepted. The others announce more than arrives: 15952 of 20000 bytes, or four chunks (three
    // of 4000 and one of 3952) without the final empty one. The two errors differ, as the first is
    // a short read and the second a broken chunk format.
    const std::vector<Case> cases = {
        {"read to the close", with({{"no_length", true}, {"body_size", 15952}}), ResultOk, 15952},
        {"read to the close, empty", with({{"no_length", true}, {"body", ""}}), ResultOk, 0},
        // A length or chunks say where the body ends: an end before it is a cut-short reply.
        {"length above the bytes sent", with({{"length", 20000}, {"body_size", 15952}}), ResultIoError, 0},
        {"chunks without the last one", with({{"chunk_size", 4000}, {"body_size", 15952}, {"last_chunk", false}}),
         ResultInvalidFormat, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reply(onPath("/redfish/v1/$metadata", c.spec));
        HttpClient client;
        open(client, url());
        HttpResponse response;
        EXPECT_EQ(get(client, "/redfish/v1/$metadata", &response), c.result);
        if (c.result == ResultOk) {
            EXPECT_EQ(response.body.size(), c.bodySize);
            EXPECT_EQ(response.statusCode, 200u);
            EXPECT_EQ(text(response.body).substr(0, 4), c.bodySize ? "0123" : "");
        }
        EXPECT_FALSE(client.IsConnected());
    }
}

TEST_F(HttpClientSim, CredentialsAndHeadersReachTheServer)
{
    HttpClient client;
    open(client, url("localhost", "admin:pass"));
    // A second Cookie is added beside the first, while a second Accept replaces it; the journal
    // checks below expect exactly that.
    client.SetHeader("Cookie", "a=1");
    client.SetHeader("Cookie", "b=2");
    client.SetHeader("Accept", "text/plain");
    client.SetHeader("Accept", "application/json");
    HttpResponse response;
    ASSERT_EQ(get(client, "/redfish/v1/", &response), ResultOk);
    const CredentialRecord token = vektest::tokenCredentials("session-token-1");
    // Changes the credentials of a client that has already sent a request, so the new ones must
    // take effect for the following request.
    ASSERT_EQ(client.UseCredentials(&token), ResultOk);
    ASSERT_EQ(get(client, "/redfish/v1/", &response), ResultOk);
    const QList<QJsonObject> requests = sim->journal(QStringLiteral("request"));
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(vektest::requestHeaderValues(requests[0], "Authorization"), QStringList{"Basic YWRtaW46cGFzcw=="});
    EXPECT_EQ(vektest::requestHeaderValues(requests[0], "Cookie"), (QStringList{"a=1", "b=2"}));
    EXPECT_EQ(vektest::requestHeaderValues(requests[0], "Accept"), QStringList{"application/json"});
    // The token replaces the login taken from the address; sending both would leave the server to
    // choose.
    EXPECT_TRUE(vektest::requestHeaderValues(requests[1], "Authorization").isEmpty());
    EXPECT_EQ(vektest::requestHeaderValues(requests[1], "X-Auth-Token"), QStringList{"session-token-1"});
}

TEST_F(HttpClientSim, AClientCertificateIsPresentedWhenTheServerAsks)
{
    // With "optional" the server asks for a certificate but also accepts a client without one, so
    // both clients below get a reply.
    ASSERT_TRUE(sim->act(QStringLiteral("https"), {{"client_cert", "optional"}}));
    crypto::PublicKeyContext certificate;
    const QByteArray pem = vektest::readFile(vektest::testPkiFile("client-rsa2048.pem"));
    const QByteArray key = vektest::readFile(vektest::testPkiFile("client-rsa2048.key.pem"));
    ASSERT_EQ(certificate.ImportCertificate(pem.constData(), size_t(pem.size()), crypto::DataFormatAuto), 0);
    ASSERT_EQ(certificate.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, crypto::DataFormatAuto), 0);

    HttpClient withCertificate;
    CredentialRecord record = vektest::keyCredentials(&certificate);
    // Set before the connection exists, since the certificate is presented during the TLS
    // handshake.
    ASSERT_EQ(withCertificate.UseCredentials(&record), ResultOk);
    open(withCertificate, url());
    HttpResponse response;
    ASSERT_EQ(get(withCertificate, "/redfish/v1/", &response), ResultOk);
    HttpClient without;
    open(without, url());
    ASSERT_EQ(get(without, "/redfish/v1/", &response), ResultOk);

    const QList<QJsonObject> tls = sim->journal(QStringLiteral("tls"));
    ASSERT_EQ(tls.size(), 2);
    // The journal follows the order of the connections: first the client with the certificate,
    // then the one without.
    EXPECT_TRUE(tls[0].value(QStringLiteral("client_cert")).toString().contains("commonName=client-rsa2048"));
    EXPECT_TRUE(tls[1].value(QStringLiteral("client_cert")).isNull());
}

TEST_F(HttpClientSim, ASilentServerEndsTheWaitAfterTheLimits)
{
    // The waits are measured on this clock, so limits of 10 and 60 seconds can be checked without
    // spending that time.
    vektest::FakeLibClock clock;
    clock.setPollCap(20);
    struct Case
    {
        const char *what;
        const char *action;
        QJsonObject spec;
        int sendResult;
        int receiveResult;
    };
    // In the first two rows sending succeeds and the wait for the reply fails. In the last the
    // handshake does not complete, so sending itself fails and the receive result of 0 is not
    // looked at.
    const std::vector<Case> cases = {
        {"silence after the request", "http_reply", onPath("/quiet", {{"silence", true}}), ResultOk, ResultIoError},
        {"silence after the handshake", "http_fault", {{"kind", "silence_after_handshake"}}, ResultOk, ResultIoError},
        {"no handshake", "http_fault", {{"kind", "stall_handshake"}}, ResultCannotConnect, 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(sim->act(QString::fromLatin1(c.action), c.spec)) << c.what;
        HttpClient client;
        open(client, url());
        HttpRequest request;
        request.method = "GET";
        request.path = "/quiet";
        // Taken before the request is sent, so the measured time includes connecting.
        const uint64_t before = clock.nowMs();
        // A handshake that comes gets the default poll cap, so a busy machine
        // does not turn it into a silent one; the silence itself is short.
        clock.setPollCap(c.sendResult == ResultOk ? 2000 : 20);
        EXPECT_EQ(client.SendRequest(request), c.sendResult) << c.what;
        // Back to the short cap before the reply is awaited, because from here on the server stays
        // silent.
        clock.setPollCap(20);
        if (c.sendResult == ResultOk) {
            HttpResponse response;
            EXPECT_EQ(client.ReceiveResponse(&response), c.receiveResult) << c.what;
            // The client must wait at least 60 seconds for a reply before it gives up.
            EXPECT_GE(clock.nowMs() - before, 60000u) << c.what;
        } else {
            // A stalled handshake has a shorter limit than a missing reply: the wait lasts at
            // least 10 seconds but stays below 60.
            EXPECT_GE(clock.nowMs() - before, 10000u) << c.what;
            EXPECT_LT(clock.nowMs() - before, 60000u) << c.what;
        }
        // A reply that comes after the limit would be taken for the answer to a later request, so
        // the connection has to be dropped.
        EXPECT_FALSE(client.IsConnected()) << c.what;
    }
}

