// The session's log-in order by security state, its REST verbs with the
// provider-id header, result codes, ETags, re-login and retry, against the
// simulator's REST engine over the host channel.
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "adapter/redfishlib.h"
#include "arosimprocess.h"
#include "commands/status.h"
#include "fakelibclock.h"
#include "records/recordfile.h"
#include "security/security.h"
#include "support/debuglog.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

using globaltest::countLogLines;

namespace {

// A log-in with a session of its own shows up as a POST to this path, so the tests count POSTs to
// count such log-ins.
const char kSessions[] = "/redfish/v1/SessionService/Sessions/";
// The one document the calls read and write. Faults are matched on this path, so they do not hit
// the log-in requests.
const char kResource[] = "/redfish/v1/vektest/doc/";

// The order is start(), then make(), then call(): the session logs in while it is being
// constructed, so the simulator must already be running in the wanted security state. What
// happened is read from the simulator's journals and from the log. Tests that loop over states
// drop the session and stop the simulator at the end of each round, then call start() again.
class RestSession : public ::testing::Test
{
protected:
    // Uses fatal assertions, which leave only this helper. Callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE, or the test would go on without a simulator.
    void start(int security)
    {
        globaltest::startLog();
        vektest::ArosimProcess::Options options;
        options.pkiDir = vektest::testPkiDir();
        options.status = QJsonObject {{"generation", 5}, {"security", security}};
        sim.reset(new vektest::ArosimProcess(options));
        QString error;
        ASSERT_TRUE(sim->start(&error)) << error.toStdString();
        // The generation is cached for the whole process; without the reset, a value read from an
        // earlier simulator could be used for this one.
        Aro::ResetCachedGeneration();
        // The one account the controller accepts. Tests of refused log-ins use the same user name
        // with another password.
        QJsonObject users {{"admin", QJsonObject {{"password", "Xy9!pQ2w"}, {"privileges", 0x1FF}}}};
        ASSERT_TRUE(sim->act("security", {{"users", users}}, &error)) << error.toStdString();
        // The value "vek" is what later checks look for in the output, as proof that the stored
        // document really came back.
        ASSERT_TRUE(sim->act("rest_put", {{"path", kResource}, {"doc", QJsonObject {{"Name", "vek"}}}}, &error));
    }
    void TearDown() override
    {
        // The session holds a channel to the simulator, so it is released while the simulator is
        // still running.
        session.reset();
        PaskClearSecurityDisabled();
        Aro::ResetCachedGeneration();
        if (sim)
            sim->stop();
    }
    // Constructing the session already performs the log-in, so journal and log can be checked
    // right after this call. The three empty strings mean that no certificate is offered.
    void make(const char *user, const char *password, bool redfish = true)
    {
        session.reset(new CRedfishLib(
            QString::fromLatin1(user), QString::fromLatin1(password), redfish, QString(), QString(), QString()));
    }
    // Returns the journalled REST requests in order, log-ins included. Without a method it returns
    // all of them, otherwise those with that exact verb.
    QList<QJsonObject> rest(const char *method = nullptr)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &r : sim->journal(QStringLiteral("rest")))
            if (!method || r.value("method").toString() == QLatin1String(method))
                out << r;
        return out;
    }
    static QString header(const QJsonObject &r, const char *name)
    {
        for (const QJsonValue &h : r.value("headers").toArray())
            if (h.toArray().at(0).toString().compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                return h.toArray().at(1).toString();
        return QStringLiteral("<none>");
    }
    // Makes the next count requests with this method on the test document answer with the given
    // status; after that the simulator serves the document normally again.
    void restFault(int status, const char *method, int count = 1)
    {
        QString error;
        ASSERT_TRUE(sim->act("rest_fault",
            {{"kind", "status"}, {"status", status}, {"count", count},
                {"match", QJsonObject {{"method", method}, {"path", kResource}}}},
            &error))
            << error.toStdString();
    }
    // Clears the output first, so that text from an earlier call cannot satisfy a check. The ETag
    // is deliberately not cleared here, which lets tests see whether the session resets it.
    int call(const char *operation, const char *body = "")
    {
        output.clear();
        return session->executeRedfishCall(
            QString::fromLatin1(operation), QString::fromLatin1(kResource), QString::fromLatin1(body), output, etag, 0);
    }

    // Members are destroyed in reverse order, so the clock outlives both the simulator and the
    // session, and the session goes before the simulator.
    vektest::FakeLibClock clock;
    std::unique_ptr<vektest::ArosimProcess> sim;
    std::unique_ptr<CRedfishLib> session;
    QByteArray output;
    QString etag;
};

