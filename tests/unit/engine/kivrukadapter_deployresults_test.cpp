// The install details folded into the SystemInventory document, one table of
// hand-written reports, each comparing the whole document before and after.
#include <QDir>
#include <QFile>

#include <vector>

#include <gtest/gtest.h>

#include "../namespaces/metadatafixture.h"
#include "engine/kivrukadapter.h"
#include "reportfixtures.h"

using namespace enginetest;

namespace {

// The adapter finds the report at this fixed path by itself, so the tests have to write the real
// file and remove it again.
const QString kDetails = QStringLiteral("/var/log/ruk/localhost/RUK_InstallDetails.xml");

// The one firmware record. Together with the driver and the software record it gives the counts in
// stagedDocument(): 1 firmware, 2 software and driver, 3 in all.
const char kBios[] = R"({"ComponentFileName": "bios.fwpkg", "ComponentName": "System BIOS", "ComponentType": "Firmware",
    "VersionInBaseline": "2.10", "InstalledVersion": "2.00", "RebootRequired": "Yes"})";
const char kNic[] = R"({"ComponentFileName": "nic.rpm", "ComponentName": "NIC driver", "ComponentType": "Driver",
    "VersionInBaseline": "4.1", "InstalledVersion": "4.0", "RebootRequired": "No"})";
// This record already has a DeploymentResult. "Pending" surviving a run shows that the record was
// left alone, while the other two get ComponentNotSelectedForDeploy when the report does not name
// them.
const char kOwn[] = R"({"ComponentFileName": "vek-3.0.1-5.linux.rpm", "ComponentName": "Integrated Vektools",
    "ComponentType": "Software", "VersionInBaseline": "3.0.1", "InstalledVersion": "3.0.0", "RebootRequired": "No",
    "DeploymentResult": "Pending"})";

// What staging wrote, with a hand-over list left from an earlier call.
QString stagedDocument()
{
    // The earlier.rpm entry shows what becomes of an old list: a failed component of the inventory
    // replaces the list, and a run without one leaves it as it is.
    return QStringLiteral(R"({"HasFailedDependencies": false, "HasOmittedComponents": false,
        "NodeStatus": "ReadyToDeploy", "RebootRequiredAfterDeploy": false, "ComponentCount": 3,
        "SoftwareAndDriverComponentCount": 2, "FirmwareComponentCount": 1, "FailedComponents": ["earlier.rpm"],
        "ComponentInventory": [%1, %2, %3]})")
        .arg(QLatin1String(kBios), QLatin1String(kNic), QLatin1String(kOwn));
}

QString details(const QString &head, const QString &results)
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n<installdetails>%1%2</installdetails>\n").arg(head, results);
}

// A null argument leaves its element out, which is not the same as an empty one: the adapter must
// then cope with a report that has no return code or no count.
QString head(const char *nodeReturnCode, const char *count = "3")
{
    // The three flags are spelled in three ways, true, 0 and yes, so the expected documents also
    // prove that each spelling is read as a boolean.
    QString text = QStringLiteral("<IsInstallerSuccess>true</IsInstallerSuccess><HasOmittedComponents>0"
                                  "</HasOmittedComponents><HasFailedDependencies>yes</HasFailedDependencies>");
    if (nodeReturnCode)
        text += QStringLiteral("<NodeReturnCode>%1</NodeReturnCode>").arg(QLatin1String(nodeReturnCode));
    if (count)
        text += QStringLiteral("<ComponentCount>%1</ComponentCount>").arg(QLatin1String(count));
    return text;
}

