// The proof of the engine's own files, over staging trees made by
// tools/mkbundle and signed with the test trust set.
#include "securitytesthelpers.h"

#include <functional>

using securitytest::record;

namespace {

// Trees built for the aggregate route hold this list. The rows below rely on its line layout of a
// 128-digit SHA-512 hash, two blanks and a path. The signature covers the exact bytes, so any edit
// to the list needs a new signature before a row can get past the signature check.
const QString kAggr = QStringLiteral("ruk_aggr_linux64.hash");
const QString kAggrSig = QStringLiteral("ruk_aggr_linux64.compsig");
// This holds one hash for the whole set of engine files, so a mismatch here cannot say which file
// differs.
const QString kSingle = QStringLiteral("ruk_linux64.hash");

// The order is part of the expectation. The aggregate check logs the files in this sequence, and
// rows cut the list by position: mid(0, 2) is gatherlogs.sh and x64/kivoncfg, the two files passed
// before x64/ruk_bin_x64. Reordering the names would break those rows. The first literal ends in a
// blank so that the two pieces still split into seven names.
const QStringList kNewerFiles = QStringLiteral("gatherlogs.sh x64/kivoncfg x64/ruk_bin_x64 x64/ruk_service_x64 "
                                               "x64/ruk_drop_table_x64 x64/libkivoncfg64.so x64/ruk_migration_x64")
                                    .split(QLatin1Char(' '));

// Builds the records expected for a run of passed files, one per file and in the order given. Rows
// append the failing file's records to the result with <<, which gives the full expected sequence
// up to the point where the check stops.
QStringList succeeded(const QStringList &files)
{
    QStringList lines;
    for (const QString &f : files)
        lines << record(LOG_INFO, QStringLiteral("Verification of %1 has succeeded").arg(f));
    return lines;
}

// Passes the whole content through change and writes the result back to the same path. Nothing is
// signed again here, so a row that edits a signed list fails at its signature unless it also signs
// the list anew.
bool rewrite(const QString &path, const std::function<QByteArray(QByteArray)> &change)
{
    return vektest::writeFile(path, change(vektest::readFile(path)));
}

// Signs the edited list with the newer test key, so that a row reaches the lookup and the hash
// comparison. Call it after the last edit to the list, because a later edit would invalidate the
// signature again.
void resignAggregate(const QString &dir)
{
    securitytest::mkbundle({QStringLiteral("compsig"), dir + QLatin1Char('/') + kAggr, dir + QLatin1Char('/') + kAggrSig,
                            QStringLiteral("--key"), QStringLiteral("newer")});
}

// Runs tables of rows against verifyEngineFiles. Each row gets its own copy of a prepared tree,
// changes it, and then checks the return value, the log and the entries left behind.
class EngineFilesTest : public securitytest::SecurityUtilityTest
{
protected:
    // One tree per route and generation, made once per case and copied per row.
    QString base(const QString &route, const QString &generation)
    {
        // Route and generation together identify a tree, for example "aggregate-newer". The same
        // key names the scratch directory, so two combinations never share one.
        const QString key = route + QLatin1Char('-') + generation;
        // Building and signing a tree is done on first use only. googletest creates a new fixture
        // object for each TEST_F, so the map starts empty in each test.
        if (!m_bases.contains(key)) {
            const QString dir = scratch(QStringLiteral("base-") + key);
            securitytest::mkbundle({QStringLiteral("staging"), dir, QStringLiteral("--route"), route,
                                    QStringLiteral("--generation"), generation});
            m_bases.insert(key, dir);
        }
        return m_bases.value(key);
    }

