// The component side of a stage run over hand-made bundle folders: which
// packages the pattern copy brings (install set, self-discovery list, the
// full copy), its outcomes (nothing to stage, too little room, a leftover
// package, the staging budget), the install-set copy one component at a time
// with the agent's own package, and the removal of inapplicable components.
// The state writer is a recorder; the metadata interface is the real one over
// the controller simulator.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include "../namespaces/metadatafixture.h"
#include "commands/commandexecutor.h"
#include "global/constants.h"
#include "staging/stagecomponents.h"
#include "staging/staginglayout.h"
#include "records/stagingdirectorypolicy.h"
#include "stagingtesthelpers.h"

namespace {

// An absolute path on the host, not one inside the scratch folder. The fixture deletes it before
// and after each test, so two runs at the same time on one machine would remove each other's
// files.
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");

// An executor that keeps what it shows.
class ShowingExecutor : public CCommandExecutor
{
public:
    explicit ShowingExecutor(CVEKMetadataInterface *metadata) : CCommandExecutor(false, true, metadata) {}
    int execute() override { return 0; }
    bool isCommandAllowed() override { return true; }
    // Records before passing the call on, so the base class still handles the message as usual.
    // The text is kept simplified, which turns "Gone  One" with two blanks into "Gone One";
    // expected texts in the tables must be written with single blanks. Errors carry the prefix
    // "E:", so a row can tell a failure from an announcement.
    void displayMessage(const QString &message, bool simplify, bool newline, int severity, int auditCode) override
    {
        // Both values go into one arg() call, which replaces the markers in a single pass; a
        // message that itself contains "%1" is therefore kept as it is.
        shown << QStringLiteral("%1%2").arg(severity == SeverityError ? QStringLiteral("E:") : QString(),
                                           message.simplified());
        CCommandExecutor::displayMessage(message, simplify, newline, severity, auditCode);
    }
    QStringList shown;
};

// One call of the state writer, in the order of its parameters. The writer's last string is not
// kept, so no test can check it.
struct Written
{
    QString state;
    QString message;
    int id;
    bool skip;
    int additional;
    QStringList args;
};

// The stage timer on a clock of its own.
qint64 g_now = 0;
// Time moves only when a test changes g_now, which makes the budget limits exact to the
// millisecond: a start at 10,000,000 and a step of 7,200,001 give just that elapsed time, however
// slow the machine is.
qint64 fixedNow()
{
    return g_now;
}

// A null file name leaves the property out of the record altogether, while an empty but non-null
// one would be stored. The name is left out in both cases, which gives the nameless components of
// the tables.
HSharedPtr component(const QString &fileName, const QString &name = QString())
{
    HSharedPtr record(new CHIntent());
    if (!fileName.isNull())
        record->setString(QStringLiteral("filename"), fileName);
    if (!name.isEmpty())
        record->setString(QStringLiteral("name"), name);
    return record;
}

QStringList fileNames(const HIntentList &list)
{
    QStringList names;
    bool ok = false;
    for (const HSharedPtr &r : list)
        names << r->getString(QStringLiteral("filename"), &ok);
    return names;
}

// CGlobal::sleepMs recorded, not slept.
struct Waits
{
    // The record is cleared before the recorder is installed, so each object starts from no
    // pauses. It has to stay alive across the call under test, because its destructor takes the
    // recorder out again.
    Waits()
    {
        stagingtest::g_waits.clear();
        CGlobal::setSleepFunction(&stagingtest::recordWait);
    }
    ~Waits() { CGlobal::setSleepFunction(nullptr); }
};

bool g_freeSpaceKnown = true;
quint64 g_freeSpace = 0;
// The byte count is filled in even when the query reports failure. With 0 bytes and a failed query
// a stage must still pass, which shows that the result of the query counts and not the number.
bool fakeFreeSpace(const QString &, quint64 &bytes)
{
    bytes = g_freeSpace;
    return g_freeSpaceKnown;
}

class StageComponentsTest : public metadatatest::MetadataTest
{
public:
    // A failed ASSERT inside a called function returns only from that function, so the failure has
    // to be asked for after each step; otherwise the set-up would go on with a metadata object
    // that may not exist.
    void SetUp() override
    {
        MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        registerAgent();
        if (HasFailure())
            return;
        // The engine folder inside an image; what lies beside the image is
        // the host's.
        image = scratch.file(QStringLiteral("image"));
        engine = image + QStringLiteral("/packages");
        QDir().mkpath(engine);
        // Clears what an aborted earlier run may have left, since a leftover package makes a copy
        // fail.
        QDir(kStaging).removeRecursively();
        // The delay is a static shared by the whole test program. It is saved here for TearDown
        // and set to 0 so that repeated copy attempts cost no time.
        m_savedRetryDelay = CGlobal::s_copyRetryDelayMs;
        CGlobal::s_copyRetryDelayMs = 0;
        // The clock has to be replaced before start(), because the starting point must come from
        // g_now; a start on another clock would make the later differences meaningless.
        CGlobal::s_stageTimer.m_clock = &fixedNow;
        g_now = 10000000;
        CGlobal::s_stageTimer.start();
        g_freeSpaceKnown = true;
        // One tebibyte, far above what the bundles need, so the space check passes unless a test
        // lowers the value.
        g_freeSpace = quint64(1) << 40;
        CStageComponents::s_freeSpaceQuery = &fakeFreeSpace;
        CGlobal::resetOwnBuildCheck();
        executor = std::make_unique<ShowingExecutor>(m_metadata.get());
        // Both callbacks reach the fixture through its pointer and read it when they are called,
        // so a change to installSet or settingsReadFails after SetUp still takes effect. The
        // writer returns the id it was given, and the settings reader answers 0 for success and 1
        // for failure.
        stager = std::make_unique<CStageComponents>(
            *executor,
            [this](const QString &state, const QString &message, int id, bool skip, int additional,
                   const QStringList &args, const QString &) {
                written.push_back({state, message, id, skip, additional, args});
                return id;
            },
            [this](CKIVToolsSettingsNS &settings) {
                if (settingsReadFails)
                    return 1;
                settings.setHIntentList(QStringLiteral("InstallSet"), installSet);
                return 0;
            });
        // Sets the boundary for links in the bundle: they may lead anywhere inside the image, even
        // outside the packages folder, but not to the host beside it.
        stager->setTreeRoot(image);
        // The log text keeps growing, so the current length is remembered and logged() counts only
        // what comes after it. Tables move this mark forward for each row.
        m_logStart = globaltest::logText().size();
    }
    // The stager was built on a reference to the executor, and the executor on a raw pointer to
    // the metadata object, so they are released in that order and before the base class tears
    // down. The statics are put back for the tests that follow.
    void TearDown() override
    {
        stager.reset();
        executor.reset();
        CGlobal::s_copyRetryDelayMs = m_savedRetryDelay;
        CGlobal::s_stageTimer.m_clock = nullptr;
        CGlobal::s_stageTimer.invalidate();
        CStageComponents::s_freeSpaceQuery = &CGlobal::getFreeDiskSpace;
        CGlobal::resetOwnBuildCheck();
        QDir(kStaging).removeRecursively();
        MetadataTest::TearDown();
    }

