// The queued-update executor's parts against the simulator: the gate and the
// command names, the time window, the waits on the fake clock, reboot
// detection, the write-back bodies and result tests, reset-server requests,
// ownership, the own component's version test and the post-reboot query.
#include "queuedupdatefixture.h"

#include <QProcess>
#include <QTemporaryDir>

#include "../global/globaltesthelpers.h"
#include "testhelpers.h"
#include "taskqueue/install.h"

namespace {

using qutest::item;
using qutest::itemPath;
using qutest::result;

using qutest::kAgent;
using qutest::kBmc;
using qutest::kUefi;

using qutest::record;

// Adds two helpers to the shared fixture. The cases below drive the executor through metadata
// written before the call and then look at return codes, metadata, the log and the recorded
// pauses.
class Parts : public qutest::QueuedUpdateRoad
{
protected:
    // The requestor goes to VEK_NAMESPACE, the state and the mode to SETTINGS_NAMESPACE. The mode
    // is written on each call too, so a case that leaves it out gets "Online" and not what an
    // earlier call stored.
    void settings(const char *requestor, const char *state, const char *mode = "Online")
    {
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"), QLatin1String(requestor));
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QLatin1String(state));
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("OperationMode"), QLatin1String(mode));
    }
    // The boot time moved back by the given seconds, in the text form that LastBootUptime holds.
    // With a boot at 12:00:00, bootText(3) ends in 115957, bootText(0) is the boot itself, and a
    // negative argument gives a time after the boot.
    QString bootText(int secondsBeforeBoot) const
    {
        return boot.addSecs(-secondsBeforeBoot).toString(QStringLiteral("yyyyMMddhhmmss"));
    }
};

} // namespace

