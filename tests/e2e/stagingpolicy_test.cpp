// The staging directory with the installed vek against the simulator, as a
// hostile controller or a careless administrator would set it: a folder the
// agent may not use offered by the controller is not taken; one stored
// already is emptied, filled or run from by no command (the stage, the
// queue walk, deploy-finish's self-update result, clear staging); a folder
// below one an ordinary user owns is refused.
#include "e2efixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testhelpers.h"

namespace {

using e2e::kAgentSettingsPath;
using e2e::kRootPath;

const QString kDefault = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kExpandedQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");

// Each folder with a file of its own that no command may touch. The
// records' folder changes with every command: there only the planted file
// is compared, elsewhere the whole tree.
struct Folder
{
    const char *path;
    const char *file;
    const char *reason;
    bool whole;
};
const char kOutside[] =
    "is not a folder below /tmp, /var/tmp, /opt/<name>, /srv, /mnt, /data, /scratch or /vmfs/volumes";
const char kOwn[] = "is one of the agent's own folders";
const Folder kFolders[] = {
    {"/etc/cron.d", "vektest", kOutside, true},
    {"/opt/vek/vital", "vek_aes", kOwn, false},
    {"/opt/vek/tmp/logs", "vek_deploy_results.txt", kOwn, true},
};

// Every entry below the folder (links not followed) with its content.
QMap<QString, QByteArray> snapshot(const Folder &f)
{
    QMap<QString, QByteArray> out;
    const QString dir = QLatin1String(f.path);
    if (!f.whole) {
        const QString file = dir + QLatin1Char('/') + QLatin1String(f.file);
        out.insert(file, vektest::readFile(file));
        return out;
    }
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        out.insert(path, info.isFile() && !info.isSymLink() ? vektest::readFile(path) : QByteArray("<entry>"));
    }
    return out;
}

class StagingPolicy : public e2e::AgentTest
{
protected:
    // The queue holds one pending item for the agent (code 86).
    StagingPolicy() { m_seedEmptyQueue = false; }

    void SetUp() override
    {
        AgentTest::SetUp();
        if (HasFatalFailure())
            return;
        act(QStringLiteral("namespaces_seed"),
            {{"server_settings", true},
             {"task_queue", QJsonArray{QJsonObject{{"Command", "ApplyUpdate"},
                                                   {"Filename", "fw1.zip"},
                                                   {"Name", "NIC firmware"},
                                                   {"State", "Pending"},
                                                   {"UpdatableBy", QJsonArray{"RuntimeAgent"}}}}}});
        installedServiceStopped();
    }

    // The log prints a long message in pieces of 100 characters, each
    // trimmed: blanks are not compared.
    int warnings(int from, const QString &text)
    {
        const auto solid = [](QString t) { return t.remove(QLatin1Char(' ')); };
        const QStringList records = log();
        int n = 0;
        for (int i = from; i < records.size(); ++i)
            n += records.at(i).startsWith(QLatin1String("[WARN]")) && solid(records.at(i)).contains(solid(text));
        return n;
    }
};

