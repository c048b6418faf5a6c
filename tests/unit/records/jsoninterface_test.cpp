// The local record store: record files, creation of missing records, the
// one-member getters and setters, settings sub-records and maintenance, and
// how it treats damaged files and failed writes.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>

#include "recordtesthelpers.h"
#include "records/jsoninterface.h"
#include "records/vekdata.h"
#include "records/veksettingsdata.h"
#include "records/systeminventory.h"
#include "records/xedata.h"

using namespace recordtest;

namespace {

// Case matters in these names. The lower-case "cvekdata" used further down is a different name,
// for which no record file is expected.
const QString kData = QStringLiteral("CVEKData");
const QString kSettings = QStringLiteral("CVEKSettingsData");

// Leaves out the members that CHIntent counts as standard, so a defaults object built in memory
// can be compared with a record parsed from disk by its own members alone. The result is a set, so
// the order of members plays no part.
QSet<QString> nonStandardNames(const CHIntent &r)
{
    QSet<QString> names;
    for (const QString &n : r.memberNames())
        if (!CHIntent::isStandardMember(n))
            names.insert(n);
    return names;
}

// A null record gives the text "<null>", so a missing record shows up as a failed comparison
// instead of a crash. The ok flag is dropped: a caller that must tell a missing member from an
// empty one has to use hasMember().
QString str(const HSharedPtr &r, const QString &name)
{
    bool ok = false;
    return r ? r->getString(name, &ok) : QStringLiteral("<null>");
}

// Returns 0 when stat fails, which cannot equal the 0600 and 0700 the tests expect, so a missing
// path fails the check. The mask 07777 drops the file type and keeps the permission bits with
// setuid, setgid and sticky.
mode_t modeOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Makes /opt/vek/vital read-only for the rest of this test process.
bool makeVitalReadOnly()
{
    // The directory has to exist before it can be mounted onto itself.
    CRecordFile::ensureDirectory();
    const char *dir = "/opt/vek/vital";
    // Two calls are needed because Linux ignores MS_RDONLY while a bind mount is being made; only
    // the remount applies it. The process needs the right to mount, and without it the result is
    // false. Nothing here undoes the mount, so a test that writes records must not follow in the
    // same process.
    return ::mount(dir, dir, nullptr, MS_BIND, nullptr) == 0
           && ::mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// GoogleTest builds a new fixture for each test, and the store member is constructed before
// SetUp() runs. Whatever the store does on construction therefore happens before startLog() and
// before the platform flag is set. The fixture removes no record files, and initialisation is
// remembered per process, so tests that expect an empty start need a process and directory of
// their own.
class JsonInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startLog();
        CGlobal::s_supportedPlatform = true;
    }
    CJsonInterface store{nullptr};
};

} // namespace

// One setter call on a missing record has to do two things: write the defaults, then add the
// value. The expected names are therefore those of a freshly built defaults object plus NewMember,
// for all four record classes.
TEST_F(JsonInterfaceTest, FirstSetterCreatesEachRecordWithItsDefaultsPlusTheValue)
{
    struct Case {
        QString className;
        std::shared_ptr<CHIntent> defaults;
    } cases[] = {{kData, std::make_shared<CVEKData>()},
                 {kSettings, std::make_shared<CVEKSettingsData>()},
                 {QStringLiteral("CXEData"), std::make_shared<CXEData>()},
                 {QStringLiteral("CSystemInventory"), std::make_shared<CSystemInventory>()}};
    // The fixture's store already exists here, so this also shows that constructing it does not
    // create the directory.
    ASSERT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/vital")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.className.toStdString());
        EXPECT_EQ(store.setString(c.className, QStringLiteral("NewMember"), QStringLiteral("new")), 0);
        const QByteArray raw = readFile(recordPath(c.className));
        // Checked on the raw bytes, because the comparison of names below skips standard members
        // and would not show these two if they count as such.
        EXPECT_FALSE(raw.contains("h_id")) << raw.constData();
        EXPECT_FALSE(raw.contains("attachable_id"));
        HSharedPtr onDisk = readRecord(c.className);
        ASSERT_TRUE(onDisk);
        QSet<QString> expected = nonStandardNames(*c.defaults);
        expected.insert(QStringLiteral("NewMember"));
        EXPECT_EQ(nonStandardNames(*onDisk), expected);
        EXPECT_EQ(str(onDisk, QStringLiteral("NewMember")), QStringLiteral("new"));
        EXPECT_EQ(modeOf(recordPath(c.className)), mode_t(0600));
    }
    HSharedPtr data = readRecord(kData);
    bool ok = false;
    // The trailing dot belongs to the expected value.
    EXPECT_EQ(str(data, QStringLiteral("ServiceVersion")), QStringLiteral("3.0.0."));
    EXPECT_EQ(data->getLongLong(QStringLiteral("PollingIntervalInMinutes"), &ok), 5);
    EXPECT_TRUE(data->getBool(QStringLiteral("isWriteSynced"), &ok));
    EXPECT_EQ(modeOf(QStringLiteral("/opt/vek/vital")), mode_t(0700));
}

