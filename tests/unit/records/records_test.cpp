// The agent's record classes: members, types and defaults, children, deep
// copies and the registered prototypes.
#include <gtest/gtest.h>

#include <QSet>

#include <functional>
#include <memory>

#include "global/cglobal.h"
#include "records/componentinventory.h"
#include "records/faileddependencycomponents.h"
#include "records/systeminventory.h"
#include "records/vekdata.h"
#include "records/vekinstallationoptions.h"
#include "records/vekoptionalcomponents.h"
#include "records/vekrebootoptions.h"
#include "records/vekschedule.h"
#include "records/veksettingsdata.h"
#include "records/xedata.h"
#include "records/xeinstallschedule.h"
#include "records/xeinstallstate.h"

namespace {

// A row describes one record class completely: the name it reports, a factory for a default
// object, and its own members with type tag and default. The first test checks rows in both
// directions, so a member added to or dropped from a class needs the same change in its row.
struct ClassCase
{
    const char *className;
    std::function<CHIntent *()> make;
    // member, type tag, default as text (children and lists: empty)
    std::vector<std::tuple<const char *, const char *, const char *>> members;
};

// Turns a member of whatever type into text that can be compared with the table. Scalars go
// through getString, so a LONGLONG 5 is compared as "5" and a BOOL as "false".
QString valueText(const CHIntent &r, const QString &name)
{
    bool ok = false;
    const QString tag = r.memberTag(name);
    // Lists are joined with commas, so the single entry of Capabilities gives
    // "BundleRuntimeUpdate" and a second entry would show up after a comma.
    if (tag == QLatin1String("STRINGLIST"))
        return r.getStringList(name, &ok).join(QLatin1Char(','));
    // Children have no text form here. The null string returned equals the table's "" because
    // QString's comparison treats null and empty as equal; what the children hold is checked in
    // the tests further down.
    if (tag == QLatin1String("HINTENT") || tag == QLatin1String("HINTENTLIST"))
        return QString();
    return r.getString(name, &ok);
}

// The CVEKData row lists "autostage" for Mode, which is the default while
// CGlobal::s_supportedPlatform is true; with the flag false the class gives "ondemand" and the row
// does not match. The factories run in the test's loop, so the flag's value at that moment counts.
std::vector<ClassCase> classCases()
{
    return {
        {"CVEKData",
         [] { return new CVEKData(); },
         {{"ServiceState", "STRING", "Disabled"},
          {"ServiceVersion", "STRING", "3.0.0."},
          {"Mode", "STRING", "autostage"},
          {"PollingIntervalInMinutes", "LONGLONG", "5"},
          {"OperationRequestor", "STRING", "OS Administrator"},
          {"StagingDirectory", "STRING", "/opt/vek/tmp/stagingdirectory"},
          {"IsSelfUpdate", "BOOL", "false"},
          {"KIVRUKPID", "LONGLONG", "0"},
          {"LastBootUptime", "STRING", "None"},
          {"LastOperationTime", "STRING", "None"},
          {"Verify", "STRING", "autoVerify"},
          {"SelfUpdateStatus", "STRING", "None"},
          {"VEKCompName", "STRING", ""},
          {"ID", "STRING", "KIVVEK"},
          {"etag", "STRING", ""},
          {"isWriteSynced", "BOOL", "true"},
          {"Capabilities", "STRINGLIST", "BundleRuntimeUpdate"}}},
        {"CVEKSettingsData",
         [] { return new CVEKSettingsData(); },
         {{"AdditionalBaseline", "STRING", "None"},
          {"IgnoreWarnings", "BOOL", "false"},
          {"InstallationOptions", "HINTENT", ""},
          {"MessageID", "STRING", "None"},
          {"InstallOrStageOccurredViaMode", "STRING", "None"},
          {"OptionalComponents", "HINTENT", ""},
          {"RebootOptions", "HINTENT", ""},
          {"RebootAllowed", "BOOL", "false"},
          {"RequestStatus", "STRING", "Idle"},
          {"SaveLogs", "BOOL", "true"},
          {"TpmByPassFlag", "BOOL", "true"},
          {"Schedule", "HINTENT", ""},
          {"OperationMode", "STRING", "Online"},
          {"UriBaseline", "STRING", "None"},
          {"StageRetryCount", "LONGLONG", "2"},
          {"StageRetryDelay", "LONGLONG", "600"},
          {"UriBaselineVersion", "STRING", ""},
          {"InstallSet", "HINTENTLIST", ""},
          {"AdditionalMessageIDs", "HINTENTLIST", ""},
          {"DirectDeploy", "BOOL", "false"},
          {"EnableAroQueuedUpdates", "BOOL", "true"},
          {"WaitTimeInSeconds", "LONGLONG", "0"},
          {"UpdateSubOperationAllowed", "STRING", "Ignore"},
          {"etag", "STRING", ""},
          {"isWriteSynced", "BOOL", "true"}}},
        {"CXEData",
         [] { return new CXEData(); },
         {{"BaselineUri", "STRING", ""},
          {"EnableAroQueuedUpdates", "BOOL", "false"},
          {"InstallState", "HINTENT", ""},
          {"InstallSchedule", "HINTENT", ""},
          {"InstallType", "STRING", ""},
          {"etag", "STRING", ""},
          {"isWriteSynced", "BOOL", "true"}}},
        {"CSystemInventory",
         [] { return new CSystemInventory(); },
         {{"FailedDependencyComponents", "HINTENT", ""},
          {"ComponentInventory", "HINTENT", ""},
          {"IsInstallerSuccess", "BOOL", "false"},
          {"hasFailedDependency", "BOOL", "false"},
          {"HasOmittedComponents", "BOOL", "false"},
          {"NodeStatus", "STRING", ""},
          {"RebootRequiredAfterDeploy", "BOOL", "false"},
          {"ComponentCount", "LONGLONG", "0"},
          {"SoftwareAndDriverComponentCount", "LONGLONG", "0"},
          {"FirmwareComponentCount", "LONGLONG", "0"}}},
        {"CFailedDependencyComponents",
         [] { return new CFailedDependencyComponents(); },
         {{"ComponentFile", "STRING", ""},
          {"ComponentName", "STRING", ""},
          {"ComponentType", "STRING", ""},
          {"VersionInBaseline", "STRING", ""},
          {"InstalledVersion", "STRING", ""},
          {"ReasonForFailedDependency", "STRING", ""}}},
        {"CComponentInventory",
         [] { return new CComponentInventory(); },
         {{"ComponentFile", "STRING", ""},
          {"ComponentName", "STRING", ""},
          {"ComponentType", "STRING", ""},
          {"VersionInBaseline", "STRING", ""},
          {"InstalledVersion", "STRING", ""},
          {"PreviousInstalledVersion", "STRING", ""},
          {"RebootRequired", "STRING", ""},
          {"DeploymentResult", "STRING", ""}}},
        {"CXEInstallState",
         [] { return new CXEInstallState(); },
         {{"AdditionalMessageIDs", "HINTENTLIST", ""},
          {"InstallOrStageOccurredViaMode", "STRING", ""},
          {"InstalledStateTimestamp", "STRING", ""},
          {"MessageID", "STRING", ""},
          {"State", "STRING", "Uninitialized"}}},
        {"CVEKOptionalComponents",
         [] { return new CVEKOptionalComponents(); },
         {{"DVX", "BOOL", "false"}, {"SNMP", "BOOL", "false"}, {"WBEM", "BOOL", "false"}}},
        {"CVEKSchedule",
         [] { return new CVEKSchedule(); },
         {{"DateTime", "STRING", ""},
          {"Recurrence", "LONGLONG", "0"},
          {"ScheduleType", "STRING", ""},
          {"ScheduleStatus", "STRING", ""},
          {"ScheduleOptions", "STRING", ""}}},
        {"CVEKRebootOptions",
         [] { return new CVEKRebootOptions(); },
         {{"Action", "STRING", "IfNeeded"},
          {"DelaySeconds", "LONGLONG", "60"},
          {"RebootMessage", "STRING", "Rebooting this server"}}},
        {"CVEKInstallationOptions",
         [] { return new CVEKInstallationOptions(); },
         {{"Downgrade", "BOOL", "false"},
          {"FirmwareOnly", "BOOL", "false"},
          {"Rewrite", "BOOL", "false"},
          {"SoftwareOnly", "BOOL", "false"}}},
        {"CXEInstallSchedule",
         [] { return new CXEInstallSchedule(); },
         {{"DateTime", "STRING", ""},
          {"ScheduleOptions", "STRING", ""},
          {"ScheduleType", "STRING", ""},
          {"ScheduledDelayedDateTime", "STRING", ""}}},
    };
}

} // namespace

