// Stage, install and verify through the engine stand-in, over the engine's
// outcomes: the stand-in runs as the engine in a private staging directory,
// the agent's settings come from the local record files, the trusted module
// from the private SMBIOS device.
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "enginefixture.h"
#include "reportfixtures.h"

using namespace enginetest;

namespace {


// One component entry for a scenario's report. The versions are fixed at 2.0 over an installed
// 1.0, so a case differs from the next only in file, name and type.
QJsonObject comp(const char *file, const char *name = "Component", const char *type = "Firmware")
{
    return QJsonObject{{"filename", file}, {"name", name}, {"version", "2.0"}, {"installedversion", "1.0"},
                       {"typeofcomponent", type}};
}

// Adds to the base fixture the two record files the adapter's settings come from, and saves and
// restores the static time-outs. The usual order in a test is scenario first, then adapter(), then
// the operation, because adapter() already starts the engine once for its version query.
class EngineOperations : public EngineRoad
{
protected:
    void SetUp() override
    {
        EngineRoad::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // records would be written over a half-built fixture.
        if (HasFatalFailure())
            return;
        root(QJsonObject{{"OperationRequestor", "OS Administrator"}}, QJsonObject{{"TpmByPassFlag", false}});
    }
    void TearDown() override
    {
        // The time-outs are static and shared by the whole process; a value such as 300 ms left
        // behind would make later tests time out.
        CKIVRUKAdapter::s_installTimeoutMs = m_install;
        CKIVRUKAdapter::s_offlineInstallTimeoutMs = m_offlineInstall;
        CKIVRUKAdapter::s_verifyTimeoutMs = m_verify;
        EngineRoad::TearDown();
    }
    // The members of the root and Settings records the case needs.
    void root(QJsonObject root, QJsonObject setting)
    {
        root.insert("StagingDirectory", kEngineDir);
        setting.insert("RequestStatus", "Staging");
        writeRecordFile(QStringLiteral("CVEKData"), root);
        writeRecordFile(QStringLiteral("CVEKSettingsData"), setting);
    }
    std::unique_ptr<CKIVRUKAdapter> adapter(bool offline = false, const QString &source = kSourceDir)
    {
        auto a = std::make_unique<CKIVRUKAdapter>(kEngineDir, source, m_metadata.get(), offline, true);
        // An EXPECT, since ASSERT macros need a function returning void. The query also leaves a
        // start in the engine's journal, which tests that count starts must allow for.
        EXPECT_EQ(a->checkKIVRUKVersion(), 0);
        return a;
    }
    // mid(1) drops the first entry of argv, the program itself, so that tests compare the
    // arguments alone.
    QStringList lastArgv() { return texts(lastRun().value("argv").toArray()).mid(1); }

