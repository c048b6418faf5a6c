// The engine preparation over an engine folder laid out as a bundle holds it
// (the engine stand-in's files signed with the test trust set): a ready
// engine, each failure with its state, and the staging directory policy.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../namespaces/metadatafixture.h"
#include "engine/kivrukadapter.h"
#include "engine/securityutilitylinux.h"
#include "global/messageids.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/isomounter.h"
#include "staging/stagecommandexecutor.h"
#include "fakeengine.h"
#include "stagingtesthelpers.h"

namespace {

// Everything the tests make for the engine lies below /tmp/prepare, so removing that one folder
// clears bundle, signed tree and journal together. The staging directory lies elsewhere and has to
// be removed on its own.
const QString kBundle = QStringLiteral("/tmp/prepare/packages");
const QString kSigned = QStringLiteral("/tmp/prepare/signed");
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");
const QString kJournal = QStringLiteral("/tmp/prepare/journal.jsonl");

// Republishes the base's preparation steps and its run record, so that a test can call
// prepareEngine or failEngineCopy by itself and look at the StageRun afterwards, without going
// through a whole stage.
class PrepareStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    using CStageCommandExecutor::failEngineCopy;
    using CStageCommandExecutor::prepareEngine;
    using CStageCommandExecutor::StageRun;
};

