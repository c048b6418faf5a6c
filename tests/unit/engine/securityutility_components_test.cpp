// The proof of component packages: real RPM packages built and signed with
// gpg by tools/mkbundle, checked by the host's rpm against the private RPM
// database of the test's namespace.
#include "securitytesthelpers.h"

#include <functional>

using securitytest::record;

namespace {

const QString kKeyFile = QStringLiteral("/opt/vek/.GPGimportkeys");

// Restores the rpm limits a case shortens.
struct RpmLimits
{
    int start = CSecurityUtilityLinux::s_rpmStartTimeoutMs;
    int end = CSecurityUtilityLinux::s_rpmEndTimeoutMs;
    ~RpmLimits()
    {
        CSecurityUtilityLinux::s_rpmStartTimeoutMs = start;
        CSecurityUtilityLinux::s_rpmEndTimeoutMs = end;
    }
};

class ComponentsTest : public securitytest::SecurityUtilityTest
{
protected:
    struct Row
    {
        const char *what;
        QStringList packages; // mkbundle --rpm / --qcexe arguments
        std::function<void(const QString &)> change;
        bool keyFile; // an (empty) GPG key file exists
        int result;
        QStringList inOrder;
        QStringList notLogged;
        QStringList absent = {}; // entries of the staging directory that must not appear
    };

    void runRows(const std::vector<Row> &rows)
    {
        m_leavesWorkingDirectory = true;
        int n = 0;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            QDir::setCurrent(m_startDir);
            const QString dir = scratch(QStringLiteral("row%1").arg(++n));
            securitytest::mkbundle(QStringList{QStringLiteral("staging"), dir} + row.packages);
            if (row.change)
                row.change(dir);
            QFile::remove(kKeyFile);
            if (row.keyFile) {
                ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
            }
            securitytest::startLog();
            EXPECT_EQ(utility.verifyComponents(dir), row.result);
            // The staging directory stays the working directory.
            EXPECT_EQ(QDir::currentPath(), QDir(dir).canonicalPath());
            QString missing;
            EXPECT_TRUE(securitytest::logHasInOrder(row.inOrder, &missing))
                << "missing (in order): " << missing.toStdString() << "\nlog:\n" << globaltest::logText().toStdString();
            for (const QString &text : row.notLogged) {
                EXPECT_EQ(globaltest::logText().remove(QRegularExpression(QStringLiteral("[\n ]")))
                              .count(QString(text).remove(QRegularExpression(QStringLiteral("[\n ]")))),
                          0)
                    << text.toStdString();
            }
            for (const char *working : {"outfile.txt", "outfile_rpm_checksig.txt", "outfile_rpm_check_signer.txt",
                                        "outfile_rpm_check_grep_signature.txt"})
                EXPECT_FALSE(securitytest::entryExists(dir + QLatin1Char('/') + QLatin1String(working))) << working;
            EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/zabUnsignedComponents.sha512")).isFile());
            for (const QString &entry : row.absent)
                EXPECT_FALSE(securitytest::entryExists(dir + QLatin1Char('/') + entry)) << entry.toStdString();
            // The keys folder exists exactly when the RPM packages were looked at.
            EXPECT_EQ(QFileInfo(dir + QStringLiteral("/keys")).isDir(),
                      globaltest::countLogLines(LOG_INFO, QStringLiteral("The Keys path is created")) == 1);
        }
    }
};

QString qcexe(const char *option)
{
    return QStringLiteral("--qcexe=") + QLatin1String(option);
}

QString rpmArg(const char *option)
{
    return QStringLiteral("--rpm=") + QLatin1String(option);
}

void tamper(const QString &path)
{
    vektest::writeFile(path, vektest::readFile(path) + "tampered\n");
}

const QString kQcexeOk = record(LOG_INFO, QStringLiteral("SHA512SUM verification of QCEXEs has succeeded. Proceeding to RPM verification."));
const QString kQcexeFailed = record(LOG_ERROR, QStringLiteral("SHA512SUM verification of QCEXEs has failed."));
const QString kRpmOk = record(LOG_INFO, QStringLiteral("Checksig verification of RPMs has succeeded."));
const QString kRpmFailed = record(LOG_ERROR, QStringLiteral("Checksig verification of RPMs has failed."));

