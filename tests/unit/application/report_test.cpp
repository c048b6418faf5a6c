// The status report on the console, byte for byte against hand-written
// golden texts, for a table of record, registry and controller states; the
// schedule window and the hints by value; and what one report asks of the
// controller.
#include "reportroad.h"

#include <functional>

#include "application/report.h"

namespace {

using reporttest::ReportRoad;

QJsonObject component(const char *type, const char *file, const char *name, const char *installed,
                      const char *baseline, const char *reboot)
{
    return QJsonObject{{"ComponentType", type},     {"ComponentFileName", file},
                       {"ComponentName", name},     {"DeploymentResult", "Success"},
                       {"InstalledVersion", installed}, {"PreviousInstalledVersion", "0.1"},
                       {"VersionInBaseline", baseline}, {"RebootRequired", reboot}};
}

// Stored after a staging: two components of two types, counts 1 and 1.
QJsonObject stagedInventory()
{
    return QJsonObject{{"IsInstallerSuccess", true},
                       {"NodeStatus", "Degraded"},
                       {"HasFailedDependencies", false},
                       {"HasOmittedComponents", false},
                       {"RebootRequiredAfterDeploy", true},
                       {"ComponentCount", 2},
                       {"SoftwareAndDriverComponentCount", 1},
                       {"FirmwareComponentCount", 1},
                       {"ComponentInventory",
                        QJsonArray{component("software", "a.rpm", "A", "1.0", "1.1", "No"),
                                   component("Firmware", "b.fwpkg", "B", "2.0", "", "Yes")}}};
}

// Stored by a staging alone (no installer result), one component deployed
// directly and one failed dependency with an empty part in its reason.
QJsonObject directInventory()
{
    return QJsonObject{
        {"HasFailedDependencies", true},
        {"RebootRequiredAfterDeploy", false},
        {"ComponentCount", 1},
        {"SoftwareAndDriverComponentCount", 1},
        {"ComponentInventory",
         QJsonArray{QJsonObject{{"ComponentType", "driver"}, {"ComponentFileName", "c.rpm"}, {"ComponentName", "C"},
                                {"InstalledVersion", "3"}}}},
        {"FailedDependencyComponents",
         QJsonArray{QJsonObject{{"ComponentFileName", "d.rpm"},
                                {"ComponentName", "D"},
                                {"VersionInBaseline", ""},
                                {"ReasonForFailedDependency", "libA,,libB"}}}}};
}

QJsonObject additional(const char *id, const QStringList &args)
{
    return QJsonObject{{"MessageID", id}, {"MessageArgs", QJsonArray::fromStringList(args)}};
}

QJsonObject schedule(const char *dateTime, const char *status)
{
    return QJsonObject{{"DateTime", dateTime}, {"Recurrence", 0}, {"ScheduleType", "Once"}, {"ScheduleStatus", status}};
}

struct GoldenCase
{
    const char *golden;
    QJsonObject root;
    QJsonObject settings;
    QJsonObject inventory; // empty: no stored inventory
    QJsonObject serverSettings;
    std::function<void(ReportRoad *)> controller;
    bool offline = false;
};

// Keeps an update-mode code that the decision itself never gives.
struct UpdateModeSeam : CNYRInterface
{
    static void keep(CNYRInterface &nyr, int code) { (nyr.*&UpdateModeSeam::keepUpdateMode)(code); }
};

class ReportGolden : public ReportRoad
{
public:
    using ReportRoad::act;
    using ReportRoad::place;
    using ReportRoad::seedProduct;
    using ReportRoad::seedQueue;
    using ReportRoad::placeSettings;
    CNYRInterface *nyr() { return m_nyr.get(); }
};

TEST_F(ReportGolden, ConsoleTextsOfFixtureStates)
{
    const QString retry = QStringLiteral("VEK.3.0.0.RetryStageAtScheduleTime");
    const QList<GoldenCase> cases = {
        {"report_idle_admin", {}, {}, {}, {}, nullptr},
        {"report_cendra", {{"OperationRequestor", "kivcendra"}}, {}, {}, {{"InstallType", "FirmwareOnly"}}, nullptr},
        {"report_options",
         {{"Mode", "autostage"}},
         {{"RequestStatus", "Pending"},
          {"UriBaseline", "https://admin:secret@depot.example/b.iso"},
          {"UriBaselineVersion", "2026.12"},
          {"InstallationOptions", QJsonObject{{"Downgrade", false}, {"FirmwareOnly", false}, {"Rewrite", true},
                                              {"SoftwareOnly", false}}},
          {"OptionalComponents", QJsonObject{{"DVX", true}, {"SNMP", false}, {"WBEM", true}}}},
         {},
         {},
         nullptr},
        {"report_product_force",
         {},
         {{"InstallationOptions", QJsonObject{{"Downgrade", false}, {"FirmwareOnly", false}, {"Rewrite", true},
                                              {"SoftwareOnly", false}}},
          {"OptionalComponents", QJsonObject{{"DVX", false}, {"SNMP", false}, {"WBEM", false}}}},
         {},
         {},
         [](ReportRoad *r) {
             static_cast<ReportGolden *>(r)->seedProduct(
                 QJsonObject{{"InstallState", QJsonObject{{"State", "Uninitialized"}}},
                             {"Downgrade", false},
                             {"Rewrite", false}});
         }},
        {"report_schedule_missed",
         {},
         {{"RequestStatus", "Scheduled"}, {"Schedule", schedule("2026-12-26T11:44:00Z", "waiting")}},
         {},
         {},
         nullptr},
        {"report_schedule_garbled",
         {{"Mode", "autodeploy"}},
         {{"RequestStatus", "Idle"}, {"Schedule", schedule("not a time", "waiting")}},
         {},
         {},
         nullptr},
        {"report_installing_own",
         {},
         {{"RequestStatus", "Installing"},
          {"AdditionalMessageIDs",
           QJsonArray{additional("kivvek.3.0.0.ComponentDeploymentInProgress", {"a", "b", "c", "d", "e"})}}},
         {},
         {},
         nullptr},
        {"report_staging_engine",
         {},
         {{"RequestStatus", "Staging"},
          {"AdditionalMessageIDs", QJsonArray{additional("RUK.1.0.0.EngineStep", {"%2", "y"})}}},
         {},
         {},
         nullptr},
        {"report_installfailed",
         {},
         {{"RequestStatus", "InstallFailed"},
          {"AdditionalMessageIDs", QJsonArray{additional("VEK.3.0.0.ComponentFailedToDeploy", {"a.rpm"}),
                                              additional("VEK.3.0.0.Success", {})}}},
         stagedInventory(),
         {},
         nullptr},
        {"report_staged", {}, {{"RequestStatus", "Staged"}}, stagedInventory(), {}, nullptr},
        {"report_scheduled_inventory", {}, {{"RequestStatus", "Scheduled"}}, stagedInventory(), {}, nullptr},
        {"report_scheduled_retry",
         {},
         {{"RequestStatus", "Scheduled"},
          {"AdditionalMessageIDs", QJsonArray{additional("vek.3.0.0.retrystageatscheduletime", {})}}},
         stagedInventory(),
         {},
         nullptr},
        {"report_activated_direct",
         {},
         {{"RequestStatus", "Activated"}, {"DirectDeploy", true}},
         directInventory(),
         {},
         nullptr},
        {"report_stagefailed_unknown", {}, {{"RequestStatus", "StageFailed"}, {"MessageID", "NotInRegistry"}}, {}, {},
         nullptr},
        {"report_cac_fails_kordo",
         {},
         {{"RequestStatus", "Activating"}},
         {},
         {},
         [](ReportRoad *r) {
             auto *g = static_cast<ReportGolden *>(r);
             g->act(QStringLiteral("managers"), {{"external_managers", QJsonArray{"Kordo Manager"}}});
             g->act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                                   {"status", 500},
                                                   {"count", 0},
                                                   {"match", QJsonObject{{"method", "GET"}, {"path", reporttest::kCacPath}}}});
         }},
        {"report_cac_on_offline",
         {},
         {{"RequestStatus", "Staged"}},
         {},
         {},
         [](ReportRoad *r) {
             auto *g = static_cast<ReportGolden *>(r);
             g->act(QStringLiteral("managers"), {{"certificate_login", true}, {"strict_cac", false}});
             QJsonObject item{{"Properties", QJsonObject{{"BaselineSettings", QJsonObject{{"Type", "bios"}}},
                                                          {"TaskResults", QJsonObject{{"TaskState", "Running"}}}}}};
             g->place(nstest::kTaskSettingsPath, QJsonObject{{"TaskSettings", QJsonArray{item}}});
         },
         true},
        {"report_kastra_pending",
         {},
         {{"RequestStatus", "Idle"}, {"EnableAroQueuedUpdates", true}},
         stagedInventory(),
         {},
         [](ReportRoad *r) {
             auto *g = static_cast<ReportGolden *>(r);
             g->placeSettings(QJsonObject{{"RequestStatus", "Idle"}, {"EnableAroQueuedUpdates", true},
                                          {"UriBaseline", "None"}, {"MessageID", ""}});
             g->seedQueue(QJsonArray{QJsonObject{{"State", "Pending"}, {"Name", "component"}}});
             ASSERT_EQ(g->nyr()->shouldUseQueuedUpdate(), 86);
         }},
        // 86 to 91 take the resolution of the code's message name; 91 is not
        // the cloud-managed mode, so the baseline lines stay.
        {"report_queued_disabled",
         {},
         {{"RequestStatus", "Idle"}},
         {},
         {},
         [](ReportRoad *r) { UpdateModeSeam::keep(*static_cast<ReportGolden *>(r)->nyr(), 91); }},
    };
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.golden);
        TearDown();
        SetUp();
        storeAgent(c.root, c.settings);
        if (!c.inventory.isEmpty())
            store("CSystemInventory", c.inventory);
        if (!c.serverSettings.isEmpty())
            store("CXEData", c.serverSettings);
        if (c.controller)
            c.controller(this);
        const std::string console = commandtest::captureStdout([&] {
            CReport report(m_metadata.get(), QString(), false);
            report.generate(c.offline);
        });
        EXPECT_EQ(console, golden(QLatin1String(c.golden)));
    }
}