// The store remembers which records it has initialised. Removing the file behind its back does not
// clear that memory; deleteRecord() does.
TEST_F(JsonInterfaceTest, RecordsAreInitialisedOncePerProcessUntilDeletedThroughTheStore)
{
    EXPECT_EQ(store.ensureRecordInitialised(kSettings), 0);
    ASSERT_TRUE(QFileInfo::exists(recordPath(kSettings)));
    QFile::remove(recordPath(kSettings));
    EXPECT_EQ(store.ensureRecordInitialised(kSettings), 0);
    EXPECT_FALSE(QFileInfo::exists(recordPath(kSettings))) << "a second initialisation must do nothing";
    // With the record marked as initialised and its file gone, the setter has nothing to load and
    // returns 1 instead of creating the defaults again.
    EXPECT_EQ(store.setBool(kSettings, QStringLiteral("SaveLogs"), false), 1);

    // The file is already gone at this point, so the call matters for clearing the mark. The next
    // setter then creates the record again, as the 0 and the default "Idle" below show.
    store.deleteRecord(kSettings);
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("RequestStatus")), QString());
    EXPECT_FALSE(QFileInfo::exists(recordPath(kSettings))) << "getters never create a record";
    EXPECT_EQ(store.setBool(kSettings, QStringLiteral("SaveLogs"), false), 0);
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
    EXPECT_FALSE(store.getBool(kSettings, QStringLiteral("SaveLogs")));

    // Namespaces served live from the controller have no record.
    for (const char *live : {"tasksettings", "xetasksettings", "updatetaskqueue", "cvekdata"})
        EXPECT_EQ(store.ensureRecordInitialised(QLatin1String(live)), 0);
    // A result of 0 for these names means there was nothing to do, not that a file was made.
    EXPECT_FALSE(QFileInfo::exists(recordPath(QStringLiteral("tasksettings"))));
    EXPECT_FALSE(QFileInfo::exists(recordPath(QStringLiteral("cvekdata"))));
}

// The flag turns true with ensureRecordInitialised("CXEData") and false again with deleteRecord(),
// without any setter being involved.
TEST_F(JsonInterfaceTest, ManagementProductFlagFollowsTheXERecord)
{
    EXPECT_FALSE(store.isXEDataInitialised());
    store.ensureRecordInitialised(QStringLiteral("CXEData"));
    EXPECT_TRUE(store.isXEDataInitialised());
    store.deleteRecord(QStringLiteral("CXEData"));
    EXPECT_FALSE(store.isXEDataInitialised());
    EXPECT_FALSE(store.recordExists(QStringLiteral("CXEData")));
    store.initSystemInventoryRecord();
    EXPECT_TRUE(store.recordExists(QStringLiteral("CSystemInventory")));
    // Here 1 goes with a successful removal, as the next check shows. The setters use 1 for
    // failure, so the two kinds of result must not be handled alike.
    EXPECT_EQ(store.deleteSystemInventoryRecord(), 1);
    EXPECT_FALSE(store.recordExists(QStringLiteral("CSystemInventory")));
}

