// The set command's state gate: the whole mode matrix against the mode table
// written out state by state, and the rules of the other keys.
#include "settingsfixture.h"

#include "records/settingkeys.h"
#include "settings/setcommandexecutor.h"

#include <set>

using namespace settingstest;

namespace {

const QStringList kStates = {"Pending",         "Staging",   "Staged",        "StageFailed", "Installing",
                             "InstalledPendingReboot", "InstallFailed", "Activating", "ActivateFailed",
                             "Activated",       "ScheduleFailed", "Scheduled", "Idle",         "None"};

// The mode table, row by row: the states (besides Idle) in which `current`
// may become `requested`, for two different modes.
std::set<QString> tableStates(const QString &current, const QString &requested)
{
    const QString c = current.toLower();
    const QString r = requested.toLower();
    const QStringList modes = {"ondemand", "autostage", "autodeploy", "autodeployreboot"};
    if (c == "ondemand")
        return {"Pending", "Staged", "StageFailed", "InstalledPendingReboot", "InstallFailed", "ActivateFailed",
                "Activated", "ScheduleFailed", "Scheduled", "None"};
    if (!modes.contains(r))
        return {};
    if (c == "autostage" && r == "ondemand")
        return {"Pending", "Staged", "StageFailed", "Installing", "InstalledPendingReboot", "InstallFailed",
                "Activating", "ActivateFailed", "Activated", "ScheduleFailed", "Scheduled", "None"};
    if (c == "autostage")
        return std::set<QString>(kStates.begin(), kStates.end());
    if (c == "autodeploy")
        return {"Pending", "StageFailed", "InstallFailed", "InstalledPendingReboot", "Activated", "ActivateFailed",
                "Scheduled", "ScheduleFailed"};
    if (c == "autodeployreboot")
        return {"Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed", "Scheduled",
                "ScheduleFailed"};
    return {};
}

class Gate : public SettingsTest
{
protected:
    std::unique_ptr<CSetCommandExecutor> executor()
    {
        return std::make_unique<CSetCommandExecutor>(false, false, m_metadata.get(), HIntentList{},
                                                     QSharedPointer<CCommandExecutor>(),
                                                     QSharedPointer<CCommandExecutor>(),
                                                     QSharedPointer<CCommandExecutor>(), false);
    }
};

} // namespace

TEST_F(Gate, ModeMatrix)
{
    const QStringList stored = {"ondemand", "AutoStage", "autodeploy", "AUTODEPLOYREBOOT", "", "manual"};
    const QStringList requested = {"OnDemand", "autostage", "AutoDeploy", "autodeployreboot", "sometimes"};
    auto set = executor();
    int cases = 0;
    for (const bool selfUpdate : {false, true}) {
        for (const QString &current : stored) {
            for (const QString &state : kStates) {
                storeRoot({{"Mode", current}, {"IsSelfUpdate", selfUpdate}});
                storeSettings({{"RequestStatus", state}});
                for (const QString &mode : requested) {
                    const bool expected = current.compare(mode, Qt::CaseInsensitive) == 0 || state == "Idle" ||
                                          tableStates(current, mode).count(state) > 0 ||
                                          (selfUpdate && state == "Installing");
                    QString shown;
                    bool allowed = false;
                    shown = printed([&] { allowed = set->checkModeTransition(mode); });
                    EXPECT_EQ(allowed, expected) << qPrintable(current) << " -> " << qPrintable(mode) << " in "
                                                 << qPrintable(state) << " self-update " << selfUpdate;
                    // Shown simplified: an empty stored mode leaves one blank.
                    EXPECT_EQ(shown.toStdString(),
                              expected ? std::string()
                                       : (QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state")
                                              .arg(current, mode, state)
                                              .simplified() +
                                          QLatin1Char('\n'))
                                             .toStdString());
                    ++cases;
                }
            }
        }
    }
    EXPECT_EQ(cases, 840);
    EXPECT_GE(logLines(LOG_WARN, QStringLiteral("Mode cannot be set from autodeploy to OnDemand in the Staging state")),
              2);
    // An empty state is not Idle and not busy.
    storeRoot({{"Mode", "autodeploy"}, {"IsSelfUpdate", false}});
    storeSettings({{"RequestStatus", ""}});
    EXPECT_EQ(printed([&] { EXPECT_FALSE(set->checkModeTransition("ondemand")); }),
              QStringLiteral("Mode cannot be set from autodeploy to ondemand in the state\n"));
    storeRoot({{"Mode", "ondemand"}});
    EXPECT_TRUE(set->checkModeTransition("autostage"));
}

