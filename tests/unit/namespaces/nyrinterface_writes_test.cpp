// The one-member writes against the simulator's journal: what is sent, in
// which form, and when nothing is; the requestor decision, the operation time
// stamp, the reset to idle and the schedule status.
#include "namespaceroad.h"

#include <QRegularExpression>

#include <functional>

namespace {

using nstest::kBaselinePath;
using nstest::kInventoryPath;
using nstest::kRootPath;
using nstest::kSettingsPath;
using nstest::kTaskSettingsPath;
using nstest::kXeTaskSettingsPath;

// The values a reset aims for. Texts that already match are not sent again, so a reset from this
// state writes only the empty list. Note that UriBaseline is idle at "None", while
// UriBaselineVersion is idle at an empty text.
const QJsonObject kIdleSettings{{"RequestStatus", "Idle"},
                                {"MessageID", ""},
                                {"UriBaseline", "None"},
                                {"UriBaselineVersion", ""},
                                {"AdditionalMessageIDs", QJsonArray()},
                                {"Schedule", QJsonObject{{"ScheduleStatus", "Idle"}, {"DateTime", ""}}}};

class Writes : public nstest::NamespaceRoad
{
protected:
    void SetUp() override
    {
        // The base comes first, because the documents below are placed in the simulator it sets
        // up.
        nstest::NamespaceRoad::SetUp();
        placeAgent({{"OperationRequestor", "OS Administrator"}, {"Mode", "autostage"}}, kIdleSettings);
        place(kInventoryPath, {{"ComponentInventory", QJsonArray()}});
        place(kTaskSettingsPath, {{"TaskSettings", QJsonArray()}, {"Name", "tasks"}});
        // The second document is the product's task settings. Its name differs from the agent's
        // "tasks", so a write that reached the wrong one of the two would show.
        seedProduct({{"InstallState", QJsonObject{{"State", "Idle"}}}, {"InstallType", "FirmwareOnly"}},
                    {{"TaskSettings", QJsonArray()}, {"Name", "xe tasks"}});
    }
    // Failing writes of a path: every try of the adapter's next write.
    void failNextWrite(const QString &path)
    {
        // Three refusals use up one write with its repeats; the write after it goes through.
        // ResetToIdle relies on this: RequestStatus is seen three times and MessageID then
        // succeeds.
        act(QStringLiteral("write_fault"), {{"path", path}, {"count", 3}});
    }
    // Reads the simulator's document, not the interface's cache, so it shows what really arrived.
    // A missing member gives an empty text.
    QString root(const char *key) { return document(kRootPath).value(QLatin1String(key)).toString(); }
};

// One setter call and the single request it may cause. Each call must return 0, also where nothing
// is sent, so the return value alone does not tell whether a write was made.
struct SetterCase
{
    const char *name;
    std::function<int(CNYRInterface &, QString &)> call;
    const char *method; // nullptr: nothing is sent
    QString path;
    QJsonObject body;   // the request body; empty: not checked (whole records)
};

TEST_F(Writes, SetterTable)
{
    // A missing member reads as the getter's failure value: "", false, -3276890 or -65335.0.
    // Setting exactly that value looks unchanged and sends nothing, while Count set to 0 differs
    // from -3276890 and is sent. Records and lists are sent without such a comparison. The order
    // of rows matters, as the simulator keeps what earlier rows wrote: the first row needs "Idle",
    // which the second turns into "idle".
    const QList<SetterCase> cases = {
        {"text equal to the cache", [](CNYRInterface &n, QString &e) { return n.setString(SETTINGS_NAMESPACE, "RequestStatus", "Idle", e); },
         nullptr, {}, {}},
        {"text differing in case only",
         [](CNYRInterface &n, QString &e) { return n.setString(SETTINGS_NAMESPACE, "RequestStatus", "idle", e); }, "PATCH",
         kSettingsPath, {{"RequestStatus", "idle"}}},
        {"missing member, empty text", [](CNYRInterface &n, QString &e) { return n.setString(SETTINGS_NAMESPACE, "Absent", "", e); },
         nullptr, {}, {}},
        {"missing member, false", [](CNYRInterface &n, QString &e) { return n.setBool(SETTINGS_NAMESPACE, "Absent", false, e); },
         nullptr, {}, {}},
        {"missing member, the integer failure value",
         [](CNYRInterface &n, QString &e) { return n.setInt(SETTINGS_NAMESPACE, "Absent", -3276890, e); }, nullptr, {}, {}},
        {"missing member, the double failure value",
         [](CNYRInterface &n, QString &e) { return n.setNumber(SETTINGS_NAMESPACE, "Absent", -65335.0, e); }, nullptr, {}, {}},
        {"missing member, zero", [](CNYRInterface &n, QString &e) { return n.setInt(SETTINGS_NAMESPACE, "Count", 0, e); }, "PATCH",
         kSettingsPath, {{"Count", 0}}},
        {"boolean", [](CNYRInterface &n, QString &e) { return n.setBool(SETTINGS_NAMESPACE, "IgnoreWarnings", true, e); }, "PATCH",
         kSettingsPath, {{"IgnoreWarnings", true}}},
        {"double", [](CNYRInterface &n, QString &e) { return n.setNumber(SETTINGS_NAMESPACE, "Ratio", 2.5, e); }, "PATCH",
         kSettingsPath, {{"Ratio", 2.5}}},
        {"record equal to the cache is still sent",
         [](CNYRInterface &n, QString &e) {
             // The value comes from the cache and goes straight back, so it is equal by
             // construction and the PATCH shows that records are not compared.
             return n.setObject(SETTINGS_NAMESPACE, "Schedule", n.getObject(SETTINGS_NAMESPACE, "Schedule", e), e);
         },
         "PATCH", kSettingsPath, {{"Schedule", QJsonObject{{"ScheduleStatus", "Idle"}, {"DateTime", ""}}}}},
        {"empty list equal to the cache is still sent",
         [](CNYRInterface &n, QString &e) { return n.setObjectList(SETTINGS_NAMESPACE, "AdditionalMessageIDs", {}, e); }, "PATCH",
         kSettingsPath, {{"AdditionalMessageIDs", QJsonArray()}}},
        {"root namespace", [](CNYRInterface &n, QString &e) { return n.setString(VEK_NAMESPACE, "Mode", "ondemand", e); }, "PATCH",
         kRootPath, {{"Mode", "ondemand"}}},
        {"product baseline settings",
         [](CNYRInterface &n, QString &e) { return n.setString(SERVER_SETTINGS_NAMESPACE, "InstallType", "SoftwareOnly", e); }, "PATCH",
         kBaselinePath, {{"InstallType", "SoftwareOnly"}}},
        {"agent task settings",
         [](CNYRInterface &n, QString &e) { return n.setString(TASKSETTINGS_NAMESPACE, "Name", "renamed", e); }, "PATCH",
         kTaskSettingsPath, {{"Name", "renamed"}}},
        {"system inventory: the whole record",
         [](CNYRInterface &n, QString &e) { return n.setString(SYSTEM_INVENTORY_NAMESPACE, "Marker", "m", e); }, "PUT",
         kInventoryPath, {}},
        {"product task settings: the whole record",
         [](CNYRInterface &n, QString &e) { return n.setString(XE_TASKSETTINGS_NAMESPACE, "Name", "xe renamed", e); }, "PATCH",
         kXeTaskSettingsPath, {}},
        {"deploy results are not written",
         [](CNYRInterface &n, QString &e) { return n.setString(DEPLOY_RESULTS_NAMESPACE, "Any", "x", e); }, nullptr, {}, {}},
        {"unknown name", [](CNYRInterface &n, QString &e) { return n.setInt("settings", "Count", 5, e); }, nullptr, {}, {}},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row with an empty cache, so the reads below bring in the simulator's present
        // documents, including changes made by earlier rows.
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        QString etag;
        // The namespace is loaded first; only the write itself is counted.
        m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false);
        m_nyr->readNamespace(VEK_NAMESPACE, etag, false);
        m_nyr->readNamespace(SYSTEM_INVENTORY_NAMESPACE, etag, false);
        m_nyr->readNamespace(TASKSETTINGS_NAMESPACE, etag, false);
        m_nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false);
        m_nyr->readNamespace(XE_TASKSETTINGS_NAMESPACE, etag, false);
        // From here on the journal holds only what the setter does.
        mark();
        EXPECT_EQ(c.call(*m_nyr, etag), 0);
        if (!c.method) {
            EXPECT_EQ(writes(), 0);
            continue;
        }
        const QList<nstest::Sent> out = sent(QLatin1String(c.method), c.path);
        // Has to be an ASSERT, since first() below needs an entry. A failure ends the whole test,
        // so the remaining rows are not run.
        ASSERT_EQ(out.size(), 1);
        // The count above covers only the expected method and path; this one rules out a further
        // write to some other place.
        EXPECT_EQ(writes(), 1);
        if (!c.body.isEmpty()) {
            EXPECT_EQ(out.first().body, c.body);
        }
    }
}

