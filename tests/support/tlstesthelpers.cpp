/*
 * Sets up HTTPS test cases and wraps the client calls they share. SetUp starts cryptography, then
 * a simulator with one device and HTTPS on, and leaves its port for the case, which can open a
 * client with openUrl and then run an exchange with httpGet. The credential builders return
 * records by value, zeroed before the type and its matching member are filled. requestHeaderValues
 * works on the other end, reading one request from its JSON form.
 */
#include "tlstesthelpers.h"

#include "testhelpers.h"

#include "crypto/crypto.h"
#include "support/memory.h"
#include "support/result.h"

#include <QFile>
#include <QJsonArray>
#include <QStringList>

#include <cstring>

namespace vektest {

namespace {
const char kCaPath[] = "/etc/aro-ca.pem";
}

ScopedControllerCa::ScopedControllerCa(const QString &pkiFile)
{
    writeFile(QString::fromLatin1(kCaPath), readFile(testPkiFile(pkiFile)));
}

ScopedControllerCa::~ScopedControllerCa()
{
    QFile::remove(QString::fromLatin1(kCaPath));
}

void HttpsSimTest::SetUp()
{
    ASSERT_EQ(kivsrv::crypto::EnsureInitialized(), 0);
    ArosimProcess::Options options;
    options.devices = 1;
    options.https = true;
    sim.reset(new ArosimProcess(options));
    QString error;
    // A failed assertion here ends SetUp, and GoogleTest then skips the case body, so no case runs
    // against a simulator that did not start.
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    port = sim->httpsPort();
    ASSERT_GT(port, 0);
}

bool openUrl(kivsrv::HttpClient &client, const std::string &url)
{
    kivsrv::UrlParts parts;
    // The && keeps Open from seeing parts that SplitUrl did not fill.
    return kivsrv::SplitUrl(&parts, url.c_str()) && client.Open(parts) == kivsrv::ResultOk;
}

int httpGet(kivsrv::HttpClient &client, const char *path, kivsrv::HttpResponse *response)
{
    kivsrv::HttpRequest request;
    request.method = "GET";
    request.path = path;
    const int rc = client.SendRequest(request);
    return rc != kivsrv::ResultOk ? rc : client.ReceiveResponse(response);
}

kivsrv::CredentialRecord tokenCredentials(const char *token)
{
    kivsrv::CredentialRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = kivsrv::CredentialTypeSessionToken;
    record.token.length = uint32_t(std::strlen(token));
    std::strncpy(record.token.text, token, kivsrv::kCredentialTokenMax);
    return record;
}

kivsrv::CredentialRecord keyCredentials(kivsrv::crypto::PublicKeyContext *context)
{
    kivsrv::CredentialRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = kivsrv::CredentialTypePublicKey;
    // Only the pointer is stored, so the caller's context must outlive the record.
    record.key.context = context;
    record.key.notOwned = 1;
    return record;
}

kivsrv::CredentialRecord encodedCredentials(const char *user, const char *password)
{
    kivsrv::CredentialRecord record;
    std::memset(&record, 0, sizeof record);
    record.type = kivsrv::CredentialTypeUserPasswordEncoded;
    record.user.userName = kivsrv::CopyText(user);
    record.user.password = kivsrv::CopyText(password);
    return record;
}

QStringList requestHeaderValues(const QJsonObject &request, const QString &name)
{
    QStringList values;
    for (const QJsonValue &h : request.value(QStringLiteral("headers")).toArray()) {
        const QJsonArray pair = h.toArray();
        // HTTP header names ignore case, so "X-Auth" also finds "x-auth"; a repeated header gives
        // one value for each occurrence.
        if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            values << pair.at(1).toString();
    }
    return values;
}

} // namespace vektest
