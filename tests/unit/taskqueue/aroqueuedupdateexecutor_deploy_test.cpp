// One queued component against the simulator's repository: the failure rows
// with their State and Result, the plain-name test before any download, the
// own component, the parameters, the configuration file and the trust rule,
// with the built-in test package and an untrusted twin.
#include "queuedupdatefixture.h"

#include <QTemporaryDir>

#include <cstring>
#include <sys/stat.h>

#include "../global/globaltesthelpers.h"
#include "engine/securityutilitylinux.h"
#include "records/stagingdirectorypolicy.h"
#include "taskqueue/install.h"

namespace {

// SetUp empties this folder and hands it to the executor, and stagingEntries() lists it, so
// whatever a test finds here came from its own downloads.
const QString kStaging = QStringLiteral("/opt/vek/tmp/stagingdirectory");

using qutest::record;

// A queue item record as the reader leaves it, with its component.
HSharedPtr itemWith(const QJsonObject &component)
{
    // An empty component object leaves the member out altogether, which is how the "no component"
    // row gets an item without one.
    QJsonObject doc{{"state", 1}, {"command", "ApplyUpdate"}, {"updatableby", QJsonArray{"RuntimeAgent"}}};
    if (!component.isEmpty())
        doc.insert(QStringLiteral("component"), component);
    return record(doc);
}

// Builds a component with usable defaults, then lets "more" replace or add members by key. Passing
// {"updatableby", ["ARO"]}, for instance, overwrites the RUK/VEK default, while "configuration" is
// added beside the defaults.
QJsonObject component(const QString &file, const QJsonObject &more = QJsonObject())
{
    QJsonObject c{{"filename", file}, {"updatableby", QJsonArray{"RUK/VEK"}}, {"name", "NIC firmware"},
                  {"executionparameters", ""}, {"sizebytes", 4096}};
    for (auto it = more.begin(); it != more.end(); ++it)
        c.insert(it.key(), it.value());
    return c;
}

// Joins the queued-update fixture with two temporary folders: m_served holds the packages the
// simulator's repository offers, and m_drivers collects what the fake esxcli and the component
// fixture write down. A test puts a file into the first, deploys an item naming it, then judges
// the payload, the log, the staging directory and the records in the second.
class Deploy : public qutest::QueuedUpdateRoad
{
protected:
    void SetUp() override
    {
        qutest::QueuedUpdateRoad::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // test the lines below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        globaltest::useFakebin();
        ASSERT_TRUE(m_drivers.isValid());
        ASSERT_TRUE(m_served.isValid());
        qputenv("VEK_FAKE_ESXCLI_DIR", QFile::encodeName(m_drivers.path()));
        qputenv("VEK_FAKE_ESXCLI_ARGV_LOG", QFile::encodeName(m_drivers.filePath(QStringLiteral("argv"))));
        qputenv("VEK_FAKE_COMPONENT_RECORD", QFile::encodeName(m_drivers.filePath(QStringLiteral("record"))));
        // ESXi 6.7: the ".vmexe" executables.
        qputenv("VEK_FAKE_ESXI_VERSION", "6.7.0");
        // The repository is pointed at the folder while it is still empty; tests add their
        // packages afterwards through the serve helpers.
        ASSERT_TRUE(act(QStringLiteral("component_repository"), {{"components", QJsonArray()}, {"directory", m_served.path()}}));
        QDir(kStaging).removeRecursively();
        QDir().mkpath(kStaging);
        QDir().mkpath(QStringLiteral("/var/zuv"));
        // build() has to come first: the staging directory is set on the executor it makes, and a
        // later rebuild needs the setting again.
        build();
        executor->setStagingDirectory(kStaging);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, and these values name folders that go away
        // with the fixture, so they must not reach the next test.
        qunsetenv("VEK_FAKE_ESXCLI_DIR");
        qunsetenv("VEK_FAKE_ESXCLI_ARGV_LOG");
        qunsetenv("VEK_FAKE_COMPONENT_RECORD");
        qunsetenv("VEK_FAKE_ESXI_VERSION");
        qutest::QueuedUpdateRoad::TearDown();
    }
    // The executor with a real security utility: the built-in list decides.
    void buildTrusting()
    {
        // This replaces the executor, so a payload, cumulative flags or package check set on the
        // earlier one are gone. The metadata is the fixture's and carries over, including an
        // IsSelfUpdate flag left by a previous run.
        executor = std::make_unique<CAROQueuedUpdateExecutor>(false, true, m_metadata.get(), m_adapter.get(), clear,
                                                              reboot, QSharedPointer<CSecurityUtilityLinux>::create(),
                                                              false, false, QString());
        executor->setStagingDirectory(kStaging);
    }
    // Why the built-in test package cannot be used here; null when it can.
    static const char *trustedPackageUnavailable()
    {
#ifndef VEK_TEST_TRUST
        return "another trust set is embedded";
#else
        // A trust set made before it listed the package: remove <build>/testtrust.
        if (!QFileInfo::exists(QStringLiteral(VEK_TEST_TRUST "/private/components/fw1.zip")))
            return "the test trust set predates fw1.zip";
        return nullptr;
#endif
    }
    // The repository serves the built-in test package under `name`.
    bool serveTrustedPackage(const QString &name)
    {
#ifdef VEK_TEST_TRUST
        // QFile::copy does not overwrite, so a name that is already served gives false.
        return QFile::copy(QStringLiteral(VEK_TEST_TRUST "/private/components/fw1.zip"), m_served.filePath(name));
#else
        Q_UNUSED(name);
        // Tests ask trustedPackageUnavailable() first and skip in such a build, so they do not get
        // as far as this false.
        return false;
#endif
    }
    bool serve(const QString &name, const QByteArray &bytes)
    {
        return globaltest::writeText(m_served.filePath(name), bytes);
    }
    // The repository serves a zip of `name` holding the component fixture as
    // each of `executables`.
    void serveZipOf(const QString &name, const QStringList &executables)
    {
        // The tree goes when the function returns; the zip stays, because it is written into
        // m_served. A failed ASSERT here leaves this helper alone, and the calling test continues
        // with the failure recorded.
        QTemporaryDir tree;
        ASSERT_TRUE(tree.isValid());
        for (const QString &executable : executables)
            ASSERT_TRUE(QFile::copy(vektest::sourceDir() + QStringLiteral("/tests/support/fakecomponent.sh"),
                                    tree.filePath(executable)));
        QByteArray out, err;
        // The paths travel as $1 and $2 after the "sh" that fills $0, so they need no quoting
        // inside the script. Changing into the tree first makes the entries bare names such as
        // "a.vmexe" and not full paths.
        ASSERT_EQ(vektest::runProgram(QStringLiteral("sh"),
                                      {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && zip -q -r \"$2\" ."),
                                       QStringLiteral("sh"), tree.path(), m_served.filePath(name)},
                                      &out, &err),
                  0)
            << err.constData();
    }
    QString payloadText(const char *key)
    {
        bool ok = false;
        return executor->payload()->getString(QLatin1String(key), &ok);
    }
    // Result is a record nested in the payload. With none there the text is empty, so a comparison
    // with an expected message id fails without touching a null pointer.
    QString payloadResult()
    {
        bool ok = false;
        const HSharedPtr r = executor->payload()->getHIntent(QStringLiteral("Result"), &ok);
        return r ? r->getString(QStringLiteral("MessageId"), &ok) : QString();
    }
    // Everything in the staging directory, hidden entries too.
    static QStringList stagingEntries()
    {
        // Hidden entries matter because a download first lies here under a name beginning with
        // ".vekdownload-", which a plain listing would miss.
        return QDir(kStaging).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    // The log holds one argument to a line, so a run of arguments is matched with line breaks
    // between them, as in "-n\nvek\n".
    QString argv()
    {
        QString text;
        CGlobal::readTextFile(text, m_drivers.filePath(QStringLiteral("argv")));
        return text;
    }

    QTemporaryDir m_drivers;
    QTemporaryDir m_served;
};

} // namespace

