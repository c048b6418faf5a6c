// The task-queue records as CAROUpdateTask fills them from the controller's
// documents: the name vocabularies, every key of the item and component
// records with its rule, and what a failed or empty read leaves.
#include "taskqueuefixture.h"

#include "taskqueue/aroupdatetask.h"

#include <QVariant>

namespace {

using tqtest::json;
using tqtest::kComponentPath;
using tqtest::kItemPath;

// The sort is case-sensitive and puts capitals before small letters, so "StartAfter" comes before
// "command". Expected lists must be written in that order.
QStringList sortedKeys(const CHIntent &record)
{
    QStringList keys = record.memberNames();
    keys.sort();
    return keys;
}

// Each test places JSON documents at fixed paths of the played controller and reads them back
// through the task. item() and component() do both steps for one document.
class Records : public tqtest::PlayedController
{
protected:
    // The item record of `doc` placed at the item path.
    HSharedPtr item(QJsonObject doc, int *result = nullptr)
    {
        // Every document gets its own path as @odata.id, so even an empty case document is a
        // readable item.
        doc.insert(QStringLiteral("@odata.id"), kItemPath);
        controller.set(kItemPath, json(doc));
        HSharedPtr record;
        const int rc = task.readTaskQueueItem(kItemPath, record);
        if (result)
            *result = rc;
        // The record starts as a null pointer and is created by the read, so nothing carries over
        // from one case to the next.
        return record;
    }
    // The component record of `doc` placed at the component path.
    HSharedPtr component(QJsonObject doc)
    {
        doc.insert(QStringLiteral("@odata.id"), kComponentPath);
        controller.set(kComponentPath, json(doc));
        // readRepositoryComponent fills a record the caller provides, whereas readTaskQueueItem
        // puts a new one into the caller's pointer. That is why this helper has to create it.
        HSharedPtr record(new CHIntent());
        // EXPECT and not ASSERT, since GoogleTest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(task.readRepositoryComponent(kComponentPath, record), 0);
        return record;
    }

    CAROUpdateTask task{&adapter};
};

// A member's value and type tag, or "absent".
QString shown(const HSharedPtr &record, const QString &key)
{
    // A missing key must look different from an empty value: the first gives "absent", an empty
    // string gives "STRING " with the space at its end.
    if (!record->hasMember(key))
        return QStringLiteral("absent");
    const QVariant v = record->memberValue(key);
    const QString tag = record->memberTag(key);
    // A list of several entries has no plain text form in QVariant, so it is joined here: the
    // entries a and b give "STRINGLIST a|b".
    if (tag == QLatin1String("STRINGLIST"))
        return tag + QLatin1Char(' ') + v.toStringList().join(QLatin1Char('|'));
    return tag + QLatin1Char(' ') + v.toString();
}

} // namespace

// Every name goes through all three vocabularies, so each case also shows that a word of one is
// unknown to the other two: "immediately" is activation 1 but state 0 and criticality 0.
// "Completed" and "After Reboot" show that near matches count as unknown. The lookups need no
// controller, hence the null adapter.
TEST(TaskQueueNames, VocabulariesIgnoreCaseAndGiveZeroOutside)
{
    CAROUpdateTask task(nullptr);
    const struct
    {
        const char *name;
        int state, activation, criticality;
    } cases[] = {
        {"Pending", 1, 0, 0},      {"inprogress", 2, 0, 0},     {"cOmPlEtE", 3, 0, 0},
        {"EXPIRED", 4, 0, 0},      {"Exception", 5, 0, 0},      {"Completed", 0, 0, 0},
        {"", 0, 0, 0},             {"immediately", 0, 1, 0},    {"AFTERREBOOT", 0, 2, 0},
        {"AfterDeviceReset", 0, 3, 0}, {"afterhardpowercycle", 0, 4, 0}, {"After Reboot", 0, 0, 0},
        {"optional", 0, 0, 1},     {"Recommended", 0, 0, 2},    {"CRITICAL", 0, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CAROUpdateTask::taskStateFromName(QLatin1String(c.name)), c.state);
        EXPECT_EQ(task.activationFromName(QLatin1String(c.name)), c.activation);
        EXPECT_EQ(task.criticalityFromName(QLatin1String(c.name)), c.criticality);
    }
    // Indexed by the state code. Codes 0 and 6 lie just outside the five real states and give
    // "Unknown", as does -1 below. Turning a name into a code and back therefore keeps the state
    // but gives the spelling of this table.
    const char *const names[] = {"Unknown", "Pending", "InProgress", "Complete", "Expired", "Exception", "Unknown"};
    for (int code = 0; code <= 6; ++code)
        EXPECT_EQ(CAROUpdateTask::taskStateName(code), QLatin1String(names[code])) << code;
    EXPECT_EQ(CAROUpdateTask::taskStateName(-1), QStringLiteral("Unknown"));
}

