// The engine copy over an engine folder laid out as a bundle holds it, for
// both engine kinds: what lands in the staging directory, the failures with
// their states, and the space check on a tmpfs of a chosen size.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <sys/mount.h>
#include <sys/stat.h>

#include "../namespaces/metadatafixture.h"
#include "engine/securityutilitylinux.h"
#include "global/messageids.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/stagecommandexecutor.h"
#include "stagingtesthelpers.h"

namespace {

// Builds a small engine folder under /tmp, runs the real stage executor over it and compares the
// staging directory, the return codes, the stored status settings and the log with what is
// expected. The fixture gives each test an empty staging directory and a RequestStatus of
// "Staging", so a later value of "StageFailed" can only come from the code under test. A test lays
// out the folder first, then calls mark() if it will count log records, then runs the copy. The
// copy is called in two steps, the engine files and then the remaining ones. The space check runs
// alone against a small mounted file system.
const QString kEngine = QStringLiteral("/tmp/enginecopy/packages");
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");

// Takes over the constructors and overrides nothing, so the tests exercise the executor's own copy
// and space check.
class CopyStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
};

// Holds the paths, settings access and log position the tests share. The copy retry delay is a
// static of CGlobal, not a member of the executor, so the fixture has to save it and put it back
// around each test.
class EngineCopy : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        MetadataTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be asked for
        // here before the members it prepares are used.
        if (HasFatalFailure())
            return;
        registerAgent();
        m_savedDelay = CGlobal::s_copyRetryDelayMs;
        // With no delay, the tests that make a copy fail don't wait between attempts.
        CGlobal::s_copyRetryDelayMs = 0;
        CGlobal::s_stageTimer.start();
        QDir(kStaging).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kStaging));
        // The failure tests read this value back: it stays "Staging" when a failure writes no
        // state and becomes "StageFailed" when it does.
        ASSERT_EQ(m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging")), 0);
    }
    void TearDown() override
    {
        CGlobal::s_copyRetryDelayMs = m_savedDelay;
        QDir(QStringLiteral("/tmp/enginecopy")).removeRecursively();
        QDir(kStaging).removeRecursively();
        MetadataTest::TearDown();
    }
    // The engine folder of a bundle: the engine, its REST tool and channel
    // driver, the signature files, the catalogue and components beside them.
    void layout(bool newEngine, const QStringList &leaveOut = {})
    {
        // Starts from nothing, so a second call in the same test can't inherit files of the other
        // engine kind or files the new leaveOut is meant to omit.
        QDir(QStringLiteral("/tmp/enginecopy")).removeRecursively();
        // The prefix forms the names in x64: x64/ruk_bin_x64 for the new engine,
        // x64/kivruk_bin_x64 for the older one.
        const QString prefix = newEngine ? QStringLiteral("ruk") : QStringLiteral("kivruk");
        // Some entries are here to be left behind: component1.rpm, bp0001.xml and x64/unlisted.bin
        // must not reach the staging directory, nor must x64/rest/notes.txt below.
        QStringList files = {QStringLiteral("gatherlogs.sh"), QStringLiteral("kivoncfg"),
                             QStringLiteral("libkivoncfg64.so"),
                             newEngine ? QStringLiteral("ruk830_b900.txt") : QStringLiteral("kivruk740_b500.txt"),
                             QStringLiteral("tavi_cn.qm"), QStringLiteral("tavi_en.qm"), QStringLiteral("tavi_ja.qm"),
                             QStringLiteral("masterdependency.xml"), QStringLiteral("platformdependency.xml"),
                             QStringLiteral("component1.rpm"), QStringLiteral("bp0001.xml"),
                             QStringLiteral("x64/") + prefix + QStringLiteral("_bin_x64"),
                             QStringLiteral("x64/") + prefix + QStringLiteral("_drop_table_x64"),
                             QStringLiteral("x64/") + prefix + QStringLiteral("_migration_x64"),
                             QStringLiteral("x64/") + prefix + QStringLiteral("_service_x64"),
                             QStringLiteral("x64/unlisted.bin"),
                             QStringLiteral("assets/RUKRegistryEN.json"),
                             QStringLiteral("assets/signature/ruk_linux64.hash"),
                             QStringLiteral("assets/signature/ruk_linux64.compsig"),
                             QStringLiteral("assets/signature/ruk_aggr_linux64.hash"),
                             QStringLiteral("assets/signature/ruk_aggr_linux64.compsig")};
        // Only the new engine has the REST and driver folders. The driver appears at two depths to
        // show that its subfolder is copied too.
        if (newEngine)
            files << QStringLiteral("x64/rest/arorest") << QStringLiteral("x64/rest/arorest_pask.so")
                  << QStringLiteral("x64/rest/arorest.conf") << QStringLiteral("x64/rest/redfish.conf")
                  << QStringLiteral("x64/rest/notes.txt") << QStringLiteral("x64/paskdriver/pask.ko")
                  << QStringLiteral("x64/paskdriver/el9/pask.ko");
        for (const QString &file : files) {
            bool skip = false;
            // Entries match by leading text, so a folder name drops everything below it:
            // "x64/rest" leaves out all five REST files, and "x64" leaves out those, the drivers
            // and the binaries.
            for (const QString &prefixToLeave : leaveOut)
                skip = skip || file.startsWith(prefixToLeave);
            if (skip)
                continue;
            const QString path = kEngine + QLatin1Char('/') + file;
            QDir().mkpath(QFileInfo(path).path());
            // Each file's content names its own path, so a copied file can be told from one a test
            // wrote itself.
            ASSERT_TRUE(vektest::writeFile(path, "content of " + file.toUtf8()));
        }
    }
    std::unique_ptr<CopyStage> make()
    {
        // The executor that clears the staging directory is handed to the stage as a shared
        // pointer, while the adapter and metadata go in as raw pointers that the fixture keeps
        // owning. The stage must therefore be gone before TearDown, which holds as long as tests
        // keep it in a local.
        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, false, m_metadata.get(), true, false));
        return std::make_unique<CopyStage>(false, true, m_adapter.get(), m_metadata.get(), clear,
                                           QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), false,
                                           false);
    }
    int copyAll(bool newEngine)
    {
        // One stage object serves both steps. The second runs only when the first returned 0, and
        // its result is then the result of the whole.
        std::unique_ptr<CopyStage> stage = make();
        const int engine = stage->copyEngineFiles(kEngine, kStaging, newEngine,
                                                  CStageCommandExecutor::engineFileNames(newEngine),
                                                  CStageCommandExecutor::restToolFileNames(newEngine));
        if (engine != 0)
            return engine;
        return stage->copyRemainingEngineFiles(kEngine, kStaging, newEngine,
                                               CStageCommandExecutor::remainingEngineFileNames());
    }
    QString settings(const char *key) { return m_metadata->getString(SETTINGS_NAMESPACE, QLatin1String(key)); }
    void mark() { m_logStart = globaltest::logText().size(); }
    int lines(int level, const QString &text)
    {
        // Counts only what was logged after the last mark(), so records from SetUp or an earlier
        // case don't disturb an expected count of 0 or 1.
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    int m_savedDelay = 0;
    int m_logStart = 0;
};