// The member loop catches a row entry that the class lacks or holds with another type or default.
// The set comparison after it catches a member that the class has but the table does not list.
TEST(RecordClasses, EveryClassHasExactlyItsMembersTypesAndDefaults)
{
    for (const ClassCase &c : classCases()) {
        SCOPED_TRACE(c.className);
        std::unique_ptr<CHIntent> r(c.make());
        EXPECT_EQ(r->className(), QLatin1String(c.className));
        EXPECT_TRUE(r->isActiveRecord());
        bool ok = false;
        // These two ids are not in the table rows, so they are checked separately; a new record
        // holds -1 in both.
        EXPECT_EQ(r->getLongLong(QStringLiteral("h_id"), &ok), -1);
        EXPECT_EQ(r->getLongLong(QStringLiteral("attachable_id"), &ok), -1);

        QSet<QString> expected;
        for (const auto &[name, tag, value] : c.members) {
            SCOPED_TRACE(name);
            expected.insert(QLatin1String(name));
            // On failure ASSERT leaves the whole test, not just this iteration, so the remaining
            // members and classes go unchecked. The value checks below can therefore count on the
            // member being there.
            ASSERT_TRUE(r->hasMember(QLatin1String(name)));
            EXPECT_EQ(r->memberTag(QLatin1String(name)), QLatin1String(tag));
            EXPECT_EQ(valueText(*r, QLatin1String(name)), QString::fromUtf8(value));
        }
        // Standard members are filtered out because the rows list only what a class adds itself.
        // Sets are used so that the order of memberNames() does not matter.
        QSet<QString> actual;
        for (const QString &name : r->memberNames())
            if (!CHIntent::isStandardMember(name))
                actual.insert(name);
        EXPECT_EQ(actual, expected);
    }
}