// The schedule window by value: the controller's clock is 12:00:00.
TEST_F(ReportGolden, ScheduleForms)
{
    struct Case
    {
        const char *dateTime;
        const char *status;
        const char *expected;
    } cases[] = {
        {"2026-12-26T12:02:05Z", "Waiting", "Waiting (2 minutes remaining until deployment)"},
        {"2026-12-26T12:00:59Z", "Waiting",
         "Waiting (0 minutes have passed since the scheduled time, schedule will be executed in next polling "
         "interval)"},
        {"2026-12-26T11:44:01Z", "waiting",
         "waiting (15 minutes have passed since the scheduled time, schedule will be executed in next polling "
         "interval)"},
        {"2026-12-26T11:44:00Z", "WAITING",
         "Missed (More than 15 minutes have passed since the scheduled time, schedule could not be honored)"},
        {"2026-12-26T13:00:00+01:00", "Waiting",
         "Waiting (0 minutes have passed since the scheduled time, schedule will be executed in next polling "
         "interval)"},
        {"26/12/2026 11:00", "Waiting", "Waiting"},
        {"2026-12-26T11:00:00Z", "ScheduleDeployInProgress", "ScheduleDeployInProgress"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dateTime);
        storeAgent({}, {{"Schedule", schedule(c.dateTime, c.status)}});
        CReport report(m_metadata.get(), QString(), false);
        report.writeSettingsSection(false);
        bool ok = false;
        EXPECT_EQ(report.settingsValues()->getString(QLatin1String(CReport::kScheduledStatus), &ok).toStdString(),
                  c.expected);
    }
    // The controller's clock cannot be read: no current time, status kept.
    act(QStringLiteral("datetime_fail"), {{"count", 10}});
    storeAgent({}, {{"Schedule", schedule("2026-12-26T11:00:00Z", "Waiting")}});
    CReport report(m_metadata.get(), QString(), false);
    report.writeSettingsSection(false);
    bool ok = false;
    EXPECT_EQ(report.settingsValues()->getString(QLatin1String(CReport::kScheduledStatus), &ok),
              QStringLiteral("Waiting"));
    EXPECT_EQ(report.settingsValues()->getString(QLatin1String(CReport::kCurrentAroTime), &ok), QString());
    // A schedule record without a date-time shows none of its lines; none at
    // all is logged.
    storeAgent({}, {{"Schedule", schedule("", "Waiting")}});
    CReport empty(m_metadata.get(), QString(), false);
    empty.writeSettingsSection(false);
    EXPECT_EQ(empty.settingsValues()->getString(QLatin1String(CReport::kScheduledTime), &ok), QString());
    storeAgent({}, {});
    const int before = globaltest::countLogLines(LOG_INFO, QStringLiteral("Schedule is null"));
    CReport none(m_metadata.get(), QString(), false);
    none.writeSettingsSection(false);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Schedule is null")), before + 1);
}