class Prepare : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        // A fatal failure in the base's SetUp returns only from that function, so it is asked for
        // here before m_metadata and the adapter are used.
        if (HasFatalFailure())
            return;
        registerAgent();
        ASSERT_TRUE(globaltest::loadSystemCrypto());
        // With no delay between copy attempts the rows whose copies fail do not wait; TearDown
        // puts the saved value back, since it is a static that later tests share.
        m_savedDelay = CGlobal::s_copyRetryDelayMs;
        CGlobal::s_copyRetryDelayMs = 0;
        CGlobal::s_stageTimer.start();
        // A run that was stopped midway may have left both trees behind, and a leftover bundle or
        // staged file would change the results.
        QDir(QStringLiteral("/tmp/prepare")).removeRecursively();
        QDir(kStaging).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/tmp/prepare")));
        qputenv("FAKERUK_JOURNAL", kJournal.toUtf8());
        ASSERT_EQ(m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging")), 0);
        ASSERT_EQ(m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), kStaging), 0);
    }
    void TearDown() override
    {
        // The environment and the statics belong to the whole test process, so they are put back
        // before the base takes its part down.
        qunsetenv("FAKERUK_JOURNAL");
        CGlobal::s_copyRetryDelayMs = m_savedDelay;
        QDir(QStringLiteral("/tmp/prepare")).removeRecursively();
        QDir(kStaging).removeRecursively();
        MetadataTest::TearDown();
    }
    // The engine's folder (the new engine unless `generation` is "older"):
    // the stand-in, or `engine`, signed as a bundle signs it, its signature
    // files under assets/signature, the REST tool and channel driver, the
    // bundle XML and a component.
    void bundle(const QStringList &leaveOut = {}, const QString &generation = QStringLiteral("newer"),
                const QString &engine = QString())
    {
        // Builds and signs the engine into kSigned. An ASSERT in this helper ends only the helper,
        // and the calling test goes on to its own checks.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"),
                                      {vektest::sourceDir() + QStringLiteral("/tools/mkbundle/mkbundle"),
                                       QStringLiteral("staging"), kSigned, QStringLiteral("--trust"),
                                       vektest::binaryDir() + QStringLiteral("/testtrust"), QStringLiteral("--route"),
                                       QStringLiteral("aggregate"), QStringLiteral("--generation"), generation,
                                       QStringLiteral("--engine"),
                                       engine.isEmpty() ? vektest::FakeEngine::standInProgram()
                                                        : engine}),
                  0);
        // kBundle must not exist yet: cp -a onto an existing folder would put the copy inside it
        // as packages/signed. Tests that lay out several bundles therefore remove /tmp/prepare
        // before each call. kSigned stays as it is and serves later as a link target outside the
        // bundle.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), kSigned, kBundle}), 0);
        QDir().mkpath(kBundle + QStringLiteral("/assets/signature"));
        for (const char *name : {"ruk_aggr_linux64.hash", "ruk_aggr_linux64.compsig"})
            ASSERT_TRUE(QFile::rename(kBundle + QLatin1Char('/') + QLatin1String(name),
                                      kBundle + QStringLiteral("/assets/signature/") + QLatin1String(name)));
        // These one-byte files are written after the signing, so the signature files made above do
        // not cover them.
        QDir().mkpath(kBundle + QStringLiteral("/x64/paskdriver"));
        for (const char *file : {"x64/paskdriver/pask.ko", "x64/rest/arorest.conf", "tavi_en.qm", "bp0001.xml",
                                 "assets/RUKRegistryEN.json", "component.rpm"})
            ASSERT_TRUE(vektest::writeFile(kBundle + QLatin1Char('/') + QLatin1String(file), "x"));
        // Leaving out comes last, so a name may be a signed file, one of the placeholders or a
        // whole folder such as "x64/rest".
        for (const QString &name : leaveOut) {
            const QString path = kBundle + QLatin1Char('/') + name;
            // A folder needs the recursive removal, which QFile::remove does not do. The results
            // are dropped, so a name that is not there passes unnoticed.
            QFileInfo(path).isDir() ? (void)QDir(path).removeRecursively() : (void)QFile::remove(path);
        }
    }
    // Each call makes a fresh executor over the fixture's adapter and metadata, so nothing kept
    // inside an executor carries over from one row to the next.
    std::unique_ptr<PrepareStage> make()
    {
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, false, m_metadata.get(), true, false));
        return std::make_unique<PrepareStage>(false, true, m_adapter.get(), m_metadata.get(), clear,
                                              QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), false,
                                              false);
    }
    bool prepare(PrepareStage::StageRun &run)
    {
        // Taken just before the run, so that lines() counts only what this run logs and not the
        // records of earlier rows.
        m_logStart = globaltest::logText().size();
        run.engineFolder = kBundle;
        run.maskedBaselineUri = QStringLiteral("https://<********>127.0.0.1/b.iso");
        // The executor lives only for this statement; what a test checks afterwards has to be in
        // `run`, the metadata, the log or on disk. Fields the caller set beforehand, such as
        // imageRoot, are left as they are.
        return make()->prepareEngine(run);
    }
    // Counts the records of one level with the given text from m_logStart on. A test that does not
    // go through prepare() has to set m_logStart itself.
    int lines(int level, const QString &text)
    {
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    QString settings(const char *key) { return m_metadata->getString(SETTINGS_NAMESPACE, QLatin1String(key)); }
    // A journal line counts only if it holds both quoted words, so other lines about the same run
    // do not raise the number.
    int versionRuns()
    {
        int n = 0;
        for (const QByteArray &line : vektest::readFile(kJournal).split('\n'))
            if (line.contains("\"version\"") && line.contains("\"end\""))
                ++n;
        return n;
    }
    // The additional message ids written with their arguments, "id" or
    // "id: arg, arg", the empty slots (and a controller error that leads
    // every list) left out.
    QStringList additional()
    {
        QStringList out;
        bool ok = false;
        for (const HSharedPtr &record :
             m_metadata->getObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs"))) {
            // A null record gives an empty id and is skipped by the next check, which is why the
            // arguments below are read without asking again.
            const QString id = record ? record->getString(QStringLiteral("MessageID"), &ok) : QString();
            if (id.isEmpty() || id == lastControllerMessageId())
                continue;
            const QStringList args = record->getStringList(QStringLiteral("MessageArgs"), &ok);
            // An id X with the arguments a and b becomes "X: a, b", and without arguments plain
            // "X", so one string comparison covers the id, the arguments and their order.
            out << (args.isEmpty() ? id : id + QStringLiteral(": ") + args.join(QStringLiteral(", ")));
        }
        return out;
    }
    // Turns a message code into the id as the metadata holds it, so the expected lists can be
    // built from the codes.
    static QString fullId(int code)
    {
        QString id;
        CGlobal::fullMessageId(code, id);
        return id;
    }
    int m_savedDelay = 0;
    // Offset into the whole log text at which the current run's records begin.
    int m_logStart = 0;
};

// The good case against which the failures below are measured: an untouched bundle of the newer
// generation and no staging directory beforehand.
TEST_F(Prepare, TheNewEngineBecomesReadyInAPrivateMarkedStagingDirectory)
{
    bundle();
    PrepareStage::StageRun run;
    EXPECT_TRUE(prepare(run)) << settings("MessageID").toStdString();
    EXPECT_TRUE(run.engineReady);
    EXPECT_TRUE(run.newEngine);
    EXPECT_TRUE(run.engineOnBundle);
    EXPECT_EQ(run.engineRoot, kBundle);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));
    // The list is compared whole and in order, so a file too many fails as well as one missing.
    // The bundle XML and component.rpm are in the bundle but not here: they are not staged.
    EXPECT_EQ(stagingtest::fileTree(kStaging),
              // NEWARO5.pem: the key the signature check writes beside the files.
              (QStringList{".vekstaging", "NEWARO5.pem", "RUKRegistryEN.json", "gatherlogs.sh", "ruk810_b1.txt",
                           "ruk_aggr_linux64.compsig", "ruk_aggr_linux64.hash", "tavi_en.qm", "x64/kivoncfg",
                           "x64/libkivoncfg64.so", "x64/paskdriver/pask.ko", "x64/rest/arorest",
                           "x64/rest/arorest.conf", "x64/rest/arorest_pask.so", "x64/rest/redfish.conf",
                           "x64/ruk_bin_x64", "x64/ruk_drop_table_x64", "x64/ruk_migration_x64",
                           "x64/ruk_service_x64"}))
        << stagingtest::fileTree(kStaging).join(' ').toStdString();
    // The mask keeps the set-id and sticky bits in the comparison, so the mode has to be exactly
    // 0700 and not merely closed to others.
    EXPECT_EQ(globaltest::modeOf(kStaging) & 07777, 0700u);
    EXPECT_TRUE(QFileInfo(kStaging + QStringLiteral("/x64/ruk_bin_x64")).permission(QFile::ExeOwner));
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/db")));
    // The engine was asked for its version once; a second run would show as another end line in
    // the journal.
    EXPECT_EQ(versionRuns(), 1);
}

