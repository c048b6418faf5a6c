// The setting writers on working copies loaded from the local records:
// ranges, switches, child records, the baseline and its request, the mode
// and its service flags, and the staging directory with the places the
// agent may not take.
#include "settingsfixture.h"

#include "records/settingkeys.h"
#include "records/namespacerecords.h"
#include "settings/setcommandexecutor.h"
#include "records/stagingdirectorypolicy.h"
#include "testhelpers.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace settingstest;

namespace {

// Gives each test an executor over the fixture's metadata and puts back two process-wide values
// afterwards. CGlobal::s_serviceMode and CGlobal::s_esxi70 are statics that outlive a test, and
// the Mode test overwrites both on each row; without the restore, later tests in the same process
// would start from whatever its last row left.
class Writers : public SettingsTest
{
protected:
    void SetUp() override
    {
        // The base goes first, so the saved values are the ones it leaves behind. Saving is not
        // skipped when the base fails: GoogleTest still calls TearDown then, and restoring the
        // member defaults would overwrite the real values with false.
        SettingsTest::SetUp();
        m_savedServiceMode = CGlobal::s_serviceMode;
        m_savedEsxi = CGlobal::s_esxi70;
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp, so the base tears down with the same two values it
        // had when its own set-up ended.
        CGlobal::s_serviceMode = m_savedServiceMode;
        CGlobal::s_esxi70 = m_savedEsxi;
        SettingsTest::TearDown();
    }
    std::unique_ptr<CSetCommandExecutor> executor(bool isImport = false)
    {
        // The tests call the writers directly and never run the command as a whole, so the intent
        // list is empty and the three executors are null pointers. Just the import flag varies. It
        // is fixed at construction, so a table that mixes imports with plain calls needs a new
        // executor for each row.
        return std::make_unique<CSetCommandExecutor>(false, false, m_metadata.get(), HIntentList{},
                                                     QSharedPointer<CCommandExecutor>(),
                                                     QSharedPointer<CCommandExecutor>(),
                                                     QSharedPointer<CCommandExecutor>(), isImport);
    }
    static bool childBool(const CHIntent &record, const char *child, const char *member)
    {
        // A missing child or a failed read comes out as false, just like a stored false, so a row
        // that expects false does not tell them apart. `ok` is tested last because getBool() is
        // given the same variable that getHIntent() used; && keeps that order.
        bool ok = false;
        const HSharedPtr c = record.getHIntent(QLatin1String(child), &ok);
        return c && c->getBool(QLatin1String(member), &ok) && ok;
    }
    bool m_savedServiceMode = false;
    bool m_savedEsxi = false;
};

} // namespace

