// The proof of component packages: real RPM packages built and signed with
// gpg by tools/mkbundle, checked by the host's rpm against the private RPM
// database of the test's namespace.
#include "securitytesthelpers.h"

#include <QStandardPaths>

#include <functional>

using securitytest::record;

namespace {

// The cases create this file empty or remove it before a check. A successful key import fills it
// with the maker key names, and the signer check needs those names, so content left by an earlier
// case would change the result of the next.
const QString kKeyFile = QStringLiteral("/opt/vek/.GPGimportkeys");

// Restores the rpm limits a case shortens.
struct RpmLimits
{
    // The limits are read when the object is constructed, so it has to be declared before a case
    // changes them; declared later, it would restore the shortened values.
    int start = CSecurityUtilityLinux::s_rpmStartTimeoutMs;
    int end = CSecurityUtilityLinux::s_rpmEndTimeoutMs;
    // Being a destructor, this also runs when a failed ASSERT leaves the case early, so the static
    // limits do not leak into later cases.
    ~RpmLimits()
    {
        CSecurityUtilityLinux::s_rpmStartTimeoutMs = start;
        CSecurityUtilityLinux::s_rpmEndTimeoutMs = end;
    }
};

// Runs tables of rows against verifyComponents. Each row gets its own staging tree, an optional
// change made to it, and a fresh key file and log; the rpm database, however, is shared, so what
// one row imports or installs is seen by the rows after it.
class ComponentsTest : public securitytest::SecurityUtilityTest
{
protected:
    struct Row
    {
        const char *what;
        QStringList packages; // mkbundle --rpm / --qcexe arguments
        // Called with the staging directory after mkbundle has filled it and before the check, to
        // tamper with, rename or add to what was staged; nullptr leaves the tree as it was made.
        std::function<void(const QString &)> change;
        bool keyFile; // an (empty) GPG key file exists
        // What verifyComponents must return: 0 when every package was verified, 1 when at least
        // one was not.
        int result;
        // Records made with record(), which must appear in this order; other records may lie
        // between them.
        QStringList inOrder;
        // Plain text that must occur nowhere in the log of the row. It mostly shows that a stage
        // was not reached or that a package did not pass by the wrong route.
        QStringList notLogged;
        QStringList absent = {}; // entries of the staging directory that must not appear
    };

    void runRows(const std::vector<Row> &rows)
    {
        // verifyComponents makes the staging directory the working directory and leaves it so;
        // without this flag TearDown would report that as a failure. TearDown still goes back to
        // the start directory.
        m_leavesWorkingDirectory = true;
        int n = 0;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            // The row before left its own tree as the working directory, so each row is put back
            // to the same starting point.
            QDir::setCurrent(m_startDir);
            // The counter gives each row a directory of its own, row1, row2 and so on, so that no
            // packages or working files carry over.
            const QString dir = scratch(QStringLiteral("row%1").arg(++n));
            securitytest::mkbundle(QStringList{QStringLiteral("staging"), dir} + row.packages);
            if (row.change)
                row.change(dir);
            // Removed first in any case, because the row before may have had the maker names
            // recorded in it. A row with keyFile set then starts with an empty file, the others
            // with none.
            QFile::remove(kKeyFile);
            if (row.keyFile) {
                ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
            }
            // Started only after the tree is complete, so the order and the counts below cover
            // this row's check alone.
            securitytest::startLog();
            EXPECT_EQ(utility.verifyComponents(dir), row.result);
            // The staging directory stays the working directory.
            EXPECT_EQ(QDir::currentPath(), QDir(dir).canonicalPath());
            QString missing;
            EXPECT_TRUE(securitytest::logHasInOrder(row.inOrder, &missing))
                << "missing (in order): " << missing.toStdString() << "\nlog:\n" << globaltest::logText().toStdString();
            for (const QString &text : row.notLogged) {
                // Blanks and line breaks are taken out of both the log and the text, so a long
                // record broken over lines cannot hide a text that should be absent.
                EXPECT_EQ(globaltest::logText().remove(QRegularExpression(QStringLiteral("[\n ]")))
                              .count(QString(text).remove(QRegularExpression(QStringLiteral("[\n ]")))),
                          0)
                    << text.toStdString();
            }
            // These are the check's own working files. They must be gone after failed rows too,
            // not just after those that pass.
            for (const char *working : {"outfile.txt", "outfile_rpm_checksig.txt", "outfile_rpm_check_signer.txt",
                                        "outfile_rpm_check_grep_signature.txt"})
                EXPECT_FALSE(securitytest::entryExists(dir + QLatin1Char('/') + QLatin1String(working))) << working;
            // Unlike the working files, the checksum list stays in the staging directory, whatever
            // the result.
            EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/zabUnsignedComponents.sha512")).isFile());
            for (const QString &entry : row.absent)
                EXPECT_FALSE(securitytest::entryExists(dir + QLatin1Char('/') + entry)) << entry.toStdString();
            // The keys folder exists exactly when the RPM packages were looked at.
            EXPECT_EQ(QFileInfo(dir + QStringLiteral("/keys")).isDir(),
                      globaltest::countLogLines(LOG_INFO, QStringLiteral("The Keys path is created")) == 1);
        }
    }
};