    // Initialised when the fixture object is built, before a test body can change the statics, so
    // TearDown puts back the values from before the test.
    const int m_install = CKIVRUKAdapter::s_installTimeoutMs;
    const int m_offlineInstall = CKIVRUKAdapter::s_offlineInstallTimeoutMs;
    const int m_verify = CKIVRUKAdapter::s_verifyTimeoutMs;
};

struct StageCase
{
    const char *name;
    QJsonObject stage; // the scenario's stage section
    int result;
    QStringList needsInstall; // afterwards; the caller hands in "caller.rpm"
};

TEST_F(EngineOperations, StageOverTheEngineOutcomes)
{
    const QJsonArray two{comp("bios.fwpkg"), comp("nic.rpm", "NIC", "Driver")};
    // What happens to the caller's list depends on the exit code, not on the result. With 0, 1 and
    // 3 the old entries are gone even if the report then fails, while 252 to 255 and the unlisted
    // 2 leave "caller.rpm" in place, report or not. Result 5 occurs with both: an unreadable
    // report empties the list, exit code 255 keeps it.
    const std::vector<StageCase> cases{
        {"finished, report read", {{"exitCode", 0}, {"components", two}}, 2, {"bios.fwpkg", "nic.rpm"}},
        {"finished, report not well-formed", {{"exitCode", 0}, {"reportXml", "<combinedreport><updatetobe"}}, 5, {}},
        {"reboot required, report read", {{"exitCode", 1}, {"components", two}}, 3, {"bios.fwpkg", "nic.rpm"}},
        {"up to date, no report", {{"exitCode", 3}, {"report", "none"}}, 5, {}},
        {"two reports", {{"exitCode", 0}, {"components", two}, {"report", "second"}}, 5, {}},
        {"bad parameter", {{"exitCode", 254}, {"components", two}}, 6, {"caller.rpm"}},
        {"general failure", {{"exitCode", 255}, {"components", two}}, 5, {"caller.rpm"}},
        {"failed to run a component", {{"exitCode", 253}}, 7, {"caller.rpm"}},
        {"command failed", {{"exitCode", 252}}, 1, {"caller.rpm"}},
        {"unlisted exit code", {{"exitCode", 2}}, 1, {"caller.rpm"}},
    };
    for (const StageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Two reports at once are an error of their own with result 5, so a report left by the
        // case before would turn a good row into that one.
        QFile::remove(kEngineDir + "/RUK_Combined_Report.xml");
        QFile::remove(kEngineDir + "/RUK_Combined_Report_2.xml");
        globaltest::startEmptyLog();
        ASSERT_TRUE(m_engine->setScenario(QJsonObject{{"stage", c.stage}}));
        auto a = adapter();
        HSharedPtr caller(new CHIntent());
        caller->setString("filename", "caller.rpm");
        HIntentList needsInstall{caller};
        bool ownFound = false;
        QString ownFile;
        EXPECT_EQ(a->stage(needsInstall, ownFound, ownFile, 60000), c.result);
        EXPECT_EQ(fileNames(needsInstall), c.needsInstall);
        const QList<QJsonObject> runs = m_engine->runs();
        ASSERT_FALSE(runs.isEmpty());
        EXPECT_TRUE(runs.last().value("refusal").isNull()) << runs.last().value("refusal").toString().toStdString();
        EXPECT_EQ(runs.last().value("operation").toString(), QStringLiteral("stage"));
        EXPECT_EQ(runs.last().value("RUK_ROOT").toString(), kSourceDir);
        // The logged number is the adapter's result and not the engine's exit code: exit code 255
        // is logged as 5.
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("RUK return code while stage is : %1").arg(c.result)),
                  1);
    }
}

TEST_F(EngineOperations, InstallTimeOutFollowsTheOfflineFlag)
{
    // The engine's delay of 1500 ms lies between the two limits. Offline, 300 ms run out first and
    // install gives 1; otherwise 20000 ms suffice and exit code 0 becomes 2. With the limits mixed
    // up, both results would change.
    CKIVRUKAdapter::s_offlineInstallTimeoutMs = 300;
    CKIVRUKAdapter::s_installTimeoutMs = 20000;
    ASSERT_TRUE(m_engine->setScenario(QJsonObject{{"deploy", QJsonObject{{"exitCode", 0}, {"delayMs", 1500}}}}));
    EXPECT_EQ(adapter(true)->install(), 1);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("Timeout occurred = 300 \n")), 1);
    EXPECT_EQ(adapter(false)->install(), 2);
    EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("RUK completed return code : 2")), 1);
    const QList<QJsonObject> runs = m_engine->runs();
    ASSERT_FALSE(runs.isEmpty());
    EXPECT_EQ(runs.last().value("operation").toString(), QStringLiteral("deploy"));
    // Unlike stage, the deploy run gets no RUK_ROOT in its environment.
    EXPECT_TRUE(runs.last().value("RUK_ROOT").isNull());
}

TEST_F(EngineOperations, InstallAppliesTheTrustedModuleOptionForTheProduct)
{
    setTpmPresent(true);
    // Exit code 1 is mapped to 3, which the loop expects in each case, so the cases differ only in
    // the arguments passed.
    ASSERT_TRUE(m_engine->setScenario(QJsonObject{{"version", "7.4.0.12"}, {"deploy", QJsonObject{{"exitCode", 1}}}}));
    struct Case
    {
        const char *requestor;
        bool bypassFlag;
        bool tpmArgument;
    } cases[] = {{"kivcendra", false, true}, {"OS Administrator", false, false}, {"OS Administrator", true, true}};
    // The module is present throughout. The requestor "kivcendra" gets the option even with the
    // flag off, while "OS Administrator" gets it only with the flag on. The records are rewritten
    // before adapter() builds a new object.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requestor);
        root(QJsonObject{{"OperationRequestor", c.requestor}}, QJsonObject{{"TpmByPassFlag", c.bypassFlag}});
        EXPECT_EQ(adapter()->install(), 3);
        const QStringList argv = lastArgv();
        const QString input = kEngineDir + "/deployinputfile.txt";
        // The lists are compared in order, so -tpmbypass has to stand before -inputfileenc and its
        // file.
        EXPECT_EQ(argv, c.tpmArgument ? QStringList({"-tpmbypass", "-inputfileenc", input})
                                      : QStringList({"-inputfileenc", input}));
    }
}