TEST_F(StagingPolicy, AFolderTheAgentMayNotUseIsNeitherTakenNorTouched)
{
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(vektest::agentStagingDirectory(), kDefault);
    for (const Folder &f : kFolders) {
        SCOPED_TRACE(f.path);
        const QString folder = QLatin1String(f.path);
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(vektest::writeFile(folder + QLatin1Char('/') + QLatin1String(f.file), "keep me\n"));
        const QMap<QString, QByteArray> before = snapshot(f);

        // Offered by the controller: one WARN, the setting stays.
        QJsonObject root = controllerDoc(kRootPath);
        root.insert(QStringLiteral("StagingDirectory"), folder);
        act(QStringLiteral("rest_put"), {{"path", kRootPath}, {"doc", root}});
        int mark = log().size();
        vektest::AgentRun run = vek({QStringLiteral("-clearstaging")});
        EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
        EXPECT_EQ(warnings(mark, QStringLiteral("Staging directory")), 1) << logExcerpt({"WARN"}, mark);
        EXPECT_EQ(warnings(mark, QStringLiteral("Staging directory %1 is not allowed: %2; the current setting is kept")
                                     .arg(folder, QLatin1String(f.reason))),
                  1)
            << logExcerpt({"WARN"}, mark);
        EXPECT_EQ(vektest::agentStagingDirectory(), kDefault);
        EXPECT_EQ(snapshot(f), before);

        // Stored already (an older agent took it): every command that would
        // empty, fill or run from it asks again and leaves it as it is.
        change(kRootPath, QStringLiteral("CVEKData"), {{"StagingDirectory", folder}});
        ASSERT_FALSE(HasFatalFailure());
        change(kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Idle"}});
        const QString refused = QStringLiteral("Staging directory %1 is not allowed: %2").arg(folder, QLatin1String(f.reason));

        mark = log().size();
        run = vek({QStringLiteral("-clearstaging")});
        EXPECT_EQ(run.status, 1) << run.out.constData();
        EXPECT_EQ(run.out.toStdString(), "Failed to clear staging directory\n");
        EXPECT_GE(vektest::findLogRecord(log(), refused, mark), 0) << logExcerpt({"ERROR"}, mark);

        // The queue walk's preparation (code 86).
        mark = log().size();
        run = vek({QStringLiteral("-deploy")});
        EXPECT_EQ(run.status, 1) << run.out.constData();
        EXPECT_GE(vektest::findLogRecord(log(), refused, mark), 0) << logExcerpt({"ERROR", "Mode of update"}, mark);

        // The stage (code 1: the queue's items cannot be read).
        change(kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Pending"}});
        act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                           {"status", 500},
                                           {"count", 3},
                                           {"match", QJsonObject{{"method", "GET"}, {"path", kExpandedQueue}}}});
        mark = log().size();
        run = vek({QStringLiteral("-stage")});
        EXPECT_EQ(run.status, 1) << run.out.constData();
        EXPECT_GE(vektest::findLogRecord(log(), refused, mark), 0) << logExcerpt({"ERROR", "stag"}, mark);

        // Deploy-finish's self-update result after an installation.
        change(kRootPath, QStringLiteral("CVEKData"),
               {{"VEKCompName", QLatin1String(f.file)}, {"SelfUpdateStatus", "InProgress"}, {"Mode", "autostage"}});
        change(kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Staged"}});
        ASSERT_TRUE(vektest::writeFile(e2e::kRecoveryFile, ""));
        mark = log().size();
        run = vek({QStringLiteral("-deployfinish")});
        EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Staging directory %1 is not").arg(folder), mark), 0)
            << logExcerpt({"ERROR", "self"}, mark);

        EXPECT_EQ(snapshot(f), before);
        // The next folder starts from the default again.
        change(kRootPath, QStringLiteral("CVEKData"),
               {{"StagingDirectory", kDefault}, {"SelfUpdateStatus", "None"}, {"Mode", "ondemand"}});
        change(kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Idle"}});
        ASSERT_FALSE(HasFatalFailure());
    }
}

// What the controller names as the staging directory, with the queue's item
// naming the file to download into it: a missing folder in root's home, an
// empty system folder, a root-only folder holding another's files and a
// path with a line break are not taken, and the walk creates, changes and
// writes nothing there; a new folder below /var/tmp is taken and made.
TEST_F(StagingPolicy, TheControllerNamesNoPlaceTheRuleRefuses)
{
    ASSERT_FALSE(HasFatalFailure());
    // Each offer comes with a fresh pending item, so every run walks the queue.
    const auto offer = [this](const QString &path) {
        act(QStringLiteral("namespaces_seed"),
            {{"server_settings", true},
             {"task_queue", QJsonArray{QJsonObject{{"Command", "ApplyUpdate"},
                                                   {"Filename", "authorized_keys"},
                                                   {"Name", "NIC firmware"},
                                                   {"State", "Pending"},
                                                   {"UpdatableBy", QJsonArray{"RuntimeAgent"}}}}}});
        QJsonObject root = controllerDoc(kRootPath);
        root.insert(QStringLiteral("StagingDirectory"), path);
        act(QStringLiteral("rest_put"), {{"path", kRootPath}, {"doc", root}});
    };
    // Root's home and /usr/local/bin of this namespace alone; a checkout
    // below them would vanish under the cover.
    const QStringList covered{QStringLiteral("/root"), QStringLiteral("/usr/local/bin")};
    const QString holding = vektest::PrivateFolders::holdingTheTree(covered);
    if (!holding.isEmpty())
        GTEST_SKIP() << "the checkout or the build tree lies below " << holding.toStdString();
    const vektest::PrivateFolders host(covered);
    ASSERT_TRUE(host.covered());
    const QString theirs = QStringLiteral("/var/tmp/theirs");
    ASSERT_TRUE(QDir().mkpath(theirs + QStringLiteral("/.ssh")));
    ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0700), 0);
    ASSERT_TRUE(vektest::writeFile(theirs + QStringLiteral("/.ssh/authorized_keys"), "ssh-ed25519 AAAA theirs\n"));
    const Folder theirsFolder{"/var/tmp/theirs", "", "", true};
    const QMap<QString, QByteArray> theirsBefore = snapshot(theirsFolder);

    const struct
    {
        QString offered;
        QString warning;
    } rows[] = {
        {QStringLiteral("/root/.ssh"), QStringLiteral("/root/.ssh is not allowed: %1").arg(QLatin1String(kOutside))},
        {QStringLiteral("/usr/local/bin"),
         QStringLiteral("/usr/local/bin is not allowed: %1").arg(QLatin1String(kOutside))},
        {QStringLiteral("/tmp/KIVRUK"), QStringLiteral("/tmp/KIVRUK is not allowed: %1").arg(QLatin1String(kOwn))},
        {theirs, QStringLiteral("/var/tmp/theirs is not allowed: is not empty and not the agent's own")},
        {QStringLiteral("/var/tmp/new\n[<MODE>]"),
         QStringLiteral("/var/tmp/new\\n[<MODE>] is not allowed: holds a control character")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.warning.toStdString());
        offer(row.offered);
        const int mark = log().size();
        const vektest::AgentRun run = vek({QStringLiteral("-deploy")});
        EXPECT_EQ(warnings(mark, QStringLiteral("Staging directory ") + row.warning +
                                     QStringLiteral("; the current setting is kept")),
                  1)
            << logExcerpt({"WARN"}, mark) << run.out.constData();
        EXPECT_EQ(vektest::agentStagingDirectory(), kDefault);
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/root/.ssh")));
        EXPECT_EQ(QFileInfo(QStringLiteral("/usr/local/bin")).permissions(),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                      QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup |
                      QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        EXPECT_TRUE(QDir(QStringLiteral("/usr/local/bin")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                                   QDir::NoDotAndDotDot));
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/KIVRUK/authorized_keys")));
        EXPECT_EQ(snapshot(theirsFolder), theirsBefore);
    }

    // A new folder below /var/tmp: taken, and the walk makes it the agent's.
    const QString stage = QStringLiteral("/var/tmp/stage");
    offer(stage);
    const int mark = log().size();
    const vektest::AgentRun run = vek({QStringLiteral("-deploy")});
    EXPECT_EQ(warnings(mark, QStringLiteral("Staging directory")), 0) << logExcerpt({"WARN"}, mark);
    EXPECT_EQ(vektest::agentStagingDirectory(), stage) << run.out.constData();
    EXPECT_TRUE(QFileInfo(stage).isDir());
    EXPECT_EQ(QFileInfo(stage).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_TRUE(QFileInfo(stage + QStringLiteral("/.vekstaging")).isFile());

    QDir(theirs).removeRecursively();
    QDir(stage).removeRecursively();
}

// A folder below one that an ordinary user owns could be swapped between a
// check and its use: refused by the set command and by the clearing alike.
TEST_F(StagingPolicy, AFolderUnderAUserOwnedParentIsRefused)
{
    ASSERT_FALSE(HasFatalFailure());
    const QString parent = QStringLiteral("/var/tmp/u1");
    ASSERT_TRUE(QDir().mkpath(parent + QStringLiteral("/stage")));
    ASSERT_EQ(::chown(QFile::encodeName(parent).constData(), 1000, 1000), 0);
    vektest::AgentRun run = vek({QStringLiteral("-set"), QStringLiteral("stagingdirectory=/var/tmp/u1/stage")});
    EXPECT_TRUE(run.lines().contains(QStringLiteral("Failed to set StagingDirectory: Target directory is not allowed")))
        << run.out.constData();
    EXPECT_EQ(vektest::agentStagingDirectory(), kDefault);
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Staging directory /var/tmp/u1/stage is not allowed: lies "
                                                           "under /var/tmp/u1: it is not owned by root")),
              0)
        << logExcerpt({"ERROR"});

    change(kRootPath, QStringLiteral("CVEKData"), {{"StagingDirectory", "/var/tmp/u1/stage"}});
    ASSERT_TRUE(vektest::writeFile(parent + QStringLiteral("/stage/.vekstaging"), ""));
    ASSERT_TRUE(vektest::writeFile(parent + QStringLiteral("/stage/user.txt"), "mine"));
    run = vek({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 1) << run.out.constData();
    EXPECT_EQ(vektest::readFile(parent + QStringLiteral("/stage/user.txt")), "mine");
}

