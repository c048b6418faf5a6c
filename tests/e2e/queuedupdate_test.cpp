// The controller's update task queue worked by the installed vek: one pending
// item the agent owns, whose repository component is a firmware package
// (".vmexe" inside). `vek -deploy` on demand with the trusted package and
// with an untrusted twin, and `vek /svc` in autodeploy working the same queue
// in its first pass. The many cases of the walk run in process
// (tests/unit/taskqueue/).
#include "e2efixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QThread>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <csignal>
#include <sys/stat.h>

#include "global/cglobal.h"
#include "records/stagingdirectorypolicy.h"
#include "testhelpers.h"

namespace {

const QString kQueue = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/");
const QString kItem = kQueue + QStringLiteral("1/");
const QString kRepository = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");
using e2e::kRootPath;
const QString kPackage = QStringLiteral("fw1.zip");
const QString kBanner = QStringLiteral("\n=============== Vektool Installation Log ===============\n");

class QueuedUpdate : public e2e::ServiceTest
{
protected:
    void SetUp() override
    {
        e2e::ServiceTest::SetUp();
        if (HasFatalFailure())
            return;
#ifndef VEK_TEST_TRUST
        GTEST_SKIP() << "another trust set is embedded";
#else
        if (!QFileInfo::exists(QStringLiteral(VEK_TEST_TRUST "/private/components/fw1.zip")))
            GTEST_SKIP() << "the test trust set has no queued-update package";
#endif
        ASSERT_TRUE(m_served.isValid());
        ASSERT_TRUE(m_scratch.isValid());
        m_record = m_scratch.filePath(QStringLiteral("record"));
    }

    // The repository serves the built-in trusted package, or the same
    // executable zipped again here, which no trust list holds.
    void servePackage(bool trusted, const QJsonObject &more = QJsonObject())
    {
        const QString target = m_served.filePath(kPackage);
        if (trusted) {
#ifdef VEK_TEST_TRUST
            ASSERT_TRUE(QFile::copy(QStringLiteral(VEK_TEST_TRUST "/private/components/fw1.zip"), target));
#endif
        } else {
            zipExecutable(target, QStringLiteral("cp1.vmexe"), QStringLiteral(VEK_SOURCE_DIR "/tests/support/fakecomponent.sh"));
        }
        QJsonObject doc = component(kPackage, "NIC firmware");
        for (auto it = more.begin(); it != more.end(); ++it)
            doc.insert(it.key(), it.value());
        serveComponents({doc});
    }
    // `target` a zip holding `program` as the executable `name`.
    void zipExecutable(const QString &target, const QString &name, const QString &program)
    {
        const QString executable = m_scratch.filePath(name);
        ASSERT_TRUE(QFile::copy(program, executable));
        ASSERT_TRUE(QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner));
        QByteArray out, err;
        ASSERT_EQ(vektest::runProgram(QStringLiteral("zip"), {QStringLiteral("-j"), target, executable}, &out, &err,
                                      30000),
                  0)
            << err.constData();
    }
    static QJsonObject component(const QString &file, const char *name, const char *version = "1.2")
    {
        return QJsonObject{{"Filename", file},
                           {"Name", name},
                           {"Version", version},
                           {"SizeBytes", 4096},
                           {"UpdatableBy", QJsonArray{"RuntimeAgent"}}};
    }
    void serveComponents(const QJsonArray &components)
    {
        act(QStringLiteral("component_repository"), {{"components", components}, {"directory", m_served.path()}});
    }

    // The queue: one pending ApplyUpdate item for the agent per repository
    // component (the first by default), no window (code 86); the agent is
    // registered by a first command.
    void seedQueue(int components = 1)
    {
        QJsonArray items;
        for (int n = 1; n <= components; ++n) {
            items.append(QJsonObject{{"Command", "ApplyUpdate"},
                                     {"Filename", kPackage},
                                     {"Name", "NIC firmware"},
                                     {"State", "Pending"},
                                     {"UpdatableBy", QJsonArray{"RuntimeAgent"}},
                                     {"Component", kRepository + QString::number(n) + QLatin1Char('/')}});
        }
        act(QStringLiteral("namespaces_seed"), {{"server_settings", true}, {"task_queue", items}});
    }

