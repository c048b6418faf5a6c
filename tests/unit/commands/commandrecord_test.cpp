// The command record: its "command" and "parameter" records, the SET key
// table, and the parameter check of every command id.
#include "commands/commandids.h"
#include "commands/commandrecord.h"

#include "commandtesthelpers.h"
#include "tempdirtest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

using commandtest::captureStdout;
using commandtest::Param;
using commandtest::paramsOf;

namespace {

// A command record gets this member only once its check has passed, so check() and the tests take
// its absence as the sign of a refused or not yet checked line.
const QString kCommandName = QStringLiteral("command_name");

// What one check left behind, copied out because the CCommand lives only inside check().
struct Verdict
{
    bool accepted = false;
    bool complete = false; // the command record has command_name
    QList<Param> params;   // from the parameters record (what the check appended)
    std::string printed;
};

// Runs one parameter line through a fresh CCommand, so no records carry over between rows. The
// verb text is the same for each id, which shows that the verdict follows the id and not the name.
Verdict check(int id, const QString &parameters)
{
    CCommand command(id, QStringLiteral("VERB"), parameters, nullptr);
    Verdict v;
    // The check has to run inside the capture, otherwise its messages would go to the test's own
    // output and printed would stay empty.
    v.printed = captureStdout([&] { v.accepted = command.validateParameters(); });
    v.complete = command.commandRecord()->hasMember(kCommandName);
    // Read for refused lines too, because parameters that passed stay in the record:
    // "serversettings foo" is refused but still yields one SERVERSETTINGS entry.
    v.params = paramsOf(command.parametersRecord());
    if (v.complete) {
        // The command record carries a copy of every parameter record.
        bool ok = false;
        // The lists are compared in order, so a copy with the same entries in another order also
        // fails. EXPECT lets the verdict be returned even then.
        EXPECT_EQ(paramsOf(command.commandRecord()->getHIntent(QStringLiteral("parameters"), &ok)), v.params);
    }
    return v;
}

// Builds an expected entry. The defaults describe a bare name: p("FORCE") has no value and index
// -1, while p("MODE", "autostage", 2) also carries the index that SET takes from its key table.
Param p(const char *name, const QString &value = QString(), int index = -1)
{
    return {QString::fromLatin1(name), value, index};
}

// Gives each test a temporary folder for the path checks and a started log for the tests that
// compare log messages.
class CommandRecord : public vektest::TempDirTest
{
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        commandtest::startLog();
    }
    // Only joins the path and creates nothing. Tests that need the entry to exist make it
    // themselves, and others use the result as a missing path.
    QString scratch(const char *name) const { return dir.filePath(QLatin1String(name)); }
};

// One row of a table: the input line and everything the check must leave behind. A row that omits
// printed demands that the check writes nothing to standard output.
struct Case
{
    int id;
    QString parameters;
    bool accepted;
    QList<Param> params;
    std::string printed = "";
};

// Runs the rows with EXPECT, so one failing row does not hide the ones after it.
void runCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        const Verdict v = check(c.id, c.parameters);
        // The rows share one loop, so the source position of a failure cannot tell them apart. The
        // id and the quoted line do.
        const std::string what = std::to_string(c.id) + " '" + c.parameters.toStdString() + "'";
        EXPECT_EQ(v.accepted, c.accepted) << what;
        // Compared with accepted on purpose: the record must be complete exactly when the check
        // passes, so a refused line with a finished record is an error as well.
        EXPECT_EQ(v.complete, c.accepted) << what;
        EXPECT_EQ(v.params, c.params) << what;
        EXPECT_EQ(v.printed, c.printed) << what;
    }
}

} // namespace