QString removed(const char *name)
{
    return record(LOG_INFO, QStringLiteral("The verification of the component=[%1] succeeded. It has been removed from componentList.")
                                .arg(QLatin1String(name)));
}

QString notVerified(const char *names)
{
    return record(LOG_ERROR, QStringLiteral("The verification failed. The components not verified are=[%1].").arg(QLatin1String(names)));
}

QString notFound(const char *name)
{
    return record(LOG_ERROR, QStringLiteral("The component [%1] was not found in the RPM checksig command output.").arg(QLatin1String(name)));
}

QString bySignature(const char *name)
{
    return record(LOG_INFO, QStringLiteral("Checksig verification of %1 has been completed successfully. Proceeding to Signer verification.")
                                .arg(QLatin1String(name)));
}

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

TEST_F(ComponentsTest, RpmPackages)
{
    const QString id1 = TrustAnchors::makerKeys().at(0).id;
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
        // Last: it leaves a package named after key 1 in the database.
        {"a key id matching two installed packages", {rpmArg("k1.rpm=1"), QStringLiteral("--rpm=x%1.rpm=unsigned").arg(id1)},
         [id1](const QString &d) {
             const QString named = d + QStringLiteral("/x%1.rpm").arg(id1);
             int code = 0;
             securitytest::rpm({QStringLiteral("-i"), QStringLiteral("--justdb"), QStringLiteral("--nodeps"),
                                QStringLiteral("--nosignature"), named}, &code);
             EXPECT_EQ(code, 0);
             QFile::remove(named);
         },
         true, 1,
         {record(LOG_ERROR, QStringLiteral("Signer information for the component=[k1.rpm] not available in the list of verified BREL public keys. Verification failed.")),
          record(LOG_WARN, QStringLiteral("Signer could not be verified for k1.rpm")), kRpmFailed},
         {}},
    };
    runRows(rows);
    EXPECT_EQ(securitytest::installedKeys().size(), 4);
}

TEST_F(ComponentsTest, TheMakerNamesAreRecordedIntoAnEmptyKeyFile)
{
    m_leavesWorkingDirectory = true;
    const QString dir = scratch(QStringLiteral("tree"));
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("k1.rpm=1")});
    ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
    EXPECT_EQ(utility.verifyComponents(dir), 0);
    EXPECT_EQ(vektest::readFile(kKeyFile), (securitytest::allMakerNames().join(QLatin1Char(';')) + QLatin1Char(';')).toLatin1());
}

TEST_F(ComponentsTest, SinglePackageChecks)
{
    const QString dir = scratch(QStringLiteral("packages"));
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("k1.rpm=1"), rpmArg("o.rpm=other"), rpmArg("u.rpm=unsigned"),
                            rpmArg("f.rpm=forged")});
    int code = 0;
    securitytest::rpm({QStringLiteral("--import"), securitytest::makerKeyFile(0)}, &code);
    ASSERT_EQ(code, 0);
    const QString blanks = scratch(QStringLiteral("with blanks"));
    ASSERT_TRUE(QDir().mkpath(blanks));
    ASSERT_TRUE(QFile::copy(dir + QStringLiteral("/k1.rpm"), blanks + QStringLiteral("/k 1.rpm")));

    struct Case
    {
        QString package;
        int signature, knownSigner;
    };
    const Case cases[] = {
        {dir + QStringLiteral("/k1.rpm"), 0, 0},
        {dir + QStringLiteral("/u.rpm"), 1, 1},
        {dir + QStringLiteral("/f.rpm"), 1, 1},
        {dir + QStringLiteral("/o.rpm"), 1, 1},
        {blanks + QStringLiteral("/k 1.rpm"), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.package.toStdString());
        securitytest::startLog();
        EXPECT_EQ(utility.checkRpmSignature(c.package), c.signature);
        EXPECT_EQ(globaltest::countLogLines(LOG_DEBUG, QStringLiteral("command : [rpm --checksig %1]").arg(c.package)), 1);
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM Checksig verification failed for rpm : [%1]").arg(c.package)),
                  c.signature);
        EXPECT_EQ(utility.checkKnownSignerKey(c.package), c.knownSigner);
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM %1 key is unknown, rpm query output is [").arg(c.package)),
                  c.knownSigner);
    }
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QString()), 0); // the last case passed both
    securitytest::startLog();
    EXPECT_EQ(utility.checkRpmSignature(dir + QStringLiteral("/o.rpm")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("NOT OK")), 1);

    // Signed by maker key 1, under names rpm would expand: neither check
    // starts rpm (the marker would appear in its working directory).
    const QString expanded = QStringLiteral("k%(touch vekmarker).rpm"), option = QStringLiteral("--eval=%(touch vekmarker).rpm");
    for (const QString &copy : {expanded, option})
        ASSERT_TRUE(QFile::copy(dir + QStringLiteral("/k1.rpm"), dir + QLatin1Char('/') + copy));
    ASSERT_TRUE(QDir::setCurrent(dir));
    for (const QString &name : {expanded, option, dir + QLatin1Char('/') + expanded}) {
        SCOPED_TRACE(name.toStdString());
        securitytest::startLog();
        EXPECT_EQ(utility.checkRpmSignature(name), 1);
        EXPECT_EQ(utility.checkKnownSignerKey(name), 1);
        EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("The package [%1] is not handed to rpm").arg(name)), 2);
        EXPECT_EQ(globaltest::countLogLines(LOG_DEBUG, QStringLiteral("command : [")), 0);
        EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/vekmarker")));
    }
    ASSERT_TRUE(QDir::setCurrent(m_startDir));
}

