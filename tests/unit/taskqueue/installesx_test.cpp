// ESXi bundles and components through the esxcli stand-in: the commands for
// each ESXi version, the payload run, the removal and the trust rule.
#include "installfixture.h"

using namespace installtest;

namespace {

// Parses to code 2 with the name Success.
const QByteArray kAlreadyInstalled = "Installation Result\n   Message: Host is not changed.\n   Reboot Required: false\n";
// Parses to code 1 with the name SystemResetRequired: the message is the same as for a plain
// success, and only the last line makes the difference.
const QByteArray kRebootRequired =
    "Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: true\n";
// Parses to code 3 and names Fw2, a component other than the one being applied, so the tests can
// tell its removal from that of the bundle.
const QByteArray kDowngrade = "[ComponentDowngradeError]\n   Downgrade of a Component is not supported. Impacted "
                              "Components in this transaction: Fw2\n";

class EsxTest : public InstallTest
{
protected:
    // Installs a package in the staging directory that holds the listable
    // zip `inner`.
    int installPackage(const QString &inner, const QStringList &parameters)
    {
        esxcli(inner + QStringLiteral(".listable"), "");
        makeZip(kStage + QStringLiteral("/pkg.zip"), {{inner, zipBytes({{"metadata.zip", "m"}})}});
        // A local variable because installComponent rewrites the name it gets; the tests using
        // this helper do not look at the new form.
        QString name = QStringLiteral("pkg.zip");
        return m_install.installComponent(kStage, name, parameters, &m_logText, &m_word, 4096);
    }

    // The esxcli calls after the listing, as argument lists.
    QList<QStringList> softwareCalls() const
    {
        QList<QStringList> calls;
        for (const Recorded &run : esxcliCalls()) {
            // Drops the calls that only ask whether a zip is a bundle, so that the tests can count
            // and index the calls that change the host. mid() copes with a call of fewer than
            // three words.
            if (run.args.mid(0, 3) != QStringList{"software", "sources", "component"})
                calls << run.args;
        }
        return calls;
    }

    // Applies the bundle Fw.zip with `given` and checks that esxcli got
    // `passed` in their place.
    void expectApplyPasses(const QStringList &given, const QStringList &passed)
    {
        // Both logs are emptied first, since the helper is called once per row and expects a
        // single apply in the esxcli log. The caller's own counts of WARN lines rely on this as
        // well.
        QFile::remove(esxcliLog());
        globaltest::startEmptyLog();
        EXPECT_EQ(installPackage(QStringLiteral("Fw.zip"), given), 0) << logText().toStdString();
        const QList<QStringList> calls = softwareCalls();
        // A failed ASSERT leaves this helper only, not the calling test, which goes on with its
        // log checks. It also needs a function returning void.
        ASSERT_EQ(calls.size(), 1);
        // The options come before "-d" and the depot path; a change of that order fails here.
        const QStringList expected = QStringList{"software", "component", "apply"} + passed
                                     + QStringList{"-d", kStage + QStringLiteral("/pkg/Fw.zip")};
        EXPECT_EQ(calls[0], expected);
    }

    // A component file in a folder of its own, for the routines called directly.
    QString componentFolder(const QString &name)
    {
        const QString folder = kStage + QStringLiteral("/direct");
        EXPECT_TRUE(vektest::writeFile(folder + QLatin1Char('/') + name, "zip"));
        return folder;
    }

    CInstall m_install;
    QString m_logText, m_word;
};

// What differs between ESXi versions: the words of the install command, the whole removal command
// and the form in which that removal is logged.
struct VersionCase
{
    const char *version;
    QStringList installWords;
    QStringList componentRemove;
    QString removeText;
};

const QList<VersionCase> &versionCases()
{
    // Version 7.0.3 uses the component commands and 6.7.0 the VIB commands. The name to remove
    // changes with them: Fw_VMw.zip is removed as "Quillet-Component-Fw" in the first case and as
    // plain "Fw" in the second. The list is static so that the reference stays valid after the
    // call.
    static const QList<VersionCase> cases = {
        {"7.0.3", {"software", "component", "apply"}, {"software", "component", "remove", "-n", "Quillet-Component-Fw"},
         "esxcli software component remove -n Quillet-Component-Fw >> /opt/vek/tmp/Fw_VMw.log 2>&1"},
        {"6.7.0", {"software", "vib", "install"}, {"software", "vib", "remove", "-n", "Fw"},
         "esxcli software vib remove -n Fw >> /opt/vek/tmp/Fw_VMw.log 2>&1"},
    };
    return cases;
}

} // namespace

