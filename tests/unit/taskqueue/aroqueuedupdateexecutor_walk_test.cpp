// The walk over the controller's task queue against the simulator: for each
// queue, the PATCH bodies the items got in order, the MessageID published,
// LastBootUptime, the reboot executor's runs and the walk's result.
#include "queuedupdatefixture.h"

namespace {

using qutest::item;
using qutest::itemPath;
using qutest::result;

using qutest::kAgent;
using qutest::kBmc;
using qutest::kUefi;

struct WalkCase
{
    const char *name;
    std::function<QJsonArray()> queue;
    // Patches as "<item n> <State>[ <Result MessageId>]".
    QStringList patches;
    const char *messageId; // "" when MessageID must stay unwritten
    int result;
    int reboots;
    std::function<void(qutest::QueuedUpdateRoad &)> arrange = nullptr;
    bool rebootAllowed = false;
    // `LastBootUptime` afterwards: "boot" for the boot time, nullptr for
    // not looked at.
    const char *lastBootUptime = nullptr;
};

std::ostream &operator<<(std::ostream &os, const WalkCase &c)
{
    return os << c.name;
}

QString summary(const qutest::Patch &p)
{
    const QString n = p.path.section(QLatin1Char('/'), -2, -2);
    QString line = n + QLatin1Char(' ') + p.body.value("State").toString();
    const QString id = p.body.value("Result").toObject().value("MessageId").toString();
    if (!id.isEmpty())
        line += QLatin1Char(' ') + id;
    return line;
}

class Walk : public qutest::QueuedUpdateRoad, public ::testing::WithParamInterface<WalkCase>
{
};

TEST_P(Walk, WritesItemsAndMessage)
{
    const WalkCase &c = GetParam();
    seedQueue(c.queue());
    if (c.arrange)
        c.arrange(*this);
    // A value no branch writes, so that an untouched MessageID shows.
    m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), QStringLiteral("Untouched"));
    build(c.rebootAllowed);
    const int from = journalSize();
    EXPECT_EQ(executor->execute(), c.result);
    QStringList got;
    for (const qutest::Patch &p : itemPatches(from))
        got << summary(p);
    EXPECT_EQ(got, c.patches);
    EXPECT_EQ(messageId(), QString::fromLatin1(*c.messageId ? c.messageId : "Untouched"));
    EXPECT_EQ(reboot->runs, c.reboots);
    if (c.lastBootUptime) {
        const QString boot = QLatin1String(c.lastBootUptime) == QLatin1String("boot")
                                 ? this->boot.toString(QStringLiteral("yyyyMMddhhmmss"))
                                 : QString::fromLatin1(c.lastBootUptime);
        EXPECT_EQ(lastBootUptime(), boot);
    }
}

// `LastBootUptime` one minute before (-60) or after the fixture's boot.
void recordBootTime(qutest::QueuedUpdateRoad &road, int seconds)
{
    road.m_metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"),
                               road.boot.addSecs(seconds).toString(QStringLiteral("yyyyMMddhhmmss")));
}

// Every GET of item n answers `status`.
void refuseItemReads(qutest::QueuedUpdateRoad &road, int n, int status)
{
    ASSERT_TRUE(road.act(QStringLiteral("rest_fault"),
                         {{"kind", "status"},
                          {"status", status},
                          {"count", 1000},
                          {"match", QJsonObject{{"method", "GET"}, {"path", itemPath(n)}}}}));
}

