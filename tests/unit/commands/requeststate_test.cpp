// The request-state writer of the executor base over the whole stack against
// the controller simulator: what reaches the agent's Settings namespace, in
// which order, and what the mirror into the management product answers.
#include "../namespaces/metadatafixture.h"

#include <QJsonArray>

#include "commands/commandexecutor.h"

using namespace metadatatest;

namespace {

// The smallest concrete executor: it fills in the overrides with fixed answers so that the base
// class's state writer can be called directly, without running a command.
class StateWriter : public CCommandExecutor
{
public:
    // Passes on automode and the metadata interface; the base's second argument is fixed to false
    // for all tests here.
    StateWriter(bool automode, CVEKMetadataInterface *metadata) : CCommandExecutor(automode, false, metadata) {}
    int execute() override { return 0; }
    bool isCommandAllowed() override { return true; }
};

const QString kInventory = QStringLiteral("CSystemInventory");

// Adds to the simulator fixture the handling of the global controller message id and helpers that
// read the request journal from a given position, so each test sees just its own traffic.
class RequestState : public MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        // The id is a process-wide global that goes to the front of message lists. It is saved and
        // cleared so that an error from an earlier test cannot shift the positions checked here.
        m_savedControllerId = g_aroErrorMsgId;
        g_aroErrorMsgId.clear();
    }
    void TearDown() override
    {
        // Restored before the base fixture is torn down, so the next test finds the value it had
        // before.
        g_aroErrorMsgId = m_savedControllerId;
        MetadataTest::TearDown();
    }
    // The member names of the PATCH bodies sent to Settings, in order.
    QStringList settingsPatches(int from)
    {
        // The members of one body are joined with '+', so a body holding A and B shows as "A+B".
        // Comparing with a list of plain names thus proves both the order and that each PATCH
        // carried a single member.
        QStringList names;
        for (const QJsonObject &r : records(from))
            if (r.value("method").toString() == QLatin1String("PATCH") && r.value("path").toString() == kSettingsPath)
                names << QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object().keys().join('+');
        return names;
    }
    QJsonArray sentMessageIds(int from)
    {
        // The position among the Settings patches picks the matching body. A PATCH that carried
        // this member together with others would have a joined name and would not be found.
        return body(QStringLiteral("PATCH ") + kSettingsPath, from, settingsPatches(from).indexOf("AdditionalMessageIDs"))
            .value("AdditionalMessageIDs")
            .toArray();
    }
    void failedDependencies(const QStringList &files)
    {
        // An empty file name still adds a record, but one without ComponentFileName, which lets
        // the tests cover components that have no name.
        HIntentList list;
        for (const QString &f : files) {
            HSharedPtr r(new CHIntent());
            if (!f.isEmpty())
                r->setString(QStringLiteral("ComponentFileName"), f);
            list << r;
        }
        // The whole inventory, as the engine's reports arrive.
        CKIVToolsSystemInventoryNS inventory;
        inventory.setBool(QStringLiteral("HasFailedDependencies"), true);
        inventory.setHIntentList(QStringLiteral("FailedDependencyComponents"), list);
        ASSERT_EQ(m_store->setSystemInventoryFromJson(inventory), 0);
    }
    // Message lists carry this prefixed form, for example VEK.3.0.0.CopyingRequiredFiles, while
    // the single MessageID of Settings holds the bare name.
    static QString full(const char *name) { return QStringLiteral("VEK.3.0.0.") + QLatin1String(name); }
    QString m_savedControllerId;
};