TEST_F(EsxTest, ComponentIsAppliedItsPayloadRunAndItIsRemoved)
{
    for (const VersionCase &c : versionCases()) {
        SCOPED_TRACE(c.version);
        setEsxiVersion(QString::fromLatin1(c.version));
        // Both records are removed per version, because the checks below expect exactly two esxcli
        // calls and one run of the payload.
        QFile::remove(esxcliLog());
        QFile::remove(componentRecord());
        m_install.setPackageCheck(trustAll());
        esxcli(QStringLiteral("Fw_VMw.zip.payload"), fixture());

        EXPECT_EQ(installPackage(QStringLiteral("Fw_VMw.zip"), {"--no-sig-check"}), 0) << logText().toStdString();
        const QString depot = kStage + QStringLiteral("/pkg/Fw_VMw.zip");
        const QList<QStringList> calls = softwareCalls();
        // One apply and one removal. The ASSERT guards the indexes below.
        ASSERT_EQ(calls.size(), 2);
        EXPECT_EQ(calls[0], c.installWords + (QStringList{"--no-sig-check", "-d", depot}));
        EXPECT_EQ(calls[1], c.componentRemove);
        const QList<Recorded> runs = componentRuns();
        ASSERT_EQ(runs.size(), 1);
        // --no-sig-check is meant for esxcli and is kept from the payload. That leaves no
        // parameter for it here, and it then runs with "-s -f"; a parameter that does remain takes
        // their place, as the untrusted case shows with "-f".
        EXPECT_EQ(runs[0].args, (QStringList{"-s", "-f"}));
        EXPECT_EQ(runs[0].cwd, QStringLiteral("/opt/Quillet_Component/Fw"));
        EXPECT_EQ(m_word, QStringLiteral("Success"));

        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Uninstalling component (Fw_VMw.zip) using command (%1)")
                                              .arg(c.removeText)),
                  1);
        // The payload's output is appended with ">>", while the apply starts the same log with
        // ">&". The apply has to come first, or its redirection would wipe what the payload wrote.
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Execute_Component file path /opt/Quillet_Component/Fw and "
                                                         "l_command ./Execute_Component -s -f >> "
                                                         "/opt/vek/tmp/Fw_VMw.log 2>&1 ")),
                  1);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Deploying component (%1) using command (esxcli %2 "
                                                         "--no-sig-check -d '%1' >& /opt/vek/tmp/Fw_VMw.log)")
                                              .arg(depot, c.installWords.join(' '))),
                  1);
        // The folder is a mount point here, which only its content can leave.
        EXPECT_TRUE(QDir(COMPONENT_WORK_DIR).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        // Either line will do, but exactly one must be there: a folder that is a mount point
        // cannot be removed itself, so the result depends on where the test runs. What has to hold
        // in both cases is that the folder is empty.
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Quillet_Component folder Successfully removed"))
                      + countLogLines(LOG_ERROR, QStringLiteral("Failed to remove the folder /opt/Quillet_Component")),
                  1);
        // Lines such as the payload command are the same for both versions, so without this the
        // second round would count two.
        globaltest::startEmptyLog();
    }
}

TEST_F(EsxTest, UntrustedComponentIsAppliedWithTheSignerCheck)
{
    esxcli(QStringLiteral("Fw_VMw.zip.payload"), fixture());
    // No package check is set. The parameters are split between two receivers: --no-sig-check
    // would go to esxcli and is dropped for want of trust, and -f goes to the payload.
    EXPECT_EQ(installPackage(QStringLiteral("Fw_VMw.zip"), {"--no-sig-check", "-f"}), 0) << logText().toStdString();
    const QList<QStringList> calls = softwareCalls();
    ASSERT_EQ(calls.size(), 2);
    // -f must not show up here. On a component only the signature option is passed on to esxcli,
    // unlike a bundle, whose parameters go to esxcli.
    EXPECT_EQ(calls[0], (QStringList{"software", "component", "apply", "-d", kStage + "/pkg/Fw_VMw.zip"}));
    ASSERT_EQ(componentRuns().size(), 1);
    EXPECT_EQ(componentRuns()[0].args, QStringList{"-f"});
    EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("--no-sig-check is not passed to esxcli")), 1);
}

