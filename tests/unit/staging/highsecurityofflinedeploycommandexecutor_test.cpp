// The offline environment's deploy: install sets as a table over what the
// steps may hold, each row with the files copied into the staging folder,
// the lines of the log and the waits; the gate, the media that cannot be
// found, and the staging folder that is not the agent's own. The install set
// lies on a USB mount point that the mount stand-in lists; the packages
// under the private /mnt/boot.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "../global/globaltesthelpers.h"
#include "global/auditlog.h"
#include "privatesyslog.h"
#include "staging/highsecurityofflinedeploycommandexecutor.h"
#include "stagingtesthelpers.h"

namespace {

// Runs the deploy executor against a media tree laid out on absolute paths and judges it by what
// it leaves: the staging directory, the records added to the log and the waits it asked for. A
// test calls media() to build the tree from a JSON description, may then change part of it, and
// calls run(), which marks where the new log text starts and keeps the waits for the checks. Each
// run is expected to return 1, whether it deploys or refuses, so only the log and the folder tell
// the outcomes apart.
const QString kUsb = QStringLiteral("/media/usb0");
const QString kBoot = QStringLiteral("/mnt/boot");
const QString kStagingParent = QStringLiteral("/var/tmp/vek");
const QString kStaging = QStringLiteral("/var/tmp/vek/stagingdirectory");
const QString kMediaDir = QStringLiteral("/tmp/offline");

struct Line
{
    int level;
    QString text;
};

class OfflineDeploy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        ASSERT_TRUE(m_scratch.isValid());
        ASSERT_TRUE(m_syslog.start(m_scratch.path()));
        // Set empty before and after each test, so that no writer object is carried from one test
        // into the next.
        CSyslogWriter::setInstance({});
        globaltest::useFakebin();
        // Only the second line mentions "usb", so /media/usb0 is the one mount point to be
        // searched. It is set anew for each test because the environment outlives a test that
        // changes it.
        qputenv("VEK_FAKE_MOUNT_LIST", "/dev/sda1 on / type ext4 (rw)\n/dev/sdb1 on /media/usb0 type vfat (rw)");
    }
    void TearDown() override
    {
        CGlobal::closeGlobalLogger();
        CSyslogWriter::setInstance({});
    }

    // The media of a description (bundlemedia.py): the packages at
    // /mnt/boot/packages, the install set on the USB mount point.
    void media(const QByteArray &description)
    {
        // A staging folder left by the row before would falsify staged(), and a leftover package
        // would make the copy fail. The parent goes too, so the run has to create both levels
        // itself.
        for (const QString &dir : {kMediaDir, kBoot, kUsb, kStagingParent})
            QDir(dir).removeRecursively();
        ASSERT_TRUE(stagingtest::makeOfflineMedia(kMediaDir, description));
        ASSERT_TRUE(QDir().mkpath(kUsb));
        // /mnt/boot must not exist here: cp -a then makes it the copy itself, while into an
        // existing folder it would put /mnt/boot/boot.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), kMediaDir + QStringLiteral("/boot"),
                                                             kBoot}),
                  0);
        ASSERT_TRUE(QFile::copy(kMediaDir + QStringLiteral("/usb/installset.json"), kUsb + QStringLiteral("/installset.json")));
    }
    int run(bool offline = true)
    {
        // Everything logged before this point is left out of runLog(), so "exactly once" holds for
        // each row although all rows write to one log.
        m_logStart = globaltest::logText().size();
        stagingtest::RecordedWaits waits;
        CHighSecurityOfflineDeployCommandExecutor executor(false, false, nullptr, offline);
        const int result = executor.execute();
        // Taken while the recorder is still in scope, so the checks after run() do not depend on
        // what its end does to the list.
        m_waits = stagingtest::g_waits;
        return result;
    }
    QString runLog() { return globaltest::logText().mid(m_logStart); }
    // The text may be a part of a record: "Deploying component" alone counts the steps deployed,
    // whatever their names.
    int count(int level, const QString &text) { return globaltest::countLogRecords(runLog(), level, text); }
    static QStringList staged()
    {
        // Sorted by name, so expected lists are in name order and not in step order. A folder that
        // does not exist also gives an empty list.
        return QDir(kStaging).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    globaltest::ScratchDir m_scratch;
    vektest::PrivateSyslog m_syslog;
    int m_logStart = 0;
    QList<long> m_waits;
};

QString deploying(const char *name, const char *parameters)
{
    // Both values go into one arg() call, which fills the places in a single pass; in chained
    // calls a "%2" inside the name would be replaced as well.
    return QStringLiteral("Deploying component (%1) with parameters (%2)").arg(QLatin1String(name), QLatin1String(parameters));
}

QString missing(const char *name)
{
    return QStringLiteral("Component %1 do not exist in the staging directory").arg(QLatin1String(name));
}

