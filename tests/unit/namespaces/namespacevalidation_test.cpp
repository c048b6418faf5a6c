// The content checks of the namespace records: the root and Settings checks
// (every step runs, messages in step order, URIs only masked), the
// task-settings check, and the product's task-settings reader; and that the
// adapter and the local record store ask them when no other check is given.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>
#include <vector>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "namespacedocs.h"
#include "records/namespacerecords.h"
#include "records/jsoninterface.h"

using globaltest::countLogLines;
using globaltest::logText;

namespace {

HSharedPtr parse(const char *json)
{
    return CHIntent::fromJson(QString::fromUtf8(json));
}

// The log records written since `from` (a length of logText()), each with its
// level tag, in order; the logger's line wrapping undone.
QStringList recordsSince(int from)
{
    static const QRegularExpression recordStart(QStringLiteral("\n(?=\\[(INFO|WARN|ERROR|DEBUG)\\] :: )"));
    QStringList out;
    for (QString record : logText().mid(from).split(recordStart)) {
        record.remove(QLatin1Char('\n'));
        if (!record.trimmed().isEmpty())
            out << record;
    }
    return out;
}

// The positions of `texts` among the records since `from`, -1 for one not
// found; each searched after the previous one.
std::vector<int> positions(int from, const QStringList &texts)
{
    const QStringList records = recordsSince(from);
    std::vector<int> out;
    int at = 0;
    for (const QString &t : texts) {
        int found = -1;
        QString wanted = t;
        wanted.remove(QLatin1Char('\n'));
        for (int i = at; i < records.size(); ++i)
            if (records[i].contains(wanted)) {
                found = i;
                break;
            }
        out.push_back(found);
        if (found >= 0)
            at = found + 1;
    }
    return out;
}

struct Validation : ::testing::Test
{
    void SetUp() override { globaltest::startLog(); }
};

CKIVToolsNS validRoot()
{
    CKIVToolsNS root;
    vektest::fillValidRoot(root);
    return root;
}

CKIVToolsSettingsNS validSettings()
{
    CKIVToolsSettingsNS settings;
    vektest::fillValidSettings(settings);
    return settings;
}

} // namespace

TEST_F(Validation, ValidDocumentsPassWithoutAnyLogLine)
{
    const int from = logText().size();
    EXPECT_TRUE(validRoot().validateContent());
    EXPECT_TRUE(validSettings().validateContent());
    EXPECT_TRUE(CTaskSettingsNS().validateContent());
    EXPECT_EQ(logText().mid(from), QString());
}

TEST_F(Validation, RootWithFourFaultsGivesSixLinesInStepOrder)
{
    CKIVToolsNS root;
    root.setInt(QStringLiteral("PollingIntervalInMinutes"), 1);
    root.setString(QStringLiteral("StagingDirectory"), QString(""));
    root.setString(QStringLiteral("Mode"), QStringLiteral("sometimes"));
    const int from = logText().size();
    EXPECT_FALSE(root.validateContent());
    const QStringList expected = {
        QStringLiteral("[INFO] :: "),
        QStringLiteral("PollingIntervalInMinutes value 1 is invalid"),
        QStringLiteral("Invalid options: Staging directory path cannot be empty"),
        QStringLiteral("Staging directory value  is invalid"),
        QStringLiteral("Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot"),
        QStringLiteral("Mode value sometimes is invalid"),
        QStringLiteral("Unable to find OperationRequestor in kivvek namespace"),
    };
    const QStringList records = recordsSince(from);
    ASSERT_EQ(records.size(), 6) << records.join('\n').toStdString();
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(records[i].contains(expected[i + 1])) << i << ": " << records[i].toStdString();
    EXPECT_TRUE(records[5].startsWith(QLatin1String("[ERROR] :: ")));
    // The record is left exactly as it was.
    EXPECT_EQ(root.memberCount(), 3);
}

