// The factory's branches of the queued-update mode: the walk's members and
// their flags for the controller-queued update, DEPLOY, DEPLOYREBOOT and
// DEPLOYFINISH, the Verify each deploy verb writes, ACTIVATE of the OS
// administrator (the walk asked once, its answer handed to the reboot), and
// that the executor handed out owns its chain.
#include "queuedupdatefixture.h"

#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "deployment/rebootcommandexecutor.h"
#include "engine/securityutilitylinux.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/highsecurityofflinedeploycommandexecutor.h"

namespace {

using commandtest::parameterRecord;

// Builds factories in the queued-update mode and lets the tests look at the controller's copy of
// Verify, the local copy and the log separately. The separation matters because one deploy verb
// writes both copies and the other only the controller's.
class QueuedBranches : public qutest::QueuedUpdateRoad
{
protected:
    // The factory borrows the fixture's objects through plain pointers. The queued mode is on
    // unless a caller turns it off.
    CCommandExecutorFactory factory(bool automode, bool offline, bool silent, bool queued = true)
    {
        return CCommandExecutorFactory(m_metadata.get(), m_adapter.get(), m_nyr.get(), automode, offline, silent,
                                       queued);
    }
    // This and the next helper read the two stores directly instead of asking the metadata
    // interface, which would not show where a value was written.
    QString controllerVerify() { return controllerDoc(metadatatest::kRootPath).value("Verify").toString(); }
    QString localVerify() { return recordFile(QStringLiteral("CVEKData")).value("Verify").toString(); }
    void setVerify(const QString &value)
    {
        // Writing through the metadata interface sets both copies. A failed assertion in a helper
        // like this one leaves only the helper, and the calling test goes on.
        ASSERT_EQ(m_metadata->setString(VEK_NAMESPACE, QStringLiteral("Verify"), value), 0);
    }
    int verifyLines(int mark)
    {
        int n = 0;
        // The line is matched by its beginning, so both spellings of the value that follows are
        // counted; each match adds 1.
        for (const QString &line : logSince(mark))
            n += line.startsWith(QLatin1String("successfully set verify field"));
        return n;
    }
};

} // namespace

TEST_F(QueuedBranches, TheWalkOfEachVerbWithItsMembersAndFlags)
{
    const struct
    {
        int id;
        HIntentList parameters;
        bool automode, offline, silent;
        // The two flags tell the deploy verbs apart. A factory with offline set gives the walk an
        // offline environment for DEPLOY but not for DEPLOYREBOOT, DEPLOYFINISH or the queued
        // update, although those rows set it as well.
        bool rebootAllowed, walkOffline;
        // Taken from the vekreturncode parameter with the blanks around it removed, so " 3010 "
        // becomes "3010". It counts only as the first record: behind "x" it is not seen and the
        // code stays empty. DEPLOYFINISH without the parameter falls back to "1", the queued
        // update to an empty code.
        const char *returnCode;
    } cases[] = {
        {CommandAroQueuedUpdate, {}, false, false, false, false, false, ""},
        {CommandAroQueuedUpdate, {parameterRecord("VEKRETURNCODE", " 3010 ")}, false, true, true, false, false, "3010"},
        {CommandAroQueuedUpdate, {parameterRecord("x"), parameterRecord("vekreturncode", "0")}, true, false, false,
         false, false, ""},
        {CommandDeployFinish, {}, false, false, false, false, false, "1"},
        {CommandDeployFinish, {parameterRecord("vekreturncode", "0 ")}, true, true, false, false, false, "0"},
        // Only DEPLOY hands the walk the offline flag; DEPLOYREBOOT allows the reboot.
        {CommandDeploy, {}, true, true, false, false, true, ""},
        {CommandDeploy, {parameterRecord("simulate")}, false, false, true, false, false, ""},
        {CommandDeployReboot, {}, true, true, false, true, false, ""},
        {CommandDeployReboot, {parameterRecord("noautoverify")}, false, false, true, true, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.parameters.size() << c.automode << c.offline << c.silent);
        CCommandExecutorFactory f = factory(c.automode, c.offline, c.silent);
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(f.createExecutor(c.id, parameters, executor, false));
        auto *walk = dynamic_cast<CAROQueuedUpdateExecutor *>(executor.data());
        ASSERT_NE(walk, nullptr);
        EXPECT_EQ(walk->isAutomode(), c.automode);
        EXPECT_EQ(walk->isSilent(), c.silent);
        EXPECT_EQ(walk->metadata(), m_metadata.get());
        EXPECT_EQ(walk->rebootAllowed(), c.rebootAllowed);
        EXPECT_EQ(walk->isOfflineEnvironment(), c.walkOffline);
        EXPECT_EQ(walk->returnCode(), QLatin1String(c.returnCode));
        EXPECT_TRUE(walk->securityUtility());

        // The walk exposes its helpers as plain executors, so the cast proves the right kind was
        // put in before the flags of that kind are read.
        auto *clearStaging = dynamic_cast<CClearStagingDirectoryCommandExecutor *>(walk->clearStagingExecutor().data());
        ASSERT_NE(clearStaging, nullptr);
        EXPECT_TRUE(clearStaging->isInChain());
        EXPECT_TRUE(clearStaging->isAutomaticRun());
        EXPECT_EQ(clearStaging->isAutomode(), c.automode);
        EXPECT_EQ(clearStaging->isSilent(), c.silent);
        auto *reboot = dynamic_cast<CRebootCommandExecutor *>(walk->rebootExecutor().data());
        ASSERT_NE(reboot, nullptr);
        // The reboot at the end of a walk must not stop for a question, in silent mode or not.
        EXPECT_FALSE(reboot->confirmsBeforeReboot());
        EXPECT_TRUE(reboot->isAutomaticRun());
        EXPECT_EQ(reboot->isSilent(), c.silent);
        EXPECT_EQ(reboot->metadata(), m_metadata.get());

        // Weak pointers watch the three helpers without keeping them alive. They have to be taken
        // while the walk still exists.
        const QWeakPointer<CCommandExecutor> clearHeld = walk->clearStagingExecutor();
        const QWeakPointer<CCommandExecutor> rebootHeld = walk->rebootExecutor();
        const QWeakPointer<CSecurityUtilityLinux> securityHeld = walk->securityUtility();
        // Drops the only strong reference held by the test, after which walk, clearStaging and
        // reboot must not be used. The factory is still alive here, so a helper that it kept, or
        // one in a cycle of shared pointers, would leave its weak pointer set.
        executor.reset();
        EXPECT_TRUE(clearHeld.isNull());
        EXPECT_TRUE(rebootHeld.isNull());
        EXPECT_TRUE(securityHeld.isNull());
    }
}

