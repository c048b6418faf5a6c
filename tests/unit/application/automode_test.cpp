// Automode over the simulated controller with the recording creator: what
// each update-mode code leads to, the service state it publishes, the
// deployment decision and its request states, the closing of a completed
// queued update, the component log, the recovery gate, and the queued-update
// run of the deploy-finish executor.
#include "appfixture.h"
#include "recordingcreator.h"
#include "servicelogs.h"

#include <QJsonArray>

#include <stdexcept>

namespace {

using apptest::AppTest;
using apptest::countInAllLogs;
using apptest::RecordingCreator;

const QString kRoot = QStringLiteral("KIVVEK");
const QString kSettings = QStringLiteral("Settings");
const QString kComponentLog = QStringLiteral("/var/zuv/Component.log");
const QString kRecoveryFile = QStringLiteral("/usr/local/vek/vek_recovery.dat");
// syncFromXe's own complaint: the simulator holds no product settings, so
// every copy of the product's request logs it once.
const QString kProductCopied = QStringLiteral("Unable to sync XE to KIV Tools in NYR");

// Tests with this fixture seed the controller's documents and task queue, call runAutoMode() with
// a recording creator in place, and read the outcome from the logs, the recorded executor requests
// and the documents. The seeding helpers return void, so a failed ASSERT inside one leaves only
// that helper, and the calling test goes on with the state it has.
class Automode : public AppTest
{
protected:
    void setRoot(const QString &key, const QString &value)
    {
        ASSERT_EQ(metadata()->setString(kRoot, key, value), 0) << key.toStdString();
    }
    void setSettings(const QString &key, const QString &value)
    {
        ASSERT_EQ(metadata()->setString(kSettings, key, value), 0) << key.toStdString();
    }
    // Sends the whole list as one seed, and an empty list as an empty array. The tables rely on a
    // seed replacing the one before: "queue empty" follows a case that seeded Pending and still
    // expects code 84.
    void seedQueue(const QStringList &states)
    {
        QJsonArray items;
        for (const QString &state : states)
            items.append(QJsonObject{{"State", state}});
        ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"), {{"task_queue", items}}));
    }
    // The delay of 300 and the message differ from the defaults of 60 and "Rebooting this server".
    // That is how a test can tell options that were kept from options that were replaced, even
    // when the Action is the same.
    void setRebootOptions(const QString &action)
    {
        HSharedPtr options(new CHIntent());
        options->setString(QStringLiteral("Action"), action);
        options->setInt(QStringLiteral("DelaySeconds"), 300);
        options->setString(QStringLiteral("RebootMessage"), QStringLiteral("Planned maintenance"));
        ASSERT_EQ(metadata()->setObject(kSettings, QStringLiteral("RebootOptions"), options), 0);
    }
    // Settings without RebootOptions, on the controller and in the local
    // record alike.
    void dropRebootOptions()
    {
        // Both copies are read, stripped of the one member and written back whole, so the other
        // settings keep their values.
        QJsonObject doc = controllerDoc(apptest::kSettingsPath);
        doc.remove(QStringLiteral("RebootOptions"));
        putDoc(apptest::kSettingsPath, doc);
        QJsonObject local = recordFile(QStringLiteral("CVEKSettingsData"));
        local.remove(QStringLiteral("RebootOptions"));
        writeRecordFile(QStringLiteral("CVEKSettingsData"), local);
    }
    // Controller writes since `from` whose body names `member`.
    int writesOf(const QString &member, int from)
    {
        // The comparison yields 0 or 1, so a request counts once however often its body names the
        // member. The match is plain text over the body, which means that a longer name containing
        // `member` would count as well. GET requests are left out, so reading a document does not
        // raise the number.
        int n = 0;
        for (const QJsonObject &r : records(from))
            n += r.value("method").toString() != QLatin1String("GET") && r.value("body").toString().contains(member);
        return n;
    }
    // Finds the code by looking for the log line of each candidate in ascending order, and gives
    // -1 when none was logged. The lowest match wins, so a leftover line with 84 would hide a
    // later 86; tests whose cases expect different codes start fresh logs for each case. The full
    // stop in the pattern ends the number, so 1 cannot match the start of a longer one.
    int detected()
    {
        for (int code : {1, 84, 85, 86, 87, 88, 89})
            if (countInAllLogs(LOG_INFO, QStringLiteral("Mode of update is detected as %1.").arg(code)) > 0)
                return code;
        return -1;
    }
};

TEST_F(Automode, EachUpdateModeCodeLeadsToItsAction)
{
    registerAgent();
    // The queue, the queued-update switch and the MessageID lead to the code, and the requestor
    // decides what happens to the request state. With a Pending item and "OS Administrator" the
    // code is 86, executor 4 is asked for and RequestStatus goes from Staged to Idle; with "Kordo
    // Manager" it stays Staged. The rows for 87 and 89 have the same queue, one Completed item,
    // and differ in the MessageID, where AroQueuedUpdateCompleted gives 89.
    const struct
    {
        const char *name;
        QStringList queue;
        bool queuedUpdatesOff;
        bool failQueueItems;
        const char *messageId;
        const char *requestor;
        int code;
        int level;            // of the code's own line; -1 for none
        const char *line;
        bool copied;          // the product's request copied
        int deployId;         // the executor asked for, 0 for none
        const char *requestStatus; // afterwards
        const char *lastBoot;      // LastBootUptime afterwards
    } cases[] = {
        {"items unreadable", {"Pending"}, false, true, "", "OS Administrator", 1, LOG_ERROR,
         "Not able to determine the update mode", false, 0, "Staged", "2026-12-01T10:00:00Z"},
        {"queue empty", {}, false, false, "", "OS Administrator", 84, LOG_INFO,
         "No action needed, firmware deployment request is empty and Aro queue is empty.", true, 0, "Staged",
         "2026-12-01T10:00:00Z"},
        {"queued updates off", {"Pending"}, true, false, "", "OS Administrator", 85, LOG_INFO,
         "A legacy update is initiated on a VMWare system. Skipping the request", false, 0, "Staged",
         "2026-12-01T10:00:00Z"},
        {"pending, local requestor", {"Pending"}, false, false, "", "OS Administrator", 86, -1, "", true, 4, "Idle",
         "2026-12-01T10:00:00Z"},
        {"pending, local requestor in other case", {"Completed", "Pending"}, false, false, "", "os ADMINISTRATOR", 86,
         -1, "", true, 4, "Idle", "2026-12-01T10:00:00Z"},
        {"pending, other requestor", {"Pending"}, false, false, "", "Kordo Manager", 86, -1, "", true, 4, "Staged",
         "2026-12-01T10:00:00Z"},
        {"done, reboot outstanding", {"Completed"}, false, false, "", "Kordo Manager", 87, -1, "", true, 4, "Staged",
         "2026-12-01T10:00:00Z"},
        {"in progress", {"Completed", "InProgress"}, false, false, "", "Kordo Manager", 88, -1, "", true, 4,
         "Staged", "2026-12-01T10:00:00Z"},
        {"completed", {"Completed"}, false, false, "AroQueuedUpdateCompleted", "Kordo Manager", 89, LOG_INFO,
         "No action needed, Aro queued firmware/software update is completed.", true, 0, "Staged", "None"},
    };
    // Every input is written again for each case, because a run changes some of them: the local
    // requestor's rows leave RequestStatus at Idle, and the completed row leaves LastBootUptime at
    // None.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seedQueue(c.queue);
        setRoot(QStringLiteral("Mode"), QStringLiteral("autodeploy"));
        setRoot(QStringLiteral("OperationRequestor"), QLatin1String(c.requestor));
        setRoot(QStringLiteral("LastBootUptime"), QStringLiteral("2026-12-01T10:00:00Z"));
        setSettings(QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
        setSettings(QStringLiteral("MessageID"), QLatin1String(c.messageId));
        ASSERT_EQ(metadata()->setBool(kSettings, QStringLiteral("EnableAroQueuedUpdates"), !c.queuedUpdatesOff), 0);
        // The queue still holds a Pending item in this case, which would give 86 if it could be
        // read. The failing GET is what turns the result into code 1, with no executor and no copy
        // of the product's request.
        if (c.failQueueItems)
            failNext(QStringLiteral("GET"), QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/"), 500, 3);
        // Comes after the seeding, so that the exact counts below cover the run alone and not the
        // lines of the setup or of the previous case.
        apptest::freshLogs();

        RecordingCreator creator;
        m_app->runAutoMode();

        EXPECT_EQ(detected(), c.code);
        // A level of -1 marks the rows in which the code has no line of its own; there the
        // deployment checks below show what the code led to.
        if (c.level >= 0) {
            EXPECT_EQ(countInAllLogs(c.level, QLatin1String(c.line)), 1);
        }
        // The failed copy serves as the probe: its complaint appears once when the copy was
        // attempted. Codes 1 and 85 end before that step, so they expect none.
        EXPECT_EQ(countInAllLogs(LOG_ERROR, kProductCopied), c.copied ? 1 : 0);
        if (c.deployId) {
            // Fatal on purpose, since the next line indexes the first element and would read past
            // the end of an empty vector.
            ASSERT_EQ(creator.requests.size(), 1u);
            const CExecutorRequest &r = creator.requests[0];
            EXPECT_EQ(r.commandId, c.deployId);
            EXPECT_TRUE(r.quiet);
            EXPECT_EQ(r.offline, m_offline);
            EXPECT_FALSE(r.third);
            EXPECT_TRUE(r.queuedUpdate);
            EXPECT_TRUE(r.parameters.isEmpty());
            // No answer was scripted for this creator, and the executor is still built and run
            // once, so an unscripted request counts as accepted.
            EXPECT_EQ(creator.runs.size(), 1u);
            EXPECT_EQ(countInAllLogs(LOG_INFO, QStringLiteral("Performing deployment\n")), 1);
        } else {
            EXPECT_TRUE(creator.requests.empty());
        }
        const QJsonObject settings = controllerDoc(apptest::kSettingsPath);
        EXPECT_EQ(settings.value("RequestStatus").toString(), QLatin1String(c.requestStatus));
        EXPECT_EQ(controllerDoc(apptest::kRootPath).value("LastBootUptime").toString(), QLatin1String(c.lastBoot));
        // The boot time is compared in the controller's document and also through the metadata
        // interface, so the two must agree after the run.
        EXPECT_EQ(metadata()->getString(kRoot, QStringLiteral("LastBootUptime")), QLatin1String(c.lastBoot));
    }
}

TEST_F(Automode, APendingScheduleRunsTheScheduledDeployOncePerPassOnTheProductsRoad)
{
    registerAgent();
    // Only code 84 leads to the scheduled deploy, and only in the states 2, 6 and 7. The states 0,
    // 3 and 8 ask for nothing under the same code, and state 2 asks for nothing under 85 or 86.
    // The last two rows thus show that a pending schedule alone is not enough.
    const struct
    {
        const char *name;
        QStringList queue;
        bool queuedUpdatesOff;
        int scheduleState; // 0: no schedule
        int code;
        bool scheduled; // id 21 asked for
    } cases[] = {
        {"84, pending", {}, false, 2, 84, true},
        {"84, waiting for the deploy", {}, false, 6, 84, true},
        {"84, deploy in progress", {}, false, 7, 84, true},
        {"84, no schedule", {}, false, 0, 84, false},
        {"84, schedule completed", {}, false, 8, 84, false},
        {"84, schedule missed", {}, false, 3, 84, false},
        {"85, pending", {"Pending"}, true, 2, 85, false},
        {"86, pending", {"Pending"}, false, 2, 86, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seedQueue(c.queue);
        setRoot(QStringLiteral("Mode"), QStringLiteral("autodeploy"));
        setRoot(QStringLiteral("OperationRequestor"), QStringLiteral("Kordo Manager"));
        setSettings(QStringLiteral("RequestStatus"), QStringLiteral("Scheduled"));
        ASSERT_EQ(metadata()->setBool(kSettings, QStringLiteral("EnableAroQueuedUpdates"), !c.queuedUpdatesOff), 0);
        m_app->recordInterface()->setScheduleStatus(c.scheduleState);
        apptest::freshLogs();

        RecordingCreator creator;
        // One answer for each of the two passes. The result 34 is not zero, so the test also shows
        // that a failed scheduled deploy is asked for again on the next pass.
        creator.answer(true, 34);
        creator.answer(true, 34);
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE(pass);
            m_app->runAutoMode();
            ASSERT_EQ(detected(), c.code);
            int scheduled = 0;
            // The list grows over both passes and is counted from its start each time. A scheduled
            // row therefore expects 1 after the first pass and 2 after the second, which is the
            // pass number itself.
            for (const CExecutorRequest &r : creator.requests) {
                // Other requests may be in the list: in the row with code 86 the Pending item
                // leads to the ordinary deployment, which is not what this test counts.
                if (r.commandId != 21)
                    continue;
                ++scheduled;
                EXPECT_EQ(r.kind, CExecutorRequest::FactoryCommand);
                EXPECT_TRUE(r.quiet);
                EXPECT_EQ(r.offline, m_offline);
                EXPECT_FALSE(r.third);
                // The scheduled deploy is handed the flag clear, unlike the deployment that
                // automode starts for the queue, where it is set.
                EXPECT_FALSE(r.queuedUpdate);
                EXPECT_TRUE(r.parameters.isEmpty());
            }
            EXPECT_EQ(scheduled, c.scheduled ? pass : 0);
            int ran = 0;
            // Counts executors that really ran. Together with the number of requests this shows
            // that each scheduled deploy asked for was also carried out.
            for (const apptest::StubRun &run : creator.runs)
                ran += run.commandId == 21;
            EXPECT_EQ(ran, c.scheduled ? pass : 0);
        }
    }
    // The last row leaves state 2 in the record interface; zero means no schedule.
    m_app->recordInterface()->setScheduleStatus(0);
}

TEST_F(Automode, AScheduledDeployThatCannotBeBuiltIsLogged)
{
    registerAgent();
    m_app->recordInterface()->setScheduleStatus(6);
    apptest::freshLogs();
    RecordingCreator creator;
    // The creator records the request and then refuses it. The test can so expect one request for
    // id 21 but no run, and the error line as the only trace of the failure.
    creator.answer(false);
    m_app->runAutoMode();
    ASSERT_EQ(detected(), 84);
    ASSERT_EQ(creator.requests.size(), 1u);
    EXPECT_EQ(creator.requests[0].commandId, 21);
    EXPECT_TRUE(creator.runs.empty());
    EXPECT_EQ(countInAllLogs(LOG_ERROR, QStringLiteral("Scheduled deploy command executor object creation failed")),
              1);
    m_app->recordInterface()->setScheduleStatus(0);
}

// The task settings are seeded on the product's side, and the test watches the agent's own path
// for writes. An online run must leave that path alone, while an offline run writes it once with
// the same array of tasks.
TEST_F(Automode, AnOfflineAgentTakesOverTheProductsTaskSettings)
{
    const QJsonObject baseline{{"Type", "BIOS"}, {"ProgramName", "biosconfig"}, {"Order", 1}};
    const QJsonObject results{{"TaskState", "Pending"}};
    const QJsonArray tasks{
        QJsonObject{{"Properties", QJsonObject{{"BaselineSettings", baseline}, {"TaskResults", results}}}}};
    ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                           {{"server_settings", true}, {"tasksettings", QJsonObject{{"TaskSettings", tasks}}}}));
    registerAgent();
    const QString agentTasks = QStringLiteral("/redfish/v1/systems/1/kivvek/tasksettings/");
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "online");
        // The old application is destroyed before the new one is made. With a plain assignment the
        // new object would be constructed while the old one still lived, and the old destructor
        // would run after the new constructor.
        m_app.reset();
        m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, apptest::programArguments(m_argc), offline, m_redfish,
                                                       false);
        // Set after the constructor, so that the test's program directory holds whatever the
        // construction left in this static member.
        CGlobal::s_appDir = QDir(apptest::kProgramDir);
        // Marked after the application is rebuilt, so that only writes of the automode run itself
        // are counted.
        const int from = journalSize();
        RecordingCreator creator;
        m_app->runAutoMode();
        // The run must have got as far as the update mode. Without this check the zero writes
        // expected online could also come from a run that stopped early.
        ASSERT_NE(detected(), -1);
        // PUT and PATCH are added up, so the test accepts either way of writing but not both, and
        // not a second write.
        EXPECT_EQ(count(QStringLiteral("PUT ") + agentTasks, from) + count(QStringLiteral("PATCH ") + agentTasks, from),
                  offline ? 1 : 0);
        if (offline) {
            EXPECT_EQ(controllerDoc(agentTasks).value("TaskSettings").toArray(), tasks);
        }
    }
}

