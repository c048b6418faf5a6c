// Unpacking a component package level by level until the component file shows.
#include "installfixture.h"

#include <zip.h>

using namespace installtest;

namespace {

// The version stays at the base fixture's 7.0.3 unless a test sets another, and that decides which
// executable suffix is accepted.
class PackageTest : public InstallTest
{
protected:
    // Unpacks `name` from the staging directory; the outputs as they came back.
    bool validate(const QString &name, QString *found, QString *folder)
    {
        *found = name;
        *folder = kStage;
        // Both arguments go in and out: the zip's name and its directory go in, the component
        // file's name and the folder holding it come back. On failure they must keep the values
        // set here.
        return m_install.validateBundleZip(found, folder);
    }

    // No package check is set, so these tests cover unpacking apart from the trust rule.
    CInstall m_install;
};

// A zip written entry by entry, for names zip would never store.
void craftedZip(const QString &path, const QByteArray &entryName, const QByteArray &data)
{
    // The ASSERT macros return from this helper alone, so after a failure the calling test is
    // marked failed but carries on.
    zipFile zf = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo info = {};
    ASSERT_EQ(zipOpenNewFileInZip(zf, entryName.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, data.constData(), static_cast<unsigned>(data.size())), ZIP_OK);
    // The entry has to be closed before the archive, as zipClose then writes the central directory
    // that lists it.
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

} // namespace

TEST_F(PackageTest, ExecutableAtTheFirstLevelIsMadeExecuteOnly)
{
    // Version 6.7.0 goes with the suffix .vmexe and 7.0.3 with .vmexe64.
    const QList<QPair<QString, QString>> cases = {{"6.7.0", "cp1.vmexe"}, {"7.0.3", "cp1.vmexe64"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second.toStdString());
        setEsxiVersion(c.first);
        makeZip(kStage + QStringLiteral("/pkg.zip"), {{c.second, fixture()}, {"readme.txt", "read me\n"}});
        QString found, folder;
        ASSERT_TRUE(validate(QStringLiteral("pkg.zip"), &found, &folder)) << logText().toStdString();
        EXPECT_EQ(found, c.second);
        EXPECT_EQ(folder, kStage + QStringLiteral("/pkg"));
        EXPECT_EQ(globaltest::modeOf(folder + QLatin1Char('/') + c.second), 0100u);
        // The mode 0100, execute for the owner and nothing else, is given to the other unpacked
        // files too, not just to the component.
        EXPECT_EQ(globaltest::modeOf(folder + QStringLiteral("/readme.txt")), 0100u);
        EXPECT_TRUE(esxcliCalls().isEmpty()) << "an executable needs no listing";
        // Both cases unpack into the same pkg folder, so it is removed to keep the first case's
        // files out of the second.
        QDir(folder).removeRecursively();
    }
}

TEST_F(PackageTest, ListableComponentZipIsFoundAtTheFirstLevel)
{
    esxcli(QStringLiteral("Fw_VMw.zip.listable"), "");
    makeZip(kStage + QStringLiteral("/pkg.zip"), {{"Fw_VMw.zip", zipBytes({{"payload.bin", "x"}})}});
    // A component zip keeps an ordinary file mode, unlike the 0100 set when an executable is
    // found.
    const mode_t before = 0644;
    QString found, folder;
    ASSERT_TRUE(validate(QStringLiteral("pkg.zip"), &found, &folder)) << logText().toStdString();
    EXPECT_EQ(found, QStringLiteral("Fw_VMw.zip"));
    EXPECT_EQ(folder, kStage + QStringLiteral("/pkg"));
    EXPECT_EQ(globaltest::modeOf(folder + QStringLiteral("/Fw_VMw.zip")), before);

    const QString zipPath = kStage + QStringLiteral("/pkg/Fw_VMw.zip");
    const QList<Recorded> calls = esxcliCalls();
    ASSERT_EQ(calls.size(), 1);
    // The path holds a blank, so matching it as a single argument proves the quoting shown in the
    // logged command.
    EXPECT_EQ(calls[0].args, (QStringList{"software", "sources", "component", "list", "-d", zipPath}));
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Running command [esxcli software sources component list -d "
                                                     "'/opt/vek/tmp/queued stage/pkg/Fw_VMw.zip' >& "
                                                     "/opt/vek/tmp/Fw_VMw_validate.log] to validate the bundle file")),
              1)
        << logText().toStdString();
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/Fw_VMw_validate.log")));
}

