// The command-line parser: verb table, prefix and token rules, the command
// record it hands out, its log lines and the password kept out of the log.
#include "commands/commandids.h"
#include "commands/commandlineparser.h"
#include "commands/commandrecord.h"

#include "commandtesthelpers.h"
#include "tempdirtest.h"

#include <QDir>
#include <QFileInfo>

using commandtest::captureStdout;
using commandtest::logRecordsSince;
using commandtest::messagesOf;
using commandtest::Param;
using commandtest::paramsOf;

namespace {

// Closes the log of a refused line. The empty line is the exception: it logs "No command provided"
// instead.
const char kFalseLine[] = "at the end of the parseSingleCommand status is false";

// Index -1 fits parameters without a position of their own; those of SET carry one, such as 2 for
// MODE.
Param p(const char *name, const QString &value = QString(), int index = -1)
{
    return {QString::fromLatin1(name), value, index};
}

// A snapshot of all that one parse leaves behind, taken after refusals as well, so that a test can
// tell how far a refused line got.
struct Outcome
{
    bool accepted = false;
    int id = -1;           // command_index of the record handed out
    QString verb;          // the command object's verb, empty without one
    QString parameters;    // its parameter string
    QList<Param> params;   // its parameter records (also after a refusal)
    QStringList logged;    // INFO and DEBUG lines of the parse
    std::string printed;
};

// Runs one line and gathers its results from the log, the record handed out and the command
// object. The parser is the caller's, so state from an earlier line can show up in the outcome;
// tests that need a clean start pass a new parser.
Outcome parseLine(CCommandLineParser &parser, const QString &line)
{
    Outcome o;
    // Taken before the parse, so that only this line's records are collected.
    const int mark = commandtest::logRecords().size();
    o.printed = captureStdout([&] { o.accepted = parser.parse(line); });
    o.logged = messagesOf(logRecordsSince(mark));
    const QSharedPointer<CHIntent> record = parser.getCommandRecord();
    // An accepted line must hand out a record. The check is not fatal, which is why the reads
    // below test the pointer again.
    if (o.accepted) {
        EXPECT_TRUE(record) << line.toStdString();
    }
    bool ok = false;
    if (record) {
        o.id = record->getInt(QStringLiteral("command_index"), &ok);
        // The record handed out must list the same parameters as the command object, so the two
        // cannot drift apart.
        EXPECT_EQ(paramsOf(record->getHIntent(QStringLiteral("parameters"), &ok)),
                  paramsOf(parser.currentCommand()->parametersRecord()));
    }
    // Tested apart from the record, because a line refused for its parameters still leaves a
    // command object to look at. On a new parser a failed verb lookup leaves none, and the verb
    // stays empty.
    if (CCommand *command = parser.currentCommand()) {
        o.verb = command->verb();
        o.parameters = command->parameterString();
        o.params = paramsOf(command->parametersRecord());
    }
    return o;
}

class Parser : public vektest::TempDirTest
{
protected:
    void SetUp() override
    {
        // The override replaces the base SetUp, so the temporary folder has to be prepared by this
        // explicit call.
        TempDirTest::SetUp();
        commandtest::startLog();
    }
};

} // namespace

TEST_F(Parser, VerbTableHoldsTheTwentyFiveVerbs)
{
    CCommandLineParser parser(nullptr);
    // HELP and ? share id 1, so the 25 verbs map to 24 ids. The ids 18, 21, 24 and 25 have no verb
    // and cannot be reached from the command line.
    const QHash<QString, int> expected = {
        {"HELP", 1},          {"?", 1},          {"STATUS", 2},        {"STAGE", 3},
        {"DEPLOY", 4},        {"DEPLOYREBOOT", 5}, {"SET", 6},         {"IMPORTCONFIG", 7},
        {"EXPORTCONFIG", 8},  {"REGISTER", 9},   {"DEREGISTER", 10},   {"CLEARSTAGING", 11},
        {"ACTIVATE", 12},     {"STOP", 13},      {"START", 14},        {"VERSION", 15},
        {"DEPLOYFINISH", 16}, {"VERIFY", 17},    {"ISSELFUPDATE", 19}, {"CONFIGURE", 20},
        {"IMPORTKEYS", 22},   {"IMPORTCONFIGFROMZAB", 23}, {"CLEARAROCREDS", 26},
        {"ADDCERTIFICATE", 27}, {"CLEARCERTIFICATE", 28},
    };
    EXPECT_EQ(parser.verbTable(), expected);
    // Before the first parse there is no record to hand out.
    EXPECT_FALSE(parser.getCommandRecord());
}