    // The executable's record of its runs; "vmware" names no ESXi version
    // (a Linux host), so a package's ".vmexe" is its firmware executable.
    QProcessEnvironment environment()
    {
        QProcessEnvironment env = e2e::withVariable(QStringLiteral("VEK_FAKE_COMPONENT_RECORD"), m_record);
        env.insert(QStringLiteral("VEK_FAKE_VMWARE_OUTPUT"), QStringLiteral("Linux"));
        return env;
    }

    // The agent's PATCHes of the queue's items, in order.
    QList<QJsonObject> itemPatches()
    {
        QList<QJsonObject> out;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest"))) {
            if (r.value("method").toString() == QLatin1String("PATCH") &&
                r.value("path").toString().startsWith(kQueue, Qt::CaseInsensitive))
                out << QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
        }
        return out;
    }
    QString patchesText()
    {
        QStringList out;
        for (const QJsonObject &p : itemPatches())
            out << QString::fromUtf8(QJsonDocument(p).toJson(QJsonDocument::Compact));
        return out.join(QLatin1Char('\n'));
    }

    // The first PATCH marks the item as the agent's; the last one closes it.
    void expectItemClosed(const char *state, const char *result)
    {
        const QList<QJsonObject> patches = itemPatches();
        ASSERT_EQ(patches.size(), 2) << patchesText().toStdString() << "\n"
                                     << logExcerpt({"ERROR", "component", "task queue", "trusted"});
        EXPECT_EQ(patches[0], (QJsonObject{{"State", "InProgress"}, {"ResultLog", "!VEK!"}}));
        EXPECT_EQ(patches[1].value("State").toString(), QLatin1String(state));
        EXPECT_EQ(patches[1].value("Result").toObject().value("MessageId").toString(), QLatin1String(result));
        const QJsonObject item = controllerDoc(kItem.toLower());
        EXPECT_EQ(item.value("State").toString(), QLatin1String(state));
    }

    QString staging() { return vektest::agentStagingDirectory(); }
    // Nothing of the download is left: neither the item's name nor the
    // agent's own for it, nor what was unpacked.
    void expectStagingEmptied(const QString &package = kPackage)
    {
        const QString folder = staging();
        ASSERT_FALSE(folder.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(package)));
        EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("fw1"))));
        EXPECT_EQ(QDir(folder).entryList({QStringLiteral(".vekdownload-*")}, QDir::AllEntries | QDir::Hidden),
                  QStringList());
    }
    QJsonObject settings() { return controllerDoc(e2e::kAgentSettingsPath); }
    // What the component executable recorded of its runs.
    QString ran() { return QString::fromUtf8(vektest::readFile(m_record)); }

    QTemporaryDir m_served;
    QTemporaryDir m_scratch;
    QString m_record;
};

} // namespace

TEST_F(QueuedUpdate, DeployOnDemandRunsTheTrustedFirmwarePackage)
{
    servePackage(true);
    seedQueue();
    const vektest::AgentRun run = vek({"-deploy"}, environment());
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData() << "\n"
                             << logExcerpt({"ERROR", "Mode of update", "task queue", "Object creation"});
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Mode of update is detected as 86.")), 0);
    expectItemClosed("Complete", "Success");
    const QList<QJsonObject> patches = itemPatches();
    if (patches.size() == 2) {
        EXPECT_TRUE(patches[1].value("ResultLog").toString().startsWith(kBanner))
            << patches[1].value("ResultLog").toString().toStdString();
    }
    const QJsonObject s = settings();
    EXPECT_EQ(s.value("InstallOrStageOccurredViaMode").toString(), QStringLiteral("DeployedInOnDemandAroQueuedMode"));
    EXPECT_EQ(s.value("MessageID").toString(), QStringLiteral("AroQueuedUpdateCompleted"));
    // The executable ran once, with the default parameters, from its folder.
    EXPECT_TRUE(ran().contains(QStringLiteral("argc=2\n-s\n-f\n"))) << ran().toStdString();
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/localhost/fw1.log")));
    expectStagingEmptied();
}