// The option holds both the file name and how it is to be treated: "a.qcexe=listed" becomes
// "--qcexe=a.qcexe=listed". "listed" stands for a package the built-in checksum list knows,
// "unlisted" for one it does not.
QString qcexe(const char *option)
{
    return QStringLiteral("--qcexe=") + QLatin1String(option);
}

// Same form as qcexe(), but the part after the name says how the package is signed: "1" for maker
// key 1, "other" for another key, and "unsigned" or "forged" for none.
QString rpmArg(const char *option)
{
    return QStringLiteral("--rpm=") + QLatin1String(option);
}

// Appending keeps the file name and changes only the content, so the package is still found in the
// checksum list but its digest no longer matches.
void tamper(const QString &path)
{
    vektest::writeFile(path, vektest::readFile(path) + "tampered\n");
}

// The QCEXE stage comes first, and only its success leads on to the RPM stage. It also succeeds
// when there is no QCEXE at all, which is why the rows with RPM packages alone get that far.
const QString kQcexeOk = record(LOG_INFO, QStringLiteral("SHA512SUM verification of QCEXEs has succeeded. Proceeding to RPM verification."));
const QString kQcexeFailed = record(LOG_ERROR, QStringLiteral("SHA512SUM verification of QCEXEs has failed."));
const QString kRpmOk = record(LOG_INFO, QStringLiteral("Checksig verification of RPMs has succeeded."));
const QString kRpmFailed = record(LOG_ERROR, QStringLiteral("Checksig verification of RPMs has failed."));

// Expected for packages that passed by checksum. A package that passed by its signature is
// reported with the signer record instead.
QString removed(const char *name)
{
    return record(LOG_INFO, QStringLiteral("The verification of the component=[%1] succeeded. It has been removed from componentList.")
                                .arg(QLatin1String(name)));
}

// The names are put between the brackets as given, so they have to be the exact remainder of the
// component list: with a.qcexe passed and ba.qcexe tampered with, only "ba.qcexe" is left.
QString notVerified(const char *names)
{
    return record(LOG_ERROR, QStringLiteral("The verification failed. The components not verified are=[%1].").arg(QLatin1String(names)));
}

// Expected for QCEXE and RPM packages alike when the checksum list has no line for them. A listed
// package with a wrong digest gives only the notVerified record.
QString notFound(const char *name)
{
    return record(LOG_ERROR, QStringLiteral("The component [%1] was not found in the RPM checksig command output.").arg(QLatin1String(name)));
}

// Marks the first of two steps: rpm accepted the signature, but the signer is still to be compared
// with the maker keys. A row can therefore expect this record and still fail, as the one without a
// GPG key file does.
QString bySignature(const char *name)
{
    return record(LOG_INFO, QStringLiteral("Checksig verification of %1 has been completed successfully. Proceeding to Signer verification.")
                                .arg(QLatin1String(name)));
}