TEST_F(ComponentsTest, AnRpmThatNeverAnswersOrNeverStartsFailsTheSinglePackageChecks)
{
    RpmLimits limits;
    const QString bin = scratch(QStringLiteral("bin"));
    ASSERT_TRUE(globaltest::makeExecutable(bin + QStringLiteral("/rpm"), "#!/bin/sh\nexec sleep 30\n"));
    vektest::prependPath(bin);
    CSecurityUtilityLinux::s_rpmEndTimeoutMs = 200;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(utility.checkRpmSignature(QStringLiteral("/x.rpm")), 1);
    EXPECT_EQ(utility.checkKnownSignerKey(QStringLiteral("/x.rpm")), 1);
    EXPECT_EQ(utility.importKnownKeys(), 1);
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM query [rpm --checksig /x.rpm] timed out")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM query [rpm -qp --qf %|DSAHEADER?{%{DSAHEADER:pgpsig}}")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("RPM query [rpm -q gpg-pubkey] timed out")), 1);

    qputenv("PATH", bin.toLocal8Bit() + "/none");
    EXPECT_EQ(utility.checkRpmSignature(QStringLiteral("/x.rpm")), 1);
    EXPECT_EQ(utility.importKnownKeys(), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Process start failed with command : rpm --checksig /x.rpm")), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("Process start failed with command : rpm -q gpg-pubkey")), 1);
}

} // namespace

namespace {

// The built-in list cannot be placed (a folder of its name that is not
// empty): the working directory stays where it was, the header query cannot
// find the package by its bare name there, and the checksum check fails.
TEST_F(ComponentsTest, AListThatCannotBePlacedFailsEveryPackageThatReachesTheChecksum)
{
    const QString dir = scratch(QStringLiteral("tree"));
    securitytest::mkbundle({QStringLiteral("staging"), dir, rpmArg("k1.rpm=1")});
    ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/zabUnsignedComponents.sha512/held")));
    ASSERT_TRUE(vektest::writeFile(kKeyFile, QByteArray()));
    const QString elsewhere = scratch(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QDir::setCurrent(elsewhere));
    m_startDir = QDir::currentPath();

    EXPECT_EQ(utility.verifyComponents(dir), 1);
    EXPECT_EQ(QDir::currentPath(), m_startDir);
    EXPECT_LOG_IN_ORDER(
        record(LOG_ERROR, QStringLiteral("The SHA512 file=[zabUnsignedComponents.sha512] could not be copied to the stagingDirectory=[%1]. Verification will fail.")
                              .arg(dir)),
        kQcexeOk, bySignature("k1.rpm"),
        record(LOG_ERROR, QStringLiteral("k1.rpm > outfile_rpm_check_signer.txt] did not run properly.")),
        notFound("k1.rpm"), kRpmFailed);
    // The checksig output was written, and removed, where the check ran.
    EXPECT_TRUE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    == QStringList{QStringLiteral("outfile_rpm_check_signer.txt")});
}

} // namespace
