// The update-mode decision against the simulator's task queue: which source
// gives the queued-update flag, how the queue's items decide, and what a
// decision costs in requests.
#include "namespaceroad.h"

namespace {

using nstest::kExpandedQueuePath;
using nstest::kQueuePath;

// The items differ only in State, so a row's result depends on the states and their order. The
// table passes both "Pending" and "pending" and expects them to count as the same state.
QJsonObject item(const char *state)
{
    return QJsonObject{{"State", state}, {"Name", "component"}};
}

// MessageID matters only once the queue has nothing left to run: "AroQueuedUpdateCompleted" then
// gives 89 and "Success" gives 87. Rows that leave it out get an empty text.
QJsonObject settings(bool queued, const char *messageId = "")
{
    return QJsonObject{{"RequestStatus", "Idle"},
                       {"EnableAroQueuedUpdates", queued},
                       {"UriBaseline", "None"},
                       {"MessageID", messageId}};
}

// The state sits one level down, inside InstallState, while the flag is a top-level member just as
// in Settings. That lets a row give the two sources opposite flags and show which one was used.
QJsonObject product(const char *state, bool queued)
{
    return QJsonObject{{"InstallState", QJsonObject{{"State", state}}},
                       {"EnableAroQueuedUpdates", queued},
                       {"BaselineUri", ""}};
}

class UpdateMode : public nstest::NamespaceRoad
{
protected:
    // The mark comes right before the decision, so sent() and writes() afterwards leave out the
    // requests made while seeding and loading.
    int decide()
    {
        mark();
        return m_nyr->shouldUseQueuedUpdate();
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // its later checks fail as well.
    void loadSettings()
    {
        QString etag;
        ASSERT_EQ(m_nyr->readNamespace(SETTINGS_NAMESPACE, etag, false), 0);
    }
    // With thenFail the product is read well once and then fails, so the decision meets a
    // namespace that was known before but whose latest read failed.
    void loadProduct(bool thenFail)
    {
        QString etag;
        ASSERT_EQ(m_nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false), 0);
        if (thenFail) {
            act(QStringLiteral("rest_fault"), {{"kind", "status"}, {"status", 500}, {"count", 3},
                                                {"match", QJsonObject{{"method", "GET"}, {"path", nstest::kBaselinePath}}}});
            // The loaded copy has to go first, so that the next read goes out and meets the fault.
            // That read also uses the fault up, leaving none for the decision's own requests.
            m_nyr->invalidateNamespace(SERVER_SETTINGS_NAMESPACE);
            EXPECT_NE(m_nyr->readNamespace(SERVER_SETTINGS_NAMESPACE, etag, false), 0);
        }
    }
};

class UpdateModeLegacyController : public UpdateMode
{
protected:
    void SetUp() override
    {
        // Set before the base SetUp runs, so the flag is already in place while the fixture is
        // built.
        m_redfish = false;
        UpdateMode::SetUp();
    }
};

struct DecisionCase
{
    const char *name;
    QJsonObject agentSettings;
    QJsonObject productSettings; // empty: the product has no namespace
    // Has an effect only together with productSettings, since loadProduct is not called for a row
    // without them.
    bool productReadFails;
    QJsonArray queue;
    // 84 and 85 are the results outside Kastra mode, 86 to 89 those inside it.
    int code;
    // 0 for an empty queue and 1 otherwise: the items are fetched only when the first queue read
    // shows entries, even if the flag is off.
    int expandedReads;
};

TEST_F(UpdateMode, DecisionTable)
{
    // The first unfinished item decides: Complete, InProgress, Pending gives 88, while pending,
    // InProgress gives 86. Product rows set the two flags against each other. Settings off with
    // product on gives 87 or 89, so the product's flag won; after a failed product read, Settings
    // on with product off gives 84, where the product's flag would have led to 85.
    const QList<DecisionCase> cases = {
        {"empty queue, flag on", settings(true), {}, false, {}, 84, 0},
        {"empty queue, flag off", settings(false), {}, false, {}, 85, 0},
        {"flag off, pending item", settings(false), {}, false, {item("Pending")}, 85, 1},
        {"in progress first", settings(true), {}, false, {item("Complete"), item("InProgress"), item("Pending")}, 88, 1},
        {"pending first", settings(true), {}, false, {item("pending"), item("InProgress")}, 86, 1},
        {"finished, completed message", settings(true, "AroQueuedUpdateCompleted"), {}, false,
         {item("Complete"), item("Failed")}, 89, 1},
        {"finished, other message", settings(true, "Success"), {}, false, {item("Complete")}, 87, 1},
        {"product: reboot pending", settings(false), product("InstalledPendingReboot", true), false,
         {item("Complete")}, 87, 1},
        {"product: other state", settings(false), product("Staged", true), false, {item("Complete")}, 89, 1},
        {"product read failed: Settings decides", settings(true), product("Staged", false), true, {}, 84, 0},
        {"product uninitialized: Settings decides", settings(false), product("uninitialized", true), false,
         {item("Pending")}, 85, 1},
    };
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new interface for each row, so neither cached namespaces nor the mode of the row
        // before can answer for this one.
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        placeSettings(c.agentSettings);
        seedQueue(c.queue);
        if (!c.productSettings.isEmpty())
            seedProduct(c.productSettings);
        loadSettings();
        if (!c.productSettings.isEmpty())
            loadProduct(c.productReadFails);

        EXPECT_EQ(decide(), c.code);
        EXPECT_EQ(m_nyr->getUpdateMode(), c.code);
        EXPECT_EQ(m_nyr->hasTaskQueueEntries(), !c.queue.isEmpty());
        // Both ends of the range belong to Kastra mode; 84 and 85 fall below it.
        EXPECT_EQ(m_nyr->isKastraMode(), c.code >= 86 && c.code <= 89);
        EXPECT_EQ(sent(QStringLiteral("GET"), kQueuePath).size(), 1);
        EXPECT_EQ(sent(QStringLiteral("GET"), kExpandedQueuePath).size(), c.expandedReads);
        EXPECT_EQ(writes(), 0);
    }
}