const WalkCase kWalks[] = {
    {"EmptyQueue", [] { return QJsonArray(); }, {}, "", 0, 0},
    {"OnlyCompleteItems",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("Success")}}),
                            item("Complete", kAgent)}; },
     {}, "AroQueuedUpdateCompleted", 0, 0},
    {"OnlyCompleteItemsAdministratorRebootAlways",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("Success")}})}; },
     {}, "AroQueuedUpdateRebootRequired", 0, 1,
     [](qutest::QueuedUpdateRoad &road) { road.rebootOptions(QStringLiteral("Always")); }, true},
    {"ResetRequiredBeforeTheReboot",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}})}; },
     // Reboot not allowed: the reset is asked for and refused.
     {}, "AroQueuedUpdateRebootRequired", 0, 0},
    {"ResetRequiredBeforeTheRebootAllowed",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}})}; },
     {}, "AroQueuedUpdateRebootRequired", 0, 1, nullptr, true},
    {"ResetRequiredAfterTheReboot",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}})}; },
     {}, "AroQueuedUpdateCompleted", 0, 0,
     [](qutest::QueuedUpdateRoad &road) {
         road.m_metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"),
                                    road.boot.addSecs(-60).toString(QStringLiteral("yyyyMMddhhmmss")));
     }},
    {"FailedCompleteBeforeRebootNeedingItem",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("UpdateFailed")}}),
                            item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}})}; },
     {}, "AroQueuedUpdateCompleted", 0, 0},
    {"AgentItemNotYetDueStopsBeforeLaterItems",
     [] { return QJsonArray{item("Pending", kAgent, "ApplyUpdate", {{"StartAfter", "2999-01-01T00:00:00Z"}}),
                            item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}})}; },
     {}, "AroQueuedUpdateCompleted", 0, 0},
    {"ControllerItemExpiredSkippedAgentItemExpiredStops",
     [] { return QJsonArray{item("Pending", kBmc, "ApplyUpdate", {{"Expire", "2000-01-01T00:00:00Z"}}),
                            item("Pending", kAgent, "ApplyUpdate", {{"Expire", "2000-01-01T00:00:00Z"}}),
                            item("Pending", kAgent, "Wait")}; },
     {"2 Expired"}, "AroQueuedUpdateCompleted", 0, 0},
    {"AgentResetServerItemStopsTheWalk",
     [] { return QJsonArray{item("Pending", kAgent, "ResetServer"), item("Pending", kAgent, "Wait")}; },
     // The result goes with the reset's answer and again as the item's end.
     {"1 InProgress", "1 Complete", "1 Complete Success", "1 Complete Success"}, "AroQueuedUpdateCompleted", 34, 1},
    {"ResetServerThatDidNotRebootIsNoSuccess",
     [] { return QJsonArray{item("Pending", kAgent, "ResetServer")}; },
     {"1 InProgress", "1 Complete", "1 Complete UpdateFailed", "1 Complete UpdateFailed"}, "AroQueuedUpdateCompleted",
     1, 1,
     [](qutest::QueuedUpdateRoad &road) { road.reboot->answer = 1; }},
    {"RebootExecutorThrowingInsideResetServer",
     [] { return QJsonArray{item("Pending", kAgent, "ResetServer"), item("Pending", kAgent, "Wait")}; },
     {"1 InProgress", "1 Complete", "1 Exception UpdateFailed"}, "AroQueuedUpdateCompleted", 96, 1,
     [](qutest::QueuedUpdateRoad &road) { road.reboot->throws = true; }},
    {"ResetBmcIsNotApplicable",
     [] { return QJsonArray{item("Pending", kAgent, "ResetBmc"), item("Pending", kAgent, "Wait")}; },
     {"1 InProgress", "1 Exception UpdateNotApplicable"}, "AroQueuedUpdateCompleted", 96, 0},
    {"ResetBmcFoundInProgressTheWalkGoesOn",
     [] { return QJsonArray{item("InProgress", kAgent, "ResetBmc"), item("Pending", kAgent, "Wait")}; },
     {"1 Exception UpdateNotApplicable", "2 InProgress", "2 Complete Success"}, "AroQueuedUpdateCompleted", 0, 0},
    {"InterruptedAgentItemIsClosedAsFailed",
     [] { return QJsonArray{item("InProgress", kAgent, "ApplyUpdate", {{"ResultLog", "  !vek!"}})}; },
     {"1 Exception UpdateFailed"}, "AroQueuedUpdateCompleted", 96, 0},
    {"UefiOnlyItemAfterFailedCompleteItems",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("UpdateFailed")}}),
                            item("Pending", kUefi), item("Pending", kAgent, "Wait")}; },
     {}, "AroQueuedUpdateRebootRequired", 0, 1, nullptr, true},
    // The controller's reset is waited for; the boot time before it is
    // recorded to tell it happened.
    {"ControllerResetServerIsNotTheAgents",
     [] { return QJsonArray{item("Pending", kBmc, "ResetServer"), item("Pending", kAgent, "Wait")}; },
     {}, "AroQueuedUpdateCompleted", 0, 0, nullptr, false, "boot"},
    // A failure ends the walk "Completed" without the reboot owed before it,
    // whose boot time is kept.
    // (The wait for the interrupted Wait item throws at its first pause.)
    {"ExceptionKeepsTheOwedRebootFlagAndFailsTheWalk",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}}),
                            item("InProgress", kAgent, "Wait")}; },
     {"2 Exception UpdateFailed"}, "AroQueuedUpdateCompleted", 96, 0,
     [](qutest::QueuedUpdateRoad &road) {
         road.onSleep = [thrown = false]() mutable {
             if (!thrown) {
                 thrown = true;
                 throw std::runtime_error("the wait failed");
             }
         };
     },
     false, "boot"},
    {"ExceptionItemStopsTheWalkAsFailed",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}}),
                            item("Exception", kBmc), item("Pending", kAgent, "Wait")}; },
     {}, "AroQueuedUpdateCompleted", 0, 0, nullptr, true},
    {"ExpiredItemStopsTheWalkAsFailed",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}}),
                            item("Expired", kAgent), item("Pending", kAgent, "Wait")}; },
     {}, "AroQueuedUpdateCompleted", 0, 0, nullptr, true},
    {"AlreadyUpToDateCountsAsASuccess",
     [] { return QJsonArray{item("Complete", kBmc, "ApplyUpdate", {{"Result", result("AlreadyUpToDate")}}),
                            item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}})}; },
     {}, "AroQueuedUpdateRebootRequired", 0, 1, nullptr, true},
    // The agent's reset found InProgress: done when a boot followed it.
    {"InterruptedResetServerAfterTheReboot",
     [] { return QJsonArray{item("InProgress", kAgent, "ResetServer")}; },
     {"1 Complete Success"}, "AroQueuedUpdateCompleted", 0, 0,
     [](qutest::QueuedUpdateRoad &road) { recordBootTime(road, -60); }},
    {"InterruptedResetServerBeforeTheReboot",
     [] { return QJsonArray{item("InProgress", kAgent, "ResetServer")}; },
     {"1 Complete"}, "AroQueuedUpdateCompleted", 0, 0,
     [](qutest::QueuedUpdateRoad &road) { recordBootTime(road, 60); }},
    // A missing item is waited for (and given up after the grace); one the
    // controller refuses to serve ends the walk failed, nothing published.
    {"MissingItemIsWaitedFor",
     [] { return QJsonArray{item("Pending", kAgent, "Wait"), item("Pending", kAgent, "Wait")}; },
     {}, "AroQueuedUpdateCompleted", 1, 0,
     [](qutest::QueuedUpdateRoad &road) { refuseItemReads(road, 1, 404); }},
    {"ItemThatCannotBeReadFailsTheWalk",
     [] { return QJsonArray{item("Pending", kAgent, "Wait"), item("Pending", kAgent, "Wait")}; },
     {}, "", 18, 0,
     [](qutest::QueuedUpdateRoad &road) { refuseItemReads(road, 1, 500); }},
    {"FailedWriteBackStops",
     [] { return QJsonArray{item("Pending", kAgent, "Wait"), item("Pending", kAgent, "Wait")}; },
     // The adapter tries each write three times; the command is not run.
     {"1 InProgress", "1 InProgress", "1 InProgress"}, "AroQueuedUpdateCompleted", 0, 0,
     [](qutest::QueuedUpdateRoad &road) {
         ASSERT_TRUE(road.act(QStringLiteral("write_fault"),
                                     {{"path", itemPath(1)}, {"status", 500}, {"count", 0}}));
     }},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Queues, Walk, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<WalkCase> &info) { return info.param.name; });

