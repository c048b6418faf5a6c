// `vek -stage` with the installed vek against the simulator: a bundle image
// behind the controller's virtual DVD, the engine stand-in inside it, staged
// end to end; the same road stopped by an engine list broken after signing,
// by a package that only claims the maker's signature in its own text, and by
// an engine that floods its report or its output. The runs sit through the
// mounter's and the copy's real pauses.
//
// A full stage runs from the command line only when the update mode cannot
// be decided (code 1): one task-queue item is seeded and the expanded queue
// read fails for the adapter's three tries.
#include "e2efixture.h"

#include <QDateTime>
#include <QMap>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <csignal>
#include <sys/mount.h>

#include "../unit/staging/stagingtesthelpers.h"
#include "fakeengine.h"
#include "global/cglobal.h"
#include "testhelpers.h"

namespace {

const QString kWork = QStringLiteral("/tmp/e2e-stage");
const QString kIso = kWork + QStringLiteral("/b.iso");
const QString kScenario = kWork + QStringLiteral("/fakeruk.json");
const QString kEngineJournal = kWork + QStringLiteral("/fakeruk-journal.jsonl");
const QString kUri = QStringLiteral("https://127.0.0.1/b.iso");
using e2e::kRootPath;
using e2e::kInventoryPath;
const QString kExpandedQueue = QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.");
// Where the agent mounts the virtual DVD itself.
const QString kMountPoint = QStringLiteral("/media/kivvekvmediaiso");

class StageCommand : public e2e::AgentTest
{
protected:
    StageCommand() { m_seedEmptyQueue = false; }

    void SetUp() override
    {
        // The kernel's media tables are the simulator's to write: covered
        // before it starts, so both see the same private ones.
        ASSERT_TRUE(m_tables.cover());
        QDir(kWork).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kWork));
        AgentTest::SetUp();
        if (HasFatalFailure())
            return;
        act(QStringLiteral("namespaces_seed"),
            {{"server_settings", true}, {"task_queue", QJsonArray{QJsonObject{{"State", "Pending"}, {"Name", "one"}}}}});
    }
    void TearDown() override
    {
        AgentTest::TearDown();
        ::umount2(kMountPoint.toUtf8().constData(), MNT_DETACH);
    }

    // The new engine's bundle with the engine stand-in and two signed
    // packages, the first with its signature file and configuration folder.
    void bundle(const QStringList &extra = {})
    {
        QStringList args{QStringLiteral(VEK_MKBUNDLE),
                         QStringLiteral("bundle"),
                         kWork + QStringLiteral("/bundle"),
                         QStringLiteral("--trust"),
                         vektest::binaryDir() + QStringLiteral("/testtrust"),
                         QStringLiteral("--engine"),
                         vektest::FakeEngine::standInProgram(),
                         QStringLiteral("--rpm"),
                         QStringLiteral("comp1.rpm=1"),
                         QStringLiteral("--rpm"),
                         QStringLiteral("comp2.rpm=2"),
                         QStringLiteral("--compsig"),
                         QStringLiteral("comp1.rpm"),
                         QStringLiteral("--conf"),
                         QStringLiteral("comp1.rpm"),
                         QStringLiteral("--iso"),
                         kIso};
        ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"), args + extra), 0);
        act(QStringLiteral("vmedia_host"), {{"images", QJsonObject{{kUri, kIso}}}});
    }

    // Registers the agent (the queue read whole: code 86, nothing staged),
    // then asks for the baseline as the management product does.
    void requestBaseline()
    {
        installedServiceStopped();
        ASSERT_FALSE(HasFatalFailure());
        QJsonObject settings = controllerDoc(e2e::kAgentSettingsPath);
        ASSERT_FALSE(settings.isEmpty());
        settings.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
        settings.insert(QStringLiteral("UriBaseline"), kUri);
        settings.insert(QStringLiteral("Mode"), QStringLiteral("ondemand"));
        act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", settings}});
        m_staging = controllerDoc(kRootPath).value(QStringLiteral("StagingDirectory")).toString();
        ASSERT_FALSE(m_staging.isEmpty());
    }

    // The update mode left undecided for the next run; its environment.
    QProcessEnvironment prepareStage()
    {
        act(QStringLiteral("rest_fault"), {{"kind", "status"},
                                           {"status", 500},
                                           {"count", 3}, // the adapter's three tries
                                           {"match", QJsonObject{{"method", "GET"}, {"path", kExpandedQueue}}}});
        m_restStart = m_sim->journal(QStringLiteral("rest")).size();
        QProcessEnvironment env;
        env.insert(QStringLiteral("FAKERUK_SCENARIO"), kScenario);
        env.insert(QStringLiteral("FAKERUK_JOURNAL"), kEngineJournal);
        return env;
    }

    vektest::AgentRun stage()
    {
        const QProcessEnvironment env = prepareStage();
        return vek({QStringLiteral("-stage")}, env, 180000);
    }

    QString settings(const char *key)
    {
        return controllerDoc(e2e::kAgentSettingsPath).value(QLatin1String(key)).toString();
    }

    // The REST requests of the stage run.
    QList<QJsonObject> stageRequests()
    {
        return m_sim->journal(QStringLiteral("rest")).mid(m_restStart);
    }

    QList<QJsonObject> engineRuns(const char *event)
    {
        return vektest::FakeEngine::readJournal(kEngineJournal, QLatin1String(event));
    }

    stagingtest::KernelMediaTables m_tables;
    QString m_staging;
    int m_restStart = 0;
};

