// IMPORTKEYS and the controller certificate verbs with the installed vek:
// console, exit status and what reached the controller.
#include "e2efixture.h"

#include <QDir>
#include <QJsonDocument>

#include "testhelpers.h"

#include <QFile>

#include <unistd.h>
#include <vector>

namespace {

using e2e::AgentTest;

// While an installation is under way the keys are not imported: the state
// text, then the not-structured text, exit status 1.
TEST_F(AgentTest, ImportKeysWhileInstallingIsRefusedWithBothTexts)
{
    const QString keys = QStringLiteral("/opt/vek/tmp/keys");
    ASSERT_TRUE(QDir().mkpath(keys));
    // The first command registers the agent's namespaces.
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    QJsonObject settings = controllerDoc(e2e::kAgentSettingsPath);
    settings.insert(QStringLiteral("RequestStatus"), QStringLiteral("Installing"));
    act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", settings}});
    const vektest::AgentRun run = vek({"-importkeys", "dir=" + keys});
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    const QStringList lines = run.lines();
    const int installing = lines.indexOf(QStringLiteral("The Import of public keys has failed since the status is Installing."));
    const int malformed =
        lines.indexOf(QStringLiteral("The Import of public keys has failed. The command was not structured correctly."));
    EXPECT_GE(installing, 0) << run.out.constData();
    EXPECT_EQ(malformed, installing + 1) << run.out.constData();
}

} // namespace

namespace {

// A controller in High Security that takes certificate log-ins.
class Certificates : public AgentTest
{
protected:
    Certificates() { m_security = 4; }

    // The installed vek with the answers on its standard input (this
    // namespace has no pseudo-terminals; the prompts' terminal handling is
    // covered under one in the unit tests).
    vektest::AgentRun answered(const QStringList &args, const QList<QPair<QByteArray, QByteArray>> &script)
    {
        QByteArray input;
        for (const auto &step : script)
            input += step.second + '\n';
        const vektest::AgentRun run = vektest::runAgent(args, QProcessEnvironment(), 60000, input);
        EXPECT_TRUE(run.finished);
        return run;
    }
    QString pki(const char *name) const { return vektest::testPkiDir() + QLatin1Char('/') + QLatin1String(name); }
    QByteArray keyPassword() const { return vektest::readFile(pki("password.txt")).trimmed(); }
    QList<QPair<QByteArray, QByteArray>> script() const
    {
        return {{"Enter private key path :", pki("client-p384.key.enc.pem").toUtf8()},
                {"Does private key has an associated password(yes/no) :", "yes"},
                {"Enter private key password :", keyPassword()}};
    }
};

const QString kUnsupported =
    QStringLiteral("Adding certificates is supported only for Aro 5 with version greater than or equal to 2.10");

TEST_F(Certificates, FirmwareBelow210IsRefusedWithoutPrompt)
{
    act(QStringLiteral("set"), {{"major", 2}, {"minor", 9}});
    const vektest::AgentRun run = vek({"-addcertificate", pki("client-p384.pem")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.lines().contains(kUnsupported)) << run.out.constData();
    EXPECT_FALSE(run.out.contains("Enter private key path")) << run.out.constData();
}

// A refused log-in fails the command and stores nothing; an accepted one
// stores the certificate, which -clearcertificate removes. The key password
// shows nowhere.
TEST_F(Certificates, RefusedLogInFailsAcceptedOneIsStoredThenCleared)
{
    act(QStringLiteral("set"), {{"major", 2}, {"minor", 10}});
    act(QStringLiteral("security"), {{"fault", "refuse_login"}, {"count", 1000}});
    vektest::AgentRun d = answered({"-addcertificate", pki("client-p384.pem")}, script());
    EXPECT_EQ(d.status, 1) << d.out.constData();
    EXPECT_TRUE(d.out.contains("Aro connection was unsuccessful. Try again or verify Aro is in CAC mode and that "
                                  "this certificate has been imported"))
        << d.out.constData();
    EXPECT_FALSE(d.out.contains(keyPassword()) || d.err.contains(keyPassword()));
    const auto storedCertificate = [] {
        return vektest::agentRecordFile(QStringLiteral("CVEKAroDetails")).value("certificatepath").toString();
    };
    EXPECT_EQ(storedCertificate(), QString());

    act(QStringLiteral("clear_faults"));
    d = answered({"-addcertificate", pki("client-p384.pem")}, script());
    EXPECT_EQ(d.status, 0) << d.out.constData();
    EXPECT_TRUE(d.out.contains(
        "Successfully connected to Aro. Use the command vek -clearcertificate to clear stored Aro certificate."))
        << d.out.constData();
    EXPECT_FALSE(d.out.contains(keyPassword()) || d.err.contains(keyPassword()));
    EXPECT_EQ(storedCertificate(), pki("client-p384.pem"));
    EXPECT_EQ(vektest::filesContaining({"/opt/vek", "/var/log/ruk", "/tmp", "/var/tmp"}, keyPassword()), QStringList());

    const vektest::AgentRun clear = vek({"-clearcertificate"});
    EXPECT_EQ(clear.status, 0) << clear.out.constData();
    EXPECT_TRUE(clear.lines().contains(QStringLiteral("Removed Aro certificate details from database.")))
        << clear.out.constData();
    EXPECT_EQ(storedCertificate(), QString());
}

} // namespace
