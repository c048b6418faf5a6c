// The whole installation of one downloaded component: the name check, the
// kind, the attempts, the log text, the audit record and the clean-up.
#include "installfixture.h"

#include "global/auditlog.h"
#include "privatesyslog.h"

#include <cerrno>
#include <cstring>

using namespace installtest;

namespace {

// Runs installComponent on packages placed in the staging directory and keeps what it hands back
// in members, so that a test can check the name, the log text and the result word after the call.
// Audit records go to a syslog private to the test.
class InstallComponentTest : public InstallTest
{
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        // The private syslog has to be running before a test can write an audit record. An ASSERT
        // is used since every count of records would be meaningless without it.
        ASSERT_TRUE(m_syslog.start(scratch(QStringLiteral("syslog")))) << std::strerror(errno);
        // Clears the shared audit writer, so that one left from an earlier test is not used with
        // this test's syslog.
        CSyslogWriter::setInstance({});
        // Packages are trusted unless a test sets another check, which keeps the trust rule out of
        // tests about attempts and clean-up.
        m_install.setPackageCheck(trustAll());
    }
    void TearDown() override
    {
        // The audit objects go with the logger, before the syslog does.
        CGlobal::closeGlobalLogger();
        CSyslogWriter::setInstance({});
    }

    // Installs one package from the staging directory and returns the result of installComponent.
    // The name goes in through a member because the call rewrites it, and the tests read the new
    // form from m_name.
    int install(const QString &name, const QStringList &parameters = {})
    {
        m_name = name;
        // Both outputs start as "unset", so a test can tell a call that wrote nothing from one
        // that wrote an empty text.
        m_logText = m_word = QStringLiteral("unset");
        return m_install.installComponent(kStage, m_name, parameters, &m_logText, &m_word, 4096);
    }
    // A package holding a bundle zip the listing accepts.
    void bundlePackage(const QString &name, const QString &bundle, const QByteArray &answer = QByteArray())
    {
        esxcli(bundle + QStringLiteral(".listable"), "");
        if (!answer.isEmpty())
            esxcli(bundle + QStringLiteral(".install"), answer);
        // Builds a zip within a zip: the outer one is the download, and its only entry is the
        // bundle, itself a real zip with a metadata.zip entry.
        makeZip(kStage + QLatin1Char('/') + name, {{bundle, zipBytes({{"metadata.zip", "m"}})}});
    }
    int auditRecords(const QByteArray &text) { return m_syslog.countHolding(text); }

    vektest::PrivateSyslog m_syslog;
    CInstall m_install;
    QString m_name, m_logText, m_word;
};

} // namespace

TEST(InstallKind, ByTheFoundName)
{
    using Kind = CInstall::Kind;
    // The end of the name decides, after blanks around it are dropped and letter case is ignored.
    // "x.vmexe.zip" is therefore a bundle and "Fw_VMw.zip.vmexe" an executable, although each
    // holds the other kind's suffix further in. A zip is an ESXi component only when its name ends
    // in "_VMw.zip".
    const QList<QPair<QString, Kind>> cases = {
        {"Fw_VMw.zip", Kind::EsxComponent},       {" fw_vmw.ZIP ", Kind::EsxComponent},
        {"x.vmexe.zip", Kind::EsxBundle},         {"x.vmexe64", Kind::FirmwareExecutable},
        {"X.VMEXE", Kind::FirmwareExecutable},    {"bundle.zip", Kind::EsxBundle},
        {"Fw_VMw.zip.vmexe", Kind::FirmwareExecutable},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CInstall::kindOf(c.first), c.second) << c.first.toStdString();

    // Only 0, 1 and 2 pass through; every other status in the table becomes -1. This is the form
    // in which the log text gives its return code, so status 100 is written there as -1.
    const QList<QPair<int, int>> codes = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {-1, -1}, {96, -1}, {100, -1}};
    for (const auto &c : codes) {
        // 55 is no expected value, so a call that failed to write the code would show.
        int code = 55;
        CInstall::normaliseComponentResult(c.first, &code);
        EXPECT_EQ(code, c.second) << c.first;
    }
}

