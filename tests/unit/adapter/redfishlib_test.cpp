// The controller session: result codes, BLOB argument texts, the BLOB store
// and repository operations on their own channels, firmware version,
// security state and the trusted-module flag, against the simulator.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

#include "../global/globaltesthelpers.h"
#include "../smbios/smbiosfixture.h"
#include "adapter/redfishlib.h"
#include "arosimprocess.h"
#include "fakelibclock.h"
#include "hermetic.h"
#include "commands/status.h"
#include "security/security.h"

using globaltest::countLogLines;

namespace {

// Checks CRedfishLib in three settings. The RedfishResults tests feed tables to its static
// functions and need no controller. The Session tests run a live session against a simulator and
// compare return codes with stored entries, received packets and log lines. The last test starts a
// controller that has no certificate and gives it one midway. The cached controller generation,
// the SMBIOS reader and the switch for channel security outlive a single test, so tests reset what
// they touch.
TEST(RedfishResults, HttpStatusToResultCode)
{
    globaltest::startLog();
    // For "rawget" a 200 is not enough: an empty body or "[]" gives 23. The operation name is
    // matched by case there, so "RAWGET" with "[]" gives 0. The "kivgooey" and "DownloadComp" rows
    // give 0 in spite of an error status. 202, 302 and 0 share the result 32.
    const struct
    {
        const char *operation;
        int status;
        const char *body;
        int result;
    } cases[] = {
        {"rawget", 200, "[]", 23},
        {"rawget", 200, "", 23},
        {"RAWGET", 200, "[]", 0},
        {"rawget", 200, "{\"a\":1}", 0},
        {"rawpatch", 200, "", 0},
        {"rawput", 201, "", 0},
        {"rawpost", 202, "", 32},
        {"rawget", 204, "", 20},
        {"rawget", 302, "", 32},
        {"rawpatch", 400, "", 21},
        {"rawpatch", 401, "", 22},
        {"rawget", 404, "", 72},
        {"rawpatch", 412, "", 17},
        {"rawput", 415, "", 99},
        {"rawpost", 500, "", 18},
        {"kivgooey", 404, "", 0},
        {"DownloadComp", 500, "", 0},
        {"rawdelete", 0, "", 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.status));
        EXPECT_EQ(
            CRedfishLib::validateOutput(QString::fromLatin1(c.operation), c.status, QByteArray(c.body)), c.result);
    }
    // Both lines come from the table's 404 row, which maps to 72.
    EXPECT_GE(countLogLines(LOG_INFO, QStringLiteral("In validateOutput(),operation=rawget httpreturncode = 404")), 1);
    EXPECT_GE(countLogLines(LOG_INFO, QStringLiteral("Return value from validateOutput() is 72")), 1);
}

TEST(RedfishResults, LibraryResultToResultCode)
{
    // Covers values on both sides of the mapped ones: -13, -8, -5 and 0 have results of their own,
    // and the rest of the range, positive values included, falls to 1.
    for (int r = -20; r <= 3; ++r) {
        int expected = 1;
        if (r == -13)
            expected = 128;
        else if (r == -8)
            expected = 125;
        else if (r == -5)
            expected = 124;
        else if (r == 0)
            expected = 0;
        EXPECT_EQ(CRedfishLib::mapTransactionError(r), expected) << r;
    }
}

