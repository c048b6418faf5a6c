// The update-mode decision as the installed vek meets it: the controller's
// task queue and the queued-update switch give codes 84 to 89, and STATUS and
// STAGE act on them.
#include "e2efixture.h"

namespace {

const QString kNothingToDo =
    QStringLiteral("No action needed, firmware deployment request and Aro task queue both are empty.");
const QString kLegacyRefused = QStringLiteral("Firmware update request is not supported");

struct ModeCase
{
    const char *name;
    QJsonArray queue;       // task queue items
    const char *installState; // the management product's request state; nullptr: none
    bool agentQueuedUpdates;  // EnableAroQueuedUpdates in the agent's settings
    int code;
    // STATUS: the ordinary report or, in the cloud-managed codes, the task
    // queue's summary; both end with 0.
    int statusExit;
    // STAGE: the refusal line for 84 and 85; empty where the command reaches
    // the factory, which has no stage executor yet.
    QString stageConsole;
};

QJsonObject item(const char *state)
{
    return QJsonObject{{"State", state}, {"Name", "Firmware update"}};
}

class UpdateMode : public e2e::AgentTest, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(UpdateMode, StatusAndStageFollowTheCode)
{
    const ModeCase &c = GetParam();
    QJsonObject seed{{"task_queue", c.queue}};
    if (c.installState) {
        // The product's own request, whole, as the product writes it.
        seed.insert(QStringLiteral("server_settings"), true);
        seed.insert(QStringLiteral("baseline"),
                    QJsonObject{{"Name", "FirmwareDriverBaselineSettings"},
                                {"BaselineUri", "None"},
                                {"ApplianceUri", ""},
                                {"InstallType", "FirmwareOnly"},
                                {"ForceInstall", false},
                                {"EnableAroQueuedUpdates", true},
                                {"InstallState", QJsonObject{{"State", c.installState}}}});
    }
    // Stopped before the case's queue arrives: an update in progress
    // refuses the stop.
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    act(QStringLiteral("namespaces_seed"), seed);
    if (!c.agentQueuedUpdates) {
        // The controller's copy of the registered agent's settings has
        // queued updates switched off.
        QJsonObject settings = controllerDoc(e2e::kAgentSettingsPath);
        ASSERT_FALSE(settings.isEmpty());
        settings.insert(QStringLiteral("EnableAroQueuedUpdates"), false);
        act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", settings}});
    }
    const QString detected = QStringLiteral("Mode of update is detected as %1.").arg(c.code);

    int from = log().size();
    const vektest::AgentRun status = vek({"-status"});
    EXPECT_EQ(status.status, c.statusExit) << status.out.constData();
    QStringList records = log();
    const int at = vektest::findLogRecord(records, detected, from);
    EXPECT_GE(at, 0) << detected.toStdString() << "\n"
                     << logExcerpt({"update", "queue", "InstallState", "Object creation", "Mode", "Executing", "ERROR", "firmwaredriver"}, from);
    EXPECT_GE(vektest::findLogRecord(records,
                                     c.statusExit == 0
                                         ? QStringLiteral("Object creation successfull, executing the command 2")
                                         : QStringLiteral("Object creation failed for command command 2"),
                                     at),
              0);

    from = records.size();
    const vektest::AgentRun stage = vek({"-stage"});
    EXPECT_EQ(stage.status, 1);
    records = log();
    EXPECT_GE(vektest::findLogRecord(records, detected, from), 0) << detected.toStdString();
    if (c.stageConsole.isEmpty()) {
        // The queued modes build the stage with its queued-update flag: it
        // leaves the work to the service's queue.
        EXPECT_GE(vektest::findLogRecord(records,
                                         QStringLiteral("Object creation successfull, executing the command 3"), from),
                  0);
    } else {
        EXPECT_EQ(QString::fromUtf8(stage.out), c.stageConsole + QLatin1Char('\n'));
        EXPECT_LT(vektest::findLogRecord(records, QStringLiteral("Object creation"), from), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, UpdateMode,
    ::testing::Values(ModeCase{"QueueEmpty", QJsonArray(), nullptr, true, 84, 0, kNothingToDo},
                      ModeCase{"QueuedUpdatesOff", QJsonArray(), nullptr, false, 85, 0, kLegacyRefused},
                      ModeCase{"ItemPending", QJsonArray{item("Completed"), item("Pending")}, nullptr, true, 86, 0, {}},
                      ModeCase{"RebootOutstanding", QJsonArray{item("Completed")}, "InstalledPendingReboot", true, 87,
                               0, {}},
                      ModeCase{"ItemInProgress", QJsonArray{item("InProgress")}, nullptr, true, 88, 0, {}},
                      ModeCase{"AllItemsDone", QJsonArray{item("Completed"), item("Completed")}, "Activated", true, 89,
                               0, {}}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

} // namespace
