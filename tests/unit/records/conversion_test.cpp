// Controller documents into local records under the etag and write-sync
// guard, and whole records out into namespace objects.
#include <gtest/gtest.h>

#include "recordtesthelpers.h"
#include "records/jsoninterface.h"
#include "records/namespacecontentcheck.h"

using namespace recordtest;

namespace {

// These names select the record in every store call and also give its file through recordPath().
const QString kData = QStringLiteral("CVEKData");
const QString kSettings = QStringLiteral("CVEKSettingsData");
const QString kXE = QStringLiteral("CXEData");
const QString kGuardLine = QStringLiteral(
    "The ETAG and isWriteSynced flags are not matching, invalidate the current write operation and wait for sync");

// Stands in for the namespace layer's content check.
class FakeContentCheck : public INamespaceContentCheck
{
public:
    // The verdict comes from a flag and ignores the document, so a test can use short, incomplete
    // documents. The counter shows whether the store asked at all.
    bool validateRootDocument(const CHIntent &) const override
    {
        ++rootCalls;
        return rootValid;
    }
    bool validateSettingsDocument(const CHIntent &) const override
    {
        ++settingsCalls;
        return settingsValid;
    }
    // Accepts by default; a test that wants a refusal clears the flag.
    bool rootValid = true;
    bool settingsValid = true;
    // Mutable because the interface's check methods are const, yet the calls have to be counted.
    mutable int rootCalls = 0;
    mutable int settingsCalls = 0;
};

// Parses UTF-8 JSON and, if that fails, reports the offending text with the failure.
HSharedPtr doc(const char *json)
{
    HSharedPtr d = CHIntent::fromJson(QString::fromUtf8(json));
    EXPECT_TRUE(d) << json;
    return d;
}

class ConversionTest : public ::testing::Test
{
protected:
    void SetUp() override { startLog(); }
    qint64 num(const QString &cls, const QString &key) { return store.getInt(cls, key); }
    QString text(const QString &cls, const QString &key) { return store.getString(cls, key); }
    // Declared before the store, which holds a pointer to it. Members are destroyed in reverse
    // order, so the check outlives the store.
    FakeContentCheck check;
    CJsonInterface store{nullptr, &check};
};

} // namespace

TEST_F(ConversionTest, GuardRefusesOnlyAnEtaggedDocumentOverAnUnsyncedRecord)
{
    struct Case {
        bool storedSynced;
        // Three states matter: absent, empty and filled. An empty etag still counts as given, so
        // the first row is refused just like the second; only std::nullopt gets past an unsynced
        // record.
        std::optional<QString> etag;
        int expected;
    } cases[] = {
        {false, QString(""), 127},
        {false, QStringLiteral("W/\"2\""), 127},
        {false, std::nullopt, 0},
        {true, QString(""), 0},
        {true, QStringLiteral("W/\"2\""), 0},
    };
    HSharedPtr d = doc(R"({"ServiceState":"Running","PollingIntervalInMinutes":30})");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.storedSynced << " " << (c.etag ? c.etag->toStdString() : "<absent>"));
        // Resets the state to a value that the document does not have, so each pass can tell a
        // refused write from an accepted one.
        ASSERT_EQ(store.setString(kData, QStringLiteral("ServiceState"), QStringLiteral("Disabled")), 0);
        ASSERT_EQ(store.setBool(kData, QStringLiteral("isWriteSynced"), c.storedSynced), 0);
        // The snapshot is taken after both preparing writes. Comparing the file's bytes shows that
        // a refusal changes nothing, the etag and the sync flag included.
        const QByteArray before = readFile(recordPath(kData));
        EXPECT_EQ(store.setVEKDataFromJson(*d, c.etag), c.expected);
        if (c.expected == 127) {
            EXPECT_EQ(readFile(recordPath(kData)), before);
            EXPECT_TRUE(logText().contains(kGuardLine));
        } else {
            EXPECT_EQ(text(kData, QStringLiteral("ServiceState")), QStringLiteral("Running"));
            // An accepted write leaves the record synced even when it started unsynced, as in the
            // third row.
            EXPECT_TRUE(store.getBool(kData, QStringLiteral("isWriteSynced")));
        }
    }
}