// DEPLOY writes Verify into the controller's copy alone, from every record;
// DEPLOYREBOOT through the metadata interface, from the first record only.
// A failed write stops nothing.
TEST_F(QueuedBranches, VerifyOfTheDeployVerbs)
{
    const struct
    {
        int id;
        // DEPLOY finds NOAUTOVERIFY even as its third record. DEPLOYREBOOT looks at the first
        // alone, and when that is something else it writes neither value, so the last row keeps
        // "noVerify" in both copies and logs nothing.
        HIntentList parameters;
        const char *controller; // Verify at the controller afterwards
        const char *local;      // in the local record file
        // The spelling differs by verb: DEPLOY logs the value as it is stored, autoVerify, while
        // DEPLOYREBOOT stores autoVerify but logs autoverify.
        const char *line;       // the log line, "" for none
    } cases[] = {
        {CommandDeploy, {}, "autoVerify", "noVerify", "successfully set verify field to autoVerify"},
        {CommandDeploy, {parameterRecord("x"), parameterRecord("y"), parameterRecord("NOAUTOVERIFY")}, "noAutoVerify",
         "noVerify", "successfully set verify field to noAutoVerify"},
        {CommandDeployReboot, {}, "autoVerify", "autoVerify", "successfully set verify field to autoverify"},
        {CommandDeployReboot, {parameterRecord("NoAutoVerify")}, "noAutoVerify", "noAutoVerify",
         "successfully set verify field to noautoverify"},
        {CommandDeployReboot, {parameterRecord("x"), parameterRecord("noautoverify")}, "noVerify", "noVerify", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.parameters.size());
        // Resets both copies to a value that neither verb writes, so a copy left untouched can be
        // told from one that was written.
        setVerify(QStringLiteral("noVerify"));
        CCommandExecutorFactory f = factory(false, false, false);
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        const int mark = logMark();
        // Creating the executor is enough to write Verify; the test never executes it.
        ASSERT_TRUE(f.createExecutor(c.id, parameters, executor, false));
        EXPECT_EQ(controllerVerify(), QLatin1String(c.controller));
        EXPECT_EQ(localVerify(), QLatin1String(c.local));
        // An empty expected line means that no success line of either spelling may appear.
        // Otherwise there must be exactly one, even when DEPLOY has gone through several records.
        if (*c.line) {
            EXPECT_TRUE(logSince(mark).contains(QString::fromLatin1(c.line))) << logSince(mark).join('\n').toStdString();
            EXPECT_EQ(verifyLines(mark), 1);
        } else {
            EXPECT_EQ(verifyLines(mark), 0);
        }
    }

    // The controller refuses the write: no line, the walk is built all the same.
    setVerify(QStringLiteral("noVerify"));
    // Three failures, one for each of the adapter's tries, so that a repeated request cannot get
    // the write through after all.
    failNext(QStringLiteral("PATCH"), metadatatest::kRootPath, 500, 3);
    CCommandExecutorFactory f = factory(false, false, false);
    HIntentList parameters;
    QSharedPointer<CCommandExecutor> executor;
    const int mark = logMark();
    ASSERT_TRUE(f.createExecutor(CommandDeploy, parameters, executor, false));
    EXPECT_TRUE(dynamic_cast<CAROQueuedUpdateExecutor *>(executor.data()));
    EXPECT_EQ(verifyLines(mark), 0);
    EXPECT_EQ(controllerVerify(), QStringLiteral("noVerify"));
}

