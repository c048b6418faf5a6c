// The cloud-managed status: what the two expanded reads count, list and
// join (a table of queue and repository documents), its log lines, the
// factory's choice of executor by update mode, and the whole command
// against the simulator with both reads refused.
#include "taskqueuefixture.h"

#include "../application/reportroad.h"
#include "application/report.h"
#include "application/statuscommandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "taskqueue/kastrastatuscommandexecutor.h"

namespace {

using commandtest::LogRecord;

// Builds one queue item in which single members can be left out. A null file omits Filename and
// leaves the name as "name of ", and undefined updaters omit UpdatableBy. A null command keeps the
// Command member but with empty text, which is neither an update nor a known other command.
QJsonObject update(const char *file, const QJsonValue &updaters, const char *command = "ApplyUpdate",
                   const char *state = "Pending")
{
    QJsonObject item{{"Command", command}, {"State", state}, {"Name", QStringLiteral("name of %1").arg(file)}};
    if (file)
        item.insert(QStringLiteral("Filename"), file);
    if (!updaters.isUndefined())
        item.insert(QStringLiteral("UpdatableBy"), updaters);
    return item;
}

// A null activates leaves the member out altogether, which the executor must treat as needing a
// reboot.
QJsonObject repositoryComponent(const char *file, const char *activates, const char *version = "1.0")
{
    QJsonObject c{{"Filename", file}, {"Version", version}, {"Criticality", "Recommended"}};
    if (activates)
        c.insert(QStringLiteral("Activates"), activates);
    return c;
}

// A summary record's members as "State|Name|UpdatableBy|Version|Criticality|Activates",
// "-" for one it lacks.
QString summaryOf(const HSharedPtr &record)
{
    QStringList out;
    for (const char *key : {"State", "Name", "UpdatableBy", "Version", "Criticality", "Activates"}) {
        bool ok = false;
        // The ok flag tells a member that is absent from one that is present but empty. An item
        // without updaters still gets an empty UpdatableBy, so d.zip below reads "Pending|name of
        // d.zip||-|-|-", with "-" only for the three repository members.
        const QString value = record->getString(QLatin1String(key), &ok);
        out << (ok ? value : QStringLiteral("-"));
    }
    return out.join(QLatin1Char('|'));
}

class CloudManagedStatus : public tqtest::PlayedCloudManaged
{
protected:
    // Hands each caller a new executor, so counts, order and map start empty for every table row.
    // The executor works on the fixture's metadata through a plain pointer and must not outlive
    // the fixture.
    std::unique_ptr<CKastraStatusCommandExecutor> readBoth()
    {
        auto executor = std::make_unique<CKastraStatusCommandExecutor>(false, false, &metadata, false, false);
        // The queue read creates the records by file name and the repository read completes them,
        // so the order of these two calls matters.
        executor->getExpandedUpdateTask();
        executor->getExpandedComponentInfo();
        return executor;
    }
};

} // namespace