TEST_F(JsonInterfaceTest, GettersOnUnreadableAndReadableRecords)
{
    EXPECT_FALSE(store.recordExists(kData));
    EXPECT_FALSE(store.hasKey(kData, QStringLiteral("Mode")));
    // With no record at all the integer getter gives 0. A member missing from a readable record
    // gives a different value, checked below.
    EXPECT_EQ(store.getInt(kData, QStringLiteral("PollingIntervalInMinutes")), 0);
    EXPECT_EQ(store.getNumber(kData, QStringLiteral("PollingIntervalInMinutes")), 0.0);
    EXPECT_EQ(store.getString(kData, QStringLiteral("Mode")), QString());
    EXPECT_FALSE(store.getBool(kData, QStringLiteral("isWriteSynced")));
    EXPECT_TRUE(store.getStringList(kData, QStringLiteral("Capabilities")).isEmpty());
    EXPECT_TRUE(store.getObjectList(kSettings, QStringLiteral("InstallSet")).isEmpty());
    EXPECT_FALSE(store.getObject(kSettings, QStringLiteral("RebootOptions")));
    // None of the getters above may have created the file as a side effect.
    EXPECT_FALSE(QFileInfo::exists(recordPath(kData)));

    store.ensureRecordInitialised(kData);
    EXPECT_TRUE(store.recordExists(kData));
    EXPECT_TRUE(store.hasKey(kData, QStringLiteral("Mode")));
    EXPECT_EQ(store.getInt(kData, QStringLiteral("PollingIntervalInMinutes")), 5);
    // This fixed value marks a member that is absent from a readable record. Callers can tell it
    // from the 0 returned when there is no record, so changing either value changes what they see.
    EXPECT_EQ(store.getInt(kData, QStringLiteral("NoSuchMember")), -3276890);
    EXPECT_EQ(store.getStringList(kData, QStringLiteral("Capabilities")),
              QStringList{QStringLiteral("BundleRuntimeUpdate")});

    EXPECT_EQ(store.setInt(kData, QStringLiteral("KIVRUKPID"), 4242), 0);
    EXPECT_EQ(store.getInt(kData, QStringLiteral("KIVRUKPID")), 4242);
    EXPECT_EQ(store.setNumber(kData, QStringLiteral("Ratio"), 2.5), 0);
    EXPECT_EQ(store.getNumber(kData, QStringLiteral("Ratio")), 2.5) << "a stored fraction is kept";
    // The member was stored with setInt(), and the floating-point getter must convert it rather
    // than refuse it.
    EXPECT_EQ(store.getNumber(kData, QStringLiteral("KIVRUKPID")), 4242.0);
}