TEST_F(EngineCopy, TheStagingDirectoryHoldsExactlyTheEngineEntries)
{
    const QStringList common = {"RUKRegistryEN.json", "gatherlogs.sh", "kivoncfg", "libkivoncfg64.so",
                                "masterdependency.xml", "platformdependency.xml", "ruk_aggr_linux64.compsig",
                                "ruk_aggr_linux64.hash", "ruk_linux64.compsig", "ruk_linux64.hash", "tavi_cn.qm",
                                "tavi_en.qm", "tavi_ja.qm"};
    for (bool newEngine : {true, false}) {
        SCOPED_TRACE(newEngine ? "new engine" : "older engine");
        layout(newEngine);
        // The copy refuses to overwrite, so the second round needs an empty directory. It would
        // also find the first round's files in the comparison below.
        QDir(kStaging).removeRecursively();
        QDir().mkpath(kStaging);
        EXPECT_EQ(copyAll(newEngine), 0);
        const QString p = newEngine ? QStringLiteral("x64/ruk") : QStringLiteral("x64/kivruk");
        QStringList expected = common;
        expected << (newEngine ? QStringLiteral("ruk830_b900.txt") : QStringLiteral("kivruk740_b500.txt"))
                 << p + QStringLiteral("_bin_x64") << p + QStringLiteral("_drop_table_x64")
                 << p + QStringLiteral("_migration_x64") << p + QStringLiteral("_service_x64");
        if (newEngine)
            expected << QStringLiteral("x64/rest/arorest") << QStringLiteral("x64/rest/arorest.conf")
                     << QStringLiteral("x64/rest/arorest_pask.so") << QStringLiteral("x64/rest/redfish.conf")
                     << QStringLiteral("x64/paskdriver/pask.ko") << QStringLiteral("x64/paskdriver/el9/pask.ko");
        // The lists are compared position by position, so the expected names need sorting after
        // the engine's own are appended.
        expected.sort();
        // Comparing the whole tree catches extra files as well as missing ones, which checking
        // single names would not.
        EXPECT_EQ(stagingtest::fileTree(kStaging), expected);
        // One program from x64 and the script from the top folder stand for both places an
        // executable comes from.
        for (const QString &executable : {p + QStringLiteral("_bin_x64"), QStringLiteral("gatherlogs.sh")})
            EXPECT_TRUE(QFileInfo(kStaging + QLatin1Char('/') + executable).permission(QFile::ExeOwner))
                << qPrintable(executable);
        EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));
    }
}

