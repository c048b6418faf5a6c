// Schedule status, the operation requestor, install options from the
// management product's install type, and the inventory record.
#include <gtest/gtest.h>

#include "recordtesthelpers.h"
#include "records/jsoninterface.h"
#include "records/vekinstallationoptions.h"

using namespace recordtest;

namespace {

// These names serve both as keys for the store and as file names: recordPath(kSettings) gives
// /opt/vek/vital/CVEKSettingsData.json. The tests can therefore change a record through the store
// and then read or damage the same record on disk.
const QString kData = QStringLiteral("CVEKData");
const QString kSettings = QStringLiteral("CVEKSettingsData");
const QString kXE = QStringLiteral("CXEData");
const QString kInventory = QStringLiteral("CSystemInventory");

// GoogleTest builds a new fixture for each test, so the store object and the schedule code it
// keeps start afresh each time. The record files and the log have fixed paths outside the fixture.
class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override { startLog(); }
    // Reads the status from the stored record, not the code held by the store object. The "<null>"
    // text makes a missing Schedule show up as a plain mismatch and keeps it apart from an empty
    // status.
    QString storedScheduleStatus()
    {
        HSharedPtr s = store.getObject(kSettings, QStringLiteral("Schedule"));
        bool ok = false;
        return s ? s->getString(QStringLiteral("ScheduleStatus"), &ok) : QStringLiteral("<null>");
    }
    // Has to return void, because ASSERT_EQ leaves a function with a bare return. A failure here
    // ends only this helper, and the calling test goes on.
    void setXEState(const QString &state)
    {
        HSharedPtr installState(new CHIntent(QStringLiteral("InstallState")));
        installState->setString(QStringLiteral("State"), state);
        ASSERT_EQ(store.setObject(kXE, QStringLiteral("InstallState"), installState), 0);
    }
    CJsonInterface store{nullptr};
};

} // namespace

// Several codes share one name: 2, 4, 5 and 6 are all "Waiting", and only the detail name tells
// them apart. Codes 2 and 4 to 7 count as active. Codes outside 1 to 8 are named "Idle" and are
// inactive.
TEST_F(StoreTest, ScheduleStatusNamesFromCodes)
{
    const struct {
        int code;
        const char *name;
        const char *detail;
        bool active;
    } cases[] = {
        {1, "Idle", "Idle", false},
        {2, "Waiting", "Pending", true},
        {3, "Missed", "CouldNotHonor", false},
        {4, "Waiting", "WaitingForStageAndDeploy", true},
        {5, "Waiting", "WaitingForRetryStageAndDeploy", true},
        {6, "Waiting", "WaitingForDeploy", true},
        {7, "In Progress", "ScheduleDeployInProgress", true},
        {8, "Completed", "Completed", false},
        {0, "Idle", "Idle", false},
        {9, "Idle", "Idle", false},
        {-1, "Idle", "Idle", false},
    };
    // A new store reports code 1, "Idle", before any status has been set.
    EXPECT_EQ(store.scheduleStatus(), 1);
    // Creates the settings record with its default Schedule child; without it there would be
    // nowhere to store the status name.
    store.ensureRecordInitialised(kSettings);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        store.setScheduleStatus(c.code);
        // The code comes back unchanged even when it is out of range: 9 stays 9 although its name
        // is "Idle".
        EXPECT_EQ(store.scheduleStatus(), c.code);
        EXPECT_EQ(store.scheduleStatusName(), QLatin1String(c.name));
        EXPECT_EQ(CJsonInterface::scheduleStatusDetailName(c.code), QLatin1String(c.detail));
        EXPECT_EQ(store.isScheduleActive(), c.active);
        // The record gets the short name and not the code, so 5 is stored as "Waiting" and its
        // detail cannot be recovered from the file.
        EXPECT_EQ(storedScheduleStatus(), QLatin1String(c.name));
    }
    EXPECT_TRUE(logText().contains(QStringLiteral("Schedule status set = In Progress. retCode=0")));
}

