// GPG key import into the private RPM database of the test's namespace:
// the maker's built-in keys, a folder of keys, and the record of trusted keys.
#include "securitytesthelpers.h"

#include <functional>
#include <vector>

using securitytest::record;

namespace {

// The record of trusted keys holds one entry after another, each closed by a semicolon. Tests
// write it directly to set a starting state and compare it byte for byte afterwards, so a change
// of separator or of entry order shows up here.
const QString kKeyFile = QStringLiteral("/opt/vek/.GPGimportkeys");

// Path at which the known-key import puts its copy of a built-in key. The same path serves to
// plant an obstacle beforehand and to check the cleanup afterwards. The index counts from 0, so
// key 3 is tempCopy(2).
QString tempCopy(int index)
{
    return QStringLiteral("/opt/vek/tmp/") + TrustAnchors::makerKeys().at(index).builtinFileName();
}

// Calls rpm directly instead of the utility, so a row's starting state does not depend on the code
// under test. A failed import is reported, but the remaining keys are still tried.
void importMaker(const std::vector<int> &indexes)
{
    for (int i : indexes) {
        int code = 0;
        securitytest::rpm({QStringLiteral("--import"), securitytest::makerKeyFile(i)}, &code);
        EXPECT_EQ(code, 0);
    }
}

// rpm refuses to erase a name that matches several packages unless --allmatches is given. With an
// empty database the loop does nothing.
void removeAllKeys()
{
    for (const QString &name : securitytest::installedKeys())
        securitytest::rpm({QStringLiteral("-e"), QStringLiteral("--allmatches"), name});
}

using KeysTest = securitytest::SecurityUtilityTest;

TEST_F(KeysTest, ImportKnownKeys)
{
    const QStringList all = securitytest::allMakerNames();
    struct Row
    {
        const char *what;
        // A vector, not an initializer list: the rows outlive the braces that made them.
        std::vector<int> installed;
        // Runs after the row's keys are installed and the old copies are deleted, so a file it
        // plants is still there when the import starts. A nullptr gives an empty function, which
        // must be tested before it is called.
        std::function<void()> prepare;
        int result;
        QStringList inOrder;
        // Any order will do here, because the list is sorted before it is compared.
        QStringList installedAfter;
    };
    // All four paths stand in one command in table order, so importing the keys one at a time
    // would not match this line.
    const QString importAll = QStringLiteral("command : [rpm --import %1 %2 %3 %4]")
                                  .arg(tempCopy(0), tempCopy(1), tempCopy(2), tempCopy(3));
    // Result 0 covers both "nothing to do" and "imported", and 1 means the import failed. The last
    // row shows that an import is all or nothing: key 1 is installed, key 2 is copied, copying key
    // 3 fails on the planted file, and so key 2 is not imported either and key 1 stays the sole
    // installed key.
    const std::vector<Row> rows = {
        {"all four installed", {0, 1, 2, 3}, nullptr, 0,
         {record(LOG_INFO, QStringLiteral("All needed Keys are installed on the system, import not required."))}, all},
        {"none installed: one import of the four copies in key order", {}, nullptr, 0,
         {record(LOG_DEBUG, QStringLiteral("command : [rpm -q gpg-pubkey]")),
          record(LOG_INFO, QStringLiteral("Keys [%1] are not installed on the system, will be imported.")
                               .arg(QStringList{TrustAnchors::makerKeys().at(0).builtinFileName(), TrustAnchors::makerKeys().at(1).builtinFileName(),
                                                TrustAnchors::makerKeys().at(2).builtinFileName(), TrustAnchors::makerKeys().at(3).builtinFileName()}
                                        .join(QStringLiteral(", ")))),
          record(LOG_DEBUG, importAll)},
         all},
        {"only key 3 missing", {0, 1, 3}, nullptr, 0,
         {record(LOG_DEBUG, QStringLiteral("command : [rpm --import %1]").arg(tempCopy(2)))}, all},
        {"a file of a missing key's name already in the temporary directory", {0}, [] {
             vektest::writeFile(tempCopy(2), "someone else's\n");
         },
         1,
         {record(LOG_DEBUG, QStringLiteral("Copied source file [:/%1] to destnation [%2]")
                                .arg(TrustAnchors::makerKeys().at(1).builtinFileName(), tempCopy(1))),
          record(LOG_ERROR, QStringLiteral("Unable to copy source file [:/%1] to destnation [%2]")
                                .arg(TrustAnchors::makerKeys().at(2).builtinFileName(), tempCopy(2)))},
         {all.at(0)}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Rows share one database and one temporary directory. Without this reset, keys left by
        // one row would make the next row find nothing missing, and a leftover copy would block
        // its copying.
        removeAllKeys();
        for (int i = 0; i < 4; ++i)
            QFile::remove(tempCopy(i));
        importMaker(row.installed);
        if (row.prepare)
            row.prepare();
        // Comes after the setup, so the expected lines are looked for in what the utility logs
        // during the call.
        securitytest::startLog();
        EXPECT_EQ(utility.importKnownKeys(), row.result);
        EXPECT_LOG_IN_ORDER(row.inOrder);
        QStringList wanted = row.installedAfter;
        wanted.sort();
        EXPECT_EQ(securitytest::installedKeys(), wanted);
        // The copies this run made are gone; a file that was there stays.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(QFileInfo::exists(tempCopy(i)), row.prepare && i == 2) << i;
    }
}

// Each row builds a key folder, optionally prepares installed and recorded keys, runs the import,
// and then checks the result, the working directory, the log, the key file and the database. The
// last two are checked separately because a key can be installed without being recorded, and the
// reverse.
TEST_F(KeysTest, ImportPublicKeys)
{
    const QVector<TrustAnchors::MakerKey> &keys = TrustAnchors::makerKeys();
    // The folder holds keys 1 and 2; they are listed by name.
    const bool keyOrder = keys.at(0).builtinFileName().compare(keys.at(1).builtinFileName(), Qt::CaseInsensitive) < 0;
    // The IDs come from the trust set, so which file name sorts first is not fixed. If key 2's
    // name sorts before key 1's, firstIndex is 1, "first" is key 2, and the expected log lines and
    // record order follow from that.
    const int firstIndex = keyOrder ? 0 : 1;
    const TrustAnchors::MakerKey &first = keys.at(firstIndex), &second = keys.at(keyOrder ? 1 : 0);
    const QString name1 = first.builtinFileName(), name2 = second.builtinFileName();
    struct Row
    {
        const char *what;
        std::function<QString()> keyDir;        // makes the folder, answers its path
        std::function<void()> before;            // keys installed, GPG key file
        int result;
        QStringList inOrder;
        QByteArray keyFileAfter;                 // "-" when it must not exist
        QStringList installedAfter;
    };
    // Has the bundle tool put keys 1 and 2 into the named scratch folder, with the staging tree at
    // a sibling path ending in .tree, and answers the folder's path. With archive set, the keys
    // come packed. Each row needs its own folder name, or files of an earlier row would be
    // imported too.
    auto withKeys = [this](const QString &dir, bool archive) {
        QStringList args{QStringLiteral("staging"), scratch(dir + QStringLiteral(".tree")), QStringLiteral("--keydir"), scratch(dir)};
        if (archive)
            args << QStringLiteral("--archive");
        securitytest::mkbundle(args);
        return scratch(dir);
    };
    // The record as two fresh imports leave it: names in import order, which is file name order,
    // with a semicolon after the last one too.
    const QByteArray both = (first.installedName() + QLatin1Char(';') + second.installedName() + QLatin1Char(';')).toLatin1();
    // A record that already holds all four maker names, so reading it has nothing to append and
    // the file must come out unchanged.
    const QByteArray seeded = (securitytest::allMakerNames().join(QLatin1Char(';')) + QLatin1Char(';')).toLatin1();
    // A folder holding only the first key, under the name "<ID><suffix>".
    auto firstKeyAs = [=](const QString &suffix) {
        // The folder name is built from the suffix without its dots: ".PUB" gives keyPUB and
        // ".pub.pub" gives keypubpub, which keeps the two rows apart. The removal works on a copy
        // because it changes the string in place.
        const QString dir = withKeys(QStringLiteral("key") + QString(suffix).remove(QLatin1Char('.')), false);
        QFile::remove(dir + QLatin1Char('/') + name2);
        // The key's content stays the same and just the extension differs, so any change in
        // behaviour comes from how the file name is matched against the installed keys.
        QFile::rename(dir + QLatin1Char('/') + name1, dir + QLatin1Char('/') + first.id.toUpper() + suffix);
        return dir;
    };
    auto firstRecorded = [=] {
        // The key must be both installed and recorded for the import to drop it as already known.
        importMaker({firstIndex});
        vektest::writeFile(kKeyFile, seeded);
    };
    // A result of 1 marks folders where no key was found or imported, and in those rows the key
    // file is not created either. Where a key file already exists, missing maker names are
    // appended to it: the row of two recorded keys starts with entries 1 and 2 and ends with 1, 2,
    // 3 and 4, though keys 3 and 4 are not installed. With no key file at the start, the archive
    // row ends with the two imported names alone.
    const std::vector<Row> rows = {
        {"a folder that does not exist", [this] { return scratch(QStringLiteral("missing")); }, nullptr, 1,
         {record(LOG_INFO, QStringLiteral("No collection of public keys found. Trying to update all individual keys available in the location.")),
          record(LOG_WARN, QStringLiteral("No Keys to import. Verification of components might have a problem."))},
         "-", {}},
        {"one archive of two keys and no GPG key file", [=] { return withKeys(QStringLiteral("archive"), true); }, nullptr, 0,
         {record(LOG_INFO, QStringLiteral("Successfully unzipped the BREL-GPG-Public-Keys.tar.gz file")),
          record(LOG_INFO, QStringLiteral("Import of public key=[%1] has succeeded.").arg(name1)),
          record(LOG_INFO, QStringLiteral("Successfully written key=[%1] into GPG key file").arg(first.installedName())),
          record(LOG_INFO, QStringLiteral("Import of public key=[%1] has succeeded.").arg(name2)),
          record(LOG_INFO, QStringLiteral("Successfully written key=[%1] into GPG key file").arg(second.installedName()))},
         both, {keys.at(0).installedName(), keys.at(1).installedName()}},
        {"two recorded keys are both dropped", [=] { return withKeys(QStringLiteral("recorded"), false); },
         [=] { importMaker({0, 1}); vektest::writeFile(kKeyFile, both); }, 0,
         {record(LOG_INFO, QStringLiteral("Removed the key=[%1] from the list").arg(name1)),
          record(LOG_INFO, QStringLiteral("Removed the key=[%1] from the list").arg(name2)),
          record(LOG_WARN, QStringLiteral("Found no new keys to import from the input set of public keys"))},
         both + (keys.at(2).installedName() + QLatin1Char(';') + keys.at(3).installedName() + QLatin1Char(';')).toLatin1(),
         {keys.at(0).installedName(), keys.at(1).installedName()}},
        {"a .PUB key is never found recorded and imported again", [=] { return firstKeyAs(QStringLiteral(".PUB")); },
         firstRecorded, 0,
         {record(LOG_INFO, QStringLiteral("Import of public key=[%1.PUB] has succeeded.").arg(first.id.toUpper())),
          record(LOG_ERROR, QStringLiteral("The command [rpm -qa | grep %1.pub > outfile_rpm_check_grep_signature.txt] did not run correctly.")
                                .arg(first.id))},
         seeded, {first.installedName()}},
        {".pub inside the name and as the extension", [=] { return firstKeyAs(QStringLiteral(".pub.pub")); },
         firstRecorded, 0,
         {record(LOG_INFO, QStringLiteral("Removed the key=[%1.pub.pub] from the list").arg(first.id.toUpper()))},
         seeded, {first.installedName()}},
        {"every import fails", [this] {
             // Both files have the right extension but no key inside. Both failures are expected
             // in the log, so the first one must not end the loop.
             const QString dir = scratch(QStringLiteral("garbage"));
             vektest::writeFile(dir + QStringLiteral("/a.pub"), "not a key\n");
             vektest::writeFile(dir + QStringLiteral("/b.pub"), "not a key either\n");
             return dir;
         },
         nullptr, 1,
         {record(LOG_WARN, QStringLiteral("Failed to import the public key=[a.pub]. Verification of components might have a problem.")),
          record(LOG_WARN, QStringLiteral("Failed to import the public key=[b.pub]. Verification of components might have a problem."))},
         "-", {}},
        {"an unreadable archive beside key files", [=] {
             // The bad archive is logged as an error, yet the two loose keys beside it are still
             // imported and recorded, and the result is 0.
             const QString dir = withKeys(QStringLiteral("badarchive"), false);
             vektest::writeFile(dir + QStringLiteral("/broken.tar.gz"), "no archive\n");
             return dir;
         },
         nullptr, 0,
         {record(LOG_ERROR, QStringLiteral("Failed to open the TAR file to access the public keys. Verification of components might fail.")),
          record(LOG_INFO, QStringLiteral("Import of public key=[%1] has succeeded.").arg(name1))},
         both, {keys.at(0).installedName(), keys.at(1).installedName()}},
        // rpm would run the command inside the name, in the key folder.
        {"key files under names rpm would expand", [=] {
             const QString dir = scratch(QStringLiteral("expanded"));
             QDir().mkpath(dir);
             // rpm expands %(...) by running it as a shell command, which would leave the file
             // vekmarker behind. The content is a valid key, so the name alone is the reason for
             // the refusal.
             QFile::copy(securitytest::makerKeyFile(firstIndex), dir + QStringLiteral("/k%(touch vekmarker).pub"));
             // This name also begins with a dash, so rpm could read it as an option. It sorts
             // before "k%(...", which is why its log line is expected first although the file is
             // made second.
             QFile::copy(securitytest::makerKeyFile(firstIndex), dir + QStringLiteral("/--eval=%(touch vekmarker).pub"));
             return dir;
         },
         nullptr, 1,
         {record(LOG_ERROR, QStringLiteral("The key file [--eval=%(touch vekmarker).pub] is not handed to rpm: its name holds \"%\" or begins with \"-\"")),
          record(LOG_ERROR, QStringLiteral("The key file [k%(touch vekmarker).pub] is not handed to rpm"))},
         "-", {}},
        // rpm is given a private copy of each key file, made without
        // following a link.
        {"a key file that is a link to a key elsewhere", [=] {
             const QString dir = scratch(QStringLiteral("linked"));
             QDir().mkpath(dir);
             // The first argument is the link's target, the second the link itself. The target is
             // a valid key, so the failure can come from nothing but the link.
             QFile::link(securitytest::makerKeyFile(firstIndex), dir + QLatin1Char('/') + name1);
             return dir;
         },
         nullptr, 1,
         {record(LOG_ERROR, QStringLiteral("The key file [%1] is not handed to rpm: no private copy of it could be made").arg(name1)),
          record(LOG_WARN, QStringLiteral("Failed to import the public key=[%1]. Verification of components might have a problem.").arg(name1))},
         "-", {}},
        {"keys in a folder inside the archive are not found", [=] {
             const QString dir = scratch(QStringLiteral("nested"));
             QDir().mkpath(dir + QStringLiteral("/inner"));
             QFile::copy(securitytest::makerKeyFile(firstIndex), dir + QStringLiteral("/inner/") + name1);
             // Packing the folder "inner" rather than the file stores the key as inner/<name>.
             // Unpacking succeeds, but the key does not land at the top level, and the result is
             // 1.
             vektest::runProgram(QStringLiteral("tar"), {QStringLiteral("-czf"), dir + QStringLiteral("/keys.tgz.gz"),
                                                         QStringLiteral("-C"), dir, QStringLiteral("inner")});
             // The loose copy has to go, so that the key folder starts out with nothing but the
             // archive.
             QDir(dir + QStringLiteral("/inner")).removeRecursively();
             return dir;
         },
         nullptr, 1,
         {record(LOG_INFO, QStringLiteral("Successfully unzipped the keys.tgz.gz file")),
          record(LOG_WARN, QStringLiteral("No Keys to import. Verification of components might have a problem."))},
         "-", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        removeAllKeys();
        // A record left by the previous row would make its keys count as known, and would break
        // the rows that expect no key file at all.
        QFile::remove(kKeyFile);
        const QString dir = row.keyDir();
        if (row.before)
            row.before();
        securitytest::startLog();
        EXPECT_EQ(utility.importPublicKeys(dir), row.result);
        // The working directory belongs to the whole process. An import that moved into the key
        // folder and stayed there would change what relative paths mean for the rows after it.
        expectStartDirectory();
        EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/vekmarker")));
        EXPECT_LOG_IN_ORDER(row.inOrder);
        // The dash stands for "no file", which an empty array could not express: a missing key
        // file and an empty one are different states, as ReadImportedKeys shows.
        if (row.keyFileAfter == "-") {
            EXPECT_FALSE(QFileInfo::exists(kKeyFile));
        } else {
            EXPECT_EQ(vektest::readFile(kKeyFile), row.keyFileAfter);
        }
        QStringList wanted = row.installedAfter;
        wanted.sort();
        EXPECT_EQ(securitytest::installedKeys(), wanted);
    }
}

// Takes the key file through three states: missing, empty, and filled with an extra entry. Each
// step builds on the file the previous one left, so their order matters.
TEST_F(KeysTest, ReadImportedKeys)
{
    const QStringList makers = securitytest::allMakerNames();
    const QByteArray seeded = (makers.join(QLatin1Char(';')) + QLatin1Char(';')).toLatin1();
    // A missing file gives an empty list and is not created by reading. The maker names are added
    // just when the file exists.
    EXPECT_TRUE(utility.readImportedKeys().isEmpty());
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Reading Contents from GPG file:.GPGimportkeys failed")), 1);
    EXPECT_FALSE(QFileInfo::exists(kKeyFile));

    ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
    // Splitting empty content yields one empty string, and the four maker names are appended
    // behind it. The list therefore has five entries while the file gets four.
    EXPECT_EQ(utility.readImportedKeys(), (QStringList{QString()} + makers));
    EXPECT_EQ(vektest::readFile(kKeyFile), seeded);

    // Entries of several names stay one entry; a second read appends nothing.
    ASSERT_TRUE(utility.appendImportedKey(QStringLiteral("gpg-pubkey-1-2 gpg-pubkey-1-3")));
    // The file now ends with a semicolon, so splitting gives the four makers, the double entry and
    // an empty string after the last separator: six entries. Callers have to cope with an empty
    // name, at the front or at the end.
    EXPECT_EQ(utility.readImportedKeys(), (makers + QStringList{QStringLiteral("gpg-pubkey-1-2 gpg-pubkey-1-3"), QString()}));
    EXPECT_EQ(vektest::readFile(kKeyFile), seeded + "gpg-pubkey-1-2 gpg-pubkey-1-3;");
}

} // namespace

namespace {

// Someone else's archive unpacked as root: no owner or mode is taken over,
// and a link planted under a working file's name is replaced, not followed.
TEST_F(KeysTest, AnArchiveKeepsNoOwnerOrModeAndWorkingFilesNeverFollowALink)
{
    const QString dir = scratch(QStringLiteral("keys"));
    // The key is packed from a separate folder, so the copy later found in the import folder must
    // have come out of the archive.
    const QString staged = scratch(QStringLiteral("staged"));
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(QDir().mkpath(staged));
    const QString name = TrustAnchors::makerKeys().at(0).builtinFileName();
    ASSERT_TRUE(QFile::copy(securitytest::makerKeyFile(0), staged + QLatin1Char('/') + name));
    // Unpacking as root, tar would by default restore the stored owner and mode. Owner 1234 and
    // mode 4777, which is set-user-ID and writable by all, make such a restore visible.
    ASSERT_EQ(vektest::runProgram(QStringLiteral("tar"), {QStringLiteral("-czf"), dir + QStringLiteral("/keys.tar.gz"),
                                                          QStringLiteral("--owner=1234"), QStringLiteral("--group=1234"),
                                                          QStringLiteral("--mode=4777"), QStringLiteral("-C"), staged, name}),
              0);
    const QString victim = scratch(QStringLiteral("victim"));
    ASSERT_TRUE(vektest::writeFile(victim, "keep\n"));
    // Both working names point at the same file. Opening either one for writing through the link
    // would overwrite its "keep".
    for (const char *working : {"outfile.txt", "outfile_rpm_check_grep_signature.txt"})
        ASSERT_TRUE(QFile::link(victim, dir + QLatin1Char('/') + QLatin1String(working)));

    EXPECT_EQ(utility.importPublicKeys(dir), 0);
    const QFileInfo extracted(dir + QLatin1Char('/') + name);
    EXPECT_EQ(extracted.ownerId(), 0u);
    EXPECT_EQ(extracted.groupId(), 0u);
    // The mask 07022 covers the set-user-ID, set-group-ID and sticky bits and write access for
    // group and others. The stored mode 4777 would leave 4022 here instead of 0.
    EXPECT_EQ(globaltest::modeOf(extracted.filePath()) & 07022, 0u);
    EXPECT_EQ(vektest::readFile(victim), QByteArray("keep\n"));
    for (const char *working : {"outfile.txt", "outfile_rpm_check_grep_signature.txt"}) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(working);
        EXPECT_FALSE(QFileInfo(path).isSymLink()) << working;
        EXPECT_EQ(globaltest::modeOf(path), 0600u) << working;
    }
    // The list of key files names the extracted key and nothing else: neither the archive nor the
    // working files are in it.
    EXPECT_EQ(vektest::readFile(dir + QStringLiteral("/outfile.txt")), name.toLatin1() + '\n');
}

} // namespace