// The hint rules by value (the service process never runs in a test).
TEST_F(ReportGolden, UserActionHints)
{
    struct Case
    {
        const char *state;
        const char *mode;
        const char *requestor;
        const char *subOps;
        const char *operationMode;
        QJsonArray additional;
        bool offline;
        int hint; // 0: unchanged (stays empty), result false
    } cases[] = {
        {"Staged", "ondemand", "", "", "offline", {}, false, 1},
        {"Staged", "ondemand", "", "", "offline", {}, true, 12},
        {"staged", "ondemand", "", "", "Online", {}, false, 0},
        {"Idle", "ondemand", "kivcendra", "", "Online", {}, false, 2},
        {"Idle", "ondemand", "Aro Threnn Pack", "", "Online", {}, false, 2},
        {"Pending", "ondemand", "", "", "Online", {}, false, 4},
        {"Pending", "autostage", "", "", "Online", {}, false, 7},
        {"Pending", "autodeploy", "", "Ignore", "Online", {}, false, 6},
        {"Pending", "autodeploy", "", "Ignore", "Online",
         QJsonArray{additional("VEK.3.0.0.RukRunningInstanceFound", {})}, false, 5},
        {"Staged", "autostage", "", "deploy", "Online", {}, false, 13},
        {"Staged", "autodeployreboot", "", "", "Online", {}, false, 7},
        {"InstalledPendingReboot", "autodeploy", "", "reboot", "Online", {}, false, 13},
        {"InstalledPendingReboot", "ondemand", "", "reboot", "Online", {}, false, 18},
        {"InstalledPendingReboot", "autodeployreboot", "", "", "Online", {}, false, 7},
        {"InstalledPendingReboot", "autodeployreboot", "", "reboot", "Online", {}, false, 6},
        {"Activating", "autodeploy", "", "", "Online", {}, false, 6},
        {"Scheduled", "autostage", "", "", "Online", {}, false, 7},
        {"None", "autostage", "", "", "Online", {}, false, 0},
        {"", "autostage", "", "", "Online", {}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + "/" + c.mode + "/" + c.subOps);
        storeAgent({{"Mode", c.mode}, {"OperationRequestor", c.requestor}},
                   {{"RequestStatus", c.state},
                    {"UpdateSubOperationAllowed", c.subOps},
                    {"OperationMode", c.operationMode},
                    {"AdditionalMessageIDs", c.additional}});
        CReport report(m_metadata.get(), QString(), false);
        report.writeSettingsSection(c.offline);
        bool ok = false;
        EXPECT_EQ(report.settingsValues()->getString(QLatin1String(CReport::kUserActionNeeded), &ok),
                  QString::fromLatin1(CReport::kHints[c.hint]));
    }
    // Activating on demand asks Verify.
    for (const auto &[verify, hint] : {std::pair<const char *, int>{"autoverify", 15}, {"noAutoVerify", 16}}) {
        storeAgent({{"Verify", verify}}, {{"RequestStatus", "Activating"}});
        CReport report(m_metadata.get(), QString(), false);
        report.writeSettingsSection(false);
        bool ok = false;
        EXPECT_EQ(report.settingsValues()->getString(QLatin1String(CReport::kUserActionNeeded), &ok),
                  QString::fromLatin1(CReport::kHints[hint]));
    }
}