// The mode is compared with case: "offline" passes in an online environment and is reported as
// Online in an offline one, while "Offline" is refused online. Requestor and state are matched
// without case, as "os administrator" and "installedpendingreboot" show. OS Administrator may
// start from Idle; another or an empty requestor needs a staged, installing or scheduled state, or
// installedpendingreboot. MINISOHALCYX set to "1" lets an online mode through offline.
TEST_F(Parts, GateByModeEnvironmentRequestorAndState)
{
    struct Case
    {
        const char *mode;
        bool offline;
        const char *miniIso;
        const char *requestor;
        const char *state;
        bool allowed;
        const char *line; // a log line the refusal leaves, or ""
    } cases[] = {
        {"offline", false, "", "OS Administrator", "Idle", true, ""},
        {"offline", true, "", "OS Administrator", "Idle", false,
         "Deploy Command, Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {"Offline", false, "", "OS Administrator", "Idle", false,
         "Deploy Command, Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
        {"Online", true, "1", "os administrator", "Idle", true, "MINISOHALCYX flag is enabled"},
        {"Online", false, "", "Brel Cendra", "Pending", false,
         "Operation Requestor is Brel Cendra and Request state is Pending, not starting deployment until staged or "
         "installing or scheduled state is reached"},
        {"Online", false, "", "Brel Cendra", "installedpendingreboot", true, ""},
        {"", false, "", "", "Scheduled", true, ""},
        {"", false, "2", "", "Idle", false,
         "Operation Requestor is  and Request state is Idle, not starting deployment until staged or installing or "
         "scheduled state is reached"},
    };
    for (const Case &c : cases) {
        settings(c.requestor, c.state, c.mode);
        // Set on every pass, with an empty value too, so that the "1" of one row does not reach
        // the next.
        qputenv("MINISOHALCYX", c.miniIso);
        // The offline flag is a constructor argument, so each row needs an executor of its own.
        executor = std::make_unique<CAROQueuedUpdateExecutor>(false, true, m_metadata.get(), m_adapter.get(), clear,
                                                              reboot, QSharedPointer<CSecurityUtilityLinux>(), false,
                                                              c.offline, QString());
        // Taken right before the call, so that a line left by an earlier row cannot satisfy this
        // one.
        const int mark = logMark();
        EXPECT_EQ(executor->isCommandAllowed(), c.allowed) << c.mode << "/" << c.requestor << "/" << c.state;
        if (*c.line) {
            EXPECT_TRUE(logged(mark, QLatin1String(c.line)))
                << c.line << "\n" << logSince(mark).join(QLatin1Char('\n')).toStdString();
        }
    }
    qunsetenv("MINISOHALCYX");
}

// The gate looks at every process of the host for the engine's service, so
// the case that starts one runs in a copy of this binary in a PID namespace of
// its own: there its stand-in cannot make the other cases' gates refuse (run
// alone it skips).
class PartsIsolated : public Parts
{
protected:
    // The skip returns before the base SetUp, so outside the namespace nothing of the fixture is
    // prepared and the body does not run.
    void SetUp() override
    {
        if (!vektest::insideOwnPidNamespace())
            GTEST_SKIP() << "runs inside its own PID namespace only";
        Parts::SetUp();
    }
};

// A plain TEST, since the parent only starts the child and reads its output; the child builds its
// own fixture.
TEST(PartsGate, RunningEngineCaseRunsInItsOwnPidNamespace)
{
    QByteArray out, err;
    const int rc = vektest::runInOwnPidNamespace(QStringLiteral("PartsIsolated.*"), &out, &err);
    EXPECT_EQ(rc, 0) << out.constData() << err.constData();
    // An exit code of 0 is not enough, because a run whose only case was skipped also ends with 0.
    // The summary proves that the case ran. It names exactly one test, so a second case in
    // PartsIsolated must change this text.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.constData() << err.constData();
}

TEST_F(PartsIsolated, RunningEngineRefusesBeforeTheRequestorIsRead)
{
    // This pair passes the gate in the table above, so the refusal below can come from the running
    // process alone.
    settings("OS Administrator", "Idle");
    QTemporaryDir dir;
    // The copy carries the engine's name because the process is to be found by how it shows up in
    // the process list; what it runs is an ordinary sleep.
    const QString program = dir.filePath(QStringLiteral("ruk_service_x64"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QProcess engine;
    ASSERT_TRUE(vektest::startShownProcess(engine, program, {QStringLiteral("30")}));
    build();
    const int mark = logMark();
    EXPECT_FALSE(executor->isCommandAllowed());
    EXPECT_TRUE(logged(mark, QStringLiteral("An instance of RUK is already running. Deployment not allowed")));
    // The walk turns the refusal into 50 with the one additional message.
    EXPECT_EQ(executor->execute(), 50);
    // Waiting after the kill makes sure that the process is gone and reaped before the second
    // half; otherwise the gate could still find it and give 50 again.
    engine.kill();
    engine.waitForFinished();
    // Without the engine the refusal is 15.
    settings("Brel Cendra", "Idle");
    // Brel Cendra with Idle fails the rule on the request state, so the same walk now ends for a
    // different reason and with a different code.
    build();
    EXPECT_EQ(executor->execute(), 15);
}

// Names match without case but otherwise exactly: "RESETBMC" is 2, while "Reset Server" with its
// space is not ResetServer. Unknown names and the empty one share the code 5.
TEST_F(Parts, CommandNames)
{
    const struct
    {
        const char *name;
        int code;
    } cases[] = {{"ApplyUpdate", 0}, {"applyupdate", 0}, {"ResetServer", 1}, {"Reset Server", 5}, {"RESETBMC", 2},
                 {"HardPowerCycle", 3}, {"wait", 4}, {"", 5}, {"Reboot", 5}};
    for (const auto &c : cases)
        EXPECT_EQ(CAROQueuedUpdateExecutor::getCommandType(QLatin1String(c.name)), c.code) << c.name;
}

TEST_F(Parts, ConstructionCreatesTheOwnedPartsAndWritesNothing)
{
    // Read before the build, so that a request made by the constructor would count.
    const int from = journalSize();
    build(true, QStringLiteral("7"));
    EXPECT_TRUE(executor->taskQueue());
    EXPECT_TRUE(executor->installer());
    ASSERT_TRUE(executor->payload());
    EXPECT_EQ(executor->payload()->memberCount(), 0);
    EXPECT_FALSE(executor->cumulativeReboot());
    EXPECT_FALSE(executor->cumulativeFailure());
    EXPECT_EQ(executor->messageCode(), 1);
    EXPECT_TRUE(executor->rebootAllowed());
    EXPECT_EQ(executor->returnCode(), QStringLiteral("7"));
    EXPECT_EQ(journalSize(), from);
}

// 95 means that the start is still ahead, 93 that the item has expired, 94 that it may run. Expiry
// wins over the start: a start in an hour with an expiry an hour ago gives 93. An absent member
// sets no limit, and an unreadable Expire gives 93 like a past one.
TEST_F(Parts, ScheduleWindow)
{
    // One reading serves as the base of the table and as the controller's time. The hour on either
    // side is far more than the run takes, so the rows hold whichever of the two clocks is used.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString later = now.addSecs(3600).toString(Qt::ISODate);
    const QString earlier = now.addSecs(-3600).toString(Qt::ISODate);
    struct Case
    {
        QString startAfter, expire;
        bool clockFails;
        int window;
    } cases[] = {
        {later, QString(), false, 95},          {later, earlier, false, 93},
        {QString(), QString(), false, 94},      {earlier, QString(), false, 94},
        {later, QString(), true, 95},           {QString(), later, true, 94},
        {QString(), QString(), true, 94},       {QString(), QStringLiteral("garbage"), false, 93},
        {QString(), now.addMSecs(-1500).toString(Qt::ISODateWithMs), false, 93},
    };
    build();
    for (const Case &c : cases) {
        setControllerTime(now);
        // With the controller's clock failing, the answers must stay those of a working one: a
        // start in an hour is still 95, an expiry in an hour still 94.
        if (c.clockFails) {
            ASSERT_TRUE(act(QStringLiteral("datetime_fail"), {{"count", 3}}));
        }
        // An empty text in the table leaves the member out altogether; it does not send an empty
        // value.
        QJsonObject doc;
        if (!c.startAfter.isEmpty())
            doc.insert(QStringLiteral("StartAfter"), c.startAfter);
        if (!c.expire.isEmpty())
            doc.insert(QStringLiteral("Expire"), c.expire);
        EXPECT_EQ(executor->checkScheduleWindow(record(doc)), c.window)
            << c.startAfter.toStdString() << " / " << c.expire.toStdString() << " / " << c.clockFails;
    }
}

// The state is read before any pause, so a finished item costs no sleep, and its completion is
// logged once only.
TEST_F(Parts, WaitForAnItemCompleteAtOnce)
{
    seedQueue({item("Complete", kBmc, "ApplyUpdate", {{"Filename", "a.bin"}})});
    build();
    const int mark = logMark();
    EXPECT_EQ(executor->waitForTaskQueueItem(itemPath(1)), 0);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(logSince(mark).count(QStringLiteral("Component [a.bin] deployment completed")), 1);
}

// The queue is empty, so each GET of item 3 answers 404. With pauses of 30,000 ms, ten make
// exactly 300,000 ms, which is still within the grace; the eleventh brings 330,000 ms and ends the
// wait with 1.
TEST_F(Parts, WaitForAnItemThatIsMissingForEver)
{
    seedQueue(QJsonArray());
    build();
    const int mark = logMark();
    EXPECT_EQ(executor->waitForTaskQueueItem(itemPath(3)), 1);
    // The grace of 300,000 ms is passed in the eleventh pause.
    EXPECT_EQ(sleeps.size(), 11u);
    EXPECT_TRUE(logged(mark, 
        QStringLiteral("GET command for %1 failed with return code 404, Task queue URI might have deleted. Please "
                       "retry the operation to update other pending task queue items.")
            .arg(itemPath(3))))
        << logSince(mark).join(QLatin1Char('\n')).toStdString();
}

TEST_F(Parts, WaitForAnItemMissingOnceThenInProgressForAnHour)
{
    seedQueue({item("InProgress", kBmc, "ApplyUpdate", {{"Filename", "b.bin"}})});
    // Only the first three GETs of this item answer 404; later ones find it InProgress. The gap
    // ends well inside the grace for missing items, so the wait must go on and end by the hour
    // limit instead.
    ASSERT_TRUE(act(QStringLiteral("rest_fault"),
                    {{"kind", "status"}, {"status", 404}, {"count", 3},
                     {"match", QJsonObject{{"method", "GET"}, {"path", itemPath(1)}}}}));
    build();
    const int mark = logMark();
    EXPECT_EQ(executor->waitForTaskQueueItem(itemPath(1)), 1);
    // An hour at 30 seconds a pause is 120 pauses; one more or less is accepted.
    EXPECT_GE(sleeps.size(), 119u);
    EXPECT_LE(sleeps.size(), 121u);
    const QStringList log = logSince(mark);
    // Each ten-minute mark must appear exactly once although about twenty pauses lie between two
    // marks. The sixtieth minute is reported as well, before the wait gives up.
    for (int minutes : {10, 20, 30, 40, 50, 60})
        EXPECT_EQ(log.count(QStringLiteral("Waited for the Aro task queue for %1 minutes").arg(minutes)), 1) << minutes;
    EXPECT_TRUE(logged(mark, QStringLiteral("Component b.bin not completed within one hour timeout period")));
}

// One executor waits for all three items, as the flags live in it. The order matters: a failure
// clears the pending reboot and then sticks, so the third item's SystemResetRequired no longer
// sets it. The wait itself returns 0 each time, because it tells only that the item completed, not
// how.
TEST_F(Parts, WaitsFoldResultsIntoTheCumulativeFlags)
{
    seedQueue({item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}}),
               item("Complete", kBmc, "ApplyUpdate", {{"Result", result("UpdateCancelled")}}),
               item("Complete", kBmc, "ApplyUpdate", {{"Result", result("SystemResetRequired")}})});
    build();
    EXPECT_EQ(executor->waitForTaskQueueItem(itemPath(1)), 0);
    EXPECT_TRUE(executor->cumulativeReboot());
    EXPECT_FALSE(executor->cumulativeFailure());
    EXPECT_EQ(executor->waitForTaskQueueItem(itemPath(2)), 0);
    EXPECT_FALSE(executor->cumulativeReboot());
    EXPECT_TRUE(executor->cumulativeFailure());
    EXPECT_EQ(executor->waitForTaskQueueItem(itemPath(3)), 0);
    EXPECT_FALSE(executor->cumulativeReboot());
    EXPECT_TRUE(executor->cumulativeFailure());
}