// One Component; a null `success` leaves IsComponentSuccess out.
QString result(const char *name, const char *installed, const char *previous, const char *success,
               const char *returnCode, const char *resultCode = "0")
{
    // The name goes in twice, as the name and at the start of the description, from which the
    // direct route takes its ComponentName. The last two placeholders are filled with resultCode
    // before returnCode, the reverse of the parameter order.
    QString text = QStringLiteral("<Component><ComponentName>%1</ComponentName><ComponentDescription>%1 description"
                                  "</ComponentDescription><InstalledVersion>%2</InstalledVersion><PreviousVersion>%3"
                                  "</PreviousVersion><ResultCode>%4</ResultCode><ComponentReturnCode>%5"
                                  "</ComponentReturnCode><ComponentSize>12 MB</ComponentSize>"
                                  "<ComponentInstallTimeInSecs>41</ComponentInstallTimeInSecs><ComponentStartTime>"
                                  "10:00:01</ComponentStartTime><ComponentEndTime>10:00:42</ComponentEndTime>")
                       .arg(QLatin1String(name), QLatin1String(installed), QLatin1String(previous),
                            QLatin1String(resultCode), QLatin1String(returnCode));
    if (success)
        text += QStringLiteral("<IsComponentSuccess>%1</IsComponentSuccess>").arg(QLatin1String(success));
    return text + QStringLiteral("</Component>");
}

QString results(const QString &components)
{
    return QStringLiteral("<ComponentResults>%1</ComponentResults>").arg(components);
}

