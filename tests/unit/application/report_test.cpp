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
         {{"RequestStatus", "Pending"}, {"Schedule", schedule("not a time", "waiting")}},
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

} // namespace