// A recorded boot time 3 seconds before the actual one is taken as the same boot, one 6 seconds
// before as a new one. "None" and an empty text mean that nothing was recorded, so no reboot; an
// unreadable text counts as one. With the boot time unknown the answer is no, even for a record
// 600 seconds old.
TEST_F(Parts, RebootDetection)
{
    struct Case
    {
        QString recorded;
        bool bootKnown;
        bool performed;
    } cases[] = {
        {QStringLiteral("None"), true, false}, {QString(), true, false},
        {bootText(3), true, false},            {bootText(6), true, true},
        {QStringLiteral("notatime"), true, true}, {bootText(600), false, false},
    };
    build();
    for (const Case &c : cases) {
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), c.recorded);
        bootKnown = c.bootKnown;
        const int mark = logMark();
        EXPECT_EQ(executor->isRebootPerformed(), c.performed) << c.recorded.toStdString();
        if (c.performed) {
            EXPECT_TRUE(logged(mark, QStringLiteral("Actual last boot time   : %1").arg(bootText(0))));
        }
    }
}

TEST_F(Parts, WriteBackBodies)
{
    build();
    // Recovery of an interrupted item.
    EXPECT_EQ(executor->recoverInterruptedItem(record({{"resultlog", "   !vek! half done"}})), 96);
    // Both sides are parsed first, so that the order of members and the spacing do not matter. The
    // log that led here starts with blanks before its "!vek!" mark, and must still be recognised.
    EXPECT_EQ(vektest::parsedJson(executor->payload()->toJson()),
              vektest::parsedJson(record({{"State", "Exception"}, {"Result", result("UpdateFailed")}})->toJson()));
    for (const char *log : {"", "RUK log of the engine"}) {
        // A log without the mark is not taken for an interrupted item. The payload must also be
        // emptied: the recovery above left two members in it, which would otherwise remain.
        EXPECT_EQ(executor->recoverInterruptedItem(record({{"resultlog", log}})), 1);
        EXPECT_EQ(executor->payload()->memberCount(), 0);
    }
    // The result tests.
    const struct
    {
        QJsonValue result;
        bool failed, reset;
    } results[] = {
        {result("SuccessFeedback"), false, false}, {result("DeviceResetRequired"), false, false},
        {result("SystemResetRequired"), false, true}, {result("UpdateCancelled"), true, false},
        {QJsonObject{}, true, false},               {QJsonValue::Undefined, false, false},
    };
    // A missing result is not a failure, but an empty object is, since it holds no message that
    // tells success. DeviceResetRequired is a success without a server reset; only
    // SystemResetRequired asks for one.
    for (const auto &r : results) {
        QJsonObject doc{{"Filename", "x"}};
        if (!r.result.isUndefined())
            doc.insert(QStringLiteral("result"), r.result);
        EXPECT_EQ(CAROQueuedUpdateExecutor::isItemFailed(record(doc)), r.failed) << QJsonDocument(doc).toJson().data();
        EXPECT_EQ(CAROQueuedUpdateExecutor::isItemRebootRequired(record(doc)), r.reset);
    }
    // The log tail.
    QString text;
    // The letters cycle by 26, so a tail that starts one character off does not compare equal.
    for (int i = 0; i < 5000; ++i)
        text += QChar('a' + i % 26);
    EXPECT_EQ(CAROQueuedUpdateExecutor::buildResultLog(text), text.right(2048));
    QString withNul = text;
    // The tail is taken first and then cut at the NUL. It starts at 5000 - 2048 = 2952 and stops
    // before 4000, which leaves 1048 characters. Cutting first would give the 2048 characters
    // before the NUL instead.
    withNul[4000] = QChar(0);
    EXPECT_EQ(CAROQueuedUpdateExecutor::buildResultLog(withNul), text.mid(5000 - 2048, 4000 - (5000 - 2048)));
    // Through Latin-1 ("?" for the rest), read back as UTF-8.
    EXPECT_EQ(CAROQueuedUpdateExecutor::buildResultLog(QStringLiteral("ok \u20ac")), QStringLiteral("ok ?"));
}

