// What `cmake --install` lays down: the agent, its data, and what makes it a
// registered service (the service script and the systemd unit, naming the
// installed program), and the manual that the help refers to.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "installedagent.h"
#include "testhelpers.h"

namespace {

TEST(InstallTree, HoldsTheAgentItsServiceRegistrationAndItsManual)
{
    // A prefix of its own: the layout follows it.
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    QByteArray out, err;
    ASSERT_EQ(vektest::runProgram(QStringLiteral(VEK_CMAKE_COMMAND),
                                  {QStringLiteral("--install"), vektest::binaryDir(), QStringLiteral("--prefix"),
                                   prefix.path()},
                                  &out, &err, 60000),
              0)
        << out.constData() << err.constData();
    const QDir root(prefix.path());

    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("bin/vek"))).isExecutable());
    // The folder of the configuration backup before an installation: root's alone.
    const QFileInfo config(root.filePath(QStringLiteral("config")));
    EXPECT_TRUE(config.isDir());
    EXPECT_EQ(config.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("data/OnDemandHelp.txt"))));

    const QFileInfo script(root.filePath(QStringLiteral("bin/vekd.sh")));
    ASSERT_TRUE(script.isFile());
    EXPECT_TRUE(script.isExecutable());
    EXPECT_FALSE(script.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther));
    // Without systemd or a running service it reports "not running" (3).
    ASSERT_EQ(vektest::runProgram(script.filePath(), {QStringLiteral("status")}, &out, &err, 10000), 3)
        << out.constData() << err.constData();
    EXPECT_EQ(out, QByteArray("vek service is not running\n"));
    EXPECT_EQ(vektest::runProgram(script.filePath(), {QStringLiteral("bogus")}, &out, &err, 10000), 2);

    const QByteArray unit = vektest::readFile(root.filePath(QStringLiteral("lib/systemd/system/vek.service")));
    const QByteArray bin = QFile::encodeName(root.filePath(QStringLiteral("bin")));
    // Stop and kill signal the agent alone (a running engine is not killed
    // with it), a failed service comes back, and it starts once the network is up.
    const QList<QByteArray> lines = {"Documentation=man:vek(8)", "Wants=network-online.target",
                                     "After=network-online.target", "ExecStart=" + bin + "/vek /svc",
                                     "WorkingDirectory=" + bin, "KillMode=process", "KillSignal=SIGTERM",
                                     "Restart=on-failure", "WantedBy=multi-user.target"};
    for (const QByteArray &line : lines)
        EXPECT_TRUE(unit.contains("\n" + line + "\n")) << line.constData() << " in\n" << unit.constData();

    // The manual: the man page made from docs/vek.md, and the text itself.
    const QByteArray man = vektest::readFile(root.filePath(QStringLiteral("share/man/man8/vek.8")));
    EXPECT_TRUE(man.startsWith(".TH \"vek\" \"8\"") || man.contains("\n.TH \"vek\" \"8\""))
        << man.left(400).constData();
    EXPECT_TRUE(man.contains("Exit status")) << man.left(400).constData();
    EXPECT_EQ(vektest::readFile(root.filePath(QStringLiteral("share/doc/vek/vek.md"))),
              vektest::readFile(vektest::sourceDir() + QStringLiteral("/docs/vek.md")));
    // The help names where the manual lies.
    EXPECT_TRUE(vektest::readFile(root.filePath(QStringLiteral("data/OnDemandHelp.txt")))
                    .contains("/opt/vek/share/man/man8/vek.8"));
}

} // namespace