TEST_F(PackageTest, ThreeLevelsAreUnpackedAndAFourthIsRefused)
{
    esxcli(QStringLiteral("bundle.zip.listable"), "");
    // The archives are built from the inside out. The bundle holds a zip of its own, yet the
    // search must stop at the bundle because it can be listed.
    const QByteArray bundle = zipBytes({{"metadata.zip", "m"}, {"vib.bin", "v"}});
    const QByteArray w2 = zipBytes({{"bundle.zip", bundle}});
    const QByteArray w1 = zipBytes({{"w2.zip", w2}});
    makeZip(kStage + QStringLiteral("/pkg.zip"), {{"w1.zip", w1}});
    QString found, folder;
    ASSERT_TRUE(validate(QStringLiteral("pkg.zip"), &found, &folder)) << logText().toStdString();
    EXPECT_EQ(found, QStringLiteral("bundle.zip"));
    // Level 1 is pkg with w1.zip, level 2 is pkg/w1 with w2.zip, level 3 is pkg/w1/w2 with
    // bundle.zip. Each folder is named after its zip without the suffix.
    EXPECT_EQ(folder, kStage + QStringLiteral("/pkg/w1/w2"));
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/bundle.zip")).isFile());
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Zip file [%1/pkg/w1.zip] is not a bundle zip file").arg(kStage)), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Zip file [%1/pkg/w1/w2.zip] is not a bundle zip file").arg(kStage)),
              1);

    // One more wrapper puts the same listable bundle at level 4, so the depth alone causes the
    // refusal.
    makeZip(kStage + QStringLiteral("/deep.zip"), {{"w0.zip", zipBytes({{"w1.zip", w1}})}});
    EXPECT_FALSE(validate(QStringLiteral("deep.zip"), &found, &folder));
    // The outputs are back at the starting values although several levels were already unpacked.
    EXPECT_EQ(found, QStringLiteral("deep.zip"));
    EXPECT_EQ(folder, kStage);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Component deep.zip at location %1 has 4 number zip nesting "
                                                      "levels, expected zip nesting level is 3")
                                           .arg(kStage)),
              1);
}