// Packages that can pass only by the built-in SHA-512 list. The rows show that names are matched
// whole, that one bad package fails the whole set while the good ones are still reported, and that
// a failure here stops the check before the keys folder is made.
TEST_F(ComponentsTest, PackagesWithoutSignature)
{
    const std::vector<Row> rows = {
        {"no package at all", {}, nullptr, true, 0,
         {kQcexeOk, record(LOG_INFO, QStringLiteral("The Keys path is created. Public Keys will be stored at [")),
          record(LOG_INFO, QStringLiteral("The import of the public keys is successful.")), kRpmOk},
         {QStringLiteral("rpm --checksig")}},
        {"a listed QCEXE", {qcexe("a.qcexe=listed")}, nullptr, true, 0,
         {removed("a.qcexe"), record(LOG_INFO, QStringLiteral("The verification of the entire component list has succeeded.")),
          kQcexeOk, kRpmOk},
         {}},
        {"three listed packages", {qcexe("a.qcexe=listed"), qcexe("ba.qcexe=listed"), qcexe("c.rared=listed")}, nullptr,
         true, 0, {removed("a.qcexe"), removed("ba.qcexe"), removed("c.rared"), kQcexeOk, kRpmOk}, {}},
        {"an unlisted QCEXE", {qcexe("x.qcexe=unlisted")}, nullptr, true, 1,
         {notFound("x.qcexe"), notVerified("x.qcexe"), kQcexeFailed}, {QStringLiteral("The Keys path is created")}},
        {"the second of two reported FAILED", {qcexe("a.qcexe=listed"), qcexe("ba.qcexe=listed")},
         [](const QString &d) { tamper(d + QStringLiteral("/ba.qcexe")); }, true, 1,
         {removed("a.qcexe"), notVerified("ba.qcexe"), kQcexeFailed}, {QStringLiteral("The Keys path is created")}},
        // "ba.qcexe: OK" says nothing about a.qcexe.
        {"a failed a.qcexe beside a passing ba.qcexe", {qcexe("a.qcexe=listed"), qcexe("ba.qcexe=listed")},
         [](const QString &d) { tamper(d + QStringLiteral("/a.qcexe")); }, true, 1,
         {removed("ba.qcexe"), notVerified("a.qcexe"), kQcexeFailed}, {QStringLiteral("component=[a.qcexe] succeeded")}},
        {"a listed .rared", {qcexe("c.rared=listed")}, nullptr, true, 0, {removed("c.rared"), kQcexeOk}, {}},
        {"an unlisted .RARED", {qcexe("X.RARED=unlisted")}, nullptr, true, 1, {notFound("X.RARED"), kQcexeFailed}, {}},
        // The bundle's own list never vouches for its own packages.
        {"a bundle's own list naming its own package", {qcexe("x.qcexe=unlisted")},
         [](const QString &d) {
             // sha512sum prints the digest as 128 hex digits, two for each of its 64 bytes,
             // followed by the path it was given. Only the digest is kept and joined to the bare
             // name, so the planted list would really match the package if it were used.
             QByteArray listing;
             vektest::runProgram(QStringLiteral("sha512sum"), {d + QStringLiteral("/x.qcexe")}, &listing);
             vektest::writeFile(d + QStringLiteral("/zabUnsignedComponents.sha512"),
                                listing.left(128) + "  x.qcexe\n");
         },
         true, 1,
         {record(LOG_INFO, QStringLiteral("Replaced zabUnsignedComponents.sha512 in the staging directory with the built-in copy")),
          notFound("x.qcexe"), kQcexeFailed},
         {}},
    };
    runRows(rows);
}

