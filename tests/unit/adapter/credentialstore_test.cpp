// The stored controller credentials: the controller-details record, its pass
// phrase and encrypted passwords, the key file, and what a reload hands to
// the session.
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <memory>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "adapter/redfishlib.h"
#include "records/recordfile.h"

using globaltest::countLogLines;

namespace {

const QString kKeyFile = QStringLiteral("/opt/vek/vital/vek_aes");
// Second name of the key file, under which a new key waits during a key change; it must be gone
// once a store or a reload has finished.
const QString kPendingKeyFile = QStringLiteral("/opt/vek/vital/vek_aes.new");
// The file behind the record that stored() loads by name. Cases that plant or copy raw bytes use
// this path, so the two must stay in step.
const QString kRecordFile = QStringLiteral("/opt/vek/vital/CVEKAroDetails.json");
const QString kVital = QStringLiteral("/opt/vek/vital");
const QString kPassword = QStringLiteral("Xy9!pQ2w");

// The + asks for at least one digit, so an empty field fails the check just as plain text does.
bool isHex(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]+$"));
    return re.match(s).hasMatch();
}

QString stored(const char *field)
{
    const HSharedPtr record = CRecordFile::load(QStringLiteral("CVEKAroDetails"));
    // A marker that no field holds keeps "no record" apart from "record present, field empty",
    // which would both read as an empty string otherwise.
    if (!record)
        return QStringLiteral("<no record>");
    bool ok = false;
    return record->getString(QString::fromLatin1(field), &ok);
}

QByteArray keyFileText()
{
    return vektest::readFile(kKeyFile);
}

