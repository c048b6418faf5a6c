// The local transport on secured channels: the channel's own log-in and its
// session token as the REST token, logging out of it, a channel without a
// log-in, and the session POST with security switched off.
#include "redfish/redfishclient.h"

#include "arosimprocess.h"
#include "channel/pask.h"
#include "security/security.h"
#include "testhelpers.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using kivsrv::HttpResponse;

namespace {

class SecuredRest : public ::testing::Test
{
protected:
    // The simulator has to be up before it can take the user table, and both must be done before a
    // test creates its client. The security argument decides whether a channel without a log-in is
    // served: 4 refuses it.
    void start(int security)
    {
        vektest::ArosimProcess::Options options;
        options.status = QJsonObject{{"generation", 5}, {"security", security}};
        options.pkiDir = vektest::testPkiDir();
        sim = std::make_unique<vektest::ArosimProcess>(options);
        QString error;
        ASSERT_TRUE(sim->start(&error)) << error.toStdString();
        const QJsonObject users{{"admin", QJsonObject{{"password", "secret"}, {"privileges", 0x1FF}}}};
        ASSERT_TRUE(sim->act("security", {{"users", users}}, &error)) << error.toStdString();
    }
    // The client goes first because its destructor may still send the DELETE of a posted session,
    // which needs a running simulator. The switch for disabled security lives in the channel
    // module, not in the client, so it is cleared here for the next test.
    void TearDown() override
    {
        client.reset();
        PaskClearSecurityDisabled();
        if (sim)
            sim->stop();
    }
    QList<QJsonObject> rest() { return sim->journal(QStringLiteral("rest")); }
    // The journal keeps headers as pairs of name and value. Names compare without case, the first
    // match wins, and a missing header gives a null string, which compares equal to an empty one.
    static QString header(const QJsonObject &event, const QString &name)
    {
        for (const QJsonValue &h : event.value("headers").toArray())
            if (h.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                return h.toArray().at(1).toString();
        return QString();
    }

    std::unique_ptr<vektest::ArosimProcess> sim;
    std::unique_ptr<redfish::Client> client;
};

} // namespace

TEST_F(SecuredRest, ChannelLogInTokenIsTheRestTokenAndLogoutClosesTheChannel)
{
    start(4);
    client = std::make_unique<redfish::Client>("pask:");
    ASSERT_EQ(client->Login("admin", "secret"), 0);
    // Copied now, because the log-out further down empties the client's token while the header
    // check still needs the value.
    const std::string token = client->AuthToken().c_str();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_FALSE(client->AutoLogout()) << "the channel's session is not the client's to end";
    EXPECT_TRUE(rest().isEmpty()) << "no session POST";
    // The journal is searched for a log-in step that also succeeded, since a refused log-in would
    // not explain the token.
    bool loggedIn = false;
    for (const QJsonObject &e : sim->journal("security"))
        loggedIn = loggedIn || (e.value("step").toString() == "login" && e.value("ok").toBool());
    EXPECT_TRUE(loggedIn);

    HttpResponse response;
    ASSERT_EQ(client->Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.statusCode, 200u);
    EXPECT_EQ(header(rest().last(), "X-Auth-Token").toStdString(), token);
    // The REST packets went sealed.
    bool sealed = false;
    // Bytes 4 and 5 of an opened packet hold the command, low byte first, so 1c 01 stands for
    // 0x011C. The length of 2 is given to match the two bytes that mid takes.
    for (const QJsonObject &p : sim->packets())
        if (p.value("dir").toString() == "in" && p.value("sealed").toBool() &&
            QByteArray::fromHex(p.value("opened").toString().toLatin1()).mid(4, 2) == QByteArray("\x1c\x01", 2))
            sealed = true;
    EXPECT_TRUE(sealed);

    // The client keeps ownership of the transport. The pointer is used again after Logout, which
    // therefore may close the channel but must leave the transport object alive.
    auto *transport = dynamic_cast<redfish::LocalTransport *>(client->GetTransport());
    ASSERT_NE(transport, nullptr);
    ASSERT_NE(transport->Holder()->Handle(), nullptr);
    // The error code does not mean that nothing happened: the token is dropped and the channel
    // closed all the same.
    EXPECT_EQ(client->Logout(), -4) << "a channel session has no Location";
    EXPECT_TRUE(client->AuthToken().empty());
    EXPECT_EQ(transport->Holder()->Handle(), nullptr) << "the transport's own channel is closed";
}

TEST_F(SecuredRest, ChannelTokenThatIsNoHeaderTextLeadsToTheSessionPost)
{
    start(4);
    // 32 bytes with a line feed and a NUL: in a header they would end the line.
    QByteArray raw(32, 'a');
    raw[5] = '\n';
    raw[20] = '\0';
    // Sent as hex because the raw bytes could not travel as plain text. The channel log-in itself
    // still succeeds with this token; only its use as a header value is ruled out, so the client
    // has to obtain a second token by POST.
    ASSERT_TRUE(sim->act("security", {{"token_hex", QString::fromLatin1(raw.toHex())}}));
    client = std::make_unique<redfish::Client>("pask:");
    ASSERT_EQ(client->Login("admin", "secret"), 0);
    ASSERT_FALSE(rest().isEmpty());
    const QJsonObject post = rest().last();
    EXPECT_EQ(post.value("method").toString(), "POST");
    EXPECT_EQ(post.value("status").toInt(), 201);
    EXPECT_EQ(client->AuthToken().size(), 32u);
    EXPECT_EQ(QByteArray(client->AuthToken().c_str()).indexOf('\n'), -1);
    EXPECT_TRUE(client->AutoLogout()) << "a posted session is the client's to end";
    HttpResponse response;
    EXPECT_EQ(client->Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), 0);
}

TEST_F(SecuredRest, HighSecurityWithoutALogInIsAccessDenied)
{
    start(4);
    client = std::make_unique<redfish::Client>("pask:");
    HttpResponse response;
    // The refusal comes from the channel, so no REST request shows up in the journal.
    EXPECT_EQ(client->Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), -8);
    EXPECT_TRUE(rest().isEmpty());
}

TEST_F(SecuredRest, WrongPasswordIsRefusedByTheChannel)
{
    start(4);
    client = std::make_unique<redfish::Client>("pask:");
    EXPECT_EQ(client->Login("admin", "wrong"), -8);
    EXPECT_TRUE(client->AuthToken().empty());
}

TEST_F(SecuredRest, SecurityDisabledPostsEmptyCredentials)
{
    start(3);
    client = std::make_unique<redfish::Client>("pask:");
    // After the transport started the channel module, whose start clears the switch.
    PaskSetSecurityDisabled();
    ASSERT_EQ(client->Login("admin", "secret"), 0);
    EXPECT_TRUE(client->SecurityDisabled());
    ASSERT_FALSE(rest().isEmpty());
    const QJsonObject post = rest().last();
    EXPECT_EQ(post.value("method").toString(), "POST");
    // The name and password given to Login must not appear here: with security off they are
    // replaced by empty strings.
    EXPECT_EQ(post.value("body").toString(), "{\"UserName\":\"\",\"Password\":\"\"}");
    EXPECT_EQ(post.value("status").toInt(), 201);
    EXPECT_TRUE(client->AutoLogout());
    // Destroyed here and not in TearDown, so that the DELETE is already in the journal when the
    // next line reads it.
    client.reset();
    EXPECT_EQ(rest().last().value("method").toString(), "DELETE") << "the destructor ends a posted session";
}