// Only "96" gives Exception; "0", an empty code and a text that is no number all give Complete.
// The message in Result is Success in every row, even beside Exception.
TEST_F(Parts, SelfUpdateCompletionByReturnCode)
{
    const struct
    {
        const char *code;
        const char *state;
    } cases[] = {{"96", "Exception"}, {"0", "Complete"}, {"", "Complete"}, {"x", "Complete"}};
    for (const auto &c : cases) {
        // The update clears this flag, so every row has to set it again.
        m_metadata->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), true);
        // The stored value is true while the executor is built with false. That rebootAllowed() is
        // true afterwards shows that the update takes the stored setting back.
        m_metadata->setBool(SETTINGS_NAMESPACE, QStringLiteral("RebootAllowed"), true);
        build(false, QLatin1String(c.code));
        EXPECT_EQ(executor->updateTaskQueueItem(record({{"Filename", "vek.zip"}})), 0);
        bool ok = false;
        EXPECT_EQ(executor->payload()->getString(QStringLiteral("State"), &ok), QLatin1String(c.state)) << c.code;
        EXPECT_EQ(executor->payload()->getHIntent(QStringLiteral("Result"), &ok)->getString(QStringLiteral("MessageId"), &ok),
                  QStringLiteral("Success"));
        EXPECT_TRUE(executor->payload()->hasMember(QStringLiteral("ResultLog")));
        EXPECT_FALSE(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
        EXPECT_TRUE(executor->rebootAllowed());
    }
}