// In state 3 the log-in is one POST with both fields present but empty. The body is compared as
// text, so the order and spelling of its fields count too.
TEST_F(RestSession, ProductionWithNothingStoredPostsEmptyCredentials)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    const QList<QJsonObject> posts = rest("POST");
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].value("path").toString(), QLatin1String(kSessions));
    EXPECT_EQ(posts[0].value("body").toString(), QStringLiteral("{\"UserName\":\"\",\"Password\":\"\"}"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("In CRedfishLib(), retCode of login is 0")), 1);
}

TEST_F(RestSession, HighSecurityWithNothingStoredDoesNotLogIn)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    make("", "");
    // The log reports 0 although no log-in request was sent, so this line alone does not prove
    // that a session exists; the empty POST list and the 125 below show that there is none.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("In CRedfishLib(), retCode of login is 0")), 1);
    EXPECT_TRUE(rest("POST").isEmpty());
    EXPECT_EQ(call("rawget"), 125);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("retCode of login is")), 1); // no re-login
}

TEST_F(RestSession, HighSecurityWithAPasswordLogsInOnTheSealedChannel)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    make("admin", "Xy9!pQ2w");
    // Two channels are created and one is closed, so exactly one remains open, and it is the one
    // the calls go through.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Channel create return code is 0")), 2);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Channel close return code is 0")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("In CRedfishLib(), retCode of login is 0")), 1);
    EXPECT_TRUE(rest("POST").isEmpty()); // the channel's own session is the REST session
    EXPECT_EQ(call("rawget"), 0);
    EXPECT_TRUE(output.contains("vek"));
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("Xy9!pQ2w")));
}

// Credentials handed to a session that holds others are logged in with before
// its next call, so that call shows whether they are accepted; the channel
// module, which secures its channels with the first credentials it was given,
// gets them too. The same ones again cost no log-in.
TEST_F(RestSession, HighSecurityCredentialsHandedOverAreLoggedInWithBeforeTheNextCall)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    // Ends before the result code, so refused and accepted log-ins are both counted.
    const QString logins = QStringLiteral("In CRedfishLib(), retCode of login is");
    // The constructor's log-in is refused, which starts the test with a session object that cannot
    // serve calls.
    make("admin", "Wrong#pass");
    EXPECT_NE(call("rawget"), 0);
    session->setCredentials(QStringLiteral("admin"), QStringLiteral("Xy9!pQ2w"));
    EXPECT_EQ(call("rawget"), 0);
    EXPECT_TRUE(output.contains("vek"));

    session->setCredentials(QStringLiteral("admin"), QStringLiteral("Other#pass"));
    EXPECT_NE(call("rawget"), 0); // not served by the session of the accepted ones

    session->setCredentials(QStringLiteral("admin"), QStringLiteral("Xy9!pQ2w"));
    EXPECT_EQ(call("rawget"), 0);
    // Taken after the accepted log-in, so an unchanged count afterwards proves that handing over
    // identical credentials starts nothing new.
    const int before = countLogLines(LOG_INFO, logins);
    session->setCredentials(QStringLiteral("admin"), QStringLiteral("Xy9!pQ2w"));
    EXPECT_EQ(call("rawget"), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, logins), before);

    // Reads the log once at the end, when accepted and refused passwords have all been through the
    // session.
    const QString log = globaltest::logText();
    for (const char *secret : {"Xy9!pQ2w", "Wrong#pass", "Other#pass"})
        EXPECT_FALSE(log.contains(QLatin1String(secret))) << secret;
}