// RPM packages pass either by a signature of a maker key or, failing that, by the built-in
// checksum list. A package whose signature rpm accepts but whose signer is unknown fails in the
// same way as an unsigned one. The order of the rows matters, since the later ones leave a key and
// a package in the rpm database.
TEST_F(ComponentsTest, RpmPackages)
{
    // The id of maker key 1 becomes part of a package name in the last row, so that a search for
    // that id finds two installed entries, the key and the package.
    const QString id1 = TrustAnchors::makerKeys().at(0).id;
    // mkbundle writes the public key of the other signer to this file, and the row's change then
    // imports it. The lambda captures the path by value.
    const QString ring = scratch(QStringLiteral("ring.pub"));
    const std::vector<Row> rows = {
        {"signed by maker key 1, the key imported and recorded", {rpmArg("k1.rpm=1")}, nullptr, true, 0,
         {record(LOG_INFO, QStringLiteral("The import of the public keys is successful.")), bySignature("k1.rpm"),
          record(LOG_INFO, QStringLiteral("Signer information for the component=[k1.rpm] verified.")), kRpmOk},
         {QStringLiteral("verifying them using checksum")}},
        {"signed by another key: NOT OK", {rpmArg("o.rpm=other")}, nullptr, true, 1,
         {record(LOG_INFO, QStringLiteral("1 components could not be verified through signature; verifying them using checksum")),
          notFound("o.rpm"), kRpmFailed},
         {QStringLiteral("Checksig verification of o.rpm has been completed")}},
        // "digests OK" alone: no signature was checked.
        {"unsigned and unlisted", {rpmArg("u.rpm=unsigned")}, nullptr, true, 1,
         {record(LOG_INFO, QStringLiteral("1 components could not be verified through signature; verifying them using checksum")),
          notFound("u.rpm"), kRpmFailed},
         {QStringLiteral("Checksig verification of u.rpm has been completed")}},
        {"unsigned and listed", {rpmArg("vekcanned-1.0-1.noarch.rpm=unsigned")}, nullptr, true, 0,
         {removed("vekcanned-1.0-1.noarch.rpm"), kRpmOk},
         {QStringLiteral("Checksig verification of vekcanned-1.0-1.noarch.rpm has been completed")}},
        // The signer is read from rpm's signature tags, never from the package's text.
        {"unsigned, its description ending in maker key 1's signature line", {rpmArg("f.rpm=forged")}, nullptr, true, 1,
         {record(LOG_INFO, QStringLiteral("1 components could not be verified through signature; verifying them using checksum")),
          notFound("f.rpm"), kRpmFailed},
         {QStringLiteral("Checksig verification of f.rpm has been completed"), QStringLiteral("component=[f.rpm] verified")}},
        // rpm would run the command inside the name (a marker file in the
        // staging directory, rpm's working directory); no checksum vouches
        // for such a package, and the others are still checked.
        {"names rpm would expand, beside a good package", {rpmArg("k1.rpm=1"), rpmArg("k2.rpm=1"), rpmArg("k3.rpm=1")},
         [](const QString &d) {
             // Renamed after mkbundle has built and signed them: the packages are sound and signed
             // by maker key 1, so only their names can be the reason for the refusal.
             QFile::rename(d + QStringLiteral("/k1.rpm"), d + QStringLiteral("/k%(touch vekmarker).rpm"));
             QFile::rename(d + QStringLiteral("/k2.rpm"), d + QStringLiteral("/--eval=%(touch vekmarker).rpm"));
         },
         true, 1,
         {record(LOG_ERROR, QStringLiteral("The component [--eval=%(touch vekmarker).rpm] is not handed to rpm: its name holds \"%\" or begins with \"-\"")),
          record(LOG_ERROR, QStringLiteral("The component [k%(touch vekmarker).rpm] is not handed to rpm")),
          record(LOG_INFO, QStringLiteral("Signer information for the component=[k3.rpm] verified.")), kRpmFailed},
         {QStringLiteral("verifying them using checksum")},
         {QStringLiteral("vekmarker")}},
        {"an .RPM never passes by signature", {rpmArg("K1.RPM=1")}, nullptr, true, 1,
         {record(LOG_INFO, QStringLiteral("1 components could not be verified through signature; verifying them using checksum")),
          notFound("K1.RPM"), kRpmFailed},
         {QStringLiteral("Checksig verification of K1.RPM has been completed")}},
        {"no GPG key file", {rpmArg("k1.rpm=1")}, nullptr, false, 1,
         {bySignature("k1.rpm"), record(LOG_ERROR, QStringLiteral("GPG key imported list was empty. Verification failed for [k1.rpm]")),
          record(LOG_WARN, QStringLiteral("Signer could not be verified for k1.rpm")), kRpmFailed},
         {}},
        {"one of two passes by signature", {rpmArg("k1.rpm=1"), rpmArg("o.rpm=other")}, nullptr, true, 1,
         {record(LOG_INFO, QStringLiteral("Signer information for the component=[k1.rpm] verified.")),
          record(LOG_INFO, QStringLiteral("1 components could not be verified through signature; verifying them using checksum")),
          notFound("o.rpm"), notVerified("o.rpm"), kRpmFailed},
         {QStringLiteral("The component [k1.rpm]")}},
        // rpm reads "[g].rpm" as a pattern matching g.rpm, the maker's: the
        // signer is read from the package that rpm's own check passed.
        {"a name rpm would read as a pattern, beside the maker's package it matches",
         {rpmArg("[g].rpm=other"), rpmArg("g.rpm=1"), QStringLiteral("--other-key"), ring}, [ring](const QString &) {
             // With the other key in rpm's ring, rpm itself accepts the signature of [g].rpm. The
             // row thus gets past the signature step and rests on the comparison of the signer
             // alone.
             int code = 0;
             securitytest::rpm({QStringLiteral("--import"), ring}, &code);
             EXPECT_EQ(code, 0);
         },
         true, 1,
         {bySignature("[g].rpm"),
          record(LOG_ERROR, QStringLiteral("Signer information for the component=[[g].rpm] not available in the list of verified BREL public keys. Verification failed.")),
          record(LOG_WARN, QStringLiteral("Signer could not be verified for [g].rpm")), bySignature("g.rpm"),
          record(LOG_INFO, QStringLiteral("Signer information for the component=[g.rpm] verified.")),
          record(LOG_INFO, QStringLiteral("1 components could not be verified through signature; verifying them using checksum")),
          notFound("[g].rpm"), kRpmFailed},
         {QStringLiteral("component=[[g].rpm] verified")}},
        // Last: it leaves a package named after key 1 in the database.
        {"a key id matching two installed packages", {rpmArg("k1.rpm=1"), QStringLiteral("--rpm=x%1.rpm=unsigned").arg(id1)},
         [id1](const QString &d) {
             const QString named = d + QStringLiteral("/x%1.rpm").arg(id1);
             int code = 0;
             // --justdb enters the package in the database without installing files, and
             // --nosignature is needed because it is unsigned.
             securitytest::rpm({QStringLiteral("-i"), QStringLiteral("--justdb"), QStringLiteral("--nodeps"),
                                QStringLiteral("--nosignature"), named}, &code);
             EXPECT_EQ(code, 0);
             // Removed from the staging directory so that it is not checked as a component itself;
             // the failure then comes from k1.rpm and the doubled match alone.
             QFile::remove(named);
         },
         true, 1,
         {record(LOG_ERROR, QStringLiteral("Signer information for the component=[k1.rpm] not available in the list of verified BREL public keys. Verification failed.")),
          record(LOG_WARN, QStringLiteral("Signer could not be verified for k1.rpm")), kRpmFailed},
         {}},
    };
    runRows(rows);
    // The row with the pattern name imported a key of no maker. It has to go before the count
    // below, which expects just the four maker keys, and before later cases rely on the ring.
    securitytest::removeKeysOfNoMaker();
    EXPECT_EQ(securitytest::installedKeys().size(), 4);
}