TEST_F(EngineCopy, AMissingRestFolderWritesItsOwnFailure)
{
    layout(true, {QStringLiteral("x64/rest")});
    mark();
    std::unique_ptr<CopyStage> stage = make();
    // FileCopyError is the result when the failure has also written its state. A plain 1, as in
    // FailuresWithoutAStateOfTheirOwn, means the settings were left alone.
    EXPECT_EQ(stage->copyEngineFiles(kEngine, kStaging, true, CStageCommandExecutor::engineFileNames(true),
                                     CStageCommandExecutor::restToolFileNames(true)),
              int(FileCopyError));
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Copying arorest files to staging directory failed")), 1);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("arorest files could not be copied to staging directory; Staging Failed")), 1);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("StageFailed"));
    EXPECT_EQ(settings("MessageID"), QStringLiteral("FileCopyError"));
    // The catalogue is still copied after it.
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/RUKRegistryEN.json")));
}

TEST_F(EngineCopy, AMissingChannelDriverFolderWritesItsOwnFailure)
{
    layout(true, {QStringLiteral("x64/paskdriver")});
    mark();
    // Goes through both copy steps, so the test holds whichever of them reports the driver folder.
    EXPECT_EQ(copyAll(true), int(FileCopyError));
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Copying pask driver files to staging directory failed")), 1);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("pask drivers could not be copied to staging directory; Staging Failed")), 1);
    EXPECT_EQ(settings("MessageID"), QStringLiteral("FileCopyError"));
}

TEST_F(EngineCopy, FailuresWithoutAStateOfTheirOwn)
{
    // An engine file already there: the copy never overwrites.
    layout(true);
    // Only this one file is in the way, and that is enough to fail the engine copy with 1.
    ASSERT_TRUE(vektest::writeFile(kStaging + QStringLiteral("/kivoncfg"), "left over"));
    std::unique_ptr<CopyStage> stage = make();
    EXPECT_EQ(stage->copyEngineFiles(kEngine, kStaging, true, CStageCommandExecutor::engineFileNames(true),
                                     CStageCommandExecutor::restToolFileNames(true)),
              1);
    // RequestStatus is not reset between the four cases, so a state written by any of them would
    // still show at the next check.
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));

    // No x64 folder.
    layout(false, {QStringLiteral("x64")});
    // Without this, the kivoncfg left from the case above would fail the copy by itself and the
    // missing x64 folder would prove nothing.
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
    EXPECT_EQ(make()->copyEngineFiles(kEngine, kStaging, false, CStageCommandExecutor::engineFileNames(false),
                                      CStageCommandExecutor::restToolFileNames(false)),
              1);

    // The catalogue already there (the preparation's copy) and no signature
    // folder: no failure, the copy kept, still 0.
    layout(false, {QStringLiteral("assets/signature")});
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
    // The text differs from what layout() writes, so the read below shows which of the two files
    // survived.
    ASSERT_TRUE(vektest::writeFile(kStaging + QStringLiteral("/RUKRegistryEN.json"), "the caller's copy"));
    mark();
    EXPECT_EQ(make()->copyEngineFiles(kEngine, kStaging, false, CStageCommandExecutor::engineFileNames(false),
                                      CStageCommandExecutor::restToolFileNames(false)),
              0);
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Copying Ruk message catalogue to staging directory failed")), 0);
    EXPECT_EQ(vektest::readFile(kStaging + QStringLiteral("/RUKRegistryEN.json")), QByteArray("the caller's copy"));
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));

    // A bundle without a catalogue: logged, still 0.
    layout(false, {QStringLiteral("assets/RUKRegistryEN.json")});
    // The catalogue kept in the case above has to go, or the copy would find one in place and the
    // missing source would not matter.
    QDir(kStaging).removeRecursively();
    QDir().mkpath(kStaging);
    mark();
    EXPECT_EQ(make()->copyEngineFiles(kEngine, kStaging, false, CStageCommandExecutor::engineFileNames(false),
                                      CStageCommandExecutor::restToolFileNames(false)),
              0);
    EXPECT_EQ(lines(LOG_ERROR, QStringLiteral("Copying Ruk message catalogue to staging directory failed")), 1);
    EXPECT_EQ(settings("RequestStatus"), QStringLiteral("Staging"));
}