// Where each of `lines` starts in `out`, in order; -1 for the first missing.
int linesInOrder(const QString &out, const QStringList &lines, QString &missing)
{
    int at = 0;
    for (const QString &line : lines) {
        const int found = out.indexOf(line + QLatin1Char('\n'), at);
        if (found < 0 || (found > 0 && out.at(found - 1) != QLatin1Char('\n'))) {
            missing = line;
            return -1;
        }
        at = found + line.size();
    }
    return at;
}

TEST_F(StageCommand, StagesTheEngineReportedComponentsOfABundleImage)
{
    ASSERT_TRUE(vektest::writeFile(
        kScenario, R"({"stage": {"exitCode": 0},
                      "components": [{"filename": "comp1.rpm", "name": "Comp One", "version": "2.0",
                                      "installedversion": "1.0", "typeofcomponent": "Firmware"},
                                     {"filename": "comp2.rpm", "version": "2.0", "installedversion": "1.0",
                                      "typeofcomponent": "Software"}]})"));
    bundle();
    requestBaseline();
    if (HasFatalFailure())
        return;
    const int from = log().size();
    const vektest::AgentRun run = stage();
    const QString out = QString::fromUtf8(run.out);
    EXPECT_EQ(run.status, 0) << out.toStdString() << run.err.constData()
                             << logExcerpt({"ERROR", "fail", "Mode of update"}, from);
    QString missing;
    EXPECT_GE(linesInOrder(out,
                           {QStringLiteral("Staging in progress..."),
                            QStringLiteral("Mounting Baseline URI https://127.0.0.1/b.iso..."),
                            QStringLiteral("Copying Ruk files to %1...").arg(m_staging),
                            QStringLiteral("Analyzing applicable components..."),
                            QStringLiteral("Staging comp1.rpm : Comp One"), QStringLiteral("Staging comp2.rpm"),
                            QStringLiteral("Staged 2 components to [%1]").arg(m_staging)},
                           missing),
              0)
        << "missing or out of order: " << missing.toStdString() << "\n"
        << out.toStdString();
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Mode of update is detected as 1."), from), 0);

    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("Success"));
    EXPECT_EQ(settings("UriBaselineVersion"), QStringLiteral("2024.09.0 7"));
    const QJsonObject inventory = controllerDoc(kInventoryPath);
    EXPECT_EQ(inventory.value(QStringLiteral("ComponentCount")).toInt(-1), 2)
        << QJsonDocument(inventory).toJson().constData();
    EXPECT_EQ(inventory.value(QStringLiteral("FirmwareComponentCount")).toInt(-1), 1);
    EXPECT_EQ(inventory.value(QStringLiteral("SoftwareAndDriverComponentCount")).toInt(-1), 1);
    EXPECT_EQ(inventory.value(QStringLiteral("NodeStatus")).toString(), QStringLiteral("ReadyToDeploy"));
    EXPECT_EQ(inventory.value(QStringLiteral("AroVersion")).toString(), QStringLiteral("Aro5 2.78"));

    for (const char *entry : {"x64/ruk_bin_x64", "ruk830_b900.txt", "comp1.rpm", "comp2.rpm", "comp1.compsig",
                              "comp1_conf/settings/config.xml", "bp0001.xml"}) {
        EXPECT_TRUE(QFileInfo::exists(m_staging + QLatin1Char('/') + QLatin1String(entry))) << entry;
    }
    EXPECT_FALSE(QFileInfo::exists(m_staging + QStringLiteral("/db")));

    // One stage run of the engine, over the image where it lies.
    QList<QJsonObject> runs;
    for (const QJsonObject &start : engineRuns("start")) {
        if (!start.value(QStringLiteral("argv")).toArray().contains(QStringLiteral("-v")))
            runs << start;
    }
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].value(QStringLiteral("RUK_ROOT")).toString(), kMountPoint + QStringLiteral("/packages"));
    const QJsonArray argv = runs[0].value(QStringLiteral("argv")).toArray();
    ASSERT_FALSE(argv.isEmpty());
    EXPECT_EQ(argv.last().toString(), m_staging + QStringLiteral("/stageinputfile.txt"));

    QString lastMediaPatch;
    QStringList stagedNames;
    for (const QJsonObject &r : stageRequests()) {
        const QString body = r.value(QStringLiteral("body")).toString();
        if (r.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
            && r.value(QStringLiteral("path")).toString().contains(QLatin1String("VirtualMedia")))
            lastMediaPatch = QString::fromUtf8(QJsonDocument::fromJson(body.toUtf8()).toJson(QJsonDocument::Compact));
        if (body.contains(QLatin1String("StageComponent")))
            stagedNames << body;
    }
    EXPECT_EQ(lastMediaPatch, QStringLiteral("{\"Image\":null}"));
    ASSERT_FALSE(stagedNames.isEmpty());
    EXPECT_TRUE(stagedNames.join(QLatin1Char('\n')).contains(QLatin1String("comp1.rpm,comp2.rpm")))
        << stagedNames.join(QLatin1Char('\n')).toStdString();
}