TEST_F(CommandRecord, CompleteRecordShape)
{
    CCommand command(CommandStatus, QStringLiteral("STATUS"), QString(), nullptr);
    // The name and index read below are tested on a checked command, so the test stops here if the
    // check fails.
    ASSERT_TRUE(command.validateParameters());
    const HSharedPtr record = command.commandRecord();
    bool ok = false;
    EXPECT_EQ(record->className(), QStringLiteral("command"));
    EXPECT_EQ(record->getString(kCommandName, &ok), QStringLiteral("STATUS"));
    EXPECT_EQ(record->getInt(QStringLiteral("command_index"), &ok), 2);
    // The type is tested apart from the value, since a getter returning 2 does not show how the
    // member is stored.
    EXPECT_EQ(record->memberType(QStringLiteral("command_index")), 4);
    const HSharedPtr parameters = record->getHIntent(QStringLiteral("parameters"), &ok);
    // A line without parameters still gets a parameters record, it just has no entry in it. The
    // assertion also keeps the next line from using a null pointer.
    ASSERT_TRUE(parameters);
    EXPECT_FALSE(parameters->hasMember(QStringLiteral("parameter")));
    EXPECT_EQ(command.parent(), nullptr);
}

TEST_F(CommandRecord, SetStartsANewCycleAndKeyTablesFollowTheId)
{
    // The parent is only compared by address, so any local object will do. It is declared before
    // the command and therefore outlives it.
    int owner = 0;
    CCommand command(CommandSet, QStringLiteral("SET"), QStringLiteral("mode=autostage"), &owner);
    EXPECT_EQ(command.parent(), &owner);
    // The tables are already full here, before any check has run: building the command with the
    // SET id is enough.
    EXPECT_EQ(command.publicKeys().size(), 19);
    EXPECT_EQ(command.internalKeys().size(), 10);
    EXPECT_EQ(command.publicKeys().value(QStringLiteral("AROPASSWORD")), 26);
    EXPECT_EQ(command.internalKeys().value(QStringLiteral("REQUESTSTATUS")), 19);
    // The table holds upper case names only, yet the line above says "mode" and is accepted as
    // MODE, so the check raises the case before its lookup.
    EXPECT_FALSE(command.publicKeys().contains(QStringLiteral("mode")));
    ASSERT_TRUE(command.validateParameters());
    EXPECT_EQ(command.parameterIndex(), 2);
    EXPECT_EQ(paramsOf(command.parametersRecord()), (QList<Param>{p("MODE", "autostage", 2)}));

    // A second cycle drops the records, the name and the index; the tables stay.
    command.set(CommandStatus, QStringLiteral("STATUS"), QStringLiteral("serversettings"));
    EXPECT_EQ(command.parameterIndex(), -1);
    EXPECT_FALSE(command.commandRecord()->hasMember(kCommandName));
    EXPECT_TRUE(paramsOf(command.parametersRecord()).isEmpty());
    // STATUS has no key table of its own. The 19 entries are left from the SET cycle, in contrast
    // to the new STAGE command below, which has none.
    EXPECT_EQ(command.publicKeys().size(), 19);
    // set() only loads the new line. The check must run again before the record has a name and
    // parameters, and SERVERSETTINGS then has index -1 although the SET tables are still there.
    ASSERT_TRUE(command.validateParameters());
    EXPECT_EQ(paramsOf(command.parametersRecord()), (QList<Param>{p("SERVERSETTINGS")}));

    CCommand other(CommandStage, QStringLiteral("STAGE"), QString(), nullptr);
    EXPECT_TRUE(other.publicKeys().isEmpty());
    EXPECT_TRUE(other.internalKeys().isEmpty());
}