TEST_F(ConversionTest, GuardAppliesToAllThreeDocumentsAndUnreadableRecordsReadAsUnsynced)
{
    HSharedPtr settings = doc(R"({"RequestStatus":"Pending"})");
    HSharedPtr xe = doc(R"({"BaselineUri":"http://x/zab.iso"})");
    store.setBool(kSettings, QStringLiteral("isWriteSynced"), false);
    store.setBool(kXE, QStringLiteral("isWriteSynced"), false);
    EXPECT_EQ(store.setVEKSettingsDataFromJson(*settings, QString("e")), 127);
    EXPECT_EQ(store.setXEDataFromJson(*xe, QString("e")), 127);
    // The same document and the same unsynced record as in the line before: dropping the etag
    // alone turns 127 into 0.
    EXPECT_EQ(store.setXEDataFromJson(*xe, std::nullopt), 0);
    EXPECT_EQ(text(kXE, QStringLiteral("BaselineUri")), QStringLiteral("http://x/zab.iso"));

    // Record damaged after its initialisation in this process.
    store.ensureRecordInitialised(kData);
    writeRaw(recordPath(kData), "garbage");
    HSharedPtr root = doc(R"({"Mode":"ondemand"})");
    // The sync flag cannot be read from a damaged file and counts as false, so the guard answers
    // 127 before anything else is tried.
    EXPECT_EQ(store.setVEKDataFromJson(*root, QString("e")), 127);
    // Without an etag the guard lets the call through, and it then fails with 1 because the record
    // cannot be loaded. The damaged file is not overwritten in either case.
    EXPECT_EQ(store.setVEKDataFromJson(*root, std::nullopt), 1);
    EXPECT_EQ(readFile(recordPath(kData)), QByteArray("garbage"));
}

TEST_F(ConversionTest, RootDocumentCopiesItsListedMembersOnly)
{
    // Holds the members that are copied, plus two that must not be: Capabilities with a foreign
    // value and Unlisted.
    HSharedPtr d = doc(R"({"ServiceState":"Running","ServiceVersion":"3.1.0","Mode":"autodeploy",
        "PollingIntervalInMinutes":45,"OperationRequestor":"KivCendra","StagingDirectory":"/var/stage",
        "IsSelfUpdate":true,"KIVRUKPID":321,"LastBootUptime":"20240301101010","LastOperationTime":"t",
        "Verify":"noVerify","SelfUpdateStatus":"Done","VEKCompName":"vek-3.1.rpm","ID":"X",
        "Capabilities":["Other"],"Unlisted":"u"})");
    EXPECT_EQ(store.setVEKDataFromJson(*d, QStringLiteral("etag-1")), 0);
    // One write asks the content check once.
    EXPECT_EQ(check.rootCalls, 1);
    const struct {
        const char *key;
        const char *value;
    } texts[] = {{"ServiceState", "Running"},     {"ServiceVersion", "3.1.0"}, {"Mode", "autodeploy"},
                 {"OperationRequestor", "KivCendra"}, {"StagingDirectory", "/var/stage"},
                 {"LastBootUptime", "20240301101010"}, {"LastOperationTime", "t"}, {"Verify", "noVerify"},
                 {"SelfUpdateStatus", "Done"},    {"VEKCompName", "vek-3.1.rpm"}, {"ID", "X"},
                 {"etag", "etag-1"}};
    // The etag in this table comes from the call's second argument; the document has none.
    for (const auto &t : texts)
        EXPECT_EQ(text(kData, QLatin1String(t.key)), QLatin1String(t.value)) << t.key;
    EXPECT_EQ(num(kData, QStringLiteral("PollingIntervalInMinutes")), 45);
    EXPECT_EQ(num(kData, QStringLiteral("KIVRUKPID")), 321);
    EXPECT_TRUE(store.getBool(kData, QStringLiteral("IsSelfUpdate")));
    // The document says "Other", but the stored list keeps its own entry: Capabilities is not
    // taken from the controller.
    EXPECT_EQ(store.getStringList(kData, QStringLiteral("Capabilities")),
              QStringList{QStringLiteral("BundleRuntimeUpdate")});
    EXPECT_FALSE(store.hasKey(kData, QStringLiteral("Unlisted")));
}