TEST_F(Parts, ResetServerRequests)
{
    // An item with reboot-allowed false: the item allows it, checks skipped.
    build(false);
    // The argument true marks a request that comes from a queue item. The current boot time is
    // recorded along with the reset, so that a later start can tell by comparison that the reboot
    // took place.
    EXPECT_EQ(executor->processResetServerRequest(true), 34);
    EXPECT_TRUE(reboot->overridden);
    EXPECT_EQ(reboot->runs, 1);
    EXPECT_EQ(lastBootUptime(), bootText(0));
    EXPECT_EQ(messageId(), QStringLiteral("AroQueuedUpdateRebootRequired"));

    // The walk's end with the flag false: refused, 87, both texts.
    reboot->overridden = false;
    // The first request left both values as the second should leave them. They are put back to
    // others, so that the checks below see fresh writes.
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), QStringLiteral("AroQueuedUpdateCompleted"));
    build(false);
    int mark = logMark();
    EXPECT_EQ(executor->processResetServerRequest(false), 1);
    EXPECT_EQ(executor->messageCode(), 87);
    EXPECT_EQ(messageId(), QStringLiteral("AroQueuedUpdateRebootRequired"));
    EXPECT_EQ(lastBootUptime(), bootText(0));
    EXPECT_TRUE(logged(mark, QStringLiteral("Reset server request is not processed by VEK")));
    EXPECT_TRUE(logged(mark, 
        QStringLiteral("Set the vek service mode to autodeployreboot using command vek -set mode=autodeployreboot or "
                       "issue vek -deployreboot ondemand command")));
    // The count is never set back, so 1 still stands for the first request's reset and proves that
    // this one made none.
    EXPECT_EQ(reboot->runs, 1);

    // Boot time unreadable: written empty, no reset.
    bootKnown = false;
    build(true);
    EXPECT_EQ(executor->processResetServerRequest(true), 1);
    // An empty record reads as "no reboot" in the detection, so an unknown boot time cannot later
    // pass for a reboot.
    EXPECT_EQ(lastBootUptime(), QString());
    EXPECT_EQ(reboot->runs, 1);
    bootKnown = true;
}