TEST_F(Writers, RangesAndSwitches)
{
    auto set = executor();
    // The writers change these two objects and the test reads the results back from them, so all
    // the tables below work on one pair of records and a later call sees what an earlier one left.
    CKIVToolsNS root = m_metadata->loadToolsNS();
    CKIVToolsSettingsNS settings = m_metadata->loadToolsSettingsNS();
    bool ok = false;
    // Rows sit on both sides of each bound, 1 and 2, 1440 and 1441, and the bounds themselves are
    // accepted. The 0 row shows that zero is refused like any other value below 2 and does not
    // mean "off".
    const struct
    {
        int minutes;
        bool accepted;
        const char *text;
    } polling[] = {{1, false, "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\n"},
                   {1441, false, "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\n"},
                   {0, false, "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\n"},
                   {2, true, "Set PollingIntervalInMinutes : 2\n"},
                   {1440, true, "Set PollingIntervalInMinutes : 1440\n"}};
    for (const auto &c : polling) {
        QString text;
        EXPECT_EQ(set->setPollingInterval(c.minutes, root, text), c.accepted) << c.minutes;
        EXPECT_EQ(text, QLatin1String(c.text));
    }
    // The rows run in order on one record, so this is the value of the last accepted row. An
    // accepted row added after 1440 changes what must be expected here.
    EXPECT_EQ(root.getInt("PollingIntervalInMinutes", &ok), 1440);
    // Here 0 is a legal value, unlike for the interval above, and -1 is the nearest refused one
    // below it. Texts are compared to the character: this writer puts no space before the colon,
    // the interval's does.
    const struct
    {
        int count;
        bool accepted;
        const char *text;
    } retries[] = {{-1, false, "Failed to set StageRetryCount: Value given is out of range (0-10)\n"},
                   {11, false, "Failed to set StageRetryCount: Value given is out of range (0-10)\n"},
                   {10, true, "Set StageRetryCount: 10\n"},
                   {0, true, "Set StageRetryCount: 0\n"}};
    for (const auto &c : retries) {
        QString text;
        EXPECT_EQ(set->setStageRetryCount(c.count, settings, text), c.accepted) << c.count;
        EXPECT_EQ(text, QLatin1String(c.text));
    }
    EXPECT_EQ(settings.getInt("StageRetryCount", &ok), 0);

    using Switch = bool (CSetCommandExecutor::*)(const QString &, CKIVToolsSettingsNS &, QString &);
    // Writers with one signature, held as member pointers, so each row goes through the same four
    // calls. A new switch of this signature needs just another row.
    const struct
    {
        Switch writer;
        const char *member;
        const char *label;
    } switches[] = {{&CSetCommandExecutor::setSaveLogs, "SaveLogs", "SaveLogs"},
                    {&CSetCommandExecutor::setTpmBypassFlag, "TpmByPassFlag", "TpmByPassFlag"},
                    {&CSetCommandExecutor::setIgnoreWarnings, "IgnoreWarnings", "IgnoreWarnings"}};
    for (const auto &s : switches) {
        SCOPED_TRACE(s.label);
        const QString label = QLatin1String(s.label);
        QString text;
        // std::unique_ptr has no ->* operator, hence the dereference before .*. The four calls of
        // a row share `text`, which is not cleared between them, because the comparison at the end
        // expects one line for each call, in call order.
        EXPECT_TRUE(((*set).*s.writer)("TRUE", settings, text));
        EXPECT_TRUE(settings.getBool(QLatin1String(s.member), &ok));
        EXPECT_TRUE(((*set).*s.writer)("false", settings, text));
        EXPECT_FALSE(settings.getBool(QLatin1String(s.member), &ok));
        EXPECT_FALSE(((*set).*s.writer)("yes", settings, text));
        EXPECT_FALSE(((*set).*s.writer)("", settings, text));
        // arg() replaces every occurrence of %1 in one go, so a single call fills in all four
        // lines. The messages say True and False whatever case the caller used.
        EXPECT_EQ(text, QStringLiteral("Set %1: True\nSet %1: False\nFailed to set %1\nFailed to set %1\n").arg(label));
    }

    // Reboot allowed: "yes" stores true as "TRUE" does (a configuration file
    // keeps the user's word); everything else false; one whole line.
    const struct
    {
        const char *value;
        bool stored;
    } allowed[] = {{"TRUE", true}, {"yes", true}, {"YES", true}, {"no", false}, {"maybe", false}, {"false", false}};
    for (const auto &c : allowed) {
        QString text;
        // This writer succeeds for every row, "maybe" included: an unknown word is stored as false
        // instead of being refused. The switches above refuse the same "yes" that counts as true
        // here. The message gives the stored value, not the word passed in.
        EXPECT_TRUE(set->setRebootAllowed(QLatin1String(c.value), settings, text));
        EXPECT_EQ(settings.getBool("RebootAllowed", &ok), c.stored) << c.value;
        EXPECT_EQ(text, QStringLiteral("Successfully set reboot allowed flag to : %1\n")
                            .arg(c.stored ? QStringLiteral("true") : QStringLiteral("false")));
    }
    // Queued updates on a Redfish controller.
    QString text;
    // The call succeeds although its message reports false, so a caller cannot take the return
    // value as a sign that queued updates are on.
    EXPECT_TRUE(set->setEnableAroQueuedUpdates("yes", settings, text));
    EXPECT_EQ(text, QStringLiteral("Successfully set Enable Aro queued update to : false\n"));

    // Members without checks.
    EXPECT_FALSE(set->setIsSelfUpdate("maybe", root));
    // Text that is not a number is accepted and reads back as 0, so 0 in this member does not show
    // that a real process number was given.
    EXPECT_TRUE(set->setRukPid("abc", root));
    EXPECT_EQ(root.getInt("KIVRUKPID", &ok), 0);
    EXPECT_TRUE(set->setDirectDeploy("TRUE", settings));
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Setting DIRECT_DEPLOY=1")), 1);
}