// An engine that floods: a combined report far above the bound, or far
// more output than the bound. Each run ends as a bad report (the inventory
// failed), and the agent never holds the flood in memory.
TEST_F(StageCommand, AFloodingEngineEndsTheStageAsABadReportWithinBoundedMemory)
{
    const struct
    {
        const char *name;
        const char *scenario;
        const char *error;
    } cases[] = {
        {"an 86 MB report", R"({"stage": {"exitCode": 0, "padBytes": 86000000}})", "refused: it is larger than"},
        {"a 200 MB output", R"({"stage": {"exitCode": 0, "stdoutBytes": 200000000}})",
         "the run is taken as a bad report"},
    };
    const qint64 kLimitKb = 200 * 1024;
    bundle();
    requestBaseline();
    if (HasFatalFailure())
        return;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vektest::writeFile(kScenario, c.scenario));
        QJsonObject doc = controllerDoc(e2e::kAgentSettingsPath);
        doc.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
        act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", doc}});
        const int from = log().size();
        const vektest::AgentRun run = stage();
        std::fprintf(stderr, "vek -stage against %s: peak RSS %lld kB, %lld ms\n", c.name,
                     static_cast<long long>(run.peakRssKb), static_cast<long long>(run.ms));
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.status, 1) << run.out.constData();
        EXPECT_TRUE(run.out.contains("Ruk Inventory could not be completed successfully; Staging Failed\n"))
            << run.out.constData();
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
        EXPECT_GE(vektest::findLogRecord(log(), QLatin1String(c.error), from), 0)
            << logExcerpt({"ERROR"}, from);
        EXPECT_GT(run.peakRssKb, 0);
        EXPECT_LT(run.peakRssKb, kLimitKb);
    }
}