namespace {

class WalkDetails : public qutest::QueuedUpdateRoad
{
};

} // namespace

TEST_F(WalkDetails, WaitItemsSleepTheirSecondsCutToTheItemTimeout)
{
    seedQueue({item("Pending", kAgent, "Wait", {{"WaitTimeSeconds", 5}}),
               item("Pending", kAgent, "Wait", {{"WaitTimeSeconds", 99999}, {"ExecutionTimeoutMinutes", 1}}),
               item("Pending", kAgent, "Wait")});
    build();
    const int mark = logMark();
    EXPECT_EQ(executor->execute(), 0);
    EXPECT_EQ(sleeps, (std::vector<int>{5000, 60000}));
    const QStringList log = logSince(mark);
    EXPECT_EQ(log.count(QStringLiteral("Component Execution Timeout is 3600 seconds.")), 2);
    EXPECT_EQ(log.count(QStringLiteral("Component Execution Timeout is 60 seconds.")), 1);
    EXPECT_TRUE(logged(mark, QStringLiteral("Wait of 99999 seconds cut to the item's execution time-out of 60 seconds")));
    EXPECT_EQ(log.count(QStringLiteral("Cumulative Reboot  : FALSE")), 3);
    // The mode is written once, before the first agent item.
    EXPECT_EQ(m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("InstallOrStageOccurredViaMode")),
              QStringLiteral("DeployedInOnDemandAroQueuedMode"));
}

