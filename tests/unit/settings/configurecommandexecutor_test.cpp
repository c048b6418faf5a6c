// CONFIGURE over the whole stack against the controller simulator: the gate,
// the order of the tasks, the staging run with the floppy image (already
// there, the wrong one, a busy virtual media) and the task run with chunks
// from the BLOB store, a signature made with the test keys and a python
// script whose exit code becomes the task's result.
#include "settingsfixture.h"
#include "../staging/stagingtesthelpers.h"

#include "global/cglobal.h"
#include "settings/configurecommandexecutor.h"
#include "staging/isomounter.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>

// Readable failure output for Qt values (found by argument-dependent lookup).
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList &texts, std::ostream *os)
{
    *os << '{';
    for (const QString &text : texts)
        *os << " \"" << text.toStdString() << '"';
    *os << " }";
}
inline void PrintTo(const QJsonObject &object, std::ostream *os)
{
    *os << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

const QString kSignatureFolder = QStringLiteral("/opt/vek/signature_files/");
const QString kWorkFolder = QStringLiteral("/opt/vek/tmp/configure/");
const QString kXeTaskSettings = QStringLiteral("/redfish/v1/systems/1/kivserversettings/tasksettings/");
const QString kFloppyDevice = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1/");
const QString kFloppyUrl = QStringLiteral("https://127.0.0.1/cfg.img");
const QString kOtherUrl = QStringLiteral("https://127.0.0.1/other.img");
const QString kMedia = QStringLiteral("/tmp/cfgmedia");
const QString kAuto = QStringLiteral("/media/floppy");
const QString kHome = QStringLiteral("/tmp/roothome");

QList<long> g_sleeps;
int recordSleep(const struct timespec *request, struct timespec *)
{
    g_sleeps << long(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    return 0;
}

QJsonObject task(const char *type, int order, const char *state, const QString &program = QString(),
                 const QString &source = QString())
{
    QJsonObject settings{{"Type", type}, {"Order", order}};
    if (!program.isEmpty())
        settings.insert("ProgramName", program);
    if (!source.isEmpty())
        settings.insert("SourceUri", source);
    return QJsonObject{
        {"Properties",
         QJsonObject{{"BaselineSettings", settings},
                     {"TaskResults", QJsonObject{{"TaskState", state}, {"MessageID", "Old"}}}}}};
}

HSharedPtr option(const char *name, const char *value = "")
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("parameter_name"), QString::fromLatin1(name));
    record->setString(QStringLiteral("parameter_value"), QString::fromLatin1(value));
    return record;
}

class Configure : public settingstest::SettingsTest
{
protected:
    void SetUp() override
    {
        // The kernel's media tables are private before the simulator starts.
        ASSERT_TRUE(m_tables.cover());
        m_savedPath = qgetenv("PATH");
        m_savedHome = qgetenv("HOME");
        globaltest::useFakebin();
        qputenv("HOME", kHome.toUtf8());
        ASSERT_TRUE(QDir().mkpath(kHome + QStringLiteral("/.gnupg")));
        ASSERT_TRUE(vektest::writeFile(kHome + QStringLiteral("/.gnupg/pubring.kbx"), "root's own\n"));
        SettingsTest::SetUp();
        if (HasFatalFailure())
            return;
        g_sleeps.clear();
        CGlobal::setSleepFunction(&recordSleep);
        stagingtest::g_waits.clear();
        CKIVTOOLSApplication::setSleepFunction(&stagingtest::recordWait);
        QDir(kSignatureFolder).removeRecursively();
        QDir(kWorkFolder).removeRecursively();
        m_logMark = globaltest::logText().size();
        m_journalMark = journalSize();
    }
    void TearDown() override
    {
        CGlobal::setSleepFunction(nullptr);
        CKIVTOOLSApplication::setSleepFunction(nullptr);
        qunsetenv("VEK_FAKE_MOUNT_LIST");
        qputenv("PATH", m_savedPath);
        qputenv("HOME", m_savedHome);
        SettingsTest::TearDown();
    }