TEST_F(Automode, ServiceStateSaysWhetherTheServiceActsOnItsOwn)
{
    registerAgent();
    // Each row starts from the state opposite to the one it expects, so a run that published
    // nothing would fail. On-demand mode gives Disabled in either spelling, while an empty mode
    // counts as acting on its own and gives Running.
    const struct
    {
        const char *mode;
        const char *before;
        const char *published;
    } cases[] = {
        {"ONDEMAND", "Running", "Disabled"},
        {"OnDemand", "Running", "Disabled"},
        {"", "Disabled", "Running"},
        {"autostage", "Disabled", "Running"},
        {"AutoDeployReboot", "Disabled", "Running"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        setRoot(QStringLiteral("ServiceState"), QLatin1String(c.before));
        setRoot(QStringLiteral("Mode"), QLatin1String(c.mode));
        RecordingCreator creator;
        m_app->runAutoMode();
        EXPECT_EQ(controllerDoc(apptest::kRootPath).value("ServiceState").toString(), QLatin1String(c.published));
        EXPECT_EQ(metadata()->getString(kRoot, QStringLiteral("ServiceState")), QLatin1String(c.published));
        EXPECT_TRUE(creator.requests.empty());
    }
}

TEST_F(Automode, ACompletedQueuedUpdateForgetsTheBootTimeAndResetsTheRebootOptions)
{
    registerAgent();
    seedQueue({"Completed"});
    const QJsonObject kept{{"Action", "IfNeeded"}, {"DelaySeconds", 300}, {"RebootMessage", "Planned maintenance"}};
    const QJsonObject defaults{
        {"Action", "IfNeeded"}, {"DelaySeconds", 60}, {"RebootMessage", "Rebooting this server"}};
    // Only the exact spellings "IfNeeded" and "No" survive. For "No" the options stay {No, 300,
    // "Planned maintenance"}; for "ifneeded" the whole object becomes {IfNeeded, 60, "Rebooting
    // this server"}, so the delay and the message are lost along with the action.
    const struct
    {
        const char *action; // nullptr: Settings without RebootOptions
        bool replaced;
    } cases[] = {
        {"IfNeeded", false}, {"No", false}, {"ifneeded", true}, {"NO", true},
        {"Always", true},    {"Never", true}, {nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action ? c.action : "no RebootOptions");
        setRoot(QStringLiteral("LastBootUptime"), QStringLiteral("2026-12-01T10:00:00Z"));
        setSettings(QStringLiteral("MessageID"), QStringLiteral("AroQueuedUpdateCompleted"));
        if (c.action)
            setRebootOptions(QLatin1String(c.action));
        else
            dropRebootOptions();
        // Taken after the options are set up, because setRebootOptions() and dropRebootOptions()
        // change the same member and must not be counted as writes of the run.
        const int from = journalSize();
        RecordingCreator creator;
        m_app->runAutoMode();

        ASSERT_EQ(detected(), 89);
        EXPECT_EQ(controllerDoc(apptest::kRootPath).value("LastBootUptime").toString(), QStringLiteral("None"));
        EXPECT_EQ(metadata()->getString(kRoot, QStringLiteral("LastBootUptime")), QStringLiteral("None"));
        // A kept object differs between the rows in its Action alone, so the expectation starts
        // from the common values and takes over the row's own action unless the defaults are due.
        QJsonObject expected = kept;
        if (c.replaced)
            expected = defaults;
        else
            expected["Action"] = QLatin1String(c.action);
        const QJsonObject local = recordFile(QStringLiteral("CVEKSettingsData"));
        EXPECT_EQ(local.value("RebootOptions").toObject(), expected);
        const int optionWrites = writesOf(QStringLiteral("RebootOptions"), from);
        // Without RebootOptions the controller's Settings fail the content
        // check and are not copied; the local record ends with the defaults.
        if (c.action) {
            EXPECT_EQ(controllerDoc(apptest::kSettingsPath).value("RebootOptions").toObject(), expected);
            // Options that are kept must not be written at all, not even with the same values,
            // while a replacement takes exactly one write.
            EXPECT_EQ(optionWrites, c.replaced ? 1 : 0);
        }
        // The request state is the queue's business, not automode's.
        EXPECT_EQ(controllerDoc(apptest::kSettingsPath).value("RequestStatus").toString(), QStringLiteral("Idle"));
        EXPECT_TRUE(creator.requests.empty());
    }
}

// The deployment decision reads only the local records: no controller.
class DeploymentDecision : public AppTest
{
protected:
    // Set in the constructor, which googletest runs before SetUp(), so the base class already
    // finds the choice when it sets up.
    DeploymentDecision() { m_withSimulator = false; }
    void SetUp() override
    {
        AppTest::SetUp();
        // The two records the decision reads: mode and requestor come from the first, the request
        // state from the second. They are initialised here, before setLocal() writes single keys
        // into them.
        for (const char *name : {"CVEKData", "CVEKSettingsData"})
            m_app->recordInterface()->ensureRecordInitialised(QLatin1String(name));
    }
    void setLocal(const char *recordClass, const char *key, const char *value)
    {
        ASSERT_EQ(m_app->recordInterface()->setString(QLatin1String(recordClass), QLatin1String(key),
                                                      QLatin1String(value)),
                  0);
    }
};

TEST_F(DeploymentDecision, ModeRequestorAndRequestStateDecideTheDeployment)
{
    const QString kNotStarting =
        QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting deployment");
    // Mode autodeploy gives id 4 and autodeployreboot id 5, with case ignored in the mode, the
    // requestor and the state. For "Kordo Manager" the state must be Staged, Installing or
    // Scheduled; InstalledPendingReboot is accepted too, but only in autodeployreboot. "OS
    // Administrator" gets the deployment in states that would stop the other requestor, such as
    // Idle.
    const struct
    {
        const char *mode;
        const char *requestor;
        const char *state;
        int executorId; // 0: none asked for
        int result;
    } cases[] = {
        {"autodeploy", "Kordo Manager", "Staged", 4, 7},
        {"autodeploy", "Kordo Manager", "Installing", 4, 7},
        {"autodeploy", "Kordo Manager", "Scheduled", 4, 7},
        {"autodeploy", "Kordo Manager", "InstalledPendingReboot", 0, 1},
        {"autodeploy", "Kordo Manager", "Idle", 0, 1},
        {"autodeploy", "Kordo Manager", "Activated", 0, 1},
        {"autodeployreboot", "Kordo Manager", "Staged", 5, 7},
        {"autodeployreboot", "Kordo Manager", "Installing", 5, 7},
        {"autodeployreboot", "Kordo Manager", "Scheduled", 5, 7},
        {"autodeployreboot", "Kordo Manager", "InstalledPendingReboot", 5, 7},
        {"autodeployreboot", "Kordo Manager", "Pending", 0, 1},
        {"AutoDeploy", "Kordo Manager", "staged", 4, 7},
        {"AUTODEPLOYREBOOT", "Kordo Manager", "installedpendingreboot", 5, 7},
        {"autodeploy", "OS Administrator", "Idle", 4, 7},
        {"autodeploy", "os administrator", "Activated", 4, 7},
        {"autodeployreboot", "OS ADMINISTRATOR", "InstallFailed", 5, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.requestor + " " + c.state);
        setLocal("CVEKData", "Mode", c.mode);
        setLocal("CVEKData", "OperationRequestor", c.requestor);
        setLocal("CVEKSettingsData", "RequestStatus", c.state);
        apptest::freshLogs();
        RecordingCreator creator;
        // The 7 is neither 0 nor the 1 of a deployment that is not started, so seeing it as the
        // result proves that the executor's own value is handed back.
        creator.answer(true, 7);
        EXPECT_EQ(m_app->runAutoModeDeployment(), c.result);
        if (c.executorId) {
            ASSERT_EQ(creator.requests.size(), 1u);
            const CExecutorRequest &r = creator.requests[0];
            EXPECT_EQ(r.kind, CExecutorRequest::FactoryCommand);
            EXPECT_EQ(r.commandId, c.executorId);
            EXPECT_TRUE(r.quiet);
            EXPECT_FALSE(r.offline);
            EXPECT_FALSE(r.third);
            EXPECT_TRUE(r.queuedUpdate);
            EXPECT_FALSE(r.fromInstaller);
            EXPECT_TRUE(r.parameters.isEmpty());
            EXPECT_EQ(creator.runs.size(), 1u);
            EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Performing deployment\n")), 1);
        } else {
            EXPECT_TRUE(creator.requests.empty());
            // The message must quote the requestor and the state of the row, which ties the
            // refusal to the values the decision read.
            EXPECT_EQ(logLines(LOG_INFO, kNotStarting.arg(QLatin1String(c.requestor), QLatin1String(c.state))), 1);
        }
    }
}

TEST_F(DeploymentDecision, ModesWithoutADeployment)
{
    // Of these modes only autostage is a success with result 0, and its message repeats the mode
    // as it was written, "AutoStage" included. "auto" and "autodeployrebootnow" are unknown, so a
    // mode has to match as a whole and not merely by its beginning.
    const struct
    {
        const char *mode;
        int result;
        int level;
        QString line;
    } cases[] = {
        {"ondemand", 1, LOG_ERROR, QStringLiteral("Mode is not auto mode, exiting")},
        {"", 1, LOG_ERROR, QStringLiteral("Mode is not auto mode, exiting")},
        {"autostage", 0, LOG_INFO, QStringLiteral("auto mode is autostage : nothing to be done")},
        {"AutoStage", 0, LOG_INFO, QStringLiteral("auto mode is AutoStage : nothing to be done")},
        {"auto", 1, LOG_ERROR, QStringLiteral("Unknown Auto mode : auto")},
        {"autodeployrebootnow", 1, LOG_ERROR, QStringLiteral("Unknown Auto mode : autodeployrebootnow")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        setLocal("CVEKData", "Mode", c.mode);
        // This requestor would get a deployment whatever the request state, so the mode is the
        // only thing left that can prevent it here.
        setLocal("CVEKData", "OperationRequestor", "OS Administrator");
        apptest::freshLogs();
        RecordingCreator creator;
        EXPECT_EQ(m_app->runAutoModeDeployment(), c.result);
        EXPECT_EQ(logLines(c.level, c.line), 1);
        // The advice to deploy by hand goes with the autostage result alone; the error rows must
        // not log it.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Execute deploy or deployreboot command to deploy the components "
                                                     "in the task queue or change the auto mode to autodeploy or "
                                                     "autodeployreboot.")),
                  c.result == 0 ? 1 : 0);
        EXPECT_TRUE(creator.requests.empty());
    }
}