TEST_F(StoreTest, ScheduleStatusWithoutUsableScheduleChangesOnlyTheCode)
{
    // The settings record has not been initialised, so there is no Schedule to write to. The code
    // still changes to 5 in the store, and the failure shows only in the log.
    store.setScheduleStatus(5);
    EXPECT_EQ(store.scheduleStatus(), 5);
    EXPECT_TRUE(logText().contains(QStringLiteral("Schedule is null in VEK settings unable to set status = Waiting.")));

    // A Schedule child without DateTime: nothing stored, still logged with 0.
    store.ensureRecordInitialised(kSettings);
    HSharedPtr settings = readRecord(kSettings);
    bool ok = false;
    // getHIntent hands out the child inside settings, so removing the member from it also changes
    // the JSON written on the next line.
    settings->getHIntent(QStringLiteral("Schedule"), &ok)->removeMember(QStringLiteral("DateTime"));
    // Written straight to the file, so that the store finds a Schedule that lacks DateTime.
    ASSERT_TRUE(writeRaw(recordPath(kSettings), settings->toJson().toUtf8()));
    store.setScheduleStatus(7);
    HSharedPtr stored = readRecord(kSettings)->getHIntent(QStringLiteral("Schedule"), &ok);
    // The status keeps the empty default of CVEKSchedule, although the store's code is now 7 and
    // the log reports success.
    EXPECT_EQ(stored->getString(QStringLiteral("ScheduleStatus"), &ok), QString(""));
    EXPECT_TRUE(logText().contains(QStringLiteral("Schedule status set = In Progress. retCode=0")));
}

TEST_F(StoreTest, ScheduleOptionsAndDateTime)
{
    // Without a settings record the store falls back to this option, while the date has no
    // fallback and comes back as a null string.
    EXPECT_EQ(store.getScheduleOptions(), QStringLiteral("StageImmediatelyAndRetryAtDeployTime"));
    EXPECT_TRUE(store.getScheduleDateTime().isNull());

    store.ensureRecordInitialised(kSettings);
    EXPECT_EQ(store.getScheduleOptions(), QString("")) << "an empty stored option is not the default";
    HSharedPtr schedule = store.getObject(kSettings, QStringLiteral("Schedule"));
    schedule->setString(QStringLiteral("DateTime"), QStringLiteral("2030-05-01T02:00:00Z"));
    schedule->setString(QStringLiteral("ScheduleOptions"), QStringLiteral("StageAlongWithDeploy"));
    // The changed Schedule is stored back explicitly, and the getters below must then return the
    // new values.
    ASSERT_EQ(store.setObject(kSettings, QStringLiteral("Schedule"), schedule), 0);
    EXPECT_EQ(store.getScheduleOptions(), QStringLiteral("StageAlongWithDeploy"));
    EXPECT_EQ(store.getScheduleDateTime(), QStringLiteral("2030-05-01T02:00:00Z"));
    EXPECT_TRUE(logText().contains(QStringLiteral("Schedule time read from DB = 2030-05-01T02:00:00Z.")));
}

// The requestor follows the product's install state. "Pending" turns it into "KivCendra",
// "Uninitialized" turns it into "OS Administrator", and another state such as "Staged" leaves it
// alone. Both the state and the requestor are matched without regard to case.
TEST_F(StoreTest, RequestorReconciliationWithTheProductsInstallState)
{
    const QString key = QStringLiteral("OperationRequestor");
    // Product requestor before the product record was ever initialised.
    store.setString(kData, key, QStringLiteral("kivcendra"));
    // The stored requestor is the lower-case product name. With no product record to back it up,
    // the check succeeds and falls back to the administrator.
    EXPECT_EQ(store.checkOperationRequestor(QString(), false), 0);
    EXPECT_EQ(store.getString(kData, key), QStringLiteral("OS Administrator"));

    struct Case {
        const char *requestor;
        const char *state;
        const char *expected;
    } cases[] = {
        {"OS Administrator", "Pending", "KivCendra"},
        {"OS Administrator", "pending", "KivCendra"},
        {"KivCendra", "Uninitialized", "OS Administrator"},
        {"KIVCENDRA", "uninitialized", "OS Administrator"},
        {"OS Administrator", "Uninitialized", "OS Administrator"},
        {"KivCendra", "Staged", "KivCendra"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.requestor << "/" << c.state);
        // State and requestor are both rewritten for every row, because the check overwrites the
        // requestor and the rows share one store.
        setXEState(QLatin1String(c.state));
        store.setString(kData, key, QLatin1String(c.requestor));
        EXPECT_EQ(store.checkOperationRequestor(QString(), false), 0);
        EXPECT_EQ(store.getString(kData, key), QLatin1String(c.expected));
    }

    store.setObject(kXE, QStringLiteral("InstallState"), HSharedPtr());
    // Takes the member out of the file itself, so the record stays valid JSON but has no
    // InstallState at all.
    HSharedPtr xe = readRecord(kXE);
    xe->removeMember(QStringLiteral("InstallState"));
    ASSERT_TRUE(writeRaw(recordPath(kXE), xe->toJson().toUtf8()));
    // A missing InstallState still returns 0 and is only logged. An unreadable product record
    // returns 1, as the next test shows.
    EXPECT_EQ(store.checkOperationRequestor(QString(), false), 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("Unable to read from kivserversettings")));
}

