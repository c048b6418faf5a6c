// ADDCERTIFICATE and CLEARCERTIFICATE against a controller in High Security:
// the firmware gate, the prompts under a pseudo-terminal, a refused and an
// accepted certificate log-in, and the removal. The key password reaches
// neither the terminal nor any file.
#include "../application/appfixture.h"
#include "consoledialogue.h"
#include "installedagent.h"

#include "adapter/nyradapter.h"
#include "settings/addcertificatecommandexecutor.h"
#include "settings/deletecertificatecommandexecutor.h"
#include "commands/status.h"
#include "security/security.h"

#include <QDirIterator>

namespace {

using apptest::AppTest;
using vektest::converse;
using vektest::Dialogue;

const QString kConnectionFailed = QStringLiteral(
    "Aro connection was unsuccessful. Try again or verify Aro is in CAC mode and that this certificate has been imported");
const QString kStored =
    QStringLiteral("Successfully connected to Aro. Use the command vek -clearcertificate to clear stored Aro certificate.");
const QString kUnsupported =
    QStringLiteral("Adding certificates is supported only for Aro 5 with version greater than or equal to 2.10");

HSharedPtr fileRecord(const QString &name, const QString &value)
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("parameter_name"), name);
    record->setString(QStringLiteral("parameter_value"), value);
    return record;
}

class Certificates : public AppTest
{
protected:
    void SetUp() override
    {
        m_withSimulator = false;
        AppTest::SetUp();
        ASSERT_TRUE(globaltest::loadSystemCrypto());
        m_key = QStringLiteral("%1/client-p384.key.enc.pem").arg(vektest::testPkiDir());
        m_certificate = QStringLiteral("%1/client-p384.pem").arg(vektest::testPkiDir());
        m_password = QString::fromLatin1(vektest::readFile(vektest::testPkiDir() + "/password.txt")).trimmed();
    }
    void startController(int minor)
    {
        vektest::ArosimProcess::Options options;
        options.pkiDir = vektest::testPkiDir();
        options.status = QJsonObject{{"generation", 5}, {"security", 4}, {"major", 2}, {"minor", minor}};
        m_sim = std::make_unique<vektest::ArosimProcess>(options);
        QString error;
        ASSERT_TRUE(m_sim->start(&error)) << error.toStdString();
        Aro::ResetCachedGeneration();
    }
    void TearDown() override
    {
        m_app.reset();
        m_sim.reset();
        Aro::ResetCachedGeneration();
        AppTest::TearDown();
    }
    // ADDCERTIFICATE in a child under a pseudo-terminal; the result first.
    Dialogue add(const QString &certificate, const QList<QPair<QByteArray, QByteArray>> &script)
    {
        return converse(
            [this, certificate] {
                CAddCertificateCommandExecutor executor(false, false, metadata(), m_app->controllerAdapter(),
                                                        {fileRecord(QStringLiteral("FILENAME"), certificate)});
                return QStringList{QString::number(executor.execute())};
            },
            script);
    }
    QList<QPair<QByteArray, QByteArray>> fullScript(const QByteArray &password) const
    {
        return {{"Enter private key path :", m_key.toUtf8()},
                {"Does private key has an associated password(yes/no) :", "yes"},
                {"Enter private key password :", password}};
    }
    // The files the agent may have written that hold `secret`, its log
    // included (the checkout and the build tree are left out).
    QStringList filesHolding(const QByteArray &secret) const
    {
        QStringList found = vektest::filesContaining({"/opt/vek", "/var/log/ruk", "/tmp", "/var/tmp"}, secret);
        if (vektest::readFile(CGlobal::s_logFile).contains(secret))
            found << CGlobal::s_logFile;
        return found;
    }

    QString m_key;
    QString m_certificate;
    QString m_password;
};

} // namespace

// Below firmware 2.10 the gate refuses before any prompt (so it runs here,
// without a terminal); the version read is logged, the refusal shown.
TEST_F(Certificates, OlderFirmwareIsRefusedWithoutPrompt)
{
    startController(9);
    CAddCertificateCommandExecutor executor(false, false, metadata(), m_app->controllerAdapter(),
                                            {fileRecord(QStringLiteral("FILENAME"), m_certificate)});
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(executor.execute(), 15);
    std::fflush(stdout);
    EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()), kUnsupported + "\n");
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Aro version is 5, 2.09")), 1);
}

TEST_F(Certificates, MissingFilesEndWithTheirMessage)
{
    startController(10);
    const QString gone = QStringLiteral("/opt/vek/tmp/gone.pem");
    Dialogue d = add(gone, {});
    EXPECT_EQ(d.results, QStringList{"1"});
    EXPECT_TRUE(d.screen.contains(QStringLiteral("The file %1 is not present in the provided location").arg(gone).toUtf8()));
    EXPECT_FALSE(d.screen.contains("Enter private key path"));
    d = add(m_certificate, {{"Enter private key path :", " " + gone.toUtf8() + " "}});
    EXPECT_EQ(d.results, QStringList{"1"});
    EXPECT_TRUE(d.screen.contains(QStringLiteral("The file %1 is not present in the provided location").arg(gone).toUtf8()));
    EXPECT_FALSE(d.screen.contains("Does private key has"));
}

// A refused log-in stores nothing and fails; an accepted one stores the
// certificate, which CLEARCERTIFICATE removes again.
TEST_F(Certificates, RefusedLogInFailsAcceptedOneIsStoredAndCleared)
{
    startController(10);
    const QString store = CRecordFile::path(QStringLiteral("CVEKAroDetails"));
    QString error;
    ASSERT_TRUE(m_sim->act("security", {{"fault", "refuse_login"}, {"count", 1000}}, &error)) << error.toStdString();
    Dialogue d = add(m_certificate, fullScript(m_password.toUtf8()));
    EXPECT_EQ(d.results, QStringList{"1"});
    EXPECT_TRUE(d.screen.contains(kConnectionFailed.toUtf8())) << d.screen.toStdString();
    EXPECT_FALSE(d.screen.contains(m_password.toUtf8()));
    EXPECT_FALSE(QFile::exists(store));
    EXPECT_EQ(filesHolding(m_password.toUtf8()), QStringList());

    ASSERT_TRUE(m_sim->act("clear_faults", {}, &error)) << error.toStdString();
    d = add(m_certificate, fullScript(m_password.toUtf8()));
    EXPECT_EQ(d.results, QStringList{"0"});
    EXPECT_TRUE(d.screen.contains(kStored.toUtf8())) << d.screen.toStdString();
    EXPECT_FALSE(d.screen.contains(m_password.toUtf8()));
    EXPECT_TRUE(QFile::exists(store));
    EXPECT_EQ(filesHolding(m_password.toUtf8()), QStringList());

    CDeleteCertificateCommandExecutor clear(false, true, metadata(), m_app->controllerAdapter());
    EXPECT_EQ(clear.execute(), 0);
    EXPECT_GE(globaltest::countLogLines(LOG_INFO,
                                          QStringLiteral("Removed Aro certificate details from database.")),
              1);
}
