// The management product's request followed into the agent's Settings, its
// install schedule and the task settings, against the simulator: the members
// each synchronisation sends, in order, and what the documents hold after.
#include "namespaceroad.h"

#include <QDateTime>

namespace {

using nstest::kSettingsPath;

// The simulated controller's time. The schedule table below computes its dates from the same
// constant, so "past" and "future" do not depend on the real clock.
const QString kNow = QStringLiteral("2026-06-01T12:00:00Z");

// The agent's Settings before a request arrives. The tables insert their own members over these,
// and a value that still equals the one here shows that a synchronisation left it alone.
QJsonObject idleSettings()
{
    return QJsonObject{{"RequestStatus", "Idle"},
                       {"MessageID", ""},
                       {"UriBaseline", "None"},
                       {"UriBaselineVersion", ""},
                       {"IgnoreWarnings", false},
                       {"EnableAroQueuedUpdates", false},
                       {"OperationMode", "Online"},
                       {"InstallOrStageOccurredViaMode", ""},
                       {"AdditionalMessageIDs", QJsonArray()},
                       {"Schedule", QJsonObject{{"ScheduleStatus", "Idle"}}}};
}

QJsonObject message(const QString &id)
{
    return QJsonObject{{"MessageID", id}};
}

// Asks CGlobal for the full message id of a code, so the tables need not spell out its text.
QString fullId(int code)
{
    QString out;
    CGlobal::fullMessageId(code, out);
    return out;
}

// The product's baseline settings with a request in `state`.
QJsonObject product(const char *state, const QJsonObject &extra = QJsonObject(),
                    const QJsonObject &installExtra = QJsonObject())
{
    // `extra` goes to the top level and `installExtra` into InstallState; both may replace the
    // defaults. The default schedule lies one hour before kNow, so it is already due.
    QJsonObject install{{"State", state},
                        {"MessageID", "ProductMessage"},
                        {"AdditionalMessageIDs", QJsonArray{message("PRODUCT.1.0.First")}}};
    for (auto it = installExtra.begin(); it != installExtra.end(); ++it)
        install.insert(it.key(), it.value());
    QJsonObject doc{{"InstallState", install},
                    {"InstallType", "FirmwareOnly"},
                    {"EnableAroQueuedUpdates", false},
                    {"BaselineUri", "http://h/b.iso"},
                    {"InstallSchedule", QJsonObject{{"DateTime", "2026-06-01T11:00:00Z"}, {"ScheduleOptions", "StageImmediately"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        doc.insert(it.key(), it.value());
    return doc;
}

// A test places the agent's Settings, seeds the product, calls readProduct() and then the
// synchronisation, and compares the PATCHes sent with the document left behind. The agent's
// requestor is the administrator at the start, and the product's requests are followed all the
// same.
class Sync : public nstest::NamespaceRoad
{
protected:
    void SetUp() override
    {
        nstest::NamespaceRoad::SetUp();
        act(QStringLiteral("managers"), {{"datetime", kNow}});
        placeAgent({{"OperationRequestor", "OS Administrator"}, {"IsSelfUpdate", false}}, idleSettings());
    }
    // A fresh interface (offline or not) that has read the product's settings.
    void readProduct(bool offline = false)
    {
        // Must come after the documents have been placed: syncFromXe() works on what the interface
        // has read, and a new interface has nothing cached from an earlier case. The mark at the
        // end hides these reads.
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), offline, false);
        QString etag;
        ASSERT_EQ(m_nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false), 0);
        ASSERT_EQ(m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false), 0);
        mark();
    }
    // The members of every PATCH into Settings since the mark, in order.
    QStringList settingsPatches()
    {
        // One text per PATCH, with its members joined by commas. A list of single names therefore
        // also proves that the members were sent one by one and not together.
        QStringList out;
        for (const nstest::Sent &s : sent(QStringLiteral("PATCH"), kSettingsPath))
            out << s.body.keys().join(QLatin1Char(','));
        return out;
    }
    QJsonObject settingsNow() { return document(kSettingsPath); }
};

// One row of the table. `agent` is laid over idleSettings(), `patches` is the complete sequence
// expected, while `after` names just the members worth checking.
struct FollowCase
{
    const char *name;
    QJsonObject product;
    QJsonObject agent; // members over the idle Settings
    bool follow;
    bool offline;
    QStringList patches; // members sent, in order
    QJsonObject after;   // members of Settings afterwards
};

TEST_F(Sync, FollowTable)
{
    // What is left when the request itself is not taken over: the schedule is synchronised
    // regardless, its status first and then the whole object.
    const QStringList scheduleOnly{"Schedule", "Schedule"};
    // UriBaseline is sent when it changes, so an agent already at "None" gets no PATCH for an
    // empty address. StageFailed has one Schedule PATCH instead of two because it keeps the
    // previous schedule status. An offline interface also sends WaitTimeInSeconds, as 0 if the
    // product names none, and OperationMode when the install type is an offline one.
    const QList<FollowCase> cases = {
        {"new request with a baseline address", product("Pending"), {}, false, false,
         {"RequestStatus", "IgnoreWarnings", "UriBaseline", "AdditionalMessageIDs", "InstallationOptions", "Schedule",
          "Schedule"},
         {{"RequestStatus", "Pending"}, {"UriBaseline", "http://h/b.iso"}, {"MessageID", ""}, {"IgnoreWarnings", true},
          {"AdditionalMessageIDs", QJsonArray{message("PRODUCT.1.0.First")}}, {"OperationMode", "Online"}}},
        {"empty baseline address", product("Pending", {{"BaselineUri", ""}}), {}, false, false,
         {"RequestStatus", "IgnoreWarnings", "AdditionalMessageIDs", "InstallationOptions", "Schedule", "Schedule"},
         {{"RequestStatus", "Pending"}, {"UriBaseline", "None"}}},
        {"baseline address null", product("Pending", {{"BaselineUri", "NULL"}}), {{"UriBaseline", "http://old/a.iso"}}, false,
         false, {"RequestStatus", "IgnoreWarnings", "UriBaseline", "AdditionalMessageIDs", "InstallationOptions", "Schedule", "Schedule"},
         {{"UriBaseline", "None"}}},
        {"queued-update flag copied", product("Pending", {{"EnableAroQueuedUpdates", true}}), {}, false, false,
         {"EnableAroQueuedUpdates", "RequestStatus", "IgnoreWarnings", "UriBaseline", "AdditionalMessageIDs",
          "InstallationOptions", "Schedule", "Schedule"},
         {{"EnableAroQueuedUpdates", true}}},
        {"same state in another case, following", product("Pending"), {{"RequestStatus", "pending"}}, true, false, scheduleOnly,
         {{"RequestStatus", "pending"}, {"UriBaseline", "None"}}},
        {"following a new request", product("Pending"), {{"UriBaseline", "http://old/a.iso"}}, true, false,
         {"RequestStatus", "IgnoreWarnings", "UriBaseline", "MessageID", "AdditionalMessageIDs", "InstallationOptions",
          "Schedule", "Schedule"},
         {{"RequestStatus", "Pending"}, {"UriBaseline", "None"}, {"MessageID", "ProductMessage"},
          {"AdditionalMessageIDs", QJsonArray{message("PRODUCT.1.0.First")}}}},
        {"product failed the stage, following", product("StageFailed"), {{"RequestStatus", "Staging"}}, true, false,
         {"RequestStatus", "IgnoreWarnings", "MessageID", "AdditionalMessageIDs", "InstallationOptions", "Schedule"},
         {{"RequestStatus", "StageFailed"}}},
        {"product failed the stage, not following", product("StageFailed"), {{"RequestStatus", "Staging"}}, false, false,
         {"Schedule"}, {{"RequestStatus", "Staging"}}},
        {"idle product, following", product("Idle"), {}, true, false, scheduleOnly, {{"RequestStatus", "Idle"}}},
        {"uninitialized product", product("Uninitialized"), {}, false, false, scheduleOnly, {{"RequestStatus", "Idle"}}},
        {"offline request, online agent", product("Pending", {{"InstallType", "FirmwareOnlyOffline"}}), {}, false, false,
         {"Schedule", "Schedule"}, {{"RequestStatus", "Idle"}, {"OperationMode", "Online"}}},
        {"offline request, offline agent", product("Pending", {{"InstallType", "FirmwareOnlyOffline"}, {"WaitTimeInSeconds", 30}}),
         {}, false, true,
         {"RequestStatus", "IgnoreWarnings", "UriBaseline", "AdditionalMessageIDs", "InstallationOptions", "WaitTimeInSeconds",
          "OperationMode", "Schedule", "Schedule"},
         {{"RequestStatus", "Pending"}, {"OperationMode", "Offline"}, {"WaitTimeInSeconds", 30}}},
        {"offline agent, no wait time", product("Pending"), {{"WaitTimeInSeconds", 10}}, false, true,
         {"RequestStatus", "IgnoreWarnings", "UriBaseline", "AdditionalMessageIDs", "InstallationOptions", "WaitTimeInSeconds",
          "Schedule", "Schedule"},
         {{"WaitTimeInSeconds", 0}}},
        {"no queued-update flag on a Redfish controller", [] {
             // product() sets the flag by default, so it has to be removed to get a document
             // without it. On a Redfish controller a missing flag means that the request is not
             // followed, although it is Pending.
             QJsonObject p = product("Pending");
             p.remove("EnableAroQueuedUpdates");
             return p;
         }(),
         {}, false, false, scheduleOnly, {{"RequestStatus", "Idle"}}},
        {"permission copied last", product("Pending", {}, {{"UpdateSubOperationAllowed", "Allow"}}), {{"RequestStatus", "Pending"}},
         true, false, {"Schedule", "Schedule", "UpdateSubOperationAllowed"}, {{"UpdateSubOperationAllowed", "Allow"}}},
    };
    for (const FollowCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so a value from the previous row cannot remain.
        QJsonObject agent = idleSettings();
        for (auto it = c.agent.begin(); it != c.agent.end(); ++it)
            agent.insert(it.key(), it.value());
        placeSettings(agent);
        seedProduct(c.product);
        readProduct(c.offline);
        QString etag;
        EXPECT_EQ(m_nyr->syncFromXe(etag, c.follow), 0);
        // The whole sequence is compared, so a PATCH too many or in another place fails the row.
        EXPECT_EQ(settingsPatches(), c.patches);
        const QJsonObject after = settingsNow();
        // Read back from the simulator. A row about one member names just that one; the rest of
        // the document is not looked at.
        for (auto it = c.after.begin(); it != c.after.end(); ++it)
            EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    }
}

// The outcomes of FollowTable that look the same from outside, a request not taken over, are told
// apart here by their log line, each with its own level. "PENDING" against "Pending" counts as the
// same state.
TEST_F(Sync, LogLinesOfTheGates)
{
    struct Case
    {
        const char *name;
        QJsonObject product;
        const char *agentState;
        bool follow;
        int level;
        QString text;
    };
    const QList<Case> cases = {
        {"same states", product("Pending"), "PENDING", true, LOG_INFO,
         "Not syncing the values from XE, as the State in VEK Settings and XE namespace are same."},
        {"offline request", product("Pending", {{"InstallType", "FirmwareOnlyOffline"}}), "Idle", false, LOG_ERROR,
         "Not syncing the values from XE, as Environment is Online but the request is Offline"},
        {"not followed", product("StageFailed"), "Staging", false, LOG_WARN,
         "Could not sync the values as OS Settings State is: StageFailed"},
        {"followed", product("Pending"), "Idle", false, LOG_INFO, "Successfully set the requestStatus in VEK settings to Pending"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject agent = idleSettings();
        agent.insert("RequestStatus", c.agentState);
        placeSettings(agent);
        seedProduct(c.product);
        readProduct();
        // Counted per row before the call; the line must then appear exactly once more.
        const int before = globaltest::countLogLines(c.level, c.text);
        QString etag;
        m_nyr->syncFromXe(etag, c.follow);
        EXPECT_EQ(globaltest::countLogLines(c.level, c.text), before + 1);
    }
}

TEST_F(Sync, RefusedBaselineAddressIsNotFollowed)
{
    // The address would become the agent's own baseline: one the
    // administrator could not set is refused, and nothing of the request is
    // taken over; the schedule is still synchronised.
    const QStringList addresses{"ftp://h/b.iso", "https://u:pw@h/b.txt"};
    for (const QString &address : addresses) {
        SCOPED_TRACE(address.toStdString());
        placeSettings(idleSettings());
        seedProduct(product("Pending", {{"BaselineUri", address}}));
        readProduct();
        const int refused = globaltest::countLogLines(LOG_ERROR, QStringLiteral("is not supported"));
        QString etag;
        EXPECT_EQ(m_nyr->syncFromXe(etag, false), 0);
        // RequestStatus is missing from the list, so the address is checked before the first
        // member of the request is sent, and no half of a request is left in the Settings.
        EXPECT_EQ(settingsPatches(), QStringList({"Schedule", "Schedule"}));
        const QJsonObject after = settingsNow();
        EXPECT_EQ(after.value("RequestStatus").toString(), QStringLiteral("Idle"));
        EXPECT_EQ(after.value("UriBaseline").toString(), QStringLiteral("None"));
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("is not supported")), refused + 1);
    }
    // Looks through the log of the whole test after both addresses. The password is searched for
    // with the character before it and the one after it, so a partly cut address would be found as
    // well.
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("pw@")));
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral(":pw")));
}