TEST_F(Parts, ManagementProductGetsOneWaitForItsState)
{
    // "kivcendra" whose product moves the state during the wait.
    settings("kivcendra", "Installing");
    build(true);
    // Runs inside the fake sleep, so the state changes while the executor is waiting, and the
    // check after the pause finds InstalledPendingReboot.
    onSleep = [this] {
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"),
                              QStringLiteral("InstalledPendingReboot"));
    };
    EXPECT_EQ(executor->processResetServerRequest(false), 34);
    EXPECT_EQ(sleeps, (std::vector<int>{30000}));
    EXPECT_EQ(reboot->runs, 1);
    // The executor was built with reboots allowed, so the request needs no override, unlike that
    // of an item above.
    EXPECT_FALSE(reboot->overridden);

    // "Brel Cendra" staying Staged: 113 with the state unchanged.
    onSleep = nullptr;
    // The pauses add up over the whole test. Without this the comparison below would also see the
    // 30,000 of the first half.
    sleeps.clear();
    settings("Brel Cendra", "Staged");
    build(true);
    EXPECT_EQ(executor->processResetServerRequest(false), 1);
    EXPECT_EQ(sleeps, (std::vector<int>{30000}));
    EXPECT_EQ(m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus")), QStringLiteral("Staged"));
    EXPECT_EQ(messageId(), QStringLiteral("RebootCouldNotBeHonored"));
    EXPECT_EQ(reboot->runs, 1);
}