    // The ASSERT leaves only this helper, not the calling test. An existing file at the same path
    // is written again, which lets rows call it repeatedly on the same bundle.
    void put(const QString &relative, const QByteArray &content = "x")
    {
        const QString path = engine + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(vektest::writeFile(path, content));
    }
    // The bundle of most cases: two packages with their signatures and
    // configuration folders, an older engine's ".rared" package, the bundle
    // XML and a file that is no package.
    void commonBundle()
    {
        put(QStringLiteral("comp1.rpm"));
        put(QStringLiteral("comp1.compsig"));
        put(QStringLiteral("comp1_conf/sub/setting.ini"));
        // The package name is in mixed case and its signature in lower case, so the pattern
        // "comp2.rpm" finds it only if matching ignores case.
        put(QStringLiteral("Comp2.RPM"));
        put(QStringLiteral("comp2.compsig"));
        put(QStringLiteral("other_conf/a.txt"));
        put(QStringLiteral("bp0001.xml"));
        put(QStringLiteral("readme.txt"));
    }
    // Hidden entries are included, so the marker .vekstaging shows up and callers take it out
    // before comparing. The sort is by character code: capitals come first, as in "Comp2.RPM"
    // before "bp0001.xml", and expected lists must follow that order. A folder that does not exist
    // gives an empty list.
    QStringList staged(const QString &sub = QString()) const
    {
        return QDir(kStaging + sub).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    int logged(int level, const QString &text) const
    {
        return globaltest::countLogRecords(globaltest::logText().mid(m_logStart), level, text);
    }
    // Replaces the whole set. A null entry becomes a record without the InstallComponent property,
    // while an empty string would be stored as a value.
    void setInstallSet(const QStringList &components)
    {
        installSet.clear();
        for (const QString &c : components) {
            HSharedPtr r(new CHIntent());
            if (!c.isNull())
                r->setString(QStringLiteral("InstallComponent"), c);
            installSet << r;
        }
    }

    globaltest::ScratchDir scratch;
    QString image;
    QString engine;
    std::unique_ptr<ShowingExecutor> executor;
    std::unique_ptr<CStageComponents> stager;
    std::vector<Written> written;
    HIntentList installSet;
    bool settingsReadFails = false;
    int m_savedRetryDelay = 0;
    int m_logStart = 0;
};

// ---- the pattern copy before the inventory ----

TEST_F(StageComponentsTest, SelectionByEachSourceOfPatterns)
{
    struct Row
    {
        const char *name;
        bool directDeploy;
        QStringList installSet;
        QStringList selfDiscovery;
        bool newEngine;
        QStringList staged; // the staging directory afterwards (top level)
        int installSetLines; // "There are 3 components in the install set."
    };
    // Both configuration folders are expected in each row, also other_conf, which belongs to no
    // package in the bundle: the patterns select packages, not these folders.
    const QStringList confs = {QStringLiteral("comp1_conf"), QStringLiteral("other_conf")};
    // The install set has three entries that come down to one package: the same name in two cases
    // and a pattern without a match. The log and the applicable list still count 3, one file is
    // staged, and the repeated name does not fail as an already staged package. Signatures come
    // only with an install set and the new engine; the full copy leaves them behind even with the
    // new engine.
    const std::vector<Row> rows = {
        {"full copy, older engine", false, {}, {}, false,
         QStringList{"Comp2.RPM", "bp0001.xml", "comp1.rpm"} + confs, 0},
        {"full copy, new engine", false, {}, {}, true, QStringList{"Comp2.RPM", "bp0001.xml", "comp1.rpm"} + confs, 0},
        {"self-discovery list as patterns", false, {}, {"comp2.rpm"}, false,
         QStringList{"Comp2.RPM", "bp0001.xml"} + confs, 0},
        {"install set, older engine: no signatures", true, {"comp1.rpm", "COMP1.RPM", "x*.rpm"}, {}, false,
         QStringList{"bp0001.xml", "comp1.rpm"} + confs, 1},
        {"install set, new engine: signatures", true, {"comp1.rpm", "COMP1.RPM", "x*.rpm"}, {}, true,
         QStringList{"bp0001.xml", "comp1.compsig", "comp1.rpm"} + confs, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the packages of the previous row would count as already staged and fail the
        // copy. The bundle itself can stay, as commonBundle() writes the same files again.
        QDir(kStaging).removeRecursively();
        commonBundle();
        setInstallSet(row.installSet);
        written.clear();
        m_logStart = globaltest::logText().size();
        HIntentList applicable;
        bool activated = false;
        EXPECT_EQ(stager->stageComponents(engine, kStaging, applicable, row.selfDiscovery, row.directDeploy,
                                          row.newEngine, activated),
                  34);
        EXPECT_FALSE(activated);
        EXPECT_TRUE(written.empty());
        QStringList got = staged();
        got.removeAll(QStringLiteral(".vekstaging"));
        EXPECT_EQ(got, row.staged);
        EXPECT_EQ(staged(QStringLiteral("/comp1_conf/sub")), QStringList{"setting.ini"});
        EXPECT_EQ(logged(LOG_INFO, QStringLiteral("There are 3 components in the install set.")),
                  row.installSetLines);
        // The list is handed back only in a direct deploy, with one record per install-set entry,
        // so the duplicate and the pattern without a match are both in it.
        EXPECT_EQ(applicable.size(), row.directDeploy ? 3 : 0);
        EXPECT_EQ(logged(LOG_INFO, QStringLiteral("swpackages directory not present in staging directory...creating it")), 1);
        // The clock stands still from the start in SetUp, so the elapsed time is exactly 0.
        EXPECT_EQ(logged(LOG_INFO, QStringLiteral("Elapsed time = 0")), 1);
    }
    // The folder the copy made is the agent's own: marked and private.
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/.vekstaging")));
    // The mask is hexadecimal because Qt gives each class of user its own hex digit: 0x0070 covers
    // the group and 0x0007 everyone else. A result of 0 means that neither has any right to the
    // folder.
    EXPECT_EQ(QFileInfo(kStaging).permissions() & 0x0077, 0);
}

TEST_F(StageComponentsTest, OutcomesOfThePatternCopy)
{
    struct Row
    {
        const char *name;
        // Receives the fixture as a StageComponentsTest reference. The members it touches have to
        // be public, since the class made by TEST_F could not reach protected ones through a
        // reference to its base.
        std::function<void(StageComponentsTest &)> arrange;
        bool directDeploy;
        int result;
        // An empty state means that the writer must not be called at all, and the remaining
        // expectations about the written record are then skipped.
        const char *state;
        // Empty on a failed row stands for the common "could not be copied" text; the result 38 is
        // compared with the disk space text instead.
        const char *message;
        QStringList args;
        bool activated;
    };
    const QString noSpace = QStringLiteral("Insufficient available disk space to copy the components; Staging Failed");
    const QString notCopied =
        QStringLiteral("Components could not be copied to staging directory/swpackages; Staging Failed");
    const std::vector<Row> rows = {
        {"a bundle without components",
         [](StageComponentsTest &t) { t.put(QStringLiteral("bp0001.xml")); }, false, 34, "Activated",
         "Moving the firmware Install state to activated as the server is up-to-date", {}, true},
        {"free space exactly twice the packages",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"), QByteArray(1000, 'a'));
             t.put(QStringLiteral("b.rpm"), QByteArray(500, 'b'));
             // The packages add up to 1000 + 500 = 1500 bytes and the check asks for twice that,
             // so 3000 is just enough.
             g_freeSpace = 3000;
         },
         false, 34, "", "", {}, false},
        {"one byte less",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"), QByteArray(1000, 'a'));
             t.put(QStringLiteral("b.rpm"), QByteArray(500, 'b'));
             // One byte below the 3000 needed. The writer then gets the staging folder and the
             // needed amount as arguments, not the amount that is free.
             g_freeSpace = 2999;
         },
         false, 38, "StageFailed", "", {kStaging, QStringLiteral("3000")}, false},
        {"free space unknown",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"));
             g_freeSpace = 0;
             g_freeSpaceKnown = false;
         },
         false, 34, "", "", {}, false},
        {"a package already staged",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"));
             // The folder must be prepared first so that the leftover lies in a proper staging
             // directory and the refusal to overwrite is the only cause of the failure.
             CStagingDirectoryPolicy::prepareDirectory(kStaging);
             vektest::writeFile(kStaging + QStringLiteral("/a.rpm"), "old");
         },
         false, 45, "StageFailed", "", {}, false},
        {"a package already staged, the budget spent at exactly 7,200,000 ms",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"));
             CStagingDirectoryPolicy::prepareDirectory(kStaging);
             vektest::writeFile(kStaging + QStringLiteral("/a.rpm"), "old");
             // The limit is inclusive: at exactly 7,200,000 ms the failed copy is still reported
             // as a copy failure, and one millisecond more turns the same failure into a timeout.
             g_now += 7200000;
         },
         false, 45, "StageFailed", "", {}, false},
        {"a package already staged after the budget",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"));
             CStagingDirectoryPolicy::prepareDirectory(kStaging);
             vektest::writeFile(kStaging + QStringLiteral("/a.rpm"), "old");
             // Only one package is in the bundle, yet the result is 55: a failed copy looks at the
             // budget too, apart from the check at the tenth file, and the timeout takes the place
             // of the copy error.
             g_now += 7200001;
         },
         false, 55, "StageFailed", "Components could not be copied in the alloted time for staging", {}, false},
        {"nine packages after the budget: fewer than ten files are never timed",
         [](StageComponentsTest &t) {
             for (int i = 0; i < 9; ++i)
                 t.put(QStringLiteral("p%1.rpm").arg(i));
             g_now += 7200001;
         },
         false, 34, "", "", {}, false},
        {"twelve packages after the budget stop at the tenth",
         [](StageComponentsTest &t) {
             for (int i = 10; i < 22; ++i)
                 t.put(QStringLiteral("p%1.rpm").arg(i));
             g_now += 7200001;
         },
         false, 55, "StageFailed", "Components could not be copied in the alloted time for staging", {}, false},
        // The bundle is outside input: what is not a regular file of its
        // own fails the copy, counted for nothing in the space check.
        {"a package that is a link to /dev/zero",
         [](StageComponentsTest &t) {
             // Reading /dev/zero never ends, so a copy that followed the link would go on until
             // the disk is full. The regular package beside it shows that one bad entry is enough
             // to fail the stage.
             t.put(QStringLiteral("a.rpm"));
             QFile::link(QStringLiteral("/dev/zero"), t.engine + QStringLiteral("/zero.rpm"));
         },
         false, 45, "StageFailed", "", {}, false},
        {"a FIFO among the packages",
         [](StageComponentsTest &t) {
             // Opening a FIFO for reading waits for a writer, and none comes here; a copy that
             // opened it would hang the test instead of failing it.
             t.put(QStringLiteral("a.rpm"));
             ::mkfifo(QFile::encodeName(t.engine + QStringLiteral("/pipe.rpm")).constData(), 0644);
         },
         false, 45, "StageFailed", "", {}, false},
        {"a package that is a link out of the bundle, counted for nothing",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"), QByteArray(1000, 'a'));
             vektest::writeFile(t.scratch.file(QStringLiteral("host.bin")), QByteArray(5000, 'h'));
             QFile::link(t.scratch.file(QStringLiteral("host.bin")), t.engine + QStringLiteral("/host.rpm"));
             // Just enough for a.rpm alone, 2 x 1000. If the 5000 bytes behind the link were
             // counted, 12000 would be needed and the result would be 38; 45 shows that the space
             // check passed and the copy refused the link.
             g_freeSpace = 2000;
         },
         false, 45, "StageFailed", "", {}, false},
        {"a package that is a link to another inside the bundle",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"));
             QFile::link(QStringLiteral("a.rpm"), t.engine + QStringLiteral("/b.rpm"));
         },
         false, 34, "", "", {}, false},
        {"a bundle XML that is a link to the one at the image's top",
         [](StageComponentsTest &t) {
             t.put(QStringLiteral("a.rpm"));
             vektest::writeFile(t.image + QStringLiteral("/bp0001.xml"), "<bundle/>");
             // A relative target is resolved from the folder of the link, so it leads out of the
             // packages folder but stays below the tree root set in SetUp, and the copy accepts
             // it.
             QFile::link(QStringLiteral("../bp0001.xml"), t.engine + QStringLiteral("/bp0001.xml"));
         },
         false, 34, "", "", {}, false},
        {"the install set cannot be read",
         [](StageComponentsTest &t) {
             t.commonBundle();
             t.settingsReadFails = true;
         },
         true, 45, "StageFailed", "", {}, false},
        // A named package the bundle lacks fails the stage (a pattern that
        // matches nothing names none).
        {"the install set names only packages the bundle lacks",
         [](StageComponentsTest &t) {
             t.commonBundle();
             // The pattern "x*.rpm" alone is harmless, as the selection table shows with the same
             // pattern; the failure comes from "gone.rpm", a plain name that must be found.
             t.setInstallSet({QStringLiteral("gone.rpm"), QStringLiteral("x*.rpm")});
         },
         true, 45, "StageFailed", "", {}, false},
        {"the install set names a present and a missing package",
         [](StageComponentsTest &t) {
             t.commonBundle();
             t.setInstallSet({QStringLiteral("comp1.rpm"), QStringLiteral("gone.rpm")});
         },
         true, 45, "StageFailed", "", {}, false},
        {"an empty install set stages no package",
         [](StageComponentsTest &t) { t.commonBundle(); }, true, 34, "", "", {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The bundle is emptied as well, because each row brings its own files and packages of an
        // earlier row would change the sizes and the file counts.
        QDir(engine).removeRecursively();
        QDir().mkpath(engine);
        QDir(kStaging).removeRecursively();
        // The order matters: the clock goes back first, the timer starts from it, and only then
        // may arrange() move g_now forward. Starting the timer after arrange() would swallow the
        // step, and the budget rows would see an elapsed time of 0.
        g_now = 10000000;
        CGlobal::s_stageTimer.start();
        g_freeSpace = quint64(1) << 40;
        g_freeSpaceKnown = true;
        settingsReadFails = false;
        installSet.clear();
        written.clear();
        row.arrange(*this);
        HIntentList applicable;
        bool activated = false;
        EXPECT_EQ(stager->stageComponents(engine, kStaging, applicable, {}, row.directDeploy, false, activated),
                  row.result);
        EXPECT_EQ(activated, row.activated);
        if (*row.state == '\0') {
            EXPECT_TRUE(written.empty());
            continue;
        }
        // An ASSERT and not an EXPECT, since front() on an empty vector is undefined behaviour.
        ASSERT_EQ(written.size(), 1u);
        const Written &w = written.front();
        EXPECT_EQ(w.state, QLatin1String(row.state));
        // The id given to the writer and the return value are the same number, for the up-to-date
        // bundle as well as for the failures.
        EXPECT_EQ(w.id, row.result);
        if (row.result == 38) {
            EXPECT_EQ(w.message, noSpace);
            EXPECT_EQ(w.additional, 39);
            EXPECT_EQ(w.args, row.args);
        } else {
            EXPECT_EQ(w.additional, 112);
            EXPECT_EQ(w.message, *row.message ? QString::fromLatin1(row.message) : notCopied);
        }
        // The skip flag is set only with the move to "Activated"; a failed stage is written
        // without it.
        EXPECT_EQ(w.skip, row.activated);
    }
}