// Each CVEKData is a temporary built after the flag is assigned, so each read shows the default
// chosen by that constructor run: false gives "ondemand", true gives "autostage".
TEST(RecordClasses, ModeDefaultFollowsTheSupportedPlatformFlag)
{
    CGlobal::s_supportedPlatform = false;
    bool ok = false;
    EXPECT_EQ(CVEKData().getString(QStringLiteral("Mode"), &ok), QStringLiteral("ondemand"));
    CGlobal::s_supportedPlatform = true;
    EXPECT_EQ(CVEKData().getString(QStringLiteral("Mode"), &ok), QStringLiteral("autostage"));
}

TEST(RecordClasses, SettingsChildrenAreDefaultObjectsAndListsAreEmpty)
{
    CVEKSettingsData settings;
    bool ok = false;
    // Maps each child member of the settings to the class its default object must have. The key
    // and class differ in name, for example "Schedule" holds a CVEKSchedule.
    const struct {
        const char *key;
        const char *childClass;
    } children[] = {{"InstallationOptions", "CVEKInstallationOptions"},
                    {"OptionalComponents", "CVEKOptionalComponents"},
                    {"RebootOptions", "CVEKRebootOptions"},
                    {"Schedule", "CVEKSchedule"}};
    for (const auto &c : children) {
        SCOPED_TRACE(c.key);
        HSharedPtr child = settings.getHIntent(QLatin1String(c.key), &ok);
        // Stops before the dereferences below if the settings were built without this child.
        ASSERT_TRUE(child);
        EXPECT_EQ(child->className(), QLatin1String(c.childClass));
        // Compares addresses: the child must point back to this very settings object, not to some
        // other instance of the class.
        EXPECT_EQ(child->parent(), &settings);
    }
    // The child carries its class's own default, the same 60 as in the CVEKRebootOptions row of
    // classCases().
    HSharedPtr reboot = settings.getHIntent(QStringLiteral("RebootOptions"), &ok);
    EXPECT_EQ(reboot->getLongLong(QStringLiteral("DelaySeconds"), &ok), 60);
    // Both keys exist as HINTENTLIST members, as the table requires, but hold no elements. The
    // inventory differs: its defaults hold a single child under each list name.
    EXPECT_EQ(settings.listSize(QStringLiteral("InstallSet")), 0);
    EXPECT_EQ(settings.listSize(QStringLiteral("AdditionalMessageIDs")), 0);
}

TEST(RecordClasses, CloneIsAnIndependentDeepCopyOfItsOwnClass)
{
    CVEKSettingsData original;
    std::unique_ptr<CHIntent> copy(original.clone());
    // The cast proves the dynamic type, so a clone cut down to a plain CHIntent with the same
    // members would fail here.
    ASSERT_NE(dynamic_cast<CVEKSettingsData *>(copy.get()), nullptr);
    bool ok = false;
    // Changes a nested child rather than a direct member, because a shallow copy would share the
    // child and the original would then read "Never" too.
    copy->getHIntent(QStringLiteral("RebootOptions"), &ok)->setString(QStringLiteral("Action"), QStringLiteral("Never"));
    EXPECT_EQ(original.getHIntent(QStringLiteral("RebootOptions"), &ok)->getString(QStringLiteral("Action"), &ok),
              QStringLiteral("IfNeeded"));

    // create is called on the changed copy, whose Action is "Never". Reading "IfNeeded" from the
    // result shows that it builds a default object and takes nothing from the record it is called
    // on.
    std::unique_ptr<CHIntent> fresh(copy->create());
    ASSERT_NE(dynamic_cast<CVEKSettingsData *>(fresh.get()), nullptr);
    EXPECT_EQ(fresh->getHIntent(QStringLiteral("RebootOptions"), &ok)->getString(QStringLiteral("Action"), &ok),
              QStringLiteral("IfNeeded"));
}