// Covers the two namespaces whose bodies SetterTable leaves unchecked. Here the whole record
// travels, so the body must hold the new member and also the ones that were there before.
TEST_F(Writes, WholeRecordFormsCarryTheChangeAndTheRest)
{
    QString etag;
    mark();
    ASSERT_EQ(m_nyr->setString(SYSTEM_INVENTORY_NAMESPACE, "Marker", "m", etag), 0);
    ASSERT_EQ(m_nyr->setString(XE_TASKSETTINGS_NAMESPACE, "Name", "xe renamed", etag), 0);
    // value(0) gives a default entry when nothing was sent, so a missing request shows up as
    // failed checks and not as an access outside the list.
    const QJsonObject inventory = sent(QStringLiteral("PUT"), kInventoryPath).value(0).body;
    EXPECT_EQ(inventory.value("Marker").toString(), QStringLiteral("m"));
    EXPECT_TRUE(inventory.contains("ComponentInventory"));
    const QJsonObject tasks = sent(QStringLiteral("PATCH"), kXeTaskSettingsPath).value(0).body;
    EXPECT_EQ(tasks.value("Name").toString(), QStringLiteral("xe renamed"));
    EXPECT_TRUE(tasks.contains("TaskSettings"));
    // The agent's task-settings cache took its change too.
    ASSERT_EQ(m_nyr->setString(TASKSETTINGS_NAMESPACE, "Name", "renamed", etag), 0);
    bool ok = false;
    // Looks at the cached record itself, to show that the setter changes the cache besides sending
    // the member.
    EXPECT_EQ(m_nyr->getNamespaceRecord(TASKSETTINGS_NAMESPACE).getString("Name", &ok), QStringLiteral("renamed"));
}