// The cases work on fixed paths under /opt/vek/vital, and several damage the folder itself, so
// TearDown has to put back mounts, folder type, mode and owner as well as files. A new way of
// damaging the folder needs its undo there.
class CredentialStore : public globaltest::CryptoLogTest
{
protected:
    void SetUp() override
    {
        globaltest::CryptoLogTest::SetUp();
        CGlobal::initTempDirectory();
    }
    void TearDown() override
    {
        // The unmount comes first, since the removals below would fail on a read-only mount.
        if (m_readOnly)
            ::umount2("/opt/vek/vital", MNT_DETACH);
        // A folder planted in place of the record folder goes first.
        struct stat st;
        // lstat looks at the entry itself. With stat, a link to a folder would pass for a real
        // folder and stay in place for the next case.
        if (::lstat("/opt/vek/vital", &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink("/opt/vek/vital");
        ::chmod("/opt/vek/vital", 0700);
        ::chown("/opt/vek/vital", 0, 0);
        // Record removal waits until the folder is a real one with its mode and owner restored,
        // because the record code refuses any other folder.
        CRecordFile::remove(QStringLiteral("CVEKAroDetails"));
        for (const QString &f : {kKeyFile, kPendingKeyFile, kRecordFile, kRecordFile + QStringLiteral(".lock")})
            ::unlink(QFile::encodeName(f).constData());
        // One case puts a directory where the key file belongs, and unlink cannot remove a
        // directory.
        QDir(kKeyFile).removeRecursively();
    }
    // Each call gives a new adapter with no keys or credentials loaded, much like a newly started
    // process. Used as a temporary, it is gone at the end of the statement, so what a later
    // adapter knows must have come from disk.
    std::unique_ptr<CNYRAdapter> adapter()
    {
        return std::unique_ptr<CNYRAdapter>(new CNYRAdapter(QString(), false, true));
    }
    // Mode bits would not stop root from writing, but a read-only mount does. The folder must
    // exist before it can be bound onto itself.
    void makeVitalReadOnly()
    {
        CRecordFile::ensureDirectory();
        ASSERT_EQ(::mount("/opt/vek/vital", "/opt/vek/vital", nullptr, MS_BIND, nullptr), 0);
        // Set between the two mounts, so TearDown undoes the bind even when the remount below
        // fails.
        m_readOnly = true;
        // A second call is needed because Linux ignores MS_RDONLY when a bind mount is first made;
        // it takes effect on the remount.
        ASSERT_EQ(::mount(nullptr, "/opt/vek/vital", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    static void expectCredentials(const CNYRAdapter &a, const QString &user, const QString &password)
    {
        QString u, p;
        a.getClientCredentials(u, p);
        EXPECT_EQ(u, user);
        EXPECT_EQ(p, password);
    }
    bool m_readOnly = false;
};

TEST_F(CredentialStore, NewCredentialsMakeKeysAndStoreThePasswordEncryptedOnly)
{
    auto a = adapter();
    ASSERT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 0);

    struct stat st
    { };
    ASSERT_EQ(::stat("/opt/vek/vital/vek_aes", &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(isHex(QString::fromLatin1(keyFileText()))) << keyFileText().constData();
    // 64 hex digits stand for 32 bytes.
    EXPECT_EQ(stored("passphrase").size(), 64);
    EXPECT_TRUE(isHex(stored("passphrase")));
    EXPECT_EQ(stored("username"), QStringLiteral("admin"));
    EXPECT_TRUE(isHex(stored("password"))) << stored("password").toStdString();

    // The plain password is in no file under /opt/vek and in no log line.
    QDirIterator it(QStringLiteral("/opt/vek"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // Walking the whole tree, hidden files included, also catches a copy left in a temporary or
    // lock file that a check of the record alone would miss.
    while (it.hasNext()) {
        const QString path = it.next();
        EXPECT_FALSE(vektest::readFile(path).contains(kPassword.toUtf8())) << path.toStdString();
    }
    EXPECT_FALSE(globaltest::logText().contains(kPassword));

    // The adapter that made the store keeps the plain password in memory and has a session at
    // once, without a reload.
    expectCredentials(*a, QStringLiteral("admin"), kPassword);
    EXPECT_NE(a->session(), nullptr);
    EXPECT_TRUE(a->clientCreated());
}

TEST_F(CredentialStore, AnotherAdapterReloadsWhatWasStored)
{
    // The storing adapter is destroyed here, so b can learn the password only by opening the
    // record with the key file.
    ASSERT_EQ(adapter()->setCredentials(QStringLiteral("admin"), kPassword), 0);
    auto b = adapter();
    EXPECT_EQ(b->reloadCredentials(), 0);
    expectCredentials(*b, QStringLiteral("admin"), kPassword);
    EXPECT_NE(b->session(), nullptr);
    // The log line is counted as well as the result: it must stand at 1 after the first reload and
    // still at 1 after the second, which shows that the second did no loading.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Loading aro credentials")), 1);
    // Nothing changed since: nothing taken up again.
    EXPECT_EQ(b->reloadCredentials(), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Loading aro credentials")), 1);
}

// Whether keys are reused depends on what the adapter holds, not on what is on disk. The first
// store through b finds nothing loaded and takes the keys from disk; the second finds them loaded
// and replaces them.
TEST_F(CredentialStore, KeysOnDiskAreReusedWhileLoadedKeysAreReplaced)
{
    ASSERT_EQ(adapter()->setCredentials(QStringLiteral("admin"), kPassword), 0);
    const QByteArray first = keyFileText();

    // A fresh adapter takes the existing keys: no new key file.
    auto b = adapter();
    ASSERT_EQ(b->setCredentials(QStringLiteral("second"), QStringLiteral("pw-2")), 0);
    EXPECT_EQ(keyFileText(), first);
    // With keys loaded, new keys and a new key file are made.
    ASSERT_EQ(b->setCredentials(QStringLiteral("third"), QStringLiteral("pw-3")), 0);
    EXPECT_NE(keyFileText(), first);

    // Reading "pw-3" back through a third adapter shows that the record and the replaced key file
    // belong together.
    auto c = adapter();
    EXPECT_EQ(c->reloadCredentials(), 0);
    expectCredentials(*c, QStringLiteral("third"), QStringLiteral("pw-3"));
}

// A key change touches both secrets in the record. If only the one being stored were encrypted
// under the new keys, the other could no longer be opened.
TEST_F(CredentialStore, NewKeysReencryptTheOtherStoredSecret)
{
    auto a = adapter();
    ASSERT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 0);
    const QByteArray first = keyFileText();
    ASSERT_EQ(a->setCertificate(QStringLiteral("/etc/c.pem"), QStringLiteral("/etc/k.pem"), QStringLiteral("kp-1")), 0);
    // Guards the premise: had the keys stayed the same, the password below would be readable
    // without any re-encryption and the case would prove nothing.
    ASSERT_NE(keyFileText(), first); // new keys
    EXPECT_EQ(stored("username"), QStringLiteral("admin"));

    auto b = adapter();
    EXPECT_EQ(b->reloadCredentials(), 0);
    expectCredentials(*b, QStringLiteral("admin"), kPassword);
    QString cert, key, keyPassword;
    b->getClientCertificate(cert, key, keyPassword);
    EXPECT_EQ(cert, QStringLiteral("/etc/c.pem"));
    EXPECT_EQ(key, QStringLiteral("/etc/k.pem"));
    EXPECT_EQ(keyPassword, QStringLiteral("kp-1"));
    // No decryption error may be logged, so neither secret was left under the old keys.
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to decrypt")), 0);
    EXPECT_FALSE(globaltest::logText().contains(QStringLiteral("kp-1")));
}

TEST_F(CredentialStore, ReloadTakesUpACertificateOnlyStoreAndLaterChanges)
{
    ASSERT_EQ(
        adapter()->setCertificate(QStringLiteral("/etc/c.pem"), QStringLiteral("/etc/k.pem"), QStringLiteral("kp")), 0);
    auto b = adapter();
    // A certificate alone, with no user name or password in the record, is enough for a reload to
    // succeed.
    EXPECT_EQ(b->reloadCredentials(), 0);
    QString cert, key, keyPassword;
    b->getClientCertificate(cert, key, keyPassword);
    EXPECT_EQ(cert, QStringLiteral("/etc/c.pem"));
    EXPECT_EQ(keyPassword, QStringLiteral("kp"));
    // Nothing was stored since the last reload, so 1 means "nothing to take up" here, not a
    // failure.
    EXPECT_EQ(b->reloadCredentials(), 1);

    // The command line stores new credentials: the running adapter takes them up.
    ASSERT_EQ(adapter()->setCredentials(QStringLiteral("admin"), kPassword), 0);
    EXPECT_EQ(b->reloadCredentials(), 0);
    expectCredentials(*b, QStringLiteral("admin"), kPassword);
    // Same user name, different password: a reload that compared only user names would miss this
    // change.
    ASSERT_EQ(adapter()->setCredentials(QStringLiteral("admin"), QStringLiteral("changed")), 0);
    EXPECT_EQ(b->reloadCredentials(), 0);
    expectCredentials(*b, QStringLiteral("admin"), QStringLiteral("changed"));
}

TEST_F(CredentialStore, RemovingTheOnlyCertificateRemovesTheKeyFileAndTheNextReloadDropsTheSession)
{
    ASSERT_EQ(
        adapter()->setCertificate(QStringLiteral("/etc/c.pem"), QStringLiteral("/etc/k.pem"), QStringLiteral("kp")), 0);
    auto b = adapter();
    ASSERT_EQ(b->reloadCredentials(), 0);
    ASSERT_NE(b->session(), nullptr);

    // Another adapter does the removal, so b still holds its certificate and session until it
    // reloads.
    EXPECT_EQ(adapter()->removeCertificate(), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("DB contain Aro certificate, removing it")), 1);
    EXPECT_FALSE(QFileInfo::exists(kKeyFile));
    EXPECT_EQ(stored("certificatepath"), QString());
    EXPECT_EQ(stored("privatekeypassword"), QString());

    // The missing key file counts as a change to take up, so the result is 0 even though the
    // reload leaves b with no session, client, keys or certificate.
    EXPECT_EQ(b->reloadCredentials(), 0);
    EXPECT_EQ(b->session(), nullptr);
    EXPECT_FALSE(b->clientCreated());
    EXPECT_EQ(b->crypto(), nullptr);
    QString cert, key, keyPassword;
    b->getClientCertificate(cert, key, keyPassword);
    EXPECT_TRUE(cert.isEmpty());
}

// The stored password still needs the key file after the certificate has gone. Deleting the file
// along with the certificate would leave a password that nothing can open.
TEST_F(CredentialStore, RemovingACertificateBesideCredentialsKeepsTheKeyFile)
{
    auto a = adapter();
    ASSERT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 0);
    ASSERT_EQ(a->setCertificate(QStringLiteral("/etc/c.pem"), QStringLiteral("/etc/k.pem"), QStringLiteral("kp")), 0);
    EXPECT_EQ(a->removeCertificate(), 0);
    EXPECT_TRUE(QFileInfo::exists(kKeyFile));
    auto b = adapter();
    EXPECT_EQ(b->reloadCredentials(), 0);
    expectCredentials(*b, QStringLiteral("admin"), kPassword);
}

// Separates two kinds of nothing: no store at all, where reload answers 0, and an incomplete one,
// where it answers 1. Neither may produce a session.
TEST_F(CredentialStore, ReloadWithNothingOrHalfStored)
{
    auto a = adapter();
    EXPECT_EQ(a->reloadCredentials(), 0); // no key file, nothing held
    EXPECT_EQ(a->session(), nullptr);

    // A user name without a password, key file present.
    ASSERT_EQ(a->storeCredentials(QString(), QStringLiteral("admin"), QString(), 0), 0);
    // Writing a key file by hand rules out its absence as the reason for the result below; what is
    // lacking is the password.
    ASSERT_TRUE(CGlobal::writeTextFile(QStringLiteral("00"), kKeyFile, true));
    EXPECT_EQ(a->reloadCredentials(), 1);
    EXPECT_EQ(a->session(), nullptr);
}

// An empty string means "leave this field alone", not "clear it". That lets credentials and
// certificate share one record without either store wiping the other's fields.
TEST_F(CredentialStore, StoresSetOnlyGivenFieldsAndKeepTheOtherKind)
{
    auto a = adapter();
    ASSERT_EQ(a->storeCredentials(QStringLiteral("aa"), QStringLiteral("admin"), QStringLiteral("0f"), 0), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("DB does not contain Aro credentials, creating a new entry")), 1);
    ASSERT_EQ(a->storeCertificate(QString(), QStringLiteral("/c"), QStringLiteral("/k"), QStringLiteral("1e"), 7), 0);
    // The record already exists from the credentials store, so this counts as an update although
    // no certificate was in it before.
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("DB contain Aro certificate, updating the entry")), 1);
    // With every field empty the call still succeeds, and the checks below show that nothing was
    // lost.
    ASSERT_EQ(a->storeCredentials(QString(), QString(), QString(), 0), 0);

    const HSharedPtr record = CRecordFile::load(QStringLiteral("CVEKAroDetails"));
    ASSERT_TRUE(record);
    bool ok = false;
    EXPECT_EQ(stored("passphrase"), QStringLiteral("aa"));
    EXPECT_EQ(stored("username"), QStringLiteral("admin"));
    EXPECT_EQ(stored("password"), QStringLiteral("0f"));
    EXPECT_EQ(stored("certificatepath"), QStringLiteral("/c"));
    EXPECT_EQ(stored("privatekeypassword"), QStringLiteral("1e"));
    // The 7 given with the certificate survives the later call that passes 0.
    EXPECT_EQ(record->getLongLong(QStringLiteral("providertype"), &ok), 7);
    EXPECT_FALSE(record->getBool(QStringLiteral("isread"), &ok));
}

// When the record cannot be saved, the whole set fails: no key file stays behind without a record
// to match, and the adapter gets no session for credentials that were not kept.
TEST_F(CredentialStore, UnwritableRecordFailsTheSetAndLeavesNoKeyFile)
{
    makeVitalReadOnly();
    auto a = adapter();
    EXPECT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to update Aro credentials to DB")), 1);
    EXPECT_FALSE(QFileInfo::exists(kKeyFile));
    EXPECT_EQ(a->session(), nullptr);
}

TEST_F(CredentialStore, KeyFileThatCannotBeWrittenLeavesTheRecordAsItWas)
{
    ASSERT_TRUE(QDir().mkpath(kKeyFile)); // a directory where the key file belongs
    auto a = adapter();
    EXPECT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to write AES key to file")), 1);
    // The marker proves that no record was written at all. A record saved without its key file
    // would hold a password that cannot be opened.
    EXPECT_EQ(stored("passphrase"), QStringLiteral("<no record>"));
    // The adapter drops the keys it had made, so a later store cannot go on with keys that never
    // reached the disk.
    EXPECT_EQ(a->crypto(), nullptr);
}

// Walks the key file through both orders of removal: credentials first and certificate last, then
// credentials alone. The file must last exactly as long as some stored secret needs it.
TEST_F(CredentialStore, ClearingCredentials)
{
    auto a = adapter();
    EXPECT_EQ(a->clearAroCredentials(), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("DB does not contain Aro credentials, doing nothing")), 1);

    // Beside a certificate the key file stays; alone it goes.
    ASSERT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 0);
    ASSERT_EQ(a->setCertificate(QStringLiteral("/etc/c.pem"), QStringLiteral("/etc/k.pem"), QStringLiteral("kp")), 0);
    EXPECT_EQ(a->clearAroCredentials(), 0);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("DB contain Aro credentials, removing it")), 1);
    EXPECT_EQ(stored("username"), QString());
    EXPECT_EQ(stored("password"), QString());
    EXPECT_TRUE(QFileInfo::exists(kKeyFile));

    ASSERT_EQ(a->removeCertificate(), 0); // no user name left: the key file goes
    EXPECT_FALSE(QFileInfo::exists(kKeyFile));
    ASSERT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 0);
    EXPECT_EQ(a->clearAroCredentials(), 0);
    EXPECT_FALSE(QFileInfo::exists(kKeyFile));
}