    // Rows are filled by position in brace lists, so a new or moved member shifts the meaning of
    // the values after it in each table.
    struct Row
    {
        // Used as the trace text, so a failed expectation inside the shared loop names its row.
        const char *what;
        QString route, generation;
        // Gets the directory of the row's own copy and runs before the check. A null function
        // leaves the tree as it was built.
        std::function<void(const QString &)> change;
        // The exact return value of verifyEngineFiles: 0 when the files are verified and 1 when
        // they are not.
        int result;
        // Texts may be cut short where the rest varies, as with "Command output=" or a message
        // that ends at "stagingDirectory=[".
        QStringList inOrder;         // records that must appear, in this order
        QStringList notLogged;       // texts no record may hold
        QStringList present, absent; // entries left behind, or not, in the tree
    };

    // Failed EXPECT checks let the loop go on to the next row. A failed copy ends the loop, since
    // nothing after it would mean anything, but control then returns to the calling test, which
    // carries on after runRows.
    void runRows(const std::vector<Row> &rows)
    {
        int n = 0;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            // Numbering starts at 1, so the first row works in row1. SingleHashRoute looks into
            // row6 after the loop and depends on this scheme.
            const QString dir = scratch(QStringLiteral("row%1").arg(++n));
            // The copy keeps a row's edits away from the cached tree, which later rows of the same
            // route and generation start from.
            ASSERT_TRUE(securitytest::copyTree(base(row.route, row.generation), dir));
            if (row.change)
                row.change(dir);
            // The log is started after the change and directly before the call, so the
            // expectations concern the check itself and not the preparation of the tree.
            securitytest::startLog();
            EXPECT_EQ(utility.verifyEngineFiles(dir), row.result);
            // Checked for each row, so failing runs must restore the working directory just as
            // successful ones do.
            expectStartDirectory();
            QString missing;
            EXPECT_TRUE(securitytest::logHasInOrder(row.inOrder, &missing))
                << "missing (in order): " << missing.toStdString() << "\nlog:\n" << globaltest::logText().toStdString();
            // Counts are summed over the info, error and debug levels, so a text that must not
            // appear cannot slip through at another level. This matters for traces such as "exec
            // command", whose absence shows that no program was started.
            for (const QString &text : row.notLogged)
                EXPECT_EQ(globaltest::countLogLines(LOG_INFO, text) + globaltest::countLogLines(LOG_ERROR, text)
                              + globaltest::countLogLines(LOG_DEBUG, text),
                          0)
                    << text.toStdString();
            for (const QString &name : row.present)
                EXPECT_TRUE(securitytest::entryExists(dir + QLatin1Char('/') + name)) << name.toStdString();
            for (const QString &name : row.absent)
                EXPECT_FALSE(securitytest::entryExists(dir + QLatin1Char('/') + name)) << name.toStdString();
        }
    }

    // Maps "route-generation" to the directory of the tree built for it.
    QMap<QString, QString> m_bases;
};