TEST_F(Writes, FailedReadOrWriteKeepsTheRules)
{
    QString etag;
    // A namespace that cannot be read: its result, nothing written.
    act(QStringLiteral("rest_fault"),
        {{"kind", "status"}, {"status", 500}, {"count", 3}, {"match", QJsonObject{{"method", "GET"}, {"path", kSettingsPath}}}});
    mark();
    // The setter reads the namespace itself before it can compare. With that read failing there is
    // no value to compare with, and it returns the read's result.
    EXPECT_NE(m_nyr->setString(SETTINGS_NAMESPACE, "RequestStatus", "Staging", etag), 0);
    EXPECT_EQ(writes(), 0);
    // A failed write keeps the value in the cache: the same value again is
    // taken as unchanged.
    failNextWrite(kSettingsPath);
    // The read fault is spent by now, so this call gets past the read and fails at the write.
    EXPECT_NE(m_nyr->setString(SETTINGS_NAMESPACE, "RequestStatus", "Staging", etag), 0);
    mark();
    EXPECT_EQ(m_nyr->setString(SETTINGS_NAMESPACE, "RequestStatus", "Staging", etag), 0);
    EXPECT_EQ(writes(), 0);
    // The document still says "Idle", so the 0 of the repeated call came from the cached "Staging"
    // and does not mean that the value was stored.
    EXPECT_EQ(document(kSettingsPath).value("RequestStatus").toString(), QStringLiteral("Idle"));
}

