// The set command in process against the simulator (registered controller):
// the loop, the closing steps in their order, the result code, the service
// chains and the backup; the chains and the backup are recorded stand-ins
// except where the real backup file is the point.
#include "settingsfixture.h"

#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "deployment/registercommandexecutor.h"
#include "settings/deregistercommandexecutor.h"
#include "settings/exportconfigcommandexecutor.h"
#include "records/settingkeys.h"
#include "settings/setcommandexecutor.h"
#include "records/stagingdirectorypolicy.h"

#include <sys/mount.h>

using namespace settingstest;

namespace {

// An executor that records its runs and answers a fixed result.
class Recorded : public CCommandExecutor
{
public:
    // The log is borrowed, not owned: it points into the fixture's m_runs, which outlives the
    // executor built inside run(). The base class gets a null third argument, which is enough here
    // because execute() below uses nothing but the members of this class.
    Recorded(QStringList *log, QString name, int result)
        : CCommandExecutor(false, true, nullptr), m_log(log), m_name(std::move(name)), m_result(result)
    {
    }
    // Three recorded executors can share one list, so the list shows both which of them ran and in
    // what order. The name is added before the result is returned, so a run that reports failure
    // is still recorded.
    int execute() override
    {
        *m_log << m_name;
        return m_result;
    }
    bool isCommandAllowed() override { return true; }

private:
    QStringList *m_log;
    QString m_name;
    int m_result;
};

// Each test stores a starting state in the simulator, calls run() and then compares the result
// code, the console text, the recorded runs and the documents the controller holds afterwards.
class SetRun : public SettingsTest
{
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        // A fatal assertion in the base SetUp leaves just that function, so the failure has to be
        // checked here before the controller documents are written.
        if (HasFatalFailure())
            return;
        // Both flags are static and outlive a test. A run that changes the mode to an automatic
        // one leaves service mode switched on, which would leak into the next test of the process
        // if TearDown did not put it back.
        m_savedServiceMode = CGlobal::s_serviceMode;
        m_savedEsxi = CGlobal::s_esxi70;
        CGlobal::s_esxi70 = false;
        // The common starting point is an on-demand agent with nothing in progress. DirectDeploy
        // starts as true so that a later false in the controller proves the command wrote it.
        storeRoot({{"Mode", "ondemand"}, {"OperationRequestor", "OS Administrator"}, {"ServiceState", "Disabled"}});
        storeSettings({{"RequestStatus", "Idle"}, {"EnableAroQueuedUpdates", false}, {"DirectDeploy", true}});
    }
    void TearDown() override
    {
        CGlobal::s_serviceMode = m_savedServiceMode;
        CGlobal::s_esxi70 = m_savedEsxi;
        SettingsTest::TearDown();
    }
    static HSharedPtr set(int key, const QString &value)
    {
        // Setting keys count from 1 while the name table counts from 0, so key 1 takes its name
        // from entry 0. A key of 0 would read in front of the table, and the table must keep the
        // order of the keys.
        return parameter(QString::fromLatin1(kSettingKeys[key - 1].name), value, key);
    }
    // Runs the set command with recorded chains and backup; the runs go
    // into m_runs.
    int run(const HIntentList &parameters, QString *console = nullptr, int registerResult = 0,
            QSharedPointer<CCommandExecutor> backup = {}, bool isImport = false)
    {
        // Clearing here lets one test call run() many times and compare m_runs with the runs of
        // the latest call alone.
        m_runs.clear();
        // A caller that passes its own backup gets no "backup" entry in m_runs, since the recorded
        // executor is then not created. The expected lists of such tests name the service chains
        // at most.
        if (!backup)
            backup.reset(new Recorded(&m_runs, "backup", 0));
        CSetCommandExecutor executor(false, false, m_metadata.get(), parameters,
                                     QSharedPointer<CCommandExecutor>(new Recorded(&m_runs, "register", registerResult)),
                                     QSharedPointer<CCommandExecutor>(new Recorded(&m_runs, "deregister", 0)), backup,
                                     isImport);
        // The mark is taken after the test has stored its starting documents and just before
        // execute(), so writes() leaves out the requests made by storeRoot and storeSettings.
        m_mark = journalSize();
        // Starts at a value that none of the expected results use, so a lambda that did not assign
        // it would show up as a failure.
        int result = -1;
        const QString out = printed([&] { result = executor.execute(); });
        if (console)
            *console = out;
        return result;
    }
    // The writes the simulator received since the run began, "METHOD path".
    QStringList writes()
    {
        QStringList out;
        // Whatever is not a GET counts as a write, whichever method the command uses for it. The
        // journal order is kept, so an index into the result is a position in the write sequence.
        for (const QString &r : requests(m_mark))
            if (!r.startsWith(QLatin1String("GET ")))
                out << r;
        return out;
    }
    // Going through QVariant turns booleans and numbers into text as well, so a JSON true compares
    // as "true". A key that is absent gives an empty string, the same as a stored empty one.
    QString stored(const QString &path, const char *key) { return controllerDoc(path).value(key).toVariant().toString(); }