TEST_F(QueuedUpdate, DeployOnDemandRefusesAnUntrustedTwin)
{
    servePackage(false);
    seedQueue();
    const vektest::AgentRun run = vek({"-deploy"}, environment());
    // The walk ends at the failed item with its result, 96: exit status 1.
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    expectItemClosed("Exception", "UpdateInvalidFile");
    EXPECT_FALSE(QFileInfo::exists(m_record)) << ran().toStdString();
    EXPECT_EQ(settings().value("MessageID").toString(), QStringLiteral("AroQueuedUpdateCompleted"));
    expectStagingEmptied();
}

TEST_F(QueuedUpdate, ServiceInAutodeployWorksTheQueueInItsFirstPass)
{
    servePackage(true);
    seedQueue();
    // A first command registers the agent; then its mode is autodeploy, in
    // the controller's copy and the local record.
    ASSERT_TRUE(vek({"-status"}).finished);
    change(kRootPath, QStringLiteral("CVEKData"), {{"Mode", "autodeploy"}});
    ASSERT_FALSE(HasFatalFailure());

    m_service = std::make_unique<vektest::AgentProcess>();
    ASSERT_TRUE(m_service->start({"/svc"}, environment()));
    // The pass ends with the walk's MessageID.
    const bool done = vektest::waitFor(
        [&] {
            return settings().value("MessageID").toString() == QLatin1String("AroQueuedUpdateCompleted")
                   && itemPatches().size() >= 2;
        },
        30000, 50000);
    EXPECT_TRUE(done) << patchesText().toStdString();
    ASSERT_TRUE(m_service->signal(SIGTERM));
    const vektest::AgentRun stopped = m_service->wait(15000);
    EXPECT_TRUE(stopped.finished);
    expectItemClosed("Complete", "Success");
    EXPECT_EQ(settings().value("InstallOrStageOccurredViaMode").toString(),
              QStringLiteral("DeployedInAutoAroQueuedMode"));
    EXPECT_TRUE(ran().contains(QStringLiteral("argc=2\n-s\n-f\n"))) << ran().toStdString();
    expectStagingEmptied();
}

TEST_F(QueuedUpdate, NothingOfAnOwnPackageStaysForTheNextItemToRun)
{
    // First the agent's own package at the running version, untrusted, with
    // an executable that leaves a mark; its folder name is the trusted
    // package's. The build query looks into it; the item is up to date.
    const QString mark = m_scratch.filePath(QStringLiteral("planted-ran"));
    const QString planted = m_scratch.filePath(QStringLiteral("planted.sh"));
    ASSERT_TRUE(vektest::writeFile(planted, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(mark).toUtf8()));
    zipExecutable(m_served.filePath(QStringLiteral("fw1.zip.zip")), QStringLiteral("a.vmexe"), planted);
#ifdef VEK_TEST_TRUST
    ASSERT_TRUE(QFile::copy(QStringLiteral(VEK_TEST_TRUST "/private/components/fw1.zip"), m_served.filePath(kPackage)));
#endif
    serveComponents({component(QStringLiteral("fw1.zip.zip"), "Vektools", "2022.09.00"),
                     component(kPackage, "NIC firmware")});
    seedQueue(2);
    const vektest::AgentRun run = vek({"-deploy"}, environment());
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
    // Then the trusted package runs its own executable, and only that.
    EXPECT_FALSE(QFileInfo::exists(mark));
    const QList<QJsonObject> patches = itemPatches();
    ASSERT_EQ(patches.size(), 4) << patchesText().toStdString() << "\n" << logExcerpt({"ERROR", "component"});
    EXPECT_EQ(patches[1].value("Result").toObject().value("MessageId").toString(), QStringLiteral("AlreadyUpToDate"));
    EXPECT_EQ(patches[3].value("State").toString(), QStringLiteral("Complete"));
    EXPECT_EQ(patches[3].value("Result").toObject().value("MessageId").toString(), QStringLiteral("Success"));
    EXPECT_TRUE(ran().contains(QStringLiteral("argc=2\n-s\n-f\n"))) << ran().toStdString();
    EXPECT_FALSE(QFileInfo::exists(QDir(staging()).filePath(QStringLiteral("fw1"))));
}