TEST_F(CommandRecord, KeyTableRefillsThePublicHalfAndAddsToTheInternalOne)
{
    // Each table starts with a foreign entry to show the difference: the public table is cleared
    // before it is filled, the internal one is not.
    QHash<QString, int> publicKeys{{QStringLiteral("STALE"), 99}};
    QHash<QString, int> internalKeys{{QStringLiteral("KEPT"), 98}};
    CCommand::buildSettingKeyTable(&publicKeys, &internalKeys);
    // The second call must not change the sizes. The public table stays at 19, and the internal
    // one at its 10 keys plus KEPT, which makes 11.
    CCommand::buildSettingKeyTable(&publicKeys, &internalKeys);
    EXPECT_EQ(publicKeys.size(), 19);
    EXPECT_FALSE(publicKeys.contains(QStringLiteral("STALE")));
    EXPECT_EQ(internalKeys.size(), 11);
    EXPECT_EQ(internalKeys.value(QStringLiteral("KEPT")), 98);
    // The ids of the ten internal keys. The two loops below use the list from both sides: an
    // internal key must have one of these ids and a public key must have none, so no id is in both
    // tables.
    const QList<int> internalIds = {14, 15, 16, 17, 18, 19, 20, 22, 27, 29};
    for (auto it = internalKeys.constBegin(); it != internalKeys.constEnd(); ++it) {
        if (it.key() != QLatin1String("KEPT")) {
            EXPECT_TRUE(internalIds.contains(it.value())) << it.key().toStdString();
        }
    }
    for (auto it = publicKeys.constBegin(); it != publicKeys.constEnd(); ++it) {
        EXPECT_FALSE(internalIds.contains(it.value())) << it.key().toStdString();
        EXPECT_EQ(it.key(), it.key().toUpper());
    }
}

TEST_F(CommandRecord, PrintMessageSilentOnlyLogs)
{
    // The log may already hold records, so the test notes its length and later compares only what
    // was added after it.
    const int mark = commandtest::logRecords().size();
    EXPECT_EQ(captureStdout([] { CCommand::printMessage(QStringLiteral("shown"), false); }), "shown\n");
    EXPECT_EQ(captureStdout([] { CCommand::printMessage(QStringLiteral("hidden"), true); }), "");
    EXPECT_EQ(commandtest::messagesOf(commandtest::logRecordsSince(mark)),
              (QStringList{QStringLiteral("shown"), QStringLiteral("hidden")}));
}

TEST_F(CommandRecord, PrintMessageShowsControlCharactersEscapedAndTheLogKeepsThem)
{
    // A file name or controller text cannot move the cursor or clear the
    // screen; line breaks and tabs are printed as they are.
    const QString text = QStringLiteral("bad\x1b[2J\x1b]0;t\x07name\tok");
    const int mark = commandtest::logRecords().size();
    // The escape character becomes the four characters \x1B and the bell \x07, so the terminal
    // gets plain text. The doubled backslashes here stand for single ones in the output.
    EXPECT_EQ(captureStdout([&] { CCommand::printMessage(text, false); }), "bad\\x1B[2J\\x1B]0;t\\x07name\tok\n");
    EXPECT_EQ(commandtest::messagesOf(commandtest::logRecordsSince(mark)), QStringList{text});
}