TEST_F(PackageTest, FailuresLeaveTheOutputsAlone)
{
    const QString stage = kStage;
    struct Case
    {
        const char *name;
        std::function<void()> make;
        QString error;
    };
    // Unpacked into the pkg folder, "../x" would land in the staging directory itself. The first
    // two cases fail while unzipping, the last two only when the unpacked folder is searched.
    const QList<Case> cases = {
        {"entry climbing out", [] { craftedZip(kStage + "/pkg.zip", "../x", "escaped"); },
         "Failed to unzip the component " + stage + "/pkg.zip to directory " + stage + "/pkg"},
        {"not a zip", [] { vektest::writeFile(kStage + "/pkg.zip", "plain text"); },
         "Failed to unzip the component " + stage + "/pkg.zip to directory " + stage + "/pkg"},
        {"no component inside", [this] { makeZip(kStage + "/pkg.zip", {{"readme.txt", "r"}}); },
         "Unable find bundle zip file at location[" + stage + "/pkg]"},
        // A hidden name is never picked, so it never names a folder.
        {"inner zip named ...zip", [this] { makeZip(kStage + "/pkg.zip", {{"...zip", zipBytes({{"a", "a"}})}}); },
         "Unable find bundle zip file at location[" + stage + "/pkg]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(kStage).removeRecursively();
        QDir().mkpath(kStage);
        // Neighbouring cases expect the same error text, so the log is emptied to keep an earlier
        // case's line out of the count.
        globaltest::startEmptyLog();
        c.make();
        QString found, folder;
        EXPECT_FALSE(validate(QStringLiteral("pkg.zip"), &found, &folder));
        EXPECT_EQ(found, QStringLiteral("pkg.zip"));
        EXPECT_EQ(folder, kStage);
        EXPECT_EQ(countLogLines(LOG_ERROR, c.error), 1) << logText().toStdString();
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/x")));
        EXPECT_FALSE(QFileInfo::exists(kStage + QStringLiteral("/x")));
    }

    // The download's own name must make a plain folder name too.
    for (const QString &name : {QStringLiteral("...zip"), QStringLiteral(".zip")}) {
        // Cutting ".zip" off "...zip" leaves "..", the parent directory, and cutting it off ".zip"
        // leaves nothing.
        SCOPED_TRACE(name.toStdString());
        QString found, folder;
        EXPECT_FALSE(validate(name, &found, &folder));
        EXPECT_EQ(found, name);
    }
    // The two blanks in a row are where the empty folder name of ".zip" was put in, so that name
    // alone matches.
    EXPECT_EQ(countLogLines(LOG_ERROR, "Failed to create a sub directory  inside " + stage + " directory " + stage), 1);
}

TEST_F(PackageTest, EveryLevelUnpacksIntoAFolderMadeEmpty)
{
    // ESXi 6.7: a ".vmexe" at level 1 is the component; "a.vmexe" sorts first.
    setEsxiVersion(QStringLiteral("6.7.0"));
    const QString folder = kStage + QStringLiteral("/pkg");
    // This folder lies outside the staging directory, so clearing the stage does not touch it.
    const QString elsewhere = scratch(QStringLiteral("elsewhere"));
    struct Case
    {
        const char *name;
        std::function<void()> plant;
    };
    // Each plant puts something at the path where pkg.zip will be unpacked. An a.vmexe that
    // survived would be picked ahead of cp1.vmexe and show up in the found name.
    const QList<Case> cases = {
        {"executable left in the folder",
         [&] { ASSERT_TRUE(vektest::writeFile(folder + QStringLiteral("/a.vmexe"), fixture())); }},
        {"hidden entries left in the folder",
         [&] { ASSERT_TRUE(vektest::writeFile(folder + QStringLiteral("/.old/a.vmexe"), fixture())); }},
        {"file in the folder's place", [&] { ASSERT_TRUE(vektest::writeFile(folder, "a file")); }},
        {"link in the folder's place",
         [&] {
             ASSERT_TRUE(vektest::writeFile(elsewhere + QStringLiteral("/a.vmexe"), fixture()));
             ASSERT_TRUE(QFile::link(elsewhere, folder));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleaning comes before planting, so each case meets its own leftover and nothing from the
        // case before.
        QDir(kStage).removeRecursively();
        QDir(elsewhere).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kStage));
        c.plant();
        makeZip(kStage + QStringLiteral("/pkg.zip"), {{"cp1.vmexe", fixture()}});
        QString found, at;
        // The result is kept and tested by hand, because an ASSERT would leave the test and skip
        // the remaining cases.
        const bool unpacked = validate(QStringLiteral("pkg.zip"), &found, &at);
        EXPECT_TRUE(unpacked) << logText().toStdString();
        if (!unpacked)
            continue;
        EXPECT_EQ(found, QStringLiteral("cp1.vmexe"));
        EXPECT_FALSE(QFileInfo(folder).isSymLink());
        // Hidden and system entries are listed too, otherwise a surviving .old folder would go
        // unnoticed.
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{"cp1.vmexe"});
        // The new folder is open to its owner alone.
        EXPECT_EQ(globaltest::modeOf(folder), 0700u);
    }
    // What the link led to (the last case) is left alone.
    EXPECT_EQ(vektest::readFile(elsewhere + QStringLiteral("/a.vmexe")), fixture());
}