// A staged record as the inventory route leaves it after a matching result.
QString deployed(const char *staged, const char *installed, const char *previous, const char *deploymentResult)
{
    // Starts from the staged record, so the baseline version, the type and the reboot flag must
    // stay as staging wrote them. The size and times are the fixed texts that result() puts into
    // the report and have to change together with them.
    QJsonObject record = parseJson(staged);
    record.insert("InstalledVersion", installed);
    record.insert("PreviousInstalledVersion", previous);
    record.insert("DeploymentResult", deploymentResult);
    record.insert("ComponentSize", "12 MB");
    record.insert("ComponentInstallTimeInSecs", "41");
    record.insert("ComponentStartTime", "10:00:01");
    record.insert("ComponentEndTime", "10:00:42");
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

QString notSelected(const char *staged)
{
    QJsonObject record = parseJson(staged);
    // Nothing else is added: a component the report does not name keeps its staged version and
    // gets no times.
    record.insert("DeploymentResult", "ComponentNotSelectedForDeploy");
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

// One row of the table: the report and settings going in, and the return value, changed members
// and log line expected to come out.
struct DeployCase
{
    const char *name;
    QString report;      // null: no install-details file
    QJsonObject root;    // KIVVEK members
    QJsonObject setting; // Settings members
    QString before;      // the document handed in
    int result;
    // Members are replaced whole, so a changed ComponentInventory has to list all its records,
    // including those that stay the same. "{}" says that the document is untouched.
    QString changed;     // the members that differ afterwards (JSON object), replacing the before's
    // An empty text means that the log is not checked for this row.
    const char *logText = "";
};

// Found by GoogleTest through the argument's namespace; a failure then names the row instead of
// dumping the bytes of the struct.
void PrintTo(const DeployCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<DeployCase> deployCases()
{
    // The own component's name is in capitals here and in small letters in kOwn. The rows that
    // keep that record prove that this comparison ignores case.
    const QJsonObject admin{{"OperationRequestor", "OS Administrator"}, {"VEKCompName", "VEK-3.0.1-5.LINUX.RPM"}};
    const QJsonObject inventoryRoute{{"DirectDeploy", false}};
    const QString staged = stagedDocument();
    // One result for each staged record, with the same file names, so no record is left over for
    // the "not selected" mark.
    const QString allThree = results(result("bios.fwpkg", "2.10", "2.00", "true", "SuccessRebootRequired")
                                     + result("nic.rpm", "4.1", "4.0", "1", "Success")
                                     + result("vek-3.0.1-5.linux.rpm", "3.0.1", "3.0.0", "true", "Success"));
    const QString allThreeInventory =
        QStringLiteral(R"("ComponentInventory": [%1, %2, %3])")
            .arg(deployed(kBios, "2.10", "2.00", "SuccessRebootRequired"), deployed(kNic, "4.1", "4.0", "Success"),
                 deployed(kOwn, "3.0.1", "3.0.0", "Success"));
    // What the flags in head() turn into. HasFailedDependencies is missing although the report
    // says yes, because the inventory route leaves that member as staging set it.
    const QString overall = QStringLiteral(R"("IsInstallerSuccess": true, "HasOmittedComponents": false)");

    std::vector<DeployCase> cases;
    // Without a readable report the method returns 1 and must not touch the document. The next row
    // expects the same for a report that breaks off in the middle.
    cases.push_back({"no install details", QString(), admin, inventoryRoute, staged, 1, "{}",
                     "The /var/log/ruk/localhost/RUK_InstallDetails.xml file does not exists.\n"});
    cases.push_back({"install details not well-formed", "<installdetails><NodeReturnCode>0", admin, inventoryRoute,
                     staged, 1, "{}", "Error in reading the file /var/log/ruk/localhost/RUK_InstallDetails.xml\n"});
    // The table expects these return values for the node codes: 0 gives 2, 1 gives 3, and 255 or
    // -1 gives 5. An unknown or absent code gives 1, the same value as a report that cannot be
    // read.
    cases.push_back({"reboot required, every component matched", details(head("1"), allThree), admin, inventoryRoute,
                     staged, 3,
                     QStringLiteral(R"({%1, "RebootRequiredAfterDeploy": true, "NodeStatus": "SuccessRebootRequired",
                         %2})")
                         .arg(overall, allThreeInventory)});
    // RebootRequiredAfterDeploy stays false here although the bios result says
    // SuccessRebootRequired: the member follows the node code, not the single components.
    cases.push_back({"255 is a general failure", details(head("255"), allThree), admin, inventoryRoute, staged, 5,
                     QStringLiteral(R"({%1, "NodeStatus": "GeneralFailure", %2})").arg(overall, allThreeInventory)});
    cases.push_back({"-1 is a general failure too", details(head("-1"), allThree), admin, inventoryRoute, staged, 5,
                     QStringLiteral(R"({%1, "NodeStatus": "GeneralFailure", %2})").arg(overall, allThreeInventory)});
    cases.push_back({"2 is unknown", details(head("2"), allThree), admin, inventoryRoute, staged, 1,
                     QStringLiteral(R"({%1, "NodeStatus": "Unknown", %2})").arg(overall, allThreeInventory)});
    // The components are still folded in. A missing node code affects the status and the return
    // value, not the records.
    cases.push_back({"no node return code is unknown", details(head(nullptr), allThree), admin, inventoryRoute,
                     staged, 1, QStringLiteral(R"({%1, "NodeStatus": "Unknown", %2})").arg(overall, allThreeInventory)});
    // Several rules meet here. A result without IsComponentSuccess counts as failed, empty
    // versions become NotInstalled, the bios record is marked as not selected, and the own record
    // keeps its Pending. The node status is Success all the same, and ComponentCount stays 3
    // although the report says 1.
    cases.push_back({"one component, others not selected, own component kept, failed one handed over",
                     details(head("0", "1"), results(result("nic.rpm", "", "", nullptr, "Failed"))), admin,
                     inventoryRoute, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success", "FailedComponents": ["nic.rpm"],
                         "ComponentInventory": [%2, %3, %4]})")
                         .arg(overall, notSelected(kBios), deployed(kNic, "NotInstalled", "NotInstalled", "Failed"),
                              QLatin1String(kOwn)),
                     "Component nic.rpm IsComponentSuccess flag is 0"});
    // The success flag alone does not make a success: a result word that
    // names a failure fails the component as well.
    const std::pair<const char *, const char *> failures[] = {
        {"a success flag beside the result Failed", "Failed"},
        {"a success flag beside another failure name", "FailedToRunComponent"},
        {"a success flag beside a word naming an error in lower case", "flash error"},
        {"a success flag beside a word naming a failure in capitals", "INSTALLFAILURE"}};
    // Each word has to fail the component despite the set flag and put nic.rpm on the hand-over
    // list. "flash error" and "INSTALLFAILURE" show that the word is searched for a part that
    // names a failure, in any case, and not compared as a whole.
    for (const auto &[name, failure] : failures) {
        cases.push_back({name,
                         details(head("0", "1"), results(result("nic.rpm", "4.1", "4.0", "true", failure))), admin,
                         inventoryRoute, staged, 2,
                         QStringLiteral(R"({%1, "NodeStatus": "Success", "FailedComponents": ["nic.rpm"],
                             "ComponentInventory": [%2, %3, %4]})")
                             .arg(overall, notSelected(kBios), deployed(kNic, "4.1", "4.0", failure),
                                  QLatin1String(kOwn)),
                         "Component nic.rpm IsComponentSuccess flag is 1"});
    }
    // Any other word beside a set flag is the engine's own success word: the
    // component succeeded, and the unknown word is noted.
    const struct
    {
        // The word goes into the record as it came, even when it is empty.
        const char *name, *word, *logText;
    } otherSuccesses[] = {
        {"a success flag beside an unknown success word", "Downgraded",
         "Component nic.rpm reports success with the unknown result \"Downgraded\"; counted as succeeded"},
        {"a success flag beside no result name", "",
         "Component nic.rpm reports success with the unknown result \"\"; counted as succeeded"}};
    // FailedComponents is not among the changes, so earlier.rpm must still be listed: the
    // component counted as succeeded.
    for (const auto &c : otherSuccesses) {
        cases.push_back({c.name,
                         details(head("0", "1"), results(result("nic.rpm", "4.1", "4.0", "true", c.word))), admin,
                         inventoryRoute, staged, 2,
                         QStringLiteral(R"({%1, "NodeStatus": "Success", "ComponentInventory": [%2, %3, %4]})")
                             .arg(overall, notSelected(kBios), deployed(kNic, "4.1", "4.0", c.word),
                                  QLatin1String(kOwn)),
                         c.logText});
    }
    // The record takes over the report's own spelling, so "uptodate" is stored in small letters
    // and not turned into the form of the status table.
    cases.push_back({"every success name of the engine, in any case, passes",
                     details(head("0"), results(result("bios.fwpkg", "2.10", "2.00", "true",
                                                       "Success, reboot required to activate new version")
                                                + result("nic.rpm", "4.1", "4.0", "true", "uptodate")
                                                + result("vek-3.0.1-5.linux.rpm", "3.0.1", "3.0.0", "true",
                                                         "SUCCESSREBOOTREQUIRED"))),
                     admin, inventoryRoute, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success", "ComponentInventory": [%2, %3, %4]})")
                         .arg(overall, deployed(kBios, "2.10", "2.00", "Success, reboot required to activate new version"),
                              deployed(kNic, "4.1", "4.0", "uptodate"),
                              deployed(kOwn, "3.0.1", "3.0.0", "SUCCESSREBOOTREQUIRED"))});
    // The bios record must show 2.10 from the second result, not 2.05 from the first. other.rpm
    // failed but has no staged record, so it reaches neither the inventory nor the hand-over list,
    // which still holds earlier.rpm.
    cases.push_back({"a repeated name takes the later result; an unknown failed one is ignored",
                     details(head("0"), results(result("bios.fwpkg", "2.05", "2.00", "true", "Success")
                                                + result("other.rpm", "1", "1", "false", "Failed")
                                                + result("bios.fwpkg", "2.10", "2.00", "true", "UptoDate"))),
                     admin, inventoryRoute, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success", "ComponentInventory": [%2, %3, %4]})")
                         .arg(overall, deployed(kBios, "2.10", "2.00", "UptoDate"), notSelected(kNic),
                              QLatin1String(kOwn))});
    // Result names are matched with case, so BIOS.FWPKG does not reach the bios.fwpkg record. With
    // VEKCompName set to another file, kOwn loses its special treatment too, and all three records
    // end up as not selected.
    cases.push_back({"the own component by another case of its name only",
                     details(head("0"), results(result("BIOS.FWPKG", "2.10", "2.00", "true", "Success"))),
                     QJsonObject{{"OperationRequestor", "OS Administrator"}, {"VEKCompName", "other.rpm"}},
                     inventoryRoute, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success", "ComponentInventory": [%2, %3, %4]})")
                         .arg(overall, notSelected(kBios), notSelected(kNic), notSelected(kOwn))});
    // Records built from the report alone. The type and baseline version stay empty because the
    // report has no such values, empty versions become NotInstalled, and the size and times that
    // the inventory route keeps do not appear.
    const QString directRecords = QStringLiteral(R"("ComponentInventory": [
        {"ComponentFileName": "bios.fwpkg", "ComponentName": "bios.fwpkg description", "ComponentType": "",
         "VersionInBaseline": "", "InstalledVersion": "2.10", "PreviousInstalledVersion": "2.00",
         "RebootRequired": "Yes", "DeploymentResult": "SuccessRebootRequired"},
        {"ComponentFileName": "new.rpm", "ComponentName": "new.rpm description", "ComponentType": "",
         "VersionInBaseline": "", "InstalledVersion": "NotInstalled", "PreviousInstalledVersion": "NotInstalled",
         "RebootRequired": "No", "DeploymentResult": "Failed"}])");
    // The first result has ResultCode 1 along with SuccessRebootRequired and gets RebootRequired
    // "Yes"; the second has ResultCode 0 and gets "No".
    const QString directReport = details(head("1", "2"), results(result("bios.fwpkg", "2.10", "2.00", "true",
                                                                        "SuccessRebootRequired", "1")
                                                                 + result("new.rpm", "", "", "false", "Failed")));
    // Both kind counts fall to 0, since a record without a type belongs to neither kind, while
    // ComponentCount is 2 for the two new records. Unlike the inventory route, this one also sets
    // HasFailedDependencies.
    const QString directChanged =
        QStringLiteral(R"({%1, "RebootRequiredAfterDeploy": true, "NodeStatus": "SuccessRebootRequired",
            "HasFailedDependencies": true, "FirmwareComponentCount": 0, "SoftwareAndDriverComponentCount": 0,
            "ComponentCount": 2, "FailedComponents": ["new.rpm"], %2})")
            .arg(overall, directRecords);
    // The three staged records disappear: the direct route replaces the inventory instead of
    // merging into it.
    cases.push_back({"direct deploy builds new records and counts them", directReport, admin,
                     QJsonObject{{"DirectDeploy", true}}, staged, 3, directChanged});
    // The direct route applies the same rule as the inventory route: the word Failed outweighs the
    // set flag, and the component is handed over.
    cases.push_back({"direct deploy: a success flag beside a failed result",
                     details(head("0", "1"), results(result("new.rpm", "1.1", "1.0", "true", "Failed"))), admin,
                     QJsonObject{{"DirectDeploy", true}}, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success", "HasFailedDependencies": true,
                         "FirmwareComponentCount": 0, "SoftwareAndDriverComponentCount": 0, "ComponentCount": 1,
                         "FailedComponents": ["new.rpm"], "ComponentInventory": [
                         {"ComponentFileName": "new.rpm", "ComponentName": "new.rpm description", "ComponentType": "",
                          "VersionInBaseline": "", "InstalledVersion": "1.1", "PreviousInstalledVersion": "1.0",
                          "RebootRequired": "No", "DeploymentResult": "Failed"}]})")
                         .arg(overall),
                     "Component new.rpm reports success with the result \"Failed\"; counted as failed"});
    // DirectDeploy is false here, so the requestor alone selects the route. The same report must
    // then give exactly the same document as the direct deploy above.
    cases.push_back({"the appliance takes the direct route in any case", directReport,
                     QJsonObject{{"OperationRequestor", "aro THRENN pack"}}, inventoryRoute, staged, 3, directChanged});
    // With no section at all the staged records are not even marked as not selected, and
    // ComponentCount goes from 3 to the 7 in the report.
    cases.push_back({"no results section keeps the records and takes the report's count",
                     details(head("0", "7"), QString()), admin, inventoryRoute, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success", "ComponentCount": 7})").arg(overall),
                     "ComponentResults section is empty in file /var/log/ruk/localhost/RUK_InstallDetails.xml"});
    // Without a count of its own the report leaves the document's, instead
    // of the store's missing-integer value.
    cases.push_back({"no results section and no count keeps the document's count", details(head("0", nullptr), QString()),
                     admin, inventoryRoute, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success"})").arg(overall)});
    // The section exists but holds no Component. The count is then the sum of the staged kinds, 1
    // firmware and 2 software and driver, which makes 3, and the report's 9 is ignored. The
    // records stay unmarked here as well.
    cases.push_back({"an empty results section counts the kinds staging wrote",
                     details(head("0", "9"), QStringLiteral("<ComponentResults><Other>1</Other></ComponentResults>")),
                     admin, inventoryRoute, staged, 2,
                     QStringLiteral(R"({%1, "NodeStatus": "Success", "ComponentCount": 3})").arg(overall),
                     "No components found in /var/log/ruk/localhost/RUK_InstallDetails.xml\n"});
    // ComponentCount becomes 1 + 1 = 2 from the kind counts, not the 9 of the report. The document
    // handed in has no reboot member, so this row also shows that false is written out for node
    // code 0 and is not merely left over.
    cases.push_back({"no inventory records leaves the records and the hand-over list",
                     details(head("0", "9"), allThree), admin, inventoryRoute,
                     QStringLiteral(R"({"NodeStatus": "ReadyToDeploy", "ComponentCount": 0, "FirmwareComponentCount": 1,
                         "SoftwareAndDriverComponentCount": 1, "FailedComponents": ["earlier.rpm"]})"),
                     2, QStringLiteral(R"({%1, "NodeStatus": "Success", "RebootRequiredAfterDeploy": false,
                         "ComponentCount": 2})")
                            .arg(overall),
                     "Failed to read ComponentInventory from systeminventory"});
    return cases;
}