TEST_F(StageComponentsTest, NothingToStageTouchesNeitherFolderNorSpace)
{
    put(QStringLiteral("bp0001.xml"));
    // With no free space a space check would end in 38. The result 34, the absent staging folder
    // and the absent elapsed time together show that the call returns before any of the copy
    // steps.
    g_freeSpace = 0;
    HIntentList applicable;
    bool activated = false;
    EXPECT_EQ(stager->stageComponents(engine, kStaging, applicable, {}, false, true, activated), 34);
    EXPECT_FALSE(QFileInfo::exists(kStaging));
    EXPECT_EQ(logged(LOG_INFO, QStringLiteral("There are no components in the provided Zab")), 1);
    EXPECT_EQ(logged(LOG_INFO, QStringLiteral("Elapsed time")), 0);
}

// The name "a.rpm" becomes a pattern that takes both "a.compsig" and "a-extra.compsig", so a
// signature needs only to begin with the package's base name. "B.RPM" stays as it is and therefore
// brings the package itself, while "B.RPM.compsig" is left behind.
TEST_F(StageComponentsTest, SignatureCopyPatterns)
{
    put(QStringLiteral("a.rpm"));
    put(QStringLiteral("a.compsig"));
    put(QStringLiteral("a-extra.compsig"));
    put(QStringLiteral("B.RPM"));
    put(QStringLiteral("B.RPM.compsig"));
    CStagingDirectoryPolicy::prepareDirectory(kStaging);
    // ".rpm" is replaced only in that case: "B.RPM" names itself.
    EXPECT_TRUE(stager->copyCompsigFiles(engine, kStaging, {QStringLiteral("a.rpm"), QStringLiteral("B.RPM")}));
    QStringList got = staged();
    got.removeAll(QStringLiteral(".vekstaging"));
    EXPECT_EQ(got, (QStringList{"B.RPM", "a-extra.compsig", "a.compsig"}));

    // Finding no signature is a success with a log line, not an error.
    EXPECT_TRUE(stager->copyCompsigFiles(engine, kStaging, {QStringLiteral("none.rpm")}));
    EXPECT_EQ(logged(LOG_INFO, QStringLiteral("No components have compsig files")), 1);
    // A package already staged is not copied over: the copy fails.
    EXPECT_FALSE(stager->copyCompsigFiles(engine, kStaging, {QStringLiteral("B.RPM")}));
}