// A refused log-in is paid for once: later calls of the session fail with
// the same result before a channel is opened, until other credentials are
// handed over; a forgotten refusal (the service's next pass) costs one
// channel again.
TEST_F(RestSession, RefusedLogInOpensNoChannelForLaterCalls)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    // Each entry in this journal is one opened channel, so the difference before and after a step
    // is what that step cost.
    const auto connects = [this] { return sim->journal(QStringLiteral("connect")).size(); };
    make("admin", "Wrong#pass");
    // The steps run in order on one session and build on each other. The constructor's log-in was
    // already refused, so the first step costs no channel. Forgetting the refusal costs one
    // channel for two calls: the first call is refused again and the second fails on that new
    // refusal. New credentials then make both calls succeed.
    const struct
    {
        const char *what;
        std::function<void()> before;
        int result;
        int channels; // opened by both calls; -1 not counted
    } steps[] = {
        {"later calls", [] {}, 125, 0},
        {"the same credentials again",
         [this] { session->setCredentials(QStringLiteral("admin"), QStringLiteral("Wrong#pass")); }, 125, 0},
        {"the refusal forgotten", [] { PaskForgetRefusedLogin(); }, 125, 1},
        {"other credentials",
         [this] { session->setCredentials(QStringLiteral("admin"), QStringLiteral("Xy9!pQ2w")); }, 0, -1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        const auto before = connects();
        EXPECT_EQ(call("rawget"), s.result);
        // Writes the value the document already has, so the step leaves the stored document as it
        // was.
        EXPECT_EQ(call("rawpatch", "{\"Name\":\"vek\"}"), s.result);
        if (s.channels >= 0) {
            EXPECT_EQ(int(connects() - before), s.channels);
        }
    }
}

TEST_F(RestSession, UserWithoutPasswordMakesNoLogIn)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    make("admin", "");
    // A user name without a password is reported as -1, unlike the case with nothing stored, which
    // reports 0; in neither case is a POST sent.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("In CRedfishLib(), retCode of login is -1")), 1);
    EXPECT_TRUE(rest("POST").isEmpty());
}

// The redfish flag given to the constructor selects which provider id goes with a write. Both
// settings are run against a newly started simulator, so each journal holds one PATCH.
TEST_F(RestSession, WritesCarryTheProviderIdAndReadsDoNot)
{
    for (bool redfish : {true, false}) {
        SCOPED_TRACE(redfish);
        ASSERT_NO_FATAL_FAILURE(start(3));
        make("", "", redfish);
        EXPECT_EQ(call("rawpatch", "{\"Name\":\"x\"}"), 0);
        EXPECT_EQ(call("rawget"), 0);
        const QList<QJsonObject> patches = rest("PATCH"), gets = rest("GET");
        ASSERT_EQ(patches.size(), 1);
        ASSERT_FALSE(gets.isEmpty());
        EXPECT_EQ(header(patches[0], "X-KSVO-NYR-PROVIDER-ID"), redfish ? "VEK-PROVIDER" : "KIVVEK-PROVIDER");
        // Takes the last GET because the session may have sent others before it; the last one
        // belongs to the call above.
        EXPECT_EQ(header(gets.last(), "X-KSVO-NYR-PROVIDER-ID"), QStringLiteral("<none>"));
        if (!redfish) {
            EXPECT_EQ(header(patches[0], "OData-Version"), QStringLiteral("<none>"));
        }
        session.reset();
        sim->stop();
    }
}

TEST_F(RestSession, StatusesBecomeResultCodes)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    // Some statuses have a code of their own, while 302 and 202 share 32. Each fault lasts for one
    // request, so a retry would reach the normal document and return 0; seeing the mapped code
    // already speaks against a retry, and the count of seven PATCHes for seven cases confirms it.
    const struct
    {
        int status;
        int result;
    } cases[] = {{400, 21}, {404, 72}, {412, 17}, {415, 99}, {500, 18}, {302, 32}, {202, 32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_NO_FATAL_FAILURE(restFault(c.status, "PATCH"));
        EXPECT_EQ(call("rawpatch", "{}"), c.result);
    }
    EXPECT_EQ(rest("PATCH").size(), 7); // none retried
    // An unknown operation name is turned down with 1 and an error in the log.
    EXPECT_EQ(call("nonsense"), 1);
    EXPECT_EQ(countLogLines(
                  LOG_ERROR, QStringLiteral("The provided operation does not correspond to any of the existing calls")),
        1);
}

TEST_F(RestSession, UnauthorisedTwiceLogsInTwiceAndSendsTwice)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    // Both attempts are answered with 401. The first leads to a log-in and a second send, the
    // second to another log-in and then the result 22. With the constructor's log-in that makes
    // three log-ins and two PATCHes.
    ASSERT_NO_FATAL_FAILURE(restFault(401, "PATCH", 2));
    EXPECT_EQ(call("rawpatch", "{}"), 22);
    EXPECT_EQ(rest("PATCH").size(), 2);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("retCode of login is 0")), 3);
}