TEST_F(CredentialStore, RemovingACertificateWithoutARecord)
{
    // Having nothing to remove is answered with 1 and an INFO line, the same pattern as clearing
    // credentials without a record.
    EXPECT_EQ(adapter()->removeCertificate(), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("DB does not contain Aro certificate, doing nothing")), 1);
}

// What a process killed during a key change leaves: the new key file under
// its second name, beside the old record or the new one. The next user of
// the store keeps the key file that opens the record.
TEST_F(CredentialStore, KeyChangeCutShortKeepsTheKeyFileThatOpensTheRecord)
{
    auto a = adapter();
    ASSERT_EQ(a->setCredentials(QStringLiteral("old"), QStringLiteral("pw-old")), 0);
    const QByteArray oldKey = keyFileText();
    const QByteArray oldRecord = vektest::readFile(kRecordFile);
    // This adapter already has keys loaded, so the second store makes new ones. That yields two
    // matching pairs, old and new, from which the interrupted states below are put together.
    ASSERT_EQ(a->setCredentials(QStringLiteral("new"), QStringLiteral("pw-new")), 0); // keys change
    const QByteArray newKey = keyFileText();
    const QByteArray newRecord = vektest::readFile(kRecordFile);
    ASSERT_NE(newKey, oldKey);
    // The adapter goes before the files are rewritten by hand, so only the saved bytes carry over
    // into the cases.
    a.reset();

    struct Case
    {
        const char *name;
        QByteArray record;
        QByteArray key; // empty: no key file under its own name
        // Also the tail of the expected password: "old" goes with "pw-old", "new" with "pw-new".
        const char *user;
        QByteArray keptKey;
    };
    // The waiting file holds the new key in all three cases. In the first it does not open the old
    // record, so it is dropped and the old key stays. In the other two it does open the new record
    // and must take over the proper name, replacing the old key or filling the empty place.
    const Case cases[] = {
        {"killed before the record was written", oldRecord, oldKey, "old", oldKey},
        {"killed before the rename", newRecord, oldKey, "new", newKey},
        {"first keys, killed before the rename", newRecord, QByteArray(), "new", newKey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten for every case, because the store at the end of the previous round replaced
        // both the record and the key file.
        ASSERT_TRUE(vektest::writeFile(kRecordFile, c.record));
        ::unlink(QFile::encodeName(kKeyFile).constData());
        if (!c.key.isEmpty()) {
            ASSERT_TRUE(vektest::writeFile(kKeyFile, c.key));
        }
        ASSERT_TRUE(vektest::writeFile(kPendingKeyFile, newKey));

        auto fresh = adapter();
        EXPECT_EQ(fresh->reloadCredentials(), 0);
        expectCredentials(*fresh, QString::fromLatin1(c.user), QStringLiteral("pw-") + QString::fromLatin1(c.user));
        // Opening the record is not enough: the right key must also sit under its own name, with
        // the second name gone, or the next start would face the same choice again.
        EXPECT_EQ(keyFileText(), c.keptKey);
        EXPECT_FALSE(QFileInfo::exists(kPendingKeyFile));
        // And a store after it works on the pair it kept.
        ASSERT_EQ(fresh->setCredentials(QStringLiteral("after"), QStringLiteral("pw-after")), 0);
        // One more adapter reads from disk, so the new store is checked there and not only in the
        // memory of the adapter that made it.
        auto later = adapter();
        EXPECT_EQ(later->reloadCredentials(), 0);
        expectCredentials(*later, QStringLiteral("after"), QStringLiteral("pw-after"));
    }
}

// A link, a dangling link or a FIFO planted at the key file, the record or
// its lock is refused: no target is written or created, nothing blocks.
TEST_F(CredentialStore, PlantedLinksAndFifosAtTheFixedPathsAreRefused)
{
    const QString target = QStringLiteral("/opt/vek/target");
    // Link points at an existing file that must not be overwritten, Dangling at a missing one that
    // must not be created, and a plain open of a Fifo could wait forever for its other end.
    enum Kind { Link, Dangling, Fifo };
    struct Case
    {
        QString path;
        Kind kind;
    };
    const Case cases[] = {
        {kKeyFile, Link}, {kKeyFile, Dangling}, {kKeyFile, Fifo},
        {kRecordFile, Link}, {kRecordFile, Dangling}, {kRecordFile, Fifo},
        {kRecordFile + QStringLiteral(".lock"), Link}, {kRecordFile + QStringLiteral(".lock"), Dangling},
        {kRecordFile + QStringLiteral(".lock"), Fifo},
    };
    // Three paths times three kinds make nine cases, and the folder must exist before anything can
    // be planted in it.
    CRecordFile::ensureDirectory();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " kind " + std::to_string(c.kind));
        const QByteArray path = QFile::encodeName(c.path);
        ::unlink(QFile::encodeName(target).constData());
        // Only Link gets a target file. The target was removed just above, so for Dangling the
        // same symlink points at nothing.
        if (c.kind == Link) {
            ASSERT_TRUE(vektest::writeFile(target, "untouched"));
        }
        if (c.kind == Fifo)
            ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
        else
            ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), path.constData()), 0);

        auto a = adapter();
        EXPECT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 1);
        auto b = adapter();
        // The result is left unchecked; what matters is that the call returns and that the adapter
        // ends up with no credentials.
        b->reloadCredentials();
        expectCredentials(*b, QString(), QString());

        struct stat st;
        // lstat again, since following the link would report on the target and hide that the
        // planted entry had been replaced.
        ASSERT_EQ(::lstat(path.constData(), &st), 0); // still what was planted
        EXPECT_EQ(c.kind == Fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode), true);
        if (c.kind == Link)
            EXPECT_EQ(vektest::readFile(target), QByteArray("untouched"));
        else
            EXPECT_FALSE(QFileInfo::exists(target));
        EXPECT_FALSE(QFileInfo::exists(kPendingKeyFile));
        // All three paths are emptied, as the failed store may have created the ones not planted
        // and the next case must meet a single obstacle.
        for (const QString &f : {kKeyFile, kRecordFile, kRecordFile + QStringLiteral(".lock")})
            ::unlink(QFile::encodeName(f).constData());
    }
    ::unlink(QFile::encodeName(target).constData());
}