// A whole number is written as an integer and read back as one; a fraction
// given to such a member later must not be cut to an integer.
TEST_F(JsonInterfaceTest, FractionAfterAWholeNumberIsKept)
{
    // The first two rows go from a whole number to a fraction: 5.0 is read back as an integer
    // member, which must then accept 2.5 or -0.25. The last row goes the other way, from 2.5 to
    // 7.0. All these values are exact in binary, so comparing doubles with EXPECT_EQ is sound.
    const struct {
        const char *member;
        double first;
        double second;
    } cases[] = {
        {"Ratio", 5.0, 2.5},
        {"PollingIntervalInMinutes", 5.0, -0.25}, // an integer member of the defaults
        {"Whole", 2.5, 7.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        const QString member = QLatin1String(c.member);
        EXPECT_EQ(store.setNumber(kData, member, c.first), 0);
        EXPECT_EQ(store.getNumber(kData, member), c.first);
        EXPECT_EQ(store.setNumber(kData, member, c.second), 0);
        EXPECT_EQ(store.getNumber(kData, member), c.second);
    }
}

TEST_F(JsonInterfaceTest, NumbersKeepEveryDigitThroughTheRecordFile)
{
    // Each row needs care in the text form. The second is -(2^53), the edge of the range in which
    // a double holds every integer. 0.1 + 0.2 needs 17 significant digits to read back as the same
    // double. 1e300 is whole but far beyond a 64-bit integer, so it has to keep its exponent form.
    const struct {
        double value;
        const char *text; // as the file holds it
    } cases[] = {
        {1234567890123.0, "1234567890123"},         {-9007199254740992.0, "-9007199254740992"},
        {0.1 + 0.2, "0.30000000000000004"},         {-98765432109.75, "-98765432109.75"},
        {1e300, "1e+300"},                           {4000000000.5, "4000000000.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(store.setNumber(kData, QStringLiteral("Wide"), c.value), 0);
        EXPECT_EQ(store.getNumber(kData, QStringLiteral("Wide")), c.value);
        // Expects compact JSON, with no space after the colon. The text is only searched for, so
        // extra digits behind it would pass here; the value comparison above covers that.
        EXPECT_TRUE(readFile(recordPath(kData)).contains(QByteArray("\"Wide\":") + c.text));
        // A save of what was read changes nothing.
        HSharedPtr read = CRecordFile::load(kData);
        ASSERT_TRUE(read);
        ASSERT_TRUE(CRecordFile::save(*read, kData));
        EXPECT_EQ(store.getNumber(kData, QStringLiteral("Wide")), c.value);
    }
    // Files written with six digits still read.
    ASSERT_TRUE(writeRaw(recordPath(kData), "{\"Old\":1.23457e+12}"));
    EXPECT_EQ(store.getNumber(kData, QStringLiteral("Old")), 1.23457e12);
    store.deleteRecord(kData);
}

// A save killed between its temporary file and the rename leaves a whole
// copy of the record; the store removes such leftovers when it starts.
TEST(JsonInterfaceStart, LeftoverTemporariesOfRecordFilesAreRemoved)
{
    // A plain TEST is used because the fixture would construct its store before these files exist,
    // and the clean-up would then find nothing to remove.
    startLog();
    const QString old = QStringLiteral("/opt/vek/vital/CVEKData.json.AbCdEf");
    const QString live = QStringLiteral("/opt/vek/vital/CVEKSettingsData.json.XyZwVu");
    const QString corrupt = QStringLiteral("/opt/vek/vital/CXEData.json.corrupt");
    for (const QString &path : {old, live, corrupt})
        ASSERT_TRUE(writeRaw(path, "{\"Mode\":\"copy\"}"));
    // Two files are made an hour old and the live one keeps its fresh time. The .corrupt file is
    // aged as well, so that its survival is due to its name and not to its age.
    ASSERT_TRUE(vektest::ageFile(old, 3600));
    ASSERT_TRUE(vektest::ageFile(corrupt, 3600));

    CJsonInterface store{nullptr};
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(live)) << "a temporary written just now may be a write in progress";
    EXPECT_TRUE(QFileInfo::exists(corrupt));
}

// The text "x" does not fit an integer member, so the default 5 stays, yet the etag given in the
// same call is stored. The 0 reports that the file was written, not that the value was accepted.
TEST_F(JsonInterfaceTest, SetterRefusedByTypeLeavesTheMemberAndStillWrites)
{
    EXPECT_EQ(store.setString(kData, QStringLiteral("PollingIntervalInMinutes"), QStringLiteral("x"),
                              QStringLiteral("W/\"7\""), false),
              0);
    EXPECT_EQ(store.getInt(kData, QStringLiteral("PollingIntervalInMinutes")), 5);
    EXPECT_EQ(store.getString(kData, QStringLiteral("etag")), QStringLiteral("W/\"7\""));
}

TEST_F(JsonInterfaceTest, MarkSyncedAndEtagRules)
{
    // Marking can only raise the flag: markSynced false leaves a stored true as it is (third row).
    // An empty etag means keep the stored one, so "old" stays in the first three rows and "new"
    // replaces it in the last two. The two arguments act independently.
    struct Case {
        bool storedSynced;
        bool markSynced;
        const char *etag;
        bool expectSynced;
        const char *expectEtag;
    } cases[] = {
        {false, false, "", false, "old"},
        {false, true, "", true, "old"},
        {true, false, "", true, "old"},
        {false, false, "new", false, "new"},
        {true, true, "new", true, "new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.storedSynced << c.markSynced << c.etag);
        ASSERT_EQ(store.setString(kData, QStringLiteral("etag"), QStringLiteral("old")), 0);
        // Stored after the etag, so the flag has the row's value whatever the etag call did to it.
        ASSERT_EQ(store.setBool(kData, QStringLiteral("isWriteSynced"), c.storedSynced), 0);
        EXPECT_EQ(store.setString(kData, QStringLiteral("Verify"), QStringLiteral("v"), QLatin1String(c.etag),
                                  c.markSynced),
                  0);
        EXPECT_EQ(store.getBool(kData, QStringLiteral("isWriteSynced")), c.expectSynced);
        EXPECT_EQ(store.getString(kData, QStringLiteral("etag")), QLatin1String(c.expectEtag));
    }
}

TEST_F(JsonInterfaceTest, SettingsSubRecordsAreReadAndWrittenFieldByField)
{
    HSharedPtr reboot = store.getObject(kSettings, QStringLiteral("RebootOptions"));
    EXPECT_FALSE(reboot) << "no record yet";
    store.ensureRecordInitialised(kSettings);

    reboot = store.getObject(kSettings, QStringLiteral("RebootOptions"));
    ASSERT_TRUE(reboot);
    bool ok = false;
    EXPECT_EQ(reboot->className(), QStringLiteral("RebootOptions"));
    EXPECT_EQ(str(reboot, QStringLiteral("Action")), QStringLiteral("IfNeeded"));
    EXPECT_EQ(reboot->getLongLong(QStringLiteral("DelaySeconds"), &ok), 60);
    EXPECT_EQ(str(reboot, QStringLiteral("RebootMessage")), QStringLiteral("Rebooting this server"));

    HSharedPtr other = store.getObject(kSettings, QStringLiteral("InstallSet"));
    ASSERT_TRUE(other);
    // Asked for as a single object, the list member InstallSet gives an empty intent and not null.
    // Null was the answer while there was no record.
    EXPECT_EQ(other->memberCount(), 0);

    // Without the sub-record's first field nothing changes.
    HSharedPtr partial(new CHIntent(QStringLiteral("Schedule")));
    partial->setString(QStringLiteral("ScheduleStatus"), QStringLiteral("Waiting"));
    // The result is 0 although the given status is not taken over, so a caller has to start from a
    // full copy, as the next step does.
    EXPECT_EQ(store.setObject(kSettings, QStringLiteral("Schedule"), partial), 0);
    EXPECT_EQ(str(store.getObject(kSettings, QStringLiteral("Schedule")), QStringLiteral("ScheduleStatus")), QString(""));

    // A full copy with one field changed changes exactly that field.
    const QByteArray before = readFile(recordPath(kSettings));
    HSharedPtr schedule = store.getObject(kSettings, QStringLiteral("Schedule"));
    schedule->setString(QStringLiteral("ScheduleStatus"), QStringLiteral("Waiting"));
    // Only the known fields of the sub-record are copied, so this extra one must not reach the
    // file.
    schedule->setString(QStringLiteral("Unlisted"), QStringLiteral("ignored"));
    EXPECT_EQ(store.setObject(kSettings, QStringLiteral("Schedule"), schedule), 0);
    HSharedPtr onDisk = readRecord(kSettings);
    HSharedPtr storedSchedule = onDisk->getHIntent(QStringLiteral("Schedule"), &ok);
    ASSERT_TRUE(storedSchedule);
    EXPECT_EQ(str(storedSchedule, QStringLiteral("ScheduleStatus")), QStringLiteral("Waiting"));
    EXPECT_FALSE(storedSchedule->hasMember(QStringLiteral("Unlisted")));
    EXPECT_EQ(storedSchedule->getLongLong(QStringLiteral("Recurrence"), &ok), 0);
    // Builds the expected record by making the same single change to the text saved before the
    // call.
    HSharedPtr beforeRecord = CHIntent::fromJson(QString::fromUtf8(before));
    beforeRecord->getHIntent(QStringLiteral("Schedule"), &ok)
        ->setString(QStringLiteral("ScheduleStatus"), QStringLiteral("Waiting"));
    // Sizes are compared rather than text, so a different order of members passes while an added
    // or lost member shows. The loop below skips Schedule, whose fields are checked above.
    EXPECT_EQ(onDisk->toJson().size(), beforeRecord->toJson().size());
    for (const QString &name : nonStandardNames(*onDisk)) {
        if (name != QLatin1String("Schedule")) {
            EXPECT_EQ(onDisk->memberValue(name).toString(), beforeRecord->memberValue(name).toString())
                << name.toStdString();
        }
    }
}

TEST_F(JsonInterfaceTest, MissingSubRecordIsStartedFreshAndOtherClassesStoreTheChildWhole)
{
    store.ensureRecordInitialised(kSettings);
    HSharedPtr settings = readRecord(kSettings);
    // Taken out of the file directly, so that setObject() meets a readable record that lacks this
    // sub-record.
    settings->removeMember(QStringLiteral("OptionalComponents"));
    ASSERT_TRUE(writeRaw(recordPath(kSettings), settings->toJson().toUtf8()));

    HSharedPtr optional(new CHIntent(QStringLiteral("OptionalComponents")));
    optional->setBool(QStringLiteral("DVX"), true);
    EXPECT_EQ(store.setObject(kSettings, QStringLiteral("OptionalComponents"), optional), 0);
    HSharedPtr read = store.getObject(kSettings, QStringLiteral("OptionalComponents"));
    bool ok = false;
    EXPECT_TRUE(read->getBool(QStringLiteral("DVX"), &ok));
    EXPECT_FALSE(read->hasMember(QStringLiteral("SNMP"))) << "absent fields are not invented";
    // The log line shows that the path for a missing sub-record was taken.
    EXPECT_TRUE(logText().contains(QStringLiteral("optionalPtr is null")));

    HSharedPtr state(new CHIntent(QStringLiteral("InstallState")));
    state->setString(QStringLiteral("State"), QStringLiteral("Pending"));
    // No initialisation comes first: setObject() creates the CXEData record itself, as the other
    // setters do.
    EXPECT_EQ(store.setObject(QStringLiteral("CXEData"), QStringLiteral("InstallState"), state), 0);
    HSharedPtr stored = store.getObject(QStringLiteral("CXEData"), QStringLiteral("InstallState"));
    EXPECT_EQ(str(stored, QStringLiteral("State")), QStringLiteral("Pending"));
    EXPECT_EQ(stored->memberCount(), 1) << "the child is replaced whole";
    // A null child counts as nothing to store. The call returns 0 and the earlier child stays.
    EXPECT_EQ(store.setObject(QStringLiteral("CXEData"), QStringLiteral("InstallState"), HSharedPtr()), 0);
    EXPECT_EQ(str(store.getObject(QStringLiteral("CXEData"), QStringLiteral("InstallState")), QStringLiteral("State")),
              QStringLiteral("Pending"));
}

TEST_F(JsonInterfaceTest, ObjectListReplacesAListReadBackAsStrings)
{
    store.ensureRecordInitialised(kSettings);
    HIntentList items;
    for (const char *name : {"first.rpm", "second.rpm"}) {
        HSharedPtr item(new CHIntent(QStringLiteral("InstallSet")));
        item->setString(QStringLiteral("Filename"), QLatin1String(name));
        // Active-record data and an h_id are added on purpose, so that the last check can show
        // they are stripped from list items on writing.
        item->enableActiveRecord();
        item->setLongLong(QStringLiteral("h_id"), 9);
        items << item;
    }
    // A setter can refuse a value whose type does not match the member. This list must still get
    // in, with its items in the given order.
    EXPECT_EQ(store.setObjectList(kSettings, QStringLiteral("InstallSet"), items), 0);
    HIntentList stored = store.getObjectList(kSettings, QStringLiteral("InstallSet"));
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(str(stored[0], QStringLiteral("Filename")), QStringLiteral("first.rpm"));
    EXPECT_EQ(str(stored[1], QStringLiteral("Filename")), QStringLiteral("second.rpm"));
    EXPECT_FALSE(readFile(recordPath(kSettings)).contains("h_id"));
}

TEST_F(JsonInterfaceTest, AdditionalMessageIdsAreSplitKeepingEmptyParts)
{
    // Unlike setString(), this setter does not create a missing record. It returns 1 and leaves no
    // file.
    EXPECT_EQ(store.setAdditionalMessageIds(QStringLiteral("A;B"), QLatin1Char(';')), 1) << "no record yet";
    EXPECT_FALSE(QFileInfo::exists(recordPath(kSettings)));

    store.ensureRecordInitialised(kSettings);
    // Both values are set beforehand so the end of the test can show that storing the message IDs
    // neither replaces the etag nor marks the record as synced.
    store.setString(kSettings, QStringLiteral("etag"), QStringLiteral("e1"));
    store.setBool(kSettings, QStringLiteral("isWriteSynced"), false);
    EXPECT_EQ(store.setAdditionalMessageIds(QStringLiteral("StageStarted,,VerifyStagedFiles"), QLatin1Char(',')), 0);
    // The input "StageStarted,,VerifyStagedFiles" has two separators and so gives three entries,
    // the middle one empty. Dropping empty parts would shift the later IDs.
    EXPECT_EQ(store.getStringList(kSettings, QStringLiteral("AdditionalMessageIDs")),
              (QStringList{QStringLiteral("StageStarted"), QString(""), QStringLiteral("VerifyStagedFiles")}));
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("etag")), QStringLiteral("e1"));
    EXPECT_FALSE(store.getBool(kSettings, QStringLiteral("isWriteSynced")));
}