// Both ways of having no usable product state give 1, unlike a request that is merely not
// followed, which gives 0. Here not even the schedule is sent.
TEST_F(Sync, NothingWithoutValidProductSettings)
{
    // Never read (or read without success): 1 and no write at all.
    seedProduct(product("Pending"));
    QString etag;
    mark();
    // The product's document has been seeded, but this interface has not read it, and the
    // synchronisation does not fetch it by itself.
    EXPECT_EQ(m_nyr->syncFromXe(etag, false), 1);
    EXPECT_EQ(writes(), 0);
    // Read, but without an InstallState.
    seedProduct({{"InstallType", "FirmwareOnly"}});
    readProduct();
    const int warned = globaltest::countLogLines(LOG_WARN, QStringLiteral("Could not get Install state from XE namespace"));
    EXPECT_EQ(m_nyr->syncFromXe(etag, false), 1);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(globaltest::countLogLines(LOG_WARN, QStringLiteral("Could not get Install state from XE namespace")), warned + 1);
}

// The status travels alone in the first PATCH and again inside the complete object of the second.
TEST_F(Sync, ScheduleSentFirstWithItsStatusThenWhole)
{
    seedProduct(product("Pending", {{"InstallSchedule", QJsonObject{{"DateTime", "2026-06-02T01:00:00Z"},
                                                                    {"ScheduleOptions", "StageAlongWithDeploy"}}}}));
    readProduct();
    QString etag;
    ASSERT_EQ(m_nyr->syncFromXe(etag, false), 0);
    // Keeps the PATCHes that carry a Schedule, in the order sent; those of the other members are
    // covered by FollowTable.
    const QList<nstest::Sent> schedules = [&] {
        QList<nstest::Sent> out;
        for (const nstest::Sent &s : sent(QStringLiteral("PATCH"), kSettingsPath))
            if (s.body.contains("Schedule"))
                out << s;
        return out;
    }();
    ASSERT_EQ(schedules.size(), 2);
    EXPECT_EQ(schedules[0].body.value("Schedule").toObject(), QJsonObject({{"ScheduleStatus", "Waiting"}}));
    // ScheduleType, Recurrence and ScheduledDelayedDateTime are not in the product's document and
    // are filled with "", 1 and "".
    EXPECT_EQ(schedules[1].body.value("Schedule").toObject(),
              QJsonObject({{"DateTime", "2026-06-02T01:00:00Z"},
                           {"ScheduleOptions", "StageAlongWithDeploy"},
                           {"ScheduleType", ""},
                           {"Recurrence", 1},
                           {"ScheduledDelayedDateTime", ""},
                           {"ScheduleStatus", "Waiting"}}));
    // Pending with StageAlongWithDeploy is state 4, whose text is the "Waiting" sent above.
    EXPECT_EQ(m_nyr->getScheduleState(), 4);
}