TEST_F(EsxTest, BundleParametersAndTrust)
{
    // Runs each version once trusted and once not, four rounds in all, because the trust rule has
    // to hold for the component words and for the VIB words alike.
    for (const VersionCase &c : versionCases()) {
        for (const bool trusted : {true, false}) {
            SCOPED_TRACE(std::string(c.version) + (trusted ? " trusted" : " untrusted"));
            setEsxiVersion(QString::fromLatin1(c.version));
            QFile::remove(esxcliLog());
            globaltest::startEmptyLog();
            // An empty check counts as no trust. It has to be set anew in each round, as the
            // installer is shared and the round before trusted the package.
            m_install.setPackageCheck(trusted ? trustAll() : CInstall::PackageCheck());
            EXPECT_EQ(installPackage(QStringLiteral("Fw.zip"), {"--no-sig-check", "--maintenance-mode"}), 0);
            // Trust decides about --no-sig-check only; --maintenance-mode reaches esxcli either
            // way.
            const QStringList parameters = trusted ? QStringList{"--no-sig-check", "--maintenance-mode"}
                                                   : QStringList{"--maintenance-mode"};
            const QList<QStringList> calls = softwareCalls();
            ASSERT_EQ(calls.size(), 1);
            EXPECT_EQ(calls[0], c.installWords + parameters + (QStringList{"-d", kStage + QStringLiteral("/pkg/Fw.zip")}));
            EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("Component package %1/pkg.zip is not in the list of "
                                                             "trusted packages; --no-sig-check is not passed to esxcli")
                                                  .arg(kStage)),
                      trusted ? 0 : 1);
            // The logged parameters are those left after the trust rule, so the log shows what
            // esxcli was really given.
            EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Setting the passed parameters %1 %2")
                                                  .arg(c.installWords.join(' '), parameters.join(' '))),
                      1);
            EXPECT_EQ(m_word, QStringLiteral("Success"));
        }
    }
}

// An untrusted package is left to esxcli's own signature and acceptance
// checks: it keeps only options that neither name a source nor weaken a
// check, written out whole, and every other one goes with its value, one
// WARN naming each. esxcli takes a long option cut short or with "=", and
// short letters in clusters.
TEST_F(EsxTest, UntrustedBundleKeepsOnlyOptionsThatLeaveEsxclisChecksWhole)
{
    // In "-fd other.zip" the letters are taken apart: f has no value, d takes the next word, and
    // two WARN lines name "-f" and "-d other.zip". In "-nd other.zip" n takes a value, so the d is
    // that value and the following word goes with it under one WARN. The empty word in the last
    // row disappears without a WARN.
    const struct
    {
        const char *name;
        QStringList given;
        QStringList passed;
        QStringList dropped; // each named by one WARN
    } cases[] = {
        {"cut short", {"--no-sig", "--maintenance-mode"}, {"--maintenance-mode"}, {"--no-sig"}},
        {"cut shorter", {"-f", "--no-sig-c"}, {}, {"-f", "--no-sig-c"}},
        {"= form", {"--no-sig-check=true", "--dry-run"}, {"--dry-run"}, {"--no-sig-check=true"}},
        {"each of several", {"--no-sig-check", "--no-s", "--no-sig-check=1"}, {}, {"--no-sig-check", "--no-s",
                                                                                  "--no-sig-check=1"}},
        {"the four allowed", {"--dry-run", "--no-live-install", "--maintenance-mode", "--ok-to-remove"},
         {"--dry-run", "--no-live-install", "--maintenance-mode", "--ok-to-remove"}, {}},
        {"force, long and cut short", {"--force", "--dry-run", "--forc"}, {"--dry-run"}, {"--force", "--forc"}},
        {"an allowed option only written out whole", {"--dry", "--ok-to-remove=1"}, {}, {"--dry", "--ok-to-remove=1"}},
        {"a cluster with force and a depot", {"-fd", "other.zip", "--dry-run"}, {"--dry-run"}, {"-f", "-d other.zip"}},
        {"a cluster with a name and a depot", {"-nd", "other.zip"}, {}, {"-nd other.zip"}},
        {"a cluster of two sources", {"-dv", "http://h/e.vib"}, {}, {"-dv http://h/e.vib"}},
        {"options that take a value", {"-n", "Fw", "--proxy", "http://p:3128", "--no-live-install"},
         {"--no-live-install"}, {"-n Fw", "--proxy http://p:3128"}},
        {"a word of no option", {"stray", "--dry-run", ""}, {"--dry-run"}, {"stray"}},
    };
    // An empty check, so each row is judged as an untrusted package.
    m_install.setPackageCheck(CInstall::PackageCheck());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectApplyPasses(c.given, c.passed);
        // The total is checked as well as the single texts, so a WARN for an option not listed in
        // the row fails it.
        EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("is not passed to esxcli")), c.dropped.size())
            << logText().toStdString();
        // The option is followed by " is not passed" in the expected text, so "--no-s" does not
        // also match the line written for "--no-sig-check".
        for (const QString &option : c.dropped) {
            EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("Component package %1/pkg.zip is not in the list of "
                                                             "trusted packages; %2 is not passed to esxcli")
                                                  .arg(kStage, option)),
                      1)
                << option.toStdString();
        }
    }
}