const QString kNoComponent =
    QStringLiteral("No component found in installset.json or error while parsing file; file content: %1");

TEST_F(OfflineDeploy, InstallSetsAsTheyComeFromTheMedia)
{
    // No outer braces: each row puts "{" in front and its own steps behind, so most rows share the
    // same three packages.
    const QByteArray packages = R"("packages": {"a.rpm": "a", "b.rpm": "b", "c.qcexe": "c"})";
    struct Case
    {
        const char *name;
        // In the updater row only b.rpm passes: a.rpm names two updaters, the first c.qcexe step
        // gives its updater as a plain string instead of an array, and the second has the command
        // "Remove". Letter case matters neither in the updater nor in the command.
        QByteArray description;
        // Only files that an accepted step names are copied: in "two steps" c.qcexe is among the
        // packages but stays behind.
        QStringList staged;
        // In the wildcard row "*.rpm" does bring a.rpm and b.rpm into the folder, yet its step
        // ends in an error, because the deploy looks for a file of exactly that name.
        QList<Line> lines; // the run's step lines, in any order, each once
        // In milliseconds, while the install set counts seconds: 1 gives 1000, and 30 and "30"
        // both give 30000. A wait of 0, "30s", -5 or none at all leaves no entry. 2147483647
        // seconds would overflow an int when multiplied, and the expected wait is held at
        // 2147483647.
        QList<long> waits;
    } cases[] = {
        {"two steps", "{" + packages + R"(, "steps": [{"file": "a.rpm", "params": "-s -f", "wait": 0},
                                                     {"file": "b.rpm", "params": "", "wait": 1}]})",
         {"a.rpm", "b.rpm"}, {{LOG_INFO, deploying("a.rpm", "-s -f")}, {LOG_INFO, deploying("b.rpm", "")}}, {1000}},
        {"one updater exactly, names in any case", "{" + packages + R"(, "steps": [
             {"file": "a.rpm", "params": "-x", "updatable_by": ["RuntimeAgent", "Other"]},
             {"file": "b.rpm", "params": "-y", "updatable_by": ["runtimeagent"], "command": "applyupdate"},
             {"file": "c.qcexe", "params": "-z", "updatable_by": "RuntimeAgent"},
             {"file": "c.qcexe", "params": "-z", "command": "Remove"}]})",
         {"b.rpm"}, {{LOG_INFO, deploying("b.rpm", "-y")}}, {}},
        {"waits", "{" + packages + R"(, "steps": [
             {"file": "a.rpm", "params": "1", "wait": 30}, {"file": "a.rpm", "params": "2", "wait": "30"},
             {"file": "a.rpm", "params": "3", "wait": "30s"}, {"file": "a.rpm", "params": "4"},
             {"file": "a.rpm", "params": "5", "wait": -5}, {"file": "a.rpm", "params": "6", "wait": 2147483647}]})",
         {"a.rpm"},
         {{LOG_INFO, deploying("a.rpm", "1")}, {LOG_INFO, deploying("a.rpm", "2")}, {LOG_INFO, deploying("a.rpm", "3")},
          {LOG_INFO, deploying("a.rpm", "4")}, {LOG_INFO, deploying("a.rpm", "5")}, {LOG_INFO, deploying("a.rpm", "6")}},
         {30000, 30000, 2147483647}},
        {"parameters required, empty ones allowed, blanks kept", "{" + packages + R"(, "steps": [
             {"raw": {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": "a.rpm"}},
             {"file": "b.rpm", "params": ""}, {"file": "c.qcexe", "params": " -a  -b "}]})",
         {"b.rpm", "c.qcexe"}, {{LOG_INFO, deploying("b.rpm", "")}, {LOG_INFO, deploying("c.qcexe", " -a  -b ")}}, {}},
        // The last name leads from the staging directory to a file that
        // exists ("/etc/passwd"): no name with a "/" is ever deployed.
        {"a name the folder does not hold, and a wildcard", "{" + packages + R"(, "steps": [
             {"file": "x.rpm", "params": "-x"}, {"file": "*.rpm", "params": "-w"}, {"file": "c.qcexe", "params": "-c"},
             {"file": "../../../../etc/passwd", "params": "-p"}]})",
         {"a.rpm", "b.rpm", "c.qcexe"},
         {{LOG_ERROR, missing("x.rpm")}, {LOG_ERROR, missing("*.rpm")}, {LOG_INFO, deploying("c.qcexe", "-c")},
          {LOG_ERROR, missing("../../../../etc/passwd")}},
         {}},
        {"numbers and booleans as names and parameters", R"({"packages": {"12": "n", "true": "t"}, "steps": [
             {"raw": {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": 12, "ExecutionParameters": false}},
             {"raw": {"UpdatableBy": ["RuntimeAgent"], "Command": "ApplyUpdate", "Filename": true, "ExecutionParameters": 7}}]})",
         {"12", "true"}, {{LOG_INFO, deploying("12", "false")}, {LOG_INFO, deploying("true", "7")}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        media(c.description);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(staged(), c.staged);
        for (const Line &line : c.lines)
            EXPECT_EQ(count(line.level, line.text), 1) << line.text.toStdString();
        // Catches a step deployed beyond those listed. The wildcard row lists four lines, of which
        // one starts with "Deploying", so exactly one may be found.
        EXPECT_EQ(count(LOG_INFO, QStringLiteral("Deploying component")),
                  std::count_if(c.lines.begin(), c.lines.end(),
                                [](const Line &l) { return l.text.startsWith(QLatin1String("Deploying")); }));
        EXPECT_EQ(count(LOG_INFO, QStringLiteral("Floppy mounted at /media/usb0")), 1);
        EXPECT_EQ(m_waits, c.waits);
    }
}