// The nine registered names and the three others together cover the twelve classes of
// classCases(). A class that gains or loses its registration has to move between the two lists.
TEST(RecordClasses, NineClassesHavePrototypesAndThreeDoNot)
{
    const char *registered[] = {"CVEKData",           "CVEKSettingsData", "CXEData",
                                "CSystemInventory",   "CFailedDependencyComponents",
                                "CComponentInventory", "CXEInstallState", "CVEKSchedule",
                                "CXEInstallSchedule"};
    for (const char *name : registered) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(CHIntent::isClassRegistered(QLatin1String(name)));
        // The caller owns the returned object, hence the unique_ptr. The class name shows that the
        // registered class came back and not a nameless record.
        std::unique_ptr<CHIntent> r(CHIntent::createInstance(QLatin1String(name), false));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->className(), QLatin1String(name));
    }
    for (const char *name : {"CVEKOptionalComponents", "CVEKRebootOptions", "CVEKInstallationOptions"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(CHIntent::isClassRegistered(QLatin1String(name)));
        // With true as second argument an unregistered name still gives an object, but a plain
        // one. It has no members, whereas a real CVEKRebootOptions would start with three.
        std::unique_ptr<CHIntent> plain(CHIntent::createInstance(QLatin1String(name), true));
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->memberCount(), 0);
    }
}

// The flag is set to false right before createInstance, and Mode comes out as "ondemand". The
// default is thus worked out when the instance is made; a value copied from an object built under
// a true flag would read "autostage".
TEST(RecordClasses, RegistryCreatesFreshDefaultsNotThePrototypesValues)
{
    CGlobal::s_supportedPlatform = false;
    std::unique_ptr<CHIntent> r(CHIntent::createInstance(QStringLiteral("CVEKData"), false));
    ASSERT_TRUE(r);
    bool ok = false;
    EXPECT_EQ(r->getString(QStringLiteral("Mode"), &ok), QStringLiteral("ondemand"));
}

// The inventory's defaults hold one empty child under each list name; a
// written inventory read back by its registered class holds the document's
// children only, round after round.
TEST(RecordClasses, RegisteredXmlOfTheInventoryKeepsItsChildCount)
{
    CSystemInventory inventory;
    HIntentList components;
    for (const char *name : {"nic", "bios"}) {
        CComponentInventory component;
        component.setString(QStringLiteral("ComponentName"), QLatin1String(name));
        // component is a local of the loop body, so the list needs a heap copy that outlives it.
        // The shared pointer owns that clone.
        components.append(HSharedPtr(component.clone()));
    }
    // The default single child has to go first, so that the name then holds a list of exactly the
    // two components, nic and bios.
    ASSERT_TRUE(inventory.removeMember(QStringLiteral("ComponentInventory")));
    ASSERT_TRUE(inventory.setHIntentList(QStringLiteral("ComponentInventory"), components));
    // A plain string member travels along, to show that type tags survive the XML as well as the
    // children.
    inventory.setString(QStringLiteral("NodeStatus"), QStringLiteral("Done"));

    HSharedPtr round = CHIntent::fromRegisteredXml(inventory.toXml(true));
    // Iteration 0 checks the first read, and the next two check what was written and read again.
    // If each read added the default child to those of the document, the count would go from 2 to
    // 3 at once and keep growing.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(round);
        EXPECT_EQ(round->className(), QStringLiteral("CSystemInventory"));
        bool ok = false;
        EXPECT_EQ(round->listSize(QStringLiteral("ComponentInventory")), 2);
        QStringList names;
        for (const HSharedPtr &c : round->getHIntentList(QStringLiteral("ComponentInventory"), &ok))
            names << c->getString(QStringLiteral("ComponentName"), &ok);
        // Sorting makes the comparison independent of the order in which the children come back;
        // they were added as nic, bios.
        names.sort();
        EXPECT_EQ(names, QStringList({QStringLiteral("bios"), QStringLiteral("nic")}));
        EXPECT_EQ(round->memberTag(QStringLiteral("NodeStatus")), QStringLiteral("STRING"));
        EXPECT_EQ(round->getString(QStringLiteral("NodeStatus"), &ok), QStringLiteral("Done"));
        // The child the defaults hold under the other name stays one child.
        EXPECT_EQ(round->memberTag(QStringLiteral("FailedDependencyComponents")), QStringLiteral("HINTENT"));
        // Writes the record just checked and reads it back for the next iteration, so an error in
        // one round is carried into the following ones. The ASSERT at the top of the loop catches
        // a read that gave nothing.
        round = CHIntent::fromRegisteredXml(round->toXml(true));
    }
}
