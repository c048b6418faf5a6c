// The metadata interface's reads: which copy each namespace name reaches
// (counted in the simulator's journal), what the controller-only reads raise,
// the schedule-state names and the message-id collection.
#include "metadatafixture.h"

#include <QJsonArray>

#include <climits>
#include <stdexcept>

using namespace metadatatest;

namespace {

// The cases here check which copy answers a read by counting requests instead of asking the code
// under test. Each one notes a position in the simulator's REST journal once its setup traffic is
// over, reads through m_metadata, and looks only at what was logged after that position. Local
// values are planted straight through m_store, so a correct answer with an empty journal shows
// that the local record was used. The MetadataNames cases call static functions alone and run
// without adapter or simulator.
class MetadataReads : public MetadataTest
{
};

TEST_F(MetadataReads, LocalNamesSendNothingToTheController)
{
    // Registration itself talks to the controller, so the position it returns is the earliest one
    // from which an empty journal can be expected. The two store writes below fall after it and
    // must send nothing either.
    const int from = registerAgent();
    ASSERT_EQ(m_store->setString(QStringLiteral("CVEKSettingsData"), QStringLiteral("RequestStatus"),
                                 QStringLiteral("Staged")),
              0);
    ASSERT_EQ(m_store->setString(QStringLiteral("CVEKData"), QStringLiteral("etag"), QStringLiteral("W/\"7\"")), 0);
    struct Case
    {
        const char *ns;
        const char *key;
        const char *expected;
    };
    // Names match by exact letter case. "Settings" leads to CVEKSettingsData and gives the
    // "Staged" written above, while "settings" is taken as a class of its own, has no record and
    // gives an empty string.
    const Case cases[] = {
        {"Settings", "RequestStatus", "Staged"},
        {"KIVVEK", "OperationRequestor", "OS Administrator"},
        // A record class named directly.
        {"CVEKData", "etag", "W/\"7\""},
        {"CVEKSettingsData", "RequestStatus", "Staged"},
        // Another letter case is not a controller name: a class without a file.
        {"TaskSettings", "TaskSettings", ""},
        {"UpdateTaskQueue", "Members@odata.count", ""},
        {"settings", "RequestStatus", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(m_metadata->getString(QLatin1String(c.ns), QLatin1String(c.key)), QLatin1String(c.expected));
    }
    // On a missing record or key the other typed local reads fall back to 0, an empty list and
    // false.
    EXPECT_EQ(m_metadata->getInt(QStringLiteral("UpdateTaskQueue"), QStringLiteral("Members@odata.count")), 0);
    EXPECT_TRUE(m_metadata->getObjectList(QStringLiteral("TaskSettings"), QStringLiteral("TaskSettings")).isEmpty());
    EXPECT_FALSE(m_metadata->getBool(QStringLiteral("Settings"), QStringLiteral("NoSuchKey")));
    EXPECT_TRUE(requests(from).isEmpty()) << requests(from).join('\n').toStdString();
}

TEST_F(MetadataReads, TheTaskQueueIsFetchedAtEveryRead)
{
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"task_queue", QJsonArray{QJsonObject{{"State", "Pending"}}}}}));
    const int from = registerAgent();
    for (int i = 1; i <= 3; ++i) {
        const HIntentList members = m_metadata->getObjectList(QStringLiteral("updatetaskqueue"), QStringLiteral("Members"));
        EXPECT_EQ(members.size(), 1);
        int gets = 0;
        // The count covers the whole loop, so it must be 1, 2 and 3 after the three passes. A
        // cached answer would leave it at 1, and a read costing two requests would already fail in
        // the first pass.
        for (const QString &r : requests(from))
            gets += r.startsWith(QLatin1String("GET ")) && r.contains(QLatin1String("UpdateTaskQueue"), Qt::CaseInsensitive);
        EXPECT_EQ(gets, i) << requests(from).join('\n').toStdString();
    }
}

TEST_F(MetadataReads, ControllerOnlyReadsRaiseForAMissingMemberLocalReadsDoNot)
{
    registerAgent();
    // Among controller-only reads, the int and string ones throw for a missing member, while the
    // object and string-list ones return. Callers of the first two must be ready for the
    // exception.
    EXPECT_THROW(m_metadata->getInt(QStringLiteral("tasksettings"), QStringLiteral("NoSuchKey")), std::runtime_error);
    EXPECT_THROW(m_metadata->getString(QStringLiteral("tasksettings"), QStringLiteral("NoSuchKey")), std::runtime_error);
    EXPECT_NO_THROW(m_metadata->getObject(QStringLiteral("tasksettings"), QStringLiteral("NoSuchKey")));
    EXPECT_NO_THROW(m_metadata->getStringList(QStringLiteral("tasksettings"), QStringLiteral("NoSuchKey")));
    int value = 1;
    EXPECT_NO_THROW(value = m_metadata->getInt(QStringLiteral("Settings"), QStringLiteral("NoSuchKey")));
    bool ok = false;
    EXPECT_EQ(value, CHIntent().getInt(QStringLiteral("NoSuchKey"), &ok)); // the record's not-found value
    // Always local: the controller's task settings are never asked.
    const int from = journalSize();
    EXPECT_FALSE(m_metadata->hasField(QStringLiteral("tasksettings"), QStringLiteral("TaskSettings")));
    EXPECT_TRUE(m_metadata->hasField(QStringLiteral("Settings"), QStringLiteral("RequestStatus")));
    EXPECT_TRUE(requests(from).isEmpty());
}

