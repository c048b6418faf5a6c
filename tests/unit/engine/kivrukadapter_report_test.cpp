// The combined-report reader and the SystemInventory document staging builds
// from it, over hand-written reports in a private engine directory.
#include <QDir>
#include <QFile>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "../global/globaltesthelpers.h"
#include "engine/kivrukadapter.h"
#include "global/cglobal.h"
#include "records/namespacerecords.h"
#include "reportfixtures.h"
#include "testhelpers.h"

using namespace enginetest;

namespace {

// Runs a table of hand-written reports through one adapter per row: the row's files are written,
// one reading is made, and the inventory document is then built from what that adapter kept. The
// reading has to come first, because the document call takes no report of its own. Two further
// tests keep one adapter over several readings to pin down what is replaced, added up or left
// alone. The cases share fixed directories, the log and static build-check flags, so they cannot
// run side by side.
const QString kEngineDir = kStagingDir;
// Has to be the folder the adapter itself falls back to when offline; the log text of the offline
// row names the same path.
const QString kSecondDir = QStringLiteral("/tmp/KIVRUK/localhost");
const QString kReport = QStringLiteral("RUK_Combined_Report.xml");

// Rows are aggregates filled by position, so the field order is part of every row. A new field
// belongs at the end with a default, or the values in existing rows shift.
struct ReportCase
{
    const char *name;
    // Files of the engine directory (name, content); "tmp:" puts one into
    // the engine's own report folder instead.
    std::vector<std::pair<QString, QString>> files;
    bool verification;
    bool offline;
    // What the reading returns: 0 when a report was read, even one with nothing in it, and 1 when
    // none, several or a malformed one was found.
    int result;
    QStringList needsInstall;
    bool ownFound;
    QString ownFile;
    // Not the same as an empty list: dropping the own component empties the list but leaves this
    // false, and a lone SATA package at verification sets it with one entry listed.
    bool nothingToInstall;
    QStringList pending;
    // 80 when a failed dependency carries the signature reason, 0 in the other rows, including
    // those whose reading failed.
    int inventoryResult;
    QString document; // what getInventoryResults writes, as JSON
    // A log record the case is about (level, text, times); none when empty.
    int logLevel = LOG_INFO;
    const char *logText = "";
    // Zero skips the log check altogether, so a row cannot use it to demand that a message is
    // absent.
    int logTimes = 0;
    // The own package's build check answers this when set.
    int ownBuildNewer = -1;
    // Passed on negated as the adapter's last argument; it decides whether the KIVRUK_ or the RUK_
    // report name is looked for.
    bool olderEngine = false;
};

// With no components the document holds the count alone: no node status, no flags and no empty
// inventory array.
const char kNothing[] = R"({"ComponentCount": 0})";

// Type comes before version here, while component() takes version before type; swapping them still
// compiles, as both are strings.
QString inv(const char *file, const char *name, const char *type, const char *version, const char *installed,
            const char *reboot)
{
    return QStringLiteral(R"({"ComponentFileName": "%1", "ComponentName": "%2", "ComponentType": "%3",
        "VersionInBaseline": "%4", "InstalledVersion": "%5", "RebootRequired": "%6"})")
        .arg(QLatin1String(file), QLatin1String(name), QLatin1String(type), QLatin1String(version),
             QLatin1String(installed), QLatin1String(reboot));
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ReportCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.name;
}