    // The product's task list (valid tasks only); the agent's own is copied
    // from it on reading.
    void seedTasks(const QJsonArray &tasks)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"),
                               {{"server_settings", true}, {"tasksettings", QJsonObject{{"TaskSettings", tasks}}}}));
        freshInterfaces();
    }
    // The agent's own task list, without the product's.
    void storeAgentTasks(const QJsonArray &tasks)
    {
        putDoc(metadatatest::kTaskSettingsPath, QJsonObject{{"TaskSettings", tasks}});
        freshInterfaces();
    }
    // New interfaces over the same adapter: one command run reads each
    // namespace once, a new run reads it again.
    void freshInterfaces()
    {
        m_metadata.reset();
        m_nyr = std::make_unique<CNYRInterface>(m_adapter.get(), false, false);
        m_metadata = std::make_unique<CVEKMetadataInterface>(m_nyr.get(), m_store.get(), false);
        m_journalMark = journalSize();
    }
    CConfigureCommandExecutor executor(const HIntentList &parameters, bool halcyx = true, bool serverSettings = false)
    {
        return CConfigureCommandExecutor(false, false, parameters, m_metadata.get(), m_nyr.get(), m_adapter.get(),
                                         halcyx, serverSettings);
    }
    // Log records since the case started that contain `text`.
    QStringList logged(const QString &text)
    {
        QStringList out;
        QString wanted = text;
        wanted.remove(QLatin1Char(' '));
        for (const QString &record : globaltest::logRecords(globaltest::logText().mid(m_logMark)))
            if (record.contains(wanted))
                out << record;
        return out;
    }
    // "METHOD path" of the task-settings writes since the mark.
    QStringList taskWrites()
    {
        QStringList out;
        for (const QString &r : requests(m_journalMark))
            if ((r.startsWith(QLatin1String("PUT ")) || r.startsWith(QLatin1String("PATCH ")))
                && r.contains(QLatin1String("tasksettings")))
                out << r;
        return out;
    }
    // TaskResults of the n-th task in the n-th write of `request`.
    QJsonObject writtenResults(const QString &request, int nth, int taskIndex = 0)
    {
        return body(request, m_journalMark, nth)
            .value("TaskSettings")
            .toArray()
            .at(taskIndex)
            .toObject()
            .value("Properties")
            .toObject()
            .value("TaskResults")
            .toObject();
    }
    QStringList vmediaPatches() { return virtualMediaPatches(m_journalMark); }
    void putBlob(const QString &ns, const QString &key, const QByteArray &data)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("blob_put"), {{"namespace", ns},
                                                            {"key", key},
                                                            {"data", QString::fromLatin1(data.toBase64())}}));
    }
    // The floppy's files for `script` in `dir` (signature NAME.sig, key 1's
    // public key), signed by test key 1 or, with `otherKey`, by a key the
    // floppy does not hold; with `image`, also as an image file.
    void makeFloppy(const QString &dir, const QByteArray &script, const char *name = "biosActuatorZIP",
                    bool otherKey = false, const QString &image = QString())
    {
        const QString scriptFile = kMedia + QStringLiteral("/script.py");
        ASSERT_TRUE(vektest::writeFile(scriptFile, script));
        QStringList args{QStringLiteral(VEK_MKBUNDLE), QStringLiteral("floppy"), dir, QStringLiteral("--script"),
                         scriptFile, QStringLiteral("--name"), QString::fromLatin1(name), QStringLiteral("--trust"),
                         QStringLiteral(VEK_TEST_TRUST)};
        if (otherKey)
            args << QStringLiteral("--key") << QStringLiteral("other");
        if (!image.isEmpty())
            args << QStringLiteral("--img") << image;
        ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"), args), 0);
    }
    static QStringList treeOf(const QString &dir)
    {
        QStringList out;
        QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            out << it.filePath() + QLatin1Char(' ') + QString::number(it.fileInfo().size());
        }
        out.sort();
        return out;
    }

    stagingtest::KernelMediaTables m_tables;
    QByteArray m_savedPath;
    QByteArray m_savedHome;
    int m_logMark = 0;
    int m_journalMark = 0;
};

} // namespace

