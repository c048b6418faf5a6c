// The inventory report of the cloud-managed status, byte for byte: the
// summary rows, one numbered block per queued item (a file queued twice
// twice, a component the repository lacks with empty values), and
// controller texts shown escaped within the row's field.
#include "taskqueuefixture.h"

#include "taskqueue/kastrastatuscommandexecutor.h"

namespace {

// Plays a cloud-managed controller and returns the report as text. A test places the queue and the
// repository first, because print() performs both reads itself and then captures only what the
// report writes to standard output.
class InventoryReport : public tqtest::PlayedCloudManaged
{
protected:
    std::string print()
    {
        // The queue is read before the repository because the second read fills in records that
        // the first one created; a component that was not queued has no record to complete.
        CKastraStatusCommandExecutor executor(true, true, &metadata, false, false);
        executor.getExpandedUpdateTask();
        executor.getExpandedComponentInfo();
        // The display flags do not reach the report.
        return commandtest::captureStdout([&] { executor.printInventoryReport(); });
    }
};

} // namespace

TEST_F(InventoryReport, EmptyQueueGivesTheHeadingAndFiveRows)
{
    placeQueue(QJsonArray());
    // The repository holds a component that nobody queued, so the report must stay at its zero
    // rows although the second read does return something.
    placeRepository({QJsonObject{{"Filename", "a.zip"}, {"Activates", "AfterReboot"}}});
    const std::string text = print();
    EXPECT_EQ(text, tqtest::golden("kastra_inventory_empty"));
    // Each row is a label padded with dots to 40 characters, a colon and a space, then the value
    // padded with blanks to 40: 28 + 12 for this label, and 1 + 39 for the value 0. The row is
    // spelled out here so that the widths do not rest on the golden text alone.
    const std::string firstRow = "ComponentCountInAroTaskQueue" + std::string(12, '.') + ": 0" + std::string(39, ' ');
    EXPECT_NE(text.find("\n" + firstRow + "\n"), std::string::npos);
}

TEST_F(InventoryReport, BlocksFollowTheQueueOrder)
{
    // The same file name comes first and third with a different name, state and updater, and
    // UpdatableBy appears both as an array and as a plain string.
    placeQueue({QJsonObject{{"Command", "ApplyUpdate"},
                            {"Filename", "bios.vmexe64"},
                            {"Name", "System BIOS"},
                            {"State", "Pending"},
                            {"UpdatableBy", QJsonArray{"Uefi", "Bmc"}}},
                QJsonObject{{"Command", "ApplyUpdate"},
                            {"Filename", "nic.zip"},
                            {"Name", "NIC driver"},
                            {"State", "InProgress"},
                            {"UpdatableBy", "Custom"}},
                QJsonObject{{"Command", "ApplyUpdate"},
                            {"Filename", "bios.vmexe64"},
                            {"Name", "System BIOS again"},
                            {"State", "Complete"},
                            {"UpdatableBy", "RuntimeAgent"}}});
    // Only the BIOS file is known here, so the block for nic.zip has no version, criticality or
    // activation to show.
    placeRepository({QJsonObject{{"Filename", "bios.vmexe64"},
                                 {"Version", "2.4.1"},
                                 {"Criticality", "Critical"},
                                 {"Activates", "Immediately"}}});
    EXPECT_EQ(print(), tqtest::golden("kastra_inventory_blocks"));
}

TEST_F(InventoryReport, ControllerTextsAreShownEscapedWithinTheField)
{
    // The file name carries the terminal's clear-screen sequence and the name a carriage return,
    // either of which would disturb the console if printed raw.
    placeQueue({QJsonObject{{"Command", "ApplyUpdate"},
                            {"Filename", QStringLiteral("ev\x1b[2Jil.zip")},
                            {"Name", QStringLiteral("line\rover")},
                            {"State", "Pending"}}});
    placeRepository(QJsonArray());
    const std::string text = print();
    // The padding counts the escaped text, not the raw one: the single escape character becomes
    // the four characters \x1B, which makes the value 15 long and leaves 25 blanks to reach 40.
    const std::string fileRow = "ComponentFileName" + std::string(23, '.') + ": ev\\x1B[2Jil.zip" + std::string(25, ' ');
    EXPECT_NE(text.find("\n" + fileRow + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find(": line\\x0Dover"), std::string::npos) << text;
}