// The rows are built when the suite is registered, before any SetUp runs, so this function may
// only compose values and must not touch the directories or the log.
std::vector<ReportCase> reportCases()
{
    // The defaults of component() supply Firmware, installed version 1.0 and reboot No, which is
    // where those values in biosDoc come from.
    const QString one = component("bios.fwpkg", "System BIOS", "2.10");
    const QString nic = component("nic.rpm", "NIC driver", "4.1", "Driver", "4.0", "Yes");
    // The own component in three versions around 3.0.0: one above it, one below, and one equal to
    // it whose build number has to decide.
    const QString own301 = component("vek-3.0.1-5.linux.rpm", "Integrated Vektools", "3.0.1", "Software");
    const QString own299 = component("vek-2.9.9-5.linux.rpm", "Integrated Vektools", "2.9.9", "Software");
    const QString own300 = component("vek-3.0.0-12.linux.rpm", "Integrated Vektools", "3.0.0-12", "Software");
    const QString sata = component("kiv-sata-ahci-driver-rhel9.x86_64.rpm", "SATA", "1.2", "Driver");
    // Lower-cased to show that the signature reason is recognised whatever its case; the document
    // repeats the text as the report spells it.
    const QString sign = failed("raid.rpm", "RAID driver", "7.0", QString::fromLatin1(kSignatureReason).toLower());
    // A null QString makes render() leave that section out, so this report has no
    // failed-dependency part at all.
    const QString single = render({one, kind("bios.fwpkg", "Firmware"), QString()});
    const QString biosDoc = QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 1,
        "SoftwareAndDriverComponentCount": 0, "FirmwareComponentCount": 1, "ComponentInventory": [%1]})")
                                .arg(inv("bios.fwpkg", "System BIOS", "Firmware", "2.10", "1.0", "No"));
    const auto doc = [](const QString &text) { return text; };

    std::vector<ReportCase> cases;
    // Both files hold the same valid report, so the failure comes from their number and not from
    // their content.
    cases.push_back({"two reports", {{kReport, single}, {"RUK_Combined_Report_2.xml", single}}, false, false, 1, {},
                     false, "", false, {}, 0, kNothing, LOG_ERROR, "There are multiple reports found, Staging will fail.", 1});
    cases.push_back({"two reports at verification", {{kReport, single}, {"RUK_Combined_Report_2.xml", single}}, true,
                     false, 1, {}, false, "", false, {}, 0, kNothing, LOG_ERROR,
                     "There are multiple reports found, Staging will fail.", 1});
    // The slash makes the report-like name a directory with a file inside. A directory must not
    // count as a report, even when its name fits.
    cases.push_back({"no report", {{"RUK_Combined_Report_x.xml/inner.xml", single}}, false, false, 1, {}, false, "", false, {}, 0,
                     kNothing, LOG_INFO, "The combined report xml file does not exists in /opt/vek/tmp/stagingdirectory\n", 1});
    cases.push_back({"report not well-formed", {{kReport, "<combinedreport><updatetobeappliedreport>"}}, false, false, 1,
                     {}, false, "", false, {}, 0, kNothing});
    // The content is valid, but the name belongs to the older engine, so the newer one reports
    // that it found nothing.
    cases.push_back({"other generation's report only", {{"KIVRUK_Combined_Report.xml", single}}, false, false, 1, {},
                     false, "", false, {}, 0, kNothing});
    // Two reports lie in the folder, yet this is no "two reports" failure, since each engine
    // generation counts its own name alone.
    ReportCase older{"older engine reads its own report", {{"KIVRUK_Combined_Report_x.xml", single}, {kReport, single}},
                     false, false, 0, {"bios.fwpkg"}, false, "", false, {}, 0, biosDoc};
    older.olderEngine = true;
    cases.push_back(older);
    // The null first member leaves needs_install out. The report also says components were
    // omitted, but with a count of 0 that flag does not reach the document.
    cases.push_back({"no needs_install", {{kReport, render({QString(), QString(), QString(), "false", "true"})}}, false,
                     false, 0, {}, false, "", true, {}, 0, kNothing, LOG_INFO,
                     "needs to install components is empty in the combined report", 1});
    // A non-null empty text writes an empty needs_install element instead of none; both forms must
    // mean that nothing is to be installed.
    cases.push_back({"empty needs_install", {{kReport, render({QStringLiteral(""), QString(), QString()})}}, false,
                     false, 0, {}, false, "", true, {}, 0, kNothing});
    cases.push_back({"one component", {{kReport, single}}, false, false, 0, {"bios.fwpkg"}, false, "", false, {}, 0,
                     biosDoc});
    // 3.0.1 is above 3.0.0, so the component stays in the list and is also handed out as the own
    // file. It counts as software beside one firmware, giving 2 in total.
    cases.push_back({"own component above 3.0.0 stays", {{kReport, render({one + own301, QString(), QString()})}},
                     false, false, 0, {"bios.fwpkg", "vek-3.0.1-5.linux.rpm"}, true, "vek-3.0.1-5.linux.rpm", false, {},
                     0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 2,
        "SoftwareAndDriverComponentCount": 1, "FirmwareComponentCount": 1, "ComponentInventory": [%1, %2]})")
                             .arg(inv("bios.fwpkg", "System BIOS", "Firmware", "2.10", "1.0", "No"),
                                  inv("vek-3.0.1-5.linux.rpm", "Integrated Vektools", "Software", "3.0.1", "1.0", "No")))});
    // The list ends up empty, but nothingToInstall stays false because the section did hold a
    // component before the drop.
    cases.push_back({"own component 2.9.9 alone is dropped", {{kReport, render({own299, QString(), QString()})}}, false,
                     false, 0, {}, false, "", false, {}, 0, kNothing, LOG_INFO,
                     "Skipping VEK component[vek-2.9.9-5.linux.rpm] to block rewrite to lower build number", 1});
    // A version without digits cannot be shown to be newer, so it is dropped like a lower one. The
    // upper-case name shows that the own package is recognised in any case; the BIOS beside it is
    // untouched.
    cases.push_back({"own component without numbers is dropped",
                     {{kReport, render({one + component("vek.rpm", "VEKTOOLS agent", "new"), QString(), QString()})}},
                     false, false, 0, {"bios.fwpkg"}, false, "", false, {}, 0, biosDoc});
    // 3.0.0-12 equals 3.0.0, so the version alone settles nothing and the build check's answer of
    // 1 keeps it. The document carries the full version with its build number.
    ReportCase newerBuild{"own 3.0.0 with a newer build stays", {{kReport, render({own300, QString(), QString()})}},
                          false, false, 0, {"vek-3.0.0-12.linux.rpm"}, true, "vek-3.0.0-12.linux.rpm", false, {}, 0,
                          doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 1,
        "SoftwareAndDriverComponentCount": 1, "FirmwareComponentCount": 0, "ComponentInventory": [%1]})")
                                  .arg(inv("vek-3.0.0-12.linux.rpm", "Integrated Vektools", "Software", "3.0.0-12",
                                           "1.0", "No")))};
    newerBuild.ownBuildNewer = 1;
    cases.push_back(newerBuild);
    // The same report as the row before with the answer turned to 0, so the build check alone
    // makes the difference.
    ReportCase olderBuild{"own 3.0.0 without a newer build is dropped",
                          {{kReport, render({own300, QString(), QString()})}}, false, false, 0, {}, false, "", false, {},
                          0, kNothing};
    olderBuild.ownBuildNewer = 0;
    cases.push_back(olderBuild);
    // 2.9.9 comes first and is dropped. 2.0.0 is lower still, but it is no longer judged, so it
    // stays and becomes the own file. It has the default kind and therefore counts as firmware.
    cases.push_back({"only the first own component is judged",
                     {{kReport, render({own299 + component("vek-2.0.0-1.linux.rpm", "vektools", "2.0.0"), QString(),
                                        QString()})}},
                     false, false, 0, {"vek-2.0.0-1.linux.rpm"}, true, "vek-2.0.0-1.linux.rpm", false, {}, 0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 1,
        "SoftwareAndDriverComponentCount": 0, "FirmwareComponentCount": 1, "ComponentInventory": [%1]})")
                             .arg(inv("vek-2.0.0-1.linux.rpm", "vektools", "Firmware", "2.0.0", "1.0", "No")))});
    // The SATA package stays in the list and the document with a count of 1, while
    // nothingToInstall is true and no name is pending.
    cases.push_back({"verification: one SATA package is nothing left", {{kReport, render({sata, QString(), QString()})}},
                     true, false, 0, {"kiv-sata-ahci-driver-rhel9.x86_64.rpm"}, false, "", true, {}, 0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 1,
        "SoftwareAndDriverComponentCount": 1, "FirmwareComponentCount": 0, "ComponentInventory": [%1]})")
                             .arg(inv("kiv-sata-ahci-driver-rhel9.x86_64.rpm", "SATA", "Driver", "1.2", "1.0", "No"))),
                     LOG_INFO, "SATA drivers are present ", 1});
    // Only the first letters differ from the row before, and nothingToInstall turns false: the
    // lone-package rule compares the file name exactly. The pending list stays empty even so.
    cases.push_back({"verification: SATA name in other case counts",
                     {{kReport, render({component("KIV-sata-ahci-driver-rhel9.x86_64.rpm", "SATA", "1.2", "Driver"),
                                        QString(), QString()})}},
                     true, false, 0, {"KIV-sata-ahci-driver-rhel9.x86_64.rpm"}, false, "", false, {}, 0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 1,
        "SoftwareAndDriverComponentCount": 1, "FirmwareComponentCount": 0, "ComponentInventory": [%1]})")
                             .arg(inv("KIV-sata-ahci-driver-rhel9.x86_64.rpm", "SATA", "Driver", "1.2", "1.0", "No")))});
    // With a second component the SATA package no longer means that nothing is left. Pending names
    // leave it out and hold nic.rpm, whose Yes also sets the document's reboot flag.
    cases.push_back({"verification: SATA beside another", {{kReport, render({sata + nic, QString(), QString()})}}, true,
                     false, 0, {"kiv-sata-ahci-driver-rhel9.x86_64.rpm", "nic.rpm"}, false, "", false, {"nic.rpm"}, 0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": true, "ComponentCount": 2,
        "SoftwareAndDriverComponentCount": 2, "FirmwareComponentCount": 0, "ComponentInventory": [%1, %2]})")
                             .arg(inv("kiv-sata-ahci-driver-rhel9.x86_64.rpm", "SATA", "Driver", "1.2", "1.0", "No"),
                                  inv("nic.rpm", "NIC driver", "Driver", "4.1", "4.0", "Yes"))),
                     LOG_INFO, "names of needs_install field components nic.rpm", 1});
    // a.rpm goes from Firmware to Software to Driver, the last inventory entry winning. b.rpm
    // keeps Software because its entry has no kind, and c.rpm keeps Other because C.RPM is a
    // different name. Other falls in neither counter, so 2 and 0 stand beside a total of 3. The
    // empty installed version becomes NotInstalled, and "required" counts as a reboot just as Yes
    // does.
    cases.push_back({"inventory kinds: listed kind wins, later entry wins, kindless entry ignored",
                     {{kReport, render({component("a.rpm", "A", "1", "Firmware") + component("b.rpm", "B", "1", "Software")
                                            + component("c.rpm", "C", "1", "Other", "", "required"),
                                        kind("a.rpm", "Software") + kind("a.rpm", "Driver")
                                            + QStringLiteral("<component><filename>b.rpm</filename></component>")
                                            + kind("C.RPM", "Firmware"),
                                        QString()})}},
                     false, false, 0, {"a.rpm", "b.rpm", "c.rpm"}, false, "", false, {}, 0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": true, "ComponentCount": 3,
        "SoftwareAndDriverComponentCount": 2, "FirmwareComponentCount": 0, "ComponentInventory": [%1, %2, %3]})")
                             .arg(inv("a.rpm", "A", "Driver", "1", "1.0", "No"), inv("b.rpm", "B", "Software", "1", "1.0", "No"),
                                  inv("c.rpm", "C", "Other", "1", "NotInstalled", "required")))});
    // Lower-case "driver" is counted but written back as spelled. Bundle belongs to neither
    // counter, so 1 and 1 make up 2 of the 3. Since there are components, the omitted flag does
    // reach the document here.
    cases.push_back({"kinds counted ignoring case, no inventory section",
                     {{kReport, render({component("a.rpm", "A", "1", "Firmware") + component("b.rpm", "B", "1", "driver")
                                            + component("c.rpm", "C", "1", "Bundle"),
                                        QString(), QString(), "false", "true"})}},
                     false, false, 0, {"a.rpm", "b.rpm", "c.rpm"}, false, "", false, {}, 0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": true,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 3,
        "SoftwareAndDriverComponentCount": 1, "FirmwareComponentCount": 1, "ComponentInventory": [%1, %2, %3]})")
                             .arg(inv("a.rpm", "A", "Firmware", "1", "1.0", "No"), inv("b.rpm", "B", "driver", "1", "1.0", "No"),
                                  inv("c.rpm", "C", "Bundle", "1", "1.0", "No"))),
                     LOG_INFO, "There are no components in inventory report", 1});
    // The report has a failed-dependency section, but its flag is at the default "false", and the
    // flag decides: the document is the plain BIOS one.
    cases.push_back({"failed dependencies ignored while the flag is false",
                     {{kReport, render({one, QString(), failed("x.rpm", "X", "1", "needs y")})}}, false, false, 0,
                     {"bios.fwpkg"}, false, "", false, {}, 0, biosDoc});
    // The component is still recorded, with an empty reason, rather than being skipped for lack of
    // one.
    cases.push_back({"failed dependency without a reason list",
                     {{kReport, render({one, QString(), failed("x.rpm", "X", "1"), "true"})}}, false, false, 0,
                     {"bios.fwpkg"}, false, "", false, {}, 0,
                     doc(QStringLiteral(R"({"HasFailedDependencies": true, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 1,
        "SoftwareAndDriverComponentCount": 0, "FirmwareComponentCount": 1, "ComponentInventory": [%1],
        "FailedDependencyComponents": [{"ComponentFileName": "x.rpm", "ComponentName": "X", "VersionInBaseline": "1",
            "ReasonForFailedDependency": ""}]})")
                             .arg(inv("bios.fwpkg", "System BIOS", "Firmware", "2.10", "1.0", "No"))),
                     LOG_INFO, "Reading 1 number of failed dependency components", 1});
    // Must match the lower-cased record in sign letter for letter, as documents are compared
    // whole.
    const char *signatureRecord = R"({"ComponentFileName": "raid.rpm", "ComponentName": "RAID driver",
        "VersionInBaseline": "7.0", "ReasonForFailedDependency": "signature validation failed on this component.please download the component again from the brel support web site."})";
    // raid.rpm goes into both failure lists and x.rpm, with an ordinary reason, into the first
    // alone. The result is 80, yet the document is written in full with the BIOS still in it.
    cases.push_back({"signature failure in other case beside a component",
                     {{kReport, render({one, QString(), sign + failed("x.rpm", "X", "1", "needs y"), "true"})}}, false,
                     false, 0, {"bios.fwpkg"}, false, "", false, {}, 80,
                     doc(QStringLiteral(R"({"HasFailedDependencies": true, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 1,
        "SoftwareAndDriverComponentCount": 0, "FirmwareComponentCount": 1, "ComponentInventory": [%1],
        "FailedDependencyComponents": [%2, {"ComponentFileName": "x.rpm", "ComponentName": "X",
            "VersionInBaseline": "1", "ReasonForFailedDependency": "needs y"}],
        "FailedDependencyVerificationFailedComponents": [%2]})")
                             .arg(inv("bios.fwpkg", "System BIOS", "Firmware", "2.10", "1.0", "No"),
                                  QLatin1String(signatureRecord)))});
    // A bundle whose only applicable component was refused for its signature
    // must fail staging, not stage as if nothing applied.
    const QString signatureOnly = QStringLiteral(R"({"ComponentCount": 0,
        "FailedDependencyVerificationFailedComponents": [%1]})")
                                      .arg(QLatin1String(signatureRecord));
    // The count is 0, so the document has neither the flags nor the general failure list, but the
    // signature list is added all the same and the result is 80.
    cases.push_back({"signature failure without a needs-install section",
                     {{kReport, render({QString(), QString(), sign, "true"})}}, false, false, 0, {}, false, "", true, {},
                     80, doc(signatureOnly)});
    // Here the list is empty because its one entry was dropped, so nothingToInstall differs from
    // the row before while document and result must not.
    cases.push_back({"signature failure beside a dropped own component",
                     {{kReport, render({own299, QString(), sign, "true"})}}, false, false, 0, {}, false, "", false, {},
                     80, doc(signatureOnly)});
    cases.push_back({"offline: report in the engine's own folder", {{"tmp:" + kReport, single}}, false, true, 0,
                     {"bios.fwpkg"}, false, "", false, {}, 0, biosDoc, LOG_INFO,
                     "The combined report xml file was not found in default path checking in /tmp/KIVRUK/localhost "
                     "path as well",
                     1});
    // The same file as in the row before, with offline turned off: the second folder must then be
    // ignored and the reading fail.
    cases.push_back({"online: the engine's own folder is not read", {{"tmp:" + kReport, single}}, false, false, 1, {},
                     false, "", false, {}, 0, kNothing});
    cases.push_back({"offline: none in either folder", {}, false, true, 1, {}, false, "", false, {}, 0, kNothing,
                     LOG_INFO, "The combined report xml file does not exists in /opt/vek/tmp/stagingdirectory\n", 1});
    return cases;
}