// The gate: the offline environment first, then the words in any case and
// anywhere in the values (options) and names (stage).
TEST_F(Configure, GateNeedsTheOfflineEnvironmentAndAnOption)
{
    const QString online = QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue");
    const QString none = QStringLiteral("None of the flags are set. Configure operation will not do anything.");
    struct Case
    {
        bool halcyx;
        HIntentList parameters;
        bool allowed, bios, storage, stage;
        QString shown, logged;
    };
    const std::vector<Case> cases{
        {false, {option("options", "BIOS")}, false, false, false, false, online, online},
        {true, {option("serversettings")}, false, false, false, false, QString(), none},
        {true, {option("options", "bios,localstorage")}, true, true, true, false, QString(), QString()},
        {true, {option("options", "LocalStorage")}, true, false, true, false, QString(), QString()},
        {true, {option("Stage"), option("options", "BIOS")}, true, true, false, true, QString(), QString()},
        {true, {}, false, false, false, false, QString(), none},
    };
    for (const Case &c : cases) {
        const int mark = globaltest::logText().size();
        CConfigureCommandExecutor ex = executor(c.parameters, c.halcyx);
        bool allowed = false;
        const QString out = printed([&] { allowed = ex.isCommandAllowed(); });
        EXPECT_EQ(allowed, c.allowed) << c.parameters.size();
        EXPECT_EQ(ex.biosFlag(), c.bios);
        EXPECT_EQ(ex.localStorageFlag(), c.storage);
        EXPECT_EQ(ex.stageFlag(), c.stage);
        EXPECT_EQ(out.trimmed(), c.shown);
        if (!c.logged.isEmpty()) {
            EXPECT_EQ(globaltest::countLogRecords(globaltest::logText().mid(mark), LOG_INFO, c.logged), 1);
        }
    }
    CConfigureCommandExecutor refused = executor({option("options", "BIOS")}, false);
    EXPECT_EQ(printed([&] { EXPECT_EQ(refused.execute(), 1); }).trimmed(), online);
}

// The walk: one entry per Order (a later record replaces an earlier one),
// ascending, records without Type or Order passed over without a line, types
// without their flag passed over, and the first failing task ends it.
TEST_F(Configure, TasksRunByOrderOneEntryPerOrderAndStopAtTheFirstFailure)
{
    storeAgentTasks({task("BIOS", 5, "Idle"), task("STORAGE", -1, "Activated"), QJsonObject{{"Properties", 1}},
                     task("BIOS", 5, "Done"), task("Storage", 0, "idle"),
                     QJsonObject{{"Properties", QJsonObject{{"BaselineSettings", QJsonObject{{"Type", "BIOS"}}}}}}});
    CConfigureCommandExecutor ex = executor({option("options", "BIOS,LOCALSTORAGE")});
    int result = -1;
    const QString out = printed([&] { result = ex.execute(); });
    EXPECT_EQ(result, 0);
    const QStringList inserted = logged(QStringLiteral("Inserted into tasksToProcess"));
    ASSERT_EQ(inserted.size(), 4);
    EXPECT_TRUE(inserted[0].endsWith(QLatin1String("BIOS,0")));
    EXPECT_TRUE(inserted[1].endsWith(QLatin1String("STORAGE,1")));
    EXPECT_TRUE(inserted[2].endsWith(QLatin1String("BIOS,3"))); // the replacement has its line too
    EXPECT_TRUE(inserted[3].endsWith(QLatin1String("Storage,4")));
    EXPECT_EQ(ex.tasksToProcess().keys(), (QList<int>{-1, 0, 5}));
    EXPECT_EQ(ex.tasksToProcess().value(5).second, 3);
    // Not pending: the skip text, in Order, and nothing written.
    EXPECT_EQ(out,
              QStringLiteral("No configuration requested for STORAGE; skipping configuration for STORAGE\n"
                             "No configuration requested for Storage; skipping configuration for Storage\n"
                             "No configuration requested for BIOS; skipping configuration for BIOS\n"));
    EXPECT_TRUE(taskWrites().filter(QStringLiteral("PATCH")).isEmpty());

    // Only the BIOS flag: the storage tasks are not looked at.
    CConfigureCommandExecutor biosOnly = executor({option("options", "BIOS")});
    EXPECT_EQ(printed([&] { EXPECT_EQ(biosOnly.execute(), 0); }),
              QStringLiteral("No configuration requested for BIOS; skipping configuration for BIOS\n"));

    // A failing first task: later ones do not run.
    storeAgentTasks({task("BIOS", 2, "Pending"), task("BIOS", 1, "Pending", QStringLiteral("biosActuatorZIP"))});
    CConfigureCommandExecutor failing = executor({option("options", "BIOS")});
    EXPECT_EQ(printed([&] { EXPECT_EQ(failing.execute(), 1); }), QStringLiteral("InvalidConfigureScript\n"));
    EXPECT_FALSE(QFileInfo::exists(kWorkFolder));
    const HIntentList &tasks = failing.taskList();
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_TRUE(tasks.at(0)->toJson().contains(QLatin1String("\"TaskState\":\"Pending\"")));

    // An empty list gives 1.
    storeAgentTasks({});
    CConfigureCommandExecutor empty = executor({option("options", "BIOS")});
    EXPECT_EQ(empty.execute(), 1);
}