// The image is the one tree: links lead anywhere inside it, a folder link
// and the bundle XML's included.
TEST_F(Prepare, LinksInsideTheImageAreFollowed)
{
    bundle();
    // A neighbour of the bundle folder: outside kBundle, but inside the /tmp/prepare that is given
    // as the image's root below.
    const QString shared = QStringLiteral("/tmp/prepare/shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    const struct
    {
        const char *entry;  // in the engine folder
        const char *target; // of its link
    } moved[] = {
        {"x64/ruk_service_x64", "../../shared/ruk_service_x64"},
        {"assets", "../shared/assets"},
        {"bp0001.xml", "../shared/bp0001.xml"},
    };
    // Each entry moves to the shared folder and a relative link takes its place. Such a target is
    // resolved from the link's own folder: from packages/x64 "../../shared" leads to
    // /tmp/prepare/shared, from packages one "../" is enough.
    for (const auto &m : moved) {
        const QString entry = kBundle + QLatin1Char('/') + QLatin1String(m.entry);
        ASSERT_TRUE(QFile::rename(entry, shared + QLatin1Char('/') + QFileInfo(entry).fileName()));
        ASSERT_TRUE(QFile::link(QLatin1String(m.target), entry));
    }
    PrepareStage::StageRun run;
    // This widens the area in which links may lead from the engine folder to its parent. The
    // failure rows further down leave it unset, and there links to /tmp/prepare/signed are
    // refused.
    run.imageRoot = QStringLiteral("/tmp/prepare");
    EXPECT_TRUE(prepare(run)) << settings("MessageID").toStdString();
    EXPECT_TRUE(run.engineReady);
    for (const char *name : {"x64/ruk_service_x64", "ruk_aggr_linux64.hash", "RUKRegistryEN.json"}) {
        // isFile() follows links and would be true for a staged link too, so isSymLink() is asked
        // as well: the staging directory must hold copies. The hash file and the registry file are
        // reached through the linked assets folder.
        const QString staged = kStaging + QLatin1Char('/') + QLatin1String(name);
        EXPECT_TRUE(QFileInfo(staged).isFile()) << name;
        EXPECT_FALSE(QFileInfo(staged).isSymLink()) << name;
    }
}

TEST_F(Prepare, FailuresEachWithTheirState)
{
    // An engine program the kernel cannot start: its interpreter is missing.
    const QString unstartable = QStringLiteral("/tmp/prepare-unstartable");
    // Kept beside /tmp/prepare and not in it, because every row removes that folder before its
    // bundle is built from this program.
    ASSERT_TRUE(vektest::writeFile(unstartable, "#!/nonexistent/interpreter\n"));
    // With the execute bit set, starting it fails on the missing interpreter and not on a missing
    // permission.
    ASSERT_EQ(::chmod(QFile::encodeName(unstartable).constData(), 0755), 0);
    // One way to fail: `leaveOut` takes names out of the bundle, then `arrange` changes what is
    // left, and the remaining fields say what must be found in the run, the log and the metadata.
    // The defaults suit a row with the new engine and no additional ids.
    struct Row
    {
        const char *name;
        QStringList leaveOut;
        std::function<void()> arrange;
        int result;
        QStringList shown; // in this order, the failure's own text last
        const char *messageId;
        QStringList additional = {};
        QString generation = QStringLiteral("newer");
        QString engine = QString();
    };
    // Where a row puts a link or a FIFO in an engine file's place it also leaves that file out,
    // since neither can be made under a name that is still taken.
    const std::vector<Row> rows = {
        {"no bundle XML", {"bp0001.xml"}, nullptr, BaselineUriIsNotAnZAB,
         {"Mounted ISO is not an Zab image\nStaging Failed"}, "BaselineUriIsNotAnZAB",
         {fullId(BaselineUriIsNotAnZABDetail) + QStringLiteral(": https://<********>127.0.0.1/b.iso")}},
        {"no engine executable", {"x64/ruk_bin_x64"}, nullptr, KIVRUKExecutionError,
         {"Mounted Zab does not contain Ruk; Staging Failed"}, "KIVRUKExecutionError"},
        {"an engine file changed after signing", {},
         [] { vektest::writeFile(kBundle + QStringLiteral("/x64/kivoncfg"), "flipped"); },
         RUKSecurityVerficationFailed, {"Signature verification of Ruk files failed; Staging Failed"},
         "RUKSecurityVerficationFailed"},
        {"an engine file already in the staging directory", {},
         [] {
             // The row makes the staging directory itself, before the stage does. The name of an
             // engine file is then already taken there, and the copy has to end as a failure.
             QDir().mkpath(kStaging);
             vektest::writeFile(kStaging + QStringLiteral("/gatherlogs.sh"), "left over");
         },
         FileCopyError, {"Ruk could not be copied to staging directory; Staging Failed"}, "FileCopyError"},
        // The REST tool's own failure is written first, the engine copy's after it.
        {"no REST folder", {"x64/rest"}, nullptr, FileCopyError,
         {"arorest files could not be copied to staging directory; Staging Failed",
          "Ruk could not be copied to staging directory; Staging Failed"},
         "FileCopyError"},
        // The image is outside input: an engine file that is not a regular
        // file of its own fails the copy without being read.
        {"an engine file that is a link to /dev/zero", {"gatherlogs.sh"},
         [] { QFile::link(QStringLiteral("/dev/zero"), kBundle + QStringLiteral("/gatherlogs.sh")); },
         FileCopyError, {"Ruk could not be copied to staging directory; Staging Failed"}, "FileCopyError"},
        {"an engine file that is a FIFO", {"x64/kivoncfg"},
         [] { ::mkfifo(QFile::encodeName(kBundle + QStringLiteral("/x64/kivoncfg")).constData(), 0755); },
         FileCopyError, {"Ruk could not be copied to staging directory; Staging Failed"}, "FileCopyError"},
        {"an engine file that is a link out of the image", {"x64/ruk_service_x64"},
         [] {
             // The target is the genuine signed file, still present in kSigned, so the link is
             // neither dangling nor wrong in content; only the place it leads to can be the reason
             // for the refusal.
             QFile::link(kSigned + QStringLiteral("/x64/ruk_service_x64"),
                         kBundle + QStringLiteral("/x64/ruk_service_x64"));
         },
         FileCopyError, {"Ruk could not be copied to staging directory; Staging Failed"}, "FileCopyError"},
        // A folder of the engine that is itself a link out of the image is
        // refused as a link inside it is: nothing of the host is staged.
        {"the engine's x64 folder a link out of the image", {"x64"},
         [] { QFile::link(kSigned + QStringLiteral("/x64"), kBundle + QStringLiteral("/x64")); }, FileCopyError,
         {"Ruk could not be copied to staging directory; Staging Failed"}, "FileCopyError"},
        {"the assets folder a link out of the image", {},
         [] {
             // The signature files lie under assets, so with this folder out of reach the run ends
             // at the signature check and not at the engine copy.
             QFile::rename(kBundle + QStringLiteral("/assets"), QStringLiteral("/tmp/prepare/hostassets"));
             QFile::link(QStringLiteral("/tmp/prepare/hostassets"), kBundle + QStringLiteral("/assets"));
         },
         RUKSecurityVerficationFailed, {"Signature verification of Ruk files failed; Staging Failed"},
         "RUKSecurityVerficationFailed"},
        {"a new engine that cannot be started", {}, nullptr, RUKExecutionError,
         {"Unable to execute Ruk to verify Ruk version; Staging Failed"}, "RUKExecutionError", {},
         QStringLiteral("newer"), unstartable},
        {"an older engine that cannot be started", {}, nullptr, KIVRUKExecutionError,
         {"Unable to execute Ruk to verify Ruk version; Staging Failed"}, "KIVRUKExecutionError", {},
         QStringLiteral("older"), unstartable},
    };
    // Every row starts from nothing: folders and journal are removed first, then the bundle is
    // built, then the row's own change is made.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(QStringLiteral("/tmp/prepare")).removeRecursively();
        QDir(kStaging).removeRecursively();
        QFile::remove(kJournal);
        bundle(row.leaveOut, row.generation, row.engine);
        if (row.arrange)
            row.arrange();
        // The row before left "StageFailed" here and possibly additional ids; both are reset so
        // that the checks below see only what this run wrote.
        ASSERT_EQ(m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging")), 0);
        ASSERT_EQ(m_metadata->setObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs"), HIntentList()), 0);
        PrepareStage::StageRun run;
        EXPECT_FALSE(prepare(run));
        EXPECT_FALSE(run.engineReady);
        EXPECT_EQ(run.result, row.result);
        const QString log = globaltest::logText().mid(m_logStart);
        int at = 0;
        // Each text must appear once, and no earlier than the one before it. The search starts at
        // the last position found; a text that is missing or came too early gives -1, which fails
        // the comparison. qMax then keeps `at` usable for the next search. In the row without a
        // REST folder this proves that the arorest line precedes the engine's.
        for (const QString &text : row.shown) {
            EXPECT_EQ(lines(LOG_INFO, text), 1) << text.toStdString();
            // A record's later lines are written apart: its first line places it.
            const int next = log.indexOf(text.section(QLatin1Char('\n'), 0, 0), at);
            EXPECT_GE(next, at) << text.toStdString();
            at = qMax(at, next);
        }
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
        // The code in `run` and the name in the metadata are checked separately, since they are
        // stored in different places.
        EXPECT_EQ(settings("MessageID"), QLatin1String(row.messageId));
        EXPECT_EQ(additional(), row.additional);
        // Holds for the two engines that cannot start as well: a program that never ran leaves no
        // journal line.
        EXPECT_EQ(versionRuns(), 0);
        // After a refused signature the staged engine files and the key file are gone, while the
        // directory and its mark remain.
        if (row.result == RUKSecurityVerficationFailed) {
            // Emptied, the engine never run.
            EXPECT_EQ(stagingtest::fileTree(kStaging), QStringList{QStringLiteral(".vekstaging")});
            EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Successfully cleared staging directory after Ruk signature "
                                                     "verify failure")),
                      1);
        }
    }
    QFile::remove(unstartable);
}