TEST_F(JsonInterfaceTest, ResetRequestStatusRestoresTheIdleRequest)
{
    // This first setter also creates the settings record, which resetRequestStatus() needs, as the
    // last check shows.
    store.setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
    store.setString(kSettings, QStringLiteral("MessageID"), QStringLiteral("StageCompleted"));
    store.setAdditionalMessageIds(QStringLiteral("A,B"), QLatin1Char(','));
    store.setString(kSettings, QStringLiteral("UriBaseline"), QStringLiteral("http://host/zab.iso"));
    store.setString(kSettings, QStringLiteral("UriBaselineVersion"), QStringLiteral("2024.03"));
    EXPECT_EQ(store.resetRequestStatus(), 0);
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
    // QString("") and QString() compare equal in Qt, so this check does not tell an empty member
    // from a null result.
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("MessageID")), QString(""));
    EXPECT_EQ(store.getStringList(kSettings, QStringLiteral("AdditionalMessageIDs")), QStringList());
    // The baseline goes back to the word "None", while its version goes back to empty text. Code
    // that tests for no baseline has to look for that word.
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("UriBaseline")), QStringLiteral("None"));
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("UriBaselineVersion")), QString(""));

    QFile::remove(recordPath(kSettings));
    // The record counts as initialised but its file is gone, so the reset fails instead of writing
    // new defaults.
    EXPECT_EQ(store.resetRequestStatus(), 1);
}