TEST_F(EngineCopy, TheSpaceCheckAsksTwiceTheEngineAndAReserve)
{
    // An empty tmpfs of 244,141 pages: 1,000,001,536 bytes free, which is
    // 2 × 768 + 1,000,000,000.
    const QString parent = QStringLiteral("/var/tmp/space");
    QDir().mkpath(parent);
    // Mounting needs root rights. The engine folder lies outside this mount, so writing engine
    // files never changes the free space being measured.
    ASSERT_EQ(::mount("tmpfs", "/var/tmp/space", "tmpfs", MS_NOSUID | MS_NODEV, "size=1000001536,mode=0755"), 0);
    QDir(QStringLiteral("/tmp/enginecopy")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(kEngine + QStringLiteral("/x64")));
    // The listed files come to 500 + 268 = 768 bytes. The 5000 bytes of component.rpm are not in
    // the names and must not count; they would raise the requirement by 10,000.
    ASSERT_TRUE(vektest::writeFile(kEngine + QStringLiteral("/kivoncfg"), QByteArray(500, 'k')));
    ASSERT_TRUE(vektest::writeFile(kEngine + QStringLiteral("/x64/ruk_bin_x64"), QByteArray(268, 'r')));
    ASSERT_TRUE(vektest::writeFile(kEngine + QStringLiteral("/component.rpm"), QByteArray(5000, 'c')));
    // An arbitrary start value that shows whether the check wrote to it.
    quint64 required = 7;
    const QStringList names = CStageCommandExecutor::engineFileNames(true) + CStageCommandExecutor::remainingEngineFileNames();
    std::unique_ptr<CopyStage> stage = make();
    // Here 1 means enough space and 0 too little, unlike the copy calls, where 0 is success. Free
    // space exactly equal to the requirement passes, and required is left untouched.
    EXPECT_EQ(stage->checkEngineDiskSpace(kEngine, names, parent, required), 1);
    EXPECT_EQ(required, 7u);
    // One byte more gives 769, so 2 × 769 + 1,000,000,000 = 1,000,001,538, two bytes above what is
    // free. The check now fails and reports that figure through required.
    ASSERT_TRUE(vektest::writeFile(kEngine + QStringLiteral("/x64/ruk_bin_x64"), QByteArray(269, 'r')));
    mark();
    EXPECT_EQ(stage->checkEngineDiskSpace(kEngine, names, parent, required), 0);
    EXPECT_EQ(required, 1000001538u);
    EXPECT_EQ(lines(LOG_INFO, QStringLiteral("Available disk space is less than required space to copy Ruk")), 1);
    ::umount2("/var/tmp/space", MNT_DETACH);
    // A place whose free space cannot be read passes.
    EXPECT_EQ(stage->checkEngineDiskSpace(kEngine, names, QStringLiteral("/nonexistent/stage"), required), 1);
}

} // namespace