    QStringList m_runs;
    // Journal position from which requests() and body() count; an entry from writes() must be
    // looked up with the same mark.
    int m_mark = 0;
    bool m_savedServiceMode = false;
    bool m_savedEsxi = false;
};

} // namespace

TEST_F(SetRun, TheRoadOfAModeAndABaseline)
{
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    // This is the real export executor, so the test can read the file it leaves behind. Its
    // directory has to exist first, hence the mkpath above.
    const QSharedPointer<CCommandExecutor> backup = CCommandExecutorFactory::buildConfigBackupExecutor(
        false, true, QStringLiteral("backup_cfg.dat"), m_metadata.get(), false);
    QString console;
    // The mode is given first and the baseline second, yet the baseline is reported and written
    // first. The order comes from the closing steps, Settings before root, and not from the order
    // of the parameters.
    const int result = run({set(SettingMode, "autodeploy"), set(SettingBaselineUri, "http://repo.example/b.iso")},
                           &console, 0, backup);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, QStringLiteral("Set Baseline URI: http://repo.example/b.iso\nIssue stage/deploy/deployreboot "
                                      "command for the new baseline setting to take effect\n"
                                      "Set Mode: autodeploy\nService will be registered and started\n"));
    // The move from ondemand to autodeploy takes the register chain and leaves deregister alone.
    // The backup is real here and therefore does not appear.
    EXPECT_EQ(m_runs, QStringList{"register"});
    // The size is asserted before the entries are indexed, because w[0] to w[2] would be out of
    // range on a shorter list.
    const QStringList w = writes();
    // The whole Settings document, then Pending, then the root document,
    // then the requestor and DirectDeploy.
    ASSERT_GE(w.size(), 4) << qPrintable(w.join('\n'));
    EXPECT_TRUE(w[0].endsWith(metadatatest::kSettingsPath)) << qPrintable(w.join('\n'));
    // The first write carries the new baseline together with the values that go with it: an empty
    // version and the sub-operation reset to Ignore. The Pending state follows as a write of its
    // own.
    const QJsonObject settingsPut = body(w[0], m_mark);
    EXPECT_EQ(settingsPut.value("UriBaseline").toString(), QStringLiteral("http://repo.example/b.iso"));
    EXPECT_EQ(settingsPut.value("UriBaselineVersion").toString(), QString());
    EXPECT_EQ(settingsPut.value("UpdateSubOperationAllowed").toString(), QStringLiteral("Ignore"));
    EXPECT_TRUE(w[1].endsWith(metadatatest::kSettingsPath));
    EXPECT_TRUE(w[2].endsWith(metadatatest::kRootPath)) << qPrintable(w.join('\n'));
    EXPECT_EQ(body(w[2], m_mark).value("Mode").toString(), QStringLiteral("autodeploy"));
    EXPECT_EQ(stored(metadatatest::kSettingsPath, "RequestStatus"), QStringLiteral("Pending"));
    EXPECT_EQ(stored(metadatatest::kRootPath, "OperationRequestor"), QStringLiteral("OS Administrator"));
    // The default of true makes an absent or non-boolean member fail the check; a plain toBool()
    // would return false for it and pass.
    EXPECT_EQ(controllerDoc(metadatatest::kSettingsPath).value("DirectDeploy").toBool(true), false);
    // Service mode is switched on in this process by the command itself, as the recorded register
    // executor does nothing but log its name.
    EXPECT_TRUE(CGlobal::isServiceMode());
    EXPECT_TRUE(vektest::readFile(QStringLiteral("/opt/vek/vital/backup_cfg.dat")).startsWith("[<FORCE>]\n"));
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Install state set to pending")), 1);
}

