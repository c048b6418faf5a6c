// CLEARAROCREDS, HELP and their factory branches with EXPORTCONFIG: the
// credential store's cases by request state, the help file read from the
// program's folder, and what the factory hands out.
#include "settingsfixture.h"

#include "commands/commandexecutorfactory.h"
#include "commands/commandids.h"
#include "commands/commandlineparser.h"
#include "records/recordfile.h"
#include "settings/cleararocredscommandexecutor.h"
#include "settings/exportconfigcommandexecutor.h"
#include "settings/helpcommandexecutor.h"

using namespace settingstest;

namespace {

// The rows check just whether this file exists, not what it holds: storing credentials or a
// certificate brings it about, and clearing removes it when no certificate is left.
const QString kKeyFile = QStringLiteral("/opt/vek/vital/vek_aes");
const QString kHelpFile = QStringLiteral("/opt/vek/data/OnDemandHelp.txt");
const QString kNotice = QStringLiteral("Copyright (C) 2026 Brel. All rights reserved.");

// Adds the crypto library to the settings fixture and reads the credential record back from its
// file, so the tests see what a command stored and not what an object in memory holds.
class SmallVerbs : public SettingsTest
{
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        if (!HasFatalFailure()) {
            // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs
            // without the library. The check before it is needed because a fatal failure in the
            // base set-up ends just that function, not this one.
            ASSERT_TRUE(globaltest::loadSystemCrypto());
        }
    }
    QString stored(const char *field)
    {
        const HSharedPtr record = CRecordFile::load(QStringLiteral("CVEKAroDetails"));
        bool ok = false;
        // The marker text keeps a missing record apart from a record whose field is empty, which
        // is what a cleared user name looks like.
        return record ? record->getString(QLatin1String(field), &ok) : QStringLiteral("<no record>");
    }
};

} // namespace

TEST_F(SmallVerbs, ClearCredentials)
{
    // Activating, staging and installing refuse the command in any letter case, and the message
    // repeats the state as stored. Staged does not refuse. Clearing with just a certificate stored
    // still succeeds, while having no record at all gives 1.
    const struct
    {
        const char *name;
        const char *state;
        bool user;
        bool certificate;
        int result;
        QString console;
        bool cleared;
        bool keyFile;
    } cases[] = {
        {"activating", "Activating", true, false, 1,
         "Current deploy status is Activating. Aro credentials cannot be cleared in this state\n", false, true},
        {"staging", "STAGING", true, false, 1,
         "Current deploy status is STAGING. Aro credentials cannot be cleared in this state\n", false, true},
        {"installing", "installing", true, false, 1,
         "Current deploy status is installing. Aro credentials cannot be cleared in this state\n", false, true},
        {"idle, user alone", "Idle", true, false, 0, "Removed Aro credentials from database.\n", true, false},
        {"staged, beside a certificate", "Staged", true, true, 0, "Removed Aro credentials from database.\n", true,
         true},
        {"only a certificate", "Idle", false, true, 0, "Removed Aro credentials from database.\n", true, true},
        {"no record", "Idle", false, false, 1, "Unable to remove Aro credentials from database.\n", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share the record and the key file, so both are removed first. Otherwise the
        // certificate of "only a certificate" would still be there in the "no record" row, which
        // expects a failure.
        CRecordFile::remove(QStringLiteral("CVEKAroDetails"));
        QFile::remove(kKeyFile);
        if (c.user) {
            ASSERT_EQ(m_adapter->setCredentials(QStringLiteral("admin"), QStringLiteral("Pa55word")), 0);
        }
        if (c.certificate) {
            ASSERT_EQ(m_adapter->setCertificate(QStringLiteral("/etc/c.pem"), QStringLiteral("/etc/k.pem"),
                                                QStringLiteral("kp")),
                      0);
        }
        storeSettings({{"RequestStatus", c.state}});
        CClearAROCredsCommandExecutor clear(false, false, m_metadata.get());
        int result = -1;
        EXPECT_EQ(printed([&] { result = clear.execute(); }), c.console);
        EXPECT_EQ(result, c.result);
        if (c.user) {
            // An empty name, not the marker for a missing record, is expected after clearing: the
            // fields are emptied and the record stays.
            EXPECT_EQ(stored("username"), c.cleared ? QString() : QStringLiteral("admin"));
        }
        if (c.certificate) {
            EXPECT_EQ(stored("certificatepath"), QStringLiteral("/etc/c.pem"));
        }
        // The key goes with the last user of it. With a user alone it is gone after clearing;
        // beside a certificate it stays; a refused command leaves it in place.
        EXPECT_EQ(QFileInfo::exists(kKeyFile), c.keyFile);
    }
}

TEST_F(SmallVerbs, Help)
{
    ASSERT_TRUE(QFile::exists(kHelpFile));
    const QString text = QString::fromUtf8(vektest::readFile(kHelpFile));
    CHelpCommandExecutor help(false, false, m_metadata.get());
    int result = -1;
    // From the program's folder, whatever the working directory.
    const QString cwd = QDir::currentPath();
    // From the root folder a relative ../data would lead to /data, so a lookup by working
    // directory would not find the help file.
    QDir::setCurrent(QStringLiteral("/"));
    const QString shown = printed([&] { result = help.execute(); });
    QDir::setCurrent(cwd);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shown, kNotice + QLatin1Char('\n') + text + QLatin1Char('\n'));
    EXPECT_EQ(logLines(LOG_INFO, kNotice), 1);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("-exportconfig")), 0); // the text is not logged

    // Quiet: nothing printed.
    CHelpCommandExecutor quiet(true, false, m_metadata.get());
    EXPECT_EQ(printed([&] { EXPECT_EQ(quiet.execute(), 0); }), QString());

    // An empty file counts as read; a missing one fails.
    const QByteArray saved = vektest::readFile(kHelpFile);
    ASSERT_TRUE(CGlobal::writeTextFile(QString(), kHelpFile));
    // Just the notice and its line end: an empty text does not add the second line end that a
    // filled one gets.
    EXPECT_EQ(printed([&] { EXPECT_EQ(help.execute(), 0); }), kNotice + QLatin1Char('\n'));
    QFile::remove(kHelpFile);
    // The notice comes out before the file is read, so it is printed even when the command fails
    // with 1.
    EXPECT_EQ(printed([&] { EXPECT_EQ(help.execute(), 1); }),
              kNotice + QStringLiteral("\nFailed to read the ../data/OnDemandHelp.txt content\n"));
    // Later tests read the same installed file, so its content is put back.
    ASSERT_TRUE(CGlobal::writeTextFile(QString::fromUtf8(saved), kHelpFile));
}

