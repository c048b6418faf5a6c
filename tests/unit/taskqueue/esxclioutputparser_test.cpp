// The esxcli output parser: install outputs to result codes and names, exit
// statuses to names, and the components of a refused downgrade.
#include "taskqueue/esxclioutputparser.h"

#include "../global/globaltesthelpers.h"

using globaltest::countLogLines;

namespace {

// The text before the colon on the line where esxcli names the components of a refused downgrade.
// The tests splice it into outputs through arg(), so the attribute lookup in the parser has to use
// the same wording for them to pass.
const char kImpacted[] = "Downgrade of a Component is not supported. Impacted Components in this transaction";

// One install output with the code and name the parser must give for it. The two do not map one to
// one: codes 0 and 2 both read Success, and codes 3 and 7 both read UpdateFailed, so a row has to
// state both.
struct ParseCase
{
    const char *name;
    QString output;
    int code;
    const char *word;
    // A log line the parse must write (level, text), when not empty.
    int logLevel;
    // Whether the log is checked depends on logLevel: rows that expect no line carry -1 there and
    // an empty text here.
    const char *logLine;
};

class EsxcliOutputParserTest : public globaltest::ScratchLogTest
{
};

} // namespace

TEST_F(EsxcliOutputParserTest, InstallOutputsGiveTheirCodeAndName)
{
    // The reboot line outranks the message: "Host is not changed." alone gives 2, but with "Reboot
    // Required: true" it gives 1, just as a finished operation moves from 0 to 1. The value is
    // matched in any letter case (TRUE) and so is the signer text, while the header must match
    // exactly, so "installation result" falls to 7.
    const QList<ParseCase> cases = {
        {"finished", "Installation Result\n   Message: Operation finished successfully.\n   Reboot Required: false\n",
         0, "Success", -1, ""},
        {"finished, reboot", "Installation Result\n   Message: Operation finished successfully.\n"
                             "   Reboot Required: true\n",
         1, "SystemResetRequired", -1, ""},
        {"update completed, colon header", "Installation Result:\n Message: The update completed successfully, "
                                           "but the system needs to be rebooted\n Reboot Required: TRUE\n",
         1, "SystemResetRequired", -1, ""},
        {"host not changed", "Installation Result\n   Message: Host is not changed.\n   Reboot Required: false\n", 2,
         "Success", -1, ""},
        {"host not changed, reboot", "Installation Result\n   Message: Host is not changed.\n   Reboot Required: true\n",
         1, "SystemResetRequired", -1, ""},
        {"unknown message", "Installation Result\n   Message: Something else.\n   Reboot Required: false\n", 7,
         "UpdateFailed", LOG_ERROR, "ESXCLI console output Message string [Something else.] does not match known values"},
        {"signer in other case", "[InstallationError]\n Some VIBs failed.\n COULD NOT FIND A TRUSTED SIGNER: self signed\n"
                                 " Please refer to the log file.\n",
         100, "UpdateInvalidFile", -1, ""},
        {"other installation error", "[InstallationError]\n Disk full.\n", 7, "UpdateFailed", LOG_ERROR,
         "ESXCLI console output has an unknown installation error"},
        {"acceptance level", "[DependencyError]\n VIB requires a change the host acceptance level to CommunitySupported\n",
         6, "UpdateDependencyFailure", -1, ""},
        {"other dependency error", "[DependencyError]\n VIB Brel_bootbank_x requires esx-base >= 8.0\n", 7,
         "UpdateFailed", LOG_ERROR, "ESXCLI console output has an unknown dependency error"},
        {"downgrade", QStringLiteral("[ComponentDowngradeError]\n Message: refused\n %1: X\n").arg(kImpacted), 3,
         "UpdateFailed", -1, ""},
        {"blank lines before the header",
         "\n\n  \nInstallation Result\n   Message: Operation finished successfully.\n   Reboot Required: false\n", 0,
         "Success", -1, ""},
        {"header in lower case", "installation result\n   Message: Operation finished successfully.\n", 7,
         "UpdateFailed", LOG_ERROR, "ESXCLI console output has an unknown header string = [installation result]"},
        {"empty output", "", 7, "UpdateFailed", LOG_ERROR, "ESXCLI console output has an unknown header string = []"},
        {"line without a colon", "Installation Result\n   Message: Operation finished successfully.\n   no colon here\n",
         0, "Success", LOG_INFO, "Ignoring line [no colon here]"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        EsxcliOutputParser parser;
        parser.reset();
        EXPECT_EQ(parser.parse(c.output, EsxcliOutputParser::InstallOutput), 0);
        // A number that no row expects, so a getResult that left the variable alone would fail the
        // row.
        int code = -5;
        QString word;
        EXPECT_EQ(parser.getResult(&code, &word), 0);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(word, QString::fromLatin1(c.word));
        // The log is not emptied between rows, so the count covers the earlier rows too. It stays
        // at one because each row that expects a line expects a different text; a new row
        // repeating one of them would count two.
        if (c.logLevel >= 0) {
            EXPECT_EQ(countLogLines(c.logLevel, QString::fromLatin1(c.logLine)), 1) << globaltest::logText().toStdString();
        }
    }
}

TEST_F(EsxcliOutputParserTest, AttributesAndImpactedComponents)
{
    EsxcliOutputParser parser;
    // A value holding colons keeps them; only the first colon splits.
    parser.parse(QStringLiteral("Installation Result\n Message: Operation finished successfully.\n"
                                " Components Installed: a:b\n %1: \n"
                                " Reboot Required: false\n")
                     .arg(kImpacted),
                 0);
    // A marker value: the lookup must return false and also leave the caller's string as it was
    // when the key is present with an empty value.
    QString components = QStringLiteral("untouched");
    EXPECT_FALSE(parser.getDowngradeImpactedComponents(&components)) << "an empty value names nothing";
    EXPECT_EQ(components, QStringLiteral("untouched"));

    // Headers in other letter case have their attributes stored, while the
    // code stays 7.
    for (const char *header : {"installation result", "[componentdowngradeerror]"}) {
        // These two headers differ from the known ones in letter case only. The result check is
        // exact and the attribute check is not, so one parse gives both code 7 and a usable
        // component name.
        SCOPED_TRACE(header);
        parser.reset();
        parser.parse(QStringLiteral("%1\n %2: Fw_1.0\n").arg(QLatin1String(header), kImpacted), 0);
        int code = 0;
        // A null name pointer is passed here because only the code is wanted; getResult has to
        // accept that.
        parser.getResult(&code, nullptr);
        EXPECT_EQ(code, 7);
        EXPECT_TRUE(parser.getDowngradeImpactedComponents(&components));
        EXPECT_EQ(components, QStringLiteral("Fw_1.0"));
    }

    // An error block holds no attributes.
    parser.reset();
    // The key stands in this block with a value, yet the lookup must fail: the lines under a
    // [DependencyError] header are not split into attributes. The reset before it matters, as the
    // loop above left Fw_1.0 stored.
    parser.parse(QStringLiteral("[DependencyError]\n %1: Y\n").arg(kImpacted), 0);
    EXPECT_FALSE(parser.getDowngradeImpactedComponents(&components));
}

TEST_F(EsxcliOutputParserTest, ResultAfterResetAndOtherOutputTypes)
{
    EsxcliOutputParser parser;
    // Values that the parser would not produce here. They show that getResult, when it returns 1,
    // writes nothing to its outputs.
    int code = 42;
    QString word = QStringLiteral("kept");
    EXPECT_EQ(parser.getResult(&code, &word), 1) << "nothing parsed yet";
    parser.parse(QStringLiteral("Installation Result\n Message: Host is not changed.\n"), 0);
    EXPECT_EQ(parser.getResult(&code, &word), 0);
    parser.reset();
    // The successful call above replaced 42 with the parsed code, so the marker is set again
    // before the check that a reset parser leaves it alone.
    code = 42;
    EXPECT_EQ(parser.getResult(&code, &word), 1);
    EXPECT_EQ(code, 42);

    // The text starts with a known header, so only the type argument can be the reason for the
    // refusal. The parser was reset above and the refused call must not mark anything as parsed,
    // which the last check reads back.
    EXPECT_EQ(parser.parse(QStringLiteral("Installation Result\n"), 1), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("ESXCLI console output from an unknown component type is provided")), 1);
    EXPECT_EQ(parser.getResult(&code, &word), 1) << "an unknown type parses nothing";
}