TEST_F(UpdateMode, EmptyQueueLogsTheDecisionInputs)
{
    placeSettings(settings(true));
    seedQueue({});
    EXPECT_EQ(decide(), 84);
    // The counts are exact, so a decision that logged one of these lines twice would fail too. The
    // flag is printed as 1 but the URI check as true, and the texts must match in both forms.
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("This system generation is Lyn10 or Higher.")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Aro Task Queue contains 0 number of entries.")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Aro queued update flag is : 1.")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Baseline URI empty is : true.")), 1);
}

TEST_F(UpdateMode, FailedItemReadIsUndetermined)
{
    // Any failure of the expanded read, not only the adapter's 1, leaves the
    // queue undetermined instead of "all items finished".
    placeSettings(settings(true, "AroQueuedUpdateCompleted"));
    // Without the fault this queue and message would give 89, so the 1 below can only come from
    // the failed read.
    seedQueue({item("Complete")});
    act(QStringLiteral("rest_fault"),
        {{"kind", "status"}, {"status", 500}, {"count", 3},
         {"match", QJsonObject{{"method", "GET"}, {"path", "/redfish/v1/UpdateService/UpdateTaskQueue/"}}}});
    EXPECT_EQ(decide(), 1);
    EXPECT_EQ(m_nyr->getUpdateMode(), 1);
    EXPECT_FALSE(m_nyr->isKastraMode());
    // The fault is used up: the items are read now, all finished.
    EXPECT_EQ(m_nyr->classifyTaskQueue(), 89);
}

TEST_F(UpdateMode, KastraModeIsKeptWithoutReading)
{
    placeSettings(settings(true, "Success"));
    seedQueue({item("Complete")});
    ASSERT_EQ(decide(), 87);
    // A second mark drops the decision's own requests from the count; the empty list below then
    // shows that both getters answer from the stored code.
    mark();
    EXPECT_TRUE(m_nyr->isKastraMode());
    EXPECT_EQ(m_nyr->getUpdateMode(), 87);
    EXPECT_TRUE(sent().isEmpty());
}

TEST_F(UpdateMode, MissingOrMistypedFlagIsOff)
{
    struct Case
    {
        const char *name;
        QJsonValue flag; // undefined: absent
    };
    const QList<Case> cases = {{"absent", QJsonValue(QJsonValue::Undefined)}, {"text", QJsonValue("true")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        QJsonObject doc = settings(true);
        // The member is removed for both rows and put back only with a defined value, so "absent"
        // really lacks it and "text" holds a string that must not be converted to true.
        doc.remove(QStringLiteral("EnableAroQueuedUpdates"));
        if (!c.flag.isUndefined())
            doc.insert(QStringLiteral("EnableAroQueuedUpdates"), c.flag);
        placeSettings(doc);
        seedQueue({item("Pending")});
        // The log keeps growing from row to row, so each row compares with its own starting count.
        const int before = globaltest::countLogLines(LOG_WARN, QStringLiteral("EnableAroQueuedUpdates is missing"));
        // 0 is none of the expected codes, so a decision that throws fails the comparison below as
        // well.
        int code = 0;
        EXPECT_NO_THROW(code = decide());
        EXPECT_EQ(code, 85);
        EXPECT_EQ(globaltest::countLogLines(LOG_WARN, QStringLiteral("EnableAroQueuedUpdates is missing or not a "
                                                                     "boolean in Settings name space")),
                  before + 1);
    }
}

// The flag is on and an item is pending, which gives 86 on the other controller; here the answer
// is 85 before the queue or Settings is asked.
TEST_F(UpdateModeLegacyController, AlwaysLegacyWithoutAnExchange)
{
    placeSettings(settings(true));
    seedQueue({item("Pending")});
    const int logged = globaltest::countLogLines(LOG_INFO, QStringLiteral("This system generation"));
    // The size of the whole log catches a line of any level or wording, which the count of one
    // known text would not.
    const int logSize = globaltest::logText().size();
    EXPECT_EQ(decide(), 85);
    EXPECT_TRUE(sent().isEmpty());
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("This system generation")), logged);
    EXPECT_EQ(globaltest::logText().size(), logSize) << "a legacy controller's decision logs nothing";
    EXPECT_FALSE(m_nyr->isKastraMode());
}

} // namespace