TEST_F(StageCommand, AnEngineListBrokenAfterSigningFailsTheStageAndEmptiesTheFolder)
{
    ASSERT_TRUE(vektest::writeFile(kScenario, "{}"));
    bundle({QStringLiteral("--flip"), QStringLiteral("assets/signature/ruk_aggr_linux64.hash")});
    requestBaseline();
    if (HasFatalFailure())
        return;
    const vektest::AgentRun run = stage();
    const QString out = QString::fromUtf8(run.out);
    EXPECT_EQ(run.status, 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Signature verification of Ruk files failed; Staging Failed\n")))
        << out.toStdString();
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    const QStringList left = QDir(m_staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, QStringList{QStringLiteral(".vekstaging")}) << left.join(' ').toStdString();
    EXPECT_TRUE(engineRuns("start").isEmpty());
}

// The older engine's stage proves the copied packages itself: an unsigned
// package whose description ends like maker key 1's signature line is no
// signed package, and the stage ends before the engine analyses anything.
TEST_F(StageCommand, APackageClaimingTheMakersSignatureInItsTextFailsTheStage)
{
    ASSERT_TRUE(vektest::writeFile(kScenario, "{}"));
    // The record of trusted keys exists: the maker's keys are trusted, so
    // the two signed packages pass and only the forged one can fail.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/.GPGimportkeys"), QByteArray()));
    bundle({QStringLiteral("--generation"), QStringLiteral("older"), QStringLiteral("--rpm"),
            QStringLiteral("forged.rpm=forged")});
    requestBaseline();
    if (HasFatalFailure())
        return;
    const int from = log().size();
    const vektest::AgentRun run = stage();
    QFile::remove(QStringLiteral("/opt/vek/.GPGimportkeys"));
    const QString out = QString::fromUtf8(run.out);
    EXPECT_EQ(run.status, 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Signature verification of components failed; Staging Failed\n")))
        << out.toStdString() << logExcerpt({"ERROR", "Signer", "Checksig"}, from);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("CompSecurityVerficationFailed"));
    EXPECT_LT(vektest::findLogRecord(log(), QStringLiteral("Signer information for the component=[forged.rpm] verified."), from), 0);
    EXPECT_FALSE(QFileInfo::exists(m_staging + QStringLiteral("/forged.rpm")));
    for (const QJsonObject &start : engineRuns("start"))
        EXPECT_TRUE(start.value(QStringLiteral("argv")).toArray().contains(QStringLiteral("-v")))
            << "the engine ran beyond its version query";
}

// rpm is never handed a name from the bundle. "[g].rpm", signed by a key
// in rpm's ring that is no maker's, is checked as itself, though rpm would
// read its name as a pattern matching the maker's g.rpm beside it: its
// signer is not trusted and the stage fails. The same bundle without it
// stages. Every package reaches rpm as the agent's private copy.
TEST_F(StageCommand, RpmReadsOnlyTheAgentsOwnCopiesOfThePackages)
{
    const QString journal = kWork + QStringLiteral("/rpm-journal.txt"), ring = kWork + QStringLiteral("/ring.pub");
    ASSERT_TRUE(e2e::journalRpmCalls(kWork + QStringLiteral("/bin"), journal));
    // The record of trusted keys exists: the maker's keys are trusted.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/.GPGimportkeys"), QByteArray()));
    ASSERT_TRUE(vektest::writeFile(kScenario, R"({"stage": {"exitCode": 0},
                      "components": [{"filename": "comp1.rpm", "version": "2.0", "installedversion": "1.0",
                                      "typeofcomponent": "Firmware"},
                                     {"filename": "g.rpm", "version": "2.0", "installedversion": "1.0",
                                      "typeofcomponent": "Software"}]})"));
    bundle({QStringLiteral("--generation"), QStringLiteral("older"), QStringLiteral("--rpm"), QStringLiteral("[g].rpm=other"),
            QStringLiteral("--rpm"), QStringLiteral("g.rpm=1"), QStringLiteral("--other-key"), ring});
    ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"), {QStringLiteral("--import"), ring}), 0);
    requestBaseline();
    if (HasFatalFailure())
        return;

    // Every file rpm reads is a private copy; none has a name of the bundle's.
    const QStringList outside{QStringLiteral("[g]"), m_staging, kMountPoint};
    QFile::remove(journal);
    int from = log().size();
    vektest::AgentRun run = stage();
    QString out = QString::fromUtf8(run.out);
    EXPECT_EQ(run.status, 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Signature verification of components failed; Staging Failed\n")))
        << out.toStdString() << logExcerpt({"ERROR", "Signer", "Checksig"}, from);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("CompSecurityVerficationFailed"));
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Checksig verification of [g].rpm has been completed successfully."), from), 0)
        << logExcerpt({"ERROR", "Signer", "Checksig"}, from);
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Signer information for the component=[[g].rpm] not available"), from), 0);
    EXPECT_LT(vektest::findLogRecord(log(), QStringLiteral("Signer information for the component=[[g].rpm] verified."), from), 0);
    EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Signer information for the component=[g.rpm] verified."), from), 0);
    EXPECT_EQ(e2e::expectOnlyPrivateCopies(journal, outside), 4);

    // The bundle without it: staged, its packages read the same way.
    QDir(kWork + QStringLiteral("/bundle")).removeRecursively();
    QFile::remove(kIso);
    QFile::remove(journal);
    bundle({QStringLiteral("--generation"), QStringLiteral("older"), QStringLiteral("--rpm"), QStringLiteral("g.rpm=1")});
    QJsonObject doc = controllerDoc(e2e::kAgentSettingsPath);
    doc.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", doc}});
    from = log().size();
    run = stage();
    QFile::remove(QStringLiteral("/opt/vek/.GPGimportkeys"));
    out = QString::fromUtf8(run.out);
    EXPECT_EQ(run.status, 0) << out.toStdString() << logExcerpt({"ERROR", "Signer", "Checksig"}, from);
    EXPECT_TRUE(out.contains(QStringLiteral("Staged 2 components to [%1]\n").arg(m_staging))) << out.toStdString();
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_TRUE(QFileInfo(m_staging + QStringLiteral("/g.rpm")).isFile());
    EXPECT_EQ(e2e::expectOnlyPrivateCopies(journal, outside), 3);
}

// The image is the one tree the stage takes from: links that stay inside it
// are followed, a folder link and the bundle XML's included (the engine's
// x64 kept beside the package folder, the descriptor at the image's top).
TEST_F(StageCommand, ALinkThatStaysInsideTheImageIsFollowed)
{
    ASSERT_TRUE(vektest::writeFile(
        kScenario, R"({"stage": {"exitCode": 0},
                      "components": [{"filename": "comp1.rpm", "version": "2.0", "installedversion": "1.0",
                                      "typeofcomponent": "Firmware"}]})"));
    bundle({QStringLiteral("--image-move"), QStringLiteral("packages/x64=common/x64"), QStringLiteral("--image-link"),
            QStringLiteral("packages/x64=../common/x64"), QStringLiteral("--image-link"),
            QStringLiteral("packages/bp0001.xml=../bp0001.xml")});
    requestBaseline();
    if (HasFatalFailure())
        return;
    const int from = log().size();
    const vektest::AgentRun run = stage();
    EXPECT_EQ(run.status, 0) << run.out.constData() << logExcerpt({"ERROR", "Refusing"}, from);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(settings("UriBaselineVersion"), QStringLiteral("2024.09.0 7"));
    for (const char *entry : {"x64/ruk_bin_x64", "x64/rest/arorest", "bp0001.xml", "comp1.rpm"}) {
        const QFileInfo staged(m_staging + QLatin1Char('/') + QLatin1String(entry));
        EXPECT_TRUE(staged.isFile()) << entry;
        EXPECT_FALSE(staged.isSymLink()) << entry;
    }
}

// A link on the image that leads out of it, a top folder of a copy or the
// package folder itself, stages nothing of the host: the stage fails as a
// link out of the image always does.
TEST_F(StageCommand, ALinkOutOfTheImageStagesNothingOfTheHost)
{
    const QString host = kWork + QStringLiteral("/host");
    // Would be staged from a host x64 or engine folder ("*ruk*_b*.txt").
    const QString hostOnly = QStringLiteral("ruk999_bhost.txt");
    const QByteArray hostCatalogue = R"({"Messages": {"HOST": {}}})";
    const struct
    {
        const char *name;
        const char *imagePath; // the link's place on the image
        const char *hostPath;  // of the bundle folder, copied to the host
        const char *shown;
        const char *messageId;
    } cases[] = {
        {"the engine's x64 folder", "packages/x64", "x64",
         "Ruk could not be copied to staging directory; Staging Failed\n", "FileCopyError"},
        {"the assets folder", "packages/assets", "assets",
         "Signature verification of Ruk files failed; Staging Failed\n", "RUKSecurityVerficationFailed"},
        {"the package folder", "packages", "", "Mounted ISO is not an Zab image Staging Failed\n",
         "BaselineUriIsNotAnZAB"},
    };
    ASSERT_TRUE(vektest::writeFile(kScenario, "{}"));
    bool registered = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(host).removeRecursively();
        QDir(kWork + QStringLiteral("/bundle")).removeRecursively();
        QFile::remove(kEngineJournal);
        bundle({QStringLiteral("--image-link"),
                QStringLiteral("%1=%2/%3").arg(QLatin1String(c.imagePath), host, QLatin1String(c.hostPath))});
        // The host's copy of that folder is a whole and well-signed one.
        const QString hostFolder = host + QLatin1Char('/') + QLatin1String(c.hostPath);
        ASSERT_TRUE(QDir().mkpath(hostFolder));
        ASSERT_EQ(vektest::runProgram(QStringLiteral("cp"),
                                      {QStringLiteral("-a"),
                                       kWork + QStringLiteral("/bundle/") + QLatin1String(c.hostPath)
                                           + QStringLiteral("/."),
                                       hostFolder}),
                  0);
        ASSERT_TRUE(vektest::writeFile(hostFolder + QLatin1Char('/') + hostOnly, "host"));
        if (QFileInfo::exists(hostFolder + QStringLiteral("/RUKRegistryEN.json"))) {
            ASSERT_TRUE(vektest::writeFile(hostFolder + QStringLiteral("/RUKRegistryEN.json"), hostCatalogue));
        }
        if (!registered) {
            requestBaseline();
            if (HasFatalFailure())
                return;
            registered = true;
        } else {
            QJsonObject doc = controllerDoc(e2e::kAgentSettingsPath);
            doc.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
            act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", doc}});
        }
        const int from = log().size();
        const vektest::AgentRun run = stage();
        const QString out = QString::fromUtf8(run.out);
        EXPECT_EQ(run.status, 1) << out.toStdString();
        EXPECT_TRUE(out.contains(QLatin1String(c.shown))) << out.toStdString();
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
        EXPECT_EQ(settings("MessageID"), QLatin1String(c.messageId));
        EXPECT_GE(vektest::findLogRecord(log(), QStringLiteral("Refusing to "), from), 0)
            << logExcerpt({"ERROR"}, from);
        for (const QString &entry : stagingtest::fileTree(m_staging)) {
            EXPECT_FALSE(entry.endsWith(hostOnly)) << entry.toStdString();
            if (entry.endsWith(QLatin1String("RUKRegistryEN.json"))) {
                EXPECT_NE(vektest::readFile(m_staging + QLatin1Char('/') + entry), hostCatalogue);
            }
        }
        EXPECT_FALSE(QFileInfo::exists(m_staging + QStringLiteral("/x64/ruk_bin_x64")));
        EXPECT_TRUE(engineRuns("start").isEmpty());
    }
}

} // namespace