TEST_F(SetRun, ResultCodes)
{
    const struct
    {
        // The result follows the last failure among the settings: in "invalid last" the refused
        // requestor would give 15, but the ftp address after it gives 16. A failing register chain
        // passes its own code through, 7 here, and ends the command before the backup even though
        // the new mode is already written.
        const char *name;
        HIntentList parameters;
        const char *state;
        int registerResult;
        int result;
        QStringList runs;
        bool written;
    } cases[] = {
        {"empty: nothing written, backup", {}, "Idle", 0, 0, {"backup"}, false},
        {"refused only", {set(SettingForce, "ALL"), set(SettingOperationRequestor, "x")}, "Staging", 0, 15, {}, false},
        {"invalid last", {set(SettingOperationRequestor, "x"), set(SettingBaselineUri, "ftp://h/b.iso")}, "Idle", 0,
         16, {}, false},
        // A refused setting fails the command; what was accepted is stored
        // and backed up.
        {"refused mode, valid delay", {set(SettingMode, "sometimes"), set(SettingRebootDelay, "120")}, "Staging", 0,
         15, {"backup"}, true},
        {"writer refuses alone", {set(SettingPollingIntervalInMinutes, "1")}, "Idle", 0, 1, {}, false},
        {"writer refuses beside a valid one", {set(SettingSaveLogs, "true"), set(SettingPollingIntervalInMinutes, "1")},
         "Idle", 0, 1, {"backup"}, true},
        {"the stored mode again is no refusal", {set(SettingMode, "ondemand")}, "Idle", 0, 0, {"backup"}, false},
        {"register fails", {set(SettingMode, "autostage")}, "Idle", 7, 7, {"register"}, true},
        {"automatic to on demand", {set(SettingMode, "ondemand")}, "Idle", 0, 0, {"deregister", "backup"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The starting mode is derived from the expected runs. A row that expects deregister
        // starts from autostage, so setting ondemand is a real change; the other rows start from
        // ondemand, where setting the same mode again writes nothing and starts no chain.
        storeRoot({{"Mode", c.runs.contains("deregister") ? "autostage" : "ondemand"}});
        storeSettings({{"RequestStatus", c.state}});
        EXPECT_EQ(run(c.parameters, nullptr, c.registerResult), c.result);
        EXPECT_EQ(m_runs, c.runs);
        // Compares whether there were writes at all, not which ones; the text after the operator
        // lists them when a row fails.
        EXPECT_EQ(!writes().isEmpty(), c.written) << qPrintable(writes().join('\n'));
    }
}

TEST_F(SetRun, QueuedUpdatesClearAnEarlierBaseline)
{
    QString console;
    // The order of the two parameters matters: the baseline is accepted first and then replaced
    // with "None" when the queued updates are switched on after it.
    EXPECT_EQ(run({set(SettingBaselineUri, "http://repo.example/b.iso"), set(SettingEnableAroQueuedUpdates, "true")},
                  &console),
              0);
    EXPECT_EQ(stored(metadatatest::kSettingsPath, "UriBaseline"), QStringLiteral("None"));
    // With the baseline gone there is nothing to wait for, so the closing steps that mark the
    // install state pending and set the requestor are left out.
    EXPECT_NE(stored(metadatatest::kSettingsPath, "RequestStatus"), QStringLiteral("Pending"));
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Set operation requestor to OS Administrator")), 0);
    EXPECT_TRUE(console.contains(QStringLiteral("Successfully set Enable Aro queued update to : true\nSet Baseline URI: "
                                                "None\n")))
        << qPrintable(console);
}

// The switches the set command writes into the Settings namespace are
// held alike by the controller, the local record (which the engine's
// arguments are built from) and the backup.
TEST_F(SetRun, SwitchesReachTheControllerTheLocalRecordAndTheBackup)
{
    QDir().mkpath(QStringLiteral("/opt/vek/vital"));
    const QSharedPointer<CCommandExecutor> backup = CCommandExecutorFactory::buildConfigBackupExecutor(
        false, true, QStringLiteral("backup_cfg.dat"), m_metadata.get(), false);
    // A switch has one name in the controller and the local record and another, in capitals, as
    // the entry heading in the backup file.
    const struct
    {
        int key;
        const char *member;
        const char *entry;
    } cases[] = {
        {SettingIgnoreWarnings, "IgnoreWarnings", "IGNOREWARNINGS"},
        {SettingSaveLogs, "SaveLogs", "SAVELOGS"},
        {SettingTpmBypassFlag, "TpmByPassFlag", "TPMBYPASSFLAG"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        // Both values are tried in turn, so whatever the switch held before, at least one round
        // has to change it in all three places.
        for (const bool on : {true, false}) {
            QString console;
            ASSERT_EQ(run({set(c.key, on ? "true" : "false")}, &console, 0, backup), 0) << qPrintable(console);
            // The comparison is with a JSON boolean, so a switch stored as the text "true" would
            // fail.
            const QJsonValue expected(on);
            EXPECT_EQ(controllerDoc(metadatatest::kSettingsPath).value(QLatin1String(c.member)), expected);
            EXPECT_EQ(recordFile(QStringLiteral("CVEKSettingsData")).value(QLatin1String(c.member)), expected);
            // An entry is a heading line followed by a value line, for example [<SAVELOGS>] and
            // then true. The line breaks on both sides make the match cover whole lines.
            const QByteArray entry = "\n[<" + QByteArray(c.entry) + ">]\n" + (on ? "true" : "false") + "\n";
            EXPECT_TRUE(vektest::readFile(QStringLiteral("/opt/vek/vital/backup_cfg.dat")).contains(entry))
                << entry.constData();
        }
    }
}

TEST_F(SetRun, SelfUpdateKeysCountFromTheirFlag)
{
    // The requestor before the flag is refused (the command fails), the rest stored.
    EXPECT_EQ(run({set(SettingOperationRequestor, "Kordo Manager"), set(SettingIsSelfUpdate, "true"),
                   set(SettingVekCompName, "kivvek-3.0.1")}),
              15);
    // The component name is accepted because the flag came earlier in the same command. The
    // requestor came before the flag and keeps its old value, so moving the flag to the front
    // would change the outcome.
    EXPECT_EQ(stored(metadatatest::kRootPath, "VEKCompName"), QStringLiteral("kivvek-3.0.1"));
    EXPECT_EQ(stored(metadatatest::kRootPath, "OperationRequestor"), QStringLiteral("OS Administrator"));
}

// The import that restores the settings after the agent updated itself
// while its last update ran on demand brings the mode back as autostage;
// any other import or set keeps the mode it is given.
TEST_F(SetRun, TheSelfUpdateRestoreAfterAnOnDemandUpdateComesBackInAutostage)
{
    // Three conditions must meet for autostage: an import, the self-update flag among its
    // parameters, and a last update that ran in one of the two on-demand modes. The last three
    // rows each break one of them and keep ondemand.
    const struct
    {
        const char *name;
        bool isImport, selfUpdate;
        const char *occurred;
        const char *mode;
    } cases[] = {
        {"self-update import, on demand", true, true, "DeployedInOnDemandMode", "autostage"},
        {"self-update import, on demand queued", true, true, "DeployedInOnDemandAroQueuedMode", "autostage"},
        {"self-update import, automatic", true, true, "DeployedInAutoMode", "ondemand"},
        {"plain import", true, false, "DeployedInOnDemandMode", "ondemand"},
        {"set", false, true, "DeployedInOnDemandMode", "ondemand"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The stored mode is autodeploy, which differs from both expected outcomes, so neither can
        // pass by the mode simply staying as it was. The stored flag is false, so the self-update
        // can come from the parameters alone.
        storeRoot({{"Mode", "autodeploy"}, {"IsSelfUpdate", false}});
        storeSettings({{"RequestStatus", "Idle"}, {"InstallOrStageOccurredViaMode", c.occurred}});
        HIntentList parameters;
        // The flag is put ahead of the mode because parameters are handled in order and the mode
        // depends on it.
        if (c.selfUpdate)
            parameters << set(SettingIsSelfUpdate, "true");
        parameters << set(SettingMode, "ondemand");
        EXPECT_EQ(run(parameters, nullptr, 0, {}, c.isImport), 0);
        EXPECT_EQ(stored(metadatatest::kRootPath, "Mode"), QLatin1String(c.mode));
    }
}

TEST_F(SetRun, AFailedNamespaceWriteStopsTheRest)
{
    // The controller refuses the write and the local record cannot be
    // marked either: the write's failure is the result, and neither the
    // service chain of a mode change nor the backup runs.
    const struct
    {
        const char *name;
        QString path;
        HIntentList parameters;
        QString message;
    } cases[] = {
        {"settings", metadatatest::kSettingsPath,
         {set(SettingSaveLogs, "true"), set(SettingPollingIntervalInMinutes, "30")},
         "Failed to write into VEK settings namespace\n"},
        {"root, with a mode change", metadatatest::kRootPath, {set(SettingMode, "autostage")},
         "Failed to write into VEK namespace\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One adapter write: its three tries.
        ASSERT_TRUE(m_sim->act(QStringLiteral("write_fault"), {{"path", c.path}, {"count", 3}}));
        // A read-only switch for one directory takes two mount calls: the directory is first bound
        // onto itself to become a mount point, and then that mount is remounted read-only. Linux
        // ignores the read-only flag on the first bind call. Both need root rights.
        ASSERT_EQ(::mount("/opt/vek/vital", "/opt/vek/vital", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, "/opt/vek/vital", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        QString console;
        // The result is kept in a variable and checked after the unmount, so a failed check cannot
        // leave the directory read-only for the following cases.
        const int result = run(c.parameters, &console);
        ::umount2("/opt/vek/vital", MNT_DETACH);
        EXPECT_NE(result, 0);
        EXPECT_TRUE(console.endsWith(c.message)) << qPrintable(console);
        EXPECT_TRUE(m_runs.isEmpty()) << qPrintable(m_runs.join(' '));
        // Settings is written before the root document, so its failure must leave the root path
        // without a write. In the root case a write to that path is the very one that fails, so
        // the check does not apply.
        if (c.path == metadatatest::kSettingsPath) {
            for (const QString &w : writes())
                EXPECT_FALSE(w.endsWith(metadatatest::kRootPath)) << qPrintable(w);
        }
    }
}

TEST_F(SetRun, APreviousStagingDirectoryGoesOnlyWhenItIsTheAgentsOwn)
{
    const QString base = QStringLiteral("/var/tmp/stage-run");
    QDir(base).removeRecursively();
    QDir().mkpath(base + "/foreign");
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("theirs"), base + "/foreign/data.txt"));
    ASSERT_TRUE(QDir().mkpath(base + "/own"));
    // The ownership mark is the difference between the two folders: "foreign" is an ordinary
    // folder with someone's file in it, "own" has been marked as the agent's.
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(base + "/own"));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("ours"), base + "/own/c.rpm"));

    storeRoot({{"StagingDirectory", base + "/foreign"}});
    QString console;
    EXPECT_EQ(run({set(SettingStagingDirectory, base + "/next")}, &console), 0);
    EXPECT_EQ(vektest::readFile(base + "/foreign/data.txt"), QByteArray("theirs"));
    // Hidden entries are listed too, so the check also shows that the agent left no file of its
    // own in the foreign folder.
    EXPECT_EQ(QDir(base + "/foreign").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"data.txt"});
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Previous staging directory %1/foreign kept: not the agent's own")
                                     .arg(base)),
              1);
    // Keeping a foreign folder is noted in the log and not told to the user; deleting an owned
    // one, below, is printed.
    EXPECT_FALSE(console.contains(QStringLiteral("Previous staging directory")));

    // The setting is pointed at the owned folder for the second half, which makes that one the
    // previous folder of the next command.
    storeRoot({{"StagingDirectory", base + "/own"}});
    EXPECT_EQ(run({set(SettingStagingDirectory, base + "/next2")}, &console), 0);
    EXPECT_FALSE(QFileInfo::exists(base + "/own"));
    EXPECT_TRUE(console.contains(QStringLiteral("Previous staging directory %1/own deleted").arg(base)));
    QDir(base).removeRecursively();
}