TEST_F(ComponentsTest, TheMakerNamesAreRecordedIntoAnEmptyKeyFile)
{
    m_leavesWorkingDirectory = true;
    const QString dir = scratch(QStringLiteral("tree"));
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("k1.rpm=1")});
    ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
    EXPECT_EQ(utility.verifyComponents(dir), 0);
    // Each name is followed by a semicolon, the last one included: names a and b would give
    // "a;b;". The order is that of makerKeys().
    EXPECT_EQ(vektest::readFile(kKeyFile), (securitytest::allMakerNames().join(QLatin1Char(';')) + QLatin1Char(';')).toLatin1());
}

// A full staging directory: the built-in checksum list cannot be placed,
// and the log says which write failed, why and how much room was left,
// beside the check's own failure.
TEST_F(ComponentsTest, AFullStagingDirectorySaysSo)
{
    m_leavesWorkingDirectory = true;
    const QString dir = scratch(QStringLiteral("full"));
    // The tree is made inside the callback, since mkbundle needs room to write it; that no room is
    // left afterwards is asserted separately, so the case cannot pass on a disk that still has
    // space.
    const vektest::FullFileSystem disk(dir, 2048, [&] {
        securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("o.rpm=other")});
    });
    ASSERT_TRUE(disk.isFull());
    // The key file lies outside the full directory, so it can still be written and does not add a
    // failure of its own.
    ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
    securitytest::startLog();
    EXPECT_EQ(utility.verifyComponents(dir), 1);
    EXPECT_LOG_IN_ORDER(
        record(LOG_ERROR, QStringLiteral("writing %1/zabUnsignedComponents.sha512 failed: No space left on device (%1: "
                                         "0 bytes free)")
                              .arg(dir)),
        record(LOG_ERROR, QStringLiteral("The SHA512 file=[zabUnsignedComponents.sha512] could not be copied to the "
                                         "stagingDirectory=[%1]. Verification will fail.")
                              .arg(dir)));
    // disk is destroyed at the end of the test body, before TearDown runs, so the working
    // directory is moved out of its tree here.
    QDir::setCurrent(m_startDir);
}