// The agent's settings as the adapter reads them, from the local records.
class DeploySettings : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        metadatatest::MetadataTest::SetUp();
        // Each case counts its log line and expects exactly one, so lines from an earlier test
        // must be gone.
        globaltest::startEmptyLog();
    }
    void TearDown() override
    {
        // The path lies outside the records, so the report is removed here explicitly and cannot
        // be picked up by the next test.
        QFile::remove(kDetails);
        metadatatest::MetadataTest::TearDown();
    }
    // The members of the root ("KIVVEK") and Settings records the case needs.
    void settings(const QJsonObject &root, const QJsonObject &settings)
    {
        writeRecordFile(QStringLiteral("CVEKData"), root);
        writeRecordFile(QStringLiteral("CVEKSettingsData"), settings);
    }
};

class DeployResults : public DeploySettings, public ::testing::WithParamInterface<DeployCase>
{
};

// Hands one row's document to the adapter, then lays the expected changes over a copy taken before
// the call. Comparing whole documents also catches a member that was changed without being listed
// in the row.
TEST_P(DeployResults, FoldsTheInstallDetailsIntoTheDocument)
{
    const DeployCase &c = GetParam();
    QJsonObject root = c.root;
    root.insert("StagingDirectory", "/opt/vek/tmp/stagingdirectory");
    QJsonObject setting = c.setting;
    setting.insert("RequestStatus", "Installing");
    settings(root, setting);
    // The first row needs the file to be absent. A report left by an interrupted run would turn it
    // into a different case.
    QFile::remove(kDetails);
    // Null means no file. An empty but non-null text would still write one, so the two must not be
    // swapped in the table.
    if (!c.report.isNull()) {
        ASSERT_TRUE(vektest::writeFile(kDetails, c.report.toUtf8()));
    }

    const HSharedPtr before = CHIntent::fromJson(c.before);
    ASSERT_TRUE(before);
    CKIVToolsSystemInventoryNS document;
    CHIntent::copyMembers(before.data(), &document, {});
    // Taken from the typed copy and not from the parsed text, so anything the type itself adds is
    // part of the starting point and does not show up as a change.
    const QJsonObject handedIn = documentJson(document);

    CKIVRUKAdapter adapter(QStringLiteral("/opt/vek/tmp/stagingdirectory"), QStringLiteral("/opt/vek/tmp/stagingdirectory"),
                           m_metadata.get(), false, true);
    EXPECT_EQ(adapter.updateDeployResults(document), c.result);

    QJsonObject expected = handedIn;
    const QJsonObject changed = parseJson(c.changed.toUtf8().constData());
    // The overlay can add or replace members but not remove one, so a row cannot express that a
    // member disappears.
    for (auto it = changed.begin(); it != changed.end(); ++it)
        expected.insert(it.key(), it.value());
    EXPECT_EQ(documentJson(document), expected) << show(documentJson(document));
    if (*c.logText) {
        // The three levels are added up, so a row need not say at which level its text is logged,
        // but the text must come exactly once.
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QString::fromUtf8(c.logText))
                      + globaltest::countLogLines(LOG_WARN, QString::fromUtf8(c.logText))
                      + globaltest::countLogLines(LOG_ERROR, QString::fromUtf8(c.logText)),
                  1);
    }
}