// The aggregate route first checks the list's signature, then hashes the files one by one in a
// fixed order and stops at the first that fails. The expected records therefore show both what
// passed and where the check ended.
TEST_F(EngineFilesTest, AggregateRoute)
{
    const std::vector<Row> rows = {
        {"all seven files match", "aggregate", "newer", nullptr, 0, succeeded(kNewerFiles), {},
         {QStringLiteral("NEWARO5.pem")}, {QStringLiteral("vek-ruk.hash"), QStringLiteral("outfile.txt")}},
        {"a single hash beside it: only the aggregate route runs", "aggregate", "newer",
         [](const QString &d) { vektest::writeFile(d + QLatin1Char('/') + kSingle, "garbage  -\n"); }, 0,
         succeeded(kNewerFiles), {QStringLiteral("Verification of ruk hash")}, {}, {QStringLiteral("vek-ruk.hash")}},
        {"the list's signature fails: nothing is hashed", "aggregate", "newer",
         [](const QString &d) {
             // Only the case of one name changes and the list is not signed again. Names are
             // looked up without regard to case, so the signature alone can reject this list, and
             // it must do so before a file is hashed.
             rewrite(d + QLatin1Char('/') + kAggr, [](QByteArray b) { return b.replace("gatherlogs", "Gatherlogs"); });
         },
         1, {record(LOG_ERROR, QStringLiteral("EVP_DigestVerifyFinal failure"))},
         {QStringLiteral("exec command: sha512sum"), QStringLiteral("Verification of")}, {}, {}},
        {"upper-case hashes match", "aggregate", "newer",
         [](const QString &d) {
             // Splits each line at column 128: the hash digits go to upper case, while the blanks
             // and the path stay untouched. Empty pieces are skipped because the split yields one
             // after the final line end, which would otherwise become an extra blank line.
             rewrite(d + QLatin1Char('/') + kAggr, [](QByteArray b) {
                 QByteArray out;
                 for (const QByteArray &line : b.split('\n'))
                     if (!line.isEmpty())
                         out += line.left(128).toUpper() + line.mid(128) + '\n';
                 return out;
             });
             resignAggregate(d);
         },
         0, succeeded(kNewerFiles), {}, {}, {}},
        {"a path written in capitals is found", "aggregate", "newer",
         [](const QString &d) {
             // The file on disk keeps its lower-case name and only the list changes, so success
             // depends on a lookup that ignores case.
             rewrite(d + QLatin1Char('/') + kAggr, [](QByteArray b) { return b.replace("x64/ruk_bin_x64", "X64/RUK_BIN_X64"); });
             resignAggregate(d);
         },
         0, succeeded(kNewerFiles), {}, {}, {}},
        {"the first line holding the path wins", "aggregate", "newer",
         [](const QString &d) {
             // The added path x64/ruk_bin_x64.old contains x64/ruk_bin_x64, and a line matches if
             // it holds the wanted path anywhere. Standing first, it supplies 128 times "a" as the
             // expected hash. The two files before it pass, the third fails with that hash in the
             // log, and x64/ruk_service_x64 is never reached.
             rewrite(d + QLatin1Char('/') + kAggr,
                     [](QByteArray b) { return QByteArray(128, 'a') + "  x64/ruk_bin_x64.old\n" + b; });
             resignAggregate(d);
         },
         1,
         succeeded(kNewerFiles.mid(0, 2))
             << record(LOG_ERROR, QStringLiteral("Verification failed for x64/ruk_bin_x64"))
             << record(LOG_INFO, QStringLiteral("Checksum available in agg hash=") + QString(128, QLatin1Char('a'))),
         {QStringLiteral("Verification of x64/ruk_service_x64")}, {}, {}},
        {"the third file missing stops the check there", "aggregate", "newer",
         [](const QString &d) { QFile::remove(d + QStringLiteral("/x64/ruk_bin_x64")); }, 1,
         succeeded(kNewerFiles.mid(0, 2))
             << record(LOG_ERROR, QStringLiteral("Unable to generate sha512sum hash for x64/ruk_bin_x64")),
         {QStringLiteral("Verification of x64/ruk_bin_x64"), QStringLiteral("exec command: sha512sum x64/ruk_service_x64")},
         {}, {}},
        {"a changed engine file", "aggregate", "newer",
         [](const QString &d) { vektest::writeFile(d + QStringLiteral("/x64/ruk_service_x64"), "changed\n"); }, 1,
         succeeded(kNewerFiles.mid(0, 3))
             << record(LOG_ERROR, QStringLiteral("Verification failed for x64/ruk_service_x64"))
             << record(LOG_INFO, QStringLiteral("Command output="))
             << record(LOG_INFO, QStringLiteral("Checksum available in agg hash=")),
         {}, {}, {}},
        // The bundle's own key proves nothing: the built-in key replaces it.
        {"a bundle's own NEWARO5.pem signing its own list", "aggregate", "newer",
         [this](const QString &d) {
             // The private key stays in the scratch area, the public half replaces the tree's
             // NEWARO5.pem, and the list is signed to match. Checked against the tree's own key
             // the signature would pass, so the expected failure shows that the built-in key was
             // used.
             const QString key = scratch(QStringLiteral("other.key"));
             globaltest::openssl({"genrsa", "-out", key, "2048"});
             globaltest::openssl({"rsa", "-in", key, "-pubout", "-out", d + QStringLiteral("/NEWARO5.pem")});
             securitytest::mkbundle({QStringLiteral("compsig"), d + QLatin1Char('/') + kAggr, d + QLatin1Char('/') + kAggrSig,
                                     QStringLiteral("--key-file"), key});
         },
         1,
         {record(LOG_INFO, QStringLiteral("Replaced NEWARO5.pem in the staging directory with the built-in copy")),
          record(LOG_ERROR, QStringLiteral("EVP_DigestVerifyFinal failure"))},
         {QStringLiteral("Verification of")}, {}, {}},
        // A genuine newer list cannot vouch for an older program the build files pick.
        {"a planted older program and build file beside a genuine list", "aggregate", "newer",
         [](const QString &d) {
             // With ruk740_b1.txt as the build file, the third file to check becomes
             // x64/kivruk_bin_x64 instead of x64/ruk_bin_x64. The newer list has no line for that
             // name, so the check fails there, after the two files whose names both generations
             // share.
             QFile::remove(d + QStringLiteral("/ruk810_b1.txt"));
             vektest::writeFile(d + QStringLiteral("/ruk740_b1.txt"), "build\n");
             vektest::writeFile(d + QStringLiteral("/x64/kivruk_bin_x64"), "#!/bin/sh\necho planted\n");
         },
         1,
         succeeded({QStringLiteral("gatherlogs.sh"), QStringLiteral("x64/kivoncfg")})
             << record(LOG_ERROR, QStringLiteral("Verification failed for x64/kivruk_bin_x64")),
         {}, {}, {}},
    };
    runRows(rows);
}