TEST_F(Validation, RootStepTable)
{
    struct Case
    {
        const char *name;
        std::function<void(CHIntent &)> change;
        bool valid;
        const char *message; // the check's own line, or nullptr
        int level;
    };
    const std::vector<Case> cases = {
        {"interval 2", [](CHIntent &r) { r.setInt(QStringLiteral("PollingIntervalInMinutes"), 2); }, true, nullptr, 0},
        {"interval 1440", [](CHIntent &r) { r.setInt(QStringLiteral("PollingIntervalInMinutes"), 1440); }, true, nullptr, 0},
        {"interval 0", [](CHIntent &r) { r.setInt(QStringLiteral("PollingIntervalInMinutes"), 0); }, false,
         "PollingIntervalInMinutes value 0 is invalid", LOG_INFO},
        {"interval 1441", [](CHIntent &r) { r.setInt(QStringLiteral("PollingIntervalInMinutes"), 1441); }, false,
         "PollingIntervalInMinutes value 1441 is invalid", LOG_INFO},
        {"interval as text in range",
         [](CHIntent &r) {
             r.removeMember(QStringLiteral("PollingIntervalInMinutes"));
             r.setString(QStringLiteral("PollingIntervalInMinutes"), QStringLiteral("30"));
         },
         true, nullptr, 0},
        {"interval as a word",
         [](CHIntent &r) {
             r.removeMember(QStringLiteral("PollingIntervalInMinutes"));
             r.setString(QStringLiteral("PollingIntervalInMinutes"), QStringLiteral("often"));
         },
         false, "PollingIntervalInMinutes value 0 is invalid", LOG_INFO},
        {"no interval", [](CHIntent &r) { r.removeMember(QStringLiteral("PollingIntervalInMinutes")); }, false,
         "Unable to find polling interval in vek settings namespace", LOG_INFO},
        {"blank staging directory", [](CHIntent &r) { r.setString(QStringLiteral("StagingDirectory"), QStringLiteral(" ")); },
         true, nullptr, 0},
        {"no staging directory", [](CHIntent &r) { r.removeMember(QStringLiteral("StagingDirectory")); }, false,
         "Unable to find Staging directory in vek settings namespace", LOG_INFO},
        {"mode in capitals", [](CHIntent &r) { r.setString(QStringLiteral("Mode"), QStringLiteral("AUTODEPLOYREBOOT")); },
         true, nullptr, 0},
        {"no mode", [](CHIntent &r) { r.removeMember(QStringLiteral("Mode")); }, false,
         "Unable to find mode in vek namespace", LOG_INFO},
        {"requestor in other case",
         [](CHIntent &r) { r.setString(QStringLiteral("OperationRequestor"), QStringLiteral("aro threnn pack")); }, true,
         nullptr, 0},
        {"requestor kivcendra",
         [](CHIntent &r) { r.setString(QStringLiteral("OperationRequestor"), QStringLiteral("KIVCENDRA")); }, true,
         nullptr, 0},
        {"requestor Brel Cendra",
         [](CHIntent &r) { r.setString(QStringLiteral("OperationRequestor"), QStringLiteral("Brel Cendra")); }, false,
         "OperationRequestor value Brel Cendra is invalid", LOG_ERROR},
        {"requestor Kordo Manager",
         [](CHIntent &r) { r.setString(QStringLiteral("OperationRequestor"), QStringLiteral("Kordo Manager")); }, false,
         "OperationRequestor value Kordo Manager is invalid", LOG_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CKIVToolsNS root = validRoot();
        c.change(root);
        const int from = logText().size();
        EXPECT_EQ(root.validateContent(), c.valid);
        if (c.message) {
            EXPECT_EQ(positions(from, {QLatin1String(c.message)}).front() >= 0, true);
            EXPECT_GE(countLogLines(c.level, QLatin1String(c.message)), 1);
        } else {
            EXPECT_EQ(logText().mid(from), QString());
        }
    }
}

TEST_F(Validation, SettingsStepTable)
{
    struct Case
    {
        const char *name;
        std::function<void(CHIntent &)> change;
        bool valid;
        QStringList messages; // the check's lines in order (after any value-rule line)
    };
    auto setReboot = [](CHIntent &s, const char *member, std::function<void(CHIntent &)> f) {
        bool ok = false;
        HSharedPtr reboot = s.getHIntent(QStringLiteral("RebootOptions"), &ok);
        f(*reboot);
        Q_UNUSED(member);
    };
    const std::vector<Case> cases = {
        {"status in other case", [](CHIntent &s) { s.setString(QStringLiteral("RequestStatus"), QStringLiteral("activated")); },
         true, {}},
        {"status IDLE", [](CHIntent &s) { s.setString(QStringLiteral("RequestStatus"), QStringLiteral("IDLE")); }, true, {}},
        {"status None", [](CHIntent &s) { s.setString(QStringLiteral("RequestStatus"), QStringLiteral("None")); }, false,
         {QStringLiteral("Request Status value None is invalid")}},
        {"status empty", [](CHIntent &s) { s.setString(QStringLiteral("RequestStatus"), QString("")); }, false,
         {QStringLiteral("Request Status value  is invalid")}},
        {"no status", [](CHIntent &s) { s.removeMember(QStringLiteral("RequestStatus")); }, false,
         {QStringLiteral("Unable to find request status in vek settings namespace")}},
        {"operation mode offline", [](CHIntent &s) { s.setString(QStringLiteral("OperationMode"), QStringLiteral("OFFLINE")); },
         true, {}},
        {"operation mode other", [](CHIntent &s) { s.setString(QStringLiteral("OperationMode"), QStringLiteral("Away")); },
         false, {QStringLiteral("Operation Mode value Away is invalid")}},
        {"baseline in capitals",
         [](CHIntent &s) { s.setString(QStringLiteral("UriBaseline"), QStringLiteral("HTTPS://host/ZAB.ISO")); }, true, {}},
        {"baseline ending in a slash",
         [](CHIntent &s) { s.setString(QStringLiteral("UriBaseline"), QStringLiteral("http://host/zab.iso/")); }, false,
         {QStringLiteral("Baseline uri value http://host/zab.iso/ is invalid")}},
        {"additional baseline empty", [](CHIntent &s) { s.setString(QStringLiteral("AdditionalBaseline"), QString("")); },
         false, {QStringLiteral("Additional Baseline uri value  is invalid")}},
        {"no baselines",
         [](CHIntent &s) {
             s.removeMember(QStringLiteral("UriBaseline"));
             s.removeMember(QStringLiteral("AdditionalBaseline"));
         },
         false,
         {QStringLiteral("Unable to find Baseline uri in vek settings namespace"),
          QStringLiteral("Unable to find Additional Baseline uri in vek settings namespace")}},
        {"delay 60", [&](CHIntent &s) { setReboot(s, "", [](CHIntent &r) { r.setInt(QStringLiteral("DelaySeconds"), 60); }); },
         true, {}},
        {"delay 3600",
         [&](CHIntent &s) { setReboot(s, "", [](CHIntent &r) { r.setInt(QStringLiteral("DelaySeconds"), 3600); }); }, true, {}},
        {"delay 59",
         [&](CHIntent &s) { setReboot(s, "", [](CHIntent &r) { r.setInt(QStringLiteral("DelaySeconds"), 59); }); }, false,
         {QStringLiteral("Reboot delay value 59 is invalid")}},
        {"delay 3601",
         [&](CHIntent &s) { setReboot(s, "", [](CHIntent &r) { r.setInt(QStringLiteral("DelaySeconds"), 3601); }); }, false,
         {QStringLiteral("Reboot delay value 3601 is invalid")}},
        // Without a delay the other two sub-steps still run.
        {"no delay, bad action",
         [&](CHIntent &s) {
             setReboot(s, "", [](CHIntent &r) {
                 r.removeMember(QStringLiteral("DelaySeconds"));
                 r.setString(QStringLiteral("Action"), QStringLiteral("reboot"));
             });
         },
         false,
         {QStringLiteral("Unable to find reboot delay in vek settings namespace"),
          QStringLiteral("Reboot action value reboot is invalid")}},
        {"message of 257",
         [&](CHIntent &s) {
             setReboot(s, "", [](CHIntent &r) { r.setString(QStringLiteral("RebootMessage"), QString(257, QLatin1Char('m'))); });
         },
         false,
         {QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is 256 characters"),
          QStringLiteral("Reboot message value %1 is invalid").arg(QString(257, QLatin1Char('m')))}},
        {"action yes", [&](CHIntent &s) { setReboot(s, "", [](CHIntent &r) { r.setString(QStringLiteral("Action"), QStringLiteral("yes")); }); },
         true, {}},
        {"no message, no action",
         [&](CHIntent &s) {
             setReboot(s, "", [](CHIntent &r) {
                 r.removeMember(QStringLiteral("RebootMessage"));
                 r.removeMember(QStringLiteral("Action"));
             });
         },
         false,
         {QStringLiteral("Unable to find reboot message in vek settings namespace"),
          QStringLiteral("Unable to find reboot action in vek settings namespace")}},
        // Without reboot options one line, and the flag is still checked.
        {"no reboot options, no flag",
         [](CHIntent &s) {
             s.removeMember(QStringLiteral("RebootOptions"));
             s.removeMember(QStringLiteral("RebootAllowed"));
         },
         false,
         {QStringLiteral("Unable to find reboot options in vek settings namespace"),
          QStringLiteral("Unable to find reboot allowed flag in vek settings namespace")}},
        {"reboot options not a record",
         [](CHIntent &s) {
             s.removeMember(QStringLiteral("RebootOptions"));
             s.setString(QStringLiteral("RebootOptions"), QStringLiteral("IfNeeded"));
         },
         false, {QStringLiteral("Unable to find reboot options in vek settings namespace")}},
        {"reboot allowed true", [](CHIntent &s) { s.setBool(QStringLiteral("RebootAllowed"), true); }, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CKIVToolsSettingsNS settings = validSettings();
        c.change(settings);
        const int from = logText().size();
        EXPECT_EQ(settings.validateContent(), c.valid);
        if (c.messages.isEmpty()) {
            EXPECT_EQ(logText().mid(from), QString());
            continue;
        }
        for (int p : positions(from, c.messages))
            EXPECT_GE(p, 0) << recordsSince(from).join('\n').toStdString();
        // The options step says its fault once, whatever the sub-steps.
        EXPECT_LE(recordsSince(from).filter(QStringLiteral("Unable to find reboot options")).size(), 1);
    }
}

TEST_F(Validation, ARejectedBaselineWithCredentialsIsLoggedOnlyMasked)
{
    CKIVToolsSettingsNS settings = validSettings();
    settings.setString(QStringLiteral("UriBaseline"), QStringLiteral("https://admin:S3cretPw@host/zab.img"));
    const int from = logText().size();
    EXPECT_FALSE(settings.validateContent());
    const QString written = logText().mid(from);
    EXPECT_FALSE(written.contains(QLatin1String("S3cretPw")));
    EXPECT_FALSE(written.contains(QLatin1String("admin:")));
    EXPECT_GE(countLogLines(LOG_INFO, QStringLiteral("Baseline uri value https://<********>host/zab.img is invalid")), 1);
    bool ok = false;
    EXPECT_EQ(settings.getString(QStringLiteral("UriBaseline"), &ok), QStringLiteral("https://admin:S3cretPw@host/zab.img"));
}

TEST_F(Validation, ProductTaskSettingsTable)
{
    struct Case
    {
        const char *doc;
        bool valid;
        QStringList messages; // in order
        int lines;            // records written by the check itself
    };
    const char *warnTasks = "Unable to read TaskSettings from kivserversettings/tasksettings namespace";
    const std::vector<Case> cases = {
        {R"({"Name":"tasks"})", false, {QLatin1String(warnTasks)}, 1},
        {R"({"TaskSettings":"none"})", false, {QLatin1String(warnTasks)}, 1},
        {R"({"TaskSettings":[]})", true, {}, 0},
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"BIOS","ProgramName":"p","Order":1},
            "TaskResults":{"TaskState":"Pending"}}}]})", true, {}, 0},
        // Empty program name: only that error, and its results are not read.
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"bios","ProgramName":"","Order":2}}}]})", false,
         {QStringLiteral("Error in ProgramName value  read from kivserversettings/tasksettings namespace is invalid")}, 1},
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"Storage"},"TaskResults":{"TaskState":"Idle"}}}]})",
         false,
         {QStringLiteral("Error in ProgramName value  read from kivserversettings/tasksettings namespace is invalid"),
          QStringLiteral("read from kivserversettings/tasksettings namespace is invalid")},
         2},
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"firmware"},"TaskResults":{"TaskState":"Running"}}}]})",
         true, {}, 0},
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"bios","ProgramName":"p","Order":1},
            "TaskResults":{"TaskState":"pending"}}}]})",
         false, {QStringLiteral("TaskSate value pending read from kivserversettings/tasksettings namespace is invalid")}, 1},
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"x"},"TaskResults":{}}}]})", false,
         {QStringLiteral("Unable to read TaskSate from kivserversettings/tasksettings namespace")}, 1},
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"x"}}}]})", false,
         {QStringLiteral("Unable to read TaskResults from kivserversettings/tasksettings namespace")}, 1},
        {R"({"TaskSettings":[{"Properties":{}}]})", false,
         {QStringLiteral("Unable to read BaselineSettings from kivserversettings/tasksettings namespace")}, 1},
        // No Type: fails without a line of its own, and its results are not read.
        {R"({"TaskSettings":[{"Properties":{"BaselineSettings":{},"TaskResults":{"TaskState":"bad"}}}]})", false, {}, 0},
        // The first lacks Properties; the second is still examined.
        {R"({"TaskSettings":[{"Other":1},{"Properties":{"BaselineSettings":{"Type":"x"},"TaskResults":{"TaskState":"Nope"}}}]})",
         false,
         {QStringLiteral("Unable to read Properties from kivserversettings/tasksettings namespace"),
          QStringLiteral("TaskSate value Nope read from kivserversettings/tasksettings namespace is invalid")},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        CXETaskSettingsNS tasks;
        const HSharedPtr parsed = parse(c.doc);
        ASSERT_FALSE(parsed.isNull());
        tasks.assign(*parsed);
        const int members = tasks.memberCount();
        const int from = logText().size();
        EXPECT_EQ(tasks.readTaskSettings(), c.valid);
        EXPECT_EQ(recordsSince(from).size(), c.lines) << recordsSince(from).join('\n').toStdString();
        for (int p : positions(from, c.messages))
            EXPECT_GE(p, 0);
        EXPECT_EQ(tasks.memberCount(), members);
    }
}