TEST_F(Configure, ResultNamesFollowTheTwoTables)
{
    struct Case
    {
        int code;
        const char *type;
        const char *name;
    };
    const std::vector<Case> cases{
        {3, "BIOS", "BiosSettingFailApplySettings"},      {201, "bios", "BiosWriteResultToBlobFailed"},
        {16, "BIOS", "IncorrectExitCodeForConfigure"},    {5, "BIOS", "IncorrectExitCodeForConfigure"},
        {12, "STORAGE", "IncorrectExitCodeForConfigure"}, {172, "STORAGE", "IncorrectExitCodeForConfigure"},
        {171, "StOrAgE", "LssK7Q0VMismatchGuid"},         {15, "STORAGE", "LssMismatchConfigurationsNotSupportedCfgDrivetype"},
        {1, "other", "LssStorageSettingFailLoadSettingsBlob"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CConfigureCommandExecutor::configureResultName(c.code, QString::fromLatin1(c.type)),
                  QString::fromLatin1(c.name))
            << c.code << c.type;
}

TEST_F(Configure, ChunkKeysJoinByNumberWithoutDuplicates)
{
    const QString a = QStringLiteral("biosActuatorZIP");
    EXPECT_EQ(CConfigureCommandExecutor::joinOrder({a + "10", a + "2", a + "1", a + "2", a}, a),
              (QStringList{a, a + "1", a + "2", a + "10"}));
    for (const char *name : {"tmp", "a.b-c_9", "biosActuatorZIP"})
        EXPECT_TRUE(CConfigureCommandExecutor::isPlainName(QString::fromLatin1(name))) << name;
    for (const char *name : {"", ".", "..", "a;reboot", "a b", "$(id)", "x/y", "é"})
        EXPECT_FALSE(CConfigureCommandExecutor::isPlainName(QString::fromUtf8(name))) << name;
}

// The staging run with the signature files already on a mounted USB medium:
// used where it is, nothing inserted or ejected; the folder is emptied first
// and gets the top-level files only, owner-executable.
TEST_F(Configure, StagingTakesAnAlreadyMountedFloppyAsItIs)
{
    const QString medium = kMedia + QStringLiteral("/usb0");
    makeFloppy(medium, "import sys\n");
    ASSERT_TRUE(vektest::writeFile(medium + QStringLiteral("/sub/deep.pub"), "not copied\n"));
    ASSERT_TRUE(vektest::writeFile(kSignatureFolder + QStringLiteral("old.pub"), "from an earlier run\n"));
    qputenv("VEK_FAKE_MOUNT_LIST", QStringLiteral("/dev/sdf on %1 type vfat (rw,usb)").arg(medium).toUtf8());
    storeAgentTasks({task("BIOS", 1, "Pending", QString(), kFloppyUrl)});
    CConfigureCommandExecutor ex = executor({option("stage"), option("options", "BIOS")});
    EXPECT_EQ(printed([&] { EXPECT_EQ(ex.execute(), 0); }), QString());
    EXPECT_TRUE(vmediaPatches().isEmpty());
    EXPECT_EQ(QDir(kSignatureFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
    EXPECT_TRUE(QFileInfo::exists(kSignatureFolder + QStringLiteral("biosActuatorZIP.sig")));
    EXPECT_FALSE(QFileInfo::exists(kSignatureFolder + QStringLiteral("old.pub")));
    EXPECT_FALSE(QFileInfo::exists(kSignatureFolder + QStringLiteral("sub")));
    EXPECT_TRUE(globaltest::modeOf(kSignatureFolder + QStringLiteral("biosActuatorZIP.sig")) & S_IXUSR);
    EXPECT_TRUE(QFileInfo::exists(medium + QStringLiteral("/biosActuatorZIP.sig"))); // the source stays
    EXPECT_EQ(logged(QStringLiteral("Floppy location = ") + medium).size(), 1);
    EXPECT_TRUE(ex.taskList().isEmpty()); // no task run
    EXPECT_TRUE(g_sleeps.isEmpty());
}

// A mounted USB medium without the signature files while the controller's
// floppy holds another image: that image is ejected, 15 s pass, the image of
// SourceUri goes in, its files are copied, and it is ejected at the end.
TEST_F(Configure, StagingReplacesTheWrongFloppyImage)
{
    makeFloppy(kMedia + QStringLiteral("/good"), "import sys\n", "biosActuatorZIP", false,
               kMedia + QStringLiteral("/cfg.img"));
    ASSERT_TRUE(vektest::writeFile(kMedia + QStringLiteral("/other/readme.txt"), "nothing to sign\n"));
    ASSERT_TRUE(stagingtest::makePlainIso(kMedia + QStringLiteral("/other.img"), kMedia + QStringLiteral("/other")));
    ASSERT_TRUE(m_sim->act(QStringLiteral("vmedia_host"),
                           {{"automount", kAuto},
                            {"images", QJsonObject{{kFloppyUrl, kMedia + QStringLiteral("/cfg.img")},
                                                   {kOtherUrl, kMedia + QStringLiteral("/other.img")}}}}));
    {
        // The wrong image, inserted before the run.
        stagingtest::RecordedWaits waits;
        CISOMounter mounter(m_adapter.get());
        QStringList paths;
        ASSERT_EQ(mounter.mountISO(kOtherUrl, paths, QStringLiteral("Floppy")), 0);
        QString point;
        ASSERT_TRUE(CISOMounter::findUsbMountPoints(point, {QStringLiteral("readme.txt")}));
        ASSERT_EQ(point, kAuto); // the listing shows the floppy as a USB disk
    }
    CGlobal::setSleepFunction(&recordSleep);
    CKIVTOOLSApplication::setSleepFunction(&stagingtest::recordWait);
    storeAgentTasks({task("BIOS", 1, "Pending", QString(), kFloppyUrl)});
    CConfigureCommandExecutor ex = executor({option("stage")});
    EXPECT_EQ(ex.execute(), 0);
    EXPECT_EQ(vmediaPatches(), (QStringList{QStringLiteral("{\"Image\":null}"),
                                            QStringLiteral("{\"Image\":\"%1\"}").arg(kFloppyUrl),
                                            QStringLiteral("{\"Image\":null}")}));
    EXPECT_EQ(g_sleeps, QList<long>{15000});
    EXPECT_EQ(logged(QStringLiteral("VEK will dismount the existing image.")).size(), 1);
    EXPECT_TRUE(QFileInfo::exists(kSignatureFolder + QStringLiteral("biosActuatorZIP.sig")));
    EXPECT_FALSE(QFileInfo::exists(kSignatureFolder + QStringLiteral("readme.txt")));
}

// A busy virtual media three times: three attempt lines, two retry lines
// with their 60 s pauses, no success line, result 1.
TEST_F(Configure, StagingGivesUpAfterThreeBusyAttempts)
{
    ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"max_connections", true}}));
    qputenv("VEK_FAKE_MOUNT_LIST", "");
    storeAgentTasks({task("BIOS", 1, "Pending", QString(), QStringLiteral("HTTPS://127.0.0.1/CFG.IMG"))});
    CConfigureCommandExecutor ex = executor({option("stage")});
    EXPECT_EQ(ex.execute(), 1);
    EXPECT_EQ(logged(QStringLiteral("mount attempt")).size(), 3);
    EXPECT_EQ(logged(QStringLiteral("Aro Virtual Media is busy.")).size(), 3);
    EXPECT_EQ(logged(QStringLiteral("Mount attempt failed sleeping for 60 seconds before retry 2 out of total 3 "
                                    "retries."))
                  .size(),
              1);
    EXPECT_EQ(logged(QStringLiteral("retry 3 out of total 3 retries.")).size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("Successfully mounted the floppy drive.")).isEmpty());
    EXPECT_EQ(logged(QStringLiteral("The discovered floppy path is incorrect")).size(), 1);
    EXPECT_EQ(g_sleeps, (QList<long>{60000, 60000}));

    // An image that is no ".img" is never inserted.
    m_logMark = globaltest::logText().size();
    storeAgentTasks({task("BIOS", 1, "Pending", QString(), QStringLiteral("https://127.0.0.1/cfg.iso"))});
    CConfigureCommandExecutor iso = executor({option("stage")});
    EXPECT_EQ(iso.execute(), 1);
    EXPECT_TRUE(logged(QStringLiteral("mount attempt")).isEmpty());
    EXPECT_TRUE(vmediaPatches().isEmpty());
}