TEST_F(CommandRecord, NoParameterAndAllowedNameChecks)
{
    std::vector<Case> cases;
    // These commands take no parameters: an empty line passes, and a single word is refused
    // without being recorded.
    for (int id : {CommandHelp, CommandRegister, CommandDeregister, CommandIsSelfUpdate,
                   CommandImportConfigFromZab, CommandClearAroCreds, CommandClearCertificate}) {
        cases.push_back({id, QString(), true, {}});
        cases.push_back({id, QStringLiteral("x"), false, {}});
    }
    // Names match in either case and are stored in upper case. A value ends at the second equals
    // sign, so "AROPASSWORD=pw=x" gives "pw". A bad token refuses the line but does not end the
    // loop, which is why "foo serversettings" still records SERVERSETTINGS. Two blanks in a row
    // make an empty token, and that alone refuses the line. A name allowed for one id can be
    // refused for another, as with simulate for CommandDeployReboot.
    const std::vector<Case> named = {
        {CommandStatus, "", true, {}},
        {CommandStatus, "serversettings", true, {p("SERVERSETTINGS")}},
        {CommandStatus, "ServerSettings=abc", true, {p("SERVERSETTINGS", "abc")}},
        {CommandStatus, "serversettings serversettings", true, {p("SERVERSETTINGS"), p("SERVERSETTINGS")}},
        {CommandStatus, "foo", false, {}},
        {CommandStatus, "serversettings foo", false, {p("SERVERSETTINGS")}},
        {CommandStatus, "foo serversettings", false, {p("SERVERSETTINGS")}},
        {CommandStatus, "serversettings  serversettings", false, {p("SERVERSETTINGS"), p("SERVERSETTINGS")}},
        {CommandStatus, "AROUSERNAME AROPASSWORD=pw=x", true, {p("AROUSERNAME"), p("AROPASSWORD", "pw")}},
        {CommandStage, "simulate", true, {p("SIMULATE")}},
        {CommandStage, "noautoverify", false, {}},
        {CommandDeploy, "offlinehighsecurity noautoverify simulate", true,
         {p("OFFLINEHIGHSECURITY"), p("NOAUTOVERIFY"), p("SIMULATE")}},
        {CommandDeployReboot, "noautoverify", true, {p("NOAUTOVERIFY")}},
        {CommandDeployReboot, "simulate", false, {}},
        {CommandClearStaging, "AROUSERNAME=a AROPASSWORD=b", true, {p("AROUSERNAME", "a"), p("AROPASSWORD", "b")}},
        {CommandClearStaging, "AROCERTIFICATE", false, {}},
        {CommandActivate, "force", true, {p("FORCE")}},
        {CommandActivate, "FORCE=yes", true, {p("FORCE", "yes")}},
        {CommandVerify, "force AROCERTIFICATE=c", true, {p("FORCE"), p("AROCERTIFICATE", "c")}},
        {CommandStop, "AROCERTIFICATE", true, {p("AROCERTIFICATE")}},
        {CommandStart, "aroUserName=u", true, {p("AROUSERNAME", "u")}},
        {CommandStart, "force", false, {}},
        // Ids without a check.
        {CommandNone, "", false, {}},
        {CommandRecover, "", false, {}},
        {CommandScheduledDeploy, "", false, {}},
        {CommandUnused24, "", false, {}},
        {29, "", false, {}},
        {-1, "", false, {}},
    };
    cases.insert(cases.end(), named.begin(), named.end());
    runCases(cases);
}

TEST_F(CommandRecord, StatusCheckLogsItsEntry)
{
    const int mark = commandtest::logRecords().size();
    // The verdict is dropped, as only the log entry matters here.
    check(CommandStatus, QString());
    EXPECT_EQ(commandtest::messagesOf(commandtest::logRecordsSince(mark)),
              QStringList{QStringLiteral("Inside the validate parameter check for status")});
}