TEST_F(Writes, OperationTimeIsWholeSecondsUtc)
{
    QString etag;
    // The stamp drops the fraction of a second, so it can lie before the true start. Starting at
    // 12:00:00.900 gives the stamp 12:00:00; with one second taken off, the bound is 11:59:59.900
    // and the check holds.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    ASSERT_EQ(m_nyr->setLastOperationTime(etag), 0);
    const QString stamp = root("LastOperationTime");
    // The pattern is anchored at both ends: a fraction of a second or an offset such as +00:00 in
    // place of Z fails it.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(stamp).hasMatch())
        << stamp.toStdString();
    const QDateTime when = QDateTime::fromString(stamp, Qt::ISODate);
    EXPECT_GE(when, before);
    EXPECT_LE(when, QDateTime::currentDateTimeUtc().addSecs(1));
    // The logged text must carry the very stamp that was sent, so the line is searched for with
    // the value read back from the simulator.
    EXPECT_GE(globaltest::countLogLines(LOG_INFO, QStringLiteral("Last Operation Time is set to ") + stamp), 1);
}

struct RequestorCase
{
    const char *name;
    // The requestor before the call. It matters for the uninitialized state, where only a request
    // made by the product leads to a reset.
    const char *requestor;
    QJsonObject product; // empty: the product's read fails
    const char *written; // the requestor afterwards
    bool resetToIdle;
};

TEST_F(Writes, RequestorTable)
{
    // Pending hands the role to the product whatever its flag, Staged only with queued updates on.
    // An unreadable product or a missing InstallState gives the administrator. Uninitialized gives
    // the administrator too, and resets Settings if the product was requestor before. The first
    // row starts from an odd spelling, which must be replaced and not kept.
    const QList<RequestorCase> cases = {
        {"product unreadable, the product was requestor", "kivCENDRA", {}, "OS Administrator", false},
        {"product unreadable, the administrator was requestor", "OS Administrator", {}, "OS Administrator", false},
        {"no InstallState", "OS Administrator", {{"InstallType", "FirmwareOnly"}}, "OS Administrator", false},
        {"pending, queued updates off", "OS Administrator",
         {{"InstallState", QJsonObject{{"State", "Pending"}}}, {"EnableAroQueuedUpdates", false}}, "KivCendra", false},
        {"staged, queued updates on", "OS Administrator",
         {{"InstallState", QJsonObject{{"State", "Staged"}}}, {"EnableAroQueuedUpdates", true}}, "KivCendra", false},
        {"staged, queued updates off", "OS Administrator", {{"InstallState", QJsonObject{{"State", "Staged"}}}},
         "OS Administrator", false},
        {"uninitialized after the product's request", "KivCendra", {{"InstallState", QJsonObject{{"State", "Uninitialized"}}}},
         "OS Administrator", true},
        {"uninitialized, the administrator's request", "OS Administrator",
         {{"InstallState", QJsonObject{{"State", "Uninitialized"}}}}, "OS Administrator", false},
    };
    for (const RequestorCase &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject settings = kIdleSettings;
        // Settings starts out busy, so a reset is visible in both members and a row without one
        // can prove that they were left alone.
        settings.insert("RequestStatus", "Staged");
        settings.insert("UriBaseline", "http://h/b.iso");
        placeAgent({{"OperationRequestor", c.requestor}}, settings);
        // SetUp has already seeded a product, so an unreadable one needs a fault. Its three
        // refusals are spent on this row's read and do not reach the next row.
        if (c.product.isEmpty())
            act(QStringLiteral("rest_fault"), {{"kind", "status"}, {"status", 500}, {"count", 3},
                                                {"match", QJsonObject{{"method", "GET"}, {"path", kBaselinePath}}}});
        else
            seedProduct(c.product);
        // Built after the documents are placed, so the decision cannot work from the requestor or
        // Settings of the row before.
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        QString etag;
        // 0 is expected in the rows with an unreadable product too: the failed read chooses the
        // administrator and is not passed on to the caller.
        EXPECT_EQ(m_nyr->updateOperationRequestor(etag), 0);
        EXPECT_EQ(root("OperationRequestor"), QLatin1String(c.written));
        const QJsonObject after = document(kSettingsPath);
        EXPECT_EQ(after.value("RequestStatus").toString(), c.resetToIdle ? QStringLiteral("Idle") : QStringLiteral("Staged"));
        EXPECT_EQ(after.value("UriBaseline").toString(), c.resetToIdle ? QStringLiteral("None") : QStringLiteral("http://h/b.iso"));
    }
}

