// The status verb through the factory and execute: the report form, the
// server-settings form in Production (task states, the force table, the
// pending test and its result) and in the other security states (a USB
// medium with an install set), against hand-written golden texts.
#include "reportroad.h"

#include "application/statuscommandexecutor.h"
#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "staging/isomounter.h"
#include "taskqueue/kastrastatuscommandexecutor.h"

namespace {

using reporttest::ReportRoad;

HSharedPtr parameter(const char *name)
{
    return commandtest::parameterRecord(name);
}

// A null state leaves out TaskResults altogether, so the entry names a type but has no outcome.
// The status_bios_pending row ends its list with such an entry and still expects 0, so a later
// task without results must not hide the pending one before it.
QJsonObject task(const char *type, const char *state)
{
    QJsonObject properties{{"BaselineSettings", QJsonObject{{"Type", type}}}};
    if (state)
        properties.insert(QStringLiteral("TaskResults"), QJsonObject{{"TaskState", state}});
    return QJsonObject{{"Properties", properties}};
}

// Builds the record that the cases store as CXEData. State and ForceInstall are the two values a
// case can vary; the rest is fixed, so the golden texts of two rows differ for those two or for
// what else the row stores.
QJsonObject serverSettings(const char *state, bool force = false)
{
    return QJsonObject{{"InstallState", QJsonObject{{"State", state}}},
                       {"BaselineUri", "https://u:p@depot.example/zab.iso"},
                       {"ApplianceUri", ""},
                       {"InstallType", "FirmwareAndSoftware"},
                       {"ForceInstall", force}};
}

// The object is non-empty even when both arguments are false. That separates options(false,
// false), which is stored and counts as present, from the {} of other rows, which isEmpty() keeps
// out of the settings.
QJsonObject options(bool downgrade, bool rewrite)
{
    return QJsonObject{{"Downgrade", downgrade}, {"FirmwareOnly", false}, {"Rewrite", rewrite}, {"SoftwareOnly", false}};
}

class StatusVerb : public ReportRoad
{
protected:
    // Also called by hand between the rows of the Production table, so it must leave the
    // environment as it was before the case, and it does so before the base fixture takes down the
    // rest.
    void TearDown() override
    {
        qputenv("PATH", m_savedPath);
        qunsetenv("VEK_FAKE_MOUNT_LIST");
        ReportRoad::TearDown();
    }
    // Through the factory of the command run, as "-status [parameters]".
    int run(const HIntentList &params, std::string &console, bool offline = false)
    {
        // The offline argument lands in the fifth place of the constructor, the one flag this
        // helper lets a case choose.
        CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, offline, false, false);
        HIntentList parameters = params;
        QSharedPointer<CCommandExecutor> executor;
        EXPECT_TRUE(factory.createExecutor(CommandStatus, parameters, executor, false));
        // EXPECT_TRUE above reports a refusal but goes on, so the null check keeps the run from
        // dereferencing nothing. The -1 stands apart from the 0 and 1 that the cases expect of
        // execute().
        if (!executor)
            return -1;
        int result = -1;
        console = commandtest::captureStdout([&] { result = executor->execute(); });
        return result;
    }
    // Puts Downgrade and Rewrite into the product's own record, both false, so their presence is
    // what the force rows test. Its state, Uninitialized, differs from the Pending that those rows
    // store as CXEData.
    void forceOptionsInProduct()
    {
        seedProduct(QJsonObject{{"InstallState", QJsonObject{{"State", "Uninitialized"}}},
                                {"Downgrade", false},
                                {"Rewrite", false}});
    }
    // Read when the fixture object is built, before SetUp or a test body can put the fake programs
    // into PATH.
    QByteArray m_savedPath = qgetenv("PATH");
};