// Calls the three single-package checks directly on each file and counts the commands and errors
// in the log. The counts show which check starts which rpm command, and that a refused file starts
// none.
TEST_F(ComponentsTest, SinglePackageChecks)
{
    const QString dir = scratch(QStringLiteral("packages"));
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("k1.rpm=1"), rpmArg("o.rpm=other"), rpmArg("u.rpm=unsigned"),
                            rpmArg("f.rpm=forged")});
    // A key of no maker, in rpm's ring: rpm's own check passes its package.
    const QString ring = scratch(QStringLiteral("ring.pub"));
    // Adds one more package to the same directory and writes the key that signed it to ring. That
    // key is imported below, which makes [k]1.rpm pass the signature check and fail only on its
    // signer.
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("[k]1.rpm=other"), QStringLiteral("--other-key"), ring});
    int code = 0;
    for (const QString &key : {securitytest::makerKeyFile(0), ring}) {
        securitytest::rpm({QStringLiteral("--import"), key}, &code);
        ASSERT_EQ(code, 0);
    }
    const QString blanks = scratch(QStringLiteral("with blanks"));
    ASSERT_TRUE(QDir().mkpath(blanks));
    ASSERT_TRUE(QFile::copy(dir + QStringLiteral("/k1.rpm"), blanks + QStringLiteral("/k 1.rpm")));
    // Text that rpm would read as a list of package names.
    ASSERT_TRUE(vektest::writeFile(dir + QStringLiteral("/m.rpm"), (dir + QStringLiteral("/k1.rpm\n")).toUtf8()));

    struct Case
    {
        QString package;
        // The expected return values of checkRpmSignature and checkKnownSignerKey, 0 for passed
        // and 1 for failed. They double as factors in the log counts below.
        int signature, knownSigner;
        const char *refused; // why no copy reaches rpm, or nullptr
    };
    const Case cases[] = {
        {dir + QStringLiteral("/k1.rpm"), 0, 0, nullptr},
        {dir + QStringLiteral("/u.rpm"), 1, 1, nullptr},
        {dir + QStringLiteral("/f.rpm"), 1, 1, nullptr},
        {dir + QStringLiteral("/o.rpm"), 1, 1, nullptr},
        // rpm would read "[k]1.rpm" as a pattern matching k1.rpm.
        {dir + QStringLiteral("/[k]1.rpm"), 0, 1, nullptr},
        {dir + QStringLiteral("/m.rpm"), 1, 1, "it is no RPM package"},
        {dir + QStringLiteral("/missing.rpm"), 1, 1, "no private copy of it could be made"},
        {blanks + QStringLiteral("/k 1.rpm"), 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.package.toStdString());
        securitytest::startLog();
        EXPECT_EQ(utility.checkRpmSignature(c.package), c.signature);
        EXPECT_EQ(utility.checkKnownSignerKey(c.package), c.knownSigner);
        // The combined check passes only when both single ones do: k1.rpm gives 0, while [k]1.rpm,
        // with 0 and 1, gives 1.
        EXPECT_EQ(utility.checkMakerSignedPackage(c.package), c.signature == 0 && c.knownSigner == 0 ? 0 : 1);
        if (c.refused) {
            // Three, because each of the three checks called above refuses the file on its own.
            EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("The package [%1] is not handed to rpm: %2")
                                                               .arg(c.package, QLatin1String(c.refused))),
                      3);
            EXPECT_EQ(globaltest::countLogLines(LOG_DEBUG, QStringLiteral("command : [")), 0);
            continue;
        }
        // rpm reads only the agent's private copy, never the name given.
        EXPECT_EQ(globaltest::countLogLines(LOG_DEBUG, QStringLiteral("command : [rpm --checksig /opt/vek/tmp/vekprivate.")), 2);
        // checkKnownSignerKey queries the signer once in any case; checkMakerSignedPackage does so
        // only after the signature has passed. That makes two queries for k1.rpm and one for
        // u.rpm.
        EXPECT_EQ(globaltest::countLogLines(LOG_DEBUG, QStringLiteral("command : [rpm -qp --qf")), 1 + (c.signature == 0));
        EXPECT_EQ(globaltest::countLogLines(LOG_DEBUG, c.package), 0);
        // Both checks that run --checksig report a bad signature, so u.rpm gives 2 * 1 = 2 records
        // and k1.rpm none.
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM Checksig verification failed for rpm : [%1]").arg(c.package)),
                  2 * c.signature);
        // Follows the number of queries above: u.rpm gives 1 * (1 + 0) = 1, [k]1.rpm gives 1 * (1
        // + 1) = 2, and a known signer gives 0.
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM %1 key is unknown, rpm query output is [").arg(c.package)),
                  c.knownSigner * (1 + (c.signature == 0)));
    }
    // The private copies must be gone after every outcome above, the refused files and the failed
    // checks included.
    EXPECT_TRUE(QDir(QStringLiteral("/opt/vek/tmp")).entryList({QStringLiteral("vekprivate.*")}, QDir::AllEntries).isEmpty());
    securitytest::removeKeysOfNoMaker();
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString()), 0); // the last case passed them all
    securitytest::startLog();
    EXPECT_EQ(utility.checkRpmSignature(dir + QStringLiteral("/o.rpm")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("NOT OK")), 1);

    // Signed by maker key 1, under names rpm would expand: neither check
    // starts rpm (the marker would appear in its working directory).
    const QString expanded = QStringLiteral("k%(touch vekmarker).rpm"), option = QStringLiteral("--eval=%(touch vekmarker).rpm");
    for (const QString &copy : {expanded, option})
        ASSERT_TRUE(QFile::copy(dir + QStringLiteral("/k1.rpm"), dir + QLatin1Char('/') + copy));
    // The bare names are resolved against this directory, and a command run from such a name would
    // leave its marker here, where the loop looks for it.
    ASSERT_TRUE(QDir::setCurrent(dir));
    // The absolute path is tried as well because it does not begin with "-" and its file name
    // holds the "%" only further on; it must be refused all the same.
    for (const QString &name : {expanded, option, dir + QLatin1Char('/') + expanded}) {
        SCOPED_TRACE(name.toStdString());
        securitytest::startLog();
        EXPECT_EQ(utility.checkRpmSignature(name), 1);
        EXPECT_EQ(utility.checkKnownSignerKey(name), 1);
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("The package [%1] is not handed to rpm").arg(name)), 2);
        EXPECT_EQ(globaltest::countLogLines(LOG_DEBUG, QStringLiteral("command : [")), 0);
        EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/vekmarker")));
    }
    // This case does not set m_leavesWorkingDirectory, so TearDown expects the start directory
    // again.
    ASSERT_TRUE(QDir::setCurrent(m_startDir));
}