// ---- the install-set copy after the inventory ----

TEST_F(StageComponentsTest, InstallSetCopyTable)
{
    struct Row
    {
        const char *name;
        HIntentList list;
        // Compared without regard to case or surrounding blanks: " VEK-3.1.0-1.linux.x86_64.RPM "
        // must match the lower-case entry in the list. An empty name matches no component.
        QString ownName;
        // Decides how the own package is treated. When false it is copied without a message,
        // without its signature and without its name in the published list; when true it goes
        // through like any other component.
        bool selfUpdate;
        int result;
        QStringList shown;
        QStringList staged; // top level afterwards, without the marker
        // The names are published only after the whole list has succeeded. In the row with a
        // missing second package comp1.rpm is already staged, and still nothing is published.
        QString granular;   // the names published, empty for none
    };
    const std::vector<Row> rows = {
        {"an empty list", {}, QString(), false, 0, {}, {"bp0001.xml"}, QString()},
        {"named and nameless components with their companions",
         {component("comp1.rpm", "Comp One"), component("comp2.rpm")},
         QString(), false, 0,
         {"Staging comp1.rpm : Comp One", "Staging comp2.rpm"},
         {"bp0001.xml", "comp1.compsig", "comp1.rpm", "comp1_conf", "comp2.rpm"},
         "comp1.rpm,comp2.rpm"},
        {"the own package without the self-update flag is copied, not announced",
         {component("vek-3.1.0-1.linux.x86_64.rpm", "Vektools"), component("comp2.rpm")},
         QStringLiteral(" VEK-3.1.0-1.linux.x86_64.RPM "), false, 0,
         {"Staging comp2.rpm"},
         {"bp0001.xml", "comp2.rpm", "vek-3.1.0-1.linux.x86_64.rpm"},
         "comp2.rpm"},
        {"the own package with the self-update flag is staged",
         {component("vek-3.1.0-1.linux.x86_64.rpm", "Vektools")},
         QStringLiteral("vek-3.1.0-1.linux.x86_64.rpm"), true, 0,
         {"Staging vek-3.1.0-1.linux.x86_64.rpm : Vektools"},
         {"bp0001.xml", "vek-3.1.0-1.linux.x86_64.compsig", "vek-3.1.0-1.linux.x86_64.rpm"},
         "vek-3.1.0-1.linux.x86_64.rpm"},
        {".rpm twice loses both in the folder name",
         {component("x.rpm.RPM")}, QString(), false, 0, {"Staging x.rpm.RPM"},
         {"bp0001.xml", "x.rpm.RPM", "x_conf"}, "x.rpm.RPM"},
        {"a missing package ends the loop, the bundle XML still comes",
         {component("comp1.rpm", "Comp One"), component("gone.rpm", "Gone  One"), component("comp2.rpm")},
         QString(), false, 45,
         {"Staging comp1.rpm : Comp One", "E:Staging failed gone.rpm : Gone One"},
         {"bp0001.xml", "comp1.compsig", "comp1.rpm", "comp1_conf"}, QString()},
        {"a nameless failure", {component("gone.rpm")}, QString(), false, 45, {"E:Staging failed gone.rpm"},
         {"bp0001.xml"}, QString()},
        {"a name that leaves the folder is a failed copy",
         {component("../evil.rpm", "Evil")}, QString(), false, 45, {"E:Staging failed ../evil.rpm : Evil"},
         {"bp0001.xml"}, QString()},
        {"a package that is a link to /dev/zero is a failed copy",
         {component("zero.rpm", "Zero")}, QString(), false, 45, {"E:Staging failed zero.rpm : Zero"},
         {"bp0001.xml"}, QString()},
        // Links are followed anywhere inside the image, never out of it.
        {"a package linked elsewhere in the image is copied", {component("shared.rpm")}, QString(), false, 0,
         {"Staging shared.rpm"}, {"bp0001.xml", "shared.rpm"}, "shared.rpm"},
        {"a configuration folder linked out of the image stays behind", {component("y.rpm")}, QString(), false, 0,
         {"Staging y.rpm"}, {"bp0001.xml", "y.rpm"}, "y.rpm"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(engine).removeRecursively();
        QDir().mkpath(engine);
        QDir(kStaging).removeRecursively();
        CStagingDirectoryPolicy::prepareDirectory(kStaging);
        // The links and odd files are present for each row, although few rows name them: what the
        // list does not name must not be touched, so they also guard the ordinary rows.
        QFile::link(QStringLiteral("/dev/zero"), engine + QStringLiteral("/zero.rpm"));
        put(QStringLiteral("comp1.rpm"));
        put(QStringLiteral("comp1.compsig"));
        put(QStringLiteral("comp1_conf/sub/a.ini"));
        put(QStringLiteral("comp2.rpm"));
        put(QStringLiteral("vek-3.1.0-1.linux.x86_64.rpm"));
        put(QStringLiteral("vek-3.1.0-1.linux.x86_64.compsig"));
        put(QStringLiteral("x.rpm.RPM"));
        put(QStringLiteral("x_conf/b.ini"));
        put(QStringLiteral("BP0000.txt"));
        // Two bundle XML files with different contents, and a BP0000.txt that sorts before both.
        // Exactly bp0001.xml must arrive: the first XML by name, not the text file and not a
        // second XML.
        put(QStringLiteral("bp0001.xml"), "first");
        put(QStringLiteral("bp0002.xml"), "second");
        vektest::writeFile(scratch.file(QStringLiteral("evil.rpm")), "outside");
        vektest::writeFile(image + QStringLiteral("/common/shared.rpm"), "shared");
        QFile::link(QStringLiteral("../common/shared.rpm"), engine + QStringLiteral("/shared.rpm"));
        put(QStringLiteral("y.rpm"));
        vektest::writeFile(scratch.file(QStringLiteral("hostconf/host.ini")), "host");
        // The target lies beside the image, outside the tree root. Unlike a package with such a
        // link, the folder is left out quietly and y.rpm is still staged with result 0.
        QFile::link(scratch.file(QStringLiteral("hostconf")), engine + QStringLiteral("/y_conf"));
        executor->shown.clear();
        m_logStart = globaltest::logText().size();
        // Made anew for each row, so the pauses checked below belong to this row alone.
        Waits waits;
        // Working copies, because the method takes these by reference and may change them, while
        // the table is constant.
        HIntentList list = row.list;
        bool selfUpdate = row.selfUpdate;
        bool found = true;
        EXPECT_EQ(stager->stageInstallSetComponents(list, kStaging, engine, row.ownName, selfUpdate, found),
                  row.result);
        EXPECT_EQ(executor->shown, row.shown);
        QStringList got = staged();
        got.removeAll(QStringLiteral(".vekstaging"));
        EXPECT_EQ(got, row.staged);
        EXPECT_EQ(vektest::readFile(kStaging + QStringLiteral("/bp0001.xml")), QByteArray("first"));
        // Exactly one pause of 10,000 ms is expected in each row, also for the empty list and
        // after a failed component.
        EXPECT_EQ(stagingtest::g_waits, QList<long>{10000});
        // With no names expected, the text searched for is the bare prefix, so a count of 0 means
        // that nothing was published at all.
        EXPECT_EQ(logged(LOG_INFO, QStringLiteral("Granular status Args are : ") + row.granular),
                  row.granular.isEmpty() ? 0 : 1);
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/evil.rpm")));
    }
}

TEST_F(StageComponentsTest, InstallSetCopyEdges)
{
    put(QStringLiteral("comp1.rpm"), QByteArray(100, 'a'));
    put(QStringLiteral("bp0001.xml"), "new");
    CStagingDirectoryPolicy::prepareDirectory(kStaging);
    // The bundle XML replaces an old one.
    vektest::writeFile(kStaging + QStringLiteral("/bp0001.xml"), "old");
    // A leftover package: three tries, then the failure; the nameless text is
    // also logged whole at ERROR.
    vektest::writeFile(kStaging + QStringLiteral("/comp1.rpm"), "old");
    Waits waits;
    HIntentList list{component("comp1.rpm")};
    bool selfUpdate = false, found = true;
    EXPECT_EQ(stager->stageInstallSetComponents(list, kStaging, engine, QString(), selfUpdate, found), 45);
    EXPECT_EQ(logged(LOG_ERROR, QStringLiteral("Staging failed comp1.rpm\n")), 2);
    // The bundle XML replaces its old copy even though the package failed, whereas a staged
    // package is never copied over.
    EXPECT_EQ(vektest::readFile(kStaging + QStringLiteral("/bp0001.xml")), QByteArray("new"));

    // Room for exactly twice the packages passes; one byte less copies
    // nothing and does not pause.
    CGlobal::removeFile(kStaging + QStringLiteral("/comp1.rpm"));
    // The recorder object lives through the whole test here, so the pause of the first call has to
    // be cleared by hand.
    stagingtest::g_waits.clear();
    // The package has 100 bytes, so 200 are needed and 199 fall short. The bundle XML is not
    // counted: with its 3 bytes the need would be 206 and the later call with 200 would fail. Too
    // little room returns 1 here, not the 45 of a failed copy.
    g_freeSpace = 199;
    EXPECT_EQ(stager->stageInstallSetComponents(list, kStaging, engine, QString(), selfUpdate, found), 1);
    EXPECT_FALSE(QFileInfo::exists(kStaging + QStringLiteral("/comp1.rpm")));
    EXPECT_TRUE(stagingtest::g_waits.isEmpty());
    g_freeSpace = 200;
    EXPECT_EQ(stager->stageInstallSetComponents(list, kStaging, engine, QString(), selfUpdate, found), 0);
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/comp1.rpm")));
}

// ---- the agent's own package ----

class OwnPackageTest : public StageComponentsTest
{
protected:
    // Gives the agent an installed version to compare with: a real package, vek 3.0.0-5, is built
    // and entered into a private rpm database. It needs rpmbuild and rpm on the machine.
    void SetUp() override
    {
        StageComponentsTest::SetUp();
        if (HasFatalFailure())
            return;
        m_savedHome = qgetenv("HOME");
        const QString home = scratch.file(QStringLiteral("home"));
        QDir().mkpath(home);
        // rpm reads its macros from the .rpmmacros file in HOME, and child processes inherit the
        // variable, so it must point to the scratch folder before the first rpm command runs.
        qputenv("HOME", home.toUtf8());
        const QString db = scratch.file(QStringLiteral("rpmdb"));
        QDir().mkpath(db);
        // The first macro sends the build results to the scratch folder, the second keeps rpm away
        // from the machine's own package database.
        vektest::writeFile(home + QStringLiteral("/.rpmmacros"),
                           QStringLiteral("%_topdir %1\n%_dbpath %2\n").arg(scratch.file("top"), db).toUtf8());
        const QString spec = scratch.file(QStringLiteral("vek.spec"));
        // The empty file list is needed: without a %files section rpmbuild writes no binary
        // package. The architecture and the version fix the path used for the installation below,
        // so they must change together.
        vektest::writeFile(spec, "Name: vek\nVersion: 3.0.0\nRelease: 5\nSummary: agent\nLicense: none\n"
                                 "BuildArch: noarch\n%description\nagent\n%files\n");
        QByteArray out, err;
        ASSERT_EQ(vektest::runProgram(QStringLiteral("rpmbuild"), {QStringLiteral("-bb"), spec}, &out, &err), 0)
            << err.constData();
        ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"), {QStringLiteral("--initdb")}, &out, &err), 0);
        // --justdb enters the package in the database without unpacking anything, and --nodeps is
        // needed because the fresh database holds nothing that could meet a dependency.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"),
                                      {QStringLiteral("-i"), QStringLiteral("--justdb"), QStringLiteral("--nodeps"),
                                       scratch.file(QStringLiteral("top/RPMS/noarch/vek-3.0.0-5.noarch.rpm"))},
                                      &out, &err),
                  0)
            << err.constData();
        CStagingDirectoryPolicy::prepareDirectory(kStaging);
    }
    void TearDown() override
    {
        qputenv("HOME", m_savedHome);
        StageComponentsTest::TearDown();
    }
    QByteArray m_savedHome;
};