TEST_F(RestSession, EtagIsTakenUnquoted)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    EXPECT_EQ(call("rawget"), 0);
    const QJsonObject stored = sim->control({{"action", "rest_get"}, {"path", kResource}});
    // The emptiness check matters because the contains() below would accept an empty string.
    EXPECT_FALSE(etag.isEmpty());
    EXPECT_FALSE(etag.contains(QLatin1Char('"')));
    EXPECT_TRUE(stored.value("etag").toString().contains(etag)) << etag.toStdString();
}

TEST_F(RestSession, RequestFailingInTheLibraryAfterAnEarlierReplyIsNotSuccess)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    // Leaves a successful reply behind in the session. The next request has a line break in its
    // path and fails before there is a new reply, so a result taken from the old status would
    // wrongly be 0 instead of 32.
    EXPECT_EQ(call("rawget"), 0);
    output.clear();
    EXPECT_EQ(session->executeRedfishCall(
                  QStringLiteral("rawget"), QStringLiteral("/redfish/v1/a\nb"), QString(), output, etag, 0),
        32);
}

} // namespace

namespace {

// Compresses by running the gzip program with the text on its standard input. Option -n leaves the
// file name and time out of the header, so the same text gives the same bytes.
QByteArray gzipped(const QByteArray &text)
{
    QByteArray out;
    vektest::runProgram(
        QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n")}, &out, nullptr, 60000, text);
    return out;
}

TEST_F(RestSession, CompressedPutSendsTheBytesWithItsThreeHeaders)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    const QByteArray doc("{\"Name\":\"zipped\"}");
    const QByteArray gz = gzipped(doc);
    // Every gzip stream begins with these two bytes; the check stops the test here if the program
    // did not run.
    ASSERT_TRUE(gz.startsWith("\x1f\x8b"));
    // putCompressed is expected to send its PUT without reading the document first, so the number
    // of GETs must stay the same.
    const int getsBefore = rest("GET").size();
    // The length is passed explicitly because compressed data can contain zero bytes.
    EXPECT_EQ(session->putCompressed(QString::fromLatin1(kResource), gz.constData(), gz.size(), true), 0)
        << sim->stderrText().toStdString();
    const QList<QJsonObject> puts = rest("PUT");
    ASSERT_EQ(puts.size(), 1);
    // The raw field shows the bytes as they were sent and the body field the text after unpacking,
    // so both the transfer and the content are checked.
    EXPECT_EQ(QByteArray::fromHex(puts[0].value("raw").toString().toLatin1()), gz);
    EXPECT_EQ(puts[0].value("body").toString().toUtf8(), doc);
    EXPECT_EQ(header(puts[0], "Content-Encoding"), QStringLiteral("gzip"));
    EXPECT_EQ(header(puts[0], "Content-Type"), QStringLiteral("application/json"));
    EXPECT_EQ(header(puts[0], "X-KSVO-NYR-PROVIDER-ID"), QStringLiteral("VEK-PROVIDER"));
    EXPECT_EQ(rest("GET").size(), getsBefore);
    const QJsonObject stored = sim->control({{"action", "rest_get"}, {"path", kResource}});
    EXPECT_EQ(stored.value("doc").toObject().value("Name").toString(), QStringLiteral("zipped"));

    // An error status is 1 here, where the plain verb gives its code; no retry.
    QString error;
    // The scripted 404 is good for two requests: the compressed PUT takes the first and reports 1,
    // the plain rawput takes the second and reports 72. With the earlier success this makes three
    // PUTs, which leaves no room for a retry.
    ASSERT_TRUE(
        sim->act("rest_script", {{"method", "PUT"}, {"path", kResource}, {"status", 404}, {"count", 2}}, &error));
    EXPECT_EQ(session->putCompressed(QString::fromLatin1(kResource), gz.constData(), gz.size(), true), 1);
    EXPECT_EQ(call("rawput", "{}"), 72);
    EXPECT_EQ(rest("PUT").size(), 3);
    // Bytes that do not gunzip are refused.
    EXPECT_EQ(session->putCompressed(QString::fromLatin1(kResource), "notgzip", 7, true), 1);
    EXPECT_EQ(rest("PUT").last().value("status").toInt(), 400);
}

TEST_F(RestSession, ScriptedRepliesAndTheirEtags)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    QString error;
    // The lower-case rawget wants a JSON object, so an array or an empty body gives 23 despite
    // status 200; RAWGET accepts the array. ETags lose their quotes and the weak prefix, as W/"x1"
    // becomes x1. The rows after "plain" expect an empty ETag, which shows that a reply without
    // one clears the previous value.
    const struct
    {
        const char *operation;
        const char *method;
        int status;
        const char *body;
        QJsonArray headers;
        int result;
        const char *etag;
    } cases[] = {
        {"rawget", "GET", 200, "[]", {}, 23, ""},
        {"RAWGET", "GET", 200, "[]", {}, 0, ""},
        {"rawget", "GET", 200, "", {}, 23, ""},
        {"rawget", "GET", 200, "{\"a\":1}", QJsonArray {QJsonArray {"etag", "W/\"x1\""}}, 0, "x1"},
        {"rawget", "GET", 200, "{}", QJsonArray {QJsonArray {"ETag", "\"plain\""}}, 0, "plain"},
        {"rawpost", "POST", 201, "{}", {}, 0, ""},
        {"rawdelete", "DELETE", 204, "", {}, 20, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status) + " " + c.body);
        ASSERT_TRUE(sim->act("rest_script",
            {{"method", c.method}, {"path", kResource}, {"status", c.status}, {"body", c.body}, {"headers", c.headers}},
            &error))
            << error.toStdString();
        EXPECT_EQ(call(c.operation, "{}"), c.result);
        EXPECT_EQ(etag, QString::fromLatin1(c.etag));
    }
}