TEST_F(Validation, AdapterAndStoreAskTheRecordsChecks)
{
    CGlobal::initTempDirectory();
    CNYRAdapter adapter(QString(), false, true);
    int sent = 0;
    adapter.setExchange([&](const QString &, const QString &, const QString &, QByteArray &out, QString &) {
        ++sent;
        out = "{}";
        return 0;
    });
    CKIVToolsNS incomplete;
    incomplete.setString(QStringLiteral("Mode"), QStringLiteral("AutoStage"));
    QString etag;
    EXPECT_EQ(adapter.putRootNamespace(incomplete, etag), 1);
    CKIVToolsSettingsNS settings;
    EXPECT_EQ(adapter.putSettings(settings, etag), 1);
    EXPECT_EQ(sent, 0);
    CKIVToolsNS root = validRoot();
    EXPECT_EQ(adapter.putRootNamespace(root, etag), 0);
    EXPECT_GT(sent, 0);
    // A reply that fails the check is not taken over.
    CKIVToolsNS read;
    read.setString(QStringLiteral("Marker"), QStringLiteral("kept"));
    EXPECT_EQ(adapter.getRootNamespace(read, etag), 1);
    EXPECT_TRUE(read.hasMember(QStringLiteral("Marker")));

    CJsonInterface store(nullptr);
    store.ensureRecordInitialised(QStringLiteral("CVEKData"));
    EXPECT_EQ(store.setVEKDataFromJson(root, std::nullopt), 0);
    EXPECT_EQ(store.setVEKDataFromJson(incomplete, std::nullopt), 1);
}