class CombinedReport : public StagingDirectoryTest, public ::testing::WithParamInterface<ReportCase>
{
protected:
    void SetUp() override
    {
        StagingDirectoryTest::SetUp();
        // The base class clears the staging directory alone; a report left here would be picked up
        // by the offline row that expects none.
        QDir(kSecondDir).removeRecursively();
    }
    void TearDown() override
    {
        QDir(kSecondDir).removeRecursively();
        StagingDirectoryTest::TearDown();
    }
};

TEST_P(CombinedReport, ReadsAndBuildsTheInventory)
{
    const ReportCase &c = GetParam();
    // The "tmp:" mark is four characters long, hence mid(4) to get the bare file name.
    for (const auto &file : c.files) {
        const QString path = file.first.startsWith(QLatin1String("tmp:"))
                                 ? kSecondDir + QLatin1Char('/') + file.first.mid(4)
                                 : kEngineDir + QLatin1Char('/') + file.first;
        // Stops the case at once, since a file that was not written would look just like the "no
        // report" result some rows expect.
        ASSERT_TRUE(vektest::writeFile(path, file.second.toUtf8()));
    }
    // Marking the answer as cached makes the build check return the row's value instead of finding
    // its own. It has to be set before the reading, which is what asks for it.
    if (c.ownBuildNewer >= 0) {
        CGlobal::s_ownBuildCached = true;
        CGlobal::s_ownBuildNewer = c.ownBuildNewer == 1;
    }
    CKIVRUKAdapter adapter(kEngineDir, QStringLiteral("/media/bundle/packages"), nullptr, c.offline, !c.olderEngine);
    Reading r;
    // A reader that never touched the list would leave this blank record in it and fail the rows
    // that expect an empty one.
    r.needsInstall = {HSharedPtr(new CHIntent())}; // emptied first
    EXPECT_EQ(r.read(adapter, c.verification), c.result);
    EXPECT_EQ(fileNames(r.needsInstall), c.needsInstall);
    EXPECT_EQ(r.ownFound, c.ownFound);
    EXPECT_EQ(r.ownFile, c.ownFile);
    EXPECT_EQ(r.nothingToInstall, c.nothingToInstall);
    EXPECT_EQ(CKIVRUKAdapterProbe::pending(adapter), c.pending);

    CKIVToolsSystemInventoryNS document;
    // Called after failed readings too: the document must then be the empty one and the call still
    // return 0.
    EXPECT_EQ(adapter.getInventoryResults(document), c.inventoryResult);
    // Parsing both sides keeps line breaks and member order in the rows from mattering, while an
    // extra or missing member still fails.
    const QJsonObject expected = parseJson(c.document.toUtf8().constData());
    EXPECT_EQ(documentJson(document), expected) << show(documentJson(document));
    if (c.logTimes > 0) {
        EXPECT_EQ(globaltest::countLogLines(c.logLevel, QString::fromUtf8(c.logText)), c.logTimes);
    }
}