// Several staging directories in one command: the folder before the command
// is the previous one, the last accepted value the new one; only the
// previous folder goes, and only when it is no longer the setting.
TEST_F(SetRun, TheFolderBeforeTheCommandIsThePreviousOne)
{
    const QString base = QStringLiteral("/mnt/stage-twice");
    const QString old = base + "/old";
    // In "two good paths" the setting goes from old to a to b and the staged file ends up in b. In
    // "away and back" the first move is accepted, the return to old is refused with 1, and old is
    // still removed because the setting now names next. A folder inside the old one is refused, so
    // old stays the setting and is kept.
    const struct
    {
        const char *name;
        QStringList values;
        QString setting; // at the end, holding the staged file
        int result;
        bool oldRemoved;
    } cases[] = {
        {"the same path twice", {base + "/next", base + "/next"}, base + "/next", 0, true},
        {"a good path, then a refused one", {base + "/next", "/etc"}, base + "/next", 1, true},
        {"two good paths", {base + "/a", base + "/b"}, base + "/b", 0, true},
        {"inside the old one", {old + "/inner"}, old, 1, false},
        {"away and back", {base + "/next", old}, base + "/next", 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same paths, so the folders of the case before are cleared first.
        QDir(base).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(old));
        ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(old));
        ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("component"), old + "/c.rpm"));
        storeRoot({{"StagingDirectory", old}});
        storeSettings({{"RequestStatus", "Staged"}});
        HIntentList parameters;
        for (const QString &value : c.values)
            parameters << set(SettingStagingDirectory, value);
        QString console;
        EXPECT_EQ(run(parameters, &console), c.result) << qPrintable(console);
        // Read from the local record, whereas the neighbouring tests look at the controller's
        // document.
        EXPECT_EQ(recordFile(QStringLiteral("CVEKData")).value("StagingDirectory").toString(), c.setting);
        EXPECT_EQ(vektest::readFile(c.setting + "/c.rpm"), QByteArray("component"));
        EXPECT_EQ(QFileInfo::exists(old), !c.oldRemoved);
        // One message per command, even when two moves were accepted: the folder in between is not
        // reported as a previous one.
        EXPECT_EQ(console.count(QStringLiteral("Previous staging directory")), c.oldRemoved ? 1 : 0)
            << qPrintable(console);
    }
    QDir(base).removeRecursively();
}

