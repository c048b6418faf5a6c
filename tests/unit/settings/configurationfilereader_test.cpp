// The configuration file reader: one table over what the reader accepts,
// drops and refuses, with the records it hands on and the log line of each
// refusal.
#include <gtest/gtest.h>

#include "../global/globaltesthelpers.h"
#include "commands/commandrecord.h"
#include "settings/configurationfilereader.h"
#include "testhelpers.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

const QString kFile = QStringLiteral("/opt/vek/tmp/reader/cfg.dat");

CConfigurationFileReader reader(bool quiet = true, bool selfUpdate = false)
{
    QHash<QString, int> publicKeys;
    QHash<QString, int> internalKeys;
    CCommand::buildSettingKeyTable(&publicKeys, &internalKeys);
    return CConfigurationFileReader(publicKeys, internalKeys, quiet, selfUpdate);
}

// "NAME index value" per record.
QStringList described(const HIntentList &records)
{
    QStringList out;
    for (const HSharedPtr &r : records) {
        bool ok = false;
        out << QStringLiteral("%1 %2 %3")
                   .arg(r->getString(QStringLiteral("parameter_name"), &ok))
                   .arg(r->getInt(QStringLiteral("parameter_index"), &ok))
                   .arg(r->getString(QStringLiteral("parameter_value"), &ok));
    }
    return out;
}

class Reader : public ::testing::Test
{
protected:
    void SetUp() override { globaltest::startLog(); }
};

} // namespace

TEST_F(Reader, AcceptsDropsAndRefusesAsTheFormatSays)
{
    struct Case
    {
        const char *title;
        QByteArray text;
        bool ok;
        QStringList records; // when ok
        QString logLine;     // INFO line expected (refusals and the mask)
    };
    const std::vector<Case> cases{
        {"comments and blank lines only", "# a comment\n\n// another\n   \n", true, {}, QString()},
        {"lower-case key, spaces around markers and key", "  [<  mode >]  \n  autodeploy  \n", true,
         {QStringLiteral("MODE 2 autodeploy")}, QString()},
        {"nothing but spaces inside the markers", "[<   >]\nx\n", false, {},
         QStringLiteral("Parameter name is an empty string; config file incorrect")},
        {"FILENAME is no setting", "[<FILENAME>]\n/tmp/x\n", false, {},
         QStringLiteral("Parameter name FILENAME is invalid")},
        {"a value before the first key", "autodeploy\n[<MODE>]\nautodeploy\n", false, {},
         QStringLiteral("Parameter followed by multiple values")},
        {"two values after one key", "[<MODE>]\nautodeploy\nondemand\n", false, {},
         QStringLiteral("Parameter followed by multiple values")},
        {"a key without value before a blank line and another key", "[<SAVELOGS>]\n\n[<MODE>]\nondemand\n", true,
         {QStringLiteral("MODE 2 ondemand")}, QString()},
        {"a trailing key is dropped", "[<MODE>]\nondemand\n[<SAVELOGS>]\n", true,
         {QStringLiteral("MODE 2 ondemand")}, QString()},
        {"a message beginning with # is a comment", "[<REBOOTMESSAGE>]\n# going down\n[<MODE>]\nondemand\n", true,
         {QStringLiteral("MODE 2 ondemand")}, QString()},
        {"a refused value fails the whole file", "[<MODE>]\nondemand\n[<POLLINGINTERVALINMINUTES>]\n1\n", false, {},
         QStringLiteral("Parameter value 1 for parameter POLLINGINTERVALINMINUTES is invalid")},
        {"REBOOTALLOWED keeps the word as written", "[<REBOOTALLOWED>]\nyes\n", true,
         {QStringLiteral("REBOOTALLOWED 23 yes")}, QString()},
        {"the mixed-case internal key", "[<DirectDeploy>]\nfalse\n[<REQUESTSTATUS>]\nanything\n", true,
         {QStringLiteral("DIRECTDEPLOY 27 false"), QStringLiteral("REQUESTSTATUS 19 anything")}, QString()},
        {"CR LF line ends", "[<MODE>]\r\nautostage\r\n\r\n[<SAVELOGS>]\r\ntrue\r\n", true,
         {QStringLiteral("MODE 2 autostage"), QStringLiteral("SAVELOGS 11 true")}, QString()},
        {"a masked baseline URI is left out", "[<BASELINEURI>]\nhttps://<********>repo/b.iso\n[<MODE>]\nondemand\n",
         true, {QStringLiteral("MODE 2 ondemand")},
         QStringLiteral("Masked baseline URI left out; the stored one stays")},
        {"a second value after a masked URI still fails", "[<BASELINEURI>]\nhttps://<********>repo/b.iso\nx\n", false,
         {}, QStringLiteral("Parameter followed by multiple values")},
        {"a key written twice gives two records", "[<MODE>]\nondemand\n[<mode>]\nautostage\n", true,
         {QStringLiteral("MODE 2 ondemand"), QStringLiteral("MODE 2 autostage")}, QString()},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(vektest::writeFile(kFile, c.text));
        const int mark = globaltest::logText().size();
        HIntentList records{HSharedPtr(new CHIntent())};
        EXPECT_EQ(reader().readParameterFile(kFile, records), c.ok) << c.title;
        if (c.ok) {
            EXPECT_EQ(described(records), c.records) << c.title;
        }
        if (!c.logLine.isEmpty()) {
            EXPECT_EQ(globaltest::countLogRecords(globaltest::logText().mid(mark), LOG_INFO, c.logLine), 1) << c.title;
        }
    }
}