TEST_F(InstallComponentTest, BundleProcessedInOneAttempt)
{
    bundlePackage(QStringLiteral("pkg.zip"), QStringLiteral("Fw.zip"));
    EXPECT_EQ(install(QStringLiteral("pkg.zip")), 0) << logText().toStdString();
    EXPECT_EQ(m_word, QStringLiteral("Success"));
    const QString output = QStringLiteral("Installation Result\n   Message: Operation finished successfully.\n"
                                          "   Reboot Required: false\n   Components Installed: Fw.zip\n");
    EXPECT_EQ(m_logText, QStringLiteral("\n=============== Vektool Installation Log ===============\n"
                                        "\nComponent name : Fw.zip\n")
                             + output
                             + QStringLiteral("Return Code : 0"
                                              "\n==================================================================\n"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Component Fw.zip had been attempted to install 1 time(s)")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Retrying the deployment")), 0);
    // One installation writes this line twice. The location is the unpack folder, which is the
    // package name without its ".zip".
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Component bundle identified is Fw.zip at location %1/pkg")
                                          .arg(kStage)),
              2);
    // The audit record names the bundle found inside the package, not the downloaded pkg.zip.
    EXPECT_EQ(auditRecords("Fw.zip Installation Success"), 1);
    // Everything unpacked and the download are gone; the name lost ".zip".
    EXPECT_EQ(m_name, QStringLiteral("pkg"));
    EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/pkg.zip")));
    EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/pkg")));
}

// Statuses 6 and 7 are tried a second time and then given up, while 100 and 1 end after the first
// run. The fake component exits with the same status each time, so the retried rows also show that
// the second attempt is the last.
TEST_F(InstallComponentTest, AttemptsByStatus)
{
    setEsxiVersion(QStringLiteral("6.7.0"));
    struct Case
    {
        const char *name;
        int exitStatus;
        int attempts;
        QByteArray audit;
    };
    const QList<Case> cases = {
        {"6 twice", 6, 2, "cp1.vmexe Installation Failed"},
        {"7 twice", 7, 2, "cp1.vmexe Installation Failed"},
        {"100", 100, 1, "cp1.vmexe Installation Failed"},
        {"1", 1, 1, "cp1.vmexe Installation Success, Reboot Required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the record of component runs are emptied for each row, because the counts
        // below are meant for one installation only.
        globaltest::startEmptyLog();
        QFile::remove(componentRecord());
        // The syslog keeps its records across rows, and the first three rows look for the same
        // text. The count before the run is therefore the base: the third row starts from 2 and
        // must reach 3.
        const int before = auditRecords(c.audit);
        qputenv("VEK_FAKE_COMPONENT_EXIT", QByteArray::number(c.exitStatus));
        package(QStringLiteral("fw.zip"), QStringLiteral("cp1.vmexe"), fixture());
        // For an executable the result is its own exit status, unchanged, also when all attempts
        // failed.
        EXPECT_EQ(install(QStringLiteral("fw.zip")), c.exitStatus);
        EXPECT_EQ(componentRuns().size(), c.attempts);
        // The first attempt is not announced as a retry, so two attempts give one such line and a
        // single attempt gives none.
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Retrying the deployment of cp1.vmexe")), c.attempts - 1);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Component cp1.vmexe had been attempted to install %1 time(s)")
                                              .arg(c.attempts)),
                  1);
        EXPECT_EQ(auditRecords(c.audit), before + 1);
        // The log text of an executable is the newest component log section.
        EXPECT_EQ(m_logText, CInstall::readComponentLog());
    }
}

TEST_F(InstallComponentTest, UntrustedSignerIsNotRetried)
{
    bundlePackage(QStringLiteral("pkg.zip"), QStringLiteral("Fw.zip"),
                  "[InstallationError]\n Could not find a trusted signer.\n");
    // The result is 96, not the parser's code 100 for an untrusted signer; the word still carries
    // the parser's name for it.
    EXPECT_EQ(install(QStringLiteral("pkg.zip")), 96);
    EXPECT_EQ(m_word, QStringLiteral("UpdateInvalidFile"));
    // Neither 96 nor 100 appears in the log text, as the return code is normalised before it is
    // written.
    EXPECT_TRUE(m_logText.endsWith(QStringLiteral("Return Code : -1") + INSTALL_LOG_RULE)) << m_logText.toStdString();
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Component Fw.zip had been attempted to install 1 time(s)")), 1);
    EXPECT_EQ(auditRecords("Fw.zip Installation Failed"), 1);
}