TEST_F(RequestState, StagingWritesInOrderWithTenMessageRecords)
{
    // Both modes must send the same sequence; the difference lies in the value of
    // InstallOrStageOccurredViaMode.
    for (const bool automode : {false, true}) {
        SCOPED_TRACE(automode ? "automode" : "command line");
        registerAgent();
        // Each round starts from idle settings, and the journal position is taken after the reset
        // so that its requests are not counted.
        ASSERT_EQ(m_metadata->resetSettingsToIdle(), 0);
        StateWriter writer(automode, m_metadata.get());
        QList<int> ids{117};
        QList<QStringList> args;
        const int from = journalSize();
        EXPECT_EQ(writer.setStateAndMessage(QStringLiteral("Staging"), 117, ids, false, args, QString()), 0);
        // The old list is removed (a PUT of the whole Settings) before the
        // members follow one by one.
        const QStringList sent = requests(from);
        ASSERT_FALSE(sent.isEmpty());
        // indexOf() gives the first occurrence, so this compares the first PUT with the first
        // PATCH.
        EXPECT_LT(sent.indexOf(QStringLiteral("PUT ") + kSettingsPath), sent.indexOf(QStringLiteral("PATCH ") + kSettingsPath));
        EXPECT_EQ(settingsPatches(from),
                  QStringList({"MessageID", "RequestStatus", "AdditionalMessageIDs", "InstallOrStageOccurredViaMode"}));
        const QJsonArray list = sentMessageIds(from);
        // The list is filled up to ten records: one for code 117, then nine with an empty
        // MessageID. Whole objects are compared, so a stray MessageArgs member would fail too.
        ASSERT_EQ(list.size(), 10);
        EXPECT_EQ(list[0].toObject(), QJsonObject({{"MessageID", full("CopyingRequiredFiles")}}));
        for (int i = 1; i < 10; ++i)
            EXPECT_EQ(list[i].toObject(), QJsonObject({{"MessageID", ""}})) << i;
        const QJsonObject settings = controllerDoc(kSettingsPath);
        EXPECT_EQ(settings.value("MessageID").toString(), QStringLiteral("CopyingRequiredFiles"));
        EXPECT_EQ(settings.value("RequestStatus").toString(), QStringLiteral("Staging"));
        EXPECT_EQ(settings.value("InstallOrStageOccurredViaMode").toString(),
                  automode ? QStringLiteral("StagedInAutoMode") : QStringLiteral("StagedInOnDemandMode"));
        // The state must also reach the local settings record, not just the controller.
        EXPECT_EQ(m_store->getString(QStringLiteral("CVEKSettingsData"), QStringLiteral("RequestStatus")),
                  QStringLiteral("Staging"));
    }
}

TEST_F(RequestState, StatesAndTheirSideEffects)
{
    struct Case
    {
        const char *state;
        bool ignore;      // UpdateSubOperationAllowed "Ignore" written
        const char *via;  // InstallOrStageOccurredViaMode, or null: not written
    };
    // The pair Activated and activated shows that the two rules compare differently: both write
    // the permission, but only the capitalised spelling records the mode.
    const Case cases[] = {
        {"Pending", false, nullptr},   {"Installing", false, "DeployedInOnDemandMode"},
        {"Activated", true, "DeployedInOnDemandMode"}, {"activated", true, nullptr},
        {"StageFailed", true, nullptr}, {"Staged", false, nullptr},
    };
    registerAgent();
    StateWriter writer(false, m_metadata.get());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // Both members get known values before each state, so a member the writer leaves alone can
        // be recognised: the mode then still reads None.
        ASSERT_EQ(m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("UpdateSubOperationAllowed"),
                                        QStringLiteral("StageDeploy")),
                  0);
        ASSERT_EQ(m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("InstallOrStageOccurredViaMode"),
                                        QStringLiteral("None")),
                  0);
        QList<int> ids;
        QList<QStringList> args;
        const int from = journalSize();
        EXPECT_EQ(writer.setStateAndMessage(QLatin1String(c.state), 34, ids, true, args, QString()), 0);
        const QStringList patches = settingsPatches(from);
        // Checked in both directions: a state that must not touch the permission fails if a PATCH
        // for it appears.
        EXPECT_EQ(patches.contains("UpdateSubOperationAllowed"), c.ignore) << patches.join(',').toStdString();
        // Nothing to list: the additional ids are not written again.
        EXPECT_FALSE(patches.contains("AdditionalMessageIDs"));
        const QJsonObject settings = controllerDoc(kSettingsPath);
        EXPECT_EQ(settings.value("MessageID").toString(), QStringLiteral("Success"));
        EXPECT_EQ(settings.value("InstallOrStageOccurredViaMode").toString(),
                  c.via ? QLatin1String(c.via) : QLatin1String("None"));
    }
}