// A listed member that the document lacks: a text is stored empty and a bool
// false, as the document's accessors read them; a number keeps its stored
// value instead of the integer accessor's failure value.
TEST_F(ConversionTest, AbsentMembersStoreEmptyTextButKeepStoredNumbers)
{
    // Gives both members values other than empty and false, so that clearing them can be seen.
    store.setString(kData, QStringLiteral("ServiceVersion"), QStringLiteral("3.0.0."));
    store.setBool(kData, QStringLiteral("IsSelfUpdate"), true);
    HSharedPtr d = doc(R"({"PollingIntervalInMinutes":10})");
    // The empty etag passes here because the record is synced.
    EXPECT_EQ(store.setVEKDataFromJson(*d, QString("")), 0);
    EXPECT_EQ(num(kData, QStringLiteral("PollingIntervalInMinutes")), 10);
    EXPECT_EQ(text(kData, QStringLiteral("ServiceVersion")), QString(""));
    EXPECT_EQ(text(kData, QStringLiteral("ID")), QString(""));
    EXPECT_FALSE(store.getBool(kData, QStringLiteral("IsSelfUpdate")));
    // The test never sets this number, so the 0 is the record's initial value, unchanged by a
    // document that lacks the member.
    EXPECT_EQ(num(kData, QStringLiteral("KIVRUKPID")), 0) << "no failure value stored";
    // An unreadable number keeps the stored one too.
    EXPECT_EQ(store.setVEKDataFromJson(*doc(R"({"PollingIntervalInMinutes":{"every":5}})"), QString("")), 0);
    EXPECT_EQ(num(kData, QStringLiteral("PollingIntervalInMinutes")), 10);

    HSharedPtr settings = doc(R"({"RequestStatus":"Pending","Schedule":{"ScheduleStatus":"Waiting"}})");
    store.setString(kSettings, QStringLiteral("UriBaseline"), QStringLiteral("http://h/a.iso"));
    // Puts a date and a recurrence into the stored schedule that the document's schedule lacks, to
    // see what happens to each.
    HSharedPtr full = store.getObject(kSettings, QStringLiteral("Schedule"));
    full->setString(QStringLiteral("DateTime"), QStringLiteral("2030-01-01T00:00:00Z"));
    full->setLongLong(QStringLiteral("Recurrence"), 3);
    ASSERT_EQ(store.setObject(kSettings, QStringLiteral("Schedule"), full), 0);
    EXPECT_EQ(store.setVEKSettingsDataFromJson(*settings, QString("")), 0);
    HSharedPtr schedule = store.getObject(kSettings, QStringLiteral("Schedule"));
    bool ok = false;
    EXPECT_EQ(schedule->getString(QStringLiteral("ScheduleStatus"), &ok), QStringLiteral("Waiting"));
    // The absent-member rule holds inside a sub-record too: DateTime is emptied although it was
    // filled before, while Recurrence keeps its 3.
    EXPECT_EQ(schedule->getString(QStringLiteral("DateTime"), &ok), QString(""));
    EXPECT_EQ(schedule->getString(QStringLiteral("ScheduleType"), &ok), QString(""));
    EXPECT_EQ(schedule->getLongLong(QStringLiteral("Recurrence"), &ok), 3);
    EXPECT_EQ(text(kSettings, QStringLiteral("UriBaseline")), QString(""));
    // Not written by this test, so 600 is the initial value; the absent number did not disturb it.
    EXPECT_EQ(num(kSettings, QStringLiteral("StageRetryDelay")), 600);
}