TEST_F(CloudManagedStatus, QueueItemsAreCountedListedAndJoined)
{
    const struct
    {
        const char *name;
        QJsonArray items;
        // Given apart from the items so that the two can disagree: 0 and -1 stop the walk although
        // an item is there, while 1 with two items still walks both and gives a queued count of 2.
        int count; // -2: the number of items
        // The last three overlap and need not add up to the first. In the second row a.zip counts
        // for both agent and controller, b.zip for UEFI, c.zip for the agent and d.zip for none,
        // which gives 4 queued, 2, 1 and 1. The command matches in any letter case, the updater
        // names only as spelled.
        int queued, agent, controller, uefi;
        // Holds one entry per update item, so a file queued twice appears twice, while the
        // summaries are keyed by file name and keep one record. In the last row the order is
        // a.zip, a.zip and the single summary is that of the later item, Complete and Uefi.
        QStringList order;
        QMap<QString, QString> summaries;
    } cases[] = {
        {"updaters in another case count under none",
         {update("a.zip", QJsonArray{"runtimeagent", "bmc"})}, -2, 1, 0, 0, 0, {"a.zip"},
         {{"a.zip", "Pending|name of a.zip|runtimeagent,bmc|-|-|-"}}},
        {"one item counts under each updater it names",
         {update("a.zip", QJsonArray{"RuntimeAgent", "Bmc"}), update("b.zip", "Uefi", "applyupdate"),
          update("c.zip", "RuntimeAgent", "APPLYUPDATE"), update("d.zip", QJsonValue::Undefined)},
         -2, 4, 2, 1, 1, {"a.zip", "b.zip", "c.zip", "d.zip"},
         {{"a.zip", "Pending|name of a.zip|RuntimeAgent,Bmc|-|-|-"},
          {"b.zip", "Pending|name of b.zip|Uefi|-|-|-"},
          {"c.zip", "Pending|name of c.zip|RuntimeAgent|-|-|-"},
          {"d.zip", "Pending|name of d.zip||-|-|-"}}},
        {"wait and reset items are neither counted nor listed",
         {update("w", "Bmc", "Wait"), update("r", "Bmc", "ResetServer"), update("x", "Bmc", nullptr)}, -2, 0, 0,
         0, 0, {}, {}},
        {"a count of 0 walks nothing", {update("a.zip", "Bmc")}, 0, 0, 0, 0, 0, {}, {}},
        {"no count walks nothing", {update("a.zip", "Bmc")}, -1, 0, 0, 0, 0, {}, {}},
        {"the count only decides whether to walk", {update("a.zip", "Bmc"), update("b.zip", "Bmc")}, 1, 2, 0, 2,
         0, {"a.zip", "b.zip"},
         {{"a.zip", "Pending|name of a.zip|Bmc|-|-|-"}, {"b.zip", "Pending|name of b.zip|Bmc|-|-|-"}}},
        {"an item without a file name is listed under the empty name", {update(nullptr, "Uefi")}, -2, 1, 0, 0, 1,
         {""}, {{"", "Pending|name of |Uefi|-|-|-"}}},
        {"the later item of a file name replaces the earlier",
         {update("a.zip", "Bmc", "ApplyUpdate", "Pending"), update("a.zip", "Uefi", "ApplyUpdate", "Complete")},
         -2, 2, 0, 1, 1, {"a.zip", "a.zip"}, {{"a.zip", "Complete|name of a.zip|Uefi|-|-|-"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        placeQueue(c.items, c.count);
        // With no repository components nothing completes the records, so every expected summary
        // ends in "-|-|-".
        placeRepository(QJsonArray());
        const auto executor = readBoth();
        EXPECT_EQ(executor->queuedUpdateCount(), c.queued);
        EXPECT_EQ(executor->agentCount(), c.agent);
        EXPECT_EQ(executor->controllerCount(), c.controller);
        EXPECT_EQ(executor->uefiCount(), c.uefi);
        EXPECT_EQ(executor->queueOrder(), c.order);
        // The whole map is turned into text and compared at once, so a record too many fails the
        // row just as a missing or wrong one does.
        QMap<QString, QString> summaries;
        for (auto it = executor->componentMap().begin(); it != executor->componentMap().end(); ++it)
            summaries.insert(it.key(), summaryOf(it.value()));
        EXPECT_EQ(summaries, c.summaries);
        // The queue read must leave this flag alone, whatever it finds; it is components in the
        // repository that raise it, as the next test shows.
        EXPECT_EQ(executor->rebootAfterDeploy(), 0);
    }
}

TEST_F(CloudManagedStatus, RepositoryCompletesQueuedComponentsAndSetsTheRebootFlag)
{
    // The queue is the same in each row, a single a.zip for Bmc, so the differences come from the
    // repository alone.
    const struct
    {
        const char *name;
        QJsonArray components;
        int count;
        // The last field is the executor's yes or no to whether a reboot is needed, not the
        // repository's own text. Only "immediately", in any letter case, gives no; another value
        // or a missing Activates gives yes.
        QString summary; // of a.zip
        // Once raised, the flag stays raised. In the row with two entries for a.zip,
        // AfterHardPowerCycle sets it to 1, then the later entry replaces the summary with version
        // 3.0 and "no", yet the flag remains 1. A component that is not queued does not raise it,
        // even with AfterReboot.
        int reboot;
    } cases[] = {
        {"immediately in any case needs no reboot", {repositoryComponent("a.zip", "immediately", "2.0")}, -2,
         "Pending|name of a.zip|Bmc|2.0|Recommended|no", 0},
        {"after a reboot", {repositoryComponent("a.zip", "AfterReboot")}, -2,
         "Pending|name of a.zip|Bmc|1.0|Recommended|yes", 1},
        {"after a device reset", {repositoryComponent("a.zip", "AfterDeviceReset")}, -2,
         "Pending|name of a.zip|Bmc|1.0|Recommended|yes", 1},
        {"without Activates", {repositoryComponent("a.zip", nullptr)}, -2,
         "Pending|name of a.zip|Bmc|1.0|Recommended|yes", 1},
        {"a component nobody queued changes nothing", {repositoryComponent("other.zip", "AfterReboot")}, -2,
         "Pending|name of a.zip|Bmc|-|-|-", 0},
        {"the last of a file name stands, and any may set the flag",
         {repositoryComponent("a.zip", "AfterHardPowerCycle", "1.0"),
          repositoryComponent("a.zip", "Immediately", "3.0")},
         -2, "Pending|name of a.zip|Bmc|3.0|Recommended|no", 1},
        {"a count of 0 walks nothing", {repositoryComponent("a.zip", "AfterReboot")}, 0,
         "Pending|name of a.zip|Bmc|-|-|-", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        placeQueue({update("a.zip", "Bmc")});
        placeRepository(c.components, c.count);
        const auto executor = readBoth();
        // This stops the row before the lookup below, because value() of a missing key would give
        // a null record that summaryOf() then dereferences.
        ASSERT_TRUE(executor->componentMap().contains(QStringLiteral("a.zip")));
        EXPECT_EQ(summaryOf(executor->componentMap().value(QStringLiteral("a.zip"))), c.summary);
        EXPECT_EQ(executor->rebootAfterDeploy(), c.reboot);
    }
}

TEST_F(CloudManagedStatus, LogsTheWalksAndWarnsOnceForEachMissingFile)
{
    // Of the four items, gone.zip is queued twice without being in the repository, and the reset
    // item is no update. The logged number of entries is therefore 4, but only three component
    // names follow it.
    placeQueue({update("a.zip", "Bmc"), update("gone.zip", "Bmc"), update("gone.zip", "Uefi"),
                update("r", "Bmc", "ResetServer")});
    // The repository walk logs b.zip as well, since it names each component it passes, queued or
    // not.
    placeRepository({repositoryComponent("a.zip", "Immediately"), repositoryComponent("b.zip", "AfterReboot")});
    // Taken after the documents are placed, so only lines written by the two reads are compared.
    const int mark = commandtest::logRecords().size();
    readBoth();
    QStringList lines;
    // Lines with these three beginnings are dropped so that the comparison holds only the
    // executor's own messages. The level is put in front of each text, which makes a warning
    // logged as plain information fail too.
    for (const LogRecord &r : commandtest::logRecordsSince(mark))
        if (!r.message.startsWith(QLatin1String("Performing")) && !r.message.startsWith(QLatin1String("In validate"))
            && !r.message.startsWith(QLatin1String("Return value")))
            lines << r.level + QLatin1Char(' ') + r.message;
    const QStringList expected = {
        "INFO In CKastraStatusCommandExecutor::getExpandedUpdateTask()",
        "INFO Number of entries in the task queue is 4",
        "INFO Component name is a.zip",
        "INFO Component name is gone.zip",
        "INFO Component name is gone.zip",
        "INFO In CKastraStatusCommandExecutor::getExpandedComponentInfo()",
        "INFO Number of entries in the component repository is 2",
        "INFO Component name is a.zip",
        "INFO Component name is b.zip",
        "WARN The component mentioned in the update queue is not present in the component repository",
    };
    // The lists are compared in order, so the one warning must come after the whole repository
    // walk: a queued file can only be called missing once every component has been seen. Two items
    // for gone.zip still give one warning.
    EXPECT_EQ(lines, expected);
}

TEST_F(CloudManagedStatus, FailedReadsContributeNothingAndTheGateAlwaysAllows)
{
    // Both reads are refused, so neither document can supply a count or a component to the checks
    // below.
    controller.refuse(QStringLiteral("rawget"), UPDATE_TASK_QUEUE_EXPANDED_PATH, 18);
    controller.refuse(QStringLiteral("rawget"), COMPONENT_REPOSITORY_EXPANDED_PATH, 18);
    // The last two flags are both true so that the offline and server settings getters have to
    // return something other than false.
    CKastraStatusCommandExecutor executor(true, true, &metadata, true, true);
    // Asked before either read, so the answer cannot depend on what the queue holds.
    EXPECT_TRUE(executor.isCommandAllowed());
    EXPECT_TRUE(executor.isOffline());
    EXPECT_TRUE(executor.isServerSettings());
    executor.getExpandedUpdateTask();
    executor.getExpandedComponentInfo();
    EXPECT_EQ(executor.queuedUpdateCount(), 0);
    EXPECT_TRUE(executor.queueOrder().isEmpty());
    EXPECT_TRUE(executor.componentMap().isEmpty());
    EXPECT_EQ(controller.requestsOf(QStringLiteral("rawget")).size(), 6); // each read's three tries
    // The status only reads, and a failed read must not lead to a write either.
    EXPECT_TRUE(controller.requestsOf(QStringLiteral("rawpatch")).isEmpty());
}

// Checks by the type of the executor handed out which status command the factory chose. The
// offline flag must change neither that choice nor the server settings flag, so each row runs with
// it off and on.
TEST(CloudManagedStatusFactory, StatusExecutorFollowsTheUpdateMode)
{
    // This test has no fixture to start the log for it.
    commandtest::startLog();
    const struct
    {
        int code;
        // The serversettings parameter is recognised in any letter case and at any position: code
        // 88 carries it second, behind another parameter, and still gets the flag.
        HIntentList parameters;
        // In this table codes 86 to 89 give the cloud-managed executor, while 84 and 85 give the
        // ordinary one.
        bool cloudManaged;
        bool serverSettings;
    } cases[] = {
        {84, {}, false, false},
        {85, {commandtest::parameterRecord("serversettings")}, false, true},
        {86, {}, true, false},
        {87, {commandtest::parameterRecord("SERVERSETTINGS")}, true, true},
        {88, {commandtest::parameterRecord("AROUSERNAME"), commandtest::parameterRecord("ServerSettings")}, true, true},
        {89, {commandtest::parameterRecord("AROUSERNAME")}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Declared before the metadata interface, which is given a pointer to it, so that it is
        // destroyed after that interface.
        tqtest::KeptMode nyr(nullptr, c.code);
        CVEKMetadataInterface metadata(&nyr, nullptr, false);
        for (bool offline : {false, true}) {
            CCommandExecutorFactory factory(&metadata, nullptr, &nyr, true, offline, true, false);
            // A copy for each pass, so nothing the factory does to the list can reach the constant
            // table row or the second pass.
            HIntentList parameters = c.parameters;
            QSharedPointer<CCommandExecutor> executor;
            ASSERT_TRUE(factory.createExecutor(CommandStatus, parameters, executor, false));
            auto *cloud = dynamic_cast<CKastraStatusCommandExecutor *>(executor.data());
            auto *ordinary = dynamic_cast<CStatusCommandExecutor *>(executor.data());
            // The two assertions together prove that exactly one of the pointers is set, which the
            // checks below rely on when they fall back to the ordinary executor.
            ASSERT_EQ(cloud != nullptr, c.cloudManaged);
            ASSERT_EQ(ordinary != nullptr, !c.cloudManaged);
            EXPECT_EQ(cloud ? cloud->isServerSettings() : ordinary->isServerSettings(), c.serverSettings);
            EXPECT_EQ(cloud ? cloud->isOffline() : ordinary->isOffline(), offline);
            EXPECT_TRUE(executor->isAutomode());
            EXPECT_TRUE(executor->isSilent());
            EXPECT_EQ(executor->metadata(), &metadata);
        }
    }
}

namespace {

// The whole command on the real road, in a cloud-managed mode that the
// controller interface keeps: the queue's refused read would leave the
// command line's own decision undetermined.
class CloudManagedStatusRoad : public reporttest::ReportRoad
{
protected:
    void SetUp() override
    {
        // The base class must run first, because it creates the adapter and the store that the
        // replacements below are built on.
        reporttest::ReportRoad::SetUp();
        // The metadata interface is released before the mode object it works with is replaced; the
        // other order would leave it pointing at a destroyed object for a while.
        m_metadata.reset();
        m_nyr = std::make_unique<tqtest::KeptMode>(m_adapter.get(), 86);
        m_metadata = std::make_unique<CVEKMetadataInterface>(m_nyr.get(), m_store.get(), false);
    }
};

} // namespace

TEST_F(CloudManagedStatusRoad, BothReadsRefusedPrintTheHeadingAndZeroCounts)
{
    storeAgent({}, {{"EnableAroQueuedUpdates", true}});
    // The queue and the repository below both hold a.zip, so the zeros in the report can only come
    // from the refused reads and not from empty documents.
    seedQueue(QJsonArray{QJsonObject{{"Command", "ApplyUpdate"}, {"State", "Pending"}, {"Filename", "a.zip"}}});
    act(QStringLiteral("component_repository"),
        {{"components", QJsonArray{QJsonObject{{"Filename", "a.zip"}, {"Activates", "AfterReboot"}}}}});
    for (const QString &path : {QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/"),
                                QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/")})
        act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                           {"status", 500},
                                           {"count", 3}, // the adapter's three tries
                                           {"match", QJsonObject{{"method", "GET"}, {"path", path}}}});
    // The settings section alone, as the report writer prints it here.
    const std::string settings = commandtest::captureStdout([&] {
        // The expected settings text is produced by the report writer itself on the same metadata,
        // before the command runs, so this test does not depend on the values of the settings.
        CReport report(m_metadata.get(), QString(), false);
        report.generate(false);
    });
    // Guards the comparison further down: if the settings text were empty, the console check would
    // pass without proving that the command prints that section.
    ASSERT_NE(settings.find("Aro Security Mode"), std::string::npos);
    EXPECT_EQ(settings.find("Baseline URI"), std::string::npos);

    // From here on requests are counted afresh, which keeps the seeding and the settings report
    // above out of the counts at the end.
    mark();
    CKastraStatusCommandExecutor executor(false, false, m_metadata.get(), false, false);
    // Starts at a value other than the expected 0, so the check also shows that the command
    // returned its own result.
    int result = -1;
    const std::string console = commandtest::captureStdout([&] { result = executor.execute(); });
    EXPECT_EQ(result, 0);
    // The settings come first and the inventory follows directly, with nothing in between. The
    // inventory is the very text of an empty queue, so a refused read looks the same there as a
    // queue with no items, and the command still returns 0.
    EXPECT_EQ(console, settings + tqtest::golden("kastra_inventory_empty"));
    EXPECT_EQ(writes(), 0);
    // Each refused read is the adapter's three tries, nothing more.
    EXPECT_EQ(sent(QStringLiteral("GET"), UPDATE_TASK_QUEUE_EXPANDED_PATH).size(), 3);
    EXPECT_EQ(sent(QStringLiteral("GET"), COMPONENT_REPOSITORY_EXPANDED_PATH).size(), 3);
}