namespace {

// The mounts at the agent's own mount point, in this namespace.
int mountsAtMountPoint()
{
    int n = 0;
    for (const QByteArray &line : vektest::readFile(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        n += fields.size() > 4 && fields.at(4) == kMountPoint.toUtf8();
    }
    return n;
}

} // namespace

// A stage killed with its image mounted leaves "Staging": the next command
// that depends on the request recovers it (nothing else of the agent runs),
// and the next stage takes away the mount the killed one left.
TEST_F(StageCommand, AStageKilledMidwayIsRecoveredAndItsMountTakenAway)
{
    ASSERT_TRUE(vektest::writeFile(kScenario, R"({"stage": {"exitCode": 0},
                      "components": [{"filename": "comp1.rpm", "version": "2.0", "installedversion": "1.0",
                                      "typeofcomponent": "Firmware"}]})"));
    bundle();
    requestBaseline();
    if (HasFatalFailure())
        return;
    {
        vektest::AgentProcess killed;
        ASSERT_TRUE(killed.start({QStringLiteral("-stage")}, prepareStage()));
        ASSERT_TRUE(vektest::waitFor([&] { return mountsAtMountPoint() == 1 || !killed.running(); }, 120000, 100000));
        ASSERT_TRUE(killed.signal(SIGKILL));
        killed.wait(10000);
    }
    ASSERT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));
    ASSERT_EQ(mountsAtMountPoint(), 1);

    // The next stage recovers the request first; its gate then refuses the
    // failed state.
    const int from = log().size();
    const vektest::AgentRun refused = stage();
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.lines().contains(QStringLiteral("Current deploy status is StageFailed. Staging not allowed")))
        << refused.out.constData() << logExcerpt({"recover", "ERROR"}, from);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("RecoveryStageFailed"));

    // The management product asks again: the stage runs to its end and
    // leaves nothing mounted.
    QJsonObject doc = controllerDoc(e2e::kAgentSettingsPath);
    doc.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", doc}});
    ASSERT_TRUE(vektest::writeFile(kScenario, R"({"stage": {"exitCode": 0},
                      "components": [{"filename": "comp1.rpm", "version": "2.0", "installedversion": "1.0",
                                      "typeofcomponent": "Firmware"}]})"));
    const vektest::AgentRun run = stage();
    EXPECT_EQ(run.status, 0) << run.out.constData();
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staged"));
    EXPECT_EQ(mountsAtMountPoint(), 0);
}

