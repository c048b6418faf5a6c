// Controller log-in details from the command line: what stays in the
// parameter list, what reaches the REST client, the console prompts under a
// pseudo-terminal, SET's test and store against a controller in High
// Security, and a refusal of the stored ones tried again at a later service
// pass. No password may reach a log file or the console.
#include "appfixture.h"
#include "consoledialogue.h"
#include "installedagent.h"

#include <QDirIterator>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/status.h"
#include "security/security.h"

namespace {

using apptest::AppTest;

// The one account CredentialsHighSecurity creates in the simulator. The password is also searched
// for as plain text in files and console output, so it has to be a string that turns up nowhere
// else.
const char kUser[] = "admin";
const char kPassword[] = "Xy9!pQ2w";

// Builds one command-line parameter record. A null value leaves parameter_value out of the record
// altogether, while "" stores an empty one; the table below needs both, since a valueless user and
// an empty user are separate cases.
HSharedPtr param(const QString &name, const char *value)
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("parameter_name"), name);
    if (value)
        record->setString(QStringLiteral("parameter_value"), QLatin1String(value));
    return record;
}

QStringList names(const HIntentList &list)
{
    QStringList out;
    bool ok = false;
    for (const HSharedPtr &r : list)
        out << r->getString(QStringLiteral("parameter_name"), &ok);
    return out;
}

class Credentials : public AppTest
{
protected:
    void SetUp() override
    {
        m_withSimulator = false;
        AppTest::SetUp();
    }
};

// The cases run in order on one application object. Parameter names match in any letter case, and
// a user name is what makes the details count: with AROPASSWORD alone the record is removed but
// the client stays empty. For the later value, the list first, p3, second ends empty and the
// client holds second and p3.
TEST_F(Credentials, TakesTheLogInParametersOutAndHandsThemToTheClient)
{
    const struct
    {
        const char *label;
        HIntentList parameters;
        QStringList remaining;
        const char *user; // what the REST client holds afterwards
        const char *password;
    } cases[] = {
        {"user and password", {param("AROUSERNAME", "u1"), param("AROPASSWORD", "p1")}, {}, "u1", "p1"},
        {"lower case, other records kept",
         {param("serversettings", nullptr), param("arousername", "u2"), param("aroPassword", "p2")},
         {"serversettings"},
         "u2",
         "p2"},
        {"the later value wins",
         {param("AROUSERNAME", "first"), param("AROPASSWORD", "p3"), param("AROUSERNAME", "second")},
         {},
         "second",
         "p3"},
        {"empty user: stored details reloaded", {param("AROUSERNAME", "")}, {}, "", ""},
        {"valueless user: stored details reloaded", {param("AROUSERNAME", nullptr)}, {}, "", ""},
        {"password alone is ignored", {param("AROPASSWORD", "p4"), param("force", nullptr)}, {"force"}, "", ""},
        {"valueless certificate stays", {param("AROCERTIFICATE", nullptr)}, {"AROCERTIFICATE"}, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Whatever an earlier case handed over is dropped first.
        m_app->controllerAdapter()->setClientCredentials(QString(), QString());
        HIntentList parameters = c.parameters;
        m_app->handleAROCredentials(15, HSharedPtr(), parameters);
        EXPECT_EQ(names(parameters), c.remaining);
        QString user, password;
        m_app->controllerAdapter()->getClientCredentials(user, password);
        EXPECT_EQ(user, QLatin1String(c.user));
        EXPECT_EQ(password, QLatin1String(c.password));
    }
    // One line for each of the seven cases; adding a case means raising this number.
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("In handleAROCredentials()")), 7);
}

// The path of a certificate file that does not exist still reaches the client, but no question
// about a key follows, so the call can run without a terminal. The user and password given beside
// it leave the list as well.
TEST_F(Credentials, AMissingCertificateFileIsHandedOnWithoutPrompts)
{
    HIntentList parameters{param("AROCERTIFICATE", "/opt/vek/tmp/none.pem"), param("AROUSERNAME", "u"),
                           param("AROPASSWORD", "p")};
    m_app->handleAROCredentials(2, HSharedPtr(), parameters);
    EXPECT_TRUE(parameters.isEmpty());
    QString certificate, key, keyPassword;
    m_app->controllerAdapter()->getClientCertificate(certificate, key, keyPassword);
    EXPECT_EQ(certificate, "/opt/vek/tmp/none.pem");
    EXPECT_TRUE(key.isEmpty());
    EXPECT_TRUE(keyPassword.isEmpty());
}