// The single route hashes a listing of all engine files and compares the result with the one
// signed hash. It leaves its working file vek-ruk.hash in the tree, so the presence of that file
// tells whether a row got past the signature check.
TEST_F(EngineFilesTest, SingleHashRoute)
{
    const std::vector<Row> rows = {
        {"newer engine", "single", "newer", nullptr, 0,
         {record(LOG_INFO, QStringLiteral("Verification of ruk hash has succeeded"))}, {},
         {QStringLiteral("vek-ruk.hash"), QStringLiteral("NEWARO5.pem")}, {QStringLiteral("ARO5.rsa")}},
        {"older engine: ARO5.rsa and the kivruk files", "single", "older", nullptr, 0,
         {record(LOG_INFO, QStringLiteral("Verification of ruk hash has succeeded"))}, {},
         {QStringLiteral("vek-ruk.hash"), QStringLiteral("ARO5.rsa")}, {QStringLiteral("NEWARO5.pem")}},
        {"one engine file missing: the listing still hashes, and differs", "single", "newer",
         [](const QString &d) { QFile::remove(d + QStringLiteral("/x64/ruk_migration_x64")); }, 1,
         {record(LOG_ERROR, QStringLiteral("Hash strings of RUK files in ZAB did not match with the hash strings carried by VEK"))},
         {}, {QStringLiteral("vek-ruk.hash")}, {}},
        {"trailing line end and blanks still match", "single", "newer",
         [](const QString &d) {
             // Adds two blanks and two line ends after the hash. These bytes are covered by the
             // signature, so the file is signed again below, and the row then tests only that the
             // comparison ignores trailing white space.
             rewrite(d + QLatin1Char('/') + kSingle, [](QByteArray b) { return b.trimmed() + "  \n\n"; });
             securitytest::mkbundle({QStringLiteral("compsig"), d + QLatin1Char('/') + kSingle,
                                     d + QStringLiteral("/ruk_linux64.compsig"), QStringLiteral("--key"), QStringLiteral("newer")});
         },
         0, {record(LOG_INFO, QStringLiteral("Verification of ruk hash has succeeded"))}, {}, {}, {}},
        {"an older list signed with the newer key", "single", "older",
         [](const QString &d) {
             // The list's content is untouched and only the signing key differs. An older tree is
             // checked against the older key, so the signature fails before any command runs and
             // vek-ruk.hash is never created.
             securitytest::mkbundle({QStringLiteral("compsig"), d + QLatin1Char('/') + kSingle,
                                     d + QStringLiteral("/ruk_linux64.compsig"), QStringLiteral("--key"), QStringLiteral("newer")});
         },
         1, {record(LOG_ERROR, QStringLiteral("EVP_DigestVerifyFinal failure"))}, {QStringLiteral("exec command")}, {},
         {QStringLiteral("vek-ruk.hash")}},
        // A link planted under the working file's name is removed, never written through.
        {"a link planted as vek-ruk.hash", "single", "newer",
         [this](const QString &d) {
             // The link's target lies outside the tree and holds known text, which is compared
             // after the loop to detect a write through the link.
             vektest::writeFile(scratch(QStringLiteral("victim")), "keep\n");
             QFile::link(scratch(QStringLiteral("victim")), d + QStringLiteral("/vek-ruk.hash"));
         },
         0, {record(LOG_INFO, QStringLiteral("Verification of ruk hash has succeeded"))}, {}, {QStringLiteral("vek-ruk.hash")},
         {}},
    };
    runRows(rows);
    // Had the hash been written through the link, this text would have been replaced.
    EXPECT_EQ(vektest::readFile(scratch(QStringLiteral("victim"))), QByteArray("keep\n"));
    // The link row is the sixth in the table, hence row6. A row inserted before it means changing
    // this number. The row's own list already requires the entry to exist, and this adds that it
    // is no longer a link.
    EXPECT_FALSE(QFileInfo(scratch(QStringLiteral("row6/vek-ruk.hash"))).isSymLink());
}