// Without a DateTime there is no schedule, even for a Pending request: the state is 1 and the
// product's ScheduleOptions are dropped as well, so "StageImmediately" ends up as the empty text.
TEST_F(Sync, ScheduleWithoutDateTimeIsIdle)
{
    seedProduct(product("Pending", {{"InstallSchedule", QJsonObject{{"ScheduleOptions", "StageImmediately"}}}}));
    readProduct();
    QString etag;
    ASSERT_EQ(m_nyr->syncFromXe(etag, false), 0);
    EXPECT_EQ(m_nyr->getScheduleState(), 1);
    EXPECT_EQ(settingsNow().value("Schedule").toObject(),
              QJsonObject({{"DateTime", ""},
                           {"ScheduleOptions", ""},
                           {"ScheduleType", ""},
                           {"Recurrence", 1},
                           {"ScheduledDelayedDateTime", ""},
                           {"ScheduleStatus", "Idle"}}));
}

// One row of the schedule table: the product's state, how it was reached, its schedule and its
// message ids, and the schedule state that must follow.
struct ScheduleCase
{
    const char *name;
    const char *state;
    const char *via;
    const char *options;
    // Positive values lie in the past, negative ones in the future.
    int secondsAgo; // scheduled time before the controller's time
    QStringList ids;
    bool selfUpdate;
    int code; // 0: the previous code stays
};