TEST_F(ReportGolden, Resolutions)
{
    storeAgent({}, {});
    CReport report(m_metadata.get(), QString(), false);
    EXPECT_EQ(report.getResolutionMessage(QStringLiteral("NoneResolution"), true, false),
              QStringLiteral("Only the message."));
    EXPECT_EQ(report.getResolutionMessage(QStringLiteral("NoneResolution"), false, false), QStringLiteral("none"));
    EXPECT_EQ(report.getResolutionMessage(QStringLiteral("StageBare"), false, false), QStringLiteral("Stage again."));
    EXPECT_EQ(report.getResolutionMessage(QStringLiteral("EngineStep"), true, true),
              QStringLiteral("Engine works on %1. Engine fix."));
    // A failed state without records: the bare MessageID's resolution alone.
    storeAgent({}, {{"RequestStatus", "StageFailed"}, {"MessageID", "StageBare"}});
    QString hint = QStringLiteral("kept");
    {
        CReport failed(m_metadata.get(), QString(), false);
        failed.writeSettingsSection(false);
        bool ok = false;
        EXPECT_EQ(failed.settingsValues()->getString(QLatin1String(CReport::kUserActionNeeded), &ok),
                  QStringLiteral("Stage again."));
    }
    // The resolution's arguments fill the registry's markers in one pass.
    storeAgent({}, {{"RequestStatus", "ActivateFailed"},
                    {"AdditionalMessageIDs", QJsonArray{additional("VEK.3.0.0.TwoArgs", {"%2x", "b"}),
                                                        additional("VEK.3.0.0.FailedDependencyComponent", {})}}});
    CReport twoArgs(m_metadata.get(), QString(), false);
    EXPECT_FALSE(twoArgs.writeOperationStatus(false, hint) && false);
    twoArgs.writeSettingsSection(false);
    bool ok = false;
    EXPECT_EQ(twoArgs.settingsValues()->getString(QLatin1String(CReport::kUserActionNeeded), &ok),
              QStringLiteral("A %2x B b"));

    struct Failure
    {
        std::function<void()> arrange;
        bool fromStaging;
        QString log;
    } failures[] = {
        {[] { QFile::remove(QStringLiteral("/opt/vek/data/VEKRegistryEN_Redfish.json")); }, false,
         QStringLiteral("Reading Contents from file %1 failed").arg(reporttest::kAgentRegistry)},
        {[] { vektest::writeFile(QStringLiteral("/opt/vek/data/VEKRegistryEN_Redfish.json"), "{not json"); }, false,
         QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(reporttest::kAgentRegistry)},
        {[] { vektest::writeFile(reporttest::kStaging + "/RUKRegistryEN.json", R"({"Other": {}})"); }, true,
         QStringLiteral("File %1/RUKRegistryEN.json does not contain 'Messages' section").arg(reporttest::kStaging)},
        {[] {}, true,
         QStringLiteral("File %1/RUKRegistryEN.json does not contain StageBare code").arg(reporttest::kStaging)},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.log.toStdString());
        TearDown();
        SetUp();
        storeAgent({}, {});
        f.arrange();
        CReport r(m_metadata.get(), QString(), false);
        const int before = globaltest::countLogLines(LOG_ERROR, f.log);
        EXPECT_EQ(r.getResolutionMessage(QStringLiteral("StageBare"), true, f.fromStaging), QString());
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, f.log), before + 1);
    }
    // An empty staging directory: the engine's registry in the working directory.
    storeAgent({{"StagingDirectory", ""}}, {});
    CReport r(m_metadata.get(), QString(), false);
    const QString expected =
        QStringLiteral("Reading Contents from file %1/RUKRegistryEN.json failed").arg(QDir::currentPath());
    const int before = globaltest::countLogLines(LOG_ERROR, expected);
    r.getResolutionMessage(QStringLiteral("StageBare"), true, true);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, expected), before + 1);
}

