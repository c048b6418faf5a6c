// The settings verbs of the installed vek against the controller simulator:
// EXPORTCONFIG into a new folder, HELP, and CLEARAROCREDS after stored
// credentials.
#include "e2efixture.h"

#include <QDir>
#include <QFileInfo>

#include "testhelpers.h"

namespace {

using e2e::AgentTest;

class SettingsHighSecurity : public AgentTest
{
protected:
    SettingsHighSecurity() { m_security = 4; }
};

TEST_F(SettingsHighSecurity, StoredCredentialsAreCleared)
{
    act(QStringLiteral("security"), {{"users", QJsonObject{{"vekadmin", QJsonObject{{"password", "Hs-pass-2"}}}}}});
    const vektest::AgentRun set = vek({"-set", "AROUSERNAME=vekadmin", "AROPASSWORD=Hs-pass-2"});
    EXPECT_TRUE(set.lines().contains(QStringLiteral(
        "Successfully saved Aro credentials. Use the command vek -cleararocreds to clear stored Aro credentials.")))
        << set.out.constData();
    ASSERT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKAroDetails")).value("username").toString(),
              QStringLiteral("vekadmin"));

    const vektest::AgentRun clear = vek({"-cleararocreds"});
    EXPECT_EQ(clear.status, 0) << clear.out.constData() << clear.err.constData();
    EXPECT_TRUE(clear.lines().contains(QStringLiteral("Removed Aro credentials from database.")))
        << clear.out.constData();
    EXPECT_EQ(vektest::agentRecordFile(QStringLiteral("CVEKAroDetails")).value("username").toString(), QString());
}

TEST_F(AgentTest, ExportIntoANewFolderAndHelp)
{
    const vektest::AgentRun exported = vek({"-exportconfig", "/var/tmp/vekexport/c.dat"});
    EXPECT_EQ(exported.status, 0) << exported.out.constData() << exported.err.constData();
    const QByteArray file = vektest::readFile(QStringLiteral("/var/tmp/vekexport/c.dat"));
    EXPECT_TRUE(file.startsWith("[<FORCE>]\n")) << file.constData();
    EXPECT_TRUE(file.contains("\n[<MODE>]\n")) << file.constData();
    EXPECT_TRUE(exported.lines().contains(QStringLiteral("Exported to /var/tmp/vekexport/c.dat successfully")))
        << exported.out.constData();
    QDir(QStringLiteral("/var/tmp/vekexport")).removeRecursively();

    const vektest::AgentRun help = vek({"-help"});
    EXPECT_EQ(help.status, 0) << help.out.constData() << help.err.constData();
    const QByteArray text = vektest::readFile(QStringLiteral("/opt/vek/data/OnDemandHelp.txt"));
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(help.out, QByteArray("vek, the server update agent. Copyright (C) 2026 the vek developers.\n") + text +
                            "\n");
}

} // namespace
