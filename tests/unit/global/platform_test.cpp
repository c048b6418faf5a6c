// Versions, paths and platform probes.
#include "globaltesthelpers.h"

#include <QCoreApplication>

#include <cstdlib>
#include <unistd.h>

using globaltest::logText;

namespace {

// Adds one step to the scratch log fixture: the remembered answer about the agent's own build is
// dropped, so no case sees the result of an earlier one.
class PlatformTest : public globaltest::ScratchLogTest
{
protected:
    void SetUp() override
    {
        ScratchLogTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only. Without this check
        // the code here would go on with a half-prepared fixture.
        if (HasFatalFailure())
            return;
        CGlobal::resetOwnBuildCheck();
    }
};

} // namespace

// Checks two questions on the same text. Both answers are false for an older version such as
// "2.9.9" and for empty text, and no row has both true.
TEST(PlatformVersions, NewerThan300AndExactly300)
{
    struct Case
    {
        const char *version;
        bool newer;
        bool exact;
    };
    // Numbers are compared part by part. The build after the dash does not count, so "3.0.0-99" is
    // exactly 3.0.0. Missing parts count as 0, which makes "3" and "3.0" equal to 3.0.0, and so
    // does the "x" in "3.x.0". "10.0.0" is newer because 10 is compared as a number; as text it
    // would sort before "3".
    const Case cases[] = {
        {"3.0.1-5", true, false}, {"3.0.0-99", false, true}, {"3.1", true, false},   {"4", true, false},
        {"2.9.9", false, false},  {"", false, false},        {"3.0.0-123", false, true}, {"3.0.0", false, true},
        {"3.0", false, true},     {"3", false, true},        {"3.0.1", true, false},  {"3.x.0", false, true},
        {"10.0.0", true, false},
    };
    for (const Case &c : cases) {
        // Adds the version to every failure message in this round of the loop, as the two checks
        // alone would not tell which row they belong to.
        SCOPED_TRACE(c.version);
        EXPECT_EQ(CGlobal::isVersionNewerThan300(QString::fromLatin1(c.version)), c.newer);
        EXPECT_EQ(CGlobal::isVersion300(QString::fromLatin1(c.version)), c.exact);
    }
}

TEST_F(PlatformTest, NewerThan300LogsItsNumbers)
{
    // The result is ignored, as only the log line matters here. "3.2.7-1" is split into 3, 2 and
    // 7, and the build number 1 is left out of that line.
    CGlobal::isVersionNewerThan300(QStringLiteral("3.2.7-1"));
    EXPECT_TRUE(logText().contains(QStringLiteral("major = 3 minor=2 submajor=7")));
}

// ---- own build against the installed package (real rpm, throw-away database) ----