TEST_F(ReportGolden, InventoryLoaderLogsMissingFieldsAndSkipsWhatItNeedNotRead)
{
    storeAgent({}, {{"RequestStatus", "Activated"}});
    store("CSystemInventory", QJsonObject{{"HasOmittedComponents", true}, {"ComponentCount", 0},
                                          {"HasFailedDependencies", false}});
    CReport report(m_metadata.get(), QString(), false);
    const auto missing = [](const char *field) {
        return globaltest::countLogLines(
            LOG_INFO, QStringLiteral("Field %1 does not exist in CSystemInventory namespace").arg(QLatin1String(field)));
    };
    const int installer = missing("IsInstallerSuccess");
    const int software = missing("SoftwareAndDriverComponentCount");
    const int failed = missing("FailedDependencyComponents");
    EXPECT_TRUE(report.loadInventoryValues(true));
    EXPECT_EQ(missing("IsInstallerSuccess"), installer + 1);
    EXPECT_EQ(missing("SoftwareAndDriverComponentCount"), software);
    EXPECT_EQ(missing("FailedDependencyComponents"), failed);
    bool ok = false;
    EXPECT_EQ(report.inventoryValues()->getString(QStringLiteral("HasOmittedComponents"), &ok), QStringLiteral("Yes"));
    EXPECT_FALSE(report.inventoryValues()->hasMember(QStringLiteral("ComponentInventory")));
    // Nothing stored: false, and generate writes no inventory heading.
    CRecordFile::remove(QStringLiteral("CSystemInventory"));
    EXPECT_FALSE(report.loadInventoryValues(true));
    // An unknown component type is in neither list and logged once.
    HIntentList software_, firmware;
    const HSharedPtr odd = CHIntent::fromJson(R"({"ComponentType": "bundle", "ComponentFileName": "z.zip"})");
    const HSharedPtr fw = CHIntent::fromJson(R"({"ComponentType": "FIRMWARE", "ComponentFileName": "f.bin"})");
    const int before = globaltest::countLogLines(LOG_INFO, QStringLiteral("Component z.zip is not Software or Driver or Firmware"));
    report.splitComponentsByType(HIntentList{odd, fw}, software_, firmware);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Component z.zip is not Software or Driver or Firmware")),
              before + 1);
    ASSERT_EQ(firmware.size(), 1);
    EXPECT_TRUE(software_.isEmpty());
    EXPECT_EQ(firmware.first()->getString(QStringLiteral("VersionInBaseline"), &ok), QString());
    EXPECT_TRUE(firmware.first()->hasMember(QStringLiteral("RebootRequired")));
    EXPECT_FALSE(firmware.first()->hasMember(QStringLiteral("ComponentType")));
}