TEST_F(ConversionTest, SettingsDocumentCopiesScalarsSubRecordsAndInstallSet)
{
    HSharedPtr d = doc(R"({"AdditionalBaseline":"http://h/add.iso","MessageID":"StageStarted",
        "InstallOrStageOccurredViaMode":"autostage",
        "InstallationOptions":{"Downgrade":true,"FirmwareOnly":false,"Rewrite":true,"SoftwareOnly":false},
        "RebootOptions":{"Action":"Never","DelaySeconds":120,"RebootMessage":"bye"},
        "Schedule":{"DateTime":"2030-01-01T00:00:00Z","Recurrence":1,"ScheduleType":"Once",
                    "ScheduleStatus":"Waiting","ScheduleOptions":"StageImmediately"},
        "RebootAllowed":true,"RequestStatus":"Pending","SaveLogs":false,"TpmByPassFlag":false,
        "OperationMode":"Offline","UriBaseline":"http://h/zab.iso","StageRetryCount":4,"StageRetryDelay":30,
        "UriBaselineVersion":"2024.09","InstallSet":[{"Filename":"a.rpm"},{"Filename":"b.rpm"}],
        "DirectDeploy":true,"EnableAroQueuedUpdates":false,"WaitTimeInSeconds":15,
        "UpdateSubOperationAllowed":"Allow","IgnoreWarnings":true,"AdditionalMessageIDs":["X"]})");
    // Starts unsynced with no etag given, so the write is let through and the flag can be seen to
    // turn true further down.
    store.setBool(kSettings, QStringLiteral("isWriteSynced"), false);
    EXPECT_EQ(store.setVEKSettingsDataFromJson(*d, std::nullopt), 0);
    EXPECT_EQ(check.settingsCalls, 1);

    const struct {
        const char *key;
        const char *value;
    } texts[] = {{"AdditionalBaseline", "http://h/add.iso"}, {"MessageID", "StageStarted"},
                 {"InstallOrStageOccurredViaMode", "autostage"}, {"RequestStatus", "Pending"},
                 {"OperationMode", "Offline"}, {"UriBaseline", "http://h/zab.iso"},
                 {"UriBaselineVersion", "2024.09"}, {"UpdateSubOperationAllowed", "Allow"}};
    // Compares the plain texts in one loop; numbers, booleans and sub-records need their own
    // accessors and follow one by one.
    for (const auto &t : texts)
        EXPECT_EQ(text(kSettings, QLatin1String(t.key)), QLatin1String(t.value)) << t.key;
    EXPECT_EQ(num(kSettings, QStringLiteral("StageRetryCount")), 4);
    EXPECT_EQ(num(kSettings, QStringLiteral("StageRetryDelay")), 30);
    EXPECT_EQ(num(kSettings, QStringLiteral("WaitTimeInSeconds")), 15);
    EXPECT_TRUE(store.getBool(kSettings, QStringLiteral("RebootAllowed")));
    EXPECT_FALSE(store.getBool(kSettings, QStringLiteral("SaveLogs")));
    EXPECT_FALSE(store.getBool(kSettings, QStringLiteral("TpmByPassFlag")));
    EXPECT_TRUE(store.getBool(kSettings, QStringLiteral("DirectDeploy")));
    EXPECT_FALSE(store.getBool(kSettings, QStringLiteral("EnableAroQueuedUpdates")));
    // Set by the administrator or a product request: the engine's deploy
    // and the export read it from the local record.
    EXPECT_TRUE(store.getBool(kSettings, QStringLiteral("IgnoreWarnings")));
    EXPECT_TRUE(store.getBool(kSettings, QStringLiteral("isWriteSynced")));

    bool ok = false;
    HSharedPtr options = store.getObject(kSettings, QStringLiteral("InstallationOptions"));
    EXPECT_TRUE(options->getBool(QStringLiteral("Downgrade"), &ok));
    EXPECT_TRUE(options->getBool(QStringLiteral("Rewrite"), &ok));
    HSharedPtr reboot = store.getObject(kSettings, QStringLiteral("RebootOptions"));
    EXPECT_EQ(reboot->getString(QStringLiteral("Action"), &ok), QStringLiteral("Never"));
    EXPECT_EQ(reboot->getLongLong(QStringLiteral("DelaySeconds"), &ok), 120);
    EXPECT_EQ(reboot->getString(QStringLiteral("RebootMessage"), &ok), QStringLiteral("bye"));
    HSharedPtr schedule = store.getObject(kSettings, QStringLiteral("Schedule"));
    EXPECT_EQ(schedule->getString(QStringLiteral("DateTime"), &ok), QStringLiteral("2030-01-01T00:00:00Z"));
    EXPECT_EQ(schedule->getLongLong(QStringLiteral("Recurrence"), &ok), 1);
    EXPECT_EQ(schedule->getString(QStringLiteral("ScheduleOptions"), &ok), QStringLiteral("StageImmediately"));
    HSharedPtr optional = store.getObject(kSettings, QStringLiteral("OptionalComponents"));
    // The document has no OptionalComponents. Reading DVX as false and finding WBEM shows that the
    // stored object is still there with its members.
    EXPECT_FALSE(optional->getBool(QStringLiteral("DVX"), &ok)) << "absent object leaves the stored one";
    EXPECT_TRUE(optional->hasMember(QStringLiteral("WBEM")));

    HIntentList set = store.getObjectList(kSettings, QStringLiteral("InstallSet"));
    ASSERT_EQ(set.size(), 2);
    // The list is stored in document order, so the second entry is b.rpm.
    EXPECT_EQ(set[1]->getString(QStringLiteral("Filename"), &ok), QStringLiteral("b.rpm"));
    // The document carries one entry, "X", which must not be copied. The member is read as objects
    // and as strings, since a list of strings might look empty through the object accessor alone.
    EXPECT_EQ(store.getObjectList(kSettings, QStringLiteral("AdditionalMessageIDs")).size(), 0);
    EXPECT_TRUE(store.getStringList(kSettings, QStringLiteral("AdditionalMessageIDs")).isEmpty());

    // An empty install set in the document empties the stored one, and so
    // does a document without one; an absent object leaves its sub-record.
    EXPECT_EQ(store.setVEKSettingsDataFromJson(*doc(R"({"InstallSet":[]})"), QString("")), 0);
    EXPECT_TRUE(store.getObjectList(kSettings, QStringLiteral("InstallSet")).isEmpty());
    // Stores the two entries again, so that the next document, which has no InstallSet at all, has
    // something to clear.
    EXPECT_EQ(store.setVEKSettingsDataFromJson(*d, QString("")), 0);
    ASSERT_EQ(store.getObjectList(kSettings, QStringLiteral("InstallSet")).size(), 2);
    EXPECT_EQ(store.setVEKSettingsDataFromJson(*doc(R"({"RequestStatus":"Idle"})"), QString("")), 0);
    EXPECT_TRUE(store.getObjectList(kSettings, QStringLiteral("InstallSet")).isEmpty());
    // The same document also lacks RebootOptions, and there the stored "Never" stays. An absent
    // list clears; an absent object does not.
    reboot = store.getObject(kSettings, QStringLiteral("RebootOptions"));
    EXPECT_EQ(reboot->getString(QStringLiteral("Action"), &ok), QStringLiteral("Never"));
}