// A configuration file goes only below an add-on package's own folders, and
// only one of a configuration's kind by its name. Any other is not written,
// the log says why, and the component is still installed.
TEST_F(QueuedUpdate, ConfigurationFileOutsideTheAllowedOnesIsNotWrittenAndTheItemGoesOn)
{
    // The file the agent's signer check reads; a record file that a name cut
    // at its NUL would delete; a cron file that ".." after a link would reach;
    // another product's code.
    const QString cut = QStringLiteral("/usr/local/vek/vek_cfg.dat");
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/usr/local/vek")));
    ASSERT_TRUE(vektest::writeFile(cut, "[key]\nvalue\n"));
    const QString module = QStringLiteral("/opt/app/lib/helper.py");
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/app/lib")));
    ASSERT_TRUE(vektest::writeFile(module, "import os\n"));
    const QString notKind = QStringLiteral("its name does not end in .cfg, .conf, .config, .ini, .xml, .json, .yaml, "
                                           ".yml, .properties or .txt");
    // By the text "/mnt/q/cron.d/...", by the kernel "/etc/cron.d/...".
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/quillet-test")));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/mnt/q")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/quillet-test"), QStringLiteral("/mnt/q/up")));
    const struct
    {
        QString path;
        QString watched; // what must stay as it was
        QString reason;
    } cases[] = {
        {"/opt/vek/.GPGimportkeys", "/opt/vek/.GPGimportkeys", "lies inside /opt/vek"},
        {cut + QChar(0) + QStringLiteral("/../../../../mnt/sub/x.cfg"), cut, "it holds a control character"},
        {"/mnt/q/up/../cron.d/vek-x", "/etc/cron.d/vek-x", "it holds an empty, . or .. part"},
        {module, module, notKind},
        {"/opt/app/lib/libx.so.1", "/opt/app/lib/libx.so.1", notKind},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.watched.toStdString());
        const bool existed = QFileInfo::exists(c.watched);
        const QByteArray before = vektest::readFile(c.watched);
        const QByteArray planted = QJsonDocument(QJsonObject{{"Type", "File"},
                                                             {"FileName", c.path},
                                                             {"Content", "planted"}})
                                       .toJson(QJsonDocument::Compact)
                                       .toBase64();
        QFile::remove(m_served.filePath(kPackage));
        servePackage(true, {{"Configuration", QString::fromLatin1(planted)}});
        seedQueue();
        const int patched = itemPatches().size();
        const int from = log().size();
        QFile::remove(m_record);
        const vektest::AgentRun run = vek({"-deploy"}, environment());
        EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData();
        const QList<QJsonObject> patches = itemPatches().mid(patched);
        ASSERT_EQ(patches.size(), 2) << patchesText().toStdString();
        EXPECT_EQ(patches[1].value("State").toString(), QStringLiteral("Complete"));
        EXPECT_EQ(patches[1].value("Result").toObject().value("MessageId").toString(), QStringLiteral("Success"));
        EXPECT_EQ(QFileInfo::exists(c.watched), existed);
        EXPECT_EQ(vektest::readFile(c.watched), before);
        EXPECT_TRUE(ran().contains(QStringLiteral("argc=2\n-s\n-f\n"))) << ran().toStdString();
        // The logger wraps long records, at a blank among other places.
        for (const QString &line : {QStringLiteral("ERROR"), QStringLiteral("Component configuration file %1 is not "
                                                                           "allowed: %2")
                                                                .arg(CGlobal::shownText(c.path), c.reason)}) {
            QString wanted = line;
            wanted.remove(QLatin1Char(' '));
            const QStringList records = log();
            bool found = false;
            for (int i = from; i < records.size() && !found; ++i) {
                const QString record = QString(records[i]).remove(QLatin1Char(' '));
                found = record.contains(wanted) && record.contains(QLatin1String("ERROR"));
            }
            EXPECT_TRUE(found) << line.toStdString() << "\n" << logExcerpt({"ERROR"}, from);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/mnt/sub/x.cfg")));
    QDir(QStringLiteral("/etc/quillet-test")).removeRecursively();
    QDir(QStringLiteral("/opt/app")).removeRecursively();
    QFile::remove(cut);
}