class OwnBuildTest : public PlatformTest
{
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // rpm reads ~/.rpmmacros: point HOME at a private directory whose macros
        // move the database and the build tree into the scratch directory.
        home = dir.file(QStringLiteral("home"));
        QDir().mkpath(home);
        // Child processes inherit HOME, so the rpm that CGlobal starts reads the same macros as
        // the rpmbuild and rpm calls made by this fixture.
        qputenv("HOME", home.toUtf8());
        writeMacros(dir.file(QStringLiteral("db")));
    }

    // Each rpm process reads the macro file when it starts. Writing it again with another path is
    // therefore enough to switch later queries to another database, which the cases use to make a
    // package vanish.
    void writeMacros(const QString &dbPath)
    {
        QDir().mkpath(dbPath);
        // arg() replaces only markers made of a percent sign and a number, so %_topdir and
        // %_dbpath pass through unchanged for rpm to read.
        globaltest::writeText(home + QStringLiteral("/.rpmmacros"),
                           QStringLiteral("%_topdir %1\n%_dbpath %2\n")
                               .arg(dir.file(QStringLiteral("top")), dbPath)
                               .toUtf8());
    }

    // The ASSERTs in installPackage() leave only that helper. A case goes on after a failed
    // installation, but is still marked as failed.
    void installVek(const QString &version, const QString &release)
    {
        installPackage(QStringLiteral("vek"), version, release);
    }

    // Builds an empty package of that name, version and release and records it.
    void installPackage(const QString &name, const QString &version, const QString &release)
    {
        const QString spec = dir.file(name + QStringLiteral(".spec"));
        // The three values are filled in by number, not by position: %3 is the name although it
        // comes first. %description and %files are left alone because no digit follows the percent
        // sign. The file list is empty, yet it has to be there for rpmbuild to produce a package.
        globaltest::writeText(spec, QStringLiteral("Name: %3\nVersion: %1\nRelease: %2\nSummary: agent\n"
                                                "License: none\nBuildArch: noarch\n%description\nagent\n%files\n")
                                     .arg(version, release, name)
                                     .toUtf8());
        QByteArray out, err;
        ASSERT_EQ(vektest::runProgram(QStringLiteral("rpmbuild"), {QStringLiteral("-bb"), spec}, &out, &err), 0)
            << err.constData();
        // rpmbuild places its result below the build tree by architecture. For vek, 3.0.0 and
        // 120.el7 this gives top/RPMS/noarch/vek-3.0.0-120.el7.noarch.rpm.
        const QString rpm =
            dir.file(QStringLiteral("top/RPMS/noarch/%3-%1-%2.noarch.rpm").arg(version, release, name));
        // Creates the database in the directory named by the macros. One that already exists is
        // kept.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"), {QStringLiteral("--initdb")}, &out, &err), 0)
            << err.constData();
        // --justdb records the package without touching the file system, and --nodeps is needed
        // because the private database holds none of the packages that a dependency check would
        // look for.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("rpm"),
                                      {QStringLiteral("-i"), QStringLiteral("--justdb"), QStringLiteral("--nodeps"), rpm},
                                      &out, &err),
                  0)
            << err.constData();
    }

    // Private home directory, set in SetUp before the first writeMacros() call, which puts
    // .rpmmacros into it.
    QString home;
};

TEST_F(OwnBuildTest, NewerBuildOfTheSameReleaseIsCachedUntilReset)
{
    // The release is "120.el7", but the build that counts is the number before the dot, 120, as
    // the log line below confirms.
    installVek(QStringLiteral("3.0.0"), QStringLiteral("120.el7"));
    // The test does not create this file. Version 3.0.0 and build 140 have to come from the name
    // alone.
    const QString package = QStringLiteral("/mnt/bundle/vek-3.0.0-140.linux.x86_64.rpm");

    EXPECT_TRUE(CGlobal::isOwnBuildNewer(package));
    EXPECT_TRUE(CGlobal::s_ownBuildCached);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("Component version is 3.0.0-140 and available Build is 140")));
    EXPECT_TRUE(log.contains(QStringLiteral("Current Component version is 3.0.0 and current Build is 120")));

    // The database goes away: the cached answer still stands.
    writeMacros(dir.file(QStringLiteral("empty-db")));
    EXPECT_TRUE(CGlobal::isOwnBuildNewer(package));

    // After a reset rpm is asked again and now has no answer.
    CGlobal::resetOwnBuildCheck();
    EXPECT_FALSE(CGlobal::isOwnBuildNewer(package));
    // A query that failed is not remembered, so a later call asks rpm again instead of repeating a
    // false that was never established.
    EXPECT_FALSE(CGlobal::s_ownBuildCached);
    EXPECT_TRUE(logText().contains(QStringLiteral("Failed to run the command rpm -q --qf")));
    EXPECT_TRUE(logText().contains(QStringLiteral("Could not detect the component build numbers")));
}