TEST_F(Gate, KeysByState)
{
    const struct
    {
        const char *name;
        int key;
        const char *value;
        const char *state;
        const char *requestor;
        bool allowed;
        QString console;
    } cases[] = {
        {"polling in staging", SettingPollingIntervalInMinutes, "30", "Staging", "", true, ""},
        {"staging dir in staged", SettingStagingDirectory, "/x", "Staged", "", true, ""},
        {"staging dir in pending", SettingStagingDirectory, "/x", "Pending", "", true, ""},
        {"staging dir in installing", SettingStagingDirectory, "/x", "Installing", "", false,
         "Failed to set StagingDirectory: Current deploy status is Installing. Staging directory cannot be changed in "
         "this state.\n"},
        {"staging dir in activating", SettingStagingDirectory, "/x", "activating", "", false,
         "Failed to set StagingDirectory: Current deploy status is activating. Staging directory cannot be changed in "
         "this state.\n"},
        {"force in staging", SettingForce, "ALL", "Staging", "", false,
         "Failed to set ForceOptions: ForceOptions cannot be set in the Staging state\n"},
        {"force in installing", SettingForce, "ALL", "Installing", "", true, ""},
        {"components in staging", SettingOptionalComponents, "DVX", "STAGING", "", false,
         "Failed to set OptionalComponents: OptionalComponents cannot be set in the STAGING state\n"},
        {"retry in staging", SettingStageRetryCount, "3", "Staging", "", false, ""},
        {"occurred mode in installing", SettingInstallStageOccurredMode, "None", "Installing", "", false, ""},
        {"occurred mode in staged", SettingInstallStageOccurredMode, "None", "Staged", "", true, ""},
        {"baseline, administrator", SettingBaselineUri, "http://h/b.iso", "Idle", "OS Administrator", true, ""},
        {"baseline, threnn pack", SettingBaselineUri, "http://h/b.iso", "Idle", "aro threnn pack", true, ""},
        {"baseline in staging", SettingBaselineUri, "http://h/b.iso", "Staging", "OS Administrator", false,
         "Failed to set Baseline URI: Baseline URI cannot be set in the Staging state\n"},
        {"baseline, kordo", SettingBaselineUri, "http://h/b.iso", "Idle", "Kordo Manager", false,
         "Failed to set Baseline URI: Server is under Cendra control, Baseline URI cannot be changed. Contact your "
         "Cendra administrator to change baseline\n"},
        {"baseline, nobody", SettingBaselineUri, "None", "Idle", "", false,
         "Failed to set Baseline URI: Server is under Cendra control, Baseline URI cannot be changed. Contact your "
         "Cendra administrator to change baseline\n"},
        {"queued, administrator", SettingEnableAroQueuedUpdates, "true", "Staging", "OS Administrator", true, ""},
        {"queued, cendra", SettingEnableAroQueuedUpdates, "true", "Idle", "Brel Cendra", false,
         "Setting enable Aro queued update flag is not allowed when system is under Brel Cendra control. Contact your "
         "Cendra administrator to change the flag\n"},
        {"queued, nobody", SettingEnableAroQueuedUpdates, "true", "Idle", "", false,
         "Setting enable Aro queued update flag is not allowed in state Idle\n"},
        {"requestor outside self-update", SettingOperationRequestor, "x", "Idle", "", false, ""},
        {"self-update false alone", SettingIsSelfUpdate, "false", "Idle", "", false, ""},
        {"certificate", SettingAroCertificate, "/c.pem", "Idle", "", false, ""},
        {"user name", SettingAroUserName, "u", "Staging", "", true, ""},
        {"id 0", 0, "x", "Idle", "", false, ""},
        {"id 30", 30, "x", "Idle", "", false, ""},
        {"direct deploy", SettingDirectDeploy, "true", "Installing", "", true, ""},
    };
    auto set = executor();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        storeSettings({{"RequestStatus", c.state}});
        storeRoot({{"OperationRequestor", c.requestor}});
        bool allowed = !c.allowed;
        EXPECT_EQ(printed([&] { allowed = set->checkParameterAllowed(c.key, QLatin1String(c.value)); }), c.console);
        EXPECT_EQ(allowed, c.allowed);
    }
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Failed to set StageDeployOccuredViaMode \n")), 1);
    EXPECT_GE(logLines(LOG_ERROR, QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the "
                                                 "Staging state")),
              1);
}

TEST_F(Gate, TheBaselineWaitsForAnEmptyTaskQueue)
{
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"task_queue", QJsonArray{QJsonObject{{"Name", "item"}, {"Command", "ApplyUpdate"}}}}}));
    m_nyr->classifyTaskQueue();
    ASSERT_TRUE(m_metadata->hasTaskQueueEntries());
    // Before the state is looked at: refused even in Staging with its own
    // text; "None" passes to the state test.
    storeSettings({{"RequestStatus", "Staging"}});
    storeRoot({{"OperationRequestor", "OS Administrator"}});
    auto set = executor();
    bool allowed = true;
    EXPECT_EQ(printed([&] { allowed = set->checkParameterAllowed(SettingBaselineUri, "http://h/b.iso"); }),
              QStringLiteral("Set baselineuri can be set only when Aro task queue is empty\n"));
    EXPECT_FALSE(allowed);
    EXPECT_EQ(printed([&] { allowed = set->checkParameterAllowed(SettingBaselineUri, "NONE"); }),
              QStringLiteral("Failed to set Baseline URI: Baseline URI cannot be set in the Staging state\n"));
    storeSettings({{"RequestStatus", "Idle"}});
    EXPECT_TRUE(set->checkParameterAllowed(SettingBaselineUri, "None"));
}