// For an ESXi component the apply only brings the payload onto the host, and the outcome is the
// payload's. In the second row the apply's output parses to 7, yet the result, the status and the
// word all come from the exit status 1 of the payload.
TEST_F(EsxTest, PayloadRunsWhateverTheApplySaid)
{
    const QList<QPair<const char *, QByteArray>> answers = {
        {"already installed", kAlreadyInstalled},
        {"installation error", "[InstallationError]\n Disk full.\n"},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(a.first);
        QFile::remove(componentRecord());
        esxcli(QStringLiteral("Fw_VMw.zip.install"), a.second);
        esxcli(QStringLiteral("Fw_VMw.zip.payload"), fixture());
        // Makes the fake payload exit with 1, which differs from the code of both answers (2 and
        // 7), so the source of the result can be told.
        qputenv("VEK_FAKE_COMPONENT_EXIT", "1");
        const QString folder = componentFolder(QStringLiteral("Fw_VMw.zip"));
        int status = 0;
        QString word;
        EXPECT_EQ(m_install.deployEsxComponent(folder, QStringLiteral("Fw_VMw.zip"), {"-x"}, &status, &word), 1);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(word, QStringLiteral("SystemResetRequired"));
        ASSERT_EQ(componentRuns().size(), 1);
        EXPECT_EQ(componentRuns()[0].args, QStringList{"-x"});
        // The payload's output is appended to the apply's.
        const QString consoleLog = QString::fromUtf8(vektest::readFile(QStringLiteral("/opt/vek/tmp/Fw_VMw.log")));
        // The log has to begin with this row's answer. In the second row that also shows that the
        // apply starts the file afresh and does not append to the first row's text.
        EXPECT_TRUE(consoleLog.startsWith(QString::fromUtf8(a.second))) << consoleLog.toStdString();
        // The standard error of the payload has to end up in the log too, not only its standard
        // output.
        EXPECT_TRUE(consoleLog.contains(QStringLiteral("fake component standard error")));
    }
}

TEST_F(EsxTest, MissingPayloadFolderRunsNothingAndStillRemoves)
{
    const QString folder = componentFolder(QStringLiteral("Fw_VMw.zip"));
    int status = 0;
    QString word;
    // A payload that could not be run counts as a failure, although the apply itself went well:
    // the result and the status are both 96 and the word is UpdateFailed.
    EXPECT_EQ(m_install.deployEsxComponent(folder, QStringLiteral("Fw_VMw.zip"), {}, &status, &word), 96);
    EXPECT_EQ(status, 96);
    EXPECT_EQ(word, QStringLiteral("UpdateFailed"));
    EXPECT_TRUE(componentRuns().isEmpty());
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Execute_Component folder /opt/Quillet_Component/Fw does not "
                                                      "exist, the component payload is not run")),
              1);
    const QList<QStringList> calls = softwareCalls();
    // The removal follows even so, since the component was applied and would otherwise stay on the
    // host.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[1], (QStringList{"software", "component", "remove", "-n", "Quillet-Component-Fw"}));
}