TEST_F(StoreTest, RequestorCheckStoresTheEtagAndSyncFlagOfTheControllerWrite)
{
    store.ensureRecordInitialised(kXE);
    store.setString(kData, QStringLiteral("etag"), QStringLiteral("old"));
    // An empty etag means there is no controller write to record: "old" stays, and isWriteSynced
    // keeps its default of true although false is passed.
    EXPECT_EQ(store.checkOperationRequestor(QString(), false), 0);
    EXPECT_EQ(store.getString(kData, QStringLiteral("etag")), QStringLiteral("old"));
    EXPECT_TRUE(store.getBool(kData, QStringLiteral("isWriteSynced")));

    // With an etag given, both values are stored: the etag as it is and the second argument as
    // isWriteSynced.
    EXPECT_EQ(store.checkOperationRequestor(QStringLiteral("new"), false), 0);
    EXPECT_EQ(store.getString(kData, QStringLiteral("etag")), QStringLiteral("new"));
    EXPECT_FALSE(store.getBool(kData, QStringLiteral("isWriteSynced")));
    EXPECT_EQ(store.checkOperationRequestor(QStringLiteral("newer"), true), 0);
    EXPECT_TRUE(store.getBool(kData, QStringLiteral("isWriteSynced")));

    // Product record unreadable: 1, requestor kept, etag still stored.
    writeRaw(recordPath(kXE), "{");
    // The product name is stored so that a fallback to "OS Administrator" would be noticed. When
    // the product record cannot be read, the requestor must stay as it is.
    store.setString(kData, QStringLiteral("OperationRequestor"), QStringLiteral("KivCendra"));
    EXPECT_EQ(store.checkOperationRequestor(QStringLiteral("e3"), false), 1);
    EXPECT_EQ(store.getString(kData, QStringLiteral("OperationRequestor")), QStringLiteral("KivCendra"));
    EXPECT_EQ(store.getString(kData, QStringLiteral("etag")), QStringLiteral("e3"));
}

// With force set, a firmware type turns on both rewrite and downgrade even if the record says
// false, and "Other" turns both off even if it says true. Without force the two are taken from the
// record. The firmware-and-drivers type sets FirmwareOnly and SoftwareOnly together, but only when
// forced.
TEST_F(StoreTest, InstallOptionsFromTheProductsInstallType)
{
    struct Case {
        bool force;
        const char *type;
        // Mind the column order: the inputs have downgrade before rewrite, the expected values
        // rewrite before downgrade. In the fifth row "true, false" goes in and "false, true" comes
        // out, which is the same pair.
        bool downgrade, rewrite;
        bool expRewrite, expDowngrade, expFirmwareOnly, expSoftwareOnly;
    } cases[] = {
        {true, "FirmwareOnly", false, false, true, true, true, false},
        {true, "firmwareonlyoffline", false, false, true, true, true, false},
        {true, "firmwareandosdrivers", false, false, true, true, true, true},
        {true, "Other", true, true, false, false, false, false},
        {false, "FirmwareOnly", true, false, false, true, true, false},
        {false, "FirmwareAndOSDrivers", false, true, true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.force << c.type);
        // All four inputs are written for each row, since the store is shared and would otherwise
        // keep values of the previous row.
        store.setBool(kXE, QStringLiteral("ForceInstall"), c.force);
        store.setString(kXE, QStringLiteral("InstallType"), QLatin1String(c.type));
        store.setBool(kXE, QStringLiteral("Downgrade"), c.downgrade);
        store.setBool(kXE, QStringLiteral("Rewrite"), c.rewrite);
        CVEKInstallationOptions options;
        // The default is already false, so it is preset to true. The rows that expect false then
        // prove that the method writes the member.
        options.setBool(QStringLiteral("SoftwareOnly"), true);
        EXPECT_EQ(store.applyXEInstallType(options), 0);
        bool ok = false;
        EXPECT_EQ(options.getBool(QStringLiteral("Rewrite"), &ok), c.expRewrite);
        EXPECT_EQ(options.getBool(QStringLiteral("Downgrade"), &ok), c.expDowngrade);
        EXPECT_EQ(options.getBool(QStringLiteral("FirmwareOnly"), &ok), c.expFirmwareOnly);
        EXPECT_EQ(options.getBool(QStringLiteral("SoftwareOnly"), &ok), c.expSoftwareOnly);
    }
}