// An ordinary user's loop plants, whenever the staging directory's name
// below the sticky /var/tmp is free, a link to a root folder, a link to a
// folder of its own, or a folder of its own, while the installed vek clears
// the staging directory (-clearstaging, and the stage's clear in the queued
// mode). The folder is emptied in place, so the name is never free: no root
// folder changes, no user folder is marked or chmodded, and the staging
// directory stays the same folder, emptied each time.
TEST_F(StagingPolicy, AUserRacingTheClearChangesNoOtherFolder)
{
    ASSERT_FALSE(HasFatalFailure());
    const QString stage = QStringLiteral("/var/tmp/racestage");
    const QString victim = QStringLiteral("/etc/victim");
    const QString mine = QStringLiteral("/var/tmp/racemine");
    const QString ready = QStringLiteral("/var/tmp/raceready");
    const QString stop = QStringLiteral("/var/tmp/racestop");
    const auto mode = [](const QString &path) {
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st;
    };
    const auto names = [](const QString &dir) {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    ASSERT_TRUE(vektest::writeFile(victim + QStringLiteral("/keep.conf"), "root's\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0755), 0);
    ASSERT_TRUE(vektest::writeFile(mine + QStringLiteral("/mine.txt"), "mine\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(mine).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(mine).constData(), 1000, 1000), 0);
    ASSERT_TRUE(QDir().mkpath(stage));
    ASSERT_EQ(::chmod(QFile::encodeName(stage).constData(), 0700), 0);
    ASSERT_TRUE(vektest::writeFile(stage + QStringLiteral("/.vekstaging"), ""));
    change(kRootPath, QStringLiteral("CVEKData"), {{"StagingDirectory", stage}});
    change(kAgentSettingsPath, QStringLiteral("CVEKSettingsData"), {{"RequestStatus", "Idle"}});
    ASSERT_FALSE(HasFatalFailure());
    const ino_t inode = mode(stage).st_ino;

    // As fast as it can, and never longer than two minutes.
    const QString loop = QStringLiteral(
        "import os, sys, time\n"
        "name, victim, mine, ready, stop = sys.argv[1:6]\n"
        "open(ready, 'w').close()\n"
        "deadline = time.monotonic() + 120\n"
        "n = 0\n"
        "while not os.path.exists(stop) and time.monotonic() < deadline:\n"
        "    for _ in range(1000):\n"
        "        n += 1\n"
        "        try:\n"
        "            if n % 3 == 0:\n"
        "                os.symlink(victim, name)\n"
        "            elif n % 3 == 1:\n"
        "                os.symlink(mine, name)\n"
        "            else:\n"
        "                os.mkdir(name, 0o755)\n"
        "        except OSError:\n"
        "            pass\n");
    QProcess attacker;
    attacker.start(QStringLiteral("setpriv"),
                   {QStringLiteral("--reuid=1000"), QStringLiteral("--regid=1000"), QStringLiteral("--clear-groups"),
                    QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), loop, stage, victim, mine, ready, stop});
    ASSERT_TRUE(attacker.waitForStarted(10000));
    vektest::waitFor([&] { return QFileInfo::exists(ready) || attacker.state() == QProcess::NotRunning; }, 60000);
    ASSERT_TRUE(QFileInfo::exists(ready)) << attacker.readAllStandardError().constData();

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        for (const QStringList &args : {QStringList{QStringLiteral("-clearstaging")},
                                        QStringList{QStringLiteral("-stage")}}) {
            ASSERT_TRUE(vektest::writeFile(stage + QStringLiteral("/x64/deep/c.rpm"), "old"));
            ASSERT_TRUE(vektest::writeFile(stage + QStringLiteral("/a.rpm"), "old"));
            const vektest::AgentRun run = vek(args);
            if (args.first() == QLatin1String("-clearstaging")) {
                EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
                EXPECT_EQ(run.out.toStdString(), "Cleared Staging directory\n");
            } else {
                EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
                EXPECT_EQ(run.out.toStdString(), "Cleared Staging directory\n"
                                                 "Aro queued updates mode is enabled, staging operation is not "
                                                 "required\n");
            }
            EXPECT_EQ(names(stage), QStringList{QStringLiteral(".vekstaging")}) << args.first().toStdString();
        }
    }
    ASSERT_TRUE(vektest::writeFile(stop, ""));
    if (!attacker.waitForFinished(30000)) {
        attacker.kill();
        attacker.waitForFinished(10000);
    }

    const struct stat st = mode(stage);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(mode(victim).st_mode & 07777, 0755u);
    EXPECT_EQ(names(victim), QStringList{QStringLiteral("keep.conf")});
    EXPECT_EQ(vektest::readFile(victim + QStringLiteral("/keep.conf")), QByteArray("root's\n"));
    EXPECT_EQ(mode(mine).st_mode & 07777, 0755u);
    EXPECT_EQ(names(mine), QStringList{QStringLiteral("mine.txt")});
    // No folder of the user's anywhere below /var/tmp was taken either.
    for (const QString &name : names(QStringLiteral("/var/tmp"))) {
        const QString path = QStringLiteral("/var/tmp/") + name;
        if (mode(path).st_uid == 1000) {
            EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("/.vekstaging"))) << qPrintable(path);
        }
    }

    for (const QString &file : {ready, stop})
        QFile::remove(file);
    for (const QString &dir : {stage, mine, victim})
        QDir(dir).removeRecursively();
}

} // namespace