using vektest::converse;
using vektest::Dialogue;

// A user name without an AROPASSWORD record leads to the console prompt. Each script entry pairs a
// prompt with the text typed in reply, and the lambda returns what the client holds for the
// comparison afterwards.
TEST_F(Credentials, PasswordPromptHidesWhatIsTyped)
{
    const Dialogue d = converse(
        [this] {
            HIntentList parameters{param("AROUSERNAME", "operator")};
            m_app->handleAROCredentials(2, HSharedPtr(), parameters);
            QString user, password;
            m_app->controllerAdapter()->getClientCredentials(user, password);
            return QStringList{user, password};
        },
        {{"Provide Aro password for Aro username: ", "  Zq7#typed  "}});
    EXPECT_TRUE(d.screen.contains("<0>")) << d.screen.toStdString();
    EXPECT_FALSE(d.screen.contains("Zq7#typed")) << d.screen.toStdString();
    EXPECT_FALSE(d.screen.contains("*"));
    EXPECT_EQ(d.results, (QStringList{"operator", "Zq7#typed"})); // trimmed
}

// The reply counts as yes when it contains the word in any letter case: "YES" and "oh yes" bring
// the password prompt, "y" and "no" do not.
TEST_F(Credentials, KeyPasswordIsAskedForAnAnswerThatContainsYes)
{
    const QString certificate = QStringLiteral("/opt/vek/tmp/client.pem");
    const QString key = QStringLiteral("/opt/vek/tmp/client.key");
    // Both files exist here, unlike in the missing-certificate test, where no key question is put.
    // Their content is plain text because the test compares the paths handed over and needs no
    // usable key pair.
    ASSERT_TRUE(globaltest::writeText(certificate, "certificate"));
    ASSERT_TRUE(globaltest::writeText(key, "key"));
    const struct
    {
        const char *answer;
        bool asked;
    } cases[] = {{"YES", true}, {"oh yes", true}, {"y", false}, {"no", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        QList<QPair<QByteArray, QByteArray>> script{
            {"Enter private key path :", " " + key.toUtf8() + " "},
            {"Does private key has an associated password(yes/no) :", c.answer}};
        if (c.asked)
            script << qMakePair(QByteArray("Enter private key password :"), QByteArray("  Kp4$hidden "));
        const Dialogue d = converse(
            [this, &certificate] {
                HIntentList parameters{param("AROCERTIFICATE", certificate.toUtf8().constData())};
                m_app->handleAROCredentials(2, HSharedPtr(), parameters);
                QString shownCertificate, shownKey, keyPassword;
                m_app->controllerAdapter()->getClientCertificate(shownCertificate, shownKey, keyPassword);
                return QStringList{shownCertificate, shownKey, keyPassword, QString::number(parameters.size())};
            },
            script);
        // What the REST client was handed: the certificate, the key path and
        // the key password as typed, trimmed; no key password unless asked.
        ASSERT_EQ(d.results.size(), 4) << d.results.join('|').toStdString();
        EXPECT_EQ(d.results[0], certificate);
        EXPECT_EQ(d.results[1], key);
        EXPECT_EQ(d.results[2], c.asked ? QStringLiteral("Kp4$hidden") : QString());
        EXPECT_EQ(d.results[3], "0"); // the certificate record is taken out
        EXPECT_EQ(d.screen.contains("Enter private key password :") || d.screen.contains("<2>"), c.asked)
            << d.screen.toStdString();
        // The path and the answer echo; the key password does not.
        EXPECT_TRUE(d.screen.contains(key.toUtf8())) << d.screen.toStdString();
        EXPECT_TRUE(d.screen.contains(c.answer));
        EXPECT_FALSE(d.screen.contains("Kp4$hidden"));
    }
}

// ---- SET against a controller in High Security ----

class CredentialsHighSecurity : public AppTest
{
protected:
    // The base SetUp runs first, without a simulator, and builds the application; the simulator
    // with its own security options is started afterwards and kept in the inherited m_sim.
    void SetUp() override
    {
        m_withSimulator = false;
        AppTest::SetUp();
        ASSERT_TRUE(globaltest::loadSystemCrypto());
        vektest::ArosimProcess::Options options;
        options.pkiDir = vektest::testPkiDir();
        options.status = QJsonObject{{"generation", 5}, {"security", 4}};
        m_sim = std::make_unique<vektest::ArosimProcess>(options);
        QString error;
        ASSERT_TRUE(m_sim->start(&error)) << error.toStdString();
        // The generation is cached outside the application object, so a value from an earlier case
        // could otherwise stand for what this simulator reports.
        Aro::ResetCachedGeneration();
        const QJsonObject users{{kUser, QJsonObject{{"password", kPassword}, {"privileges", 0x1FF}}}};
        ASSERT_TRUE(m_sim->act("security", {{"users", users}}, &error)) << error.toStdString();
    }
    // The application goes before the simulator it talks to. The remembered refusal and the cached
    // generation belong to the process, not to the object, and would reach the next case if left.
    // The base TearDown resets m_app once more, which does nothing on an empty pointer.
    void TearDown() override
    {
        m_app.reset();
        m_sim.reset();
        PaskForgetRefusedLogin();
        Aro::ResetCachedGeneration();
        AppTest::TearDown();
    }
    // The console text of one SET.
    QByteArray set(const char *user, const char *password)
    {
        // Text already buffered has to leave before descriptor 1 is redirected, or it would end up
        // in the capture file.
        std::fflush(stdout);
        const QString capture = QStringLiteral("/opt/vek/tmp/console.txt");
        const int saved = ::dup(1);
        const int fd = ::open(capture.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
        HIntentList parameters{param("AROUSERNAME", user), param("AROPASSWORD", password)};
        m_taken = m_app->handleAROCredentials(6, HSharedPtr(), parameters);
        // Without this flush, output still in the stdio buffer would go to the real console after
        // the switch back and be lacking from the capture.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        EXPECT_TRUE(parameters.isEmpty());
        return vektest::readFile(capture);
    }
    // What the last set answered: false fails the command.
    bool m_taken = false;
    // Joins the files under /opt/vek whose path looks like a log, then the current log file by its
    // own path. That file may be added twice, which does not matter to a search for a substring.
    static QByteArray allLogs()
    {
        QByteArray all;
        QDirIterator it(QStringLiteral("/opt/vek"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QLatin1String(".log")) || path.contains(QLatin1String("/log")) ||
                path.contains(QLatin1String("vital")))
                all += vektest::readFile(path);
        }
        all += vektest::readFile(CGlobal::s_logFile);
        return all;
    }
};

// Two refusals in a row: the second password gets the same message as the first, so an earlier
// refusal does not change what the user is told. Neither attempt creates the details file.
TEST_F(CredentialsHighSecurity, SetRefusesCredentialsTheControllerDoesNotAcceptAndNeverShowsThem)
{
    const QByteArray refused = set(kUser, "Wrong#pass1");
    EXPECT_EQ(refused, "Aro cannot be accessed with the username and password supplied.\n");
    EXPECT_FALSE(m_taken);
    EXPECT_FALSE(QFile::exists(CRecordFile::path(QStringLiteral("CVEKAroDetails"))));

    const QByteArray again = set(kUser, "Wrong#pass2");
    EXPECT_EQ(again, "Aro cannot be accessed with the username and password supplied.\n");
    EXPECT_FALSE(QFile::exists(CRecordFile::path(QStringLiteral("CVEKAroDetails"))));

    const QByteArray logs = allLogs() + refused + again;
    for (const char *secret : {"Wrong#pass1", "Wrong#pass2"})
        EXPECT_FALSE(logs.contains(secret)) << secret;
}

// Follows the store through a whole round: saved, read as raw JSON, loaded back through the
// metadata interface, then left alone by a refused SET. The user name is kept readable; the
// password is not.
TEST_F(CredentialsHighSecurity, SetStoresAcceptedCredentialsEncryptedAndARefusedSetLeavesTheStoreAlone)
{
    const QString store = CRecordFile::path(QStringLiteral("CVEKAroDetails"));
    const QByteArray saved = set(kUser, kPassword);
    EXPECT_EQ(saved, "Successfully saved Aro credentials. Use the command vek -cleararocreds to clear stored Aro "
                     "credentials.\n");
    EXPECT_TRUE(m_taken);
    const QJsonObject details = recordFile(QStringLiteral("CVEKAroDetails"));
    EXPECT_EQ(details.value("username").toString(), QLatin1String(kUser));
    const QString kept = details.value("password").toString();
    EXPECT_FALSE(kept.isEmpty());
    EXPECT_FALSE(kept.contains(QLatin1String(kPassword)));
    // What is kept is the password itself, encrypted: the store gives it back.
    m_app->controllerAdapter()->setClientCredentials(QString(), QString());
    // The client was emptied just before, so the pair it holds after this call can only have come
    // from the store.
    metadata()->reloadCredentials();
    QString user, password;
    m_app->controllerAdapter()->getClientCredentials(user, password);
    EXPECT_EQ(user, QLatin1String(kUser));
    EXPECT_EQ(password, QLatin1String(kPassword));

    const QByteArray before = vektest::readFile(store);
    const QByteArray refused = set(kUser, "Wrong#pass3");
    EXPECT_EQ(refused, "Aro cannot be accessed with the username and password supplied.\n");
    EXPECT_EQ(vektest::readFile(store), before);

    // Every file the agent may have written, its log and the console.
    const QByteArray console = saved + refused;
    const QByteArray log = vektest::readFile(CGlobal::s_logFile);
    for (const char *secret : {kPassword, "Wrong#pass3"}) {
        EXPECT_EQ(vektest::filesContaining({"/opt/vek", "/var/log/ruk", "/tmp", "/var/tmp"}, secret), QStringList())
            << secret;
        EXPECT_FALSE(console.contains(secret) || log.contains(secret)) << secret;
    }
}

// One refusal (a controller restarting, say) does not cut the service off:
// the next pass forgets it and logs in with the stored credentials again.
TEST_F(CredentialsHighSecurity, RefusedCredentialsAreTriedAgainAtALaterPass)
{
    ASSERT_EQ(set(kUser, kPassword).left(30), QByteArray("Successfully saved Aro credent"));
    ASSERT_TRUE(m_taken);
    ASSERT_GT(registerAgent(), 0);
    qint64 now = 1000;
    // The application reads the time through this clock, and the lambda holds now by reference, so
    // raising now moves the polling on without waiting.
    m_app->pollState().clock = [&now] { return now; };
    const auto logins = [this] {
        QList<bool> out;
        for (const QJsonObject &e : m_sim->journal(QStringLiteral("security")))
            if (e.value("step").toString() == QLatin1String("login"))
                out << e.value("ok").toBool();
        return out;
    };
    // The controller restarts: sessions and connections gone, and its first
    // log-in refused while it comes up.
    QString error;
    ASSERT_TRUE(m_sim->act("forget_sessions", {}, &error)) << error.toStdString();
    ASSERT_TRUE(m_sim->act("drop_connections", {}, &error)) << error.toStdString();
    // A count of 1 refuses a single log-in, so the next attempt with the same password can
    // succeed.
    ASSERT_TRUE(m_sim->act("security", {{"fault", "refuse_login"}, {"count", 1}}, &error)) << error.toStdString();
    const int before = logins().size();
    m_app->pollOnce();
    // Exactly one entry: the refused pass does not try again by itself.
    EXPECT_EQ(logins().mid(before), QList<bool>{false});
    // The pass that ends with the polling interval passed, then the one that
    // works with the controller again: it logs in anew, and is let in.
    now += 1441LL * 60 * 1000;
    // The clock has moved on by 1441 * 60 * 1000 = 86,460,000 ms since the refused pass, one
    // minute more than a day, and now reads 86,461,000.
    m_app->pollOnce();
    now += 5000;
    m_app->pollOnce();
    // Index 1 is the second log-in since the offset, the first being the refused one. value()
    // falls back to false, so a missing log-in fails the check instead of reading past the end.
    EXPECT_EQ(logins().mid(before).value(1, false), true);
    EXPECT_FALSE(PaskLoginRefused());
}

} // namespace