// The version route reads version numbers from the build file names, puts the matching built-in
// .sha512 list into the tree and runs sha512sum -c with it. Versions are tried in turn until one
// verifies, so an early failure may be logged although the result is 0.
TEST_F(EngineFilesTest, VersionRoute)
{
    // Several rows depend on build files being taken in name order. The added ruk800_b3.txt and
    // kivruk_b12.txt sort before ruk830_b1.txt and so fail first, while ruk840_b3.txt sorts after
    // it and is never tried once 830 has verified.
    const std::vector<Row> rows = {
        {"the listed newer engine", "version", "newer", nullptr, 0,
         {record(LOG_INFO, QStringLiteral("The SHA512 verification of version=[830] has succeeded. Running verified RUK.")),
          record(LOG_INFO, QStringLiteral("The verification of RUK Files for version=[830] has succeeded."))},
         {}, {QStringLiteral("ruk830.sha512")}, {QStringLiteral("outfile.txt")}},
        {"kivruk740_b5.txt: version 740 and ruk740.sha512", "version", "older", nullptr, 0,
         {record(LOG_INFO, QStringLiteral("The verification of RUK Files for version=[740] has succeeded."))}, {},
         {QStringLiteral("ruk740.sha512")}, {QStringLiteral("outfile.txt")}},
        {"an unknown version first, then the listed one", "version", "newer",
         [](const QString &d) { vektest::writeFile(d + QStringLiteral("/ruk800_b3.txt"), "build\n"); }, 0,
         {record(LOG_ERROR, QStringLiteral("The SHA512 file=[ruk800.sha512] could not be copied")),
          record(LOG_ERROR, QStringLiteral("The SHA512 file=[ruk800.sha512] could not be located in stagingDirectory=[")),
          record(LOG_INFO, QStringLiteral("The verification of RUK Files for version=[830] has succeeded."))},
         {}, {}, {QStringLiteral("ruk800.sha512")}},
        {"the first version that verifies wins", "version", "newer",
         [](const QString &d) { vektest::writeFile(d + QStringLiteral("/ruk840_b3.txt"), "build\n"); }, 0,
         {record(LOG_INFO, QStringLiteral("The verification of RUK Files for version=[830] has succeeded."))},
         {QStringLiteral("ruk840.sha512")}, {}, {}},
        {"an empty version fails, the next is tried", "version", "newer",
         [](const QString &d) { vektest::writeFile(d + QStringLiteral("/kivruk_b12.txt"), "build\n"); }, 0,
         {record(LOG_ERROR, QStringLiteral("The version string is empty. verification will fail.")),
          record(LOG_INFO, QStringLiteral("The verification of RUK Files for version=[830] has succeeded."))},
         {}, {}, {}},
        {"RUK830_b12.txt is listed but yields no version", "version", "newer",
         [](const QString &d) {
             // The file is found although its name is in capitals, but the version is cut out
             // after a lower-case "ruk". The name yields no version at all, not an empty one, so
             // the run ends with "cannot be determined" instead of the message about an empty
             // version.
             QFile::rename(d + QStringLiteral("/ruk830_b1.txt"), d + QStringLiteral("/RUK830_b12.txt"));
         },
         1, {record(LOG_ERROR, QStringLiteral("The KIVRUK version cannot be determined at stagingDirectory=["))}, {}, {}, {}},
        {"sha512sum -c fails: its output is logged and removed", "version", "newer",
         [](const QString &d) { vektest::writeFile(d + QStringLiteral("/x64/kivoncfg"), "changed\n"); }, 1,
         {record(LOG_ERROR, QStringLiteral("The SHA512 verification of version=[830] has failed. RUK not verified.")),
          record(LOG_ERROR, QStringLiteral("The Output of the RUK verification command is [")
                                + QStringLiteral("gatherlogs.sh: OK\nx64/kivoncfg: FAILED"))},
         {}, {}, {QStringLiteral("outfile.txt")}},
        // The bundle's own list cannot vouch for its own program.
        {"a bundle's own ruk830.sha512 over a planted program", "version", "newer",
         [](const QString &d) {
             vektest::writeFile(d + QStringLiteral("/x64/ruk_bin_x64"), "#!/bin/sh\necho planted\n");
             // Hashes the tree as it now stands, planted program included, so the forged list
             // agrees with each file. Changing into the tree first gives the relative paths that
             // sha512sum -c resolves there. Only replacing this list with the built-in copy can
             // make the row fail.
             QByteArray listing;
             vektest::runProgram(QStringLiteral("sh"), {QStringLiteral("-c"),
                                 QStringLiteral("cd '%1' && sha512sum %2").arg(d, kNewerFiles.join(QLatin1Char(' ')))},
                                 &listing);
             vektest::writeFile(d + QStringLiteral("/ruk830.sha512"), listing + "\n");
         },
         1,
         {record(LOG_INFO, QStringLiteral("Replaced ruk830.sha512 in the staging directory with the built-in copy")),
          record(LOG_ERROR, QStringLiteral("The SHA512 verification of version=[830] has failed. RUK not verified."))},
         {}, {}, {}},
        // A genuine older list cannot vouch for the newer program the build files pick.
        {"a planted newer program and build file beside the genuine older list", "version", "older",
         [](const QString &d) {
             // The tree still holds kivruk740_b5.txt, so 740 is tried first and 830 second, while
             // the newer build file makes x64/ruk_bin_x64 the program to run. The 740 list does
             // not name that program and is refused before a verdict, which is why no
             // "version=[740] has" record may appear. Version 830 then fails as well.
             vektest::writeFile(d + QStringLiteral("/ruk830_b1.txt"), "build\n");
             vektest::writeFile(d + QStringLiteral("/x64/ruk_bin_x64"), "#!/bin/sh\necho planted\n");
         },
         1,
         {record(LOG_ERROR, QStringLiteral("The SHA512 file=[ruk740.sha512] does not cover the RUK program x64/ruk_bin_x64. verification will fail.")),
          record(LOG_ERROR, QStringLiteral("The SHA512 verification of version=[830] has failed. RUK not verified."))},
         {QStringLiteral("version=[740] has")}, {}, {}},
        {"no signed list and no build file", "none", "newer",
         [](const QString &d) { QFile::remove(d + QStringLiteral("/ruk810_b1.txt")); }, 1,
         {record(LOG_ERROR, QStringLiteral("The KIVRUK version cannot be determined at stagingDirectory=["))}, {}, {}, {}},
    };
    runRows(rows);
}