TEST(RedfishResults, BlobArgumentTexts)
{
    // A text is valid once its operation has what it needs: a namespace for a list, key and
    // namespace for a delete, and a file as well for read and write. The parts found are handed
    // out even when the text is invalid, as in "--write --key K -f F", which still yields K and F.
    const struct
    {
        const char *text;
        bool valid;
        const char *ns, *key, *file;
    } cases[] = {
        {"--list --namespace tmp", true, "tmp", "", ""},
        {"--write --key K --namespace tmp -f F", true, "tmp", "K", "F"},
        // Valid as a text; the operation test later finds no "--write --key ".
        {"--write --namespace tmp --key K -f F", true, "tmp", "K", "F"},
        {"--write --key K -f F", false, "", "K", "F"},
        {"--read --key K --namespace tmp", false, "tmp", "K", ""},
        {"--delete --key K --namespace tmp", true, "tmp", "K", ""},
        {"--delete --key K", false, "", "K", ""},
        // A key that holds "-f" takes the next token as the file.
        {"--read --key my-File --namespace tmp", false, "", "my-File", "--namespace"},
        {"--read --key a-F x --namespace tmp", true, "tmp", "a-F", "x"},
        {"--LIST --NAMESPACE tmp", true, "tmp", "", ""},
        {"", false, "", "", ""},
        {"--list --namespace", false, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Preset so that a stale value would show: the parser must overwrite all three outputs,
        // also for the empty text, where they end up empty.
        QString ns = QStringLiteral("old"), key = QStringLiteral("old"), file = QStringLiteral("old");
        EXPECT_EQ(CRedfishLib::parseBlobArguments(QString::fromLatin1(c.text), ns, key, file), c.valid);
        EXPECT_EQ(ns, QString::fromLatin1(c.ns));
        EXPECT_EQ(key, QString::fromLatin1(c.key));
        EXPECT_EQ(file, QString::fromLatin1(c.file));
    }
}

TEST(RedfishResults, FirmwareVersionTexts)
{
    globaltest::startLog();
    // Accepted are generations 4 and 5, with "Aro" in this case and two digits after the point;
    // other text may stand before or after. So "2.30" reads as 2.3, but "2.3" is refused.
    const struct
    {
        const char *text;
        int result, generation;
        float version;
    } cases[] = {
        {"Aro 5 version 2.30", 0, 5, 2.3f},
        {"Aro 4 version 1.05 (04/15/2023)", 0, 4, 1.05f},
        {"x Aro 5 version 12.78", 0, 5, 12.78f},
        {"Aro 6 version 1.10", 1, -1, -1.0f},
        {"Aro 5 version 2.3", 1, -1, -1.0f},
        {"aro 5 version 2.30", 1, -1, -1.0f},
        {"", 1, -1, -1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The presets are what failing rows expect back: a refused text must leave both outputs
        // untouched.
        int generation = -1;
        float version = -1.0f;
        EXPECT_EQ(CRedfishLib::firmwareVersionFromText(QString::fromLatin1(c.text), generation, version), c.result);
        EXPECT_EQ(generation, c.generation);
        EXPECT_FLOAT_EQ(version, c.version);
    }
    // Four rows fail but three warnings are expected, so one of the failures is silent.
    EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("Unable to get firmwareversion")), 3);
}