TEST_F(RequestState, TheScheduleMissedRule)
{
    struct Case
    {
        const char *mode;
        const char *sub;
        int code;
        bool waiting; // 82 appended
    };
    // Together the rows give the rule: code 64 adds 82 when the mode is autodeployreboot, with
    // either permission, or autodeploy with the permission Stage. With autodeploy and StageDeploy,
    // with autostage, or with code 63 the list stays empty.
    const Case cases[] = {
        {"autodeploy", "Stage", 64, true},
        {"autodeployreboot", "StageDeploy", 64, true},
        {"autodeployreboot", "Stage", 64, true},
        {"autodeploy", "StageDeploy", 64, false},
        {"autostage", "Stage", 64, false},
        {"autodeploy", "Stage", 63, false},
    };
    registerAgent();
    StateWriter writer(true, m_metadata.get());
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(c.mode, c.sub).arg(c.code).toStdString());
        // Mode and permission are set directly in the local records, without going through the
        // metadata interface.
        ASSERT_EQ(m_store->setString(QStringLiteral("CVEKData"), QStringLiteral("Mode"), QLatin1String(c.mode)), 0);
        ASSERT_EQ(m_store->setString(QStringLiteral("CVEKSettingsData"), QStringLiteral("UpdateSubOperationAllowed"),
                                     QLatin1String(c.sub)),
                  0);
        // The writer appends to the caller's list, so each case needs a fresh one.
        QList<int> ids;
        QList<QStringList> args;
        const QString warn = QStringLiteral("Schedule is missed due to WaitingForUpdateManagerInstruction");
        // The log grows over all cases, so the warning is judged by the difference in its count.
        const int warned = logLines(LOG_WARN, warn);
        writer.setStateAndMessage(QStringLiteral("ScheduleFailed"), c.code, ids, false, args, QString());
        EXPECT_EQ(ids, c.waiting ? QList<int>{82} : QList<int>{});
        EXPECT_EQ(logLines(LOG_WARN, warn) - warned, c.waiting ? 1 : 0);
    }
}

TEST_F(RequestState, FailedDependenciesJoinTheirFileNames)
{
    struct Case
    {
        const char *name;
        QStringList files;
        QList<int> ids;
        QJsonArray args; // MessageArgs of the 111 record; empty: none
    };
    // Nameless components are left out of the joined text: A.rpm, an empty name and C.rpm give
    // "A.rpm,C.rpm" without a double comma.
    const Case cases[] = {
        {"two names", {"A.rpm", "B.rpm"}, {}, QJsonArray{"A.rpm,B.rpm"}},
        {"no names", {"", ""}, {}, QJsonArray{}},
        // The caller's ids have no argument lists: the names still pair with 111.
        {"behind another id", {"A.rpm", "", "C.rpm"}, {117}, QJsonArray{"A.rpm,C.rpm"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registerAgent();
        failedDependencies(c.files);
        StateWriter writer(false, m_metadata.get());
        // Copied because the writer changes its list arguments while the cases are const.
        QList<int> ids = c.ids;
        QList<QStringList> args;
        const int from = journalSize();
        writer.setStateAndMessage(QStringLiteral("InstallFailed"), 34, ids, false, args, QString());
        // Code 111 is appended after the caller's ids. The assertion is fatal because the position
        // used below is worked out from the length of this list.
        ASSERT_EQ(ids.last(), 111);
        // The writer keeps both lists equally long. With {117} and no arguments, 117 gets an empty
        // list so that the file names land beside 111 in second place.
        EXPECT_EQ(args.size(), ids.size());
        const QJsonArray list = sentMessageIds(from);
        ASSERT_EQ(list.size(), 10);
        // With no controller or engine id in front, list positions match those in ids: for {117,
        // 111} the dependency record is at index 1.
        const QJsonObject record = list[ids.size() - 1].toObject();
        EXPECT_EQ(record.value("MessageID").toString(), full("FailedDependencyComponent"));
        EXPECT_EQ(record.value("MessageArgs").toArray(), c.args) << QJsonDocument(record).toJson().toStdString();
        // Without names the member must be missing altogether; an empty array would not do.
        EXPECT_EQ(record.contains("MessageArgs"), !c.args.isEmpty());
    }
    // Activated without dependencies never asks.
    registerAgent();
    // The inventory does report a failed dependency here, so the empty id list below is due to the
    // state and not to missing data.
    failedDependencies({"A.rpm"});
    StateWriter writer(false, m_metadata.get());
    QList<int> ids;
    QList<QStringList> args;
    writer.setStateAndMessage(QStringLiteral("Activated"), 34, ids, true, args, QString());
    EXPECT_TRUE(ids.isEmpty());
}

TEST_F(RequestState, ACodeWithoutANameStopsAfterThePermission)
{
    registerAgent();
    StateWriter writer(false, m_metadata.get());
    // Neither number has a message name, and the writer answers with the code it was given.
    for (const int code : {0, 200}) {
        SCOPED_TRACE(code);
        // Set to a value other than the one a failed stage writes, and before the journal position
        // is taken, so that the one PATCH expected below is the writer's.
        ASSERT_EQ(m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("UpdateSubOperationAllowed"),
                                        QStringLiteral("StageDeploy")),
                  0);
        QList<int> ids{117};
        QList<QStringList> args;
        const int from = journalSize();
        EXPECT_EQ(writer.setStateAndMessage(QStringLiteral("StageFailed"), code, ids, false, args, QString()), code);
        EXPECT_TRUE(requests(from).contains(QStringLiteral("PUT ") + kSettingsPath)) << requests(from).join('\n').toStdString();
        // The old list has been removed and the permission written, but no message id, status or
        // new list follows. RequestStatus therefore stays Idle although StageFailed was asked for.
        EXPECT_EQ(settingsPatches(from), QStringList({"UpdateSubOperationAllowed"}));
        EXPECT_EQ(controllerDoc(kSettingsPath).value("RequestStatus").toString(), QStringLiteral("Idle"));
    }
}

TEST_F(RequestState, TheProductChangingItsRequestAnswers17)
{
    // The product's settings are seeded before the agent registers, with a baseline whose install
    // state is Staging.
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"server_settings", true},
                            {"baseline", QJsonObject{{"BaselineUri", "https://192.0.2.1/b.iso"},
                                                     {"InstallState", QJsonObject{{"State", "Staging"}}}}}}));
    registerAgent();
    ASSERT_EQ(m_metadata->setString(QStringLiteral("KIVVEK"), QStringLiteral("OperationRequestor"),
                                    QStringLiteral("KivCendra")),
              0);
    // The agent read the product's request once; the product then changed it.
    QString etag;
    ASSERT_EQ(m_nyr->readNamespace(QStringLiteral("KivServerSettings"), etag, false), 0);
    QJsonObject product = controllerDoc(QStringLiteral("/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/"));
    // insert() replaces the whole InstallState object and keeps the other members, so the install
    // state is the one thing that differs from what the agent read.
    product.insert("InstallState", QJsonObject{{"State", "Uninitialized"}});
    // Puts the document straight into the simulator instead of going through the agent, whose
    // earlier read therefore still shows the old state.
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"),
                           {{"path", "/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/"},
                            {"doc", product}}));
    const QString line = QStringLiteral("Operation request was changed unexpectedly while processing previous request");
    const int before = logLines(LOG_ERROR, line);
    StateWriter writer(true, m_metadata.get());
    QList<int> ids;
    QList<QStringList> args;
    // The answer 17 takes the place of the usual 0, and the status ends as StageFailed even though
    // Staging was requested.
    EXPECT_EQ(writer.setStateAndMessage(QStringLiteral("Staging"), 34, ids, false, args, QString()), 17);
    EXPECT_EQ(logLines(LOG_ERROR, line) - before, 1);
    EXPECT_EQ(controllerDoc(kSettingsPath).value("RequestStatus").toString(), QStringLiteral("StageFailed"));
}