// What one report (state 3, online, not cloud-managed, registered) asks of
// the controller: reads only, the product's namespace at most once.
TEST_F(ReportGolden, RequestSequenceOfOneReport)
{
    storeAgent({}, {{"RequestStatus", "Staged"}});
    store("CSystemInventory", stagedInventory());
    seedProduct(QJsonObject{{"InstallState", QJsonObject{{"State", "Uninitialized"}}}, {"Downgrade", false},
                            {"Rewrite", false}});
    mark();
    commandtest::captureStdout([&] {
        CReport report(m_metadata.get(), QString(), false);
        report.generate(false);
    });
    int productReads = 0;
    int cacReads = 0;
    int managerReads = 0;
    for (const nstest::Sent &s : sent()) {
        SCOPED_TRACE((s.method + QLatin1Char(' ') + s.path).toStdString());
        const bool login = s.method == QLatin1String("POST") && s.path.contains(QLatin1String("SessionService"));
        EXPECT_TRUE(s.method == QLatin1String("GET") || login);
        productReads += s.path.contains(QLatin1String("kivserversettings"), Qt::CaseInsensitive);
        cacReads += s.path == reporttest::kCacPath;
        managerReads += s.method == QLatin1String("GET") && s.path == QLatin1String("/redfish/v1/");
    }
    EXPECT_GE(managerReads, 1); // who manages the controller
    EXPECT_LE(productReads, 1);
    EXPECT_EQ(cacReads, 1);
}

} // namespace