// The record folder must be a real one, root's, closed to others: otherwise
// the store and the reload fail with one ERROR line naming it.
TEST_F(CredentialStore, RecordFolderThatIsNotTheAgentsOwnIsRefused)
{
    const QString open = QStringLiteral("/opt/vek/open");
    // Each form breaks one condition and keeps the others: a link instead of a real folder, a mode
    // open to everyone, or an owner other than root.
    enum Form { LinkToOpenFolder, OpenToOthers, NotRoots };
    for (Form form : {LinkToOpenFolder, OpenToOthers, NotRoots}) {
        SCOPED_TRACE(form);
        // Brings the real folder back at the start of each round, since the link form removes it
        // for good.
        CRecordFile::ensureDirectory();
        if (form == LinkToOpenFolder) {
            ASSERT_TRUE(QDir().mkpath(open));
            ::chmod(QFile::encodeName(open).constData(), 01777);
            ASSERT_TRUE(QDir(kVital).removeRecursively());
            ASSERT_EQ(::symlink(QFile::encodeName(open).constData(), "/opt/vek/vital"), 0);
        } else if (form == OpenToOthers) {
            ::chmod("/opt/vek/vital", 0777);
        } else {
            ASSERT_EQ(::chown("/opt/vek/vital", 1000, 1000), 0);
        }
        // The log keeps growing over the rounds, so lines are counted against this starting value:
        // one more after the store, two more after the reload.
        const int before = countLogLines(LOG_ERROR, kVital);
        auto a = adapter();
        EXPECT_EQ(a->setCredentials(QStringLiteral("admin"), kPassword), 1);
        EXPECT_EQ(countLogLines(LOG_ERROR, kVital), before + 1);
        auto b = adapter();
        EXPECT_NE(b->reloadCredentials(), 0);
        EXPECT_EQ(countLogLines(LOG_ERROR, kVital), before + 2);
        if (form == LinkToOpenFolder) {
            // An empty folder behind the link shows that no key, record or lock was written
            // through it.
            EXPECT_TRUE(QDir(open).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
            ::unlink("/opt/vek/vital");
            QDir(open).removeRecursively();
        }
        ::chmod("/opt/vek/vital", 0700);
        ::chown("/opt/vek/vital", 0, 0);
        // Checked after mode and owner are restored, and for the link form after the link is gone,
        // so the paths lead to the real location again.
        EXPECT_FALSE(QFileInfo::exists(kRecordFile));
        EXPECT_FALSE(QFileInfo::exists(kKeyFile));
    }
}

// The temporary folder holds the adapter's exchange lock: one that others
// may write to, or a link, leaves the adapter without it.
TEST_F(CredentialStore, TemporaryFolderThatIsNotTheAgentsOwnLeavesNoExchangeLock)
{
    const QString temp = CGlobal::s_tempDir.absolutePath();
    // The calls below use the path as fixed text; this check stops the case if the adapter's
    // temporary folder ever lies elsewhere, where changing the mode would test nothing.
    ASSERT_EQ(temp, QStringLiteral("/opt/vek/tmp"));
    ::chmod("/opt/vek/tmp", 0777);
    const int before = countLogLines(LOG_ERROR, temp);
    {
        auto a = adapter();
        // The adapter can still be built on an unsuitable folder; the refusal shows only when the
        // lock is asked for.
        EXPECT_EQ(a->lock(), 1);
    }
    ::chmod("/opt/vek/tmp", 0755);
    // Building the adapter and failing to lock together log a single ERROR line, not one for each
    // step.
    EXPECT_EQ(countLogLines(LOG_ERROR, temp), before + 1);
    auto b = adapter();
    // A new adapter gets the lock once the mode is back to 0755, so the earlier refusal came from
    // the mode and not from some other obstacle.
    ASSERT_EQ(b->lock(), 0);
    b->unlock();
}

} // namespace
