// The audit log writing the controller's health log through the client
// library, against the simulator.
#include "platform/controllerhealthlog.h"
#include "controllersim.h"
#include "fakelibclock.h"
#include "global/auditlog.h"
#include "global/cglobal.h"
#include "global/healthlogclient.h"

#include <QDir>
#include <QJsonArray>

namespace {

// Takes the place of the system log while a fixture test runs. Opening and closing do nothing, and
// every written text is appended to lines in call order, so a test can compare the complete
// output. The priority argument is dropped, so these tests say nothing about levels.
class QuietSyslog : public CSyslogWriter
{
public:
    void open(const char *, int, int) override {}
    void write(int, const QByteArray &text) override { lines << text; }
    void close() override {}
    QList<QByteArray> lines;
};

class AuditOnController : public vektest::ControllerSimTest
{
protected:
    void SetUp() override
    {
        // The simulator's own set-up runs first, because the health log client installed below
        // talks to it.
        ControllerSimTest::SetUp();
        // A fatal assertion returns only from the function that holds it, so a failed base set-up
        // would otherwise carry on into the steps below.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
        syslog = QSharedPointer<QuietSyslog>::create();
        CSyslogWriter::setInstance(syslog);
        // Comes before any test body runs, so each CAuditLog, being built in the body, already
        // finds this client in place.
        CControllerHealthLog::install();
    }
    // Clears the process-wide client and syslog writer and closes the logger before the simulator
    // goes down, so the next test does not inherit them.
    void TearDown() override
    {
        CHealthLogClient::setInstance({});
        CSyslogWriter::setInstance({});
        CGlobal::closeGlobalLogger();
        ControllerSimTest::TearDown();
    }

    // Picks the simulator's health log events of one name and keeps their order, which the tests
    // rely on when they index the result. The list is a snapshot: calls logged later need a fresh
    // query.
    QList<QJsonObject> healthlog(const QString &name)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : events(QStringLiteral("healthlog")))
            if (e.value(QStringLiteral("name")).toString() == name)
                out << e;
        return out;
    }

    // Shared with the installed writer, so a test can still read the captured lines through the
    // fixture.
    QSharedPointer<QuietSyslog> syslog;
};

} // namespace

TEST_F(AuditOnController, EventReachesTheHealthLog)
{
    CAuditLog audit;
    ASSERT_TRUE(audit.isReady());
    ASSERT_TRUE(audit.log(QStringLiteral("Service started"), 0, QString(), false, 3));

    const QList<QJsonObject> classes = healthlog(QStringLiteral("AllocateClass"));
    ASSERT_EQ(classes.size(), 1);
    EXPECT_EQ(classes[0].value("className").toString(), "VEK");
    const QList<QJsonObject> feeders = healthlog(QStringLiteral("RegisterFeeder"));
    ASSERT_EQ(feeders.size(), 1);
    EXPECT_EQ(feeders[0].value("feeder").toString(), "VEK");
    EXPECT_EQ(feeders[0].value("flags").toInt(), 0x2000000);
    EXPECT_EQ(feeders[0].value("recordSize").toInt(), 976);
    // The two numbers are compared with each other, not with a literal, which ties the feeder to
    // the class allocated just before it.
    EXPECT_EQ(feeders[0].value("classNumber").toInt(), classes[0].value("classNumber").toInt());

    const QList<QJsonObject> described = healthlog(QStringLiteral("Describe"));
    ASSERT_EQ(described.size(), 3); // the code, then its two event fields
    const QJsonObject code = described[0].value("descriptors").toArray().at(0).toObject();
    EXPECT_EQ(described[0].value("kind").toString(), "code");
    EXPECT_EQ(code.value("kind").toInt(), 0x84);
    EXPECT_EQ(code.value("code").toInt(), 2);
    EXPECT_EQ(code.value("name").toString(), "VEK Information Logs");
    EXPECT_EQ(described[1].value("kind").toString(), "field");
    EXPECT_EQ(described[1].value("descriptors").toArray().at(0).toObject().value("name").toString(),
              "Installation GUID");
    EXPECT_EQ(described[2].value("descriptors").toArray().at(0).toObject().value("name").toString(), "Event Data");
    EXPECT_EQ(described[2].value("descriptors").toArray().at(0).toObject().value("kind").toInt(), 0x8C);

    const QList<QJsonObject> codes = healthlog(QStringLiteral("SetFeederCode"));
    ASSERT_EQ(codes.size(), 1);
    // Code 2 has to agree in three places: the description above, this call and the record below.
    // Otherwise the record would not belong to the described "VEK Information Logs".
    EXPECT_EQ(codes[0].value("code").toInt(), 2);

    const QList<QJsonObject> records = healthlog(QStringLiteral("LogData"));
    ASSERT_EQ(records.size(), 1);
    const QJsonObject record = records[0].value("record").toObject();
    EXPECT_EQ(record.value("feeder").toString(), "VEK");
    EXPECT_EQ(record.value("code").toInt(), 2);
    // The texts follow the order of the described fields: the installation GUID first, then the
    // event data. Only the second is passed to log() by this test.
    EXPECT_EQ(record.value("texts").toArray(),
              (QJsonArray{"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "Service started"}));
}

TEST_F(AuditOnController, ForgottenFeedersAreRegisteredAgain)
{
    CAuditLog audit;
    ASSERT_TRUE(audit.isReady());
    ASSERT_TRUE(audit.log(QStringLiteral("first"), 0, QString(), false, 3));
    // The simulator drops its registrations while the audit object keeps its old handle, so the
    // next log() starts out with a stale one.
    act(QStringLiteral("healthlog_forget_feeders"));
    ASSERT_TRUE(audit.log(QStringLiteral("second"), 0, QString(), false, 3));

    // Recovery repeats the whole registration: a second class allocation as well as a second
    // feeder.
    EXPECT_EQ(healthlog(QStringLiteral("AllocateClass")).size(), 2);
    const QList<QJsonObject> feeders = healthlog(QStringLiteral("RegisterFeeder"));
    ASSERT_EQ(feeders.size(), 2);
    EXPECT_NE(feeders[0].value("handle").toInt(), feeders[1].value("handle").toInt());
    // The record under the forgotten handle is refused; the one after the new
    // registration lands.
    const QList<QJsonObject> records = healthlog(QStringLiteral("LogData"));
    // Two log() calls give three records: "first" accepted, "second" refused with 5, then "second"
    // sent again and accepted with 0. The caller sees only success.
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[1].value("result").toInt(), 5);
    EXPECT_EQ(records[2].value("result").toInt(), 0);
    EXPECT_EQ(records[2].value("handle").toInt(), feeders[1].value("handle").toInt());
    EXPECT_EQ(records[2].value("record").toObject().value("texts").toArray().at(1).toString(), "second");
}

TEST_F(AuditOnController, NoControllerLeavesSyslogOnly)
{
    vektest::FakeLibClock clock; // the channel's open retries pass at once
    // The simulator stops before the audit object is built, so there is no moment at which its
    // channel could have opened.
    sim.stop();
    CAuditLog audit;
    EXPECT_FALSE(audit.isReady());
    EXPECT_FALSE(audit.log(QStringLiteral("offline"), 0, QString(), false, 3));
    // The false result concerns the health log alone: the text still went to syslog. Comparing the
    // whole list also shows that it was written exactly once.
    EXPECT_EQ(syslog->lines, QList<QByteArray>{"offline"});
}