// Written, and written again by the next walk that brings it.
TEST_F(QueuedUpdate, ConfigurationFileInAPackagesFolderIsWritten)
{
    const QString path = QStringLiteral("/opt/quillet/nic/nic.cfg");
    for (const QByteArray &content : {QByteArray("speed=10G\n"), QByteArray("speed=25G\n")}) {
        SCOPED_TRACE(content.constData());
        const QByteArray configuration =
            QJsonDocument(QJsonObject{{"Type", "File"}, {"FileName", path}, {"Content", QString::fromLatin1(content)}})
                .toJson(QJsonDocument::Compact)
                .toBase64();
        QFile::remove(m_served.filePath(kPackage));
        QFile::remove(m_record);
        servePackage(true, {{"Configuration", QString::fromLatin1(configuration)}});
        seedQueue();
        const int patched = itemPatches().size();
        const vektest::AgentRun run = vek({"-deploy"}, environment());
        EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData() << logExcerpt({"ERROR"});
        const QList<QJsonObject> patches = itemPatches().mid(patched);
        ASSERT_EQ(patches.size(), 2) << patchesText().toStdString();
        EXPECT_EQ(patches[1].value("State").toString(), QStringLiteral("Complete"));
        EXPECT_EQ(patches[1].value("Result").toObject().value("MessageId").toString(), QStringLiteral("Success"));
        EXPECT_EQ(vektest::readFile(path), content);
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_TRUE(ran().contains(QStringLiteral("argc=2\n-s\n-f\n"))) << ran().toStdString();
    }
}

// On an ESXi host a trusted bundle reaches esxcli with the parameters the
// controller gave, signature skip and force included.
TEST_F(QueuedUpdate, ATrustedBundleKeepsItsParameters)
{
#ifdef VEK_TEST_TRUST
    const QString trusted = QStringLiteral(VEK_TEST_TRUST "/private/components/esx1.zip");
    if (!QFileInfo::exists(trusted))
        GTEST_SKIP() << "the test trust set predates esx1.zip";
    ASSERT_TRUE(QFile::copy(trusted, m_served.filePath(QStringLiteral("esx1.zip"))));
#endif
    QJsonObject doc = component(QStringLiteral("esx1.zip"), "NIC driver");
    doc.insert(QStringLiteral("ExecutionParameters"), QStringLiteral("-f --no-sig-check --maintenance-mode"));
    serveComponents({doc});
    seedQueue();
    ASSERT_TRUE(vektest::writeFile(m_scratch.filePath(QStringLiteral("Esx1.zip.listable")), ""));
    const QString argv = m_scratch.filePath(QStringLiteral("argv"));
    QProcessEnvironment env = e2e::withVariable(QStringLiteral("VEK_FAKE_ESXCLI_DIR"), m_scratch.path());
    env.insert(QStringLiteral("VEK_FAKE_ESXCLI_ARGV_LOG"), argv);
    env.insert(QStringLiteral("VEK_FAKE_ESXI_VERSION"), QStringLiteral("7.0.3"));
    const vektest::AgentRun run = vek({"-deploy"}, env);
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData() << logExcerpt({"ERROR", "WARN"});
    expectItemClosed("Complete", "Success");
    const QString apply = QStringLiteral("argc=8\nsoftware\ncomponent\napply\n-f\n--no-sig-check\n"
                                         "--maintenance-mode\n-d\n%1\n")
                              .arg(QDir(staging()).filePath(QStringLiteral("esx1/Esx1.zip")));
    const QString calls = QString::fromUtf8(vektest::readFile(argv));
    EXPECT_TRUE(calls.contains(apply)) << calls.toStdString();
    EXPECT_LT(vektest::findLogRecord(log(), QStringLiteral("not passed to esxcli")), 0);
}