TEST_F(JsonInterfaceTest, LastOperationTimeIsUtcIsoText)
{
    // The second of margin allows for text that holds whole seconds only. A call at 10:00:05.9
    // could be stored as 10:00:05, which is earlier than the start of the test but still later
    // than 10:00:04.9.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    // Nothing has created CVEKData yet in this test, so the call has to do that as well.
    store.updateLastOperationTime();
    const QString text = store.getString(kData, QStringLiteral("LastOperationTime"));
    EXPECT_TRUE(text.contains(QLatin1Char('T')));
    EXPECT_TRUE(text.endsWith(QLatin1Char('Z'))) << text.toStdString();
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
    EXPECT_TRUE(parsed.isValid());
    EXPECT_GE(parsed, before);
    EXPECT_TRUE(logText().contains(QStringLiteral("Last Operation Time is set to %1").arg(text)));
}

TEST_F(JsonInterfaceTest, DamagedRecordIsKeptAsideBeforeTheDefaultsAreCreated)
{
    // The text stops after a colon, as if a write had been cut short, so it cannot be parsed as
    // JSON.
    const QByteArray damaged = "{\"Mode\":\"autodeploy\",\"PollingIntervalInMinutes\":";
    ASSERT_TRUE(writeRaw(recordPath(kData), damaged));
    // Readable by all before: the copy set aside still holds the settings.
    ASSERT_EQ(::chmod(QFile::encodeName(recordPath(kData)).constData(), 0644), 0);

    // One call moves the damaged file aside, writes the defaults and then applies the value, and
    // still returns 0.
    EXPECT_EQ(store.setString(kData, QStringLiteral("ServiceState"), QStringLiteral("Running")), 0);
    EXPECT_EQ(readFile(recordPath(kData) + QStringLiteral(".corrupt")), damaged);
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(recordPath(kData) + QStringLiteral(".corrupt")).constData(), &st), 0);
    // The copy must be readable by its owner alone, even though the damaged file was 0644.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The damaged text says "autodeploy", so "autostage" shows that the new record comes from the
    // defaults and that nothing was salvaged.
    EXPECT_EQ(store.getString(kData, QStringLiteral("Mode")), QStringLiteral("autostage"));
    EXPECT_EQ(store.getString(kData, QStringLiteral("ServiceState")), QStringLiteral("Running"));
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR"))) << log.toStdString();
    EXPECT_TRUE(log.contains(recordPath(kData) + QStringLiteral(".corrupt"))) << log.toStdString();

    // Damaged again after the initialisation: nothing is replaced any more.
    ASSERT_TRUE(writeRaw(recordPath(kData), "not json"));
    // The replacement by defaults belongs to the one initialisation per process. After that, an
    // unreadable record makes the setter return 1 and the getter return an empty string, and the
    // file's bytes stay untouched.
    EXPECT_EQ(store.setString(kData, QStringLiteral("ServiceState"), QStringLiteral("Stopped")), 1);
    EXPECT_EQ(store.getString(kData, QStringLiteral("ServiceState")), QString());
    EXPECT_EQ(readFile(recordPath(kData)), QByteArray("not json"));
}