TEST_F(RestSession, ForgottenSessionIsLoggedInAgainAndRetriedOnce)
{
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    // The simulator drops its sessions while the client still believes it has one, so the next
    // call has to discover this by itself. It still returns 0, at the cost of a second log-in
    // POST.
    ASSERT_TRUE(sim->act("forget_sessions"));
    EXPECT_EQ(call("rawget"), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("retCode of login is 0")), 2);
    EXPECT_EQ(rest("POST").size(), 2);
}

} // namespace

namespace {

TEST_F(RestSession, CertificateLogInOrderByState)
{
    // A certificate the controller refuses: in Production the session logs in
    // without credentials, a certificate alone too; in FIPS it takes a new
    // channel for the certificate and another for the password.
    const struct
    {
        int security;
        const char *user;
        const char *password;
        int emptyPosts;
        int closes;
    } cases[] = {{3, "admin", "Xy9!pQ2w", 1, 0}, {3, "", "", 1, 0}, {5, "admin", "Xy9!pQ2w", 0, 2}};
    // The password is offered in state 5 alone. In state 3 the session posts empty credentials
    // even when a user and password were given, as the first row shows.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.security) + " " + c.user);
        ASSERT_NO_FATAL_FAILURE(start(c.security));
        // The log runs on over all cases, so closed channels are counted from here. The totals
        // after the loop, by contrast, cover the three cases together.
        const int closes = countLogLines(LOG_INFO, QStringLiteral("Channel close return code is 0"));
        session.reset(new CRedfishLib(QString::fromLatin1(c.user), QString::fromLatin1(c.password), true,
            QStringLiteral("/nonexistent/client.pem"), QStringLiteral("/nonexistent/client.key"), QString()));
        int empty = 0;
        for (const QJsonObject &p : rest("POST"))
            empty += p.value("body").toString() == QLatin1String("{\"UserName\":\"\",\"Password\":\"\"}");
        EXPECT_EQ(empty, c.emptyPosts);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Channel close return code is 0")) - closes, c.closes);
        EXPECT_EQ(call("rawget"), 0);
        session.reset();
        sim->stop();
    }
    // Three certificate messages, one for each case; the credentials message belongs to the state
    // 5 case. The message about default credentials appears once, although both state 3 cases post
    // empty ones.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Passing available Aro certificate to login")), 3);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Passing available Aro credentials to login")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Aro is in production mode, passing default credentials")), 1);
}