// syncSchedule() is called directly with a document built in memory, so each row isolates the
// choice of the schedule state. The state of the request is looked at first; mode, options,
// message ids and the self-update flag then refine it.
TEST_F(Sync, ScheduleStateTable)
{
    // The two message ids that change the result. They are found at any place in the list and in
    // any case of letters: the "scheduled, missed" row puts the lowered id second.
    const QString missed = fullId(64);
    const QString retry = fullId(71);
    // For an auto-staged request with a retry at deploy time the clock decides: 30 seconds after
    // the scheduled time the state is still 6, after 90 seconds it is 7, and a time ten minutes
    // ahead gives 6. StagedInOnDemandMode is treated like an empty mode and gives 4 with
    // StageAlongWithDeploy, where StagedInAutoMode gives 7.
    const QList<ScheduleCase> cases = {
        {"pending, along with deploy", "Pending", "", "StageAlongWithDeploy", 0, {}, false, 4},
        {"pending", "Pending", "", "StageImmediately", 0, {}, false, 2},
        {"auto-staged, along with deploy", "Staged", "StagedInAutoMode", "stagealongwithdeploy", 0, {}, false, 7},
        {"auto-staged, retry, 30 s past", "Staged", "StagedInAutoMode", "StageImmediatelyAndRetryAtDeployTime", 30, {}, false, 6},
        {"auto-staged, retry, 90 s past", "Staged", "StagedInAutoMode", "StageImmediatelyAndRetryAtDeployTime", 90, {}, false, 7},
        {"auto-staging, retry, in the future", "Staging", "StagedInAutoMode", "StageImmediatelyAndRetryAtDeployTime", -600, {},
         false, 6},
        {"staged by hand, along with deploy", "Staged", "StagedInOnDemandMode", "StageAlongWithDeploy", 0, {}, false, 4},
        {"staged by hand", "Staging", "", "StageImmediately", 0, {}, false, 6},
        {"auto stage failed, immediately", "StageFailed", "StagedInAutoMode", "StageImmediately", 0, {}, false, 3},
        {"auto stage failed", "StageFailed", "StagedInAutoMode", "StageAlongWithDeploy", 0, {}, false, 8},
        {"stage failed by hand", "StageFailed", "", "StageImmediately", 0, {}, false, 0},
        {"scheduled, missed", "Scheduled", "", "", 0, {"x", missed.toLower()}, false, 3},
        {"scheduled, retry", "Scheduled", "", "", 0, {retry}, false, 5},
        {"scheduled", "Scheduled", "", "", 0, {}, false, 6},
        {"installing in auto mode", "Installing", "DeployedInAutoMode", "", 0, {}, false, 7},
        {"installing a self-update", "Installing", "", "", 0, {}, true, 7},
        {"installing by hand", "Installing", "", "", 0, {}, false, 0},
        {"activated in auto mode", "Activated", "DeployedInAutoMode", "", 0, {missed}, false, 8},
        {"install failed, missed", "InstallFailed", "", "", 0, {missed}, false, 3},
        {"pending reboot, retry", "InstalledPendingReboot", "", "", 0, {retry}, false, 5},
        {"activating, along with deploy", "Activating", "", "StageAlongWithDeploy", 0, {}, false, 4},
        {"activate failed", "ActivateFailed", "", "", 0, {}, false, 6},
        {"schedule failed", "ScheduleFailed", "", "", 0, {}, false, 3},
        {"idle", "Idle", "", "StageAlongWithDeploy", 0, {}, false, 1},
        {"empty state", "", "", "", 0, {}, false, 1},
    };
    const QDateTime now = QDateTime::fromString(kNow, Qt::ISODate);
    for (const ScheduleCase &c : cases) {
        SCOPED_TRACE(c.name);
        placeRoot({{"OperationRequestor", "OS Administrator"}, {"IsSelfUpdate", c.selfUpdate}});
        // A new interface per row, created after the root document, so the self-update flag of an
        // earlier row cannot remain cached.
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        QString etag;
        // Set before the call so that rows with code 0 can show that the state is left alone: they
        // expect 5 afterwards.
        const int previous = 5;
        m_nyr->setScheduleStatus(previous, etag);

        CHIntent baseline;
        HSharedPtr install(new CHIntent());
        install->setString("State", c.state);
        install->setString("InstallOrStageOccurredViaMode", c.via);
        HIntentList ids;
        for (const QString &id : c.ids) {
            HSharedPtr m(new CHIntent());
            m->setString("MessageID", id);
            ids << m;
        }
        install->setHIntentList("AdditionalMessageIDs", ids);
        baseline.setHIntent("InstallState", install);
        HSharedPtr when(new CHIntent());
        // A value of 90 gives 11:58:30, -600 gives 12:10:00, both on the day of kNow and in UTC.
        when->setString("DateTime", now.addSecs(-c.secondsAgo).toString(Qt::ISODate));
        when->setString("ScheduleOptions", c.options);
        baseline.setHIntent("InstallSchedule", when);

        // Starts empty and is filled by syncSchedule(); the checks below read what it put there.
        HSharedPtr schedule(new CHIntent());
        m_nyr->syncSchedule(QLatin1String(c.state), baseline, schedule, etag);
        const int expected = c.code == 0 ? previous : c.code;
        EXPECT_EQ(m_nyr->getScheduleState(), expected);
        bool ok = false;
        // The status text must match the state even in the rows where the state was not changed.
        EXPECT_EQ(schedule->getString("ScheduleStatus", &ok), m_nyr->getScheduleStatusText());
        // The options are copied as written: "stagealongwithdeploy" is recognised but not
        // respelled.
        EXPECT_EQ(schedule->getString("ScheduleOptions", &ok), QLatin1String(c.options));
        EXPECT_EQ(schedule->getInt("Recurrence", &ok), 1);
    }
}