// rpm's verdicts as rpm 4.18 (Debian 12) and rpm 4.11 (Red Hat 7) print
// them, given by a stand-in that answers --checksig with the recorded verdict
// for each package it is handed and passes every other call to the real rpm.
// Older rpm lists the kinds it checked; a signature kind must be among them.
TEST_F(ComponentsTest, ChecksigVerdictsOfNewerAndOlderRpm)
{
    m_leavesWorkingDirectory = true;
    const QString realRpm = QStandardPaths::findExecutable(QStringLiteral("rpm"));
    ASSERT_FALSE(realRpm.isEmpty());
    const QString bin = scratch(QStringLiteral("bin"));
    ASSERT_TRUE(globaltest::makeExecutable(
        bin + QStringLiteral("/rpm"),
        QStringLiteral("#!/bin/sh\n"
                       "if [ \"$1\" = --checksig ]; then\n"
                       "  shift\n"
                       "  for p in \"$@\"; do printf '%s: %s\\n' \"$p\" \"$VEKTEST_VERDICT\"; done\n"
                       "  [ -z \"$VEKTEST_CHANGE\" ] || echo changed >> \"$VEKTEST_CHANGE\"\n"
                       "  exit 0\n"
                       "fi\n"
                       "exec %1 \"$@\"\n")
            .arg(realRpm)
            .toUtf8()));
    vektest::prependPath(bin);
    const QString dir = scratch(QStringLiteral("tree"));
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("k1.rpm=1")});
    const QString package = dir + QStringLiteral("/k1.rpm");
    // Written once for all the rows, unlike in runRows, so later rows find the names recorded by
    // earlier ones.
    ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));

    struct Row
    {
        const char *rpm;
        const char *verdict;
        int result;
        bool changes = false; // the staged package changes while rpm reads its copy
    };
    // A kind counts as checked when it is in lower case: "rsa sha1 (md5) pgp md5 OK" names rsa and
    // pgp and passes, while "sha1 md5 OK" names digests alone and gives 1. A "NOT OK" at the end
    // fails the row whatever stands before it.
    const Row rows[] = {
        {"4.18", "digests signatures OK", 0},
        {"4.18", "digests OK", 1},
        {"4.18", "digests SIGNATURES NOT OK", 1},
        {"4.11", "rsa sha1 (md5) pgp md5 OK", 0},
        {"4.11", "(sha1) dsa sha1 md5 gpg OK", 0},
        {"4.11", "sha1 md5 OK", 1},
        {"4.11", "RSA sha1 ((MD5) PGP) md5 NOT OK (MISSING KEYS: RSA#2db95180 (MD5) PGP#2db95180)", 1},
        // A checked kind in lower case before the verdict NOT OK.
        {"4.11", "rsa sha1 (MD5) PGP md5 NOT OK", 1},
        {"4.11", "rsa sha1 (md5) pgp md5 OK", 1, true}, // last: it changes the package
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.rpm) + ": " + row.verdict);
        qputenv("VEKTEST_VERDICT", row.verdict);
        qputenv("VEKTEST_CHANGE", row.changes ? package.toUtf8() : QByteArray());
        securitytest::startLog();
        EXPECT_EQ(utility.checkRpmSignature(package), row.result);
        EXPECT_EQ(utility.verifyComponents(dir), row.result);
        // In the row that changes the package, the copy rpm read is good and its signer is
        // verified, so the record appears although the result is 1. The change is noticed only
        // afterwards.
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Signer information for the component=[k1.rpm] verified.")),
                  row.result == 0 || row.changes ? 1 : 0);
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("The package [%1] changed while it was checked").arg(package)),
                  row.changes ? 1 : 0);
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("The component [%1] changed while it was checked").arg(package)),
                  row.changes ? 1 : 0);
    }
    // Cleared so that processes started by later cases do not inherit them.
    qunsetenv("VEKTEST_VERDICT");
    qunsetenv("VEKTEST_CHANGE");
}