TEST_F(ConversionTest, InvalidDocumentsAreRefusedWithOne)
{
    check.rootValid = false;
    check.settingsValid = false;
    // Creates the record files first, so the snapshot holds real content and a difference can only
    // come from the refused write.
    store.ensureRecordInitialised(kData);
    store.ensureRecordInitialised(kSettings);
    const QByteArray rootBefore = readFile(recordPath(kData));
    // The result is 1 and not 127: the fresh record is synced, so the guard passes and the content
    // check is what refuses.
    EXPECT_EQ(store.setVEKDataFromJson(*doc(R"({"Mode":"x"})"), QString("e")), 1);
    EXPECT_EQ(readFile(recordPath(kData)), rootBefore);
    EXPECT_EQ(store.setVEKSettingsDataFromJson(*doc(R"({"RequestStatus":"x"})"), std::nullopt), 1);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Setting data to VEK failed as data is not valid")));
    EXPECT_TRUE(log.contains(QStringLiteral("Setting data to VEK settings failed as data is not valid")));

    // The fake has no method for this document, so its flags play no part. The document lacks
    // BaselineUri and is refused.
    EXPECT_EQ(store.setXEDataFromJson(*doc(R"({"InstallType":"FirmwareOnly","ApplianceUri":"a"})"), std::nullopt), 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("Setting data to Xe failed as data is not valid")));
    // An empty BaselineUri is enough: presence is required, not content.
    EXPECT_EQ(store.setXEDataFromJson(*doc(R"({"BaselineUri":""})"), std::nullopt), 0);
}