TEST_F(Deploy, FailuresBeforeTheInstallation)
{
    ASSERT_TRUE(serve(QStringLiteral("FW.ZIP"), "bytes"));
    // Each row gives an item, the message id it must end with and whether the download succeeds.
    // Most rows are refused by the component or its file name before the repository is asked;
    // "missing" gets as far as asking, and "capital ZIP" is fetched and then refused.
    const struct
    {
        const char *name;
        HSharedPtr item;
        const char *messageId;
        bool downloaded;
    } cases[] = {
        {"no component", itemWith(QJsonObject()), "UpdateBadParameter", false},
        {"controller's", itemWith(component(QStringLiteral("a.zip"), {{"updatableby", QJsonArray{"ARO"}}})),
         "UpdateBadParameter", false},
        {"path", itemWith(component(QStringLiteral("../x.zip"))), "UpdateBadParameter", false},
        {"dot dot", itemWith(component(QStringLiteral(".."))), "UpdateBadParameter", false},
        {"leading dot", itemWith(component(QStringLiteral(".vekdownload-abcdef.zip"))), "UpdateBadParameter", false},
        {"control character", itemWith(component(QStringLiteral("fw\t1.zip"))), "UpdateBadParameter", false},
        {"missing", itemWith(component(QStringLiteral("gone.zip"))), "UpdateRepositoryUnavailable", false},
        {"capital ZIP", itemWith(component(QStringLiteral("FW.ZIP"))), "UpdateInvalidOS", true},
    };
    for (const auto &c : cases) {
        // The flags and the payload outlive an item, so both are cleared; otherwise a row could
        // pass on the failure of the row before it.
        executor->setCumulativeFlags(false, false);
        executor->payload()->clear();
        const int mark = logMark();
        EXPECT_EQ(executor->deployQueuedComponent(c.item), 96) << c.name;
        EXPECT_EQ(payloadText("State"), QStringLiteral("Exception")) << c.name;
        EXPECT_EQ(payloadResult(), QLatin1String(c.messageId)) << c.name;
        EXPECT_FALSE(executor->payload()->hasMember(QStringLiteral("ResultLog"))) << c.name;
        EXPECT_TRUE(executor->cumulativeFailure()) << c.name;
        bool asked = false;
        for (const QString &line : logSince(mark))
            asked = asked || line.startsWith(QLatin1String("Downloading component"));
        // "missing" has to be named apart: its file never arrives, so downloaded is false, yet the
        // request is made and logged. For "path" both sides are false, which shows that the name
        // was refused before any request.
        EXPECT_EQ(asked, QString::fromLatin1(c.name) == "missing" || c.downloaded) << c.name;
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/x.zip")));
    // Untrusted, the download that was not installed is gone: nothing is
    // left in the staging directory, under either name.
    EXPECT_EQ(stagingEntries(), QStringList());
}

// The download is checked under a name of the agent's own; only a trusted
// one takes the item's name, an untrusted one goes when the item ends.
TEST_F(Deploy, ADownloadTakesTheItemsNameOnlyOnceTrusted)
{
    // The name is neither a zip nor an executable, so both rounds end in UpdateInvalidOS. What
    // differs between them is the name and the fate of the download, not the result.
    ASSERT_TRUE(serve(QStringLiteral("nic.bin"), "bytes"));
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        QStringList checked;
        // The replacement check gives the verdict and also notes the path it was asked about,
        // which is how the temporary name becomes visible to the test.
        executor->installer()->setPackageCheck([&checked, trusted](const QString &path) {
            checked << path;
            return trusted;
        });
        EXPECT_EQ(executor->deployQueuedComponent(itemWith(component(QStringLiteral("nic.bin")))), 96);
        EXPECT_EQ(payloadResult(), QStringLiteral("UpdateInvalidOS"));
        // Exactly one question is expected, and the assertion is fatal because checked[0] is read
        // next.
        ASSERT_EQ(checked.size(), 1);
        EXPECT_TRUE(QFileInfo(checked[0]).fileName().startsWith(QLatin1String(".vekdownload-")))
            << checked[0].toStdString();
        EXPECT_EQ(QFileInfo(checked[0]).absolutePath(), kStaging);
        // A trusted download stays under the item's name even though its installation failed; an
        // untrusted one leaves the folder empty.
        EXPECT_EQ(stagingEntries(), trusted ? QStringList{"nic.bin"} : QStringList());
        if (trusted) {
            EXPECT_EQ(vektest::readFile(kStaging + QStringLiteral("/nic.bin")), QByteArray("bytes"));
        }
        // The trusted round leaves nic.bin behind. Without this removal the untrusted round would
        // find it and its empty listing would fail.
        QFile::remove(kStaging + QStringLiteral("/nic.bin"));
    }
}