// With the offline flag and the offlinehighsecurity parameter, DEPLOY gets its own executor even
// though the queued mode is on.
TEST_F(QueuedBranches, OfflineDeployStaysItsOwnInTheQueuedMode)
{
    setVerify(QStringLiteral("noVerify"));
    CCommandExecutorFactory f = factory(false, true, false);
    // The noautoverify record stands first, where it would be found, so an unchanged Verify shows
    // that this branch does not write it at all.
    HIntentList parameters{parameterRecord("noautoverify"), parameterRecord("offlinehighsecurity")};
    QSharedPointer<CCommandExecutor> executor;
    ASSERT_TRUE(f.createExecutor(CommandDeploy, parameters, executor, false));
    EXPECT_TRUE(dynamic_cast<CHighSecurityOfflineDeployCommandExecutor *>(executor.data()));
    EXPECT_EQ(controllerVerify(), QStringLiteral("noVerify"));
}

// ACTIVATE of the OS administrator (any letter case) in the queued-update
// mode: the reboot is handed out, keeping the request state, with the walk's
// one answer whether it may reboot now; nothing else holds it afterwards.
TEST_F(QueuedBranches, ActivateOfTheOsAdministratorAsksTheWalkOnce)
{
    // The status in this text is the RequestStatus that each row stores below, so the two must be
    // kept alike.
    const QString refusal = QStringLiteral("Current deploy status is Staged. Activation cannot be performed.");
    const struct
    {
        const char *messageId;
        QJsonArray queue;
        HIntentList parameters;
        // The two answers are independent. The walk decides whether the reboot is allowed, from
        // the message ID and the queue, while a force parameter in any letter case only removes
        // the question. The last row is allowed without asking; the second has force and is
        // refused all the same.
        bool allowed, confirm;
        int refusals;
    } cases[] = {
        // The walk asked for the reboot, and none happened since.
        {"AroQueuedUpdateRebootRequired", QJsonArray(), {}, true, true, 0},
        // Nothing waits for a reboot: refused, with the walk's one line.
        {"AroQueuedUpdateCompleted", QJsonArray{qutest::item("Complete", qutest::kAgent)}, {parameterRecord("force")},
         false, false, 1},
        // A UEFI item right after the finished ones is deployed by a reboot.
        {"AroQueuedUpdateCompleted",
         QJsonArray{qutest::item("Complete", qutest::kAgent), qutest::item("Pending", qutest::kUefi)},
         {parameterRecord("FORCE")}, true, false, 0},
    };
    for (const auto &c : cases) {
        // Two rows share a message ID, so the queue size is appended to tell them apart, as in
        // AroQueuedUpdateCompleted1 and AroQueuedUpdateCompleted2.
        SCOPED_TRACE(c.messageId + std::to_string(c.queue.size()));
        seedQueue(c.queue);
        // Written in lower case to show that the requestor is compared without regard to letter
        // case.
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"), QStringLiteral("os administrator"));
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), QLatin1String(c.messageId));
        // The factory is silent here, yet the first row still expects a confirmation, so silence
        // alone does not remove the question.
        CCommandExecutorFactory f = factory(false, false, true);
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        const int mark = logMark();
        ASSERT_TRUE(f.createExecutor(CommandActivate, parameters, executor, false));
        auto *reboot = dynamic_cast<CRebootCommandExecutor *>(executor.data());
        ASSERT_NE(reboot, nullptr);
        EXPECT_EQ(reboot->isRebootAllowed(), c.allowed);
        EXPECT_EQ(reboot->confirmsBeforeReboot(), c.confirm);
        EXPECT_TRUE(reboot->isAutomaticRun());
        EXPECT_FALSE(reboot->isResetServerOverride());
        // Counting the refusal rather than just looking for it shows that the walk was asked once:
        // a second question would log the line again.
        EXPECT_EQ(logSince(mark).count(refusal), c.refusals) << logSince(mark).join('\n').toStdString();
        // Once the test gives up its reference the reboot must be gone, so the walk that was
        // asked, or the factory, may not hold on to it.
        const QWeakPointer<CCommandExecutor> held = executor;
        executor.reset();
        EXPECT_TRUE(held.isNull());
    }

    // Another requestor: the reboot alone, not asked, keeping the state.
    m_metadata->setString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"), QStringLiteral("KivCendra"));
    // The queue and the Staged status are still those placed by the last table row, so the new
    // requestor is what sets this case apart.
    m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), QStringLiteral("AroQueuedUpdateCompleted"));
    CCommandExecutorFactory f = factory(false, false, false);
    HIntentList parameters;
    QSharedPointer<CCommandExecutor> executor;
    const int mark = logMark();
    ASSERT_TRUE(f.createExecutor(CommandActivate, parameters, executor, false));
    auto *reboot = dynamic_cast<CRebootCommandExecutor *>(executor.data());
    ASSERT_NE(reboot, nullptr);
    EXPECT_TRUE(reboot->isRebootAllowed());
    EXPECT_TRUE(reboot->isAutomaticRun());
    // No force parameter was given, so the question stays.
    EXPECT_TRUE(reboot->confirmsBeforeReboot());
    EXPECT_EQ(logSince(mark).count(refusal), 0);
}