// A previous folder that cannot be removed fails the command, the new
// setting stored.
TEST_F(SetRun, APreviousDirectoryNotRemovedFailsTheCommand)
{
    const QString base = QStringLiteral("/mnt/stage-stuck");
    QDir(base).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(base + "/old"));
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(base + "/old"));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("component"), base + "/old/c.rpm"));
    // The encoded path is held in a variable because its pointer is used by several calls, up to
    // the unmount after the run.
    const QByteArray old = QFile::encodeName(base + "/old");
    ASSERT_EQ(::mount(old.constData(), old.constData(), nullptr, MS_BIND, nullptr), 0);
    // On a read-only mount the staged file can still be read and carried over to the new folder,
    // but nothing in the old one can be deleted.
    ASSERT_EQ(::mount(nullptr, old.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    storeRoot({{"StagingDirectory", base + "/old"}});
    QString console;
    const int result = run({set(SettingStagingDirectory, base + "/next")}, &console);
    ::umount2(old.constData(), MNT_DETACH);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(console.endsWith(QStringLiteral("Failed to remove previous staging directory %1/old\n").arg(base)))
        << qPrintable(console);
    // The removal comes after the setting is stored and does not undo it. The backup runs as well,
    // so the failure shows in the result code and the message alone.
    EXPECT_EQ(stored(metadatatest::kRootPath, "StagingDirectory"), base + "/next");
    EXPECT_EQ(m_runs, QStringList{"backup"});
    QDir(base).removeRecursively();
}

// A previous folder that is a mount point cannot go: it is emptied, the
// agent says so, and the command's result is the setting's.
TEST_F(SetRun, APreviousDirectoryThatIsAMountPointIsEmptied)
{
    const QString base = QStringLiteral("/mnt/stage-mounted");
    QDir(base).removeRecursively();
    const QString old = base + "/old";
    ASSERT_TRUE(QDir().mkpath(old));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(old).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
    // The mark has to be set after the tmpfs is mounted, since the mount hides whatever the
    // directory held before.
    ASSERT_TRUE(CStagingDirectoryPolicy::markOwned(old));
    // The file sits in a subdirectory, so emptying the folder has to go down the tree and remove
    // the directory too.
    ASSERT_TRUE(QDir().mkpath(old + "/x64"));
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("component"), old + "/x64/c.rpm"));
    storeRoot({{"StagingDirectory", old}});
    QString console;
    const int result = run({set(SettingStagingDirectory, base + "/next")}, &console);
    // The listing and the mount check are taken before the unmount. Afterwards the path would show
    // the bare directory underneath, empty in any case and no longer a mount point.
    const QStringList left = QDir(old).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const bool stillMounted = vektest::readFile(QStringLiteral("/proc/self/mountinfo")).contains(QFile::encodeName(old));
    ::umount2(QFile::encodeName(old).constData(), MNT_DETACH);
    EXPECT_EQ(result, 0) << qPrintable(console);
    EXPECT_TRUE(console.endsWith(
        QStringLiteral("Previous staging directory %1 emptied; it is a mount point and stays\n").arg(old)))
        << qPrintable(console);
    EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(' '));
    EXPECT_TRUE(stillMounted);
    EXPECT_EQ(stored(metadatatest::kRootPath, "StagingDirectory"), base + "/next");
    EXPECT_EQ(m_runs, QStringList{"backup"});
    QDir(base).removeRecursively();
}