TEST_F(RestSession, DroppedConnectionIsRetriedOnlyOutsideProduction)
{
    // The same fault ends differently by state: in 3 the call fails with 128 and no log-in
    // follows, in 4 the session logs in once more and the call succeeds.
    for (int security : {3, 4}) {
        SCOPED_TRACE(security);
        ASSERT_NO_FATAL_FAILURE(start(security));
        if (security == 3)
            make("", "");
        else
            make("admin", "Xy9!pQ2w");
        // Leaves the result code out of the text, so any further log-in attempt is counted,
        // whether it is accepted or not.
        const int logIns = countLogLines(LOG_INFO, QStringLiteral("retCode of login is"));
        QString error;
        // Two drops: more than the library's own reset and repeat takes.
        ASSERT_TRUE(
            sim->act("fault", {{"kind", "drop"}, {"count", 2}, {"match", QJsonObject {{"command", 0x011C}}}}, &error))
            << error.toStdString();
        EXPECT_EQ(call("rawget"), security == 3 ? 128 : 0);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("retCode of login is")) - logIns, security == 3 ? 0 : 1);
        session.reset();
        sim->stop();
    }
}

} // namespace


namespace {

TEST_F(RestSession, StoredCredentialsReloadedByAnotherAdapterLogIn)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    ASSERT_TRUE(globaltest::loadSystemCrypto());
    CGlobal::initTempDirectory();
    {
        // Lives in its own scope and is gone before the second adapter is created, so that one can
        // get the credentials only from what was stored.
        CNYRAdapter a(QString(), false, true);
        ASSERT_EQ(a.setCredentials(QStringLiteral("admin"), QStringLiteral("Xy9!pQ2w")), 0);
    }
    CNYRAdapter b(QString(), false, true);
    ASSERT_EQ(b.reloadCredentials(), 0);
    QString user, password;
    b.getClientCredentials(user, password);
    EXPECT_EQ(password, QStringLiteral("Xy9!pQ2w"));
    ASSERT_NE(b.session(), nullptr);
    // The log covers both adapters, hence two log-ins and not one.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Passing available Aro credentials to login")), 2);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("In CRedfishLib(), retCode of login is 0")), 2);
    QByteArray out;
    QString tag;
    EXPECT_EQ(b.session()->executeRedfishCall(QStringLiteral("rawget"), QString::fromLatin1(kResource), QString(), out,
                                              tag, 0),
              0);
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("Xy9!pQ2w")));
    // Removes the stored credentials and the key file, which would otherwise outlast this test.
    CRecordFile::remove(QStringLiteral("CVEKAroDetails"));
    QFile::remove(b.keyFile());
}

} // namespace

namespace {

// The security journal's log-in steps in order; "new channel" between two
// steps on different connections.
QStringList logInSteps(vektest::ArosimProcess &sim)
{
    QStringList steps;
    // No log-in step seen yet, so the first one is not preceded by "new channel".
    int conn = -1;
    for (const QJsonObject &r : sim.journal(QStringLiteral("security"))) {
        const QString step = r.value("step").toString();
        // Other security steps are skipped before the connection is noted, so a change of channel
        // counts only when it lies between two log-in attempts. A refused certificate on one
        // connection and an accepted password on the next give "login-cert:refused", "new
        // channel", "login:ok".
        if (step != QLatin1String("login") && step != QLatin1String("login-cert"))
            continue;
        if (conn != -1 && r.value("conn").toInt() != conn)
            steps << QStringLiteral("new channel");
        conn = r.value("conn").toInt();
        steps << step + (r.value("ok").toBool() ? QStringLiteral(":ok") : QStringLiteral(":refused"));
    }
    return steps;
}

TEST_F(RestSession, TestPkiCertificateLogInByState)
{
    // The self-signed certificate is one the simulator refuses: in FIPS the
    // session then takes a new channel and the password. A certificate of the
    // test CA logs in alone. Production logs in without credentials.
    const struct
    {
        int security;
        const char *certificate;
        const char *user;
        const char *password;
        QStringList steps;
        int emptyPosts;
    } cases[] = {
        {5, "controller-selfsigned", "admin", "Xy9!pQ2w", {"login-cert:refused", "new channel", "login:ok"}, 0},
        {5, "client-rsa2048", "admin", "Xy9!pQ2w", {"login-cert:ok"}, 0},
        {5, "client-p384", "", "", {"login-cert:ok"}, 0},
        {4, "client-rsa2048", "", "", {"login-cert:ok"}, 0},
        {3, "client-rsa2048", "admin", "Xy9!pQ2w", {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.security) + " " + c.certificate + " " + c.user);
        ASSERT_NO_FATAL_FAILURE(start(c.security));
        const QString base = QString::fromLatin1(c.certificate);
        // Each certificate lies next to its private key, so client-p384 stands for client-p384.pem
        // and client-p384.key.pem.
        session.reset(new CRedfishLib(QString::fromLatin1(c.user), QString::fromLatin1(c.password), true,
            vektest::testPkiFile(base + QStringLiteral(".pem")), vektest::testPkiFile(base + QStringLiteral(".key.pem")),
            QString()));
        EXPECT_EQ(logInSteps(*sim), c.steps);
        int empty = 0;
        for (const QJsonObject &p : rest("POST"))
            empty += p.value("body").toString() == QLatin1String("{\"UserName\":\"\",\"Password\":\"\"}");
        EXPECT_EQ(empty, c.emptyPosts);
        EXPECT_EQ(call("rawget"), 0);
        EXPECT_TRUE(output.contains("vek"));
        session.reset();
        sim->stop();
    }
}

TEST_F(RestSession, ReloginAfterForgottenSessions)
{
    // Production: relogin posts a new session, and the next call goes through
    // with it without a further log-in.
    ASSERT_NO_FATAL_FAILURE(start(3));
    make("", "");
    ASSERT_TRUE(sim->act("forget_sessions"));
    // Logs in again straight away instead of waiting for a call to be turned down. The second POST
    // comes from here, and the unchanged count after the call shows that the new session is used.
    session->relogin();
    EXPECT_EQ(rest("POST").size(), 2);
    EXPECT_EQ(call("rawget"), 0);
    EXPECT_EQ(rest("POST").size(), 2);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("retCode of login is 0")), 2);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to login to Aro")), 0);
}