TEST_F(RequestState, MessageRecordListsHoldTenRecords)
{
    // No agent is registered, as this test looks at the record lists setMessageArgs() returns and
    // not at requests.
    StateWriter writer(false, m_metadata.get());
    struct Case
    {
        const char *name;
        QList<int> ids;
        QList<QStringList> args;
        const char *engineId;
        const char *controllerId;
        QStringList expected; // leading ids; the rest are empty
    };
    // Two more than a list can hold, so the cut at ten is exercised. Expected ids come from
    // CGlobal::fullMessageId() and need not be spelled out.
    const QList<int> twelve{7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    QStringList twelveIds;
    for (int code : twelve) {
        QString id;
        CGlobal::fullMessageId(code, id);
        twelveIds << id;
    }
    // The controller's id comes first, then the engine's, then the codes. With both present, eight
    // of the twelve codes fit; with neither, ten do.
    const Case cases[] = {
        {"one code", {117}, {}, "", "", {full("CopyingRequiredFiles")}},
        {"twelve codes", twelve, {}, "", "", twelveIds.mid(0, 10)},
        {"engine and controller ids lead", twelve, {}, "RUK.1.Fail", "Base.1.0.InternalError",
         QStringList({"Base.1.0.InternalError", "RUK.1.Fail"}) + twelveIds.mid(0, 8)},
        {"nothing", {}, {}, "", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_aroErrorMsgId = QLatin1String(c.controllerId);
        const HIntentList records = writer.setMessageArgs(c.ids, c.args, QLatin1String(c.engineId));
        ASSERT_EQ(records.size(), 10);
        for (int i = 0; i < 10; ++i) {
            bool ok = false;
            // Positions beyond the expected ids must hold a MessageID that is empty, so "nothing"
            // still gives ten records.
            EXPECT_EQ(records[i]->getString(QStringLiteral("MessageID"), &ok), i < c.expected.size() ? c.expected[i] : QString())
                << i;
        }
    }
    // Cleared so that the records below start with the first code; a leading controller id would
    // move them all by one.
    g_aroErrorMsgId.clear();
    // Arguments pair by position; ids past the argument lists get none.
    const HIntentList records = writer.setMessageArgs({117, 122, 123}, {{"a", "b"}, {}}, QString());
    bool ok = false;
    EXPECT_EQ(records[0]->getStringList(QStringLiteral("MessageArgs"), &ok), QStringList({"a", "b"}));
    // Code 122 has an argument list, but an empty one, and is treated like 123, which has none.
    EXPECT_FALSE(records[1]->hasMember(QStringLiteral("MessageArgs")));
    EXPECT_FALSE(records[2]->hasMember(QStringLiteral("MessageArgs")));
}

TEST_F(RequestState, AControllerErrorLeadsEveryLaterList)
{
    registerAgent();
    // A refused write whose error body names its message id.
    ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"),
                           {{"kind", "status"},
                            {"status", 400},
                            {"message_id", "Base.1.0.PropertyValueNotInList"},
                            {"count", 3},
                            {"match", QJsonObject{{"method", "PATCH"}, {"path", kSettingsPath}}}}));
    // The result is ignored because the write is meant to be refused; its purpose is to leave the
    // controller's message id behind, which the next line confirms.
    m_metadata->setString(QStringLiteral("Settings"), QStringLiteral("UriBaselineVersion"), QStringLiteral("x"));
    ASSERT_EQ(lastControllerMessageId(), QStringLiteral("Base.1.0.PropertyValueNotInList"));
    StateWriter writer(false, m_metadata.get());
    // Two rounds show that the id is not used up by the first list: it leads the second one as
    // well and pushes code 122 to index 1 both times.
    for (int round = 0; round < 2; ++round) {
        QList<int> ids{122};
        QList<QStringList> args;
        const int from = journalSize();
        writer.setStateAndMessage(QStringLiteral("Staged"), 34, ids, false, args, QString());
        const QJsonArray list = sentMessageIds(from);
        ASSERT_EQ(list.size(), 10);
        EXPECT_EQ(list[0].toObject().value("MessageID").toString(), QStringLiteral("Base.1.0.PropertyValueNotInList"));
        EXPECT_EQ(list[1].toObject().value("MessageID").toString(), full("VerifyStagedFiles"));
    }
}