TEST_F(StoreTest, InventoryIsReplacedWholeAndCopiedOut)
{
    CHIntent target;
    EXPECT_EQ(store.copySystemInventoryTo(target), 0) << "the default inventory copies";
    bool ok = false;
    EXPECT_EQ(target.getLongLong(QStringLiteral("ComponentCount"), &ok), 0);
    EXPECT_EQ(target.listSize(QStringLiteral("ComponentInventory")), 0);

    HSharedPtr inventory = CHIntent::fromJson(QStringLiteral(
        R"({"ComponentInventory":[{"ComponentName":"NIC fw","DeploymentResult":"Success"},{"ComponentName":"BIOS"}],
            "FailedDependencyComponents":[{"ComponentName":"RAID","ReasonForFailedDependency":"missing"}],
            "IsInstallerSuccess":true,"hasFailedDependency":true,"HasOmittedComponents":false,
            "NodeStatus":"Ok","RebootRequiredAfterDeploy":true,"ComponentCount":2,
            "SoftwareAndDriverComponentCount":0,"FirmwareComponentCount":2})"));
    ASSERT_TRUE(inventory);
    EXPECT_EQ(store.setSystemInventoryFromJson(*inventory), 0);
    EXPECT_EQ(store.getInt(kInventory, QStringLiteral("ComponentCount")), 2);

    CHIntent out(QStringLiteral("CKIVToolsSystemInventoryNS"));
    EXPECT_EQ(store.copySystemInventoryTo(out), 0);
    HIntentList components = out.getHIntentList(QStringLiteral("ComponentInventory"), &ok);
    // Stops before components[0] is read from a list that is too short.
    ASSERT_EQ(components.size(), 2);
    EXPECT_EQ(components[0]->getString(QStringLiteral("ComponentName"), &ok), QStringLiteral("NIC fw"));
    EXPECT_EQ(out.getHIntentList(QStringLiteral("FailedDependencyComponents"), &ok).size(), 1);
    EXPECT_TRUE(out.getBool(QStringLiteral("IsInstallerSuccess"), &ok));
    EXPECT_TRUE(out.getBool(QStringLiteral("hasFailedDependency"), &ok));
    EXPECT_TRUE(out.getBool(QStringLiteral("RebootRequiredAfterDeploy"), &ok));
    EXPECT_EQ(out.getString(QStringLiteral("NodeStatus"), &ok), QStringLiteral("Ok"));
    EXPECT_EQ(out.getLongLong(QStringLiteral("FirmwareComponentCount"), &ok), 2);

    // Without ComponentInventory nothing is copied.
    HSharedPtr bare = CHIntent::fromJson(QStringLiteral(R"({"NodeStatus":"x"})"));
    // Storing an inventory without ComponentInventory is accepted; the refusal comes later, when
    // it is copied out.
    EXPECT_EQ(store.setSystemInventoryFromJson(*bare), 0);
    // The earlier inventory had a ComponentCount of 2. Merging the new record into it would have
    // kept that key.
    EXPECT_FALSE(store.hasKey(kInventory, QStringLiteral("ComponentCount"))) << "replaced whole";
    CHIntent untouched;
    untouched.setString(QStringLiteral("Keep"), QStringLiteral("k"));
    // The record does hold NodeStatus "x", but even that is not copied. The target keeps just its
    // own Keep member, so a refused copy leaves no partial result.
    EXPECT_EQ(store.copySystemInventoryTo(untouched), 1);
    EXPECT_EQ(untouched.memberCount(), 1);
}

TEST_F(StoreTest, MessageIdsCollectedInOrder)
{
    HIntentList records;
    for (const char *id : {"A", "", "B"}) {
        HSharedPtr r(new CHIntent());
        r->setString(QStringLiteral("MessageID"), QLatin1String(id));
        records << r;
    }
    // This record has no MessageID at all. It is skipped just like the one with an empty id, so
    // four records give the two ids A and B.
    records << HSharedPtr(new CHIntent());
    EXPECT_EQ(CJsonInterface::collectMessageIds(records), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
}