// The table is expanded before any fixture is set up, so deployCases() can build on constants but
// not on records or files.
INSTANTIATE_TEST_SUITE_P(InstallDetails, DeployResults, ::testing::ValuesIn(deployCases()), caseName<DeployCase>);

// The status names of the node return codes.
TEST(NodeStatus, NamesEveryListedCodeAndUnknownForTheRest)
{
    // No paths and no metadata are needed, since the conversion works on the number alone.
    CKIVRUKAdapter adapter(QString(), QString(), nullptr, false, true);
    // Codes -1 to -4 stand beside 255 to 252, because a process exit status is seen as one
    // unsigned byte: -2, for instance, arrives as 256 - 2 = 254. The values 2, 4, -5 and 256 lie
    // just outside the listed ones and prove that nothing near them is taken in.
    const std::vector<std::pair<int, const char *>> table{
        {0, "Success"},          {1, "SuccessRebootRequired"}, {3, "UptoDate"},         {-1, "GeneralFailure"},
        {255, "GeneralFailure"}, {-2, "BadParameter"},         {254, "BadParameter"},   {-3, "FailedToRunComponent"},
        {253, "FailedToRunComponent"}, {-4, "CommandFailed"},  {252, "CommandFailed"},  {2, "Unknown"},
        {4, "Unknown"},          {-5, "Unknown"},              {256, "Unknown"}};
    for (const auto &row : table)
        EXPECT_EQ(adapter.convertToNYRNodeStatus(row.first), QLatin1String(row.second)) << row.first;
}