TEST_F(OwnBuildTest, ComparisonTable)
{
    installVek(QStringLiteral("3.0.0"), QStringLiteral("120.el7"));
    struct Case
    {
        const char *package;
        bool newer;
        bool cached;
    };
    // The installed package is 3.0.0 with build 120. The cached column is true whenever both
    // builds could be compared, even if the answer is no. It is false for the last two names,
    // which yield no build number.
    const Case cases[] = {
        {"vek-3.0.0-140.linux.x86_64.rpm", true, true},
        {"vek-3.0.1-140.linux.x86_64.rpm", false, true}, // another release is never "our newer build"
        {"vek-3.0.0-120.linux.x86_64.rpm", false, true}, // the same build
        {"vek-3.0.0-100.linux.x86_64.rpm", false, true}, // an older build
        {"vek-3.0.0.linux.x86_64.rpm", false, false},     // no build number
        {"something-else.rpm", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.package);
        // Without the reset the first row's remembered true would answer for all the rows after
        // it.
        CGlobal::resetOwnBuildCheck();
        EXPECT_EQ(CGlobal::isOwnBuildNewer(QStringLiteral("/x/") + QString::fromLatin1(c.package)), c.newer);
        EXPECT_EQ(CGlobal::s_ownBuildCached, c.cached);
    }
}

TEST_F(OwnBuildTest, RpmVersionAtLeast412)
{
    EXPECT_FALSE(CGlobal::isRpmVersionAtLeast412()); // nothing recorded yet
    EXPECT_FALSE(logText().contains(QStringLiteral("rpm major version")));
    // The minor number counts only when the major number is 4: 4.11.3 fails because 11 is below
    // 12, 5.0 passes although its minor is 0, and 3.99 fails although its minor is 99. Comparing
    // "4.18" and "4.12" as decimals would happen to work, but "4.9" would then beat "4.12".
    const QPair<QString, bool> cases[] = {
        {QStringLiteral("4.11.3"), false},
        {QStringLiteral("4.12"), true},
        {QStringLiteral("4.18.0"), true},
        {QStringLiteral("5.0"), true},
        {QStringLiteral("3.99"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.toStdString());
        // Every version gets a database of its own, so the query finds exactly one package named
        // rpm. In a shared one rpm would also refuse to install 3.99 after 5.0, as -i does not
        // replace a newer package by an older one.
        writeMacros(dir.file(QStringLiteral("db-") + c.first));
        installPackage(QStringLiteral("rpm"), c.first, QStringLiteral("1"));
        EXPECT_EQ(CGlobal::isRpmVersionAtLeast412(), c.second);
    }
    // The version comes from the package recorded under the name rpm, not from the rpm program
    // that runs the query. The log can therefore show 4 and 18 on any machine.
    EXPECT_TRUE(logText().contains(QStringLiteral("rpm major version: 4.")));
    EXPECT_TRUE(logText().contains(QStringLiteral("rpm minor version: 18.")));
}

// ---- directories ----

TEST_F(PlatformTest, TemporaryDirectoriesAndBase)
{
    QString a, b;
    EXPECT_TRUE(CGlobal::getTempDirectory(a));
    EXPECT_TRUE(CGlobal::getSystemTempPath(b));
    EXPECT_EQ(a, QStringLiteral("/tmp"));
    EXPECT_EQ(b, QStringLiteral("/tmp"));
    // Sets the static s_baseDir, which is read on the next line. Comparing its absolute path says
    // nothing about whether the directory exists.
    EXPECT_TRUE(CGlobal::initBaseDirectory());
    EXPECT_EQ(CGlobal::s_baseDir.absolutePath(), QStringLiteral("/opt/kiv/kivvek"));
}

TEST_F(PlatformTest, MakePathCreatesExactlyTheNamedDirectory)
{
    struct Case
    {
        QString directory;
        QString path;
        QString expected;
        QString absent; // a directory that must not appear
    };
    const QString base = dir.path();
    // A relative path goes below the directory, and an absolute one is taken as it stands. The
    // third row guards against joining the two wrongly: /opt/vek/tmp/stagingdirectory/x must not
    // produce /opt/vek/tmp/tmp. In the last row "OPT/VEK/odd" has no leading slash and so is
    // relative, however much it looks like the agent's folder.
    const Case cases[] = {
        {QStringLiteral("/opt/vek/tmp"), QStringLiteral("rel/sub"), QStringLiteral("/opt/vek/tmp/rel/sub"), QString()},
        {QStringLiteral("/opt/vek/tmp"), QStringLiteral("/opt/vek/tmp"), QStringLiteral("/opt/vek/tmp"), QString()},
        {QStringLiteral("/opt/vek/tmp"), QStringLiteral("/opt/vek/tmp/stagingdirectory/x"),
         QStringLiteral("/opt/vek/tmp/stagingdirectory/x"), QStringLiteral("/opt/vek/tmp/tmp")},
        {QStringLiteral("/opt/vek/tmp"), QStringLiteral("/opt/vek/vital/a"), QStringLiteral("/opt/vek/vital/a"),
         QStringLiteral("/opt/vek/tmp/vital")},
        {base, QStringLiteral("/opt/vek/abs"), QStringLiteral("/opt/vek/abs"), base + QStringLiteral("/abs")},
        {base, QStringLiteral("c/d"), base + QStringLiteral("/c/d"), QString()},
        {base + QStringLiteral("/new"), base + QStringLiteral("/new"), base + QStringLiteral("/new"), QString()},
        {QStringLiteral("/opt/vek/tmp"), QStringLiteral("OPT/VEK/odd"), QStringLiteral("/opt/vek/tmp/OPT/VEK/odd"),
         QString()},
    };
    // The working directory belongs to the whole process. makePath() must reach its goal without
    // changing it, or relative paths used elsewhere would point to another place.
    const QString cwd = QDir::currentPath();
    for (const Case &c : cases) {
        SCOPED_TRACE((c.directory + QStringLiteral(" + ") + c.path).toStdString());
        // The starting directory exists before the call. In the rows where path and directory are
        // the same, makePath() thus finds everything in place and must still return true.
        QDir().mkpath(c.directory);
        EXPECT_TRUE(CGlobal::makePath(QDir(c.directory), c.path));
        EXPECT_TRUE(QFileInfo(c.expected).isDir());
        if (!c.absent.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.absent));
        }
        EXPECT_EQ(QDir::currentPath(), cwd);
    }
}