// The first apply is refused and names Fw2. That component is removed, its name takes the place of
// Fw.zip for the rest of the installation, and a second apply runs with it. The attempt count, the
// log text and the audit record then speak of Fw2.
TEST_F(InstallComponentTest, ImpactedComponentsReplaceTheName)
{
    bundlePackage(QStringLiteral("pkg.zip"), QStringLiteral("Fw.zip"),
                  "[ComponentDowngradeError]\n Downgrade of a Component is not supported. Impacted Components in "
                  "this transaction: Fw2\n");
    EXPECT_EQ(install(QStringLiteral("pkg.zip")), 0) << logText().toStdString();
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Retrying the deployment of Fw2")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Component Fw2 had been attempted to install 2 time(s)")), 1);
    EXPECT_TRUE(m_logText.contains(QStringLiteral("\nComponent name : Fw2\n")));
    EXPECT_EQ(auditRecords("Fw2 Installation Success"), 1);
    const QList<Recorded> calls = esxcliCalls();
    QStringList depots;
    for (const Recorded &run : calls) {
        // Leaves out the listing calls, whose second word is "sources". value() gives an empty
        // string for a call with fewer words, where an index would be out of range.
        if (run.args.value(1) == QLatin1String("component"))
            depots << run.args.join(' ');
    }
    // The order matters: the removal has to come between the two applies. The second path ends in
    // plain Fw2, since the name reported by esxcli is used as it stands.
    EXPECT_EQ(depots, (QStringList{"software component apply -d " + kStage + "/pkg/Fw.zip",
                                   "software component remove -n Fw2",
                                   "software component apply -d " + kStage + "/pkg/Fw2"}));
}

TEST_F(InstallComponentTest, CallersNameLosesEveryZip)
{
    setEsxiVersion(QStringLiteral("6.7.0"));
    package(QStringLiteral("x.zip.tar"), QStringLiteral("cp1.vmexe"), fixture());
    EXPECT_EQ(install(QStringLiteral("x.zip.tar")), 0) << logText().toStdString();
    // ".zip" is taken out wherever it stands, not only at the end, so "x.zip.tar" becomes "x.tar".
    // Both spellings must be gone afterwards: the first is the download, the second the path made
    // from the shortened name.
    EXPECT_EQ(m_name, QStringLiteral("x.tar"));
    EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/x.zip.tar")));
    EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/x.tar")));
}

TEST_F(InstallComponentTest, FailedUnpackingCleansUpAndReportsNothing)
{
    makeZip(kStage + QStringLiteral("/pkg.zip"), {{"readme.txt", "no component"}});
    // A folder in the payload directory that this package has nothing to do with; the clean-up
    // after a failed unpacking must not reach it.
    ASSERT_TRUE(QDir().mkpath(COMPONENT_WORK_DIR + QStringLiteral("/Other")));
    EXPECT_EQ(install(QStringLiteral("pkg.zip")), 96);
    // A package without a component ends before any attempt, so neither output is written and no
    // audit record is made, while the download and its unpack folder are still removed.
    EXPECT_EQ(m_word, QStringLiteral("unset"));
    EXPECT_EQ(m_logText, QStringLiteral("unset"));
    EXPECT_EQ(m_syslog.records().size(), 0);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to get the bundle zip from the component pkg.zip located "
                                                      "at %1")
                                           .arg(kStage)),
              1);
    EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/pkg.zip")));
    EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/pkg")));
    EXPECT_TRUE(QFileInfo(COMPONENT_WORK_DIR + QStringLiteral("/Other")).isDir()) << "left alone";
}