// The measure is the installed 3.0.0-5, and only a strictly higher package is kept. 3.0.0-6 wins
// by its release alone, the equal 3.0.0-5 is dropped, and so is 2.9.9-1. A dropped package
// disappears from the folder and from the list, and the self-update flag is cleared in the caller
// and in the metadata.
TEST_F(OwnPackageTest, VersionsAgainstTheRunningAgent)
{
    struct Row
    {
        const char *file;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"vek-3.1.0-1.linux.x86_64.rpm", true},
        {"VEK-4.0.0-1.linux.x86_64.rpm", true},
        {"vek-3.0.0-6.linux.x86_64.rpm", true},
        {"vek-3.0.0-5.linux.x86_64.rpm", false},
        {"vek-2.9.9-1.linux.x86_64.rpm", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        CGlobal::resetOwnBuildCheck();
        const QString file = QString::fromLatin1(row.file);
        vektest::writeFile(StagingLayout::entryPath(kStaging, file), "pkg");
        // Set to true before each call, so a false afterwards can only have been written by the
        // call itself.
        ASSERT_EQ(m_metadata->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), true), 0);
        HIntentList list{component("comp1.rpm"), component(file, "Vektools")};
        bool selfUpdate = true, found = true;
        QString name; // searched for in the list
        EXPECT_EQ(stager->keepHighestVekComponent(selfUpdate, name, list, kStaging, found), row.kept);
        EXPECT_EQ(name, file); // as listed, not lowered
        EXPECT_EQ(selfUpdate, row.kept);
        EXPECT_EQ(found, row.kept);
        EXPECT_EQ(QFileInfo::exists(StagingLayout::entryPath(kStaging, file)), row.kept);
        // Only the agent's entry may go; comp1.rpm stays listed in both cases, although no such
        // file is in the staging folder.
        EXPECT_EQ(fileNames(list), row.kept ? (QStringList{"comp1.rpm", file}) : QStringList{"comp1.rpm"});
        EXPECT_EQ(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")), row.kept);
    }
}