TEST_F(Writes, RequestorFailureIsOnlyLoggedAndTheTimeStamped)
{
    seedProduct({{"InstallState", QJsonObject{{"State", "Pending"}}}});
    QString etag;
    // The root is loaded up front, so the call under test has the current requestor at hand and
    // the fault is met by its write.
    ASSERT_EQ(m_nyr->readNamespace(VEK_NAMESPACE, etag, false), 0);
    // The requestor and the time stamp both go to this path. The three refusals end with the
    // requestor's write, so the time stamp that follows gets through.
    failNextWrite(kRootPath);
    const int failed = globaltest::countLogLines(LOG_ERROR, QStringLiteral("Failed to set the operation requestor"));
    EXPECT_EQ(m_nyr->setOperationRequestor(false, true, etag), 0);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Failed to set the operation requestor")), failed + 1);
    // The refused value never reached the document, yet the call returned 0; only the log tells
    // the caller of the failure.
    EXPECT_EQ(root("OperationRequestor"), QStringLiteral("OS Administrator"));
    EXPECT_FALSE(root("LastOperationTime").isEmpty());
}

TEST_F(Writes, RequestorWithTaskQueueReadAnswersTheRead)
{
    seedQueue({QJsonObject{{"State", "Pending"}}});
    QString etag;
    mark();
    // With the queue read asked for, the answer is that read's result. Neither the requestor nor
    // the operation time is written, which the zero count below shows.
    EXPECT_EQ(m_nyr->setOperationRequestor(true, false, etag), 0);
    EXPECT_EQ(sent(QStringLiteral("GET"), nstest::kQueuePath).size(), 1);
    EXPECT_EQ(writes(), 0);
}

TEST_F(Writes, ResetToIdle)
{
    QString etag;
    ASSERT_EQ(m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false), 0);
    mark();
    EXPECT_EQ(m_nyr->resetSettingsToIdle(etag), 0);
    // No path is given, so a PATCH to any other document would be counted too.
    const QList<nstest::Sent> idle = sent(QStringLiteral("PATCH"));
    ASSERT_EQ(idle.size(), 1);
    EXPECT_EQ(idle.first().body, QJsonObject({{"AdditionalMessageIDs", QJsonArray()}}));

    // A busy Settings with its first write refused: that write's code is
    // the answer, and every later write is still made, in order.
    QJsonObject busy = kIdleSettings;
    busy.insert("RequestStatus", "Staged");
    busy.insert("MessageID", "Success");
    busy.insert("UriBaseline", "http://h/b.iso");
    busy.insert("UriBaselineVersion", "1.0");
    placeSettings(busy);
    // Without this the cached idle values would still be compared, and the busy texts just placed
    // would be taken as already reset.
    m_nyr->invalidateNamespace(SETTINGS_NAMESPACE);
    ASSERT_EQ(m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false), 0);
    failNextWrite(kSettingsPath);
    mark();
    EXPECT_NE(m_nyr->resetSettingsToIdle(etag), 0);
    QStringList members;
    // Refused tries are in the journal as well. Joining the keys means that a body with two
    // members would appear as "A,B" and break the comparison, so this also checks that each
    // request carries one member.
    for (const nstest::Sent &s : sent(QStringLiteral("PATCH"), kSettingsPath))
        members << s.body.keys().join(QLatin1Char(','));
    EXPECT_EQ(members, QStringList({"RequestStatus", "RequestStatus", "RequestStatus", "MessageID", "AdditionalMessageIDs",
                                    "UriBaseline", "UriBaselineVersion"}));
    const QJsonObject after = document(kSettingsPath);
    // The refused member stays "Staged" while the later ones are reset, so after a non-zero result
    // Settings can be partly idle.
    EXPECT_EQ(after.value("RequestStatus").toString(), QStringLiteral("Staged"));
    EXPECT_EQ(after.value("UriBaseline").toString(), QStringLiteral("None"));
    EXPECT_EQ(after.value("UriBaselineVersion").toString(), QString());
}