TEST_F(Parser, Lines)
{
    struct Case
    {
        QString line;
        bool accepted;
        int id;             // -1 when refused
        QString verb;       // of the command object afterwards (a fresh parser each line)
        QString parameters;
        QList<Param> params;
        QStringList logged; // INFO lines after the DEBUG line
    };
    // For lines whose verb is found but whose parameters are refused without a log line of their
    // own.
    const QStringList refused = {QString::fromLatin1(kFalseLine)};
    // A verb needs "-" or "/" as the very first character, so a leading blank refuses the line. It
    // is upper-cased for the lookup and ends at a space; a tab becomes part of the verb. Blanks
    // around the parameter string are dropped, but a double blank between two SET parameters
    // refuses the line, although both are already recorded. Values may be normalised: "yes" is
    // stored as True, and "rewrite,all" collapses to ALL.
    const std::vector<Case> cases = {
        {"", false, -1, "", "", {}, {"No command provided"}},
        {"status", false, -1, "", "", {}, {"Command status is invalid", kFalseLine}},
        {"-", false, -1, "", "", {}, {"Command  is invalid", kFalseLine}},
        {" -status", false, -1, "", "", {}, {"Command  -status is invalid", kFalseLine}},
        {"--status", false, -1, "", "", {}, {"Command -STATUS is invalid", kFalseLine}},
        {"-bogus x", false, -1, "", "", {}, {"Command BOGUS is invalid", kFalseLine}},
        {"-status\tserversettings", false, -1, "", "", {}, {"Command STATUS\tSERVERSETTINGS is invalid", kFalseLine}},
        {"-help", true, 1, "HELP", "", {}, {}},
        {"/Help", true, 1, "HELP", "", {}, {}},
        {"-?", true, 1, "?", "", {}, {}},
        {"/?", true, 1, "?", "", {}, {}},
        {"-help x", false, -1, "HELP", "x", {}, refused},
        {"-status", true, 2, "STATUS", "", {}, {"Inside the validate parameter check for status"}},
        {"/Status ", true, 2, "STATUS", "", {}, {"Inside the validate parameter check for status"}},
        {"-STATUS serversettings", true, 2, "STATUS", "serversettings", {p("SERVERSETTINGS")},
         {"Inside the validate parameter check for status"}},
        {"-status serversettings foo", false, -1, "STATUS", "serversettings foo", {p("SERVERSETTINGS")},
         {"Inside the validate parameter check for status", kFalseLine}},
        {"-stage -deploy", false, -1, "STAGE", "-deploy", {}, refused},
        {"-deploy offlinehighsecurity noautoverify simulate", true, 4, "DEPLOY",
         "offlinehighsecurity noautoverify simulate", {p("OFFLINEHIGHSECURITY"), p("NOAUTOVERIFY"), p("SIMULATE")}, {}},
        {"-set mode=autostage  savelogs=true", false, -1, "SET", "mode=autostage  savelogs=true",
         {p("MODE", "autostage", 2), p("SAVELOGS", "true", 11)}, refused},
        {"-set  mode=autostage ", true, 6, "SET", "mode=autostage", {p("MODE", "autostage", 2)}, {}},
        {"-set force=rewrite,all", true, 6, "SET", "force=rewrite,all", {p("FORCE", "ALL", 4)}, {}},
        {"-set rebootallowed=yes", true, 6, "SET", "rebootallowed=yes", {p("REBOOTALLOWED", "True", 23)}, {}},
        {"-set optionalcomponents=dvx,snmp", true, 6, "SET", "optionalcomponents=dvx,snmp",
         {p("OPTIONALCOMPONENTS", "dvx,snmp", 6)}, {}},
        {"-set requeststatus=Idle", false, -1, "SET", "requeststatus=Idle", {}, refused},
        {"-version short", true, 15, "VERSION", "short", {p("short")}, {}},
        {"-deployfinish vekreturncode=0", true, 16, "DEPLOYFINISH", "vekreturncode=0", {p("VEKRETURNCODE", "0")},
         {"Inside validateParametersInstallFinishCommand rest of the command vekreturncode=0",
          "Parameter name VEKRETURNCODE", "Parameter value 0"}},
        {"-clearcertificate", true, 28, "CLEARCERTIFICATE", "", {}, {}},
        // The log is masked; what the checks and the record get is not.
        {"-set arousername=admin aropassword=S3cr3tX", true, 6, "SET", "arousername=admin aropassword=S3cr3tX",
         {p("AROUSERNAME", "admin", 25), p("AROPASSWORD", "S3cr3tX", 26)}, {}},
    };
    for (const Case &c : cases) {
        // A new parser for each line, so an empty verb really means that the lookup failed and not
        // that an older command was left standing.
        CCommandLineParser parser(nullptr);
        const Outcome o = parseLine(parser, c.line);
        const std::string what = "'" + c.line.toStdString() + "'";
        EXPECT_EQ(o.accepted, c.accepted) << what;
        EXPECT_EQ(o.id, c.id) << what;
        EXPECT_EQ(o.verb, c.verb) << what;
        EXPECT_EQ(o.parameters, c.parameters) << what;
        EXPECT_EQ(o.params, c.params) << what;
        // None of these lines prints anything, refused or not; the refusals that do print have
        // their own test below.
        EXPECT_EQ(o.printed, "") << what;
        // DEBUG lines are dropped unless the logger has them on.
        EXPECT_EQ(o.logged, c.logged) << what;
    }
}