TEST(HelpFile, NamesEveryVerbOfTheCommandLine)
{
    const QString text = QString::fromUtf8(
        vektest::readFile(vektest::sourceDir() + QStringLiteral("/data/OnDemandHelp.txt")));
    ASSERT_FALSE(text.isEmpty());
    CCommandLineParser parser(nullptr);
    const QStringList verbs = parser.verbTable().keys();
    // Without a lower bound an empty verb table would skip the loop and the test would pass having
    // checked nothing.
    ASSERT_GT(verbs.size(), 20);
    for (const QString &verb : verbs) {
        // The verb must stand alone in lower case: after a space, a comma or the start of the
        // whole text, and before a space, comma, line end or the end. So "-exportconfig" does not
        // count for a verb "export". There is no multiline option, so a verb right at the start of
        // a later line is not found.
        const QRegularExpression named(QStringLiteral("(^|[ ,])-") + QRegularExpression::escape(verb.toLower()) +
                                       QStringLiteral("([ ,\\n]|$)"));
        EXPECT_TRUE(named.match(text).hasMatch()) << qPrintable(verb);
    }
}

TEST_F(SmallVerbs, FactoryBranches)
{
    // Of the four flags just the first is true. Automode must come out true and silent false,
    // which would fail if the factory mixed them up.
    CCommandExecutorFactory factory(m_metadata.get(), m_adapter.get(), m_nyr.get(), true, false, false, false);
    QSharedPointer<CCommandExecutor> executor;
    HIntentList none;
    ASSERT_TRUE(factory.createExecutor(CommandHelp, none, executor, false));
    EXPECT_TRUE(dynamic_cast<CHelpCommandExecutor *>(executor.data()));
    EXPECT_TRUE(executor->isAutomode());
    ASSERT_TRUE(factory.createExecutor(CommandClearAroCreds, none, executor, false));
    EXPECT_TRUE(dynamic_cast<CClearAROCredsCommandExecutor *>(executor.data()));
    HIntentList file{parameter("FILENAME", "/var/tmp/c.dat")};
    ASSERT_TRUE(factory.createExecutor(CommandExportConfig, file, executor, false));
    // A plain pointer into the object that `executor` holds; it is valid until the next
    // createExecutor() call replaces that object.
    const auto *exporter = dynamic_cast<CExportConfigCommandExecutor *>(executor.data());
    ASSERT_TRUE(exporter);
    EXPECT_FALSE(exporter->isBackup());
    EXPECT_FALSE(exporter->exportsEverything());
    EXPECT_FALSE(exporter->isSilent());
    EXPECT_EQ(exporter->fileName(), QStringLiteral("/var/tmp/c.dat"));
}