TEST_F(Writes, ScheduleStatus)
{
    struct Case
    {
        int state;
        const char *text;
    };
    // Different codes can share a text: 2 and 6 are both "Waiting", 1 and 9 both "Idle". The text
    // cannot be turned back into the code, which is why getScheduleState is checked for the number
    // itself.
    const QList<Case> cases = {{1, "Idle"}, {2, "Waiting"}, {3, "Missed"}, {6, "Waiting"},
                               {7, "In Progress"}, {8, "Completed"}, {9, "Idle"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        QString etag;
        EXPECT_EQ(m_nyr->setScheduleStatus(c.state, etag), 0);
        EXPECT_EQ(m_nyr->getScheduleState(), c.state);
        // DateTime is checked along with the status, because the status lies inside a record and
        // changing it must leave its neighbour empty as before.
        const QJsonObject schedule = document(kSettingsPath).value("Schedule").toObject();
        EXPECT_EQ(schedule.value("ScheduleStatus").toString(), QLatin1String(c.text));
        EXPECT_EQ(schedule.value("DateTime").toString(), QString());
    }
    // Without a Schedule record: 1, nothing sent, the code kept.
    QJsonObject noSchedule = kIdleSettings;
    noSchedule.remove("Schedule");
    placeSettings(noSchedule);
    // Drops the copy that still holds a Schedule from the rows above.
    m_nyr->invalidateNamespace(SETTINGS_NAMESPACE);
    QString etag;
    ASSERT_EQ(m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false), 0);
    mark();
    EXPECT_EQ(m_nyr->setScheduleStatus(3, etag), 1);
    EXPECT_EQ(writes(), 0);
    // The last row left 9, so reading 3 shows that the code is stored even when the status cannot
    // be written.
    EXPECT_EQ(m_nyr->getScheduleState(), 3);
}

TEST_F(Writes, ClearInventoryAndReads)
{
    EXPECT_EQ(m_nyr->clearSystemInventory(), 0);
    // Clearing takes the member out of the document; it does not leave an empty list behind.
    EXPECT_FALSE(document(kInventoryPath).contains("ComponentInventory"));
    QString mode;
    EXPECT_EQ(m_nyr->getOperationMode(mode), 0);
    // The root's own Mode is "autostage" from SetUp, so the answer is not simply that text handed
    // through.
    EXPECT_EQ(mode, QStringLiteral("Online"));
    // Both type members are present and differ, so the result shows which one is used:
    // "@odata.type", not "Type".
    placeRoot({{"@odata.type", "#VEK.v3_0_0.VEK"}, {"Type", "VEK.3.0.0"}});
    // Earlier calls may have cached the root from SetUp, which has no type member; the new
    // document is seen only after a fresh read.
    m_nyr->invalidateNamespace(VEK_NAMESPACE);
    QString type;
    QString etag;
    EXPECT_EQ(m_nyr->getRootNamespaceType(type, etag), 0);
    EXPECT_EQ(type, QStringLiteral("#VEK.v3_0_0.VEK"));
}

} // namespace
