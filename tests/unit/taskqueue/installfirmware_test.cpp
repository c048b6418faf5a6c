// Firmware executables: arguments, working folder, exit statuses, the run
// limit and the trust rule, each through a whole installation.
#include "installfixture.h"

using namespace installtest;

namespace {

// The install helper builds fw.zip anew on each call, so a test can install repeatedly even after
// a refused package was deleted from the staging directory.
class FirmwareTest : public InstallTest
{
protected:
    void SetUp() override
    {
        // The base SetUp sets version 7.0.3, so it has to run first; called last, it would undo
        // the 6.7.0 under which a ".vmexe" name counts as the component.
        InstallTest::SetUp();
        setEsxiVersion(QStringLiteral("6.7.0"));
        m_install.setPackageCheck(trustAll());
    }

    // Installs a package holding the fixture as cp1.vmexe.
    int install(const QStringList &parameters, qint64 size = 4096)
    {
        package(QStringLiteral("fw.zip"), QStringLiteral("cp1.vmexe"), fixture());
        QString name = QStringLiteral("fw.zip");
        // Both outputs start from a marker, so a call that fails to set them cannot pass on what
        // the previous call left there.
        m_logText = m_word = QStringLiteral("unset");
        // The size is handed over separately and need not match the zip, which lets a case go past
        // the size limit without a large file.
        return m_install.installComponent(kStage, name, parameters, &m_logText, &m_word, size);
    }

    const QString m_folder = kStage + QStringLiteral("/fw");
    CInstall m_install;
    QString m_logText, m_word;
};

} // namespace

TEST_F(FirmwareTest, ArgumentsAndWorkingFolder)
{
    const QString tmp = QStringLiteral("--tmp=") + m_folder;
    struct Case
    {
        QStringList parameters;
        qint64 size;
        QStringList expected;
    };
    // An empty list gets the defaults -s -f, while a list holding just "--no-sig-check" ends up
    // empty, because that word is dropped and no defaults replace it. The limit is 100 * 1024 *
    // 1024 = 104857600 bytes: that size adds nothing, one byte more puts --tmp in front.
    const QList<Case> cases = {
        {{}, 4096, {"-s", "-f"}},
        {{"--no-sig-check", "-f"}, 4096, {"-f"}},
        {{"--no-sig-check"}, 4096, {}},
        {{"a b", "--no-sig-check"}, 4096, {"a b"}},
        {{}, 104857600, {"-s", "-f"}},
        {{}, 104857601, {tmp, "-s", "-f"}},
        {{"-f"}, 104857601, {tmp, "-f"}},
    };
    const QString ownFolder = QDir::currentPath();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parameters.join(',').toStdString() + " " + std::to_string(c.size));
        // componentRuns returns every run in the record, so the record is removed to make the
        // count of one hold per case.
        QFile::remove(componentRecord());
        EXPECT_EQ(install(c.parameters, c.size), 0) << logText().toStdString();
        const QList<Recorded> runs = componentRuns();
        ASSERT_EQ(runs.size(), 1);
        EXPECT_EQ(runs[0].args, c.expected);
        EXPECT_EQ(runs[0].cwd, m_folder);
        // The executable runs in the unpacked folder, but the installing process must keep its own
        // working folder.
        EXPECT_EQ(QDir::currentPath(), ownFolder);
    }
    // Two cases match, the empty lists at 4096 and at 104857600 bytes; at 104857601 the --tmp
    // argument stands between the path and -s.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Deploying component (cp1.vmexe) using command ('%1/cp1.vmexe' "
                                                     "-s -f >& /opt/vek/tmp/cp1_vmexe.log 2>&1)")
                                          .arg(m_folder)),
              2);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("using command ('%1/cp1.vmexe' 'a b' >& ").arg(m_folder)), 1);
    // Just the empty list above the limit matches, since the other large case ends in -f without
    // -s.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Setting additional fw component parameters %1 -s -f").arg(tmp)), 1);
}

TEST_F(FirmwareTest, ExitStatusesGiveTheirWords)
{
    const QList<QPair<int, QString>> cases = {{0, "Success"},         {1, "SystemResetRequired"},
                                              {2, "AlreadyUpToDate"}, {5, "UpdateCancelled"},
                                              {6, "UpdateDependencyFailure"}, {100, "InternalError"},
                                              {42, "UpdateFailed"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // The executable inherits the environment, so the status it is to exit with must be set
        // before the install.
        qputenv("VEK_FAKE_COMPONENT_EXIT", QByteArray::number(c.first));
        EXPECT_EQ(install({}), c.first);
        EXPECT_EQ(m_word, c.second);
    }
}

TEST_F(FirmwareTest, ConsoleLogHoldsTheComponentLogSection)
{
    QFile::remove(COMPONENT_LOG_FILE);
    // The older line must be absent from the console log and from the returned text, which is why
    // both are compared whole below.
    ASSERT_TRUE(vektest::writeFile(COMPONENT_LOG_FILE, "an older run\n"));
    EXPECT_EQ(install({}), 0);
    const QString section = INSTALL_LOG_BANNER + QStringLiteral("fake component cp1.vmexe ran with -s -f\n");
    EXPECT_EQ(QString::fromUtf8(vektest::readFile(QStringLiteral("/opt/vek/tmp/cp1_vmexe.log"))), section);
    EXPECT_EQ(m_logText, section);
    EXPECT_EQ(m_word, QStringLiteral("Success"));
}

TEST_F(FirmwareTest, ExecutableOutlivingTheRunLimitIsStopped)
{
    qputenv("VEK_FAKE_COMPONENT_SLEEP", "30");
    m_install.setRunLimitSeconds(1);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(install({}), 124);
    // The bound is half of the 30 second sleep: waiting the sleep out fails, while a slow machine
    // still has ample room beyond the 1 second limit.
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(m_word, QStringLiteral("UpdateFailed"));
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Command ('%1/cp1.vmexe' -s -f) did not finish within 1 "
                                                      "seconds and was stopped")
                                           .arg(m_folder)),
              1)
        << logText().toStdString();
    EXPECT_EQ(componentRuns().size(), 1) << "no second attempt for a stopped executable";
}

TEST_F(FirmwareTest, UntrustedPackageRunsNothing)
{
    // A missing check must refuse just as one that answers no does.
    const QList<std::pair<const char *, CInstall::PackageCheck>> checks = {
        {"no check installed", nullptr},
        {"check says no", [](const QString &) { return false; }},
    };
    for (const auto &c : checks) {
        SCOPED_TRACE(c.first);
        QString asked;
        m_install.setPackageCheck(c.second);
        EXPECT_EQ(install({}), 96);
        EXPECT_EQ(m_word, QStringLiteral("UpdateInvalidFile"));
        const QString line = QStringLiteral("Component package %1/fw.zip is not in the list of trusted packages; its "
                                            "executable cp1.vmexe is not run")
                                 .arg(kStage);
        EXPECT_EQ(m_logText, line);
        EXPECT_TRUE(componentRuns().isEmpty());
        // A refusal leaves neither the download nor an unpacked folder in the staging directory.
        EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/fw.zip")));
        EXPECT_FALSE(QFileInfo::exists(m_folder));
    }
    // One line per case above; the count is taken before the next install, which is refused as
    // well.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("is not in the list of trusted packages; its executable")), 2);

    // The check is asked once, on the download as passed.
    QStringList asked;
    m_install.setPackageCheck([&asked](const QString &path) {
        asked << path;
        return false;
    });
    install({});
    EXPECT_EQ(asked, QStringList{kStage + QStringLiteral("/fw.zip")});
}