TEST_F(Deploy, OwnComponentAtTheRunningVersionIsUpToDate)
{
    // An unchecked package with an executable in it: the build query looks
    // inside, and nothing of it stays where a later installation unpacks.
    serveZipOf(QStringLiteral("vek.zip"), {QStringLiteral("a.vmexe")});
    // Set to false beforehand, so that the check after the run shows the deployment did not raise
    // it.
    m_metadata->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
    // The padding and repeated spaces in the name and the version are deliberate: the component
    // must still be recognised as the agent's own and its version as equal to the running one.
    const HSharedPtr item = itemWith(
        component(QStringLiteral("vek.zip"), {{"name", "  VEKTOOLS   for ESXi "}, {"version", " 2022.09.00 "}}));
    // Being up to date counts as success: the return value is 0 and the State is Complete,
    // although nothing was installed.
    EXPECT_EQ(executor->deployQueuedComponent(item), 0);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Complete"));
    EXPECT_EQ(payloadResult(), QStringLiteral("AlreadyUpToDate"));
    EXPECT_EQ(payloadText("ResultLog"), QStringLiteral("Component (vek.zip) is already up to date. skipping the update"));
    EXPECT_FALSE(argv().contains(QStringLiteral("install")));
    // Together with the missing "install" above, this shows that the unpacked executable was
    // queried for its build and not installed.
    EXPECT_TRUE(argv().contains(QStringLiteral("/a.vmexe\n-n\nvek\n"))) << argv().toStdString();
    EXPECT_FALSE(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
    // The untrusted download is not kept; the build query's log is.
    EXPECT_EQ(stagingEntries(), QStringList{"vekbuildversion.log"});
    EXPECT_TRUE(QDir(QStringLiteral("/opt/vek/tmp")).entryList({QStringLiteral("ownbuild-*")}, QDir::AllEntries).isEmpty());
}

TEST_F(Deploy, NewerOwnComponentThatFailsClearsTheSelfUpdateFlag)
{
    ASSERT_TRUE(serve(QStringLiteral("vek.zip"), "not a package"));
    // 2023.01.00 is later than the 2022.09.00 that counts as up to date in the test before, so
    // this is a self update. The served bytes are no package, which makes the installation fail.
    const HSharedPtr item =
        itemWith(component(QStringLiteral("vek.zip"), {{"name", "Vektools"}, {"version", "2023.01.00"}}));
    const int mark = logMark();
    EXPECT_EQ(executor->deployQueuedComponent(item), 96);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Exception"));
    // The final false alone would also hold if the flag had never been raised. The two log lines
    // show that the update was detected and the flag then taken back.
    EXPECT_TRUE(logged(mark, QStringLiteral("Self Update is detected")));
    EXPECT_TRUE(logged(mark, QStringLiteral("Setting isselfupdate flag to false as VEK component went into exception state")));
    EXPECT_FALSE(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
}

TEST_F(Deploy, TrustedPackageRunsWithItsParametersUntrustedTwinDoesNot)
{
    const char *unavailable = trustedPackageUnavailable();
    if (unavailable)
        GTEST_SKIP() << unavailable;
    ASSERT_TRUE(serveTrustedPackage(QStringLiteral("fw1.zip")));
    // The trust verdict must come from the built-in list here, so the executor is rebuilt with the
    // real security utility before anything is deployed.
    buildTrusting();
    const int mark = logMark();
    EXPECT_EQ(executor->deployQueuedComponent(
                  itemWith(component(QStringLiteral("fw1.zip"), {{"executionparameters", "a  b"}}))),
              0);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Complete")) << logSince(mark).join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(payloadResult(), QStringLiteral("Success"));
    EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (fw1.zip) with parameters (a  b)")));
    QString runs;
    CGlobal::readTextFile(runs, m_drivers.filePath(QStringLiteral("record")));
    // The parameters are split at each single space, so the two spaces in "a  b" yield an empty
    // argument between them: "a", "" and "b", hence argc=3 and the blank line.
    EXPECT_TRUE(runs.contains(QStringLiteral("argc=3\na\n\nb\n"))) << runs.toStdString();
    // The component's log takes the package's base name: fw1.zip gives fw1.log.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/localhost/fw1.log")));

    // The same executable zipped again is not the listed package.
    QFile::remove(m_drivers.filePath(QStringLiteral("record")));
    serveZipOf(QStringLiteral("fw2.zip"), {QStringLiteral("cp1.vmexe")});
    // A new executor starts with a payload of its own, so the State and Result read below cannot
    // be those of the successful first package.
    buildTrusting();
    EXPECT_EQ(executor->deployQueuedComponent(itemWith(component(QStringLiteral("fw2.zip")))), 96);
    EXPECT_EQ(payloadText("State"), QStringLiteral("Exception"));
    EXPECT_EQ(payloadResult(), QStringLiteral("UpdateInvalidFile"));
    // The record was removed before this run, so its absence shows that the untrusted executable
    // was not started.
    EXPECT_FALSE(QFileInfo::exists(m_drivers.filePath(QStringLiteral("record"))));
}

// What an installation leaves for the walk: the reboot a reset-required
// result owes, and the self-update flag of the agent's own newer package.
TEST_F(Deploy, InstalledComponentSetsTheWalksFlags)
{
    const char *unavailable = trustedPackageUnavailable();
    if (unavailable)
        GTEST_SKIP() << unavailable;
    ASSERT_TRUE(serveTrustedPackage(QStringLiteral("fw1.zip")));
    // In the first row exit code 1 becomes SystemResetRequired and must raise the cumulative
    // reboot without touching the self-update flag. In the second, version 2099.01.00 is newer
    // than the running one and exit code 0 means success, so IsSelfUpdate stays set, unlike after
    // a failed self update.
    const struct
    {
        const char *name;
        QJsonObject component;
        const char *exitCode; // of the component's executable
        const char *result;
        bool reboot;
        bool selfUpdate;
    } cases[] = {
        {"a reset required", {}, "1", "SystemResetRequired", true, false},
        {"the agent's own newer package", {{"name", "Vektools"}, {"version", "2099.01.00"}}, "0", "Success", false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        buildTrusting();
        executor->setCumulativeFlags(false, false);
        // Rebuilding the executor does not reset this flag, because it lives in the fixture's
        // metadata; the rows would otherwise depend on their order.
        m_metadata->setBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate"), false);
        // The component fixture takes its exit code from the environment. It is unset right after
        // the deployment, since TearDown does not clear this variable.
        qputenv("VEK_FAKE_COMPONENT_EXIT", c.exitCode);
        executor->deployQueuedComponent(itemWith(component(QStringLiteral("fw1.zip"), c.component)));
        qunsetenv("VEK_FAKE_COMPONENT_EXIT");
        EXPECT_EQ(payloadResult(), QLatin1String(c.result));
        EXPECT_EQ(executor->cumulativeReboot(), c.reboot);
        EXPECT_EQ(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")), c.selfUpdate);
    }
}

namespace {

// An add-on package's own folder.
const QString kVendor = QStringLiteral("/opt/quillet");

// A configuration travels as the base64 of its compact JSON. The JSON is UTF-8 and base64 is pure
// ASCII, so going through Latin-1 loses nothing.
QString configurationOf(const QJsonObject &doc)
{
    return QString::fromLatin1(QJsonDocument(doc).toJson(QJsonDocument::Compact).toBase64());
}

TEST_F(Deploy, ConfigurationFiles)
{
    ASSERT_TRUE(serve(QStringLiteral("nic.zip"), "not a package"));
    // With each package counted as trusted, what is written depends on the configuration's path
    // alone. The served bytes are no package, so the return value of the deployment is not looked
    // at.
    executor->installer()->setPackageCheck([](const QString &) { return true; });
    // "file" in lower case, into folders that do not exist yet, below each
    // place an add-on package keeps its files; an existing plain file there
    // is replaced. A configuration's ending in any letter case.
    const QString existing = QStringLiteral("/var/opt/quillet/nic.cfg");
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/opt/quillet")));
    ASSERT_TRUE(globaltest::writeText(existing, "old"));
    // Links of root's on the way are followed: one inside the package's
    // folder, and an /etc/opt that root moved elsewhere (the place root's
    // link leads to holds that root's folders).
    ASSERT_TRUE(QDir().mkpath(kVendor + QStringLiteral("/real")));
    ASSERT_TRUE(QFile::link(kVendor + QStringLiteral("/real"), kVendor + QStringLiteral("/alias")));
    // Remembered so that the folder can be put back at the end. The rmdir below works on an empty
    // folder only, and its errno text tells why when it fails.
    const bool etcOptThere = QFileInfo(QStringLiteral("/etc/opt")).isDir();
    // The private /etc is an overlay: its folder goes as a whole and comes back.
    ASSERT_TRUE(!etcOptThere || ::rmdir("/etc/opt") == 0) << std::strerror(errno);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/mnt/etcopt")));
    // From here on /etc/opt is a link, so the /etc/opt paths in the list below land under
    // /mnt/etcopt.
    ASSERT_TRUE(QFile::link(QStringLiteral("/mnt/etcopt"), QStringLiteral("/etc/opt")));
    for (const QString &path : {kVendor + QStringLiteral("/cfg-new/deeper/nic.cfg"),
                                QStringLiteral("/etc/opt/quillet-test/nic.cfg"), existing,
                                QStringLiteral("/etc/opt/quillet-case/NIC.Yaml"),
                                kVendor + QStringLiteral("/alias/nic.cfg"),
                                QStringLiteral("/etc/opt/quillet-linked/deeper/nic.cfg")}) {
        SCOPED_TRACE(path.toStdString());
        const int mark = logMark();
        // The content ends in a non-ASCII letter without a line break after it: the file must hold
        // its UTF-8 bytes and nothing added.
        executor->deployQueuedComponent(itemWith(component(
            QStringLiteral("nic.zip"),
            {{"configuration", configurationOf({{"Type", "file"}, {"FileName", path}, {"Content", "speed=10G\n\u00e9"}})}})));
        EXPECT_EQ(QString::fromUtf8(vektest::readFile(path)), QStringLiteral("speed=10G\n\u00e9"));
        struct stat st;
        // lstat does not follow a link at the path itself, so the regular-file check below proves
        // that a real file lies there.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
        // exactly 0644, for the replaced file as well as for new ones.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The folders made on the way: root's, 0755.
        ASSERT_EQ(::lstat(QFile::encodeName(QFileInfo(path).canonicalPath()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (nic.zip) with parameters ()")));
        // Nothing but the file beside it: the temporary went into it.
        EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QFileInfo(path).fileName()});
    }
    // Looking at the places the links lead to shows that the links were followed and not replaced
    // by folders of the same name.
    EXPECT_TRUE(QFileInfo(QStringLiteral("/mnt/etcopt/quillet-linked/deeper/nic.cfg")).isFile());
    EXPECT_TRUE(QFileInfo(kVendor + QStringLiteral("/real/nic.cfg")).isFile());
    QDir(kVendor + QStringLiteral("/cfg-new")).removeRecursively();
    QDir(kVendor + QStringLiteral("/real")).removeRecursively();
    QFile::remove(kVendor + QStringLiteral("/alias"));
    // Removing the link frees the name /etc/opt for the mkdir below; the folder it led to is
    // removed separately.
    QFile::remove(QStringLiteral("/etc/opt"));
    QDir(QStringLiteral("/mnt/etcopt")).removeRecursively();
    ASSERT_TRUE(!etcOptThere || ::mkdir("/etc/opt", 0755) == 0);
    QDir(QStringLiteral("/etc/opt/quillet-test")).removeRecursively();
    QDir(QStringLiteral("/etc/opt/quillet-case")).removeRecursively();
    QDir(QStringLiteral("/var/opt/quillet")).removeRecursively();

    // Another type, JSON that does not parse: logged only, the installation
    // still asked for.
    const struct
    {
        QString configuration;
        const char *line;
    } others[] = {
        {configurationOf({{"Type", "Registry"}, {"FileName", kVendor + "/x.cfg"}}),
         "Only file variable type is supported for component configuration"},
        {QString::fromLatin1(QByteArray("{not json").toBase64()),
         "Component configuration data can not be converted to JSON data"},
    };
    // The package check still answers true, so these configurations fail by their type or their
    // text and not for lack of trust.
    for (const auto &o : others) {
        const int mark = logMark();
        executor->deployQueuedComponent(
            itemWith(component(QStringLiteral("nic.zip"), {{"configuration", o.configuration}})));
        EXPECT_TRUE(logged(mark, QLatin1String(o.line))) << o.line;
        EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (nic.zip) with parameters ()"))) << o.line;
    }
    EXPECT_FALSE(QFileInfo::exists(kVendor + QStringLiteral("/x.cfg")));

    // A package the trust list does not hold writes nothing; its
    // installation is still asked for (and judged by the installer).
    executor->installer()->setPackageCheck(CInstall::PackageCheck());
    // The path is one that would be allowed, below /opt/quillet and ending in .cfg, so missing
    // trust is the one reason left for not writing it.
    const QString untrusted = kVendor + QStringLiteral("/untrusted.cfg");
    const int mark = logMark();
    executor->deployQueuedComponent(itemWith(component(
        QStringLiteral("nic.zip"),
        {{"configuration", configurationOf({{"Type", "File"}, {"FileName", untrusted}, {"Content", "x"}})}})));
    EXPECT_FALSE(QFileInfo::exists(untrusted));
    EXPECT_TRUE(logged(mark, QStringLiteral("Component package nic.zip is not in the list of trusted packages; its "
                                            "configuration file %1 is not written")
                                 .arg(untrusted)));
    EXPECT_TRUE(logged(mark, QStringLiteral("Component Configuration file generation failed.")));
    EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (nic.zip) with parameters ()")));
}

// What is at a path, to show a refused configuration changed nothing there.
struct PathState
{
    // The defaults describe a path with nothing at it, so two states of a missing path compare
    // equal. That is how a file that must not appear is checked.
    bool exists = false;
    bool link = false;
    bool folder = false;
    QByteArray bytes;
    uint mode = 0;
    bool operator==(const PathState &o) const
    {
        // Links and folders carry no bytes and are compared by kind and mode; a change inside a
        // folder would not show here.
        return exists == o.exists && link == o.link && folder == o.folder && bytes == o.bytes && mode == o.mode;
    }
};
PathState stateOf(const QString &path)
{
    PathState state;
    struct stat st;
    // With lstat a link is seen as a link, so one that was replaced by a file counts as a change.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return state;
    state.exists = true;
    state.link = S_ISLNK(st.st_mode);
    state.folder = S_ISDIR(st.st_mode);
    state.mode = st.st_mode & 07777;
    // Reading is limited to regular files, since reading through a link would bring in the bytes
    // of its target.
    if (S_ISREG(st.st_mode))
        state.bytes = vektest::readFile(path);
    return state;
}

} // namespace

// A configuration file outside an add-on package's folders, or that is no
// configuration by its name, is not written: the log says why, and the
// installation goes on.
TEST_F(Deploy, RefusedConfigurationIsNotWrittenAndTheInstallationGoesOn)
{
    ASSERT_TRUE(serve(QStringLiteral("nic.zip"), "not a package"));
    QTemporaryDir links;
    ASSERT_TRUE(links.isValid());
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/bin")));
    // Through these two links a harmless-looking temporary path leads to a system place:
    // links/bin/vekd.sh would land at /opt/vek/bin/vekd.sh.
    ASSERT_TRUE(QFile::link(QStringLiteral("/opt/vek/bin"), links.filePath(QStringLiteral("bin"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), links.filePath(QStringLiteral("etc"))));
    // What a package's folder may hold in the way: a link to a system
    // folder, a link, a folder and an executable at the file's name.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), kVendor + QStringLiteral("/via")));
    ASSERT_TRUE(globaltest::writeText(kVendor + QStringLiteral("/target"), "keep"));
    ASSERT_TRUE(QFile::link(kVendor + QStringLiteral("/target"), kVendor + QStringLiteral("/link.cfg")));
    ASSERT_TRUE(QDir().mkpath(kVendor + QStringLiteral("/folder.cfg")));
    ASSERT_TRUE(globaltest::writeText(kVendor + QStringLiteral("/run.conf"), "#!/bin/sh\n"));
    // The name run.conf is an allowed one; the owner's execute bit in 0744 is what must get it
    // refused.
    ASSERT_EQ(::chmod(QFile::encodeName(kVendor + QStringLiteral("/run.conf")).constData(), 0744), 0);
    // Another product's code where configuration files may lie.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/app/lib")));
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/opt/app/lib/helper.py"), "import os\n"));
    ASSERT_TRUE(globaltest::writeText(kVendor + QStringLiteral("/file"), "a file"));
    // Folders another user may change: its link, root's link to its folder,
    // a folder open to all.
    ASSERT_TRUE(QDir().mkpath(kVendor + QStringLiteral("/real")));
    ASSERT_TRUE(QFile::link(kVendor + QStringLiteral("/real"), kVendor + QStringLiteral("/theirs")));
    // lchown changes the link itself, where chown would have changed /opt/quillet/real. The
    // refusal has to name the link's owner although the folder behind it is root's.
    ASSERT_EQ(::lchown(QFile::encodeName(kVendor + QStringLiteral("/theirs")).constData(), 1000, 1000), 0);
    ASSERT_TRUE(QDir().mkpath(kVendor + QStringLiteral("/others")));
    ASSERT_EQ(::chown(QFile::encodeName(kVendor + QStringLiteral("/others")).constData(), 1000, 1000), 0);
    // This link is root's own, so the refusal must come from the folder it leads to; the expected
    // reason names /opt/quillet/others and not toothers.
    ASSERT_TRUE(QFile::link(kVendor + QStringLiteral("/others"), kVendor + QStringLiteral("/toothers")));
    ASSERT_TRUE(QDir().mkpath(kVendor + QStringLiteral("/open")));
    // The mode is set apart from the creation because the umask would cut it down there.
    ASSERT_EQ(::chmod(QFile::encodeName(kVendor + QStringLiteral("/open")).constData(), 0777), 0);
    // ".." after a link: by the text "/mnt/q/vek-z", by the kernel "/etc/vek-z".
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/etc/quillet-test")));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/mnt/q")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/quillet-test"), QStringLiteral("/mnt/q/up")));
    // A file the cut at a NUL would name.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/usr/local/vek")));
    ASSERT_TRUE(globaltest::writeText(QStringLiteral("/usr/local/vek/vek_cfg.dat"), "[key]\nvalue\n"));
    // The reasons are compared as part of the full log line, so a change of wording in the agent
    // has to be repeated here.
    const QString notBelow = QStringLiteral("it is not below /opt/<name>, /etc/opt or /var/opt");
    const QString notKind = QStringLiteral("its name does not end in .cfg, .conf, .config, .ini, .xml, .json, .yaml, "
                                           ".yml, .properties or .txt");
    // A row holds the path asked for, the reason the log must give and, where links or dots lead
    // elsewhere, the place to watch. The reasons also fix the order of the tests:
    // /opt/vek/.GPGimportkeys has no configuration ending either, but is refused for its place.
    // The NUL row holds ".." parts too, yet is refused for the control character; by its text it
    // would come out at /mnt/sub/a.cfg, while a C call would stop at vek_cfg.dat.
    const struct
    {
        QString path;
        QString reason;
        QString watched; // where the file would land or what it would replace
    } cases[] = {
        {"/opt/vek/.GPGimportkeys", "lies inside /opt/vek", ""},
        {"/opt/vek/bin/vekd.sh", "lies inside /opt/vek", ""},
        {"/opt/vek/tmp/new/x.cfg", "lies inside /opt/vek", ""},
        {"/opt/Quillet_Component/Fw/Execute_Component", "lies inside /opt/Quillet_Component", ""},
        {"/usr/local/vek/vek_cfg.dat", notBelow, ""},
        {"/etc/cron.d/vek-x", notBelow, ""},
        {"/var/zuv/x.cfg", notBelow, ""},
        {"/var/log/ruk/x.cfg", notBelow, ""},
        {"/mnt/home/.ssh/authorized_keys", notBelow, ""},
        {"/opt/quillet", notBelow, ""},
        {"/etc/opt", notBelow, ""},
        {"relative.cfg", "it is not a full path", ""},
        {links.filePath("bin/vekd.sh"), notBelow, "/opt/vek/bin/vekd.sh"},
        {links.filePath("etc/cron.d/vek-y"), notBelow, "/etc/cron.d/vek-y"},
        {"/mnt/q/up/../vek-z", "it holds an empty, . or .. part", "/etc/vek-z"},
        {"/opt/quillet/../vek/x.cfg", "it holds an empty, . or .. part", "/opt/vek/x.cfg"},
        {"/etc/opt//x.cfg", "it holds an empty, . or .. part", "/etc/opt/x.cfg"},
        {QStringLiteral("/usr/local/vek/vek_cfg.dat") + QChar(0) + QStringLiteral("/../../../../mnt/sub/a.cfg"),
         "it holds a control character", "/usr/local/vek/vek_cfg.dat"},
        {"/opt/quillet/new\u001b.cfg", "it holds a control character", ""},
        {"/opt/quillet/via/cron.d/vek-w.conf", "it leads to /etc/cron.d/vek-w.conf: " + notBelow, "/etc/cron.d/vek-w.conf"},
        {"/opt/quillet/via/cron.d/new/vek-w.conf", "it leads to /etc/cron.d/new/vek-w.conf: " + notBelow, "/etc/cron.d/new"},
        {"/opt/quillet/theirs/x.cfg", "/opt/quillet/theirs: it is a link not owned by root", "/opt/quillet/real/x.cfg"},
        {"/opt/quillet/toothers/x.cfg", "/opt/quillet/others: it is not owned by root", "/opt/quillet/others/x.cfg"},
        {"/opt/quillet/open/new/x.cfg", "/opt/quillet/open: others may write to it", "/opt/quillet/open/new"},
        {"/opt/quillet/file/x.cfg", "/opt/quillet/file: it is not a directory", "/opt/quillet/file"},
        {"/opt/quillet/link.cfg", "it is a link", "/opt/quillet/link.cfg"},
        {"/opt/quillet/folder.cfg", "it is not a regular file", "/opt/quillet/folder.cfg"},
        {"/opt/quillet/run.conf", "it is executable", "/opt/quillet/run.conf"},
        {"/opt/app/lib/helper.py", notKind, ""},
        {"/opt/app/lib/libx.so.1", notKind, ""},
        {"/var/opt/quillet/nic.cfg.sh", notKind, ""},
        {"/etc/opt/quillet/cfg", notKind, ""},
    };
    // Trust is granted throughout, so a file that is not written was refused for its path or for
    // what lies there.
    executor->installer()->setPackageCheck([](const QString &) { return true; });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        executor->setCumulativeFlags(false, false);
        executor->payload()->clear();
        // An empty watched field means the path itself is where a file would appear.
        const QString watched = c.watched.isEmpty() ? c.path : c.watched;
        const PathState before = stateOf(watched);
        // Watched in each round because the link.cfg row could change this file by writing through
        // the link while the link itself stayed the same.
        const PathState targetBefore = stateOf(kVendor + QStringLiteral("/target"));
        const int mark = logMark();
        executor->deployQueuedComponent(itemWith(component(
            QStringLiteral("nic.zip"),
            {{"configuration",
              configurationOf({{"Type", "File"}, {"FileName", c.path}, {"Content", "* * * * * root touch /x\n"}})}})));
        // A refused configuration must not turn into a refusal of the item: the result has to come
        // from the installation that follows.
        EXPECT_NE(payloadResult(), QStringLiteral("UpdateBadParameter"));
        EXPECT_TRUE(stateOf(watched) == before);
        EXPECT_TRUE(stateOf(kVendor + QStringLiteral("/target")) == targetBefore);
        // The path is put through shownText because some rows hold control characters, which the
        // log shows in an escaped form.
        EXPECT_TRUE(logged(mark, QStringLiteral("Component configuration file %1 is not allowed: %2")
                                     .arg(CGlobal::shownText(c.path), c.reason)))
            << logSince(mark).join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(logged(mark, QStringLiteral("Component Configuration file generation failed.")));
        EXPECT_TRUE(logged(mark, QStringLiteral("Deploying component (nic.zip) with parameters ()")));
    }
    // A line break in a refused name stays inside its log line.
    const int mark = logMark();
    // The name holds a real line feed; the log must show it as a backslash and an "n", so that the
    // message remains one line.
    executor->deployQueuedComponent(itemWith(component(
        QStringLiteral("nic.zip"),
        {{"configuration", configurationOf({{"Type", "File"}, {"FileName", "/opt/quillet/a\nb.cfg"}, {"Content", "x"}})}})));
    EXPECT_TRUE(logged(mark, QStringLiteral("Component configuration file /opt/quillet/a\\nb.cfg is not allowed: it "
                                            "holds a control character")))
        << logSince(mark).join(QLatin1Char('\n')).toStdString();
    // A relative name would have landed in the working directory of the test. The next check
    // covers the place the NUL row names by its text.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("relative.cfg")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/mnt/sub/a.cfg")));
    // Several of these are links, and "via" leads to /etc, so it is the entry itself that has to
    // go and not what it points to.
    for (const char *name : {"via", "target", "link.cfg", "folder.cfg", "run.conf", "file", "real", "theirs", "others",
                             "toothers", "open"})
        CGlobal::removeEntry(kVendor + QLatin1Char('/') + QLatin1String(name));
    // These lie outside /opt/quillet and are removed by hand, so that later tests in the same
    // process do not meet them.
    QDir(QStringLiteral("/opt/app")).removeRecursively();
    QFile::remove(QStringLiteral("/usr/local/vek/vek_cfg.dat"));
    QDir(QStringLiteral("/etc/quillet-test")).removeRecursively();
}