TEST_F(OfflineDeploy, InstallSetWithoutAStepIsLoggedWhole)
{
    // From a step meant for another updater, through a sequence of the wrong type or under the
    // wrong key, to text that is no JSON: each yields no step, and the log has to quote the
    // content unchanged.
    const char *texts[] = {
        R"({"Sequence": [{"UpdatableBy": ["Other"], "Command": "ApplyUpdate", "Filename": "a.rpm", "ExecutionParameters": ""}]})",
        R"({"Sequence": []})", R"({"Sequence": {"Filename": "a.rpm"}})", R"({"Steps": []})", "[1, 2]", "not json {",
        ""};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        // The text travels as a JSON string inside the description. Backslashes are doubled before
        // quotes are escaped; the other way round, the backslash added for a quote would itself be
        // doubled and the string would end early.
        media(QByteArray(R"({"packages": {"a.rpm": "a"}, "installset_text": )") + '"'
              + QByteArray(text).replace('\\', "\\\\").replace('"', "\\\"") + "\"}");
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(count(LOG_ERROR, kNoComponent.arg(QLatin1String(text))), 1);
        EXPECT_TRUE(staged().isEmpty());
        // staged() is empty for a missing folder too, so this separately checks that the folder
        // was not even created.
        EXPECT_FALSE(QFileInfo::exists(kStaging));
    }
}

TEST_F(OfflineDeploy, CopyFailuresAndThePackageFolders)
{
    const QByteArray twoSteps =
        R"({"packages": {"a.rpm": "a", "b.rpm": "b"}, "steps": [{"file": "a.rpm", "params": "-a"}, {"file": "b.rpm", "params": "-b"}]})";
    // A file of a listed name left from an earlier run is not replaced.
    media(twoSteps);
    ASSERT_TRUE(QDir().mkpath(kStaging));
    ASSERT_TRUE(vektest::writeFile(kStaging + QStringLiteral("/b.rpm"), "old"));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(count(LOG_ERROR, QStringLiteral("Unable to copy folder")), 1);
    // a.rpm had nothing in its way, yet it is not deployed either: one file that cannot be copied
    // stops all the steps.
    EXPECT_EQ(count(LOG_INFO, QStringLiteral("Deploying component")), 0);
    EXPECT_EQ(vektest::readFile(kStaging + QStringLiteral("/b.rpm")), QByteArray("old"));

    // Without "packages" the folder is "kiv/swpackages", under /mnt/boot
    // whichever mount point held the install set.
    media(twoSteps);
    // rename() does not create the parent folder. Moving the packages, rather than copying them,
    // leaves no "packages" folder to be chosen first.
    ASSERT_TRUE(QDir().mkpath(kBoot + QStringLiteral("/kiv")));
    ASSERT_TRUE(QDir().rename(kBoot + QStringLiteral("/packages"), kBoot + QStringLiteral("/kiv/swpackages")));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(staged(), (QStringList{"a.rpm", "b.rpm"}));
    EXPECT_EQ(count(LOG_INFO, deploying("b.rpm", "-b")), 1);

    // Neither folder: nothing to copy from.
    media(twoSteps);
    QDir(kBoot + QStringLiteral("/packages")).removeRecursively();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(count(LOG_ERROR, QStringLiteral("Unable to copy folder")), 1);

    // A package folder that is a link out of the media: nothing of where it
    // leads is copied.
    media(twoSteps);
    // Outside the folders that media() clears, so it is removed by hand before and after; if it
    // were still there, cp would nest the packages one level deeper.
    const QString host = QStringLiteral("/tmp/offline-host-packages");
    QDir(host).removeRecursively();
    ASSERT_EQ(vektest::runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), kBoot + QStringLiteral("/packages"), host}),
              0);
    ASSERT_TRUE(QDir(kBoot + QStringLiteral("/packages")).removeRecursively());
    // The link leads to the same two good packages, so following it would deploy both; the empty
    // staging folder shows that it was not followed.
    ASSERT_TRUE(QFile::link(host, kBoot + QStringLiteral("/packages")));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(count(LOG_ERROR, QStringLiteral("Unable to copy folder")), 1);
    EXPECT_EQ(staged(), QStringList());
    EXPECT_EQ(count(LOG_INFO, QStringLiteral("Deploying component")), 0);
    QDir(host).removeRecursively();
}