// The controller's numbers are 64-bit: a time-out of 40,000,000 minutes
// (beyond an int in seconds) or of more minutes than an int holds, and a
// wait of 3,000,000 s (beyond an int in milliseconds) are neither wrapped
// nor negative: the whole wait is slept, in pieces an int holds.
TEST_F(WalkDetails, LargeControllerNumbersNeitherWrapNorGoNegative)
{
    for (const qint64 minutes : {qint64(40000000), qint64(3000000000)}) {
        SCOPED_TRACE(minutes);
        seedQueue({item("Pending", kAgent, "Wait", {{"WaitTimeSeconds", 3000000}, {"ExecutionTimeoutMinutes", minutes}})});
        sleeps.clear();
        build();
        const int mark = logMark();
        EXPECT_EQ(executor->execute(), 0);
        EXPECT_EQ(sleeps, (std::vector<int>{2147483647, 852516353}));
        EXPECT_TRUE(logged(mark, QStringLiteral("Component Execution Timeout is 2147483640 seconds.")));
    }
}

TEST_F(WalkDetails, ControllerItemFinishingWhileWaitedLetsTheWalkGoOn)
{
    seedQueue({item("InProgress", kBmc, "ApplyUpdate", {{"Filename", "bmc.bin"}}), item("Pending", kAgent, "Wait")});
    build();
    // The controller finishes its item at the wait's third read.
    ASSERT_TRUE(act(QStringLiteral("task_item_change"),
                    {{"index", 1},
                     {"after", 3},
                     {"doc", QJsonObject{{"State", "Complete"}, {"Result", result("SystemResetRequired")}}}}));
    const int from = journalSize();
    EXPECT_EQ(executor->execute(), 0);
    EXPECT_EQ(sleeps, (std::vector<int>{30000, 30000}));
    // The walk's read, then the wait's three.
    EXPECT_EQ(requests(from).count(QStringLiteral("GET ") + itemPath(1)), 4);
    EXPECT_EQ(itemPatches(from).size(), 2); // the Wait item only
    EXPECT_EQ(messageId(), QStringLiteral("AroQueuedUpdateRebootRequired"));
    EXPECT_EQ(m_sim->journal(QStringLiteral("task-item")).size(), 1);
}

TEST_F(WalkDetails, ItemDeletedWhileWaitedForEndsTheWaitAfterTheGrace)
{
    seedQueue({item("InProgress", kBmc, "ApplyUpdate", {{"Filename", "bmc.bin"}}), item("Pending", kAgent, "Wait")});
    ASSERT_TRUE(act(QStringLiteral("task_item_change"), {{"index", 1}, {"after", 2}, {"delete", true}}));
    build();
    const int from = journalSize();
    EXPECT_EQ(executor->execute(), 1);
    // The walk's read and the wait's first see the item; the 404 after the
    // first pause grants 300,000 ms from there: twelve pauses in all.
    EXPECT_EQ(sleeps.size(), 12u);
    EXPECT_TRUE(itemPatches(from).isEmpty());
    EXPECT_EQ(messageId(), QStringLiteral("AroQueuedUpdateCompleted"));
}

