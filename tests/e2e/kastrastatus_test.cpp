// STATUS in the cloud-managed mode as the installed vek meets it: the
// settings section, then the task queue's summary joined with the component
// repository, byte for byte against hand-written golden texts, read-only.
#include "e2efixture.h"

#include "testhelpers.h"

namespace {

const QString kQueueExpanded = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");
const QString kRepositoryExpanded = kRepository + QStringLiteral("?$expand=.");
const QString kMissing =
    QStringLiteral("The component mentioned in the update queue is not present in the component repository");

std::string golden(const char *name)
{
    return vektest::readFile(QStringLiteral(VEK_SOURCE_DIR "/tests/e2e/golden/%1.txt").arg(QLatin1String(name)))
        .toStdString();
}

class CloudManagedStatus : public e2e::AgentTest
{
protected:
    void SetUp() override
    {
        e2e::AgentTest::SetUp();
        // The first item is pending: code 86.
        act(QStringLiteral("namespaces_seed"),
            {{"task_queue",
              QJsonArray{QJsonObject{{"Command", "ApplyUpdate"},
                                     {"Filename", "vek-agent.zip"},
                                     {"Name", "Agent self-update"},
                                     {"State", "Pending"},
                                     {"UpdatableBy", QJsonArray{"RuntimeAgent", "Bmc"}},
                                     {"Component", kRepository + "1/"}},
                         QJsonObject{{"Command", "applyupdate"},
                                     {"Filename", "bios.vmexe64"},
                                     {"Name", "System BIOS"},
                                     {"State", "Pending"},
                                     {"UpdatableBy", "Uefi"}},
                         QJsonObject{{"Command", "ResetServer"}, {"Name", "Reset"}, {"State", "Pending"}},
                         QJsonObject{{"Command", "ApplyUpdate"},
                                     {"Filename", "nic.zip"},
                                     {"Name", "NIC driver, first entry"},
                                     {"State", "Pending"},
                                     {"UpdatableBy", QJsonArray{"Vendor"}}},
                         QJsonObject{{"Command", "ApplyUpdate"},
                                     {"Filename", "nic.zip"},
                                     {"Name", "NIC driver, second entry"},
                                     {"State", "Complete"},
                                     {"UpdatableBy", QJsonArray{"Vendor"}}}}}});
        act(QStringLiteral("component_repository"),
            {{"components", QJsonArray{QJsonObject{{"Filename", "vek-agent.zip"},
                                                   {"Version", "3.1.0"},
                                                   {"Criticality", "Critical"},
                                                   {"Activates", "immediately"}},
                                       QJsonObject{{"Filename", "bios.vmexe64"},
                                                   {"Version", "2.4"},
                                                   {"Criticality", "Recommended"},
                                                   {"Activates", "AfterReboot"}},
                                       QJsonObject{{"Filename", "unqueued.zip"},
                                                   {"Version", "9"},
                                                   {"Activates", "AfterHardPowerCycle"}}}}});
    }

    // The console after the settings section: it must end with `expected`.
    void expectReport(const vektest::AgentRun &run, const std::string &expected)
    {
        EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
        const std::string out = run.out.toStdString();
        ASSERT_GE(out.size(), expected.size()) << out << run.err.constData() << "\n" << logExcerpt({"ERROR", "serversettings", "Mode", "Object", "Executing"});
        EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << out;
        const std::string settings = out.substr(0, out.size() - expected.size());
        EXPECT_NE(settings.find("System Update Manager"), std::string::npos) << out;
        EXPECT_NE(settings.find("Aro Security Mode"), std::string::npos) << out;
        EXPECT_EQ(settings.find("Baseline URI"), std::string::npos) << out;
        EXPECT_EQ(settings.find("INVENTORY REPORT"), std::string::npos) << out;
    }
    int count(const QStringList &requests, const QString &request)
    {
        int n = 0;
        for (const QString &r : requests)
            n += r.compare(request, Qt::CaseInsensitive) == 0;
        return n;
    }
    int repositoryOrQueueWrites(const QStringList &requests)
    {
        int n = 0;
        for (const QString &r : requests) {
            const bool write = !r.startsWith(QLatin1String("GET "));
            n += write && (r.contains(QLatin1String("updatetaskqueue"), Qt::CaseInsensitive)
                           || r.contains(QLatin1String("componentrepository"), Qt::CaseInsensitive));
        }
        return n;
    }
};

} // namespace

TEST_F(CloudManagedStatus, ShowsTheQueueJoinedWithTheRepository)
{
    const int from = log().size();
    const vektest::AgentRun run = vek({"-status"});
    expectReport(run, golden("kastra_status_inventory"));
    const QStringList records = log();
    EXPECT_GE(vektest::findLogRecord(records, QStringLiteral("Mode of update is detected as 86."), from), 0);
    // The logger wraps long records, at a blank among other places.
    QString missing = kMissing;
    missing.remove(QLatin1Char(' '));
    int warnings = 0;
    for (int i = from; i < records.size(); ++i)
        warnings += records[i].startsWith(QLatin1String("[WARN]")) && QString(records[i]).remove(' ').contains(missing);
    EXPECT_EQ(warnings, 1) << logExcerpt({"component"}, from);

    const QStringList requests = restRequests();
    EXPECT_EQ(count(requests, "GET " + kQueueExpanded), 2) << requests.join('\n').toStdString();
    EXPECT_EQ(count(requests, "GET " + kRepositoryExpanded), 1);
    EXPECT_EQ(repositoryOrQueueWrites(requests), 0) << requests.join('\n').toStdString();
    // The item's component is not read by the status: only the expanded documents.
    EXPECT_EQ(count(requests, "GET " + kRepository + "1/"), 0);
}

TEST_F(CloudManagedStatus, RefusedRepositoryLeavesItsValuesEmptyAndStillEndsWithZero)
{
    act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                       {"status", 500},
                                       {"count", 3}, // the adapter's three tries
                                       {"match", QJsonObject{{"method", "GET"}, {"path", kRepository}}}});
    const vektest::AgentRun run = vek({"-status"});
    expectReport(run, golden("kastra_status_inventory_no_repository"));
}