// The older engine's report is read from its own place.
TEST_F(DeploySettings, OlderEngineReadsItsOwnInstallDetails)
{
    settings(QJsonObject{{"OperationRequestor", "OS Administrator"}}, QJsonObject{{"RequestStatus", "Installing"}});
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/var/kiv/log/localhost/KIVRUK_InstallDetails.xml"),
                                   details(head("3", "0"), QString()).toUtf8()));
    // The last argument, false, selects the older engine and with it the other path. There is no
    // file at kDetails in this test, so reading the wrong place would return 1 instead of 4.
    CKIVRUKAdapter adapter(QString(), QString(), m_metadata.get(), false, false);
    CHIntent document;
    // Node code 3 means UptoDate and gives 4, the one return value that the table above does not
    // cover.
    EXPECT_EQ(adapter.updateDeployResults(document), 4);
    bool ok = false;
    EXPECT_EQ(document.getString(QStringLiteral("NodeStatus"), &ok), QStringLiteral("UptoDate"));
    // TearDown removes only kDetails, so this file is cleaned up here. The checks after the call
    // are EXPECTs and not ASSERTs, so a failed one does not skip the removal.
    QFile::remove(QStringLiteral("/var/kiv/log/localhost/KIVRUK_InstallDetails.xml"));
}

} // namespace