TEST_F(OwnPackageTest, ListsWithoutAnOwnPackageAndOutsideNames)
{
    vektest::writeFile(kStaging + QStringLiteral("/comp1.rpm"), "pkg");
    // The first record has no file name at all; the search must pass over it and leave it in the
    // list.
    HIntentList list{component(QString()), component("comp1.rpm")};
    // Both flags start as true so that the false values below prove that the call cleared them.
    bool selfUpdate = true, found = true;
    QString name;
    EXPECT_FALSE(stager->keepHighestVekComponent(selfUpdate, name, list, kStaging, found));
    EXPECT_FALSE(selfUpdate);
    EXPECT_FALSE(found);
    EXPECT_TRUE(name.isEmpty());
    EXPECT_EQ(list.size(), 2);
    EXPECT_TRUE(QFileInfo::exists(kStaging + QStringLiteral("/comp1.rpm")));
    EXPECT_EQ(logged(LOG_INFO, QStringLiteral("Unable to find the higher version of vek component in the staging "
                                              "directory")),
              1);

    // A name from the controller that leaves the folder removes nothing
    // there, and still leaves the list.
    const QString victim = QStringLiteral("/opt/vek/bin/vek");
    vektest::writeFile(victim, "agent");
    list = {component("../../bin/vek")};
    selfUpdate = true;
    // The name is given this time, so the call works on it directly instead of searching the list.
    name = QStringLiteral("../../bin/vek");
    EXPECT_FALSE(stager->keepHighestVekComponent(selfUpdate, name, list, kStaging, found));
    EXPECT_TRUE(QFileInfo::exists(victim));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(logged(LOG_INFO, QStringLiteral("Unable to delete Vek component ../../bin/vek")), 1);
}