TEST_F(StatusVerb, FactoryBuildsOneExecutorWithTheOfflineAndServerSettingsFlags)
{
    // The rows show that the parameter name is matched without regard to case and at either place
    // in the list, and that an unrelated parameter alone leaves the server-settings form off.
    struct Case
    {
        HIntentList parameters;
        bool offline;
        bool serverSettings;
    } cases[] = {
        {{}, false, false},
        {{parameter("SERVERSETTINGS")}, true, true},
        {{parameter("AROUSERNAME"), parameter("serverSettings")}, false, true},
        {{parameter("AROUSERNAME")}, true, false},
    };
    for (const Case &c : cases) {
        CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), true, c.offline, true, false);
        HIntentList parameters = c.parameters;
        QSharedPointer<CCommandExecutor> executor;
        ASSERT_TRUE(factory.createExecutor(CommandStatus, parameters, executor, false));
        // The cast checks which class the factory chose; the assertion after it must stop the
        // test, since the lines below dereference the pointer.
        auto *status = dynamic_cast<CStatusCommandExecutor *>(executor.data());
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->isOffline(), c.offline);
        EXPECT_EQ(status->isServerSettings(), c.serverSettings);
        EXPECT_TRUE(status->isAutomode());
        EXPECT_TRUE(status->isSilent());
        EXPECT_TRUE(status->isCommandAllowed());
        // Released with its head: nobody else holds it.
        const QWeakPointer<CCommandExecutor> weak = executor;
        executor.reset();
        EXPECT_TRUE(weak.isNull());
    }
}

TEST_F(StatusVerb, CloudManagedModeBuildsItsOwnExecutor)
{
    placeSettings(QJsonObject{{"RequestStatus", "Idle"}, {"EnableAroQueuedUpdates", true}, {"UriBaseline", "None"},
                              {"MessageID", ""}});
    seedQueue(QJsonArray{QJsonObject{{"State", "Pending"}, {"Name", "component"}}});
    // A precondition: the queued-updates setting and the Pending queue entry must give mode 86
    // first. With another mode the cast below would say nothing about the cloud-managed choice.
    ASSERT_EQ(m_nyr->shouldUseQueuedUpdate(), 86);
    CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, false, false, false);
    HIntentList parameters;
    QSharedPointer<CCommandExecutor> executor;
    EXPECT_TRUE(factory.createExecutor(CommandStatus, parameters, executor, false));
    EXPECT_NE(dynamic_cast<CKastraStatusCommandExecutor *>(executor.data()), nullptr);
}