TEST_F(PlatformTest, MakePathFailsWhereNothingCanBeCreated)
{
    // A regular file stands where a parent directory would be needed. This fails for root as well,
    // so the case does not depend on the user it runs as.
    globaltest::writeText(dir.file(QStringLiteral("plain")), "file");
    EXPECT_FALSE(CGlobal::makePath(QDir(dir.path()), QStringLiteral("plain/below")));
}

// The version directory lies beside the executable's directory: this case runs a
// copy of this test binary from /opt/vek/bin.
TEST(PlatformVersionDirectory, CreatedBesideTheExecutableDirectory)
{
    // The same test body runs in two processes. The variable marks the child, which does the real
    // checks and returns before it could make another copy and start a further child.
    if (qEnvironmentVariableIsSet("SYSTEST_VERSION_DIR_CHILD")) {
        EXPECT_EQ(QCoreApplication::applicationDirPath(), QStringLiteral("/opt/vek/bin"));
        EXPECT_EQ(CGlobal::createVersionDirectory(), 0);
        // The dots of 3.0.0 become underscores, with one more at the end. The directory is a
        // sibling of bin because the path is taken from where the executable lies.
        EXPECT_TRUE(QFileInfo(QStringLiteral("/opt/vek/3_0_0_")).isDir());
        // The directory now exists, and a second call must report success too.
        EXPECT_EQ(CGlobal::createVersionDirectory(), 0);
        return;
    }
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    const QString copy = QStringLiteral("/opt/vek/bin/platform-test");
    // QFile::copy() does not overwrite, so a copy left from an earlier run would make it fail. The
    // copy takes over the permissions of the source and can be started right away.
    QFile::remove(copy);
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    // The child enters a namespace of its own; its binary's directory stays seen.
    qputenv("SYSTEST_VERSION_DIR_CHILD", "1");
    qputenv("VEK_HERMETIC_KEEP", "/opt/vek/bin");
    QByteArray out, err;
    // The filter limits the child to this one case; without it the copy would run the whole test
    // program.
    const int rc = vektest::runProgram(copy, {QStringLiteral("--gtest_filter=PlatformVersionDirectory.*")}, &out, &err);
    // Both variables are removed before the results are checked, as this process goes on with
    // other cases and the first one would send a repeated run into the child branch.
    qunsetenv("SYSTEST_VERSION_DIR_CHILD");
    qunsetenv("VEK_HERMETIC_KEEP");
    EXPECT_EQ(rc, 0) << out.constData() << err.constData();
    // GoogleTest also exits with 0 when a filter matches nothing. The line with "1 test" shows
    // that the case really ran in the child.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.constData();
}