// The index has to name an existing entry, but it does not select what is sent: index 2 of three
// sends the whole list. Without a list, or with an index of -1 or 3, nothing is sent, an error
// line is logged and the answer is still 0.
TEST_F(Sync, TaskSettingsCopiedToTheProduct)
{
    const QJsonArray three{QJsonObject{{"TaskName", "a"}}, QJsonObject{{"TaskName", "b"}}, QJsonObject{{"TaskName", "c"}}};
    struct Case
    {
        const char *name;
        QJsonObject agent;
        int index;
        bool sent;
    };
    const QList<Case> cases = {
        {"no list", QJsonObject{{"Name", "tasks"}}, 0, false},
        {"empty list", QJsonObject{{"TaskSettings", QJsonArray()}}, 0, false},
        {"index past the end", QJsonObject{{"TaskSettings", three}}, 3, false},
        {"negative index", QJsonObject{{"TaskSettings", three}}, -1, false},
        {"last entry", QJsonObject{{"TaskSettings", three}}, 2, true},
    };
    // The product's document holds no task list, so the agent's own is not
    // replaced by the product's on its first read.
    seedProduct(product("Idle"), {{"Name", "xe"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        place(nstest::kTaskSettingsPath, c.agent);
        // A new interface has to read the agent's task list just placed, not that of the row
        // before.
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        mark();
        const int nothing = globaltest::countLogLines(LOG_ERROR, QStringLiteral("Nothing to sync"));
        EXPECT_EQ(m_nyr->syncTaskSettings(c.index), 0);
        const QList<nstest::Sent> out = sent(QStringLiteral("PATCH"), nstest::kXeTaskSettingsPath);
        EXPECT_EQ(out.size(), c.sent ? 1 : 0);
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Nothing to sync")), nothing + (c.sent ? 0 : 1));
        if (c.sent) {
            EXPECT_EQ(out.first().body.value("TaskSettings").toArray(), three);
            // The agent's document in this row has no Name, so "xe" comes from the product's own
            // document: its other members are kept and TaskSettings is put in.
            EXPECT_EQ(out.first().body.value("Name").toString(), QStringLiteral("xe"));
        }
    }
}

// A controller of the older generation: no queued-update flag is copied, and
// a request is followed only when the product names an install type.
class SyncLegacyController : public Sync
{
protected:
    void SetUp() override
    {
        // Cleared before the base SetUp runs, so that all it prepares is already for the older
        // controller. The root document at the legacy address is placed afterwards.
        m_redfish = false;
        Sync::SetUp();
        place(kLegacyRoot, vektest::agentRootDocument({{"IsSelfUpdate", false}}));
    }
    const QString kLegacyRoot = QStringLiteral("/rest/v1/systems/1/kivvek");
    const QString kLegacySettings = QStringLiteral("/rest/v1/systems/1/kivvek/settings");
};

// The install type takes the part that the queued-update flag has on a Redfish controller: without
// it a Pending request is not taken over, and the answer is 0 all the same.
TEST_F(SyncLegacyController, FollowedOnlyWithAnInstallType)
{
    struct Case
    {
        const char *name;
        bool installType;
        const char *after;
    };
    const QList<Case> cases = {{"install type named", true, "Pending"}, {"no install type", false, "Idle"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        place(kLegacySettings, vektest::agentSettingsDocument(idleSettings()));
        // The product sets the flag to true here, so the check for false at the end shows that it
        // was not copied, even when the request was followed.
        QJsonObject doc = product("Pending", {{"EnableAroQueuedUpdates", true}});
        if (!c.installType)
            doc.remove("InstallType");
        // Seeded directly with the legacy layout, as the documents of this controller lie under
        // other addresses than those used by the Sync tests.
        act(QStringLiteral("namespaces_seed"), {{"server_settings", true}, {"baseline", doc}, {"layout", "legacy"}});
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        QString etag;
        // Read after the seeding, since a request is followed from the cached product settings.
        ASSERT_EQ(m_nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false), 0);
        EXPECT_EQ(m_nyr->syncFromXe(etag, false), 0);
        const QJsonObject after = document(kLegacySettings);
        EXPECT_EQ(after.value("RequestStatus").toString(), QLatin1String(c.after));
        EXPECT_EQ(after.value("EnableAroQueuedUpdates").toBool(), false);
    }
}

} // namespace