TEST_F(Parser, SecondParseReusesTheCommandObject)
{
    CCommandLineParser parser(nullptr);
    ASSERT_TRUE(parseLine(parser, QStringLiteral("-set mode=autostage")).accepted);
    // Kept to compare identity: the second parse must refill this same object, so a pointer from
    // currentCommand shows the later command.
    CCommand *first = parser.currentCommand();
    const QSharedPointer<CHIntent> firstRecord = parser.getCommandRecord();

    Outcome o = parseLine(parser, QStringLiteral("-status serversettings"));
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ(parser.currentCommand(), first);
    EXPECT_EQ(o.id, 2);
    // Exactly one parameter: MODE from the first line must not linger in the reused object.
    EXPECT_EQ(o.params, QList<Param>{p("SERVERSETTINGS")});
    // The record handed out before is the caller's and stays as it was.
    bool ok = false;
    EXPECT_EQ(firstRecord->getInt(QStringLiteral("command_index"), &ok), 6);

    // The verb is found before the parameter is refused, so the object already holds VERSION, with
    // the old parameters cleared.
    o = parseLine(parser, QStringLiteral("-version long"));
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.verb, QStringLiteral("VERSION"));
    EXPECT_TRUE(o.params.isEmpty());

    // A line refused before the lookup leaves the command as it was.
    ASSERT_TRUE(parseLine(parser, QStringLiteral("-help")).accepted);
    o = parseLine(parser, QStringLiteral("-nosuchverb"));
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.verb, QStringLiteral("HELP"));
    // A record is still handed out after the refused line, so callers must go by the result of
    // parse and not by a record being present.
    EXPECT_TRUE(parser.getCommandRecord());
}

TEST_F(Parser, RefusedSetValuesPrintTheirMessage)
{
    struct Case
    {
        const char *line;
        bool accepted;
        std::string printed;
    };
    // The numbers sit one step outside their ranges: 1 is below 2, and 3601 is above 3600. An
    // empty item, as in "firmware,,all", refuses the whole list even though its other items are
    // valid. The cases with empty output are refused without a word to the user.
    const Case cases[] = {
        {"-set pollingintervalinminutes=1", false, "Invalid options: Value given is out of range (2-1440)\n"},
        {"-set rebootdelay=3601", false, "Invalid options: Value given is out of range (60-3600)\n"},
        {"-set force=firmware,,all", false,
         "Invalid options: Supported values are DOWNGRADE, REWRITE, FIRMWARE, SOFTWARE, ALL or None\n"},
        {"-set bogus=1 ignorewarnings=1", false, "Invalid options: Supported values are true or false\n"},
        {"-set requeststatus=Idle", false, ""},
        {"-set installstageoccurredmode=Deployed", false, ""},
        {"-set optionalcomponents=zot", false, "Invalid options: Supported values are SNMP, DVX, WBEM, or None\n"},
    };
    for (const Case &c : cases) {
        CCommandLineParser parser(nullptr);
        const Outcome o = parseLine(parser, QString::fromLatin1(c.line));
        EXPECT_EQ(o.accepted, c.accepted) << c.line;
        EXPECT_EQ(o.printed, c.printed) << c.line;
    }
}

TEST_F(Parser, ExportConfigCreatesTheFolderAndRefusesOneThatCannotBe)
{
    // Neither a nor a/b exists yet, so the parser has to create nested folders, not just the last
    // one.
    const QString target = dir.filePath(QStringLiteral("a/b/out.dat"));
    CCommandLineParser parser(nullptr);
    Outcome o = parseLine(parser, QStringLiteral("-exportconfig ") + target);
    EXPECT_TRUE(o.accepted);
    EXPECT_EQ(o.id, 8);
    EXPECT_EQ(o.params, QList<Param>{p("FILENAME", target)});
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("a/b"))).isDir());

    // A plain file used as a parent folder makes creation fail for any user, root included, which
    // a test based on permissions could not promise.
    const QString blocker = QString::fromStdString(make("plain", "x"));
    const QString blocked = blocker + QStringLiteral("/c/out.dat");
    o = parseLine(parser, QStringLiteral("-exportconfig ") + blocked);
    EXPECT_FALSE(o.accepted);
    // The file name is recorded before the folder is tried, so it is present even though the line
    // is refused.
    EXPECT_EQ(o.params, QList<Param>{p("FILENAME", blocked)});
    EXPECT_TRUE(o.logged.contains(QStringLiteral("Could not create the provided location")));
}