// SET checks values as well as names, and a parameter's index comes from the key table.
TEST_F(CommandRecord, SetCheck)
{
    // Standard output is captured as printed, so the expected text includes the line break.
    const std::string modeMessage =
        "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot\n";
    // Some values are rewritten: "rewrite,all" becomes "ALL" and "yes" becomes "True". Unknown
    // names, names without a value and the internal key REQUESTSTATUS are refused without a
    // message, while a bad value prints the supported ones. In "BOGUS=1 MODE=x" the check goes on
    // past BOGUS, so the MODE message still appears. Entries accepted before a bad token stay
    // recorded. An empty value passes for AROPASSWORD, and a polling interval of 1 falls below the
    // lower limit of 2.
    const std::vector<Case> cases = {
        {CommandSet, "", false, {}},
        {CommandSet, "MODE", false, {}},
        {CommandSet, "mode=autostage", true, {p("MODE", "autostage", 2)}},
        {CommandSet, "FORCE=rewrite,all", true, {p("FORCE", "ALL", 4)}},
        {CommandSet, "rebootallowed=yes", true, {p("REBOOTALLOWED", "True", 23)}},
        {CommandSet, "optionalcomponents=dvx,snmp", true, {p("OPTIONALCOMPONENTS", "dvx,snmp", 6)}},
        {CommandSet, "stagingdirectory=/opt/x=y", true, {p("STAGINGDIRECTORY", "/opt/x", 3)}},
        {CommandSet, "BOGUS=1 MODE=x", false, {}, modeMessage},
        {CommandSet, "MODE=autostage BOGUS=1", false, {p("MODE", "autostage", 2)}},
        {CommandSet, "MODE=x rebootdelay=1", false, {}, modeMessage},
        {CommandSet, "rebootdelay=60 MODE", false, {p("REBOOTDELAY", "60", 9)}},
        {CommandSet, "REQUESTSTATUS=Idle", false, {}},
        {CommandSet, "aropassword= arousername=admin", true,
         {p("AROPASSWORD", "", 26), p("AROUSERNAME", "admin", 25)}},
        {CommandSet, "mode=autostage  savelogs=true", false, {p("MODE", "autostage", 2), p("SAVELOGS", "true", 11)}},
        {CommandSet, "bogus=1 ignorewarnings=1", false, {}, "Invalid options: Supported values are true or false\n"},
        {CommandSet, "pollingintervalinminutes=1", false, {},
         "Invalid options: Value given is out of range (2-1440)\n"},
    };
    runCases(cases);
}

TEST_F(CommandRecord, ConfigureImportKeysAndVersionChecks)
{
    const QString tmp = dir.path();
    const QString var = scratch("keys");
    // The row with two dir parameters needs a second folder that exists, because a missing one
    // refuses the line.
    ASSERT_TRUE(QDir().mkpath(var));
    // Each check stores its parameters differently. "stage=now" loses its value, dir is recorded
    // as IMPORTKEYS with the folder as value, and the version check keeps "Short" as typed instead
    // of raising it. The dir lines are split at blanks, so these rows need a temporary path
    // without any.
    const std::vector<Case> cases = {
        {CommandConfigure, "", false, {}},
        {CommandConfigure, "options=bios", true, {p("OPTIONS", "bios")}},
        {CommandConfigure, "OPTIONS=LocalStorage,bios", true, {p("OPTIONS", "LocalStorage,bios")}},
        {CommandConfigure, "options=raid", false, {}},
        {CommandConfigure, "options", false, {}},
        {CommandConfigure, "stage=now", true, {p("STAGE")}},
        {CommandConfigure, "serversettings stage", true, {p("SERVERSETTINGS"), p("STAGE")}},
        {CommandConfigure, "stage other", false, {p("STAGE")}},
        {CommandImportKeys, "dir=" + tmp, true, {p("IMPORTKEYS", tmp)}},
        {CommandImportKeys, "DIR=" + tmp, true, {p("IMPORTKEYS", tmp)}},
        {CommandImportKeys, "dir=" + tmp + " dir=" + var, true, {p("IMPORTKEYS", tmp), p("IMPORTKEYS", var)}},
        {CommandImportKeys, "dir=" + tmp + "/missing", false, {}},
        {CommandImportKeys, "folder=" + tmp, false, {}},
        {CommandImportKeys, "dir", false, {}},
        {CommandImportKeys, "dir=", false, {}},
        {CommandImportKeys, "", false, {}},
        {CommandVersion, "", true, {}},
        {CommandVersion, "Short", true, {p("Short")}},
        {CommandVersion, "short x", false, {}},
        {CommandVersion, "long", false, {}},
    };
    runCases(cases);
}