// Names match without case. The agent counts under "runtimeagent" as well as "RUK/VEK". UEFI-only
// needs UEFI to stand alone: with Bmc beside it the answer is no, and an empty or absent list is
// not UEFI-only either.
TEST_F(Parts, Updaters)
{
    const struct
    {
        QJsonValue updaters;
        bool agent, uefiOnly;
    } cases[] = {
        {QJsonArray{"runtimeagent"}, true, false}, {QJsonArray{"RUK/VEK"}, true, false},
        {QJsonArray{"Uefi", "Bmc"}, false, false}, {QJsonArray{"UEFI"}, false, true},
        {QJsonArray{}, false, false},             {QJsonValue::Undefined, false, false},
    };
    for (const auto &c : cases) {
        QJsonObject doc;
        if (!c.updaters.isUndefined())
            doc.insert(QStringLiteral("updatableby"), c.updaters);
        const HSharedPtr r = record(doc);
        EXPECT_EQ(CAROQueuedUpdateExecutor::isUpdatableByAgent(r), c.agent) << QJsonDocument(doc).toJson().data();
        EXPECT_EQ(CAROQueuedUpdateExecutor::isUpdatableByUefiOnly(r), c.uefiOnly);
    }
    // A null record answers no to both questions, so callers may pass a failed lookup straight on.
    EXPECT_FALSE(CAROQueuedUpdateExecutor::isUpdatableByAgent(HSharedPtr()));
    EXPECT_FALSE(CAROQueuedUpdateExecutor::isUpdatableByUefiOnly(HSharedPtr()));
}

// Version parts compare as numbers, with a missing part as 0, so "2022.9.0" and "2022.09" both
// equal "2022.09.00". Only such a tie needs the query, where the build after the "-" of the first
// line decides: 12 is newer here. "2022.10.00" and "2021.12.99" are settled without it.
TEST_F(Parts, OwnComponentVersions)
{
    globaltest::useFakebin();
    QTemporaryDir drivers;
    QTemporaryDir staging;
    const QString argvLog = drivers.filePath(QStringLiteral("argv.log"));
    qputenv("VEK_FAKE_ESXCLI_DIR", QFile::encodeName(drivers.path()));
    qputenv("VEK_FAKE_ESXCLI_ARGV_LOG", QFile::encodeName(argvLog));
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), staging.path());
    ASSERT_TRUE(globaltest::writeText(staging.filePath(QStringLiteral("vek.zip")), "not a zip"));
    ASSERT_TRUE(globaltest::writeText(drivers.filePath(QStringLiteral("vek.zip.vibget")),
                                      "vek-12\nName: vek\nVersion: 2022.09.00-12\n"));
    build();
    const struct
    {
        const char *available;
        bool newer;
        bool queried;
    } cases[] = {{"2022.9.0", true, true}, {"2022.10.00", true, false}, {"2021.12.99", false, false},
                 {"2022.09", true, true}};
    for (const auto &c : cases) {
        // The fake tool writes this log when it is called. With the old one gone, its existence
        // after the call tells whether the query ran.
        QFile::remove(argvLog);
        EXPECT_EQ(executor->isSelfUpdateNeeded(QLatin1String(c.available), QStringLiteral("2022.09.00"),
                                               staging.path(), QStringLiteral("vek.zip")),
                  c.newer)
            << c.available;
        EXPECT_EQ(QFileInfo::exists(argvLog), c.queried) << c.available;
    }
    QString argv;
    CGlobal::readTextFile(argv, argvLog);
    // The log holds the last row's call, since each pass removes the one before. The last row must
    // therefore be one that queries; otherwise there is no file to read.
    EXPECT_TRUE(argv.contains(QStringLiteral("\n-d\n%1/vek.zip\n-n\nvek").arg(staging.path()))) << argv.toStdString();
    // A first line without "-" counts as build 0: not newer.
    ASSERT_TRUE(globaltest::writeText(drivers.filePath(QStringLiteral("vek.zip.vibget")), "vek\nVersion: 1\n"));
    EXPECT_FALSE(executor->isSelfUpdateNeeded(QStringLiteral("2022.09.00"), QStringLiteral("2022.09.00"),
                                              staging.path(), QStringLiteral("vek.zip")));
    // No answer at all: the query fails, not newer.
    QFile::remove(drivers.filePath(QStringLiteral("vek.zip.vibget")));
    EXPECT_FALSE(executor->isSelfUpdateNeeded(QStringLiteral("2022.09.00"), QStringLiteral("2022.09.00"),
                                              staging.path(), QStringLiteral("vek.zip")));
    qunsetenv("VEK_FAKE_ESXCLI_DIR");
    qunsetenv("VEK_FAKE_ESXCLI_ARGV_LOG");
}