// Without a content check given, the namespace records' own judges: these
// incomplete root and Settings documents are refused; the product document
// has its own check.
TEST(ConversionWithoutContentCheck, RootAndSettingsDocumentsAreRefused)
{
    // This test stands outside the fixture, whose store has the fake check, so it has to start the
    // log itself.
    startLog();
    CJsonInterface unchecked{nullptr};
    unchecked.ensureRecordInitialised(kData);
    unchecked.ensureRecordInitialised(kSettings);
    const QByteArray rootBefore = readFile(recordPath(kData));
    const QByteArray settingsBefore = readFile(recordPath(kSettings));
    // No etag is given, which rules out the sync guard as the reason for the refusal.
    EXPECT_EQ(unchecked.setVEKDataFromJson(*doc(R"({"Mode":"autodeploy"})"), std::nullopt), 1);
    EXPECT_EQ(unchecked.setVEKSettingsDataFromJson(*doc(R"({"RequestStatus":"Pending"})"), std::nullopt), 1);
    EXPECT_EQ(readFile(recordPath(kData)), rootBefore);
    EXPECT_EQ(readFile(recordPath(kSettings)), settingsBefore);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Setting data to VEK failed as data is not valid")));
    EXPECT_TRUE(log.contains(QStringLiteral("Setting data to VEK settings failed as data is not valid")));
    // The product document still passes with BaselineUri alone, although the store was given no
    // check.
    EXPECT_EQ(unchecked.setXEDataFromJson(*doc(R"({"BaselineUri":"b"})"), std::nullopt), 0);
}

TEST_F(ConversionTest, ProductDocumentCopiesChildrenWholeAndKeepsThemWhenAbsent)
{
    // InstallState holds a member named Extra to show how children are treated: unlike the root's
    // Unlisted, it must arrive in the record.
    HSharedPtr d = doc(R"({"ApplianceUri":"https://app/1","BaselineUri":"https://app/zab.iso",
        "EnableAroQueuedUpdates":true,"InstallType":"FirmwareOnly",
        "InstallState":{"State":"Pending","MessageID":"M","Extra":"kept"},
        "InstallSchedule":{"DateTime":"2030-01-01T00:00:00Z"}})");
    EXPECT_EQ(store.setXEDataFromJson(*d, QStringLiteral("e7")), 0);
    EXPECT_EQ(text(kXE, QStringLiteral("ApplianceUri")), QStringLiteral("https://app/1"));
    EXPECT_EQ(text(kXE, QStringLiteral("BaselineUri")), QStringLiteral("https://app/zab.iso"));
    EXPECT_EQ(text(kXE, QStringLiteral("InstallType")), QStringLiteral("FirmwareOnly"));
    EXPECT_EQ(text(kXE, QStringLiteral("etag")), QStringLiteral("e7"));
    EXPECT_TRUE(store.getBool(kXE, QStringLiteral("EnableAroQueuedUpdates")));
    bool ok = false;
    HSharedPtr state = store.getObject(kXE, QStringLiteral("InstallState"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->getString(QStringLiteral("Extra"), &ok), QStringLiteral("kept"));
    EXPECT_FALSE(state->hasMember(QStringLiteral("InstalledStateTimestamp"))) << "replaced whole";

    // Has neither children nor an etag to store, so what is read next is what the first document
    // left behind, or what its absence cleared.
    EXPECT_EQ(store.setXEDataFromJson(*doc(R"({"BaselineUri":"b2"})"), QString("")), 0);
    state = store.getObject(kXE, QStringLiteral("InstallState"));
    // The absent child object keeps its stored state, while the absent text and boolean checked
    // below are reset.
    EXPECT_EQ(state->getString(QStringLiteral("State"), &ok), QStringLiteral("Pending"));
    EXPECT_EQ(text(kXE, QStringLiteral("etag")), QStringLiteral("e7")) << "empty etag keeps the stored one";
    EXPECT_EQ(text(kXE, QStringLiteral("ApplianceUri")), QString("")) << "an absent text is stored empty";
    EXPECT_FALSE(store.getBool(kXE, QStringLiteral("EnableAroQueuedUpdates")));
}