TEST_F(StatusVerb, ReportFormPrintsWhateverTheDisplayFlagsSay)
{
    storeAgent({}, {});
    // Built directly instead of through the factory, so the flags are given by hand; the full
    // report is expected although both leading flags are true.
    CStatusCommandExecutor status(true, true, m_metadata.get(), false, false);
    int result = -1;
    const std::string console = commandtest::captureStdout([&] { result = status.execute(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, golden(QStringLiteral("report_idle_admin")));
}

struct ServerSettingsCase
{
    const char *golden; // empty: nothing printed
    QJsonObject serverSettings; // empty: no stored record
    QJsonObject installationOptions; // empty: none stored
    QJsonArray tasks;
    bool productForceOptions;
    // Serves twice: as the exit value and as the number of new ERROR lines, so a row with 1 must
    // log the refusal once and a row with 0 must not log it.
    int result;
};

TEST_F(StatusVerb, ServerSettingsInProduction)
{
    // The BIOS rows depend on order. With Activated alone the result is 1; a pending task turns it
    // into 0. In status_bios_failed, "bios" is pending, then "Bios" is Failed, and the result is 1
    // again: the type is matched without regard to case and the later state counts. The closing
    // entry without BaselineSettings must be passed over.
    const QList<ServerSettingsCase> cases = {
        {"status_activated", serverSettings("Activated"), {}, {}, false, 1},
        {"status_staged_redfish", serverSettings("Staged"), {}, {}, false, 0},
        {"status_bios_pending", serverSettings("Activated"), {},
         QJsonArray{task("STORAGE", "Done"), task("bios", "pending"), task("BIOS", nullptr)}, false, 0},
        {"status_bios_failed", serverSettings("Activated"), {},
         QJsonArray{task("bios", "pending"), task("Bios", "Failed"), QJsonObject{{"Properties", QJsonObject{}}}},
         false, 1},
        // The force table, row by row.
        {"status_force_none_forceinstall", serverSettings("Pending", true), {}, {}, false, 0},
        {"status_force_none_product", serverSettings("Pending"), {}, {}, true, 0},
        {"status_force_none_product_forceinstall", serverSettings("Pending", true), {}, {}, true, 0},
        {"status_force_present_product", serverSettings("Pending", true), options(true, false), {}, true, 0},
        {"status_force_present_downgrade", serverSettings("Pending"), options(true, false), {}, false, 0},
        {"status_force_present_none", serverSettings("Pending"), options(false, false), {}, false, 0},
        {"", QJsonObject{{"BaselineUri", "x"}}, {}, {}, false, 0},
        {"", {}, {}, {}, false, 0},
    };
    for (const ServerSettingsCase &c : cases) {
        SCOPED_TRACE(c.golden);
        // A fresh fixture for each row, since the stored records, tasks and product options of one
        // row would otherwise be read by the next.
        TearDown();
        SetUp();
        QJsonObject settings;
        if (!c.installationOptions.isEmpty())
            settings.insert(QStringLiteral("InstallationOptions"), c.installationOptions);
        storeAgent({}, settings);
        if (!c.serverSettings.isEmpty())
            store("CXEData", c.serverSettings);
        if (c.productForceOptions)
            forceOptionsInProduct();
        if (!c.tasks.isEmpty())
            place(nstest::kXeTaskSettingsPath, QJsonObject{{"TaskSettings", c.tasks}});
        const QString noState = QStringLiteral("Unable to read InstallState from kivserversettings namespace");
        // The log keeps growing over the rows, so both counts are taken before the run and
        // compared as differences.
        const int infoBefore = globaltest::countLogLines(LOG_INFO, noState);
        const int errorBefore = globaltest::countLogLines(LOG_ERROR, QStringLiteral("Cannot proceed offline update wit"));
        std::string console;
        EXPECT_EQ(run({parameter("serversettings")}, console), c.result);
        EXPECT_EQ(console, *c.golden ? golden(QLatin1String(c.golden)) : std::string());
        // The two rows without a golden text are those without an InstallState: a record holding
        // just BaselineUri, and no record. Both print nothing, return 0 and leave one INFO line.
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, noState), infoBefore + (*c.golden ? 0 : 1));
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Cannot proceed offline update wit")),
                  errorBefore + c.result);
    }
    // The ERROR line names the states as they stand, empty ones empty.
    EXPECT_GE(globaltest::countLogLines(
                  LOG_ERROR, QStringLiteral("Cannot proceed offline update wit Deploy: Activated, LocalStorage: , Bios: ")),
              1);
}

TEST_F(StatusVerb, ServerSettingsOutsideProductionLookForAnInstallSetOnUsb)
{
    globaltest::useFakebin();
    const QString usb0 = QStringLiteral("/opt/vek/tmp/usb0");
    const QString usb1 = QStringLiteral("/opt/vek/tmp/usb1");
    ASSERT_TRUE(QDir().mkpath(usb0));
    ASSERT_TRUE(QDir().mkpath(usb1));
    // The install set lies in usb1 alone, so a row finds it just when its listing names usb1 as
    // mounted.
    ASSERT_TRUE(vektest::writeFile(usb1 + QStringLiteral("/installset.json"), "{}"));
    struct Case
    {
        int security;
        const char *listing; // null: the real listing
        // In the second row usb1 and its installset.json still exist on disk, but the listing
        // names usb0 alone and the result is uninitialized. The mount listing decides, not the
        // directory.
        const char *golden;
    } cases[] = {
        {4, "/dev/sdb1 on /opt/vek/tmp/usb0 type vfat (rw)\n/dev/sdc1 on /opt/vek/tmp/usb1 type vfat (rw)",
         "status_high_security_pending"},
        {5, "/dev/sdb1 on /opt/vek/tmp/usb0 type vfat (rw)", "status_high_security_uninitialized"},
        {6, "", "status_high_security_uninitialized"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.security);
        act(QStringLiteral("set"), {{"security", c.security}});
        qputenv("VEK_FAKE_MOUNT_LIST", c.listing);
        storeAgent({}, {});
        // The same Activated record gives 1 in Production without tasks. Here 0 is expected in
        // each row, so the state shown comes from the search for the medium.
        store("CXEData", serverSettings("Activated"));
        std::string console;
        EXPECT_EQ(run({parameter("serversettings")}, console), 0);
        EXPECT_EQ(console, golden(QLatin1String(c.golden)));
    }
}

} // namespace