TEST(PlatformPaths, LastPathComponent)
{
    // The result is whatever follows the last slash. A path that ends in a slash gives empty text,
    // not the name of its last directory, and a text without a slash comes back whole.
    const QPair<QString, QString> cases[] = {
        {QStringLiteral("/a/b/c.rpm"), QStringLiteral("c.rpm")},
        {QStringLiteral("/a/b/"), QString()},
        {QStringLiteral("plain"), QStringLiteral("plain")},
        {QString(), QString()},
        {QStringLiteral("/"), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CGlobal::lastPathComponent(c.first), c.second) << c.first.toStdString();
}

TEST_F(PlatformTest, InsideTheAgentsOwnFolders)
{
    // Folders are compared by whole path components. "/opt/vekx/a.cfg" starts with the letters of
    // "/opt/vek" but lies outside, while the folder itself counts as inside. Parents such as
    // "/opt" are outside.
    const struct
    {
        const char *path;
        const char *folder; // null: outside them
    } cases[] = {
        {"/opt/vek", "/opt/vek"},
        {"/opt/vek/tmp/x.cfg", "/opt/vek"},
        {"/var/zuv/Component.log", "/var/zuv"},
        {"/opt/vekx/a.cfg", nullptr},
        {"/opt/ve", nullptr},
        {"/opt", nullptr},
        {"/", nullptr},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that each row starts empty. For a path outside the folders
        // the expected text is built from a null pointer, which compares equal to an empty string,
        // so the output must not have been filled.
        QString folder;
        EXPECT_EQ(CGlobal::isInsideAgentOwnFolder(QLatin1String(c.path), &folder), c.folder != nullptr) << c.path;
        EXPECT_EQ(folder, QLatin1String(c.folder)) << c.path;
    }
}

TEST_F(PlatformTest, ReadFileToBuffer)
{
    const QString data = dir.file(QStringLiteral("data.gz"));
    // The length is given because the data contains a zero byte, where a plain C string would end
    // after two bytes. Three escaped bytes and the seven letters of "payload" make 10.
    const QByteArray bytes("\x1f\x8b\x00payload", 10);
    globaltest::writeText(data, bytes);
    char *buffer = nullptr;
    int length = 0;
    ASSERT_EQ(CGlobal::readFileToBuffer(data, &buffer, length), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, bytes.size());
    EXPECT_EQ(QByteArray(buffer, length), bytes);
    // The buffer passes to the caller, who releases it with free() and not with delete[].
    std::free(buffer);

    const QString empty = dir.file(QStringLiteral("empty"));
    globaltest::writeText(empty, QByteArray());
    // free() leaves the old address in the pointer. It has to be null again for the next checks to
    // show that a failed call hands out no buffer.
    buffer = nullptr;
    // An empty file counts as a failure and gives 1, not a buffer of length 0. The log reports it
    // as a failure to find out the length.
    EXPECT_EQ(CGlobal::readFileToBuffer(empty, &buffer, length), 1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(logText().contains(QStringLiteral("Failed during ftell while determining the length of the file")));

    const QString missing = dir.file(QStringLiteral("missing"));
    EXPECT_EQ(CGlobal::readFileToBuffer(missing, &buffer, length), 1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(logText().contains(QStringLiteral("Could not open the file %1").arg(missing)));
}

// ---- platform probes through the stand-ins ----

TEST_F(PlatformTest, ControllerPciProbe)
{
    struct Case
    {
        const char *name;
        QString variant;      // sub-directory of the stand-ins put first
        QByteArray style;     // VEK_FAKE_LSPCI_STYLE
        QByteArray device;    // VEK_FAKE_PCI_DEVICE
        QByteArray subvendor; // VEK_FAKE_PCI_SUBVENDOR
        bool systemOnly;      // no stand-ins at all
        bool supported;
    };
    // Empty strings leave the fake lspci at its defaults, so each row changes one thing against
    // them. The last two rows differ in kind: one lspci prints nothing, and in the other there is
    // no such program. Both must read as unsupported.
    const Case cases[] = {
        {"hypervisor listing", QString(), "esxi", "", "", false, true},
        {"linux listing", QString(), "linux", "", "", false, true},
        {"other device id 1930", QString(), "", "1930", "", false, true},
        {"device id outside the set", QString(), "", "4300", "", false, false},
        {"other subsystem vendor", QString(), "", "", "abcd", false, false},
        {"empty listing", QStringLiteral("nopci"), "", "", "", false, false},
        {"no lspci at all", QString(), "", "", "", true, false},
    };
    // The helpers below change PATH. Each round starts again from this copy, so directories do not
    // pile up and the system-only row does not affect others.
    const QByteArray path = qgetenv("PATH");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("PATH", path);
        if (c.systemOnly)
            globaltest::useSystemPathOnly();
        else
            globaltest::useFakebin(c.variant);
        // An empty value removes the variable instead of setting it to empty text, because the
        // fake program would see a set but empty variable as something different from none.
        auto setOrUnset = [](const char *name, const QByteArray &value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        setOrUnset("VEK_FAKE_LSPCI_STYLE", c.style);
        setOrUnset("VEK_FAKE_PCI_DEVICE", c.device);
        setOrUnset("VEK_FAKE_PCI_SUBVENDOR", c.subvendor);
        // Starts from the opposite of the expected answer. A probe that left the flag alone would
        // otherwise pass every row in which it already had the right value.
        CGlobal::s_supportedPlatform = !c.supported;
        const QString before = logText();
        CGlobal::probeControllerPciDevice();
        EXPECT_EQ(CGlobal::s_supportedPlatform, c.supported);
        EXPECT_EQ(logText(), before) << "the probe logs nothing by itself";
    }
}

TEST_F(PlatformTest, EsxiDetection)
{
    globaltest::useFakebin();
    QString product, version;
    EXPECT_TRUE(CGlobal::isEsxi(product, version));
    EXPECT_EQ(product, QStringLiteral("VMware ESXi"));
    EXPECT_EQ(version, QStringLiteral("7.0.3"));
    // The check must not leave its output file behind in the shared temporary directory.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/output.txt")));

    // The product name without a version is not enough. The answer is no, and the version handed
    // in keeps its old text.
    qputenv("VEK_FAKE_VMWARE_OUTPUT", "VMware ESXi");
    version = QStringLiteral("kept");
    EXPECT_FALSE(CGlobal::isEsxi(product, version));
    EXPECT_EQ(version, QStringLiteral("kept"));

    qputenv("VEK_FAKE_VMWARE_OUTPUT", "");
    EXPECT_FALSE(CGlobal::isEsxi(product, version));
    qunsetenv("VEK_FAKE_VMWARE_OUTPUT");

    globaltest::useSystemPathOnly();
    // Cleared so that the last check means something: the product name is filled in even when the
    // vmware command is absent and the answer is no.
    product.clear();
    EXPECT_FALSE(CGlobal::isEsxi(product, version));
    EXPECT_EQ(product, QStringLiteral("VMware ESXi"));
}

TEST_F(PlatformTest, Esxi70IsExactlyTheVersionWord700)
{
    globaltest::useFakebin();
    struct Case
    {
        const char *output; // null: the stand-in's own answer with this version
        const char *version;
        bool esxi70;
    };
    // The version has to match as a whole word. "7.0.0U1" begins with 7.0.0 and is still refused,
    // as is the later 7.0.3.
    const Case cases[] = {
        {nullptr, "7.0.0", true},  {nullptr, "7.0.3", false}, {nullptr, "7.0.0U1", false},
        {nullptr, "8.0.0", false}, {"VMware ESXi", nullptr, false}, {"", nullptr, false},
    };
    for (const Case &c : cases) {
        // Tests the pointer, not the text: "" is a valid pointer and makes the command print
        // nothing, while null leaves the answer to the fake program and the version set below.
        if (c.output)
            qputenv("VEK_FAKE_VMWARE_OUTPUT", c.output);
        else
            qunsetenv("VEK_FAKE_VMWARE_OUTPUT");
        if (c.version)
            qputenv("VEK_FAKE_ESXI_VERSION", c.version);
        // Each row has one pointer that is not null, and the message picks that one, since
        // streaming a null text is not allowed.
        EXPECT_EQ(CGlobal::detectEsxi70(), c.esxi70) << (c.version ? c.version : c.output);
    }
    qunsetenv("VEK_FAKE_VMWARE_OUTPUT");
    globaltest::useSystemPathOnly();
    EXPECT_FALSE(CGlobal::detectEsxi70());
}

TEST_F(PlatformTest, ControllerDriverPackageReportsTheRealStatus)
{
    globaltest::useFakebin();
    // With the variable unset the fake listing contains the driver package. Setting it to "other"
    // gives a listing without it.
    qunsetenv("VEK_FAKE_ESXI_VIBS");
    EXPECT_TRUE(CGlobal::isAroVibInstalled());
    qputenv("VEK_FAKE_ESXI_VIBS", "other");
    EXPECT_FALSE(CGlobal::isAroVibInstalled());
    globaltest::useSystemPathOnly();
    EXPECT_FALSE(CGlobal::isAroVibInstalled());
    // 127 is the shell's status for a command it cannot find. Seeing it in the log shows that the
    // real exit status is evaluated and that a missing tool counts as not installed.
    EXPECT_TRUE(logText().contains(QStringLiteral("The operation return code is : (127)")));
}

TEST_F(PlatformTest, ServerGeneration)
{
    globaltest::useFakebin();
    struct Case
    {
        QByteArray product;
        int result;
        QString generation;
    };
    // The generation is cut from the product name as it is written there, so "Lyn 11" keeps its
    // blank and "Lyn10" has none. A name without a generation gives 1.
    const Case cases[] = {
        {"ProLine XR40 Lyn10", 0, QStringLiteral("Lyn10")},
        {"ProLine XR40 Lyn 11", 0, QStringLiteral("Lyn 11")},
        {"ProLine XR40", 1, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product.constData());
        qputenv("VEK_FAKE_PRODUCT_NAME", c.product);
        // A marker text. On failure the output must still hold it, which the comparison after the
        // call expects for the third row.
        QString generation = QStringLiteral("kept");
        EXPECT_EQ(CGlobal::getServerGeneration(generation), c.result);
        EXPECT_EQ(generation, c.result == 0 ? c.generation : QStringLiteral("kept"));
    }
    globaltest::useSystemPathOnly();
    QString generation;
    EXPECT_EQ(CGlobal::getServerGeneration(generation), 1);
}

TEST_F(PlatformTest, SingleVmexeFile)
{
    QString name = QStringLiteral("kept");
    // No match is an error as much as several are, and the log states the number found.
    EXPECT_EQ(CGlobal::findSingleVmexeFile(dir.path(), name), 1);
    EXPECT_TRUE(logText().contains(QStringLiteral("One vmexe file is expected in path %1, but 0 number vmexe files found")
                                       .arg(dir.path())));
    globaltest::writeText(dir.file(QStringLiteral("drv.VMEXE")), "x");
    globaltest::writeText(dir.file(QStringLiteral("mixed.Vmexe")), "x"); // patterns are case-sensitive
    globaltest::writeText(dir.file(QStringLiteral("drv.vmexe64")), "x");
    // Three files exist, but only drv.VMEXE counts. The extension must be wholly upper or lower
    // case, and "vmexe64" is a different extension.
    EXPECT_EQ(CGlobal::findSingleVmexeFile(dir.path(), name), 0);
    EXPECT_EQ(name, QStringLiteral("drv.VMEXE"));
    globaltest::writeText(dir.file(QStringLiteral("two.vmexe")), "x");
    // two.vmexe is the second match beside drv.VMEXE, so the choice is no longer unique.
    EXPECT_EQ(CGlobal::findSingleVmexeFile(dir.path(), name), 1);
}

TEST_F(PlatformTest, CommandToFileQuotesTheFileName)
{
    // A file name that the shell would otherwise take as a second command
    // (run in the scratch directory, where it would leave its mark).
    const QString cwd = QDir::currentPath();
    // The command hidden in the file name uses the relative path "ran". It would land in the
    // scratch directory, exactly where the canary check looks.
    QDir::setCurrent(dir.path());
    const QString canary = dir.file(QStringLiteral("ran"));
    // The quote in the middle would close a simple pair of single quotes, and the shell would then
    // run "touch ran". Only a name whose own quote is escaped stays one word.
    const QString target = dir.file(QStringLiteral("out put';touch ran;'x"));
    QByteArray out;
    // The last argument decides what happens to the file after its content has been read: true
    // removes it, false leaves it, as the call with "echo kept" shows.
    ASSERT_TRUE(CGlobal::runCommandToFile(QStringLiteral("echo hello"), out, target, true));
    EXPECT_EQ(out, "hello\n");
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(QFileInfo::exists(canary));
    ASSERT_TRUE(CGlobal::runCommandToFile(QStringLiteral("echo kept"), out, target, false));
    EXPECT_TRUE(QFileInfo::exists(target));
    // The command itself would succeed, but its output file cannot be created in a directory that
    // does not exist, so the call must fail.
    EXPECT_FALSE(CGlobal::runCommandToFile(QStringLiteral("true"), out, dir.file(QStringLiteral("no/such/dir/f")), true));
    EXPECT_TRUE(logText().contains(QStringLiteral("Could not open the file : ")));
    // Later cases in this process expect the old working directory, and the scratch directory is
    // not meant to outlive this one.
    QDir::setCurrent(cwd);
}

TEST(PlatformStubs, InstanceAndLockQuestionsAnswerNo)
{
    // The answer is no for either argument, so callers do not hold back because of another
    // instance.
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(0));
    EXPECT_FALSE(CGlobal::isAnotherInstanceRunning(1));
    EXPECT_FALSE(CGlobal::isOnDemandLockHeld());
}

TEST(PlatformStrip, EnclosingMarkers)
{
    // The left field is the expected return value: whether any text remains once the markers and
    // the blanks inside them are gone.
    struct Case
    {
        QString in;
        QString out;
        bool left;
    };
    // Only the outer pair is removed: "[<a>]b>]" loses its first two and last two characters and
    // keeps the inner ">]". "[<  >]" is empty after trimming and gives false. Text without markers
    // stays unchanged and counts as text left.
    const Case cases[] = {
        {QStringLiteral("[< Key >]"), QStringLiteral("Key"), true},
        {QStringLiteral("[<>]"), QString(), false},
        {QStringLiteral("[<  >]"), QString(), false},
        {QStringLiteral("[<a>]b>]"), QStringLiteral("a>]b"), true},
        {QStringLiteral("plain"), QStringLiteral("plain"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        // stripEnclosing() changes its argument in place, so it works on a copy.
        // strippedEnclosing() returns the result instead and can be given the original.
        QString text = c.in;
        EXPECT_EQ(CGlobal::stripEnclosing(text, QStringLiteral("[<"), QStringLiteral(">]")), c.left);
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(CGlobal::strippedEnclosing(c.in, QStringLiteral("[<"), QStringLiteral(">]")), c.out);
    }
}

TEST_F(PlatformTest, HexDumpAndApplicationEvent)
{
    // Chosen to show the format: bytes are printed in lower-case hex without leading zeros, so
    // 0x0a becomes "a" and 0x00 becomes "0". The zero byte must not end the dump early, which is
    // why the length is passed.
    const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x10};
    CGlobal::logHexDump(bytes, 4);
    EXPECT_TRUE(logText().contains(QStringLiteral("a ff 0 10")));
    CGlobal::postApplicationEvent();
    // A posted event waits in the queue until the event loop runs. This delivers it within the
    // test; there is no result to compare, so the case only shows that posting and delivery come
    // through.
    QCoreApplication::processEvents();
}