// Compares the complete key list, so a key added, dropped or respelled in the reader fails here.
// The 15 known source keys become 18: StartAfter is stored under two names, and id and uri come
// from the item's path. "Unrelated" is dropped.
TEST_F(Records, AnItemWithEverySourceKeyGivesExactlyTheRecordKeys)
{
    // Has to be in place before the item is read, because that read follows the Component path and
    // attaches the result as a child record.
    controller.set(kComponentPath, json({{"@odata.id", kComponentPath}, {"Filename", "c.zip"}}));
    const HSharedPtr record = item({{"Name", "Update BIOS"},
                                    {"Filename", "bios.vmexe64"},
                                    {"ExecutionTimeoutMinutes", 45},
                                    {"State", "Pending"},
                                    {"UpdatableBy", QJsonArray{"RuntimeAgent", "Bmc"}},
                                    {"Command", "ApplyUpdate"},
                                    {"Created", "2026-01-02T03:04:05Z"},
                                    {"Modified", "2026-01-02T03:05:05Z"},
                                    {"StartAfter", "2026-01-03T00:00:00Z"},
                                    {"ResultLog", "log"},
                                    {"Result", QJsonObject{{"MessageId", "Success"}}},
                                    {"CurrentTime", "2026-01-02T04:00:00Z"},
                                    {"Expire", "2026-01-04T00:00:00Z"},
                                    {"WaitTimeSeconds", 30},
                                    {"Component", kComponentPath},
                                    {"Unrelated", "x"}});
    ASSERT_TRUE(record);
    // Four keys keep the controller's spelling while the others are lower case, and Created is
    // stored as "date".
    const QStringList expected = {"CurrentTime", "Expire", "Filename", "StartAfter", "command", "component",
                                  "date", "executiontimeoutminutes", "id", "modified", "name", "result",
                                  "resultlog", "scheduledatetime", "state", "updatableby", "uri",
                                  "waittimeseconds"};
    EXPECT_EQ(sortedKeys(*record), expected);
    // An item's id is its path with a "T" in front; a component's id has a "C" instead. The uri is
    // the bare path.
    EXPECT_EQ(shown(record, "id"), "STRING T" + kItemPath);
    EXPECT_EQ(shown(record, "uri"), "STRING " + kItemPath);
    EXPECT_EQ(shown(record, "StartAfter"), QStringLiteral("STRING 2026-01-03T00:00:00Z"));
    EXPECT_EQ(shown(record, "scheduledatetime"), QStringLiteral("STRING 2026-01-03T00:00:00Z"));
    EXPECT_EQ(shown(record, "date"), QStringLiteral("STRING 2026-01-02T03:04:05Z"));
    EXPECT_EQ(shown(record, "state"), QStringLiteral("LONGLONG 1"));
    EXPECT_EQ(shown(record, "executiontimeoutminutes"), QStringLiteral("LONGLONG 45"));
    // The item keeps the controller's updater names.
    EXPECT_EQ(shown(record, "updatableby"), QStringLiteral("STRINGLIST RuntimeAgent|Bmc"));
    // The wait time is stored as text even when the controller sends a number, unlike the
    // execution time-out, which is stored as a number.
    EXPECT_EQ(shown(record, "waittimeseconds"), QStringLiteral("STRING 30"));
    bool ok = false;
    const HSharedPtr result = record->getHIntent(QStringLiteral("result"), &ok);
    ASSERT_TRUE(ok && result);
    EXPECT_EQ(result->getString(QStringLiteral("MessageId"), &ok), QStringLiteral("Success"));
    const HSharedPtr child = record->getHIntent(QStringLiteral("component"), &ok);
    ASSERT_TRUE(ok && child);
    EXPECT_EQ(child->getString(QStringLiteral("filename"), &ok), QStringLiteral("c.zip"));
}

