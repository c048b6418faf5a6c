// The component check before a deploy or a verification, and the results the
// activating reboot completes.
#include <QDir>

#include <vector>

#include <gtest/gtest.h>

#include "../global/globaltesthelpers.h"
#include "engine/kivrukadapter.h"
#include "reportfixtures.h"
#include "testhelpers.h"

using namespace enginetest;

namespace {

// The files the tests lay out in the staging directory are thus the ones the adapter finds as its
// engine directory.
const QString kEngineDir = kStagingDir;
const char kMissing[] = "one or more components are missing in staging directory\n";
const char kNoInventory[] = "Failed to read ComponentInventory from systeminventory";

// Both values go into the JSON unescaped, so a name or result with a quote or a backslash would
// break the document.
QString record(const char *file, const char *result)
{
    return QStringLiteral(R"({"ComponentFileName": "%1", "DeploymentResult": "%2", "VersionInBaseline": "1"})")
        .arg(QLatin1String(file), QLatin1String(result));
}

// ComponentCount stays 2 however many records are passed. That does no harm here, because expected
// and actual documents are built by this same function.
HSharedPtr document(const QString &records, const char *nodeStatus = "SuccessRebootRequired")
{
    return CHIntent::fromJson(QStringLiteral(R"({"NodeStatus": "%1", "ComponentCount": 2, "ComponentInventory": [%2]})")
                                  .arg(QLatin1String(nodeStatus), records));
}

using ComponentChecks = StagingDirectoryTest;

struct CompareCase
{
    const char *name;
    QStringList entries; // in the engine directory; a trailing "/" makes a directory
    QString records;
    QStringList exclusions;
    int result;
    int missingLines;
    int noInventoryLines;
};

TEST_F(ComponentChecks, EveryRecordedComponentIsStaged)
{
    // The rows give 0 when each record has an entry of the same name, case ignored, or is
    // excluded, and 1 otherwise. In the third row a.rpm and b.rpm are both missing, but one log
    // line is expected, since the check ends at a.rpm.
    const std::vector<CompareCase> cases{
        {"present in other case, and as a directory", {"BIOS.FWPKG", "nic.rpm/"},
         record("bios.fwpkg", "x") + "," + record("NIC.rpm", "x"), {}, 0, 0, 0},
        {"excluded in other case", {"bios.fwpkg"}, record("bios.fwpkg", "x") + "," + record("vek.rpm", "x"), {"VEK.RPM"},
         0, 0, 0},
        {"two missing, stops at the first", {"bios.fwpkg"},
         record("a.rpm", "x") + "," + record("bios.fwpkg", "x") + "," + record("b.rpm", "x"), {}, 1, 1, 0},
        {"a hidden entry does not count", {".a.rpm"}, record(".a.rpm", "x"), {}, 1, 1, 0},
        {"a record without a file name is missing", {"bios.fwpkg"}, R"({"DeploymentResult": "x"})", {}, 1, 1, 0},
        {"no records", {"bios.fwpkg"}, QString(), {}, 1, 0, 1},
    };
    for (const CompareCase &c : cases) {
        SCOPED_TRACE(c.name);
        globaltest::startEmptyLog();
        // Clears the previous row's entries; a bios.fwpkg left behind would hide a missing
        // component.
        QDir(kEngineDir).removeRecursively();
        QDir().mkpath(kEngineDir);
        for (const QString &entry : c.entries) {
            if (entry.endsWith(QLatin1Char('/')))
                ASSERT_TRUE(QDir().mkpath(kEngineDir + "/" + entry));
            else
                ASSERT_TRUE(vektest::writeFile(kEngineDir + "/" + entry, "x"));
        }
        // A null string stands for a document without a ComponentInventory member, which differs
        // from one with an empty list.
        const HSharedPtr doc = c.records.isNull() ? CHIntent::fromJson(R"({"ComponentCount": 0})") : document(c.records);
        ASSERT_TRUE(doc);
        const QJsonObject before = documentJson(*doc);
        CKIVRUKAdapter adapter(kEngineDir, kEngineDir, nullptr, false, true);
        EXPECT_EQ(adapter.compareComponents(*doc, c.exclusions), c.result);
        // The check only reads: it must leave the document as it was, whatever its result.
        EXPECT_EQ(documentJson(*doc), before);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QLatin1String(kMissing)), c.missingLines);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QLatin1String(kNoInventory)), c.noInventoryLines);
    }
}

