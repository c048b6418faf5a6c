// CONFIGURE with the installed vek: refused outside the offline environment;
// in it, the task run fetches a signed BIOS script from the controller's BLOB
// store, runs it and leaves the task Activated in the product's task list.
#include "e2efixture.h"

#include <QDir>
#include <QJsonArray>

#include "testhelpers.h"

namespace {

using e2e::AgentTest;

const QString kProductTasks = QStringLiteral("/redfish/v1/systems/1/kivserversettings/tasksettings/");

// Uses the same command line as the test below but without HALCYX set, so the refusal is checked
// by its exit status 1 and its console line.
TEST_F(AgentTest, ConfigureOutsideTheOfflineEnvironmentIsRefused)
{
    const vektest::AgentRun run = vek({"-configure", "options=BIOS"});
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    EXPECT_TRUE(run.lines().contains(QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue")))
        << run.out.constData();
}

TEST_F(AgentTest, ConfigureRunsASignedBiosTaskInTheOfflineEnvironment)
{
    // These exact bytes go both to the signing step and, as base64, into the BLOB store; if the
    // two differed, the signature would not belong to the script that is fetched. The script exits
    // 0 so that the task can succeed.
    const QByteArray script = "import sys\nsys.exit(0)\n";
    const QString scriptFile = QStringLiteral("/tmp/cfg/script.py");
    ASSERT_TRUE(vektest::writeFile(scriptFile, script));
    ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"),
                                  {QStringLiteral(VEK_MKBUNDLE), QStringLiteral("floppy"),
                                   QStringLiteral("/opt/vek/signature_files"), QStringLiteral("--script"), scriptFile,
                                   QStringLiteral("--trust"), QStringLiteral(VEK_TEST_TRUST)}),
              0);
    // Namespace "tmp" and key "biosActuatorZIP" mirror the task's ProgramName,
    // /tmp/biosActuatorZIP; change them together.
    act(QStringLiteral("blob_put"),
        {{"namespace", "tmp"}, {"key", "biosActuatorZIP"}, {"data", QString::fromLatin1(script.toBase64())}});
    // The task starts Pending with an empty MessageID, so the Activated and Success expected at
    // the end cannot be left over from the seed. Its Type is the BIOS named in the command's
    // options.
    const QJsonObject task{
        {"Properties",
         QJsonObject{{"BaselineSettings", QJsonObject{{"Type", "BIOS"}, {"Order", 1}, {"ProgramName", "/tmp/biosActuatorZIP"}}},
                     {"TaskResults", QJsonObject{{"TaskState", "Pending"}, {"MessageID", ""}}}}}};
    act(QStringLiteral("namespaces_seed"),
        {{"server_settings", true}, {"tasksettings", QJsonObject{{"TaskSettings", QJsonArray{task}}}}});

    const vektest::AgentRun run = vek({"-configure", "options=BIOS"}, e2e::withVariable(QStringLiteral("HALCYX"), "1"));
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData()
                             << logExcerpt({QStringLiteral("configure"), QStringLiteral("GPG"), QStringLiteral("Blob")});
    // A missing key or an empty task list yields empty objects here, not a crash, so the two
    // expectations below then fail on empty strings.
    const QJsonObject results = controllerDoc(kProductTasks)
                                    .value("TaskSettings")
                                    .toArray()
                                    .at(0)
                                    .toObject()
                                    .value("Properties")
                                    .toObject()
                                    .value("TaskResults")
                                    .toObject();
    EXPECT_EQ(results.value("TaskState").toString(), QStringLiteral("Activated"));
    EXPECT_EQ(results.value("MessageID").toString(), QStringLiteral("Success"));
}

} // namespace