TEST_F(EsxTest, BundleOutcomes)
{
    const QString folder = componentFolder(QStringLiteral("Fw.zip"));
    // The return value and the status are separate: result is what deployEsxBundle returns, status
    // the code parsed from the output.
    struct Case
    {
        const char *name;
        QByteArray answer;
        int result;
        int status;
        const char *word;
    };
    // An output with an unknown header returns 0 and reports its failure through status 7 only, so
    // a caller has to look at both. An untrusted signer and a refused downgrade return 96 and keep
    // their own codes, 100 and 3.
    const QList<Case> cases = {
        {"unrecognised", "Something went sideways\n", 0, 7, "UpdateFailed"},
        {"untrusted signer", "[InstallationError]\n Could not find a trusted signer.\n", 96, 100, "UpdateInvalidFile"},
        {"downgrade", kDowngrade, 96, 3, "UpdateFailed"},
        {"already installed", kAlreadyInstalled, 0, 2, "Success"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(esxcliLog());
        // Replaces the answer of the row before; the file name is the same for all rows.
        esxcli(QStringLiteral("Fw.zip.install"), c.answer);
        int status = 0;
        QString word, output;
        EXPECT_EQ(m_install.deployEsxBundle(folder, QStringLiteral("Fw.zip"), {}, &status, &word, &output), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(word, QString::fromLatin1(c.word));
        // The output is handed back as esxcli printed it, also when the parser could make nothing
        // of it.
        EXPECT_EQ(output, QString::fromUtf8(c.answer));
    }
    // The downgrade removed the impacted component, its output appended.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Uninstalling component (Fw2) using command (esxcli software "
                                                     "component remove -n Fw2 >> /opt/vek/tmp/Fw.log 2>&1)")),
              1);

    // A removal that fails is only logged.
    esxcli(QStringLiteral("Fw2.remove.status"), "3");
    m_install.uninstallComponent(QStringLiteral("Fw2"), QStringLiteral("/opt/vek/tmp/Fw.log"), 7);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Uninstalling component (Fw2) failed with return code 3 ")), 1);
}

// An apply that asks for a reboot turns a setting shared by the whole process from true to false.
// The second round starts with it already false and must give the same results, and an apply
// without a reboot must not turn it back on.
TEST_F(EsxTest, RebootRequiredBundleClearsTheComponentPreferenceOnce)
{
    const QString folder = componentFolder(QStringLiteral("Fw.zip"));
    esxcli(QStringLiteral("Fw.zip.install"), kRebootRequired);
    // Set by hand, as the test has to see it change and nothing in the calls below sets it to
    // true.
    CGlobal::s_componentBundleAllowed = true;
    int status = 0;
    QString word, output;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(m_install.deployEsxBundle(folder, QStringLiteral("Fw.zip"), {}, &status, &word, &output), 0);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(word, QStringLiteral("SystemResetRequired"));
        EXPECT_FALSE(CGlobal::s_componentBundleAllowed);
    }
    esxcli(QStringLiteral("Fw.zip.install"), kAlreadyInstalled);
    EXPECT_EQ(m_install.deployEsxBundle(folder, QStringLiteral("Fw.zip"), {}, &status, &word, &output), 0);
    EXPECT_FALSE(CGlobal::s_componentBundleAllowed) << "nothing sets it again";
}

TEST_F(EsxTest, WithoutEsxcliNothingIsInstalled)
{
    // A Linux host: neither vmware nor esxcli on PATH.
    globaltest::useSystemPathOnly();
    const QString folder = componentFolder(QStringLiteral("Fw.zip"));
    int status = 0;
    QString word = QStringLiteral("unset"), output = QStringLiteral("unset");
    // The routine returns 0 although nothing ran. The failure shows in the status: the output is
    // empty, an empty output has no known header, and the parser gives 7 for that.
    EXPECT_EQ(m_install.deployEsxBundle(folder, QStringLiteral("Fw.zip"), {}, &status, &word, &output), 0);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(word, QStringLiteral("UpdateFailed"));
    EXPECT_EQ(output, QString());
    // 127 is what a shell returns for a command it cannot find. It is logged, but the status
    // handed back is the parsed 7.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("The operation return code is : (127)")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("using command (esxcli software vib install -d")), 1)
        << "version 0 takes the VIB words";

    // This time the inner file is a real zip, so it can only be turned down because the listing
    // through esxcli does not work.
    makeZip(kStage + QStringLiteral("/pkg.zip"), {{"Fw.zip", zipBytes({{"metadata.zip", "m"}})}});
    QString name = QStringLiteral("pkg.zip");
    // Reset because the direct call above wrote UpdateFailed to it; the check below has to show
    // that installComponent leaves it alone when it finds no bundle.
    word = QStringLiteral("unset");
    // Through the whole installation the missing esxcli shows earlier than in the direct call: the
    // package is refused while looking for its bundle, before any apply.
    EXPECT_EQ(m_install.installComponent(kStage, name, {}, &output, &word, 4096), 96);
    EXPECT_EQ(word, QStringLiteral("unset"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Zip file [%1/pkg/Fw.zip] is not a bundle zip file").arg(kStage)), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to get the bundle zip from the component pkg.zip")), 1);
}