TEST_F(EngineFilesTest, EveryRouteComesBackToTheWorkingDirectoryItStartedIn)
{
    // Started from inside another tree: each route comes back there.
    const QString elsewhere = scratch(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir::setCurrent(elsewhere));
    // The fixture remembers where the test started, so its value has to follow the deliberate move
    // made here.
    m_startDir = QDir::currentPath();
    for (const char *route : {"aggregate", "single", "version"}) {
        SCOPED_TRACE(route);
        const QString dir = scratch(QStringLiteral("tree-%1").arg(QLatin1String(route)));
        ASSERT_TRUE(securitytest::copyTree(base(QLatin1String(route), QStringLiteral("newer")), dir));
        // The same tree serves both calls, first intact and then with a file removed, so the way
        // back is tested after success and after failure.
        EXPECT_EQ(utility.verifyEngineFiles(dir), 0);
        EXPECT_EQ(QDir::currentPath(), elsewhere);
        // Losing this one file fails all three routes in different ways: aggregate cannot hash it,
        // single gets a different listing hash, and version has a listed file that sha512sum -c
        // cannot read.
        QFile::remove(dir + QStringLiteral("/x64/ruk_bin_x64"));
        EXPECT_EQ(utility.verifyEngineFiles(dir), 1);
        EXPECT_EQ(QDir::currentPath(), elsewhere);
    }
    // Working files such as outfile.txt belong in the staging tree. An entry here would mean that
    // one was written relative to the directory the caller started in. Hidden entries are not
    // listed by these filters.
    EXPECT_TRUE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(EngineFilesTest, VersionNamesSplitAtTheFirstRukWithCaseAndHashesAreFoundByPath)
{
    // Six names give four versions. "RUK830_b12.txt" and "nothing.txt" hold no lower-case "ruk"
    // and add nothing, while "ruk_b12.txt" adds an empty string, which the version route reports
    // as a failure of its own. In "xrukyruk_b1.txt" the version starts after the first "ruk" and
    // ends before the second, which leaves "y".
    EXPECT_EQ(utility.readEngineVersions({QStringLiteral("ruk830_b12.txt"), QStringLiteral("kivruk740_b5.txt"),
                                          QStringLiteral("RUK830_b12.txt"), QStringLiteral("ruk_b12.txt"),
                                          QStringLiteral("xrukyruk_b1.txt"), QStringLiteral("nothing.txt")}),
              (QStringList{QStringLiteral("830"), QStringLiteral("740"), QString(), QStringLiteral("y")}));
    // Both lines match when case is ignored, and the first one wins. The hash comes back as
    // written, "AB", so ignoring its case is left to the comparison.
    EXPECT_EQ(CSecurityUtilityLinux::findHashForFile(QStringLiteral("AB  X64/RUK_BIN_X64\ncd  x64/ruk_bin_x64\n"),
                                                     QStringLiteral("x64/ruk_bin_x64")),
              QStringLiteral("AB"));
    // An empty list and a list without the path both give an empty string, which callers must
    // treat as no hash found. QString compares null and empty as equal, so these checks accept
    // either.
    EXPECT_EQ(CSecurityUtilityLinux::findHashForFile(QString(), QStringLiteral("x")), QString());
    EXPECT_EQ(CSecurityUtilityLinux::findHashForFile(QStringLiteral("ab  y\n"), QStringLiteral("x")), QString());
}

} // namespace
