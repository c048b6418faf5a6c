// The diagnosis of a failed exchange, against the controller simulator: the
// channel devices and the service's pid file are real; the firmware version
// comes from the test.
#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "channel/pask.h"
#include "credentials/credentials.h"
#include "support/memory.h"
#include "security/pasksec_context.h"
#include "security/security.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <unistd.h>

#include <string>

namespace {

const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");
const char kVersionText[] = "Current Aro version is less than v2.30. Upgrade Aro firmware to v2.30 or higher";
const char kSaved[] = "The configuration changes for the command will be saved once the details are provided";
const char kDriverText[] = "Aro Pask Driver is not installed; VEK cannot function with out Aro Pask Driver";
const char kLegacyText[] = "Unable to read Aro version details. Ensure that Aro version is v2.30 or higher";
const char kNotRunning[] =
    "VEK service is not running. Execute '/opt/vek/bin/vekd.sh restart' and retry the command.";
const char kHigherSecurity[] = "Aro is in a higher security mode. VEK needs credentials to communicate with Aro. Use vek -set "
                               "arousername=<username> aropassword=<password> to set the Aro credentials. If Aro is in "
                               "CAC mode, then use vek -addcertificate <path_to_certificate_file> to set the certificate "
                               "details";
const char kFailed[] = "Communication to Aro failed. If Aro is configured in any of the higher security modes, then use "
                       "vek -set arousername=<username> aropassword=<password> to set the Aro credentials. If Aro is "
                       "in CAC mode, then use vek -addcertificate <path_to_certificate_file> to set the certificate "
                       "details";

void version(CNYRAdapter &adapter, int generation, float firmware)
{
    adapter.setVersionRead([generation, firmware](bool, int &g, float &v, QString &) {
        g = generation;
        v = firmware;
        return 0;
    });
}

std::string diagnose(CNYRAdapter &adapter)
{
    testing::internal::CaptureStdout();
    adapter.diagnoseCommunicationFailure();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class Diagnosis : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        vektest::ArosimProcess::Options options;
        options.status = QJsonObject{{"generation", 5}, {"security", 3}};
        // The secured channel's key agreement needs the controller's certificate.
        options.pkiDir = vektest::testPkiDir();
        sim = std::make_unique<vektest::ArosimProcess>(options);
        QString error;
        ASSERT_TRUE(sim->start(&error)) << error.toStdString();
        globaltest::useSystemPathOnly(); // no hypervisor: the channel's device layer decides
    }
    void TearDown() override
    {
        sim->stop();
        QFile::remove(kPidFile);
    }
    std::unique_ptr<vektest::ArosimProcess> sim;
};

TEST_F(Diagnosis, OldFirmwareIsToldOncePerAdapter)
{
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    version(adapter, 4, 2.20f);
    const std::string first = diagnose(adapter);
    EXPECT_EQ(first, std::string(kVersionText) + "\n" + kSaved + "\n");
    EXPECT_EQ(diagnose(adapter), "");
}

TEST_F(Diagnosis, RulesInOrder)
{
    // The service's pid file: none, naming the service program (this test
    // program stands for it), or naming a living process of another program.
    enum Pid { NoPid, ServicePid, OtherPid };
    struct Case
    {
        const char *name;
        bool redfish;
        Pid pid;
        int security;
        bool devices;
        const char *text;
        // The controller refused the credentials held before the diagnosis.
        bool refusedLogin = false;
    };
    const Case cases[] = {
        {"legacy table", false, ServicePid, 3, true, kLegacyText},
        {"no service pid file", true, NoPid, 4, true, kNotRunning},
        {"a pid file naming another program", true, OtherPid, 4, true, kNotRunning},
        {"channel device gone", true, ServicePid, 3, false, kDriverText},
        {"higher security state", true, ServicePid, 4, true, kHigherSecurity},
        {"production state", true, ServicePid, 3, true, kFailed},
        // A restart would not mend refused credentials.
        {"no service pid file, credentials refused", true, NoPid, 4, true, kHigherSecurity, true},
    };
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->act(QStringLiteral("set"), QJsonObject{{"security", c.security}}));
        ASSERT_TRUE(sim->act(c.devices ? QStringLiteral("open_sockets") : QStringLiteral("close_sockets")));
        if (c.pid == NoPid)
            QFile::remove(kPidFile);
        else
            ASSERT_TRUE(vektest::writeFile(
                kPidFile, QByteArray::number(c.pid == ServicePid ? qint64(::getpid()) : other.processId()) + "\n"));
        CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, c.redfish);
        version(adapter, 5, 1.10f);
        if (c.refusedLogin) {
            ASSERT_TRUE(sim->act(QStringLiteral("security"),
                                 QJsonObject{{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Right-1"}}}}}}));
            kivsrv::CredentialRecord wrong{};
            wrong.type = kivsrv::CredentialTypeUserPassword;
            wrong.user.userName = kivsrv::CopyText("vekadmin");
            wrong.user.password = kivsrv::CopyText("Wrong-2");
            ASSERT_EQ(PaskInitialize(nullptr), 0);
            ASSERT_EQ(PaskUseCredentials(&wrong), 0);
            kivsrv::ClearCredentials(&wrong);
            EXPECT_NE(PaskVerifyCredentials(), 0);
            ASSERT_TRUE(PaskLoginRefused());
        }
        const std::string out = diagnose(adapter);
        if (c.refusedLogin) {
            PaskTerminate();
            PaskSec_ResetModuleState();
        }
        EXPECT_EQ(out.rfind(c.text, 0), 0u) << out << (getenv("DIAGLOG") ? globaltest::logText().toStdString() : std::string());
        EXPECT_NE(out.find(kSaved), std::string::npos);
        if (c.devices) {
            EXPECT_EQ(out.find(kDriverText), std::string::npos) << out;
        }
    }
    other.kill();
    other.waitForFinished(5000);
}

} // namespace