TEST_F(ConversionTest, WholeRecordCopiesFillTheTargetButCreateNothing)
{
    CHIntent target(QStringLiteral("CKIVToolsSettingsNS"));
    // A member that no record has, used to tell a replaced target from a merged or untouched one.
    target.setString(QStringLiteral("Stale"), QStringLiteral("x"));
    // No settings record exists yet. The copy must neither clear the target nor create the file,
    // only log.
    store.copyVEKSettingsDataTo(target);
    EXPECT_TRUE(target.hasMember(QStringLiteral("Stale"))) << "unreadable record leaves the target";
    EXPECT_FALSE(store.recordExists(kSettings));
    EXPECT_TRUE(logText().contains(QStringLiteral("Could not get the Kiv Tools Settings values from DB")));

    // This first write creates the record with its initial members, which is why isWriteSynced and
    // RebootOptions can be found in the copy although the test sets only etag.
    store.setString(kSettings, QStringLiteral("etag"), QStringLiteral("E"));
    store.copyVEKSettingsDataTo(target);
    bool ok = false;
    // A successful copy replaces the target's members instead of adding to them, but keeps the
    // target's own class name, as checked below.
    EXPECT_FALSE(target.hasMember(QStringLiteral("Stale")));
    EXPECT_EQ(target.getString(QStringLiteral("etag"), &ok), QStringLiteral("E"));
    EXPECT_TRUE(target.getBool(QStringLiteral("isWriteSynced"), &ok));
    EXPECT_TRUE(target.getHIntent(QStringLiteral("RebootOptions"), &ok));
    EXPECT_EQ(target.className(), QStringLiteral("CKIVToolsSettingsNS"));

    CHIntent root, xe;
    // Neither record exists at this point, so both targets must stay empty, each with its own log
    // line.
    store.copyVEKDataTo(root);
    store.copyXEDataTo(xe);
    EXPECT_EQ(root.memberCount(), 0);
    EXPECT_EQ(xe.memberCount(), 0);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Could not get the Kiv Tools values from DB")));
    EXPECT_TRUE(log.contains(QStringLiteral("Could not get the Xe NS values from DB")));
    store.ensureRecordInitialised(kData);
    // The same call that found nothing above succeeds once the record exists; KIVVEK is an initial
    // value, not one set by the test.
    store.copyVEKDataTo(root);
    EXPECT_EQ(root.getString(QStringLiteral("ID"), &ok), QStringLiteral("KIVVEK"));
}

TEST_F(ConversionTest, TypeNameOfTheRootRecord)
{
    // Checks for null, not just empty: with neither type member stored there is no name to return.
    EXPECT_TRUE(store.vekDataTypeName().isNull());
    store.setString(kData, QStringLiteral("Type"), QStringLiteral("KivVek.1.0.0"));
    // Type serves as the fallback while @odata.type is not stored.
    EXPECT_EQ(store.vekDataTypeName(), QStringLiteral("KivVek.1.0.0"));
    store.setString(kData, QStringLiteral("@odata.type"), QStringLiteral("#KivVek.v1_0_0"));
    // Type is still stored at this point, so this shows that @odata.type takes precedence when
    // both are present.
    EXPECT_EQ(store.vekDataTypeName(), QStringLiteral("#KivVek.v1_0_0"));
}