TEST_F(Prepare, NotEnoughSpaceNamesTheFolderAndTheBytesBeforeAnyEngineCopy)
{
    // The staging directory on a small file system of its own.
    const QString parent = QStringLiteral("/var/tmp/smallstage");
    // The stage gets a folder below the mount point, so it can create and mark its own directory
    // while the small file system still sets the free space.
    const QString staging = parent + QStringLiteral("/stage");
    QDir().mkpath(parent);
    ASSERT_EQ(::mount("tmpfs", "/var/tmp/smallstage", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755"), 0);
    bundle();
    ASSERT_EQ(m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), staging), 0);
    // What the check counts: the engine's files and the remaining ones,
    // wherever they lie in the engine folder; the REST tool, the channel
    // driver and the catalogue are not among them.
    qint64 engineBytes = 0;
    const QStringList counted =
        CStageCommandExecutor::engineFileNames(true) + CStageCommandExecutor::remainingEngineFileNames();
    // The walk goes through all subfolders and matches by file name alone, with the lists the
    // executor itself offers, so a change to those lists moves the expected number too.
    for (QDirIterator it(kBundle, counted, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        engineBytes += QFileInfo(it.next()).size();
    // Were no file matched, the expected number would shrink to the fixed part and say nothing
    // about the engine's size.
    ASSERT_GT(engineBytes, 0);
    PrepareStage::StageRun run;
    // The checks up to the unmount are EXPECTs, so a failing one does not leave the file system
    // mounted. The staged tree has to be read before the unmount, which takes it out of sight.
    EXPECT_FALSE(prepare(run));
    // Only the catalogue came before the check.
    EXPECT_EQ(stagingtest::fileTree(staging),
              (QStringList{QStringLiteral(".vekstaging"), QStringLiteral("RUKRegistryEN.json")}));
    ::umount2("/var/tmp/smallstage", MNT_DETACH);
    EXPECT_EQ(run.result, int(InsufficientDiskSpace));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Insufficient available disk space to copy Ruk files; Staging Failed")), 1);
    EXPECT_EQ(settings("MessageID"), QStringLiteral("InsufficientDiskSpace"));
    // The bytes named are twice the engine's size plus 1,000,000,000: files of 5,000,000 bytes
    // together would give 1,010,000,000.
    EXPECT_EQ(additional(), QStringList{fullId(InsufficientDiskSpaceDetail) + QStringLiteral(": ") + staging
                                        + QStringLiteral(", ") + QString::number(2 * engineBytes + 1000000000)});
    EXPECT_EQ(versionRuns(), 0);
    QDir(parent).removeRecursively();
}

// Calls failEngineCopy directly, without a bundle or a copy, so only the elapsed time decides
// between the two results.
TEST_F(Prepare, AFailedCopyIsClassedByTheStageTimer)
{
    struct Row
    {
        qint64 elapsed;
        int result;
        bool timeoutLine;
    };
    // 120 minutes are 7,200,000 ms. Exactly that much still counts as within the budget and gives
    // the plain copy error; one millisecond more makes it a time-out.
    for (const Row &row : {Row{7200000, FileCopyError, false}, Row{7200001, StagingTimeOutOccurred, true}}) {
        SCOPED_TRACE(row.elapsed);
        CGlobal::s_stageTimer.startMsAgo(row.elapsed);
        // Stop the clock where the row wants it.
        static qint64 s_now = 0;
        // The clock is fixed at start plus elapsed, so the time the test itself takes cannot push
        // the first row over the limit. The value is static because m_clock takes a lambda without
        // captures.
        s_now = CGlobal::s_stageTimer.m_startMs + row.elapsed;
        CGlobal::s_stageTimer.m_clock = [] { return s_now; };
        PrepareStage::StageRun run;
        // prepare() is not used here, so the start of this row's log is noted by hand.
        m_logStart = globaltest::logText().size();
        make()->failEngineCopy(run);
        CGlobal::s_stageTimer.m_clock = nullptr;
        EXPECT_EQ(run.result, row.result);
        // The elapsed time is shown in whole minutes: 7,200,001 ms also reads as 120, the same
        // number as the allowance beside it.
        EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("TimeOut occured; total time elapsed = 120 minutes, staging allowed "
                                                  "time = 120 minutes")),
                  row.timeoutLine ? 1 : 0);
    }
    // The rows moved the timer's start two hours back; a new start leaves it as SetUp did.
    CGlobal::s_stageTimer.start();
}