TEST_F(Writers, ChildRecords)
{
    auto set = executor();
    CKIVToolsSettingsNS settings = m_metadata->loadToolsSettingsNS();
    bool ok = false;
    QString text;
    // An empty string and -1 stand for "not given". This call names just the action, so the
    // message has a RebootAction line and none for the delay.
    EXPECT_TRUE(set->setRebootOptions("Never", QString(), -1, settings, text));
    EXPECT_EQ(text, QStringLiteral("Set RebootAction: Never\nRebootOptions settings will take effect during the next "
                                   "activation operation\n"));
    text.clear();
    // Zero is a real delay and is written and reported, which is why the mark for "not given" has
    // to be -1.
    EXPECT_TRUE(set->setRebootOptions(QString(), QString(), 0, settings, text));
    EXPECT_EQ(text, QStringLiteral("Set RebootDelay: 0\nRebootOptions settings will take effect during the next "
                                   "activation operation\n"));
    // Read after both calls: "Never" from the first is still there although the second passed an
    // empty action. Values that are not given leave the stored ones alone.
    const HSharedPtr reboot = settings.getHIntent("RebootOptions", &ok);
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->getString("Action", &ok), QStringLiteral("Never"));
    EXPECT_EQ(reboot->getInt("DelaySeconds", &ok), 0);
    // A record without the RebootOptions child makes the writer fail, even with all three values
    // given. The member is removed from a separate object, so `settings` can go on serving the
    // rest of the test.
    CKIVToolsSettingsNS bare = settings;
    bare.removeMember("RebootOptions");
    text.clear();
    EXPECT_FALSE(set->setRebootOptions("Always", "m", 90, bare, text));
    EXPECT_EQ(text, QStringLiteral("Failed to set RebootOptions\n"));

    // Force options: keywords switch on, "None" (applied last) off.
    storeSettings({{"RequestStatus", "Idle"}});
    // The rows share one settings object, so their order matters. REWRITE switches Rewrite on, and
    // the DOWNGRADE row expects it still on beside its own flag; "firmware,None" then expects all
    // four off, which holds just because None is applied after the keyword. The text also depends
    // on the state: Idle adds nothing, Staged asks for the stage command again, pending points to
    // the next operation.
    const struct
    {
        const char *value;
        const char *state;
        bool downgrade, rewrite, firmware, software;
        const char *text;
    } force[] = {
        {"None", "Idle", false, false, false, false, "Set ForceOptions: None\n"},
        {"REWRITE", "Idle", false, true, false, false, "Set ForceOptions: REWRITE\n"},
        {"DOWNGRADE", "Idle", true, true, false, false, "Set ForceOptions: DOWNGRADE\n"},
        {"firmware,None", "Idle", false, false, false, false, "Set ForceOptions: firmware,None\n"},
        {"ALL", "Staged", true, true, true, true,
         "Set ForceOptions: ALL\nCurrent deploy status is staged. For force options to take effect reissue the stage "
         "command\n"},
        {"None", "pending", false, false, false, false,
         "Set ForceOptions: None\nForce options will take effect during next stage/deploy operation\n"},
    };
    for (const auto &c : force) {
        SCOPED_TRACE(c.value);
        // The state goes to the record file, while `settings` was loaded before the loop. The hint
        // in the message still follows it, so the writer has to look the status up at the time of
        // the call and not in the object it is handed.
        storeSettings({{"RequestStatus", c.state}});
        text.clear();
        EXPECT_TRUE(set->setForceOptions(QLatin1String(c.value), settings, text));
        EXPECT_EQ(text, QLatin1String(c.text));
        EXPECT_EQ(childBool(settings, "InstallationOptions", "Downgrade"), c.downgrade);
        EXPECT_EQ(childBool(settings, "InstallationOptions", "Rewrite"), c.rewrite);
        EXPECT_EQ(childBool(settings, "InstallationOptions", "FirmwareOnly"), c.firmware);
        EXPECT_EQ(childBool(settings, "InstallationOptions", "SoftwareOnly"), c.software);
    }
    text.clear();
    // An empty value is refused. Clearing the options takes the word None.
    EXPECT_FALSE(set->setForceOptions(QString(), settings, text));
    EXPECT_EQ(text, QStringLiteral("Failed to set ForceOptions\n"));

    storeSettings({{"RequestStatus", "Idle"}});
    text.clear();
    // None first gives a known start, then DVX is switched on to be the component that the next
    // call does not name. ASSERT is used because the checks below mean nothing if either call
    // fails.
    ASSERT_TRUE(set->setOptionalComponents("None", settings, text));
    ASSERT_TRUE(set->setOptionalComponents("DVX", settings, text));
    text.clear();
    EXPECT_TRUE(set->setOptionalComponents("SNMP,WBEM", settings, text));
    EXPECT_EQ(text, QStringLiteral("Set OptionalComponents: SNMP,WBEM\n"));
    // DVX stays on after "SNMP,WBEM": the names given are added to those already on, they do not
    // replace the set.
    EXPECT_TRUE(childBool(settings, "OptionalComponents", "DVX"));
    EXPECT_TRUE(childBool(settings, "OptionalComponents", "SNMP"));
    EXPECT_TRUE(childBool(settings, "OptionalComponents", "WBEM"));
}