TEST(RedfishResults, TpmStateFollowsTheSmbiosFlag)
{
    ASSERT_TRUE(vektest::insideHermeticNamespace()); // the device path lies on a private /vmfs
    using smbiostest::bytes;
    // Only the lowest bit decides: 0x01 and 0x03 have it set and give 0, while 0x02 and 0x00 give
    // 1.
    const struct
    {
        int status;
        int result;
    } cases[] = {{0x01, 0}, {0x03, 0}, {0x02, 1}, {0x00, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(smbiostest::writeDevice(smbiostest::Table().add(224, 1, bytes({c.status}))));
        // The reader keeps the table it has loaded. Without the unload the next call would still
        // see the previous row's status byte.
        kivsrv::GetSmbiosReader().Unload();
        EXPECT_EQ(CRedfishLib::getTpmState(), c.result);
    }
    // With no device to read, the answer is the same 1 as for a cleared flag.
    smbiostest::removeDevice();
    kivsrv::GetSmbiosReader().Unload();
    EXPECT_EQ(CRedfishLib::getTpmState(), 1);
    // Drops whatever the last call left in the reader, so that later tests in this process start
    // by loading afresh.
    kivsrv::GetSmbiosReader().Unload();
}

// Gives each test a running simulator, a temporary directory and a session on top of both. `sim`
// is declared before `session`, so members are built and destroyed in an order that keeps the
// controller alive longer than the session using it.
class Session : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        QString error;
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
        // The generation is cached for the whole process. A value left by an earlier test would
        // otherwise be used for this simulator.
        Aro::ResetCachedGeneration();
        ASSERT_TRUE(dir.isValid());
        // Needs the started simulator, as the constructor already talks to the controller. Channel
        // security is switched off only after it.
        session.reset(new CRedfishLib(QString(), QString(), true, QString(), QString(), QString()));
        PaskSetSecurityDisabled(); // plain channels, as a session runs them in the Production state
    }
    void TearDown() override
    {
        // The session goes first, while the controller can still answer it; the simulator is
        // stopped last.
        session.reset();
        PaskClearSecurityDisabled();
        Aro::ResetCachedGeneration();
        sim.stop();
    }
    // A failing ASSERT in here ends act() only. The calling test is marked as failed but runs on.
    void act(const QString &action, const QJsonObject &fields = QJsonObject())
    {
        QString error;
        ASSERT_TRUE(sim.act(action, fields, &error)) << action.toStdString() << ": " << error.toStdString();
    }
    QByteArray storedBlob(const char *ns, const char *key)
    {
        const QJsonObject o = sim.control({{"action", "blob_get"}, {"namespace", ns}, {"key", key}});
        if (!o.value("exists").toBool())
            return QByteArray("<none>");
        return QByteArray::fromBase64(o.value("data").toString().toLatin1());
    }
    // Connections the simulator saw opened so far.
    int connections() { return sim.journal(QStringLiteral("connect")).size(); }
    // Counts the packets the controller received whose fifth and sixth bytes mark a BLOB command.
    // Tests compare the count before and after a call to show that an operation gave up before it
    // sent one.
    int blobCommands()
    {
        int n = 0;
        for (const QJsonObject &p : sim.packets())
            if (p.value("dir").toString() == QLatin1String("in")) {
                const QByteArray bytes = QByteArray::fromHex(p.value("hex").toString().toLatin1());
                // The size check comes first, as shorter packets have no bytes 4 and 5 to look at.
                if (bytes.size() >= 6 && uint8_t(bytes[4]) == 0x1C && uint8_t(bytes[5]) == 0x01)
                    ++n;
            }
        return n;
    }
    // For operations whose outcome is the return code alone; tests that need the listing call the
    // session directly.
    int blob(const QString &text)
    {
        QByteArray unused;
        return session->executeBlobOperation(text, unused);
    }
    QString path(const char *name) { return dir.filePath(QString::fromLatin1(name)); }

    // Static because it runs in the initializer of `sim`, while the fixture is still being built.
    static vektest::ArosimProcess::Options simOptions()
    {
        vektest::ArosimProcess::Options options;
        options.pkiDir = vektest::testPkiDir(); // channel security in every state
        return options;
    }

    vektest::ArosimProcess sim {simOptions()};
    QTemporaryDir dir;
    std::unique_ptr<CRedfishLib> session;
};