// The task run end to end in process: chunks 1, 2 and 10 of a STORAGE
// archive joined by number, the signature good against the floppy's key, the
// script's 16 a success for STORAGE; each state write followed by the copy
// into the product's task settings. Root's own keyring is not touched.
TEST_F(Configure, SignedStorageScriptFromThreeChunksRunsAndSucceedsWith16)
{
    const QByteArray script = "import sys\nsys.exit(16)\n";
    makeFloppy(kSignatureFolder, script, "localStorageActuatorZIP");
    putBlob(QStringLiteral("tmp"), QStringLiteral("localStorageActuatorZIP1"), "import sys\n");
    putBlob(QStringLiteral("tmp"), QStringLiteral("localStorageActuatorZIP2"), "sys.exit(");
    putBlob(QStringLiteral("tmp"), QStringLiteral("localStorageActuatorZIP10"), "16)\n");
    const QStringList homeBefore = treeOf(kHome);
    seedTasks({task("STORAGE", 1, "Pending", QStringLiteral("/tmp/localStorageActuatorZIP"))});
    CConfigureCommandExecutor ex = executor({option("options", "LOCALSTORAGE")});
    EXPECT_EQ(ex.execute(), 0);
    EXPECT_EQ(vektest::readFile(kWorkFolder + QStringLiteral("localStorageActuatorZIP")), script);
    EXPECT_EQ(logged(QStringLiteral("The exitCode for the configure process is 16")).size(), 1);

    const QString copy = QStringLiteral("PUT ") + metadatatest::kTaskSettingsPath;
    const QString agent = QStringLiteral("PATCH ") + metadatatest::kTaskSettingsPath;
    const QString product = QStringLiteral("PATCH ") + kXeTaskSettings;
    // The PUT is the copy of the product's list made when the list is read.
    EXPECT_EQ(taskWrites(), (QStringList{copy, agent, product, agent, product}));
    EXPECT_EQ(writtenResults(agent, 0), (QJsonObject{{"TaskState", "Running"}, {"MessageID", ""}}));
    EXPECT_EQ(writtenResults(product, 0), (QJsonObject{{"TaskState", "Running"}, {"MessageID", ""}}));
    EXPECT_EQ(writtenResults(agent, 1), (QJsonObject{{"TaskState", "Activated"}, {"MessageID", "Success"}}));
    EXPECT_EQ(writtenResults(product, 1), (QJsonObject{{"TaskState", "Activated"}, {"MessageID", "Success"}}));

    EXPECT_EQ(treeOf(kHome), homeBefore);
    EXPECT_EQ(globaltest::modeOf(kWorkFolder), mode_t(0700));
}