// caseName turns everything but letters and digits into underscores, so row names must still
// differ after that; GoogleTest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Reports, CombinedReport, ::testing::ValuesIn(reportCases()), caseName<ReportCase>);

using CombinedReportState = StagingDirectoryTest;

// The caller's list holds the adapter's own records; failed dependencies add
// up over readings; a reading that finds nothing leaves the state alone.
TEST_F(CombinedReportState, SharedRecordsAndAccumulatedLists)
{
    writeReport(render({component("a.rpm", "A", "1"), QString(), failed("x.rpm", "X", "1", "needs y"), "true", "true"}));
    CKIVRUKAdapter adapter(kEngineDir, QString(), nullptr, false, true);
    Reading r;
    ASSERT_EQ(r.read(adapter, false), 0);
    ASSERT_EQ(r.needsInstall.size(), 1);
    // Compares addresses, not content: a copy with equal fields would fail here.
    EXPECT_EQ(r.needsInstall.first().data(), CKIVRUKAdapterProbe::needsInstall(adapter).first().data());
    // The component was read as Firmware. Changing it through the caller's list must move the
    // document's software count to 1, which works only if both lists hold the same record.
    r.needsInstall.first()->setString(QStringLiteral("typeofcomponent"), QStringLiteral("Software"));
    CHIntent document;
    adapter.getInventoryResults(document);
    bool ok = false;
    EXPECT_EQ(document.getInt(QStringLiteral("SoftwareAndDriverComponentCount"), &ok), 1);

    // The unchanged report names one failed dependency, so the second reading brings the count to
    // 1 + 1 = 2. The needs-install list is replaced instead and stays at one.
    ASSERT_EQ(r.read(adapter, false), 0);
    EXPECT_EQ(CKIVRUKAdapterProbe::failedCount(adapter), 2);
    EXPECT_EQ(adapter.getFailedDependencyComponents().size(), 2);
    EXPECT_TRUE(adapter.hasFailedDependencies());

    QFile::remove(kEngineDir + "/" + kReport);
    // Values a reading could visibly overwrite. With the report gone, the call must return 1 and
    // leave these three as they are, though it still empties the caller's list.
    r.nothingToInstall = false;
    r.ownFound = true;
    r.ownFile = QStringLiteral("kept");
    EXPECT_EQ(r.read(adapter, false), 1);
    EXPECT_TRUE(r.needsInstall.isEmpty());
    EXPECT_FALSE(r.nothingToInstall);
    EXPECT_TRUE(r.ownFound);
    EXPECT_EQ(r.ownFile, QStringLiteral("kept"));
    // Emptying the caller's list must not empty the adapter's, which still holds the one record of
    // the last good reading.
    EXPECT_EQ(CKIVRUKAdapterProbe::needsInstall(adapter).size(), 1);
    EXPECT_EQ(CKIVRUKAdapterProbe::failedCount(adapter), 2);
    EXPECT_TRUE(CKIVRUKAdapterProbe::omitted(adapter));
}