TEST_F(Session, WrittenBlobReadsBackEqualAndEachOperationHasItsOwnConnection)
{
    const QByteArray data = vektest::pseudoRandomBytes(20000);
    ASSERT_TRUE(vektest::writeFile(path("src"), data));
    // Taken after SetUp, so the session's own connections don't count. The write, read, list and
    // delete below must add exactly four.
    const int before = connections();
    ASSERT_EQ(blob(QStringLiteral("--write --key K1 --namespace tmp -f ") + path("src")), 0);
    EXPECT_EQ(storedBlob("tmp", "K1"), data);
    ASSERT_EQ(blob(QStringLiteral("--read --key K1 --namespace tmp -f ") + path("dst")), 0);
    EXPECT_EQ(vektest::readFile(path("dst")), data);
    // Filled beforehand to show that a listing is appended to the caller's buffer, one key per
    // line, and doesn't replace it.
    QByteArray listed("earlier\n");
    ASSERT_EQ(session->executeBlobOperation(QStringLiteral("--list --namespace tmp"), listed), 0);
    EXPECT_EQ(listed, QByteArray("earlier\nK1\n"));
    ASSERT_EQ(blob(QStringLiteral("--delete --key K1 --namespace tmp")), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Name K1 deleted from tmp")), 1);
    EXPECT_EQ(storedBlob("tmp", "K1"), QByteArray("<none>"));
    EXPECT_EQ(connections() - before, 4);
}

TEST_F(Session, SourceThatCannotBeReadSendsNoBlobCommandWhileAnEmptyOneWritesAnEmptyEntry)
{
    // The source is read before the controller is asked for anything, so a missing file must leave
    // this count unchanged and no entry behind.
    const int before = blobCommands();
    EXPECT_EQ(blob(QStringLiteral("--write --key K --namespace tmp -f ") + path("missing")), 1);
    EXPECT_EQ(blobCommands(), before);
    EXPECT_EQ(storedBlob("tmp", "K"), QByteArray("<none>"));

    ASSERT_TRUE(vektest::writeFile(path("empty"), QByteArray()));
    EXPECT_EQ(blob(QStringLiteral("--write --key K --namespace tmp -f ") + path("empty")), 0);
    EXPECT_EQ(storedBlob("tmp", "K"), QByteArray());
}

TEST_F(Session, ReadReplacesAPlantedLinkInsteadOfWritingThroughIt)
{
    act(QStringLiteral("blob_put"), {{"namespace", "tmp"}, {"key", "K"}, {"size", 100}});
    ASSERT_TRUE(vektest::writeFile(path("victim"), QByteArray("keep")));
    // The destination name already exists as a link to another file. Opening it for writing would
    // follow the link and overwrite "keep".
    ASSERT_TRUE(QFile::link(path("victim"), path("dst")));
    ASSERT_EQ(blob(QStringLiteral("--read --key K --namespace tmp -f ") + path("dst")), 0);
    // The link itself has been replaced by a file with the 100 bytes read, and its old target is
    // unchanged.
    EXPECT_FALSE(QFileInfo(path("dst")).isSymLink());
    EXPECT_EQ(vektest::readFile(path("dst")).size(), 100);
    EXPECT_EQ(vektest::readFile(path("victim")), QByteArray("keep"));
    // A destination that cannot be written leaves a failure and no temporaries.
    EXPECT_EQ(blob(QStringLiteral("--read --key K --namespace tmp -f ") + path("nodir/x")), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to write to file")), 1);
}

// A destination that is a device, a FIFO or a folder is neither replaced
// nor written into.
TEST_F(Session, ReadIntoWhatIsNotARegularFileAnswersOneAndLeavesIt)
{
    act(QStringLiteral("blob_put"), {{"namespace", "tmp"}, {"key", "K"}, {"size", 100}});
    struct Case
    {
        const char *name;
        mode_t type;
    };
    // The entry to read exists, so each failure comes from the kind of destination alone.
    for (const Case &c : {Case{"fifo", S_IFIFO}, Case{"device", S_IFCHR}, Case{"folder", S_IFDIR}}) {
        SCOPED_TRACE(c.name);
        const QByteArray dst = QFile::encodeName(path(c.name));
        if (c.type == S_IFDIR)
            ASSERT_EQ(::mkdir(dst.constData(), 0700), 0);
        else
            ASSERT_EQ(::mknod(dst.constData(), c.type | 0600, c.type == S_IFCHR ? makedev(1, 3) : 0), 0);
        // Taken anew in each round because the log keeps growing over the three cases.
        const int before = countLogLines(LOG_ERROR, QStringLiteral("Unable to write to file"));
        EXPECT_EQ(blob(QStringLiteral("--read --key K --namespace tmp -f ") + path(c.name)), 1);
        EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to write to file")), before + 1);
        struct stat st;
        // lstat() looks at the name itself, so a link put in its place would be noticed too.
        ASSERT_EQ(::lstat(dst.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        // Looks for leftover temporaries named after the destination, such as "fifo.*". Hidden and
        // System widen the listing to names and file kinds that QDir otherwise leaves out.
        EXPECT_TRUE(QDir(dir.path()).entryList(QStringList{QString::fromLatin1(c.name) + QStringLiteral(".*")},
                                              QDir::AllEntries | QDir::Hidden | QDir::System).isEmpty());
    }
}

// An entry left under the key (by a try whose Write failed after its Create)
// is replaced: the write stores this data whole.
TEST_F(Session, WriteOverALeftoverEntryStoresTheNewDataWhole)
{
    // Deliberately longer than the new data: a write that merely overlaid the old entry would
    // leave 4000 of its 9000 bytes behind the 5000 new ones.
    act(QStringLiteral("blob_put"), {{"namespace", "tmp"}, {"key", "K"}, {"size", 9000}});
    const QByteArray data = vektest::pseudoRandomBytes(5000);
    ASSERT_TRUE(vektest::writeFile(path("src"), data));
    EXPECT_EQ(blob(QStringLiteral("--write --key K --namespace tmp -f ") + path("src")), 0);
    EXPECT_EQ(storedBlob("tmp", "K"), data);

    // A write that fails once leaves its entry; the next try gets the data in.
    act(QStringLiteral("blob_write_fault"), {{"key", "F"}, {"count", 1}});
    // A single failed write ends the operation with 1; it doesn't try again by itself. Repeating
    // is up to the caller, as the next line does.
    EXPECT_EQ(blob(QStringLiteral("--write --key F --namespace tmp -f ") + path("src")), 1);
    EXPECT_EQ(blob(QStringLiteral("--write --key F --namespace tmp -f ") + path("src")), 0);
    EXPECT_EQ(storedBlob("tmp", "F"), data);
}

TEST_F(Session, FailuresOfTheBlobOperations)
{
    // The first text parses as valid but has its key after the namespace, so it fails at the
    // operation test. "tmpx" shows that a namespace must match in full and not just begin with a
    // known name.
    const struct
    {
        const char *text;
        const char *error;
    } cases[] = {
        {"--write --namespace tmp --key K -f F", "is not a valid Blob operation, could not perform."},
        {"--read --key K --namespace tmp", "Cannot read from the blob, one of the argument value is empty"},
        {"--delete --key K --namespace tmpx", "Invalid namespace: tmpx"},
        {"--list --namespace tmpx", "Invalid namespace: tmpx"},
        {"--read --key none --namespace tmp -f /tmp/x", "BLOB Read failed for none, error code = 3"},
        {"--delete --key none --namespace tmp", "BLOB Store error code = 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Counted per row, because "Invalid namespace: tmpx" belongs to two rows: the second must
        // raise the count from 1 to 2.
        const int before = countLogLines(LOG_ERROR, QString::fromLatin1(c.error));
        EXPECT_EQ(blob(QString::fromLatin1(c.text)), 1);
        EXPECT_EQ(countLogLines(LOG_ERROR, QString::fromLatin1(c.error)), before + 1);
    }
}

TEST_F(Session, RefusedPingGivesOneBeforeAnyBlobCommand)
{
    // Set after SetUp, so the session was constructed normally and only the operation's own
    // connection meets the refusal.
    act(QStringLiteral("refuse_ping"));
    const int before = blobCommands();
    QByteArray listed;
    EXPECT_EQ(session->executeBlobOperation(QStringLiteral("--list --namespace tmp"), listed), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Can't communicate with Aro.")), 1);
    EXPECT_EQ(blobCommands(), before);
    EXPECT_TRUE(listed.isEmpty());
}

TEST_F(Session, RepositoryDownload)
{
    QTemporaryDir served;
    ASSERT_TRUE(served.isValid());
    const QByteArray data = vektest::pseudoRandomBytes(5000);
    ASSERT_TRUE(vektest::writeFile(served.filePath(QStringLiteral("comp.zip")), data));
    // Makes the simulator serve this directory as its repository: comp.zip can be found there,
    // gone.zip can't.
    act(QStringLiteral("repository"), {{"directory", served.path()}});
    EXPECT_EQ(session->downloadComponent(QStringLiteral("comp.zip"), path("got.zip")), 0);
    EXPECT_EQ(vektest::readFile(path("got.zip")), data);
    EXPECT_EQ(
        countLogLines(LOG_INFO, QStringLiteral("Component to be downloaded is comp.zip and destLocation is ")), 1);
    EXPECT_EQ(session->downloadComponent(QStringLiteral("gone.zip"), path("gone.zip")), 1);
    EXPECT_EQ(
        countLogLines(LOG_ERROR, QStringLiteral("Error while downloading component gone.zip from repository")), 1);
    // A failed download must not leave an empty or partial file that could pass for the component.
    EXPECT_FALSE(QFileInfo::exists(path("gone.zip")));
    // Nothing was written: no write failure is told.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("writing ") + path("gone.zip")), 0);

    // A full destination: the failed write beside the download's failure.
    const QString full = QStringLiteral("/var/tmp/fullstaging");
    const vektest::FullFileSystem disk(full);
    // Confirms the premise: with space left, the download would succeed and the checks below would
    // say nothing about a failed write.
    ASSERT_TRUE(disk.isFull());
    EXPECT_EQ(session->downloadComponent(QStringLiteral("comp.zip"), full + QStringLiteral("/comp.zip")), 1);
    EXPECT_EQ(
        countLogLines(LOG_ERROR, QStringLiteral("Error while downloading component comp.zip from repository")), 1);
    // The message names the target, the system's reason and the free space of its folder, so a
    // full disk can be told from a failed transfer.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("writing /var/tmp/fullstaging/comp.zip failed: No space left on "
                                                      "device (/var/tmp/fullstaging: 0 bytes free)")),
              1);
    // Only the file that fills the disk remains: neither a partial comp.zip nor a temporary is
    // left, hidden ones included.
    EXPECT_EQ(QDir(full).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("filler")});
}

TEST_F(Session, FirmwareVersionAndSecurityState)
{
    // Major 2 and minor 30 make version 2.30, which is read back as 2.3.
    act(QStringLiteral("set"), {{"generation", 5}, {"major", 2}, {"minor", 30}, {"security", 4}});
    int generation = 0;
    float version = 0;
    EXPECT_EQ(session->getFirmwareVersion(generation, version), 0);
    EXPECT_EQ(generation, 5);
    EXPECT_FLOAT_EQ(version, 2.3f);
    // Cleared so that the 5 below must come from the second call, the static one, which works
    // without a session.
    generation = 0;
    EXPECT_EQ(CRedfishLib::getFirmwareVersion(nullptr, generation, version), 0);
    EXPECT_EQ(generation, 5);

    QString state;
    EXPECT_EQ(session->getSecurityState(state), 0);
    EXPECT_EQ(state, QStringLiteral("High Security"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Aro is in High Security mode")), 1);
    // A state with no known name: the call answers 1 and leaves the caller's text as it was, hence
    // the preset "kept".
    act(QStringLiteral("set"), {{"security", 9}});
    state = QStringLiteral("kept");
    EXPECT_EQ(session->getSecurityState(state), 1);
    EXPECT_EQ(state, QStringLiteral("kept"));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Security State in Aro is unknown")), 1);

    // The simulator changes its generation under a running session, so the cached value has to go
    // before the next query.
    Aro::ResetCachedGeneration();
    act(QStringLiteral("set"), {{"generation", 6}, {"minor", 10}, {"major", 1}});
    generation = 0;
    EXPECT_EQ(session->getFirmwareVersion(generation, version), 1);
    // Generation 6 is refused as in the text table, and the caller's value stays untouched.
    EXPECT_EQ(generation, 0);
    EXPECT_EQ(countLogLines(LOG_WARN, QStringLiteral("Unable to get firmwareversion")), 1);
}

} // namespace

namespace {

// A generation-5 controller that refuses the secured channel's certificate
// exchange (no certificate of its own): the session's construction ends at
// once with one ERROR line naming the cause, instead of reconnecting for a
// minute; later calls fail fast the same way until the controller answers.
TEST(RefusedSecuredChannel, ConstructionAndLaterCallsFailFastUntilTheControllerAnswers)
{
    globaltest::startLog();
    vektest::ArosimProcess::Options options;
    // The Session fixture passes a PKI directory and later turns channel security off. This test
    // does neither, so the session needs the secured channel and can't get it.
    options.status = QJsonObject{{"generation", 5}, {"security", 3}};
    vektest::ArosimProcess sim(options); // without its PKI
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    Aro::ResetCachedGeneration();
    const QString cause = QStringLiteral("Aro refused to set up the secured channel");
    {
        // Declared before the session so that it outlives it and also covers pauses made during
        // its destruction.
        vektest::FakeLibClock clock; // the library's pauses cost no real time
        const uint64_t start = clock.nowMs();
        CRedfishLib session(QString(), QString(), true, QString(), QString(), QString());
        // Measured on the fake clock, so this limits the pauses the library asked for, not the
        // real run time.
        EXPECT_LE(clock.nowMs() - start, 20000u);
        EXPECT_EQ(countLogLines(LOG_ERROR, cause), 1);

        // Measured separately from the construction: the later call must fail just as fast and
        // adds one line of its own, which makes two.
        const uint64_t before = clock.nowMs();
        QString state;
        EXPECT_EQ(session.getSecurityState(state), 1);
        EXPECT_LE(clock.nowMs() - before, 20000u);
        EXPECT_EQ(countLogLines(LOG_ERROR, cause), 2);

        // The controller gets its certificate: the same session works again.
        ASSERT_TRUE(sim.act(QStringLiteral("security"), {{"pki", vektest::testPkiDir()}}, &error))
            << error.toStdString();
        // The earlier refusals must not stick to the session object: it connects anew and gets the
        // state.
        EXPECT_EQ(session.getSecurityState(state), 0);
        EXPECT_EQ(state, QStringLiteral("Production"));
        // Still two, as the successful call reports no refusal.
        EXPECT_EQ(countLogLines(LOG_ERROR, cause), 2);
    }
    // There is no fixture here to do it: the generation learned from this simulator must not reach
    // later tests.
    Aro::ResetCachedGeneration();
}

} // namespace