TEST_F(Parser, Esxi70RefusesStartStopAndRegisterOnly)
{
    // The flag is global to the process, so it must be reset at the end or later tests would see
    // START, STOP and REGISTER refused. The checks in the loop are not fatal, so a failing one
    // still reaches the reset.
    CGlobal::s_esxi70 = true;
    const struct
    {
        const char *line;
        bool accepted;
    } cases[] = {
        {"-start", false}, {"-stop", false}, {"/register", false}, {"-START AROUSERNAME=u", false},
        {"-status", true}, {"-deregister", true}, {"-version", true}, {"-stage", true},
    };
    for (const auto &c : cases) {
        CCommandLineParser parser(nullptr);
        const Outcome o = parseLine(parser, QString::fromLatin1(c.line));
        EXPECT_EQ(o.accepted, c.accepted) << c.line;
        if (!c.accepted) {
            // The refusal comes before any parameter is taken, so even "-START AROUSERNAME=u"
            // leaves none.
            EXPECT_TRUE(o.params.isEmpty()) << c.line;
            EXPECT_EQ(o.id, -1) << c.line; // no command record handed out
        }
    }
    CGlobal::s_esxi70 = false;
}

TEST_F(Parser, ThePasswordNeverReachesTheLog)
{
    // With debugging on, the line that echoes the whole command is logged too, which gives a
    // password the most places to show up.
    CGlobal::s_logger->setDebugEnabled(true);
    CCommandLineParser parser(nullptr);
    Outcome o = parseLine(parser, QStringLiteral("status AROPASSWORD=S3cr3tX"));
    // Without a prefix the whole text is reported as the invalid command, so the password would
    // appear in two lines; both must be masked.
    EXPECT_EQ(o.logged, (QStringList{QStringLiteral("Command without EXE name: status AROPASSWORD=<********>"),
                                     QStringLiteral("Command status AROPASSWORD=<********> is invalid"),
                                     QString::fromLatin1(kFalseLine)}));

    // Covers the ways a password can arrive: joined by "=", as a separate token, after a dangling
    // "=", glued to the verb by a tab, and in lines that are refused.
    const char *lines[] = {
        "-status AROPASSWORD=S3cr3tX foo",
        "-deployfinish AROPASSWORD S3cr3tX",
        "-deployfinish aropassword=s3cr3tx vekreturncode=1",
        "-status\tAROPASSWORD=S3cr3tX",
        "-stage AROPASSWORD= S3cr3tX",
        "-set arousername=admin AROPASSWORD=S3cr3tX",
        "-set AROPASSWORD=S3cr3tX mode=bad",
    };
    for (const char *line : lines)
        parseLine(parser, QString::fromLatin1(line));
    // Case is ignored because a failed lookup logs the verb upper-cased: the tab line would leak
    // S3CR3TX, which an exact search would miss.
    EXPECT_FALSE(commandtest::wholeLog().contains(QStringLiteral("S3cr3tX"), Qt::CaseInsensitive))
        << commandtest::wholeLog().toStdString();
    // Guards the check above, which an empty log would also pass: the masked line must really be
    // there.
    EXPECT_TRUE(commandtest::wholeLog().contains(QStringLiteral("Command without EXE name: -deployfinish AROPASSWORD <********>")));
    // The logger is shared by the process; left on, debugging would add lines to the logs that
    // other tests compare exactly.
    CGlobal::s_logger->setDebugEnabled(false);
}

TEST_F(Parser, ManPageListsEveryVerbOfTheTable)
{
    // Each verb section of docs/vek.md starts "### -verb" (aliases after ", ").
    const QString page = QString::fromUtf8(vektest::readFile(vektest::sourceDir() + QStringLiteral("/docs/vek.md")));
    // Stops here when the page could not be read, instead of reporting every verb as undocumented.
    ASSERT_FALSE(page.isEmpty());
    QStringList documented;
    for (const QString &line : page.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("### ")))
            continue;
        // A heading such as "### -help, -?" yields two forms. The first word of each, without its
        // dash and upper-cased, gives HELP and ?, the spelling of the table's keys.
        for (const QString &form : line.mid(4).split(QStringLiteral(", "))) {
            const QString word = form.section(QLatin1Char(' '), 0, 0);
            ASSERT_TRUE(word.startsWith(QLatin1Char('-'))) << line.toStdString();
            documented << word.mid(1).toUpper();
        }
    }
    CCommandLineParser parser(nullptr);
    QStringList verbs = parser.verbTable().keys();
    // Hash keys come in no fixed order, so both lists are sorted before they are compared.
    verbs.sort();
    documented.sort();
    // Equality works both ways: a verb without a section fails, and so does a section without a
    // verb or a verb documented twice.
    EXPECT_EQ(documented, verbs);
}