// A download the trust list does not hold, and that is not installed, is
// removed at once: it never had the item's name.
TEST_F(QueuedUpdate, AnUntrustedDownloadThatIsNotInstalledIsRemoved)
{
    const QString name = QStringLiteral("fw1.bin");
    zipExecutable(m_served.filePath(name), QStringLiteral("cp1.vmexe"),
                  QStringLiteral(VEK_SOURCE_DIR "/tests/support/fakecomponent.sh"));
    serveComponents({component(name, "NIC firmware")});
    seedQueue();
    const vektest::AgentRun run = vek({"-deploy"}, environment());
    EXPECT_EQ(run.status, 1) << run.out.constData() << run.err.constData();
    expectItemClosed("Exception", "UpdateInvalidOS");
    EXPECT_FALSE(QFileInfo::exists(m_record)) << ran().toStdString();
    expectStagingEmptied(name);
}

TEST_F(QueuedUpdate, AnItemThatCannotBeReadEndsTheWalkFailed)
{
    servePackage(true);
    seedQueue();
    // The item's reads refused, as often as the adapter tries one.
    act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                       {"status", 500},
                                       {"count", 3},
                                       {"match", QJsonObject{{"method", "GET"}, {"path", kItem}}}});
    const int from = log().size();
    const vektest::AgentRun run = vek({"-deploy"}, environment());
    EXPECT_NE(run.status, 0) << run.out.constData() << run.err.constData();
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Unable to read the Aro task queue item"), from), 0)
        << logExcerpt({"ERROR", "Mode of update", "task queue"}, from);
    EXPECT_TRUE(itemPatches().isEmpty()) << patchesText().toStdString();
    EXPECT_FALSE(QFileInfo::exists(m_record)) << ran().toStdString();
    EXPECT_NE(settings().value("MessageID").toString(), QStringLiteral("AroQueuedUpdateCompleted"));
}

namespace {

// The staging directory below /var/tmp with its parent missing: the
// controller may name such a place, and a tmp cleaner may leave one.
const QString kParent = QStringLiteral("/var/tmp/p");
const QString kStage = kParent + QStringLiteral("/stage");
const QString kMine = QStringLiteral("/var/tmp/mine");
const QString kStop = QStringLiteral("/var/tmp/attacker.stop");
const QString kRefusal =
    QStringLiteral("Staging directory /var/tmp/p/stage is not allowed: lies under /var/tmp/p: it is not owned by root");

// An ordinary user's process (uid 1000) racing the agent for the staging
// directory's parent (stagingattacker.py); it ends by its own time limit,
// or soon after its stop file appears.
class Attacker
{
public:
    ~Attacker() { stop(); }
    bool start(const char *mode)
    {
        stop();
        QFile::remove(kStop);
        const QByteArray script = vektest::readFile(QStringLiteral(VEK_SOURCE_DIR "/tests/e2e/stagingattacker.py"));
        if (script.isEmpty())
            return false;
        m_process.setWorkingDirectory(QStringLiteral("/"));
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(QStringLiteral("setpriv"),
                        {QStringLiteral("--reuid=1000"), QStringLiteral("--regid=1000"), QStringLiteral("--clear-groups"),
                         QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), QString::fromUtf8(script),
                         QStringLiteral("120"), QLatin1String(mode)});
        return m_process.waitForStarted(10000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        vektest::writeFile(kStop, "");
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

private:
    QProcess m_process;
};

uid_t ownerOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// Whatever the user holds stays as the user made it: nothing of root's in
// it (no folder made, no download, no marker), its mode unchanged, and the
// user's program never ran.
void expectNothingOfRootsIn(const QString &folder)
{
    struct stat st;
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || st.st_uid != 1000)
        return;
    EXPECT_EQ(st.st_mode & 07777, 0777u) << folder.toStdString();
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        EXPECT_EQ(ownerOf(path), uid_t(1000)) << path.toStdString();
        EXPECT_NE(QFileInfo(path).fileName(), QStringLiteral(".vekstaging")) << path.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(kMine + QStringLiteral("/ran")));
}

void removeThePlaces()
{
    for (const QString &dir : {kParent, kMine}) {
        QFile::remove(dir);
        QDir(dir).removeRecursively();
    }
    QFile::remove(kStop);
}

} // namespace