TEST_F(DeploymentDecision, ARefusedExecutorGivesOneWithoutAMessage)
{
    setLocal("CVEKData", "Mode", "autodeployreboot");
    setLocal("CVEKData", "OperationRequestor", "OS Administrator");
    {
        // The braces end this creator before the second half of the test, which needs the real
        // factory to build the executor.
        RecordingCreator creator;
        creator.answer(false);
        apptest::freshLogs();
        EXPECT_EQ(m_app->runAutoModeDeployment(), 1);
        EXPECT_EQ(creator.requests.size(), 1u);
        EXPECT_TRUE(creator.runs.empty());
        // The line about performing the deployment is written only once an executor exists, so a
        // refusal leaves it out.
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Performing deployment")), 0);
    }
    // The factory builds the queued walk, which runs: without a controller
    // its queue cannot be read, and the read's code is the result.
    apptest::freshLogs();
    const int result = m_app->runAutoModeDeployment();
    EXPECT_NE(result, 0);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Performing deployment")), 1);
    // The value returned must be the same one the error line reports, which shows that the read's
    // code passes through unchanged.
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Unable to read the Aro task queue, result %1").arg(result)), 1);
}

TEST_F(Automode, TheComponentLogGoesFromOneMebibyteOn)
{
    registerAgent();
    QDir().mkpath(QStringLiteral("/var/zuv"));
    const struct
    {
        // The limit is 1024 * 1024 = 1048576 bytes. A log one byte smaller stays and keeps its
        // size, and one of exactly that size is removed.
        qint64 size;
        bool stays;
    } cases[] = {{0, true}, {1048575, true}, {1048576, false}, {5000000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        {
            // The inner block closes the file before the run looks at it. resize() gives the file
            // its length without the test having to write the content.
            QFile log(kComponentLog);
            ASSERT_TRUE(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_TRUE(log.resize(c.size));
        }
        m_app->runAutoMode();
        EXPECT_EQ(QFileInfo::exists(kComponentLog), c.stays);
        if (c.stays) {
            EXPECT_EQ(QFileInfo(kComponentLog).size(), c.size);
        }
    }
    QFile::remove(kComponentLog);
    m_app->runAutoMode(); // a missing log is no failure
    // The four cases and the run without a log make five, so the state of the log never kept
    // automode from going through.
    EXPECT_EQ(apptest::automodeRuns(), 5);
}

TEST_F(Automode, AFailedRecoveryEndsTheRunBeforeTheProviderCheck)
{
    registerAgent();
    QDir().mkpath(QStringLiteral("/usr/local/vek"));
    // The recovery is run when the file exists, and any result but zero ends the run, as the rows
    // with 1 and 3 show. Without the file no recovery is asked for, and the scripted answer stays
    // unused.
    const struct
    {
        bool recoveryFile;
        int recoveryResult;
        bool goesOn;
    } cases[] = {{true, 1, false}, {true, 3, false}, {true, 0, true}, {false, 0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.recoveryFile) + " " + std::to_string(c.recoveryResult));
        // The file is written empty, so it is its presence that calls for the recovery.
        if (c.recoveryFile)
            ASSERT_TRUE(vektest::writeFile(kRecoveryFile, QByteArray()));
        else
            QFile::remove(kRecoveryFile);
        // With autostage a run that goes on publishes Running, so the Disabled seeded next stays
        // only if the run ended before that step. Autostage also starts no deployment, which keeps
        // the recovery the only executor that runs.
        setRoot(QStringLiteral("Mode"), QStringLiteral("autostage"));
        setRoot(QStringLiteral("ServiceState"), QStringLiteral("Disabled"));
        apptest::freshLogs();
        const int from = journalSize();
        RecordingCreator creator;
        creator.answer(true, c.recoveryResult);
        m_app->runAutoMode();

        if (c.recoveryFile) {
            ASSERT_GE(creator.requests.size(), 1u);
            EXPECT_EQ(creator.requests[0].commandId, 16);
            EXPECT_EQ(creator.runs.size(), 1u);
        } else {
            EXPECT_TRUE(creator.requests.empty());
        }
        // The provider check, the automode run and the write of the service state must all happen
        // or all be missing, which places the end of a failed run before the first of them.
        EXPECT_EQ(countInAllLogs(LOG_INFO, QStringLiteral("Inside getKIVVEKProviderType")), c.goesOn ? 1 : 0);
        EXPECT_EQ(apptest::automodeRuns(), c.goesOn ? 1 : 0);
        EXPECT_EQ(writesOf(QStringLiteral("ServiceState"), from), c.goesOn ? 1 : 0);
        EXPECT_EQ(controllerDoc(apptest::kRootPath).value("ServiceState").toString(),
                  c.goesOn ? QStringLiteral("Running") : QStringLiteral("Disabled"));
        // The run ends in the service's own log whichever way it went.
        EXPECT_TRUE(CGlobal::s_logFile.contains(QLatin1String("vekservice")));
    }
}

class OfflineDeploymentDecision : public DeploymentDecision
{
protected:
    // Set before SetUp(), like the simulator flag of the base class, so the application is created
    // as an offline one.
    OfflineDeploymentDecision() { m_offline = true; }
};

TEST_F(OfflineDeploymentDecision, TheOfflineFlagReachesTheFactory)
{
    setLocal("CVEKData", "Mode", "autodeploy");
    setLocal("CVEKData", "OperationRequestor", "OS Administrator");
    RecordingCreator creator;
    EXPECT_EQ(m_app->runAutoModeDeployment(), 0);
    ASSERT_EQ(creator.requests.size(), 1u);
    EXPECT_TRUE(creator.requests[0].offline);
    EXPECT_TRUE(creator.requests[0].quiet);
    EXPECT_TRUE(creator.requests[0].queuedUpdate);
}

// The controller-queued update run of the deploy-finish executor needs no
// controller of its own here.
class QueuedUpdateRun : public DeploymentDecision
{
protected:
    // The function under test is static and is given its collaborators by the caller. The
    // application's own are passed, so that the test can compare them with what the factory
    // receives.
    int run(bool queued, bool offline, const QString &returnCode)
    {
        return CKIVTOOLSApplication::runQueuedUpdateExecutor(queued, m_app->metadata(), m_app->controllerAdapter(),
                                                             m_app->syncInterface(), offline, returnCode);
    }
};

TEST_F(QueuedUpdateRun, OneReturnCodeRecordAndTheCallersFlags)
{
    // The return code travels as text in the single parameter, "3010" as "vekreturncode=3010" and
    // an empty one as "vekreturncode=". It has no influence on the result: that is the executor's,
    // 34 in this row, or 1 when no executor could be built.
    const struct
    {
        bool queued;
        bool offline;
        const char *returnCode;
        bool built;
        int result;
    } cases[] = {
        {true, false, "0", true, 0},  {true, true, "3010", true, 34}, {false, false, "", true, 5},
        {true, false, "1", false, 1}, {false, true, "0", false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.queued) + std::to_string(c.offline) + c.returnCode);
        apptest::freshLogs();
        RecordingCreator creator;
        creator.answer(c.built, c.result);
        EXPECT_EQ(run(c.queued, c.offline, QLatin1String(c.returnCode)), c.result);
        ASSERT_EQ(creator.requests.size(), 1u);
        const CExecutorRequest &r = creator.requests[0];
        EXPECT_EQ(r.kind, CExecutorRequest::FactoryCommand);
        EXPECT_EQ(r.commandId, 25);
        // This run is not quiet, whereas automode's own requests are.
        EXPECT_FALSE(r.quiet);
        EXPECT_EQ(r.offline, c.offline);
        EXPECT_FALSE(r.third);
        EXPECT_EQ(r.queuedUpdate, c.queued);
        EXPECT_FALSE(r.fromInstaller);
        EXPECT_EQ(RecordingCreator::parameterTexts(r), QStringList{"vekreturncode=" + QLatin1String(c.returnCode)});
        // Compares the handed-over interfaces with the application's, so the executor works on the
        // same metadata, adapter and sync interface as its caller.
        EXPECT_EQ(r.metadata, m_app->metadata());
        EXPECT_EQ(r.adapter, m_app->controllerAdapter());
        EXPECT_EQ(r.nyrInterface, m_app->syncInterface());
        EXPECT_EQ(creator.runs.size(), c.built ? 1u : 0u);
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("aroqueuedupdate object creation successful")), c.built ? 1 : 0);
        EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("aroqueuedupdate command executor object creation failed")),
                  c.built ? 0 : 1);
    }
}

// With the real factory the walk is built and run: its gate refuses a
// request of the management product that is not staged yet, 15 while the
// engine's service does not run.
TEST_F(QueuedUpdateRun, TheFactoryBuildsTheWalkAndItsResultIsReturned)
{
    setLocal("CVEKData", "OperationRequestor", "KivCendra");
    setLocal("CVEKSettingsData", "RequestStatus", "Idle");
    setLocal("CVEKSettingsData", "OperationMode", "Online");
    apptest::freshLogs();
    EXPECT_EQ(run(true, false, QStringLiteral("0")), 15);
    // The executor was built, and the 15 comes from running it. A failed construction would have
    // returned 1 and logged the other line.
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("aroqueuedupdate object creation successful")), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("aroqueuedupdate command executor object creation failed")), 0);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Operation Requestor is KivCendra and Request state is Idle, not "
                                                "starting deployment until staged or installing or scheduled state "
                                                "is reached")),
              1);
}

} // namespace