// A path to nothing: IMPORTCONFIG takes it (the import says why it cannot
// read the file), ADDCERTIFICATE refuses it.
TEST_F(CommandRecord, ImportConfigAndAddCertificateTakeTheWholeLineAsAPath)
{
    // The blank in the name shows that the line is not split into tokens. The file is really
    // written, since ADDCERTIFICATE accepts existing paths only.
    const QString spaced = QString::fromStdString(make("my config.dat", "[MODE]\nautostage\n"));
    for (int id : {CommandImportConfig, CommandAddCertificate}) {
        const bool import = id == CommandImportConfig;
        const QString missing = scratch("missing.dat");
        // The folder itself is accepted for both ids, so neither check insists on a regular file.
        // Only the last row depends on the id.
        const std::vector<Case> cases = {
            {id, "", false, {}},
            {id, spaced, true, {p("FILENAME", spaced)}},
            {id, dir.path(), true, {p("FILENAME", dir.path())}},
            {id, missing, import, import ? QList<Param>{p("FILENAME", missing)} : QList<Param>{}},
        };
        runCases(cases);
    }
    // A relative path is taken against the working folder.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // The record keeps the name as typed and does not turn it into an absolute path.
    runCases({{CommandImportConfig, "my config.dat", true, {p("FILENAME", "my config.dat")}}});
}

TEST_F(CommandRecord, ExportConfigCreatesTheFolderDuringTheCheck)
{
    const QString nested = scratch("a/b/out.dat");
    // A regular file in the middle of a path makes creating a folder below it fail whatever the
    // user's rights are, so this row also fails for root.
    const QString plainFile = QString::fromStdString(make("file.txt", "x"));
    const QString blocked = plainFile + QStringLiteral("/sub/out.dat");
    // Another user's link to a folder of root's: nothing is made through it.
    ASSERT_TRUE(QDir().mkpath(scratch("rootonly")));
    const QString theirs = scratch("theirs");
    ASSERT_EQ(::symlink(QFile::encodeName(scratch("rootonly")).constData(), QFile::encodeName(theirs).constData()), 0);
    // lchown changes the owner of the link itself and not of the folder it points to. Giving it to
    // another user needs root rights, so the test stops here without them.
    ASSERT_EQ(::lchown(QFile::encodeName(theirs).constData(), 1000, 1000), 0);
    const QString throughTheirs = theirs + QStringLiteral("/new/out.dat");
    const int mark = commandtest::logRecords().size();
    // FILENAME is recorded even when the folder cannot be made, so the two refused rows still list
    // it. An empty line passes with a FILENAME that has no value.
    const std::vector<Case> cases = {
        {CommandExportConfig, "", true, {p("FILENAME")}},
        {CommandExportConfig, nested, true, {p("FILENAME", nested)}},
        {CommandExportConfig, scratch("here.dat"), true, {p("FILENAME", scratch("here.dat"))}},
        {CommandExportConfig, blocked, false, {p("FILENAME", blocked)}},
        {CommandExportConfig, throughTheirs, false, {p("FILENAME", throughTheirs)}},
    };
    runCases(cases);
    EXPECT_TRUE(QFileInfo(scratch("a/b")).isDir());
    EXPECT_FALSE(QFileInfo::exists(nested)); // the folder only, not the file
    // The refusal alone is not enough: the folder behind the link must also have stayed untouched.
    EXPECT_FALSE(QFileInfo::exists(scratch("rootonly/new")));
    // Three of the five rows log a pair of messages. The empty line and here.dat log nothing, as
    // there is no folder to create for them.
    EXPECT_EQ(commandtest::messagesOf(commandtest::logRecordsSince(mark)),
              (QStringList{QStringLiteral("Absolute path of the file is ") + scratch("a/b"),
                           QStringLiteral("Successfully created the location provided"),
                           QStringLiteral("Absolute path of the file is ") + plainFile + QStringLiteral("/sub"),
                           QStringLiteral("Could not create the provided location"),
                           QStringLiteral("Absolute path of the file is ") + theirs + QStringLiteral("/new"),
                           QStringLiteral("Could not create the provided location")}));

    // A bare name lies in the working folder, which exists.
    ASSERT_TRUE(QDir::setCurrent(scratch("a")));
    // The working folder "a" exists only because the nested row above created "a/b". The second
    // row shows that a relative folder is created below it, while the record keeps the relative
    // name.
    runCases({{CommandExportConfig, "out.dat", true, {p("FILENAME", "out.dat")}},
              {CommandExportConfig, "c/out.dat", true, {p("FILENAME", "c/out.dat")}}});
    EXPECT_TRUE(QFileInfo(scratch("a/c")).isDir());
}

