#pragma once
// Shared by the HTTP and TLS socket tests: the test CA made a controller CA
// file for one case, and journal lookups of the simulator's HTTPS side.
#include "arosimprocess.h"
#include "credentials/credentials.h"
#include "http/httpclient.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vektest {

// A case against the simulator with HTTPS on (one device socket, the
// library's cryptography started).
class HttpsSimTest : public ::testing::Test
{
protected:
    void SetUp() override;
    std::unique_ptr<ArosimProcess> sim;
    int port = 0;
};

// Opens the client on a URL; false when the URL does not split or Open fails.
bool openUrl(kivsrv::HttpClient &client, const std::string &url);
// One GET: the send's failure, or the reply's result.
int httpGet(kivsrv::HttpClient &client, const char *path, kivsrv::HttpResponse *response);

// Installs a file of the test PKI as "/etc/aro-ca.pem" (the private /etc of
// the test namespace) and removes it again at the end.
class ScopedControllerCa
{
public:
    explicit ScopedControllerCa(const QString &pkiFile = QStringLiteral("ca.pem"));
    ~ScopedControllerCa();
    ScopedControllerCa(const ScopedControllerCa &) = delete;
    ScopedControllerCa &operator=(const ScopedControllerCa &) = delete;
};

// Credential records (zeroed, then filled) for the HTTP client.
kivsrv::CredentialRecord tokenCredentials(const char *token);
kivsrv::CredentialRecord keyCredentials(kivsrv::crypto::PublicKeyContext *context);
// A user name and password already in the encoded form, as given (so a text
// that does not decode can be tried).
kivsrv::CredentialRecord encodedCredentials(const char *user, const char *password);

// The header values of one journaled request with that name, in order.
QStringList requestHeaderValues(const QJsonObject &request, const QString &name);

} // namespace vektest