// setResult names the exit status of a process, and its names differ from those parse gives the
// same number: 2 is AlreadyUpToDate here but Success after parsing, and 100 is InternalError here
// but UpdateInvalidFile after parsing.
TEST_F(EsxcliOutputParserTest, ExitStatusesMapToNames)
{
    const QString downgrade = QStringLiteral("[ComponentDowngradeError]\n %1: X\n").arg(kImpacted);
    const QString finished = QStringLiteral("Installation Result\n Message: Operation finished successfully.\n");
    struct Case
    {
        int code;
        // Parsed before: a downgrade block, another output, or nothing (reset).
        enum { Downgrade, Other, Reset } before;
        const char *word;
    };
    // Status 3 depends on the output parsed before it: after a downgrade block it is UpdateFailed,
    // after another output or a reset it is AlreadyUpToDate. Statuses without a name of their own,
    // such as 42 and -1, read UpdateFailed.
    const QList<Case> cases = {
        {0, Case::Other, "Success"},
        {1, Case::Other, "SystemResetRequired"},
        {2, Case::Other, "AlreadyUpToDate"},
        {3, Case::Downgrade, "UpdateFailed"},
        {3, Case::Other, "AlreadyUpToDate"},
        {3, Case::Reset, "AlreadyUpToDate"},
        {5, Case::Other, "UpdateCancelled"},
        {6, Case::Other, "UpdateDependencyFailure"},
        {12, Case::Downgrade, "UpdateFailed"},
        {42, Case::Reset, "UpdateFailed"},
        {100, Case::Other, "InternalError"},
        {-1, Case::Other, "UpdateFailed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // The second trace is needed because status 3 appears in three rows that differ only in
        // what was parsed before.
        SCOPED_TRACE(static_cast<int>(c.before));
        EsxcliOutputParser parser;
        // Reset rows also parse the finished output first, so that the reset below has something
        // to wipe.
        parser.parse(c.before == Case::Downgrade ? downgrade : finished, 0);
        if (c.before == Case::Reset)
            parser.reset();
        QString word;
        parser.setResult(c.code, &word);
        EXPECT_EQ(word, QString::fromLatin1(c.word));
        // The stored pair can be read back only while an output counts as parsed, so rows that
        // were reset check just the returned name. In the others setResult must have replaced the
        // parsed code: the second row parses to 0 and then has to read 1.
        if (c.before != Case::Reset) {
            int code = 0;
            QString stored;
            ASSERT_EQ(parser.getResult(&code, &stored), 0) << "setResult keeps the parsed flag";
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(stored, word);
        }
    }
}