// A report without the system record keeps the flags an earlier reading set;
// one without a needs-install section keeps the adapter's earlier list.
TEST_F(CombinedReportState, MissingSectionsKeepEarlierValues)
{
    writeReport(render({component("a.rpm", "A", "1"), QString(), QString(), "true", "true"}));
    CKIVRUKAdapter adapter(kEngineDir, QString(), nullptr, false, true);
    Reading r;
    ASSERT_EQ(r.read(adapter, false), 0);

    // Replaces the first report with a well-formed one that lacks the system element, so neither
    // the flags nor needs_install can be read from it. That counts as a success, not as a failed
    // reading.
    writeReport(QStringLiteral("<combinedreport><inventoryreport/></combinedreport>"));
    ASSERT_EQ(r.read(adapter, false), 0);
    EXPECT_TRUE(r.nothingToInstall);
    EXPECT_TRUE(r.needsInstall.isEmpty());
    // The caller is told that nothing is to be installed while the adapter still holds a.rpm from
    // the first reading.
    EXPECT_EQ(CKIVRUKAdapterProbe::needsInstall(adapter).size(), 1);
    EXPECT_TRUE(adapter.hasFailedDependencies());
    EXPECT_TRUE(CKIVRUKAdapterProbe::omitted(adapter));
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("The content inside system tag is empty")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Failed to read failed dependency components from "
                                                                 "report xml file /opt/vek/tmp/stagingdirectory/")),
              2); // once per reading: neither report has the section

}

} // namespace