// The time-out key is written in every case, with 0 for a missing, negative or unreadable value.
// The wait time is stored just for whole numbers from 0 up, sent as number or text, so "no wait
// time" stays distinct from a wait of 0. A missing or empty State leaves no key, while an unknown
// word such as "Done" gives 0. A single updater name becomes a list of one.
TEST_F(Records, ItemKeysFollowTheirRules)
{
    const struct
    {
        QJsonObject doc;
        const char *key;
        QString shown;
    } cases[] = {
        {{{"ExecutionTimeoutMinutes", 0}}, "executiontimeoutminutes", "LONGLONG 0"},
        {{{"ExecutionTimeoutMinutes", -5}}, "executiontimeoutminutes", "LONGLONG 0"},
        {{{"ExecutionTimeoutMinutes", "abc"}}, "executiontimeoutminutes", "LONGLONG 0"},
        {{}, "executiontimeoutminutes", "LONGLONG 0"},
        {{{"ExecutionTimeoutMinutes", "30"}}, "executiontimeoutminutes", "LONGLONG 30"},
        {{}, "state", "absent"},
        {{{"State", ""}}, "state", "absent"},
        {{{"State", "Exception"}}, "state", "LONGLONG 5"},
        {{{"State", "Done"}}, "state", "LONGLONG 0"},
        {{{"UpdatableBy", "Uefi"}}, "updatableby", "STRINGLIST Uefi"},
        {{{"UpdatableBy", QJsonArray()}}, "updatableby", "absent"},
        {{{"Name", ""}}, "name", "absent"},
        {{{"Name", "x"}}, "name", "STRING x"},
        {{{"Result", "Success"}}, "result", "absent"},
        {{{"Component", ""}}, "component", "absent"},
        {{{"WaitTimeSeconds", "120"}}, "waittimeseconds", "STRING 120"},
        {{{"WaitTimeSeconds", 0}}, "waittimeseconds", "STRING 0"},
        {{{"WaitTimeSeconds", "-3"}}, "waittimeseconds", "absent"},
        {{{"WaitTimeSeconds", -3}}, "waittimeseconds", "absent"},
        {{{"WaitTimeSeconds", "x"}}, "waittimeseconds", "absent"},
        {{{"WaitTimeSeconds", 2.5}}, "waittimeseconds", "absent"},
        {{{"WaitTimeSeconds", true}}, "waittimeseconds", "absent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf8(json(c.doc)).toStdString());
        // Starts at -1, a value the test does not accept, so the 0 below must come from the read
        // itself.
        int result = -1;
        const HSharedPtr record = item(c.doc, &result);
        // An odd value costs at most its own key; the read as a whole still succeeds.
        EXPECT_EQ(result, 0);
        ASSERT_TRUE(record);
        EXPECT_EQ(shown(record, QLatin1String(c.key)), c.shown);
    }
}

// Here the updater names are translated, ignoring case: RuntimeAgent becomes RUK/VEK and Bmc
// becomes ARO, while other names pass unchanged and the order is kept. executionparameters is
// present even when the document lacks it, as an empty string. An unknown Activates word gives 0,
// but a missing one leaves no key. The size 3221225472 lies beyond a signed 32-bit integer, so it
// shows that the 64-bit value survives both as number and as text.
TEST_F(Records, ComponentKeysFollowTheirRules)
{
    const struct
    {
        QJsonObject doc;
        const char *key;
        QString shown;
    } cases[] = {
        {{}, "id", "STRING C" + kComponentPath},
        {{{"UpdatableBy", "bmc"}}, "updatableby", "STRINGLIST ARO"},
        {{{"UpdatableBy", QJsonArray{"RuntimeAgent", "Uefi"}}}, "updatableby", "STRINGLIST RUK/VEK|Uefi"},
        {{{"UpdatableBy", QJsonArray{"runtimeagent", "BMC", "Other"}}}, "updatableby", "STRINGLIST RUK/VEK|ARO|Other"},
        {{{"UpdatableBy", QJsonArray()}}, "updatableby", "absent"},
        {{{"Locked", false}}, "locked", "BOOL false"},
        {{{"Locked", true}}, "locked", "BOOL true"},
        {{}, "locked", "absent"},
        {{}, "executionparameters", "STRING "},
        {{{"ExecutionParameters", ""}}, "executionparameters", "STRING "},
        {{{"ExecutionParameters", "-s -f"}}, "executionparameters", "STRING -s -f"},
        {{{"SizeBytes", 3221225472.0}}, "sizebytes", "LONGLONG 3221225472"},
        {{{"SizeBytes", "3221225472"}}, "sizebytes", "LONGLONG 3221225472"},
        {{}, "sizebytes", "absent"},
        {{{"Targets", "guid-1"}}, "targetguids", "STRINGLIST guid-1"},
        {{{"Targets", QJsonArray{"a", "b"}}}, "targetguids", "STRINGLIST a|b"},
        {{{"Activates", "afterreboot"}}, "activates", "LONGLONG 2"},
        {{{"Activates", "Later"}}, "activates", "LONGLONG 0"},
        {{}, "activates", "absent"},
        {{{"Criticality", "Critical"}}, "criticality", "LONGLONG 3"},
        {{{"DeviceClass", "dev"}}, "deviceguid", "STRING dev"},
        {{{"ComponentUri", "/x/y"}}, "componenturi", "STRING /x/y"},
        {{{"Configuration", "eyJ9"}}, "configuration", "STRING eyJ9"},
        {{{"Filename", ""}}, "filename", "absent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf8(json(c.doc)).toStdString());
        EXPECT_EQ(shown(component(c.doc), QLatin1String(c.key)), c.shown);
    }
}

// The read merges into the caller's record: version is replaced, name is added, and configuration,
// which the document lacks, stays. Whoever reuses a record for another component therefore keeps
// old values.
TEST_F(Records, ComponentReadOverwritesWhatItHasAndLeavesTheRest)
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("version"), QStringLiteral("old"));
    record->setString(QStringLiteral("configuration"), QStringLiteral("kept"));
    // Placed directly and not through component(), which would start from a fresh record and hide
    // the merging.
    controller.set(kComponentPath, json({{"Version", "2.0"}, {"Name", "NIC"}}));
    EXPECT_EQ(task.readRepositoryComponent(kComponentPath, record), 0);
    bool ok = false;
    EXPECT_EQ(record->getString(QStringLiteral("version"), &ok), QStringLiteral("2.0"));
    EXPECT_EQ(record->getString(QStringLiteral("configuration"), &ok), QStringLiteral("kept"));
    EXPECT_EQ(record->getString(QStringLiteral("name"), &ok), QStringLiteral("NIC"));
}