// Not in the regular run: with VEK_KILL_TRIALS=N (tests/e2e/killloop.sh) the
// stage is killed N times at a random moment; after each kill the next stage
// (after a new request when the recovered state asks for one) must run to
// its normal end with no mount of the agent's left behind.
TEST_F(StageCommand, KillLoop)
{
    const int trials = qEnvironmentVariableIntValue("VEK_KILL_TRIALS");
    if (trials < 1)
        GTEST_SKIP() << "set VEK_KILL_TRIALS to run";
    const char *scenario = R"({"stage": {"exitCode": 0},
                      "components": [{"filename": "comp1.rpm", "version": "2.0", "installedversion": "1.0",
                                      "typeofcomponent": "Firmware"}]})";
    ASSERT_TRUE(vektest::writeFile(kScenario, scenario));
    bundle();
    requestBaseline();
    if (HasFatalFailure())
        return;
    auto request = [&] {
        QJsonObject doc = controllerDoc(e2e::kAgentSettingsPath);
        doc.insert(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
        act(QStringLiteral("rest_put"), {{"path", e2e::kAgentSettingsPath}, {"doc", doc}});
    };
    QMap<QString, int> leftStates;
    int recovered = 0, good = 0;
    quint32 seed = quint32(QDateTime::currentMSecsSinceEpoch());
    for (int trial = 0; trial < trials; ++trial) {
        const int killAtMs = e2e::nextKillMs(seed, 500, 30000);
        ASSERT_TRUE(e2e::runAndKill({QStringLiteral("-stage")}, prepareStage(), killAtMs));
        const QString left = settings("RequestStatus");
        ++leftStates[left];
        // An engine run the killed stage started ends by itself.
        vektest::waitFor([&] { return !CGlobal::isProgramRunningFrom(m_staging); }, 120000, 200000);
        const vektest::AgentRun next = stage();
        if (settings("MessageID") == QLatin1String("RecoveryStageFailed"))
            ++recovered;
        if (settings("RequestStatus") != QLatin1String("Staged")) {
            request();
            const vektest::AgentRun again = stage();
            EXPECT_EQ(again.status, 0) << "trial " << trial << " left " << left.toStdString() << "\n"
                                       << again.out.constData();
        }
        const bool ok = settings("RequestStatus") == QLatin1String("Staged") && mountsAtMountPoint() == 0;
        EXPECT_TRUE(ok) << "trial " << trial << " killed at " << killAtMs << " ms in " << left.toStdString()
                        << ": " << settings("RequestStatus").toStdString() << ", " << mountsAtMountPoint()
                        << " mounts";
        good += ok;
        request();
    }
    std::printf("kill loop: %d trials, %d ended in a normal stage, %d recoveries; killed in: %s\n", trials, good,
                recovered, e2e::stateCounts(leftStates).toUtf8().constData());
}