TEST_F(CommandRecord, ReturnCodeChecks)
{
    for (int id : {CommandDeployFinish, CommandAroQueuedUpdate}) {
        // The value need not be a number, so "abc" passes, and "3=4" is cut to "3". A name without
        // a value fails. An empty line passes, but the empty token between two blanks refuses the
        // line.
        const std::vector<Case> cases = {
            {id, "", true, {}},
            {id, "vekreturncode=0", true, {p("VEKRETURNCODE", "0")}},
            {id, "VekReturnCode=3=4", true, {p("VEKRETURNCODE", "3")}},
            {id, "vekreturncode=abc", true, {p("VEKRETURNCODE", "abc")}},
            {id, "vekreturncode", false, {}},
            {id, "other", false, {}},
            // Mixed lines: every token must pass, in either order.
            {id, "other vekreturncode=1", false, {p("VEKRETURNCODE", "1")}},
            {id, "vekreturncode=1 other", false, {p("VEKRETURNCODE", "1")}},
            {id, "vekreturncode=1 vekreturncode=2", true, {p("VEKRETURNCODE", "1"), p("VEKRETURNCODE", "2")}},
            {id, "vekreturncode=1  vekreturncode=2", false, {p("VEKRETURNCODE", "1"), p("VEKRETURNCODE", "2")}},
            {id, "vekreturncode=1 vekreturncode", false, {p("VEKRETURNCODE", "1")}},
        };
        runCases(cases);
    }
    const int mark = commandtest::logRecords().size();
    check(CommandDeployFinish, QStringLiteral("vekreturncode=7 x"));
    check(CommandAroQueuedUpdate, QString());
    // The name is logged in upper case, and the value only when there is one, so "x" adds a name
    // line and nothing more. An empty line still counts as one empty token, which gives the last
    // message.
    EXPECT_EQ(commandtest::messagesOf(commandtest::logRecordsSince(mark)),
              (QStringList{QStringLiteral("Inside validateParametersInstallFinishCommand rest of the command "
                                          "vekreturncode=7 x"),
                           QStringLiteral("Parameter name VEKRETURNCODE"), QStringLiteral("Parameter value 7"),
                           QStringLiteral("Parameter name X"),
                           // The logger drops the trailing blank of an empty argument.
                           QStringLiteral("Inside validateParametersAroQueuedUpdateCommand rest of the command"),
                           QStringLiteral("Parameter name")}));
}

TEST_F(CommandRecord, Esxi70RefusesRegisterStopAndStartBeforeAnyCheck)
{
    // The flag is static and would reach the tests that run later, so it is set back at the end.
    CGlobal::s_esxi70 = true;
    // The row with AROUSERNAME records nothing, although START accepts it without the flag. The
    // refusal therefore comes before the line is read, and the last three rows show that other
    // commands are not affected.
    const std::vector<Case> cases = {
        {CommandRegister, "", false, {}},
        {CommandStop, "", false, {}},
        {CommandStart, "", false, {}},
        {CommandStart, "AROUSERNAME=u", false, {}},
        {CommandStatus, "", true, {}},
        {CommandDeregister, "", true, {}},
        {CommandStage, "simulate", true, {p("SIMULATE")}},
    };
    runCases(cases);
    CGlobal::s_esxi70 = false;
}