TEST_F(SetRun, TheChainTheFactoryBuilds)
{
    CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), false, false, false, false);
    // One value is passed for both switches, so the import flag and the silence of the chain are
    // expected to follow it together.
    for (const bool forceSilent : {false, true}) {
        SCOPED_TRACE(forceSilent);
        const QSharedPointer<CCommandExecutor> built =
            factory.buildSetChain(HIntentList{set(SettingSaveLogs, "true")}, forceSilent, forceSilent);
        const auto *setExecutor = dynamic_cast<CSetCommandExecutor *>(built.data());
        // A failed cast gives null, and the assertion ends the test before the pointer is used.
        ASSERT_TRUE(setExecutor);
        EXPECT_EQ(setExecutor->isImport(), forceSilent);
        EXPECT_EQ(setExecutor->isSilent(), forceSilent);
        EXPECT_EQ(setExecutor->parameters().size(), 1);
        const auto *registration = dynamic_cast<CRegisterCommandExecutor *>(setExecutor->registerExecutor().data());
        const auto *deregistration =
            dynamic_cast<CDeregisterCommandExecutor *>(setExecutor->deregisterExecutor().data());
        const auto *backup = dynamic_cast<CExportConfigCommandExecutor *>(setExecutor->configBackupExecutor().data());
        ASSERT_TRUE(registration && deregistration && backup);
        EXPECT_EQ(registration->isSilent(), forceSilent);
        // A mode change gets the plain forms of both chains: registration neither forces the
        // service installation nor skips its start, and deregistration keeps the provider and the
        // lock files.
        EXPECT_FALSE(registration->alwaysInstallsService());
        EXPECT_FALSE(registration->skipsServiceStart());
        EXPECT_FALSE(deregistration->removesProvider());
        EXPECT_FALSE(deregistration->deletesLockFiles());
        // The backup is silent in both rounds, also when the set command itself prints, so its
        // output does not mix with the command's.
        EXPECT_TRUE(backup->isSilent());
        EXPECT_TRUE(backup->isBackup());
        EXPECT_FALSE(backup->exportsEverything());
        EXPECT_EQ(backup->fileName(), QStringLiteral("/opt/vek/vital/backup_cfg.dat"));
    }
    // SET from the command line: that chain, no import, the factory's flags.
    HIntentList parameters{set(SettingSaveLogs, "true")};
    QSharedPointer<CCommandExecutor> executor;
    // The executor comes back through the reference argument, and the return value tells whether
    // one was built, so it is asserted before the cast.
    ASSERT_TRUE(factory.createExecutor(CommandSet, parameters, executor, false));
    const auto *setExecutor = dynamic_cast<CSetCommandExecutor *>(executor.data());
    ASSERT_TRUE(setExecutor);
    EXPECT_FALSE(setExecutor->isImport());
    EXPECT_FALSE(setExecutor->isSilent());
    EXPECT_EQ(setExecutor->parameters().size(), 1);
    EXPECT_TRUE(dynamic_cast<CRegisterCommandExecutor *>(setExecutor->registerExecutor().data()));
    EXPECT_TRUE(dynamic_cast<CDeregisterCommandExecutor *>(setExecutor->deregisterExecutor().data()));
    EXPECT_TRUE(dynamic_cast<CExportConfigCommandExecutor *>(setExecutor->configBackupExecutor().data()));
}