TEST_F(JsonInterfaceTest, EmptyRecordFileIsReplacedByDefaults)
{
    ASSERT_TRUE(writeRaw(recordPath(kData), QByteArray()));
    EXPECT_EQ(store.setString(kData, QStringLiteral("ServiceState"), QStringLiteral("Running")), 0);
    EXPECT_EQ(store.getString(kData, QStringLiteral("ID")), QStringLiteral("KIVVEK"));
    // An empty file holds no settings worth keeping, so no copy is set aside, unlike for a damaged
    // one.
    EXPECT_FALSE(QFileInfo::exists(recordPath(kData) + QStringLiteral(".corrupt")));
}

TEST_F(JsonInterfaceTest, FailedWriteInReadOnlyDirectoryReturnsOne)
{
    // Has to come before the directory turns read-only, so that there is a good record for the
    // failed writes to leave intact.
    ASSERT_EQ(store.setString(kData, QStringLiteral("ServiceState"), QStringLiteral("Running")), 0);
    const QByteArray before = readFile(recordPath(kData));
    ASSERT_TRUE(makeVitalReadOnly());

    EXPECT_EQ(store.setString(kData, QStringLiteral("ServiceState"), QStringLiteral("Stopped")), 1);
    EXPECT_EQ(store.setObject(kData, QStringLiteral("Child"), HSharedPtr(new CHIntent(QStringLiteral("Child")))), 1);
    EXPECT_EQ(readFile(recordPath(kData)), before);
    // The getter must show what is on disk, not the value whose write failed.
    EXPECT_EQ(store.getString(kData, QStringLiteral("ServiceState")), QStringLiteral("Running"));
    // A record that cannot be created at all.
    EXPECT_EQ(store.setBool(kSettings, QStringLiteral("SaveLogs"), false), 1);
    EXPECT_FALSE(store.recordExists(kSettings));
    EXPECT_TRUE(logText().contains(QStringLiteral("Could not write the record file")));
}

TEST_F(JsonInterfaceTest, ClassNamesThatAreNoPlainFileNameAreRefused)
{
    for (const char *name : {"../escape", "", "sub/dir"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store.setString(QLatin1String(name), QStringLiteral("k"), QStringLiteral("v")), 1);
    }
    // From /opt/vek/vital, the name "../escape" would lead to this path, so its absence shows that
    // nothing was written outside the record directory.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/escape.json")));
}