TEST_F(OwnPackageTest, RecognitionAndVersionText)
{
    // Being recognised and having a version are separate answers: "vektools.rpm" counts as the
    // agent's own with an empty version. The version ends before a second "vek", so
    // "vek-3.1.0-2vek-9.linux.rpm" gives "3.1.0-2".
    struct Row
    {
        const char *name;
        bool own;
        const char *version;
    };
    const std::vector<Row> rows = {
        {"Vek-3.1.0-2.linux.x86_64.rpm", true, "3.1.0-2"},
        {"vek-3.1.0-2vek-9.linux.rpm", true, "3.1.0-2"},
        {"vektools.rpm", true, ""},
        {"comp1.rpm", false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_logStart = globaltest::logText().size();
        // The call turns its argument into lower case in place, so it needs a variable of its own
        // and callers lose the original spelling.
        QString name = QString::fromLatin1(row.name);
        bool own = false;
        stager->isVekComponent(kStaging, name, own);
        EXPECT_EQ(name, QString::fromLatin1(row.name).toLower());
        EXPECT_EQ(own, row.own);
        EXPECT_EQ(logged(LOG_INFO, QStringLiteral("product version is %1").arg(QLatin1String(row.version))), 1);
    }
    // The flag is never cleared.
    QString name = QStringLiteral("comp1.rpm");
    // A caller that checks several names with one variable must set it to false before each of
    // them, or an earlier match stays in force.
    bool own = true;
    stager->isVekComponent(kStaging, name, own);
    EXPECT_TRUE(own);
}

// ---- the inapplicable components ----

TEST_F(StageComponentsTest, InapplicableComponentsLeaveWithTheirCompanions)
{
    CStagingDirectoryPolicy::prepareDirectory(kStaging);
    // Each kind of entry is present: a wanted and an unwanted package of both types, with
    // signatures, and files that belong to no package. "Keeper.txt" shares its beginning with
    // "keep" and must stay simply because it is no package.
    for (const char *file : {"keep.rpm", "keep.compsig", "Keeper.txt", "drop.rpm", "drop.compsig", "QC000001.rared",
                             "QC000001.compsig", "QC000002.rared", "bp0001.xml", "kivoncfg"})
        vektest::writeFile(kStaging + QLatin1Char('/') + QLatin1String(file), "x");
    // The nested folders make sure that drop_conf is removed with its contents; x64 is a folder
    // that belongs to no package and has to survive.
    for (const char *folder : {"keep_conf/sub", "drop_conf/sub", "x64"})
        QDir().mkpath(kStaging + QLatin1Char('/') + QLatin1String(folder));
    // Both names differ in case from the files on disk, so a comparison that respects case would
    // remove everything that should stay.
    const HIntentList applicable{component("KEEP.rpm"), component("qc000001.RARED")};
    EXPECT_EQ(stager->deleteInapplicableComponents(kStaging, applicable), 0);
    QStringList got = staged();
    got.removeAll(QStringLiteral(".vekstaging"));
    EXPECT_EQ(got, (QStringList{"Keeper.txt", "QC000001.compsig", "QC000001.rared", "bp0001.xml", "keep.compsig",
                                "keep.rpm", "keep_conf", "kivoncfg", "x64"}));
    // Nothing left to remove.
    EXPECT_EQ(stager->deleteInapplicableComponents(kStaging, applicable), 0);
}

} // namespace