TEST_F(RequestState, AdditionalIdsAndGranularSteps)
{
    registerAgent();
    StateWriter writer(false, m_metadata.get());
    int from = journalSize();
    // An empty list is answered with 1 before anything is sent, so the list on the controller is
    // not touched.
    EXPECT_EQ(writer.setAdditionalMessageIDs({}), 1);
    EXPECT_TRUE(requests(from).isEmpty());

    from = journalSize();
    EXPECT_EQ(writer.setAdditionalMessageIDs({122, 123}), 0);
    QJsonArray list = controllerDoc(kSettingsPath).value("AdditionalMessageIDs").toArray();
    ASSERT_EQ(list.size(), 10);
    // Code 123 is the second one passed, hence index 1.
    EXPECT_EQ(list[1].toObject().value("MessageID").toString(), full("RebootingSystem"));
    // The controller's list is replaced, not removed first.
    EXPECT_FALSE(requests(from).contains(QStringLiteral("PUT ") + kSettingsPath));

    // The argument text is split at the commas and empty parts are kept, so "a,,c" gives three
    // arguments with an empty one in the middle. The new list replaces the one with 122 and 123.
    writer.setGranularStatus(117, QStringLiteral("a,,c"), true);
    list = controllerDoc(kSettingsPath).value("AdditionalMessageIDs").toArray();
    ASSERT_EQ(list.size(), 10);
    EXPECT_EQ(list[0].toObject().value("MessageID").toString(), full("CopyingRequiredFiles"));
    EXPECT_EQ(list[0].toObject().value("MessageArgs").toArray(), QJsonArray({"a", "", "c"}));
    // The local record holds just the one real id, without the empty entries that fill the
    // controller's list up to ten.
    EXPECT_EQ(m_store->getStringList(QStringLiteral("CVEKSettingsData"), QStringLiteral("AdditionalMessageIDs")),
              QStringList({full("CopyingRequiredFiles")}));
}

} // namespace