TEST_F(ComponentsTest, AnRpmThatNeverAnswersOrNeverStartsFailsTheSinglePackageChecks)
{
    RpmLimits limits;
    const QString bin = scratch(QStringLiteral("bin"));
    // exec replaces the shell with sleep, so ending the started process ends the sleep as well.
    // Its 30 seconds lie far beyond the limit set below.
    ASSERT_TRUE(globaltest::makeExecutable(bin + QStringLiteral("/rpm"), "#!/bin/sh\nexec sleep 30\n"));
    vektest::prependPath(bin);
    CSecurityUtilityLinux::s_rpmEndTimeoutMs = 200;
    // Only what begins like an RPM package reaches rpm.
    const QString package = scratch(QStringLiteral("x.rpm"));
    ASSERT_TRUE(vektest::writeFile(package, QByteArray("\xed\xab\xee\xdb", 4) + "rest of a package"));
    const QString copy = QStringLiteral("/opt/vek/tmp/vekprivate.");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(utility.checkRpmSignature(package), 1);
    EXPECT_EQ(utility.checkKnownSignerKey(package), 1);
    EXPECT_EQ(utility.importKnownKeys(), 1);
    // Three calls with a limit of 200 ms each stay well below this bound, while a single call that
    // waited for the sleep would take 30 seconds.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM query [rpm --checksig %1").arg(copy)), 1);
    // Two, from the signature and the signer check, which both read a private copy named pkg.rpm;
    // the key import names no package and is counted on its own below.
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("/pkg.rpm] timed out")), 2);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM query [rpm -qp --qf %|DSAHEADER?{%{DSAHEADER:pgpsig}}")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM query [rpm -q gpg-pubkey] timed out")), 1);

    // A PATH with nothing but a folder that does not exist means rpm cannot be started at all.
    // That is logged with a different text from the time-out, so the counts above and below do not
    // mix although the log is not restarted.
    qputenv("PATH", bin.toLocal8Bit() + "/none");
    EXPECT_EQ(utility.checkRpmSignature(package), 1);
    EXPECT_EQ(utility.importKnownKeys(), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Process start failed with command : rpm --checksig %1").arg(copy)), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Process start failed with command : rpm -q gpg-pubkey")), 1);
}

} // namespace

namespace {

// The built-in list cannot be placed (a folder of its name that is not
// empty): the working directory stays where it was. rpm reads the agent's
// copies of the packages wherever the check runs, so the signed package
// passes; the one that needs the checksum fails it.
TEST_F(ComponentsTest, AListThatCannotBePlacedFailsEveryPackageThatReachesTheChecksum)
{
    const QString dir = scratch(QStringLiteral("tree"));
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("k1.rpm=1"), rpmArg("o.rpm=other")});
    // The entry inside keeps the folder from being empty, so it cannot simply be replaced by a
    // file of the same name.
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/zabUnsignedComponents.sha512/held")));
    ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
    const QString elsewhere = scratch(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir::setCurrent(elsewhere));
    // The expected start directory is moved along, so that TearDown compares with this one. It is
    // read back from currentPath so that resolved links do not make the two differ.
    m_startDir = QDir::currentPath();

    EXPECT_EQ(utility.verifyComponents(dir), 1);
    EXPECT_EQ(QDir::currentPath(), m_startDir);
    // The failed copy does not end the check: the QCEXE stage has nothing to verify and succeeds,
    // k1.rpm passes by its signature, and only o.rpm, which needs the list, is left over and makes
    // the result 1.
    EXPECT_LOG_IN_ORDER(
        record(LOG_ERROR, QStringLiteral("The SHA512 file=[zabUnsignedComponents.sha512] could not be copied to the stagingDirectory=[%1]. Verification will fail.")
                              .arg(dir)),
        kQcexeOk, bySignature("k1.rpm"), record(LOG_INFO, QStringLiteral("Signer information for the component=[k1.rpm] verified.")),
        record(LOG_INFO, QStringLiteral("1 components could not be verified through signature; verifying them using checksum")),
        notFound("o.rpm"), kRpmFailed);
    // The working files were written, and removed, where the check ran.
    EXPECT_TRUE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

} // namespace