TEST_F(MetadataReads, CopiesReachTheSameCacheAndRecords)
{
    registerAgent();
    CVEKMetadataInterface copy(*m_metadata);
    // Built with null interfaces and the opposite flag, so the pointer check after the assignment
    // can only pass if the assignment replaced them.
    CVEKMetadataInterface assigned(nullptr, nullptr, true);
    assigned = copy;
    EXPECT_EQ(copy.nyrInterface(), m_nyr.get());
    EXPECT_EQ(assigned.jsonInterface(), m_store.get());
    // One write through the copy has to show up in three places: the original, the assigned object
    // and the controller's document.
    ASSERT_EQ(copy.setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"), QStringLiteral("Pending")), 0);
    EXPECT_EQ(m_metadata->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus")),
              QStringLiteral("Pending"));
    EXPECT_EQ(assigned.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus")), QStringLiteral("Pending"));
    EXPECT_EQ(controllerDoc(kSettingsPath).value("RequestStatus").toString(), QStringLiteral("Pending"));
}

TEST(MetadataNames, RecordClassesAndScheduleStateNames)
{
    // Four exact names translate to a record class. Others come back unchanged, which is why
    // "CVEKData" maps to itself and "kivvek" does not become CVEKData.
    const QList<QPair<QString, QString>> classes = {
        {"KIVVEK", "CVEKData"},          {"Settings", "CVEKSettingsData"}, {"SystemInventory", "CSystemInventory"},
        {"KivServerSettings", "CXEData"}, {"tasksettings", "tasksettings"}, {"CVEKData", "CVEKData"},
        {"kivvek", "kivvek"},
    };
    for (const auto &c : classes)
        EXPECT_EQ(CVEKMetadataInterface::recordClassForNamespace(c.first), c.second) << c.first.toStdString();

    // Codes 1 to 8 have names of their own; values on either side, down to INT_MIN, must fall back
    // to "Idle" without indexing out of range.
    const QList<QPair<int, QString>> states = {
        {1, "Idle"}, {2, "Pending"}, {3, "CouldNotHonor"}, {4, "WaitingForStageAndDeploy"},
        {5, "WaitingForRetryStageAndDeploy"}, {6, "WaitingForDeploy"}, {7, "ScheduleDeployInProgress"},
        {8, "Completed"}, {0, "Idle"}, {9, "Idle"}, {-1, "Idle"}, {INT_MIN, "Idle"},
    };
    for (const auto &s : states)
        EXPECT_EQ(CVEKMetadataInterface::scheduleStateName(s.first), s.second) << s.first;
}

TEST(MetadataNames, CollectMessageIdsKeepsOrderAndDuplicates)
{
    HIntentList list;
    // The null entry makes a record without a MessageID member, the empty string one whose member
    // is blank. Both are dropped, so five records yield A, A, B.
    for (const char *id : std::initializer_list<const char *>{"A", "", nullptr, "A", "B"}) {
        HSharedPtr r(new CHIntent());
        if (id)
            r->setString(QStringLiteral("MessageID"), QLatin1String(id));
        list << r;
    }
    EXPECT_EQ(CVEKMetadataInterface::collectMessageIDs(list), QStringList({"A", "A", "B"}));
    EXPECT_TRUE(CVEKMetadataInterface::collectMessageIDs(HIntentList()).isEmpty());
}

TEST_F(MetadataReads, UpdateModeStartsAt85AndAnUndecidedModeLogsOnce)
{
    EXPECT_EQ(m_metadata->getUpdateMode(), 85);
    const QString line = QStringLiteral("Unable to check update mode from NYR");
    // Counted before the call because the log may already hold this line; only the difference
    // belongs to this case.
    const int before = logLines(LOG_ERROR, line);
    // Nothing registered: whatever the decision, the line follows only 1.
    const int mode = m_metadata->checkUpdateMode();
    EXPECT_EQ(logLines(LOG_ERROR, line) - before, mode == 1 ? 1 : 0) << mode;
}

} // namespace