TEST_F(OfflineDeploy, GateAndMediaThatCannotBeFound)
{
    const QByteArray oneStep = R"({"packages": {"a.rpm": "a"}, "steps": [{"file": "a.rpm", "params": "-s"}]})";
    media(oneStep);
    // The media are complete, so the offline flag alone can be what stops this run.
    EXPECT_EQ(run(false), 1);
    EXPECT_EQ(count(LOG_INFO, QStringLiteral("This command is not supported; it is supported only in offline mode")), 1);
    EXPECT_FALSE(QFileInfo::exists(kStagingParent));

    qputenv("VEK_FAKE_MOUNT_LIST", "/dev/sda1 on / type ext4 (rw)");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(count(LOG_ERROR, QStringLiteral("Unable to detect floppy mount location")), 1);

    // The install set still lies in /media/usb0, but the listing no longer names that mount point:
    // the search goes by the listing, and the error differs from that of a listing without USB
    // media.
    qputenv("VEK_FAKE_MOUNT_LIST", "/dev/sdb1 on /media/usb1 type vfat (rw)");
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/media/usb1")));
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(count(LOG_ERROR, QStringLiteral("Could not find the installset.json file in all available mount paths")), 1);
    EXPECT_FALSE(QFileInfo::exists(kStagingParent));
}

TEST_F(OfflineDeploy, StagingFolderMustBeTheAgentsOwn)
{
    const QByteArray oneStep = R"({"packages": {"a.rpm": "a"}, "steps": [{"file": "a.rpm", "params": "-s"}]})";
    media(oneStep);
    ::umask(022);
    EXPECT_EQ(run(), 1);
    // Under the umask 022 a plain mkdir with 0777 would give 0755, so 0700 has to come from the
    // executor. The mask 07777 drops the file type and keeps the set-id and sticky bits.
    EXPECT_EQ(globaltest::modeOf(kStagingParent) & 07777, mode_t(0700));
    EXPECT_EQ(globaltest::modeOf(kStaging) & 07777, mode_t(0700));
    EXPECT_EQ(staged(), QStringList{"a.rpm"});

    struct Case
    {
        const char *name;
        // The wider modes are set with chmod because mkdir is cut by the umask: 0770 would become
        // 0750 and 0707 would become 0705, and neither could then be written by others.
        std::function<void()> arrange;
        QString refused; // the directory named in the ERROR line
    } cases[] = {
        {"parent a link", [] {
             QDir().mkpath(QStringLiteral("/tmp/elsewhere"));
             ::symlink("/tmp/elsewhere", "/var/tmp/vek");
         }, kStagingParent},
        {"staging folder a link", [] {
             QDir().mkpath(QStringLiteral("/tmp/elsewhere"));
             ::mkdir("/var/tmp/vek", 0700);
             ::symlink("/tmp/elsewhere", "/var/tmp/vek/stagingdirectory");
         }, kStaging},
        {"group may write", [] {
             ::mkdir("/var/tmp/vek", 0700);
             ::mkdir("/var/tmp/vek/stagingdirectory", 0700);
             ::chmod("/var/tmp/vek/stagingdirectory", 0770);
         }, kStaging},
        {"others may write", [] {
             ::mkdir("/var/tmp/vek", 0700);
             ::chmod("/var/tmp/vek", 0707);
         }, kStagingParent},
        {"not root's", [] {
             ::mkdir("/var/tmp/vek", 0700);
             ::chown("/var/tmp/vek", 65534, 65534);
         }, kStagingParent},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The arranging calls do not check their results, so the names they create must be free;
        // media() clears the staging parent and the next line the link target.
        media(oneStep);
        QDir(QStringLiteral("/tmp/elsewhere")).removeRecursively();
        c.arrange();
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(count(LOG_ERROR, QStringLiteral("Unable to copy folder")), 1);
        EXPECT_EQ(count(LOG_ERROR, QStringLiteral("Refusing to use the directory %1").arg(c.refused)), 1);
        EXPECT_EQ(count(LOG_INFO, QStringLiteral("Deploying component")), 0);
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/elsewhere/a.rpm")));
        // Removes a link itself and not what it leads to. On a real directory it fails, and the
        // next media() clears that one.
        QFile::remove(kStaging);
        QFile::remove(kStagingParent);
    }
}

} // namespace