// A refused baseline URI with user and password is logged masked; an
// unreadable file leaves the records as they were.
TEST_F(Reader, RefusalsKeepSecretsAndRecords)
{
    ASSERT_TRUE(vektest::writeFile(kFile, "[<BASELINEURI>]\nhttps://admin:secret@repo/b.txt\n"));
    const int mark = globaltest::logText().size();
    HIntentList records;
    EXPECT_FALSE(reader().readParameterFile(kFile, records));
    const QString log = globaltest::logText().mid(mark);
    EXPECT_FALSE(log.contains(QLatin1String("secret")));
    EXPECT_EQ(globaltest::countLogRecords(log, LOG_INFO, QStringLiteral("for parameter BASELINEURI is invalid")), 1);

    // Only a regular file is read, through no link and without waiting: a
    // FIFO nobody writes and /dev/zero are refused at once.
    ASSERT_TRUE(vektest::writeFile(kFile, "[<MODE>]\nondemand\n"));
    const QString link = QStringLiteral("/opt/vek/tmp/reader/link.dat");
    const QString fifo = QStringLiteral("/opt/vek/tmp/reader/fifo.dat");
    ASSERT_TRUE(QFile::link(kFile, link));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Each with the reason the import tells the user.
    const struct
    {
        QString path;
        QString reason;
    } unreadable[] = {{QStringLiteral("/opt/vek/tmp/reader/missing.dat"), QStringLiteral("it does not exist")},
                      {link, QStringLiteral("it is a link")},
                      {fifo, QStringLiteral("it is not a regular file")},
                      {QStringLiteral("/dev/zero"), QStringLiteral("it is not a regular file")},
                      {QStringLiteral("/opt/vek/tmp/reader"), QStringLiteral("it is a directory")}};
    for (const auto &c : unreadable) {
        SCOPED_TRACE(c.path.toStdString());
        HIntentList kept{HSharedPtr(new CHIntent())};
        const int from = globaltest::logText().size();
        EXPECT_FALSE(reader().readParameterFile(c.path, kept));
        EXPECT_EQ(kept.size(), 1);
        EXPECT_EQ(globaltest::countLogRecords(globaltest::logText().mid(from), LOG_INFO,
                                              QStringLiteral("File read operation failed: ") + c.reason),
                  1);
    }
    QFile::remove(link);
    QFile::remove(fifo);
}

// The value check prints its refusal unless quiet.
TEST_F(Reader, ValueCheckPrintsItsRefusalUnlessQuiet)
{
    ASSERT_TRUE(vektest::writeFile(kFile, "[<REBOOTDELAY>]\n30\n"));
    for (bool quiet : {true, false}) {
        HIntentList records;
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(reader(quiet).readParameterFile(kFile, records));
        std::fflush(stdout);
        const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
        EXPECT_EQ(out.contains(QLatin1String("Invalid options")), !quiet) << out.toStdString();
    }
    int id = 0;
    EXPECT_TRUE(reader().lookupSettingKey(QStringLiteral("DIRECTDEPLOY"), id));
    EXPECT_EQ(id, 27);
    EXPECT_FALSE(reader().lookupSettingKey(QStringLiteral("DirectDeploy"), id));
    EXPECT_FALSE(reader().isValidParameterValue(-1, QStringLiteral("x")));
}