// These options are dropped even for a trusted package, because they would make esxcli install
// something other than the package that was checked. Unlike the untrusted case, other options
// stay, and a single WARN lists everything dropped.
TEST_F(EsxTest, BundleParametersNamingAnotherSourceAreDropped)
{
    // A value goes with its option, but a word starting with a dash is not taken as one: "-d
    // --no-sig-check" loses only "-d". Blank words before a value are passed over and still show
    // in the WARN as a double space. A word left over after a dropped value, b.zip in
    // "--depot=a.zip b.zip", goes too. Clusters are written out singly, so "-fn Fw" is passed as
    // "-f -n Fw".
    const struct
    {
        const char *name;
        QStringList given;
        QStringList passed;
        QString dropped; // the WARN's list; empty: no WARN
    } cases[] = {
        {"separate values", {"--no-sig-check", "-v", "http://host/evil.vib", "-d", "other.zip"}, {"--no-sig-check"},
         "-v http://host/evil.vib -d other.zip"},
        {"= forms", {"--viburl=http://host/evil.vib", "--maintenance-mode", "--depot=other.zip"},
         {"--maintenance-mode"}, "--viburl=http://host/evil.vib --depot=other.zip"},
        {"long forms, attached and cut short",
         {"--viburl", "http://h/e.vib", "-vhttp://h/f.vib", "-d=o.zip", "--dep", "p.zip", "--dry-run"},
         {"--dry-run"}, "--viburl http://h/e.vib -vhttp://h/f.vib -d=o.zip --dep p.zip"},
        {"two blanks before the value", {"-d", "", "other.zip", "-f"}, {"-f"}, "-d  other.zip"},
        {"an option where the value would be", {"-d", "--no-sig-check"}, {"--no-sig-check"}, "-d"},
        {"nothing to drop", {"--maintenance-mode", "-f", "--dry-run"}, {"--maintenance-mode", "-f", "--dry-run"}, ""},
        {"a cluster: each letter judged", {"-fd", "other.zip", "--no-sig-check"}, {"-f", "--no-sig-check"},
         "-d other.zip"},
        {"a value that reads as a depot letter", {"-nd", "other.zip", "-f"}, {"-f"}, "-nd other.zip"},
        {"a cluster of two sources", {"-dv", "http://h/e.vib", "--dry-run"}, {"--dry-run"}, "-dv http://h/e.vib"},
        {"a word after a dropped value", {"--depot=a.zip", "b.zip", "-f"}, {"-f"}, "--depot=a.zip b.zip"},
        {"options of no source with their values", {"-fn", "Fw", "--proxy", "http://p:3128", "-f"},
         {"-f", "-n", "Fw", "--proxy", "http://p:3128", "-f"}, ""},
    };
    // Trusts the package, so that --no-sig-check and -f survive and only the options naming a
    // source can be missing.
    m_install.setPackageCheck(trustAll());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectApplyPasses(c.given, c.passed);
        // However many options are dropped, one line is written, and a row that drops nothing must
        // stay without it.
        EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("name another source")), c.dropped.isEmpty() ? 0 : 1);
        if (!c.dropped.isEmpty()) {
            // The list keeps the words in the order and spelling given, joined by single spaces,
            // apart from a cluster, of which only the dropped letters appear: "-fd other.zip" is
            // listed as "-d other.zip".
            EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("Component parameters [%1] name another source to "
                                                             "install and are not passed to esxcli")
                                                  .arg(c.dropped)),
                      1)
                << logText().toStdString();
        }
    }
}