// Failures of one task, each with its result name and no run of the script
// where the Part's order says so.
TEST_F(Configure, TaskFailuresEndWithTheirResultNames)
{
    struct Case
    {
        const char *title;
        const char *type;
        QString program;
        QByteArray script;   // one BLOB entry of the archive's name in "tmp"
        bool otherKey;       // signed by a key that is not on the floppy
        const char *result;
        bool blobAccess;
        bool keys = true;    // the floppy's public key in the signature folder
        bool python = true;  // "python" on the search path
    };
    const std::vector<Case> cases{
        {"BIOS exit 3", "BIOS", QStringLiteral("/tmp/biosActuatorZIP"), "import sys\nsys.exit(3)\n", false,
         "BiosSettingFailApplySettings", true},
        // 16 is a success for STORAGE only.
        {"BIOS exit 16", "BIOS", QStringLiteral("/tmp/biosActuatorZIP"), "import sys\nsys.exit(16)\n", false,
         "IncorrectExitCodeForConfigure", true},
        {"outside text in the name", "BIOS", QStringLiteral("/tmp/a;reboot/biosActuatorZIP"), "import sys\n", false,
         "InvalidConfigureScript", false},
        {"a key not on the floppy", "BIOS", QStringLiteral("/tmp/biosActuatorZIP"), "import sys\n", true,
         "SignatureValidationFailed", true},
        {"two parts: no listing", "BIOS", QStringLiteral("tmp/biosActuatorZIP"), "import sys\n", false,
         "ScriptReadFromBlobFailed", false},
        {"no public key in the signature folder", "BIOS", QStringLiteral("/tmp/biosActuatorZIP"), "import sys\n",
         false, "SignatureValidationFailed", true, false},
        {"no python on the search path", "BIOS", QStringLiteral("/tmp/biosActuatorZIP"), "import sys\n", false,
         "UnableToRunScript", true, true, false},
    };
    for (const Case &c : cases) {
        QDir(kSignatureFolder).removeRecursively();
        ASSERT_TRUE(m_sim->act(QStringLiteral("blob_reset")));
        makeFloppy(kSignatureFolder, c.script, "biosActuatorZIP", c.otherKey);
        if (!c.keys) {
            for (const QString &key : QDir(kSignatureFolder).entryList({QStringLiteral("*.pub")}))
                QFile::remove(kSignatureFolder + key);
        }
        // gpg and gpgv stay reachable; python does not.
        qputenv("PATH", c.python ? vektest::fakebinDir().toUtf8() + ':' + m_savedPath : QByteArray("/usr/bin:/bin"));
        putBlob(QStringLiteral("tmp"), QStringLiteral("biosActuatorZIP"), c.script);
        seedTasks({task(c.type, 1, "Pending", c.program)});
        m_logMark = globaltest::logText().size();
        const int blobBefore = m_sim->journal(QStringLiteral("listing")).size();
        CConfigureCommandExecutor ex = executor({option("options", "BIOS")});
        EXPECT_EQ(printed([&] { EXPECT_EQ(ex.execute(), 1) << c.title; }),
                  c.blobAccess && (QByteArray(c.result) == "BiosSettingFailApplySettings"
                                   || QByteArray(c.result) == "IncorrectExitCodeForConfigure"
                                   || QByteArray(c.result) == "UnableToRunScript")
                      ? QString()
                      : QString::fromLatin1(c.result) + QLatin1Char('\n'))
            << c.title;
        const QString agent = QStringLiteral("PATCH ") + metadatatest::kTaskSettingsPath;
        const int writes = taskWrites().count(agent);
        EXPECT_EQ(writtenResults(agent, writes - 1),
                  (QJsonObject{{"TaskState", "Failed"}, {"MessageID", QString::fromLatin1(c.result)}}))
            << c.title;
        if (QByteArray(c.title) == "outside text in the name") {
            EXPECT_EQ(m_sim->journal(QStringLiteral("listing")).size(), blobBefore) << c.title;
            EXPECT_TRUE(logged(QStringLiteral("Performing kivgooey")).isEmpty()) << c.title;
        }
    }
}

// With serversettings the product's list is the one read and written, and
// nothing else; the listing may name another namespace, the read is of "tmp".
TEST_F(Configure, ServerSettingsWriteOnlyTheProductsListAndReadsComeFromTmp)
{
    const QByteArray script = "import sys\nsys.exit(0)\n";
    makeFloppy(kSignatureFolder, script);
    putBlob(QStringLiteral("tmp"), QStringLiteral("biosActuatorZIP"), script);
    putBlob(QStringLiteral("listed"), QStringLiteral("biosActuatorZIP"), "not this one\n");
    seedTasks({task("BIOS", 1, "Pending", QStringLiteral("/listed/biosActuatorZIP"))});
    CConfigureCommandExecutor ex = executor({option("options", "BIOS"), option("serversettings")}, true, true);
    EXPECT_EQ(ex.execute(), 0);
    EXPECT_EQ(vektest::readFile(kWorkFolder + QStringLiteral("biosActuatorZIP")), script);
    const QString product = QStringLiteral("PATCH ") + kXeTaskSettings;
    EXPECT_EQ(taskWrites(), (QStringList{product, product}));
    EXPECT_EQ(writtenResults(product, 1), (QJsonObject{{"TaskState", "Activated"}, {"MessageID", "Success"}}));
}