TEST_F(WalkDetails, QueueThatCannotBeReadIsNoEmptyQueue)
{
    seedQueue({item("Pending", kAgent, "Wait")});
    m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), QStringLiteral("Untouched"));
    failNext(QStringLiteral("GET"), qutest::kQueuePath, 500, 3);
    build();
    const int from = journalSize();
    const int mark = logMark();
    const int code = executor->execute();
    EXPECT_NE(code, 0);
    EXPECT_TRUE(logged(mark, QStringLiteral("Unable to read the Aro task queue, result %1").arg(code)));
    EXPECT_TRUE(itemPatches(from).isEmpty());
    EXPECT_EQ(messageId(), QStringLiteral("Untouched"));
    EXPECT_EQ(reboot->runs, 0);
}

TEST_F(WalkDetails, PreparationOnlyForAFreshOrContinuedQueuedUpdate)
{
    seedQueue(QJsonArray());
    const QString staging = QStringLiteral("/var/tmp/queue/q");
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), staging);
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), QStringLiteral("20240101000000"));
    QDir(staging).removeRecursively();
    for (int mode : {87, 89}) {
        modes->keepUpdateMode(mode);
        build();
        EXPECT_EQ(executor->execute(), 0);
        EXPECT_EQ(lastBootUptime(), QStringLiteral("20240101000000")) << mode;
        EXPECT_FALSE(QFileInfo::exists(staging)) << mode;
    }
    modes->keepUpdateMode(86);
    build();
    EXPECT_EQ(executor->execute(), 0);
    EXPECT_EQ(lastBootUptime(), QStringLiteral("None"));
    EXPECT_TRUE(QFileInfo(staging).isDir());
    EXPECT_EQ(clear->runs, 0);
    // Now it exists: the clear-staging executor empties it, and its failure
    // ends the walk with its code.
    clear->answer = 1;
    build();
    EXPECT_EQ(executor->execute(), 1);
    EXPECT_EQ(clear->runs, 1);
}

// The downloads go into the staging directory: a folder the policy refuses
// ends the walk before anything is made or read from the queue.
TEST_F(WalkDetails, ARefusedStagingDirectoryEndsThePreparation)
{
    seedQueue(QJsonArray());
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp/logs")));
    const struct
    {
        const char *folder;
        const char *reason;
    } cases[] = {
        {"/etc/cron.d/q", "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or "
                          "/vmfs/volumes"},
        {"/root/.ssh", "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or "
                       "/vmfs/volumes"},
        {"/opt/vek/vital/q", "is one of the agent's own folders"},
        {"/opt/vek/tmp/logs", "is one of the agent's own folders"},
        {"/tmp/KIVRUK/q", "is one of the agent's own folders"},
    };
    modes->keepUpdateMode(86);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const QString folder = QLatin1String(c.folder);
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), folder);
        const bool existed = QFileInfo::exists(folder);
        build();
        const int mark = logMark();
        EXPECT_EQ(executor->execute(), 1);
        EXPECT_TRUE(logged(mark, QStringLiteral("Staging directory %1 is not allowed: %2")
                                     .arg(folder, QLatin1String(c.reason))));
        EXPECT_EQ(QFileInfo::exists(folder), existed);
    }
}

TEST_F(WalkDetails, WindowsProfileStagingDirectoryIsWarnedAboutAndKept)
{
    seedQueue(QJsonArray());
    const QString staging = QStringLiteral("/var/tmp/queue/C:\\windows\\system32\\CONFIG\\systemprofile\\AppData\\Local\\VEK\\x");
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), staging);
    modes->keepUpdateMode(88);
    build();
    const int mark = logMark();
    EXPECT_EQ(executor->execute(), 0);
    const QStringList log = logSince(mark);
    EXPECT_TRUE(logged(mark, 
        QStringLiteral("Current Staging directory is %1, installation might fail for some components.").arg(staging)));
    EXPECT_TRUE(logged(mark, QStringLiteral("Changing the Staging directory to %1.").arg(staging)));
    EXPECT_EQ(executor->stagingDirectory(), staging);
    CGlobal::initTempDirectory();
}
