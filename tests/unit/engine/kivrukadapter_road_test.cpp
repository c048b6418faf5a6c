// One baseline end to end through the library: stage, install and verify run
// the engine stand-in, and what the readers make of its reports reaches the
// controller simulator's SystemInventory namespace.
#include <QJsonArray>

#include <gtest/gtest.h>

#include "enginefixture.h"
#include "records/namespacerecords.h"

using namespace enginetest;

namespace {

// Plays one update through three phases, with the engine's answers laid down beforehand in a
// scenario built from these entries. Each phase makes a fresh adapter and checks the engine
// version before anything else, so nothing passes between phases in memory. What carries over is
// the inventory document: staging writes it, while install and verification fetch it, fold their
// results in and write it back. After each write the test looks at the controller's copy, not at
// the local document.
QJsonObject entry(const char *file, const char *name, const char *type, const char *reboot, const char *result)
{
    return QJsonObject{{"filename", file}, {"name", name}, {"version", "2.0"}, {"installedversion", "1.0"},
                       {"newversion", "2.0"}, {"typeofcomponent", type}, {"reboot_required", reboot},
                       {"returncode", result}};
}

// The controller's copy of one component record, by file name.
QJsonObject componentOf(const QJsonObject &doc, const QString &file)
{
    for (const QJsonValue &v : doc.value("ComponentInventory").toArray())
        if (v.toObject().value("ComponentFileName").toString() == file)
            return v.toObject();
    // An empty object makes a later value() give an empty string, so an absent component shows up
    // as a failed comparison and not as a crash.
    return QJsonObject();
}

TEST_F(EngineRoad, StageInstallVerifyReachTheControllersInventory)
{
    registerAgent();
    writeRecordFile(QStringLiteral("CVEKData"),
                    QJsonObject{{"StagingDirectory", kEngineDir}, {"OperationRequestor", "OS Administrator"}});
    // One firmware that needs a reboot and one driver that does not, so each counter must come to
    // 1 and the overall reboot flag must follow from a single Yes.
    const QJsonArray components{entry("bios.fwpkg", "System BIOS", "Firmware", "Yes", "SuccessRebootRequired"),
                                entry("nic.rpm", "NIC driver", "Driver", "No", "Success")};
    // These are the engine's exit codes, not the adapter's results: stage 0 comes back as 2,
    // deploy 1 as 3 and verify 0 as 0. The empty list at verify stands for nothing left to
    // install.
    scenario(QJsonObject{{"components", components},
                         {"stage", QJsonObject{{"exitCode", 0}}},
                         {"deploy", QJsonObject{{"exitCode", 1}}},
                         {"verify", QJsonObject{{"exitCode", 0}, {"components", QJsonArray()}}}});

    // Staging: the inventory document, written as the stage executor does.
    {
        auto adapter = makeAdapter();
        ASSERT_EQ(adapter->checkKIVRUKVersion(), 0);
        HIntentList needsInstall;
        bool ownFound = false;
        QString ownFile;
        ASSERT_EQ(adapter->stage(needsInstall, ownFound, ownFile, 60000), 2);
        CKIVToolsSystemInventoryNS document;
        ASSERT_EQ(adapter->getInventoryResults(document), 0);
        ASSERT_EQ(m_metadata->writeSystemInventory(document), 0);
    }
    QJsonObject doc = controllerDoc(metadatatest::kInventoryPath);
    EXPECT_EQ(doc.value("NodeStatus").toString(), QStringLiteral("ReadyToDeploy"));
    EXPECT_EQ(doc.value("ComponentCount").toInt(), 2);
    EXPECT_EQ(doc.value("FirmwareComponentCount").toInt(), 1);
    EXPECT_EQ(doc.value("SoftwareAndDriverComponentCount").toInt(), 1);
    EXPECT_TRUE(doc.value("RebootRequiredAfterDeploy").toBool());
    // The whole record is compared, so a deployment result appearing already at staging would fail
    // here.
    EXPECT_EQ(componentOf(doc, "nic.rpm"),
              (QJsonObject{{"ComponentFileName", "nic.rpm"}, {"ComponentName", "NIC driver"}, {"ComponentType", "Driver"},
                           {"VersionInBaseline", "2.0"}, {"InstalledVersion", "1.0"}, {"RebootRequired", "No"}}));

    // The install, its results folded into the stored document.
    {
        auto adapter = makeAdapter();
        ASSERT_EQ(adapter->checkKIVRUKVersion(), 0);
        ASSERT_EQ(adapter->install(), 3);
        CKIVToolsSystemInventoryNS document;
        // This adapter has not staged anything; the component records to be completed come from
        // the stored document.
        ASSERT_EQ(m_metadata->getSystemInventory(document), 0);
        ASSERT_EQ(adapter->updateDeployResults(document), 3);
        // Taken out before the write, so that the controller's copy does not contain the member,
        // as checked below.
        document.removeMember(QStringLiteral("FailedComponents"));
        ASSERT_EQ(m_metadata->writeSystemInventory(document), 0);
    }
    doc = controllerDoc(metadatatest::kInventoryPath);
    // nic.rpm ended in plain Success, but the one component still waiting for a reboot decides the
    // status of the node.
    EXPECT_EQ(doc.value("NodeStatus").toString(), QStringLiteral("SuccessRebootRequired"));
    EXPECT_TRUE(doc.value("RebootRequiredAfterDeploy").toBool());
    EXPECT_TRUE(doc.value("IsInstallerSuccess").toBool());
    EXPECT_EQ(doc.value("ComponentCount").toInt(), 2);
    EXPECT_EQ(componentOf(doc, "bios.fwpkg").value("DeploymentResult").toString(), QStringLiteral("SuccessRebootRequired"));
    EXPECT_EQ(componentOf(doc, "bios.fwpkg").value("PreviousInstalledVersion").toString(), QStringLiteral("1.0"));
    EXPECT_EQ(componentOf(doc, "nic.rpm").value("DeploymentResult").toString(), QStringLiteral("Success"));
    EXPECT_FALSE(doc.contains("FailedComponents"));

    // After the reboot: nothing left to install, the pending result done.
    {
        auto adapter = makeAdapter();
        ASSERT_EQ(adapter->checkKIVRUKVersion(), 0);
        HIntentList needsInstall;
        ASSERT_EQ(adapter->verify(needsInstall), 0);
        CKIVToolsSystemInventoryNS document;
        ASSERT_EQ(m_metadata->getSystemInventory(document), 0);
        // Neither package file is in the staging directory yet, and the comparison answers 1. Once
        // both are written the same call gives 0, so the files' presence makes the difference.
        EXPECT_EQ(adapter->compareComponents(document, {}), 1);
        ASSERT_TRUE(vektest::writeFile(kEngineDir + "/bios.fwpkg", "package"));
        ASSERT_TRUE(vektest::writeFile(kEngineDir + "/nic.rpm", "package"));
        ASSERT_EQ(adapter->compareComponents(document, {}), 0);
        // Turns the pending SuccessRebootRequired of bios.fwpkg into Success, and the node's
        // status with it; nic.rpm keeps the Success it had.
        ASSERT_EQ(adapter->updateActivationResults(document, false), 0);
        ASSERT_EQ(m_metadata->writeSystemInventory(document), 0);
    }
    doc = controllerDoc(metadatatest::kInventoryPath);
    EXPECT_EQ(doc.value("NodeStatus").toString(), QStringLiteral("Success"));
    EXPECT_EQ(componentOf(doc, "bios.fwpkg").value("DeploymentResult").toString(), QStringLiteral("Success"));
    EXPECT_EQ(componentOf(doc, "nic.rpm").value("DeploymentResult").toString(), QStringLiteral("Success"));
    // Verification listed no components, yet both records remain: the stored document is updated,
    // not rebuilt from the last report.
    EXPECT_EQ(doc.value("ComponentCount").toInt(), 2);
}

} // namespace