TEST_F(Records, AFailedOrEmptyReadLeavesTheRecordUntouched)
{
    // Not found, refused, and a success that brought no body: the adapter
    // answers the last with its own code, as it never hands out a success
    // without a record.
    controller.set(kComponentPath, QByteArray());
    controller.refuse(QStringLiteral("rawget"), kComponentPath + QStringLiteral("refused"), 18);
    // In order: a path with no document, the refused path, and the path whose document is empty.
    // Their codes differ, so the test asks just for a non-zero result.
    for (const QString &path : {kComponentPath + QStringLiteral("9/"), kComponentPath + QStringLiteral("refused"),
                                kComponentPath}) {
        SCOPED_TRACE(path.toStdString());
        HSharedPtr record(new CHIntent());
        record->setString(QStringLiteral("version"), QStringLiteral("old"));
        // Comparing the whole record as JSON also catches a key added by a read that then failed.
        const QString before = record->toJson();
        EXPECT_NE(task.readRepositoryComponent(path, record), 0);
        EXPECT_EQ(record->toJson(), before);
    }
}

// A refused item read behaves differently from a refused component read: the caller's pointer is
// replaced by a new, empty record, so stale members cannot be mistaken for the item's.
TEST_F(Records, ItemReadRefusedGivesTheAdapterResultAndAnEmptyRecord)
{
    controller.refuse(QStringLiteral("rawget"), kItemPath, 18);
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("stale"), QStringLiteral("x"));
    // Keeps the first record alive. Otherwise its memory could be reused for the new one, and
    // comparing the two pointers would prove nothing.
    const HSharedPtr old = record;
    EXPECT_EQ(task.readTaskQueueItem(kItemPath, record), 18);
    ASSERT_TRUE(record);
    EXPECT_NE(record, old);
    EXPECT_EQ(record->memberCount(), 0);
    EXPECT_EQ(record->className(), QStringLiteral("CHIntent"));
}

// Either text being empty gives 1 before any request is made, so a caller cannot tell from the
// code which of the two was missing.
TEST_F(Records, DownloadWithAnEmptyTextSendsNothing)
{
    EXPECT_EQ(task.downloadComponent(QString(), QStringLiteral("/opt/vek/tmp/c.zip")), 1);
    EXPECT_EQ(task.downloadComponent(QStringLiteral("c.zip"), QString()), 1);
    EXPECT_TRUE(controller.requests.isEmpty());
}