// After AroQueuedUpdateRebootRequired the answer depends on the boot time: true until the reboot,
// false after it. Here "None" counts as rebooted, whereas isRebootPerformed() takes it as no
// reboot. After AroQueuedUpdateCompleted the queue decides: a pending UEFI item with none but
// finished items before it gives true, while a pending controller item ahead of it, or an empty
// queue, gives false.
TEST_F(Parts, PostRebootQuery)
{
    struct Case
    {
        const char *name;
        const char *messageId;
        QString recorded;
        QJsonArray queue;
        bool answer;
        const char *line;
    } cases[] = {
        {"RebootRequiredNotYetRebooted", "AroQueuedUpdateRebootRequired", bootText(-60), {}, true, ""},
        {"RebootRequiredAfterTheReboot", "AroQueuedUpdateRebootRequired", bootText(60), {}, false,
         "Reboot detected. Use -verify command to move the state to activated"},
        {"NoneCountsAsRebooted", "aroqueuedupdaterebootrequired", QStringLiteral("None"), {}, false,
         "Reboot detected. Use -verify command to move the state to activated"},
        {"UefiItemAfterCompleteItems", "AroQueuedUpdateCompleted", QStringLiteral("None"),
         {item("Complete", kBmc), item("Complete", kBmc), item("Pending", kUefi)}, true, ""},
        {"ControllerItemBetween", "AroQueuedUpdateCompleted", QStringLiteral("None"),
         {item("Complete", kBmc), item("Pending", kBmc), item("Complete", kBmc), item("Pending", kBmc),
          item("Pending", kUefi)},
         false, "Current deploy status is Staged. Activation cannot be performed."},
        {"UefiItemFirst", "AroQueuedUpdateCompleted", QStringLiteral("None"),
         {item("Pending", kUefi), item("Exception", kBmc)}, true, ""},
        {"EmptyQueue", "AroQueuedUpdateCompleted", QStringLiteral("None"), {}, false,
         "Current deploy status is Staged. Activation cannot be performed."},
    };
    // Holds for all rows; the refusal text repeats this state as the deploy status.
    m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
    for (const Case &c : cases) {
        seedQueue(c.queue);
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), QLatin1String(c.messageId));
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), c.recorded);
        build();
        // Taken after the seeding and the build, so that only requests of the query itself count.
        const int from = journalSize();
        const int mark = logMark();
        EXPECT_EQ(executor->verifyAfterReboot(), c.answer) << c.name;
        if (*c.line) {
            EXPECT_TRUE(logged(mark, QLatin1String(c.line))) << c.name;
        }
        // The query may only read: no row, whatever its answer, may change an item in the queue.
        EXPECT_TRUE(itemPatches(from).isEmpty()) << c.name;
    }
}