// The budget bounds a single file's copy too: an engine file so large (or
// read so slowly) that the budget runs out while it is read ends the copy as
// a time-out. The copy clock moves 50 minutes at each look, the stage timer
// reads the same clock.
qint64 g_clock = 0;
// Returns 3,000,000, then 6,000,000, then 9,000,000: counted from 0, the third look is the first
// beyond the 7,200,000 ms of the budget.
qint64 steppingClock()
{
    return g_clock += 3000000;
}
// Reads the shared time without moving it, so the stage timer sees what the copy has used up but
// uses up nothing itself.
qint64 stoppedClock()
{
    return g_clock;
}

// Goes through the whole preparation, unlike the timer test above, to show that a copy stopped in
// the middle of a file reaches the same time-out state.
TEST_F(Prepare, AHugeEngineFileEndsTheCopyWhenTheBudgetRunsOut)
{
    bundle();
    // Grown to 64 MiB, which gives the copy room to look at the clock while it reads. The file no
    // longer matches its signature, but the run ends in the copy, before signatures are checked.
    ASSERT_TRUE(QFile::resize(kBundle + QStringLiteral("/x64/ruk_bin_x64"), qint64(64) << 20));
    g_clock = 0;
    // The clock is set before the start, so the timer's beginning is read from g_clock, which is
    // 0, and both clocks count from the same point.
    CGlobal::s_stageTimer.m_clock = &stoppedClock;
    CGlobal::s_stageTimer.start();
    qint64 (*const savedClock)() = CGlobal::s_copyClockMs;
    CGlobal::s_copyClockMs = &steppingClock;
    PrepareStage::StageRun run;
    const bool prepared = prepare(run);
    // Both clocks go back before the checks, and the timer is started again because its start was
    // taken from the test's clock.
    CGlobal::s_copyClockMs = savedClock;
    CGlobal::s_stageTimer.m_clock = nullptr;
    CGlobal::s_stageTimer.start();
    EXPECT_FALSE(prepared);
    EXPECT_EQ(run.result, int(StagingTimeOutOccurred));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("StagingTimeOutOccurred"));
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Ruk could not be copied to staging directory in the alloted time for "
                                             "Staging; Staging Failed")),
              1);
    // The line names the source in the bundle, which shows that it was this file's copy that
    // stopped and not the one before or after it.
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Copy of %1/x64/ruk_bin_x64 stopped: the time allowed for it ran out")
                                   .arg(kBundle)),
              1);
    // The part already written must not stay behind under the engine's name.
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/x64/ruk_bin_x64")));
    EXPECT_EQ(versionRuns(), 0);
}

