// The offline environment's deploy with the installed vek: the install set on
// a USB mount point that the mount stand-in lists, the packages under the
// private /mnt/boot, the staging folder under the private /var/tmp.
#include "e2efixture.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "testhelpers.h"

namespace {

using e2e::AgentTest;

const QString kStaging = QStringLiteral("/var/tmp/vek/stagingdirectory");

class OfflineDeployCommand : public AgentTest
{
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        if (HasFatalFailure())
            return;
        const QString media = QStringLiteral("/tmp/offline");
        ASSERT_EQ(vektest::runProgram(
                      QStringLiteral("python3"),
                      {vektest::sourceDir() + QStringLiteral("/tools/mkbundle/bundlemedia.py"),
                       QStringLiteral("offline-media"), media,
                       QStringLiteral(R"({"packages": {"a.rpm": "a", "b.rpm": "b"},
                                          "steps": [{"file": "a.rpm", "params": "-s -f", "wait": 0},
                                                    {"file": "b.rpm", "params": "-q", "wait": 1}]})")}),
                  0);
        ASSERT_EQ(vektest::runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), media + QStringLiteral("/boot"),
                                                             QStringLiteral("/mnt/boot")}),
                  0);
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/media/usb0")));
        ASSERT_TRUE(QFile::copy(media + QStringLiteral("/usb/installset.json"),
                                QStringLiteral("/media/usb0/installset.json")));
    }
    vektest::AgentRun deploy(bool offline)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("VEK_FAKE_MOUNT_LIST"), QStringLiteral("/dev/sdb1 on /media/usb0 type vfat (rw)"));
        if (offline)
            env.insert(QStringLiteral("HALCYX"), QStringLiteral("1"));
        return vek({QStringLiteral("-deploy"), QStringLiteral("offlinehighsecurity")}, env);
    }
    int records(const QString &text)
    {
        int n = 0;
        for (int at = vektest::findLogRecord(log(), text); at >= 0; at = vektest::findLogRecord(log(), text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(OfflineDeployCommand, StepsAreLoggedAndTheResultIsAlwaysOne)
{
    const vektest::AgentRun run = deploy(true);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
    EXPECT_EQ(records(QStringLiteral("Floppy mounted at /media/usb0")), 1);
    EXPECT_EQ(records(QStringLiteral("Deploying component (a.rpm) with parameters (-s -f)")), 1);
    EXPECT_EQ(records(QStringLiteral("Deploying component (b.rpm) with parameters (-q)")), 1);
    EXPECT_TRUE(QFileInfo(kStaging + QStringLiteral("/a.rpm")).isFile());
    struct stat st;
    ASSERT_EQ(::lstat(kStaging.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0700));
    EXPECT_GE(run.ms, 1000); // the second step's wait
}

TEST_F(OfflineDeployCommand, OutsideTheOfflineEnvironmentNothingIsCopied)
{
    const vektest::AgentRun run = deploy(false);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
    EXPECT_EQ(records(QStringLiteral("This command is not supported; it is supported only in offline mode")), 1);
    EXPECT_FALSE(QFileInfo::exists(kStaging));
}

TEST_F(OfflineDeployCommand, StagingParentThatIsALinkIsRefused)
{
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/tmp/elsewhere")));
    ASSERT_EQ(::symlink("/tmp/elsewhere", "/var/tmp/vek"), 0);
    const vektest::AgentRun run = deploy(true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(records(QStringLiteral("Unable to copy folder")), 1);
    EXPECT_EQ(records(QStringLiteral("Deploying component")), 0);
    EXPECT_TRUE(QDir(QStringLiteral("/tmp/elsewhere")).isEmpty());
}

} // namespace