TEST_F(EngineOperations, VerifyOverTheEngineOutcomes)
{
    const QString sata = QStringLiteral("kiv-sata-ahci-driver-rhel8.x86_64.rpm");
    struct Case
    {
        const char *name;
        QJsonObject verify;
        int result;
        QStringList needsInstall;
        QStringList pending;
        int timeoutMs = 20000;
    };
    // The SATA package stays in the caller's list but is not pending: alone it gives 0, and
    // together with nic.rpm it gives 74 with nic.rpm as the one pending entry. The own component
    // of a lower build appears in neither list. In contrast to stage, the failures here empty the
    // caller's list too, exit code 255 and the time-out included.
    const std::vector<Case> cases{
        {"nothing left", {{"exitCode", 0}, {"components", QJsonArray()}}, 0, {}, {}},
        {"a SATA package alone is nothing left", {{"exitCode", 0}, {"components", QJsonArray{comp("kiv-sata-ahci-driver-rhel8.x86_64.rpm")}}},
         0, {sata}, {}},
        {"two still listed, one of them SATA", {{"exitCode", 1}, {"components", QJsonArray{comp("kiv-sata-ahci-driver-rhel8.x86_64.rpm"), comp("nic.rpm")}}},
         74, {sata, "nic.rpm"}, {"nic.rpm"}},
        {"the own component of a lower build is nothing left",
         {{"exitCode", 0}, {"components", QJsonArray{comp("vek-2.9.9-1.linux.rpm", "Integrated Vektools")}}}, 0, {}, {}},
        {"report not well-formed", {{"exitCode", 0}, {"reportXml", "<x>"}}, 5, {}, {}},
        {"general failure", {{"exitCode", 255}}, 5, {}, {}},
        {"time-out", {{"exitCode", 0}, {"delayMs", 1500}}, 1, {}, {}, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reports of an earlier run: a file and a folder, the folder's name
        // holding neither "xml" nor "csv".
        ASSERT_TRUE(vektest::writeFile(kEngineDir + "/RUK_Combined_Report_old.xml", render({QString(), QString(), QString()}).toUtf8()));
        ASSERT_TRUE(vektest::writeFile(kEngineDir + "/RUK_Combined_Report_dir/inner.txt", "x"));
        ASSERT_TRUE(vektest::writeFile(kEngineDir + "/verifyinputfile.txt", "old"));
        ASSERT_TRUE(m_engine->setScenario(QJsonObject{{"verify", c.verify}}));
        // Set anew in each round, so the 300 ms of the time-out row, against a delay of 1500 ms,
        // apply to that row alone.
        CKIVRUKAdapter::s_verifyTimeoutMs = c.timeoutMs;
        globaltest::startEmptyLog();
        auto a = adapter();
        HSharedPtr caller(new CHIntent());
        caller->setString("filename", "caller.rpm");
        HIntentList needsInstall{caller};
        EXPECT_EQ(a->verify(needsInstall), c.result);
        EXPECT_EQ(fileNames(needsInstall), c.needsInstall);
        EXPECT_EQ(CKIVRUKAdapterProbe::pending(*a), c.pending);
        // Expected in the failing rows as well, since the old reports are removed whatever the
        // run's outcome is.
        EXPECT_FALSE(QFile::exists(kEngineDir + "/RUK_Combined_Report_old.xml"));
        EXPECT_FALSE(QFile::exists(kEngineDir + "/RUK_Combined_Report_dir"));
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, "combinedreport file is removed"), 1);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, "combinedreport folder is removed"), 1);
        EXPECT_EQ(globaltest::countLogLines(LOG_INFO, QStringLiteral("RUK return code while verify is : %1").arg(c.result)), 1);
        const QList<QJsonObject> runs = m_engine->runs();
        ASSERT_FALSE(runs.isEmpty());
        EXPECT_EQ(runs.last().value("operation").toString(), QStringLiteral("verify"));
        // Takes away the report of this run, so that the one old report file the next case finds
        // is the one it writes itself.
        QFile::remove(kEngineDir + "/RUK_Combined_Report.xml");
    }
}

