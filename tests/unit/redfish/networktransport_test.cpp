// The REST client over HTTPS against the controller simulator's HTTPS side:
// the session POST, the certificate log-in, the virtual NIC as the server.
#include "redfish/redfishclient.h"

#include "../smbios/smbiosfixture.h"
#include "arosimprocess.h"
#include "crypto/crypto.h"
#include "crypto/publickeycontext.h"
#include "testhelpers.h"
#include "tlstesthelpers.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using kivsrv::HttpResponse;

namespace {

class NetworkRest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vektest::ArosimProcess::Options options;
        options.https = true;
        sim = std::make_unique<vektest::ArosimProcess>(options);
        QString error;
        ASSERT_TRUE(sim->start(&error)) << error.toStdString();
        port = sim->httpsPort();
        ASSERT_GT(port, 0);
        ca = std::make_unique<vektest::ScopedControllerCa>();
    }
    void TearDown() override
    {
        ca.reset();
        sim->stop();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
    QList<QJsonObject> rest() { return sim->journal(QStringLiteral("rest")); }
    void act(const QString &action, const QJsonObject &fields)
    {
        QString error;
        ASSERT_TRUE(sim->act(action, fields, &error)) << error.toStdString();
    }

    std::unique_ptr<vektest::ArosimProcess> sim;
    std::unique_ptr<vektest::ScopedControllerCa> ca;
    int port = 0;
};

} // namespace

TEST_F(NetworkRest, PasswordWithQuoteAndBackslashLogsIn)
{
    act(QStringLiteral("rest"), {{"users", QJsonObject{{"operator", "pa\"ss\\word"}}}});
    redfish::Client client(url().c_str());
    ASSERT_NE(dynamic_cast<redfish::NetworkTransport *>(client.GetTransport()), nullptr);
    ASSERT_EQ(client.Login("operator", "pa\"ss\\word"), 0);
    const QJsonObject post = rest().last();
    EXPECT_EQ(post.value("road").toString(), "https");
    EXPECT_EQ(post.value("body").toString(), "{\"UserName\":\"operator\",\"Password\":\"pa\\\"ss\\\\word\"}");
    EXPECT_TRUE(client.GetTransport()->IsConnected());

    HttpResponse response;
    ASSERT_EQ(client.Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.statusCode, 200u);
    const std::string location = client.Location().c_str();
    ASSERT_EQ(client.Logout(), 0);
    EXPECT_EQ(rest().last().value("method").toString(), "DELETE");
    EXPECT_EQ(rest().last().value("path").toString().toStdString(), location);
    EXPECT_EQ(rest().last().value("status").toInt(), 204);
}

TEST_F(NetworkRest, CertificateLogInFetchesTheLogInPageAndLowerCasesTheSessionId)
{
    act(QStringLiteral("https"), {{"client_cert", "optional"}});
    ASSERT_EQ(kivsrv::crypto::EnsureInitialized(), 0);
    kivsrv::crypto::PublicKeyContext context;
    const QByteArray cert = vektest::readFile(vektest::testPkiDir() + "/client-p384.pem");
    const QByteArray key = vektest::readFile(vektest::testPkiDir() + "/client-p384.key.pem");
    ASSERT_EQ(context.ImportCertificate(cert.constData(), size_t(cert.size()), kivsrv::crypto::DataFormatAuto), 0);
    ASSERT_EQ(context.ImportPrivateKey(key.constData(), size_t(key.size()), nullptr, kivsrv::crypto::DataFormatAuto),
              0);
    kivsrv::CredentialRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = kivsrv::CredentialTypePublicKey;
    record.key.context = &context;
    record.key.notOwned = 1;

    redfish::Client client(url().c_str());
    ASSERT_EQ(client.Login(&record), 0);
    const QJsonObject page = rest().last();
    EXPECT_EQ(page.value("method").toString(), "GET");
    EXPECT_EQ(page.value("path").toString(), "/html/login_cert.html");
    EXPECT_EQ(page.value("status").toInt(), 200);
    const std::string location = client.Location().c_str();
    EXPECT_EQ(location.rfind("/redfish/v1/SessionService/Sessions/certificate", 0), 0u) << location;
    for (char c : location.substr(std::strlen("/redfish/v1/SessionService/Sessions/")))
        EXPECT_FALSE(c >= 'A' && c <= 'Z') << location;

    HttpResponse response;
    EXPECT_EQ(client.Request("GET", "/redfish/v1/SessionService/", nullptr, nullptr, 0, &response), 0);
    ASSERT_EQ(client.Logout(), 0);
    EXPECT_EQ(rest().last().value("status").toInt(), 204) << "the lower-case path names the session";
    EXPECT_TRUE(sim->control({{"action", "rest"}}).value("sessions").toArray().isEmpty());
}

TEST_F(NetworkRest, CertificateLogInWithoutACertificateFails)
{
    redfish::Client client(url().c_str());
    ASSERT_EQ(client.UseSession("x", nullptr), 0);
    client.Reset();
    ASSERT_EQ(client.SetServerName(url().c_str()), 0);
    HttpResponse response;
    EXPECT_EQ(client.Request("GET", "/html/login_cert.html", nullptr, nullptr, 0, &response), -12);
    EXPECT_EQ(response.statusCode, 401u);
}

TEST_F(NetworkRest, VirtualNicNamesTheServer)
{
    {
        redfish::Client none;
        EXPECT_EQ(none.SetServerName("vnic:"), -6);
        EXPECT_EQ(none.GetTransport(), nullptr);
    }
    smbiostest::Record record;
    record.port = unsigned(port);
    ASSERT_TRUE(smbiostest::writeDevice(smbiostest::Table().add(1, 1, smbiostest::bytes({0})).add(
        42, 0x2A00, smbiostest::hostInterface({smbiostest::protocol(4, record.data())}))));
    redfish::Client client;
    ASSERT_EQ(client.SetServerName("vnic:"), 0);
    ASSERT_NE(dynamic_cast<redfish::NetworkTransport *>(client.GetTransport()), nullptr);
    HttpResponse response;
    ASSERT_EQ(client.Request("GET", "/redfish/v1/", nullptr, nullptr, 0, &response), 0);
    EXPECT_EQ(response.statusCode, 200u);
    EXPECT_EQ(rest().last().value("road").toString(), "https");
    smbiostest::removeDevice();
}