TEST_F(InstallComponentTest, PayloadFolderStaysForAFirmwareExecutable)
{
    setEsxiVersion(QStringLiteral("6.7.0"));
    ASSERT_TRUE(QDir().mkpath(COMPONENT_WORK_DIR + QStringLiteral("/Other")));
    package(QStringLiteral("fw.zip"), QStringLiteral("cp1.vmexe"), fixture());
    EXPECT_EQ(install(QStringLiteral("fw.zip")), 0);
    EXPECT_TRUE(QFileInfo(COMPONENT_WORK_DIR + QStringLiteral("/Other")).isDir());
    // Emptying the payload directory belongs to the installation of an ESXi component. For an
    // executable it is not even tried, so neither its success nor its failure line may appear.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Quillet_Component folder")), 0);
}

TEST_F(InstallComponentTest, NamesThatAreNotPlainDoNothing)
{
    // Files that must all survive: the download itself, and what lies in the
    // staging directory and in the folder above it.
    const QStringList keep = {kStage + QStringLiteral("/...zip"), kStage + QStringLiteral("/.zip"),
                              kStage + QStringLiteral("/keep.txt"), QStringLiteral("/opt/vek/tmp/keep.txt")};
    for (const QString &file : keep)
        ASSERT_TRUE(vektest::writeFile(file, "kept"));
    // The folder exists, so "sub/pkg.zip" is refused for its form and not because its path leads
    // nowhere.
    ASSERT_TRUE(QDir().mkpath(kStage + QStringLiteral("/sub")));
    // Each name would lead the clean-up out of its own files once ".zip" is taken out: "...zip"
    // becomes "..", the folder above the staging directory, ".zip" becomes empty and "..zip.zip"
    // becomes ".", both the staging directory itself. The names with a slash point into another
    // folder.
    const QStringList names = {"...zip", ".zip", "", ".", "..", "sub/pkg.zip", "../pkg.zip", "..zip.zip"};
    QStringList asked;
    // Replaces the fixture's check with one that notes each path it is asked about, to show how
    // far a refused name gets.
    m_install.setPackageCheck([&asked](const QString &path) {
        asked << path;
        return true;
    });
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(install(name), 96);
        // A refused name is handed back as it was given; ".zip" is taken out only from a name that
        // passed the check.
        EXPECT_EQ(m_name, name);
        EXPECT_EQ(m_word, QStringLiteral("unset"));
        EXPECT_EQ(m_logText, QStringLiteral("unset"));
    }
    // The name is judged before the package is: a refused one never reaches the trust check.
    EXPECT_TRUE(asked.isEmpty());
    for (const QString &file : keep)
        EXPECT_EQ(vektest::readFile(file), "kept") << file.toStdString();
    EXPECT_TRUE(QFileInfo(kStage + QStringLiteral("/sub")).isDir());
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Deploying component")), 0);
}

TEST_F(InstallComponentTest, CleanUpTakesEverythingUnpackedWhateverTheResult)
{
    setEsxiVersion(QStringLiteral("6.7.0"));
    // Entries starting with a dot, one of them in a subfolder. A removal that listed only visible
    // files would leave them, and their folders could then not be removed.
    const QList<QPair<QString, QByteArray>> hidden = {{".settings", "s"}, {"docs/.notes", "n"}};
    const struct
    {
        const char *name;
        QList<QPair<QString, QByteArray>> entries;
        int result;
    } cases[] = {
        {"installed", QList<QPair<QString, QByteArray>>{{"cp1.vmexe", fixture()}} + hidden, 0},
        {"nothing to install", QList<QPair<QString, QByteArray>>{{"readme.txt", "r"}} + hidden, 96},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows use the same package name, so the second also starts from the clean state the
        // first must have left.
        makeZip(kStage + QStringLiteral("/pkg.zip"), c.entries);
        EXPECT_EQ(install(QStringLiteral("pkg.zip")), c.result) << logText().toStdString();
        EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/pkg.zip")));
        EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/pkg")));
    }
    // The log is not emptied between the rows, so this covers the clean-up after the success and
    // after the failure.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to remove the folder")), 0);
}