// Old reports go before the engine starts: both removals are logged before
// the run's first line, and the run then finds the engine's report alone.
TEST_F(EngineOperations, VerifyClearsOldReportsBeforeItsRun)
{
    ASSERT_TRUE(vektest::writeFile(kEngineDir + "/RUK_Combined_Report_old.xml", "<old/>"));
    // The mixed case of the folder name checks that old reports are matched without regard to
    // case.
    ASSERT_TRUE(vektest::writeFile(kEngineDir + "/rUk_CoMbInEd_RePoRt_dir/inner.txt", "x"));
    ASSERT_TRUE(m_engine->setScenario(QJsonObject{{"verify", QJsonObject{{"exitCode", 0}, {"components", QJsonArray()}}}}));
    auto a = adapter();
    // Emptied after adapter() has made its version query, so no record of that earlier engine
    // start can be taken for the verify run.
    globaltest::startEmptyLog();
    HIntentList needsInstall;
    EXPECT_EQ(a->verify(needsInstall), 0);
    const QStringList records = globaltest::logRecords(globaltest::logText());
    // Gives the index of the first record holding the text, or -1. The texts are written without
    // spaces because logRecords hands the records back that way; countLogLines takes the same
    // messages with their spaces.
    const auto indexOf = [&](const char *text) {
        for (int i = 0; i < records.size(); ++i)
            if (records.at(i).contains(QLatin1String(text)))
                return i;
        return -1;
    };
    const int file = indexOf("combinedreportfileisremoved");
    const int folder = indexOf("combinedreportfolderisremoved");
    const int run = indexOf("InrunKIVRUK();programName=");
    // These must be fatal and come before the comparisons: a removal that was not logged has index
    // -1, which is less than any run index and would pass as being in order.
    ASSERT_GE(file, 0);
    ASSERT_GE(folder, 0);
    ASSERT_GE(run, 0);
    EXPECT_LT(file, run);
    EXPECT_LT(folder, run);
    EXPECT_EQ(m_engine->journal(QStringLiteral("start")).size(), 2); // the version query, then the run
    EXPECT_FALSE(QFile::exists(kEngineDir + "/rUk_CoMbInEd_RePoRt_dir"));
}

// A value that would break the engine's input into more lines starts no
// engine, and leaves no input file of the same name behind.
TEST_F(EngineOperations, RefusedInputStartsNoEngine)
{
    // Written into an input file as it is, the line break would turn the rest of the path into a
    // setting of its own, REWRITE=YES.
    const QString bad = QStringLiteral("/media/kivvekvmediaiso/packages\nREWRITE=YES");
    for (const QString &file : {QStringLiteral("stageinputfile.txt"), QStringLiteral("deployinputfile.txt"),
                                QStringLiteral("verifyinputfile.txt")})
        ASSERT_TRUE(vektest::writeFile(kEngineDir + "/" + file, "old"));
    m_engine->clearJournal();
    auto a = adapter(false, bad);
    // adapter() has just started the engine for its version query; without clearing the journal
    // again, the check for no starts would fail.
    m_engine->clearJournal();
    HSharedPtr caller(new CHIntent());
    HIntentList needsInstall{caller};
    bool ownFound = false;
    QString ownFile;
    EXPECT_EQ(a->stage(needsInstall, ownFound, ownFile, 60000), 1);
    // Both rules for the caller's list hold for refused input too: stage keeps the entry, verify
    // empties the list. The intent needs no filename here, as only the size is checked.
    EXPECT_EQ(needsInstall.size(), 1);
    EXPECT_EQ(a->install(), 1);
    EXPECT_EQ(a->verify(needsInstall), 1);
    EXPECT_TRUE(needsInstall.isEmpty());
    EXPECT_TRUE(m_engine->journal(QStringLiteral("start")).isEmpty());
    // The old files were written before the calls. Had one stayed, it could be mistaken for the
    // input of the refused operation.
    for (const QString &file : {QStringLiteral("stageinputfile.txt"), QStringLiteral("deployinputfile.txt"),
                                QStringLiteral("verifyinputfile.txt")})
        EXPECT_FALSE(QFile::exists(kEngineDir + "/" + file)) << file.toStdString();
}

} // namespace