TEST_F(Prepare, AStagingDirectoryThePolicyRefusesGetsNothing)
{
    // The bundle is complete and signed, so the staging directory is the only thing that can stop
    // these runs.
    bundle();
    struct Row
    {
        QString dir;
        std::function<void()> arrange;
        QString error;
    };
    // Two kinds of refusal: a path below none of the permitted folders, and a path below /var/tmp
    // that already exists but belongs to another user. The second row expects only the path in the
    // log, not the whole sentence.
    const Row rows[] = {
        {QStringLiteral("/etc/stage"), nullptr, QStringLiteral("Staging directory /etc/stage is not allowed: is not a folder below /tmp, /var/tmp, "
                                                         "/opt/<name>, /srv, /mnt, /data, /scratch or /vmfs/volumes")},
        {QStringLiteral("/var/tmp/foreign"),
         [] {
             QDir().mkpath(QStringLiteral("/var/tmp/foreign"));
             ::chown("/var/tmp/foreign", 1234, 1234);
         },
         QStringLiteral("/var/tmp/foreign")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.dir.toStdString());
        if (row.arrange)
            row.arrange();
        ASSERT_EQ(m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"), row.dir), 0);
        PrepareStage::StageRun run;
        EXPECT_FALSE(prepare(run));
        EXPECT_EQ(run.result, int(StagingDirectoryCreationFailed));
        EXPECT_EQ(settings("MessageID"), QStringLiteral("StagingDirectoryCreationFailed"));
        EXPECT_EQ(additional(),
                  QStringList{fullId(StagingDirectoryCreationFailedDetail) + QStringLiteral(": ") + row.dir});
        EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Staging directory creation failed; stage failed")), 1);
        EXPECT_GE(lines(LOG_ERROR, row.error), 1);
        // An absent folder and an empty one both pass here, which suits both rows; that /etc/stage
        // was not even created is checked separately.
        EXPECT_TRUE(stagingtest::fileTree(row.dir).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/stage")));
    }
    QDir(QStringLiteral("/var/tmp/foreign")).removeRecursively();
}

} // namespace

namespace {

// The older engine's bundle with its catalogue: the build file, the engine
// program (not signed: the run ends at the signature check), the bundle XML,
// a component and "db/BaselineDB.pdb" from a description.
class OlderEngine : public Prepare
{
protected:
    // Lays out the bundle anew for each row. An empty `database` leaves the db folder empty,
    // "garbage" writes 200 bytes that are no database, and any other value is a JSON description
    // from which the script builds one.
    void olderBundle(const QByteArray &database)
    {
        QDir(QStringLiteral("/tmp/prepare")).removeRecursively();
        for (const char *file : {"kivruk740_b500.txt", "bp0001.xml", "x64/kivruk_bin_x64", "a.rpm"}) {
            QDir().mkpath(QFileInfo(kBundle + QLatin1Char('/') + QLatin1String(file)).path());
            ASSERT_TRUE(vektest::writeFile(kBundle + QLatin1Char('/') + QLatin1String(file), "x"));
        }
        QDir().mkpath(kBundle + QStringLiteral("/db"));
        if (database.isEmpty())
            return;
        if (database == "garbage") {
            ASSERT_TRUE(vektest::writeFile(kBundle + QStringLiteral("/db/BaselineDB.pdb"),
                                           QByteArray(200, 'g')));
            return;
        }
        ASSERT_EQ(vektest::runProgram(QStringLiteral("python3"),
                                      {vektest::sourceDir() + QStringLiteral("/tools/mkbundle/bundlemedia.py"),
                                       QStringLiteral("bundle-db"), kBundle + QStringLiteral("/db/BaselineDB.pdb"),
                                       QString::fromUtf8(database)}),
                  0);
    }
};

// Checks where the older engine is to look for its components: in the bundle when the database
// there could be read and copied, otherwise in the staging directory. The signature failure at the
// end is the same in all rows and not the point.
TEST_F(OlderEngine, TheBundleDatabaseDecidesWhereTheEngineLooks)
{
    struct Row
    {
        const char *name;
        QByteArray database; // empty: a db folder without it
        bool stagingExists;
        bool bundleDatabase;
        int level;
        const char *log; // a line at that level, or empty
    };
    const Row rows[] = {
        {"a readable database", R"({"components": [[1, "a.rpm"]], "keys": [[1, "x:sd:y"]]})", true, true, LOG_INFO, ""},
        {"an unreadable database", "garbage", true, false, LOG_INFO,
         "Unable to read self discovery components from BaselineDB.pdb, all components will be downloaded."},
        {"no database in the db folder", QByteArray(), true, false, LOG_INFO, ""},
        {"no staging directory yet", R"({"components": [[1, "a.rpm"]], "keys": [[1, "x:sd:y"]]})", false, false,
         LOG_ERROR, "Copying BaselineDB.pdb file to staging directory failed."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        olderBundle(row.database);
        QDir(kStaging).removeRecursively();
        // The database is copied before the stage makes its directory. In the last row that copy
        // therefore fails for want of a target, although the directory exists by the end of the
        // run.
        if (row.stagingExists) {
            ASSERT_TRUE(QDir().mkpath(kStaging));
        }
        PrepareStage::StageRun run;
        EXPECT_FALSE(prepare(run)); // the unsigned engine stops it at the signature check
        EXPECT_FALSE(run.newEngine);
        EXPECT_EQ(run.bundleDatabase, row.bundleDatabase);
        EXPECT_EQ(run.engineOnBundle, row.bundleDatabase);
        // A readable database in the bundle is not enough: in the last row it is readable too, yet
        // the failed copy leaves the engine's root at the staging directory.
        EXPECT_EQ(run.engineRoot, row.bundleDatabase ? kBundle : kStaging);
        if (row.bundleDatabase) {
            // The description gives a.rpm the number 1 and hangs the key "x:sd:y" on the same
            // number; the component comes back by its file name.
            EXPECT_EQ(run.selfDiscoveryComponents, QStringList{QStringLiteral("a.rpm")});
        }
        if (*row.log) {
            EXPECT_EQ(lines(row.level, QLatin1String(row.log)), 1);
        }
        EXPECT_EQ(run.result, int(RUKSecurityVerficationFailed));
        // Made (or emptied again after the refused signatures) private and marked.
        EXPECT_EQ(globaltest::modeOf(kStaging) & 07777, 0700u);
        EXPECT_TRUE(QFileInfo(kStaging + QStringLiteral("/.vekstaging")).isFile());
    }
}

} // namespace

namespace {

TEST_F(Prepare, TheVersionGateOverTheEngineStandIn)
{
    struct Row
    {
        const char *version;
        int security;         // the controller's security state (3: Production)
        int result;           // 0: ready
        const char *text;
    };
    const Row rows[] = {
        {"7.3.0.5", 3, KIVRUKVersionMismatch,
         "Version of Ruk in the baseline ISO is lower than 7.4; Staging Failed"},
        {"7", 3, KIVRUKVersionMismatch, "Version of Ruk in the baseline ISO is lower than 7.4; Staging Failed"},
        {"8.0.1.2", 3, 0, ""},
        {"8.0.1.2", 4, RUKVersionMismatchInHighSecurityMode,
         "Version of Ruk in the baseline ISO is lower than 8.1.0; in higher security modes, the minimum required "
         "version of Ruk is 8.1.0; Staging Failed"},
        {"8.1.0.5", 4, 0, ""},
    };
    const QString scenario = QStringLiteral("/tmp/prepare-scenario.json");
    qputenv("FAKERUK_SCENARIO", scenario.toUtf8());
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.version) + " " + std::to_string(row.security));
        QDir(QStringLiteral("/tmp/prepare")).removeRecursively();
        QDir(kStaging).removeRecursively();
        QFile::remove(kJournal);
        bundle();
        ASSERT_TRUE(vektest::writeFile(scenario, QJsonDocument(QJsonObject{{"version", row.version}}).toJson()));
        ASSERT_TRUE(m_sim->act(QStringLiteral("set"), {{"security", row.security}}));
        // State 3 needs no login in this test. For a higher one the simulator gets a user, the
        // adapter the same credentials, and the flag for disabled security is cleared, all before
        // the run talks to the controller.
        if (row.security != 3) {
            // A higher state: the channel secured, the agent logging in.
            const QJsonObject users{{"vekadmin", QJsonObject{{"password", "Vek#pass1"}, {"privileges", 0x1FF}}}};
            ASSERT_TRUE(m_sim->act(QStringLiteral("security"), {{"users", users}}));
            m_adapter->setClientCredentials(QStringLiteral("vekadmin"), QStringLiteral("Vek#pass1"));
            PaskClearSecurityDisabled();
        }
        // A refused row leaves "StageFailed" behind, and the ready rows expect to find "Staging"
        // still in place.
        ASSERT_EQ(m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging")), 0);
        PrepareStage::StageRun run;
        EXPECT_EQ(prepare(run), row.result == 0);
        EXPECT_EQ(run.result, row.result);
        if (row.result != 0) {
            EXPECT_EQ(lines(LOG_INFO, QLatin1String(row.text)), 1);
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
            EXPECT_EQ(settings("MessageID"), messageIdName(row.result));
            // Unlike the disk space and directory failures, a refused version brings no additional
            // message.
            EXPECT_TRUE(additional().isEmpty());
        } else {
            EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));
        }
        // One run in every row, refused or not: the gate has to start the engine to learn its
        // version, so here a failure does not mean that the engine was never run.
        EXPECT_EQ(versionRuns(), 1);
        // State, flag and credentials go back after each row, so that a row in state 3 does not
        // inherit the login of the one before.
        ASSERT_TRUE(m_sim->act(QStringLiteral("set"), {{"security", 3}}));
        PaskSetSecurityDisabled();
        m_adapter->setClientCredentials(QString(), QString());
    }
    qunsetenv("FAKERUK_SCENARIO");
    QFile::remove(scenario);
}

} // namespace