TEST_F(ComponentChecks, AMissingEngineDirectoryHoldsNothing)
{
    CKIVRUKAdapter adapter(kEngineDir + "/gone", kEngineDir, nullptr, false, true);
    const HSharedPtr doc = document(record("a.rpm", "x"));
    // With no directory there are no entries, so a.rpm is missing. The next check excludes it in
    // another case and passes, which shows that an exclusion does not depend on the directory
    // being there.
    EXPECT_EQ(adapter.compareComponents(*doc, {}), 1);
    EXPECT_EQ(adapter.compareComponents(*doc, {"A.rpm"}), 0);
}

// The adapter's pending list comes from a verification reading on it.
void readPending(CKIVRUKAdapter &adapter, const QStringList &files)
{
    QString needs;
    for (const QString &file : files)
        needs += component(file, file, "1");
    // A failed ASSERT leaves this helper but not the test that called it. The comparison of the
    // pending list there catches such a reading.
    ASSERT_TRUE(vektest::writeFile(kEngineDir + "/RUK_Combined_Report.xml", render({needs, QString(), QString()}).toUtf8()));
    Reading r;
    ASSERT_EQ(r.read(adapter, true), 0);
}

struct ActivationCase
{
    const char *name;
    QStringList pending; // file names the verification run still lists (two or more, or none)
    bool force;
    bool offline;
    QString records;
    int result;
    QString after; // the records afterwards; the node status is always "Success"
};

TEST_F(ComponentChecks, ActivationMarksRebootPendingResultsDone)
{
    const QString pendingPair = record("a.rpm", "SuccessRebootRequired") + "," + record("b.rpm", "successrebootrequired");
    // Without force a record is spared when its name is in the pending list in the same case: with
    // a.rpm and B.RPM listed, a.rpm keeps its result and b.rpm becomes Success. Force and offline
    // both ignore the list. A forced call that finds no reboot-pending record returns 1, an
    // unforced one 0.
    const std::vector<ActivationCase> cases{
        {"both pending texts in any case", {}, false, false,
         record("a.rpm", "successREBOOTrequired") + "," + record("b.rpm", "SUCCESS, reboot required to activate new version")
             + "," + record("c.rpm", "ComponentNotSelectedForDeploy") + "," + record("d.rpm", "Failed"),
         0,
         record("a.rpm", "Success") + "," + record("b.rpm", "Success") + "," + record("c.rpm", "ComponentNotSelectedForDeploy")
             + "," + record("d.rpm", "Failed")},
        {"unforced spares what is still listed, with case", {"a.rpm", "B.RPM"}, false, false, pendingPair, 0,
         record("a.rpm", "SuccessRebootRequired") + "," + record("b.rpm", "Success")},
        {"forced rewrites even what is still listed", {"a.rpm", "b.rpm"}, true, false, pendingPair, 0,
         record("a.rpm", "Success") + "," + record("b.rpm", "Success")},
        {"offline forces too", {"a.rpm", "b.rpm"}, false, true, pendingPair, 0,
         record("a.rpm", "Success") + "," + record("b.rpm", "Success")},
        {"forced with nothing pending", {}, true, false, record("a.rpm", "Success"), 1, record("a.rpm", "Success")},
        {"unforced with nothing pending", {}, false, false, record("a.rpm", "Failed"), 0, record("a.rpm", "Failed")},
        {"no records", {}, false, false, QString(), 1, QString()},
    };
    for (const ActivationCase &c : cases) {
        SCOPED_TRACE(c.name);
        globaltest::startEmptyLog();
        CKIVRUKAdapter adapter(kEngineDir, kEngineDir, nullptr, c.offline, true);
        if (!c.pending.isEmpty())
            readPending(adapter, c.pending);
        // Makes sure the list is really in place, or empty, before the update; otherwise the
        // unforced rows would prove nothing.
        EXPECT_EQ(CKIVRUKAdapterProbe::pending(adapter), c.pending);
        const HSharedPtr doc = c.records.isNull() ? CHIntent::fromJson(R"({"NodeStatus": "ReadyToDeploy"})")
                                                  : document(c.records);
        ASSERT_TRUE(doc);
        EXPECT_EQ(adapter.updateActivationResults(*doc, c.force), c.result);
        // The node status turns to Success even in the rows that return 1, and also when there are
        // no records at all.
        const QJsonObject expected =
            c.after.isNull() ? parseJson(R"({"NodeStatus": "Success"})")
                             : documentJson(*document(c.after, "Success"));
        EXPECT_EQ(documentJson(*doc), expected) << show(documentJson(*doc));
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QLatin1String(kNoInventory)), c.records.isNull() ? 1 : 0);
    }
}

} // namespace