TEST_F(RestSession, NeitherPasswordNorSessionTokenReachALog)
{
    // A fixed token is given to the simulator, so the test knows which text to look for in the
    // logs.
    const char token[] = "5ec7e70ce5ec7e70ce5ec7e70ce5ec7e";
    // The variable belongs to the whole process, so its old value is kept and restored below.
    const QByteArray oldLevel = qgetenv("BRELDEBUGLEVEL");
    qputenv("BRELDEBUGLEVEL", "15");
    QTemporaryDir dir;
    const std::string debugLog = dir.filePath(QStringLiteral("debug.log")).toStdString();
    kivsrv::DebugLogOpen(nullptr, debugLog.c_str(), nullptr);
    ASSERT_NO_FATAL_FAILURE(start(4));
    QString error;
    ASSERT_TRUE(sim->act("security", {{"token", token}}, &error)) << error.toStdString();
    make("admin", "Xy9!pQ2w");
    EXPECT_EQ(call("rawget"), 0);
    ASSERT_TRUE(sim->act("forget_sessions"));
    EXPECT_EQ(call("rawget"), 0); // a second log-in on the way
    // The session is destroyed before the debug log is closed, so whatever it writes on its way
    // out is searched as well.
    session.reset();
    kivsrv::DebugLogClose();
    // A null value means that the variable was not set at all, so it is removed again and not left
    // behind as an empty one.
    if (oldLevel.isNull())
        qunsetenv("BRELDEBUGLEVEL");
    else
        qputenv("BRELDEBUGLEVEL", oldLevel);

    // The session carried the token, so its absence below means something.
    const QList<QJsonObject> gets = rest("GET");
    ASSERT_FALSE(gets.isEmpty());
    EXPECT_EQ(header(gets.last(), "X-Auth-Token"), QLatin1String(token));
    // The debug log lies in the temporary directory and is added by hand; the iterator then
    // collects every file below the directory of the normal log.
    QStringList files {QString::fromStdString(debugLog)};
    QDirIterator it(QFileInfo(CGlobal::s_logFile).absolutePath(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // These two checks guard against an empty search: the normal log must be among the files, and
    // the debug log must have content.
    EXPECT_TRUE(files.contains(QFileInfo(CGlobal::s_logFile).absoluteFilePath()));
    EXPECT_FALSE(vektest::readFile(files[0]).isEmpty());
    for (const QString &file : files) {
        const QByteArray text = vektest::readFile(file);
        // The token is made of hexadecimal digits, so it is also looked for in upper case, in
        // which a dump might print it.
        for (const QByteArray &secret : {QByteArray("Xy9!pQ2w"), QByteArray(token), QByteArray(token).toUpper()})
            EXPECT_FALSE(text.contains(secret)) << file.toStdString() << " holds " << secret.toStdString();
    }
}

} // namespace