// With no one racing, the missing parent is made root's (0755) and the
// staging directory in it the agent's, and the walk ends Complete.
TEST_F(QueuedUpdate, AStagingDirectoryWhoseParentIsMissingIsMadeRootsAndTheWalkEndsComplete)
{
    removeThePlaces();
    servePackage(true);
    seedQueue();
    installedServiceStopped(); // registered: the agent's documents are there to change
    change(kRootPath, QStringLiteral("CVEKData"), {{"StagingDirectory", kStage}});
    ASSERT_FALSE(HasFatalFailure());
    const vektest::AgentRun run = vek({"-deploy"}, environment());
    EXPECT_EQ(run.status, 0) << run.out.constData() << run.err.constData() << "\n" << logExcerpt({"ERROR", "taging"});
    expectItemClosed("Complete", "Success");
    EXPECT_EQ(ownerOf(kParent), uid_t(0));
    EXPECT_EQ(QFileInfo(kParent).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                  QFileDevice::ReadOther | QFileDevice::ExeOther);
    EXPECT_EQ(ownerOf(kStage), uid_t(0));
    EXPECT_EQ(QFileInfo(kStage).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                   QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_TRUE(QFileInfo(kStage + QStringLiteral("/.vekstaging")).isFile());
    EXPECT_TRUE(ran().contains(QStringLiteral("argc=2\n-s\n-f\n"))) << ran().toStdString();
    removeThePlaces();
}

// A user who makes the missing parent first, or in the moment the agent
// makes it, owns the folder that would hold the staging directory: the
// agent refuses the place and says why, makes and marks nothing in it, and
// runs nothing from it.
TEST_F(QueuedUpdate, AUserRacingForTheStagingDirectorysParentGetsNothingOfRoots)
{
    removeThePlaces();
    servePackage(true);
    installedServiceStopped();
    ASSERT_FALSE(HasFatalFailure());
    // Each walk gets a pending item, the staging directory named anew.
    const auto seed = [this] {
        seedQueue();
        change(kRootPath, QStringLiteral("CVEKData"), {{"StagingDirectory", kStage}});
    };
    Attacker attacker;

    // The user holds the parent before the walk.
    ASSERT_TRUE(attacker.start("hold"));
    for (int waited = 0; waited < 200 && ownerOf(kParent) != 1000; ++waited)
        QThread::msleep(100);
    ASSERT_EQ(ownerOf(kParent), uid_t(1000));
    seed();
    ASSERT_FALSE(HasFatalFailure());
    int from = log().size();
    vektest::AgentRun run = vek({"-deploy"}, environment());
    EXPECT_EQ(run.status, 1) << run.out.constData();
    EXPECT_GE(vektest::findLogRecord(log(), kRefusal, from), 0) << logExcerpt({"ERROR", "taging"}, from);
    expectNothingOfRootsIn(kParent);
    expectNothingOfRootsIn(kMine);
    EXPECT_FALSE(QFileInfo::exists(m_record)) << ran().toStdString();
    attacker.stop();
    removeThePlaces();

    // The user makes and takes away the parent over and over while the
    // agent walks: each walk either made the parent first (root's, and the
    // walk is the ordinary one) or refuses it.
    ASSERT_TRUE(attacker.start("race"));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        seed();
        ASSERT_FALSE(HasFatalFailure());
        from = log().size();
        const int patched = itemPatches().size();
        QFile::remove(m_record);
        run = vek({"-deploy"}, environment());
        expectNothingOfRootsIn(kParent);
        expectNothingOfRootsIn(kMine);
        if (ownerOf(kParent) == 0) {
            const QList<QJsonObject> patches = itemPatches().mid(patched);
            ASSERT_FALSE(patches.isEmpty()) << logExcerpt({"ERROR", "taging"}, from);
            EXPECT_EQ(patches.last().value("State").toString(), QStringLiteral("Complete"));
            QDir(kParent).removeRecursively();
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.out.constData();
        EXPECT_GE(vektest::findLogRecord(log(), kRefusal, from), 0) << logExcerpt({"ERROR", "taging"}, from);
        EXPECT_FALSE(QFileInfo::exists(m_record)) << ran().toStdString();
        // The user's folder goes, for the next round's race.
        QDir(kParent).removeRecursively();
    }
    attacker.stop();
    removeThePlaces();
}