TEST_F(Writers, Baseline)
{
    // Scheme and extension are matched without regard to case, and both must fit: ftp fails with a
    // good extension, .zip fails with a good scheme. The word none passes without being an
    // address, but an empty string does not.
    const struct
    {
        const char *value;
        bool valid;
    } checks[] = {{"HTTPS://host/Bundle.ISO", true}, {"http://h/b.iso", true}, {"none", true},
                  {"ftp://h/b.iso", false},          {"http://h/b.zip", false}, {"", false}};
    for (const auto &c : checks)
        EXPECT_EQ(CSetCommandExecutor::isValidBaselineUri(SettingBaselineUri, QLatin1String(c.value)), c.valid) << c.value;
    // The check belongs to the baseline key. Under another key the same kind of ftp address
    // passes.
    EXPECT_TRUE(CSetCommandExecutor::isValidBaselineUri(SettingMode, QStringLiteral("ftp://x")));

    // The request flag is expected when the state is Idle and the call is neither an import nor
    // internal. Those rows also get a hint that depends on the mode, lose the stored baseline
    // version and end with queued updates off. In the others the message is one line and the
    // version stays "1.0"; the internal None also leaves queued updates on.
    const struct
    {
        const char *name;
        const char *state;
        const char *mode;
        bool queued;
        const char *value;
        bool isImport;
        bool internal;
        bool request;
        // The text masks everything between the scheme and the host, the @ included, while the
        // record keeps the address as given. A message built from the raw value would show the
        // credentials.
        QString text;
        bool queuedAfter;
    } cases[] = {
        {"idle, automatic", "Idle", "autodeploy", false, "https://admin:secret@h/b.iso", false, false, true,
         "Set Baseline URI: https://<********>h/b.iso\nThe Mode is already set to Auto. Service will pick up the new "
         "baseline setting automatically\n",
         false},
        {"idle, on demand", "Idle", "ondemand", true, "http://h/b.iso", false, false, true,
         "Set Baseline URI: http://h/b.iso\nIssue stage/deploy/deployreboot command for the new baseline setting to "
         "take effect\n",
         false},
        {"pending", "Pending", "ondemand", false, "http://h/b.iso", false, false, false,
         "Set Baseline URI: http://h/b.iso\n", false},
        {"import", "Idle", "ondemand", false, "http://h/b.iso", true, false, false, "Set Baseline URI: http://h/b.iso\n",
         false},
        {"internal None keeps queued updates", "Idle", "ondemand", true, "None", false, true, false,
         "Set Baseline URI: None\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the executor and the settings object are made, since the object holds
        // what was in the file when it was loaded. The version is planted so that clearing it can
        // be seen.
        storeSettings({{"RequestStatus", c.state}, {"EnableAroQueuedUpdates", c.queued}, {"UriBaselineVersion", "1.0"}});
        storeRoot({{"Mode", c.mode}});
        auto set = executor(c.isImport);
        CKIVToolsSettingsNS settings = m_metadata->loadToolsSettingsNS();
        QString text;
        // Starts as the opposite of what is expected, so a writer that leaves the flag untouched
        // fails the row. The pending row, for example, begins with true and must end with false.
        bool request = !c.request;
        EXPECT_TRUE(set->setBaselineUri(QLatin1String(c.value), settings, text, &request, c.internal));
        EXPECT_EQ(request, c.request);
        EXPECT_EQ(text, c.text);
        bool ok = false;
        EXPECT_EQ(settings.getString("UriBaseline", &ok), QLatin1String(c.value)); // unmasked
        EXPECT_EQ(settings.getString("UriBaselineVersion", &ok), c.request ? QString() : QStringLiteral("1.0"));
        EXPECT_EQ(settings.getBool("EnableAroQueuedUpdates", &ok), c.queuedAfter);
    }
}

TEST_F(Writers, Mode)
{
    // Modes are compared without regard to case: "autostage" over a stored "AutoStage" is the same
    // mode. With the service running it is refused and a line is printed; with the service
    // disabled it is accepted without any text, just to register the service. A switch between two
    // automatic modes sets the register flag and is audited if the service is disabled, but not if
    // it is running. On ESXi 7.0.0 the change is audited and the service mode set, but no flag is
    // raised.
    const struct
    {
        const char *name;
        const char *stored;
        const char *serviceState;
        const char *value;
        bool esxi;
        bool accepted;
        QString text;
        QString shown;
        bool registerFlag, deregisterFlag, serviceMode;
        // Null means that no audit line is looked for in this row; the log is then not checked at
        // all.
        const char *audit;
    } cases[] = {
        {"on demand to automatic", "ondemand", "Disabled", "AutoDeploy", false, true,
         "Set Mode: AutoDeploy\nService will be registered and started\n", "", true, false, true,
         "VEK's mode of operation is changing from OnDemand to Automatic"},
        {"on ESXi 7.0.0", "ondemand", "Disabled", "AutoDeploy", true, true, "Set Mode: AutoDeploy\n", "", false, false,
         true, "VEK's mode of operation is changing from OnDemand to Automatic"},
        {"automatic to on demand", "autostage", "Running", "OnDemand", false, true,
         "Set Mode: OnDemand\nService will be stopped and unregistered\n", "", false, true, false,
         "VEK's mode of operation is changing from Automatic to OnDemand"},
        {"automatic to automatic, running", "autostage", "Running", "autodeploy", false, true, "Set Mode: autodeploy\n",
         "", false, false, false, nullptr},
        {"automatic to automatic, disabled", "autostage", "Disabled", "autodeploy", false, true,
         "Set Mode: autodeploy\nService will be registered and started\n", "", true, false, true,
         "VEK's mode of operation is changing from autostage to autodeploy"},
        {"same, running", "AutoStage", "Running", "autostage", false, false, "", "Mode already set to autostage\n",
         false, false, false, nullptr},
        {"same, disabled", "AutoStage", "Disabled", "autostage", false, true, "", "", true, false, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        storeRoot({{"Mode", c.stored}, {"ServiceState", c.serviceState}});
        CGlobal::s_esxi70 = c.esxi;
        // Starts as the opposite of the column, so a change is visible. In rows that must leave it
        // alone the column is just false: for "automatic to automatic, running" the value starts
        // as true and has to stay true.
        CGlobal::s_serviceMode = !c.serviceMode;
        auto set = executor();
        CKIVToolsNS root = m_metadata->loadToolsNS();
        QString text;
        bool reg = false, dereg = false, accepted = !c.accepted;
        // Counted before the call because the log is not emptied between rows and the first two
        // rows write the same audit line. In the second of them the count goes from 1 to 2, so a
        // fixed number would not do.
        const int audits = c.audit ? logLines(LOG_INFO, QLatin1String(c.audit)) : 0;
        // printed() takes a function without a result, so the return value leaves through the
        // captured `accepted`. The console output and `text` are checked apart: the refusal of an
        // unchanged mode is printed and leaves `text` empty.
        EXPECT_EQ(printed([&] { accepted = set->setMode(QLatin1String(c.value), root, text, &reg, &dereg); }), c.shown);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(reg, c.registerFlag);
        EXPECT_EQ(dereg, c.deregisterFlag);
        // Changed only with a flag or an audited change; else left alone.
        EXPECT_EQ(CGlobal::s_serviceMode, (c.audit || c.registerFlag) ? c.serviceMode : !c.serviceMode);
        if (c.audit) {
            EXPECT_EQ(logLines(LOG_INFO, QLatin1String(c.audit)), audits + 1);
        }
    }
}

TEST_F(Writers, StagingDirectory)
{
    ::umask(022);
    // Host folders the rows name, private to this case.
    const vektest::PrivateFolders host({QStringLiteral("/usr/local/bin"), QStringLiteral("/home")});
    // Rows below hand /usr/local/bin and a path under /home to the writer, so the test stops here
    // if the private folders are not in place.
    ASSERT_TRUE(host.covered());
    const QString base = QStringLiteral("/var/tmp/stage-writer");
    // Clears what a run that stopped at an ASSERT may have left, since the removal at the end is
    // then not reached. With an old tree in place symlink() would fail, because the link already
    // exists.
    QDir(base).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/previous")));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("component"), base + QStringLiteral("/previous/c.rpm")));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/foreign")));
    // Giving a folder to another user takes root rights, so this test has to run as root. The log
    // line checked further down names this ownership as the reason.
    ASSERT_EQ(::chown(QFile::encodeName(base + QStringLiteral("/foreign")).constData(), 1000, 1000), 0);
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/shared")));
    // chmod is needed because mkpath() is subject to the umask set above: 0777 without 022 is
    // 0755, which has no write bit for the group.
    ASSERT_EQ(::chmod(QFile::encodeName(base + QStringLiteral("/shared")).constData(), 0775), 0);
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/hidden")));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("x"), base + QStringLiteral("/hidden/.profile")));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/hidden/.git")));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/full")));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("x"), base + QStringLiteral("/full/file")));
    // The link itself lies in an ordinary folder; just what it points to is forbidden. The row
    // passes if the writer judges the resolved path.
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(base + QStringLiteral("/link")).constData()), 0);
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/many")));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/odd")));
    // Written from g to a, so the sorted list in the message cannot come from the order of
    // creation. Of the seven names the message shows five, a to e, and counts the rest: "and 2
    // more".
    for (const char *name : {"g", "f", "e", "d", "c", "b", "a"})
        ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("x"), base + QStringLiteral("/many/") + QLatin1String(name)));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("x"), base + QStringLiteral("/odd/x\ny")));

    // One text for every refusal by policy; the exact reason goes to the log, as the checks after
    // the loop show. The loop also compares with this string to decide which rows get the "nothing
    // created" checks, so other refusals must keep texts of their own.
    const QString notAllowed = QStringLiteral("Failed to set StagingDirectory: Target directory is not allowed\n");
    // The last two rows depend on their order: the first creates base/new and moves c.rpm there,
    // the second finds that folder filled and accepts it on import because it is the agent's own.
    // Import alone does not excuse a filled folder, as the row for base/full shows. The rows
    // around the previous directory use Staged and are refused whether the target lies inside it
    // or holds it.
    const struct
    {
        const char *name;
        QString target;
        const char *state;
        bool isImport;
        bool accepted;
        QString text;
    } cases[] = {
        {"/etc", "/etc", "Idle", false, false, notAllowed},
        {"/", "/", "Idle", false, false, notAllowed},
        {"the agent's vital folder", "/opt/vek/vital", "Idle", false, false, notAllowed},
        {"/usr/lib", "/usr/lib", "Idle", false, false, notAllowed},
        {"inside /etc", "/etc/stage", "Idle", false, false, notAllowed},
        {"a link to /etc", base + "/link", "Idle", false, false, notAllowed},
        {"owned by another user", base + "/foreign", "Idle", false, false, notAllowed},
        {"writable by group", base + "/shared", "Idle", false, false, notAllowed},
        {"relative", "stage", "Idle", false, false, notAllowed},
        {"a system folder holding programs", "/usr/local/bin", "Idle", false, false, notAllowed},
        {"a home folder", "/home/u1/stage", "Idle", false, false, notAllowed},
        {"the engine's work folder", "/tmp/KIVRUK", "Idle", false, false, notAllowed},
        {"the virtual-media mount point", "/media/kivvekvmediaiso", "Idle", false, false, notAllowed},
        {"a line break", base + "/new\n[<MODE>]", "Idle", false, false, notAllowed},
        {"a tab", base + "/new\tstage", "Idle", false, false, notAllowed},
        {"below /opt/<name>", "/opt/quillet", "Idle", false, false, notAllowed},
        {"UNC", "\\\\server\\share", "Idle", false, false,
         "Failed to set StagingDirectory: Target directory cannot be a UNC path\n"},
        {"missing parent", base + "/no/stage", "Idle", false, false,
         "Failed to set StagingDirectory: Target directory could not be created: /var/tmp/stage-writer/no/stage "
         "could not be made: its folder /var/tmp/stage-writer/no does not exist\n"},
        {"not empty", base + "/full", "Idle", false, false,
         "Failed to set StagingDirectory: Target directory is not empty: /var/tmp/stage-writer/full holds file\n"},
        {"not empty, foreign, import", base + "/full", "Idle", true, false,
         "Failed to set StagingDirectory: Target directory is not empty: /var/tmp/stage-writer/full holds file\n"},
        {"hidden entries only", base + "/hidden", "Idle", false, false,
         "Failed to set StagingDirectory: Target directory is not empty: /var/tmp/stage-writer/hidden holds .git, "
         ".profile\n"},
        {"many entries", base + "/many", "Idle", false, false,
         "Failed to set StagingDirectory: Target directory is not empty: /var/tmp/stage-writer/many holds a, b, "
         "c, d, e and 2 more\n"},
        {"a line break in an entry's name", base + "/odd", "Idle", false, false,
         "Failed to set StagingDirectory: Target directory is not empty: /var/tmp/stage-writer/odd holds "
         "x\\ny\n"},
        {"inside the previous, staged", base + "/previous/next", "Staged", false, false, notAllowed},
        {"holding the previous, staged", base, "Staged", true, false, notAllowed},
        {"created, staged: moved", base + "/new", "Staged", false, true,
         "Staged components moved to " + base + "/new\nSet StagingDirectory: " + base + "/new\n"},
        {"own and not empty, import", base + "/new", "Idle", true, true,
         "Set StagingDirectory: " + base + "/new\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        storeSettings({{"RequestStatus", c.state}});
        // Written again for each row, so an accepted row does not change the starting directory of
        // the next one.
        storeRoot({{"StagingDirectory", base + "/previous"}});
        auto set = executor(c.isImport);
        CKIVToolsNS root = m_metadata->loadToolsNS();
        const bool existed = QFileInfo::exists(c.target);
        // Zeroed, like its partner below, so a target that does not exist gives mode 0 both times
        // and the two compare equal. lstat() looks at the link itself, not at /etc behind it.
        struct stat before {};
        ::lstat(QFile::encodeName(c.target).constData(), &before);
        QString text;
        bool removePrevious = false;
        EXPECT_EQ(set->setStagingDirectory(base + "/previous", c.target, root, text, &removePrevious), c.accepted);
        EXPECT_EQ(text, c.text);
        // Every accepted row leads away from the previous directory, so the flag equals acceptance
        // here. It tells the caller to remove the old directory; the writer does not do so itself.
        EXPECT_EQ(removePrevious, c.accepted);
        bool ok = false;
        EXPECT_EQ(root.getString("StagingDirectory", &ok), c.accepted ? c.target : base + "/previous");
        // Limited to refusals by policy, where the target must stay as it was: not created, mode
        // unchanged, no marker file. A marker left in a refused folder would make it look like the
        // agent's own later.
        if (c.text == notAllowed) {
            EXPECT_EQ(QFileInfo::exists(c.target), existed); // nothing created
            struct stat after {};
            ::lstat(QFile::encodeName(c.target).constData(), &after);
            EXPECT_EQ(after.st_mode, before.st_mode); // nor changed
            EXPECT_FALSE(QFileInfo::exists(c.target + QLatin1Char('/') +
                                           QLatin1String(CStagingDirectoryPolicy::MarkerName)));
        }
    }
    EXPECT_GE(logLines(LOG_ERROR, QStringLiteral("Staging directory %1/foreign is not allowed: is not owned by root")
                                      .arg(base)),
              1);
    // Both places in the pattern are %1, so one arg() fills them. The path is refused by its
    // position alone; the folder next does not exist.
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Staging directory %1/previous/next is not allowed: lies inside the "
                                                 "previous staging directory %1/previous")
                                      .arg(base)),
              1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Staging directory %1 is not allowed: holds the previous staging "
                                                 "directory %1/previous")
                                      .arg(base)),
              1);
    // Nothing was copied into or beside the previous directory.
    EXPECT_EQ(QDir(base + "/previous").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"c.rpm"});
    // QDir leaves out dot names unless Hidden is asked for, so without that filter this list would
    // be empty.
    EXPECT_EQ(QDir(base + "/hidden").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{".git", ".profile"}));
    // A created target is private and marked, and got the staged files.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(base + "/new").constData(), &st), 0);
    // Under the umask set above a plain mkdir would give 0755, so 0700 shows that the writer
    // narrows the mode itself.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(CStagingDirectoryPolicy::isOwned(base + "/new"));
    // The content arrived in the new place while c.rpm is still in the old one, so "moved" in the
    // message means copied, with the removal left to the caller.
    EXPECT_EQ(vektest::readFile(base + "/new/c.rpm"), QByteArray("component"));

    // The same path again (with its case) is unchanged; another case is
    // another directory on this file system.
    auto set = executor();
    CKIVToolsNS root = m_metadata->loadToolsNS();
    // No folder of this name has been made. The path is set just in the loaded record, so the next
    // call gets a target equal to the current one.
    root.setString("StagingDirectory", base + "/stage");
    QString text;
    bool removePrevious = false;
    // An unchanged path is accepted, its line goes straight to the console, and the flag stays
    // false. Were it true, the caller would remove the directory still in use.
    EXPECT_EQ(printed([&] { EXPECT_TRUE(set->setStagingDirectory(base + "/stage", base + "/stage", root, text,
                                                                 &removePrevious)); }),
              QStringLiteral("Set StagingDirectory: %1/stage\n").arg(base));
    EXPECT_FALSE(removePrevious);
    // With Idle there are no staged components to move, which matters because the previous path
    // base/stage was never created.
    storeSettings({{"RequestStatus", "Idle"}});
    EXPECT_TRUE(set->setStagingDirectory(base + "/stage", base + "/Stage", root, text, &removePrevious));
    EXPECT_TRUE(removePrevious);
    bool ok = false;
    EXPECT_EQ(root.getString("StagingDirectory", &ok), base + "/Stage");
    EXPECT_TRUE(QFileInfo(base + "/Stage").isDir());
    QDir(base).removeRecursively();
}
