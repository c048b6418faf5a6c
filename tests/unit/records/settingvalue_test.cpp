// Setting values by key id: accepted values, the two rewrites and the exact
// refusal message on the console and in the log.
#include "records/settingvalue.h"

#include "../commands/commandtesthelpers.h"

using commandtest::captureStdout;
using commandtest::logRecordsSince;
using commandtest::messagesOf;

namespace {

// These texts are compared whole, on the console and in the log, so a single changed character in
// a message fails the tests below. The three ranges share their wording and differ just in the
// limits.
const char kRange2To1440[] = "Invalid options: Value given is out of range (2-1440)";
const char kRange60To3600[] = "Invalid options: Value given is out of range (60-3600)";
const char kRange0To10[] = "Invalid options: Value given is out of range (0-10)";
const char kTrueFalse[] = "Invalid options: Supported values are true or false";
const char kMode[] = "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot";
const char kStaging[] = "Invalid options: Staging directory path cannot be empty";
const char kForce[] = "Invalid options: Supported values are DOWNGRADE, REWRITE, FIRMWARE, SOFTWARE, ALL or None";
const char kComponents[] = "Invalid options: Supported values are SNMP, DVX, WBEM, or None";
const char kAction[] = "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded";
const char kMessage[] = "Invalid options: Maximum allowed length for rebootmessage is 256 characters";
const char kBaseline[] = "Invalid options: Baselineuri value must start with http/https and end with .iso";

// One row is one call. On refusal the value must come back untouched, so every refused row repeats
// its value in after; a differing after, such as "firmware,all" to "ALL", marks an accepted
// rewrite.
struct Case
{
    int keyId;
    QString value;
    bool accepted;
    QString after;       // the value afterwards
    const char *message; // printed and logged on refusal, null for none
};

class SettingValue : public ::testing::Test
{
protected:
    // Runs before each test. The tests still read the log from a mark onwards, so they don't
    // depend on it being empty at the start.
    void SetUp() override { commandtest::startLog(); }
};

} // namespace

// Each row goes through validateSettingValue with its last argument false, the form that also
// prints. Four results are checked: the verdict, the value afterwards, the console text and the
// log records.
TEST_F(SettingValue, EveryRuleByKeyId)
{
    // The two lengths on either side of the limit: 256 characters pass for key 8, 257 are refused
    // with kMessage.
    const QString m256(256, QLatin1Char('m'));
    const QString m257(257, QLatin1Char('m'));
    const Case cases[] = {
        // POLLINGINTERVALINMINUTES: 2 to 1440; a word counts as 0.
        {1, "1", false, "1", kRange2To1440},
        {1, "2", true, "2", nullptr},
        {1, "1440", true, "1440", nullptr},
        {1, "1441", false, "1441", kRange2To1440},
        {1, "ten", false, "ten", kRange2To1440},
        {1, "99999999999", false, "99999999999", kRange2To1440}, // beyond int: 0
        // MODE: the four words in any case, left as typed.
        {2, "autostage", true, "autostage", nullptr},
        {2, "AutoDeployReboot", true, "AutoDeployReboot", nullptr},
        {2, "ondemand", true, "ondemand", nullptr},
        {2, "auto", false, "auto", kMode},
        {2, "", false, "", kMode},
        // STAGINGDIRECTORY: anything but empty.
        {3, " ", true, " ", nullptr},
        {3, "", false, "", kStaging},
        // FORCE: list of the six words; ALL takes over the whole value.
        {4, "firmware,software", true, "firmware,software", nullptr},
        {4, "firmware,all", true, "ALL", nullptr},
        {4, "rewrite,All", true, "ALL", nullptr},
        {4, "none", true, "none", nullptr},
        {4, "firmware,,all", false, "firmware,,all", kForce},
        {4, "firmware,", false, "firmware,", kForce},
        {4, "", false, "", kForce},
        {4, "bios", false, "bios", kForce},
        // IGNOREWARNINGS, SAVELOGS, TPMBYPASSFLAG, ENABLEAROQUEUEDUPDATES.
        {5, "True", true, "True", nullptr},
        {5, "1", false, "1", kTrueFalse},
        {11, "false", true, "false", nullptr},
        {11, "yes", false, "yes", kTrueFalse},
        {13, "FALSE", true, "FALSE", nullptr},
        {13, "", false, "", kTrueFalse},
        {24, "true", true, "true", nullptr},
        {24, "no", false, "no", kTrueFalse},
        // OPTIONALCOMPONENTS: SNMP, DVX, WBEM, None.
        {6, "snmp,wbem", true, "snmp,wbem", nullptr},
        {6, "dvx,snmp", true, "dvx,snmp", nullptr},
        {6, "None", true, "None", nullptr},
        {6, "snmp,", false, "snmp,", kComponents},
        {6, "", false, "", kComponents},
        {6, "zot", false, "zot", kComponents},
        // ACTION: yes and no too, though the message does not name them.
        {7, "yes", true, "yes", nullptr},
        {7, "IfNeeded", true, "IfNeeded", nullptr},
        {7, "always", true, "always", nullptr},
        {7, "reboot", false, "reboot", kAction},
        // REBOOTMESSAGE: at most 256 characters.
        {8, m256, true, m256, nullptr},
        {8, "", true, "", nullptr},
        {8, m257, false, m257, kMessage},
        // REBOOTDELAY: 60 to 3600.
        {9, "59", false, "59", kRange60To3600},
        {9, "60", true, "60", nullptr},
        {9, "3600", true, "3600", nullptr},
        {9, "3601", false, "3601", kRange60To3600},
        // BASELINEURI: None, or http(s)://... .iso in any case.
        {10, "none", true, "none", nullptr},
        {10, "HTTPS://host/b.ISO", true, "HTTPS://host/b.ISO", nullptr},
        {10, "http://host/b.iso", true, "http://host/b.iso", nullptr},
        {10, "http://host/b.iso/", false, "http://host/b.iso/", kBaseline},
        {10, "ftp://host/b.iso", false, "ftp://host/b.iso", kBaseline},
        // STAGERETRYCOUNT: 0 to 10; a word counts as 0 and passes.
        {12, "0", true, "0", nullptr},
        {12, "10", true, "10", nullptr},
        {12, "11", false, "11", kRange0To10},
        {12, "-1", false, "-1", kRange0To10},
        {12, "many", true, "many", nullptr},
        // INSTALLSTAGEOCCURREDMODE: refused without a word.
        {21, "", true, "", nullptr},
        {21, "stagedinautoaroqueuedmode", true, "stagedinautoaroqueuedmode", nullptr},
        {21, "None", true, "None", nullptr},
        {21, "Deployed", false, "Deployed", nullptr},
        // REBOOTALLOWED: yes and no become True and False.
        {23, "yes", true, "True", nullptr},
        {23, "No", true, "False", nullptr},
        {23, "true", true, "true", nullptr},
        {23, "1", false, "1", kTrueFalse},
        // Ids without a rule take anything.
        {26, "", true, "", nullptr},
        {27, "anything at all", true, "anything at all", nullptr},
        {19, "Idle", true, "Idle", nullptr},
        {0, "x", true, "x", nullptr},
        {-3, "", true, "", nullptr},
        {30, "x", true, "x", nullptr},
    };
    for (const Case &c : cases) {
        // Refusals of earlier rows stay in the log. The mark limits the check to what this row
        // added: the first row logs one record, and the second must still find none of its own.
        const int mark = commandtest::logRecords().size();
        // A copy, because the validator writes rewrites into its argument while the row must stay
        // as the expected side.
        QString value = c.value;
        bool accepted = false;
        // captureStdout returns the printed text, so the verdict leaves the lambda through the
        // captured reference.
        const std::string printed = captureStdout([&] { accepted = validateSettingValue(c.keyId, value, false); });
        // Cut to 20 characters, so that a failure on the rows of 256 and 257 letters stays
        // readable.
        const QString what = QStringLiteral("key %1 value '%2'").arg(c.keyId).arg(c.value.left(20));
        EXPECT_EQ(accepted, c.accepted) << what.toStdString();
        EXPECT_EQ(value, c.after) << what.toStdString();
        const QStringList logged = messagesOf(logRecordsSince(mark));
        // A null message covers the accepted rows and also the one silent refusal, key 21 with
        // "Deployed": there the verdict is false, yet neither console nor log may show anything.
        if (c.message) {
            // The console line ends in a line break; the log record below carries the same text
            // without it.
            EXPECT_EQ(printed, std::string(c.message) + "\n") << what.toStdString();
            // Comparing whole lists also demands exactly one record, so a refusal logged twice
            // fails here.
            EXPECT_EQ(logged, QStringList{QString::fromLatin1(c.message)}) << what.toStdString();
            // value(0) gives a default record when the list is empty, so a missing record shows up
            // as a failed comparison and not as an access out of range. Refusals are logged as
            // INFO, not as errors.
            EXPECT_EQ(logRecordsSince(mark).value(0).level, QStringLiteral("INFO"));
        } else {
            EXPECT_EQ(printed, "") << what.toStdString();
            EXPECT_TRUE(logged.isEmpty()) << what.toStdString();
        }
    }
}

// The last argument true drops the console line but keeps the log record. Key 1 with "1" is the
// same refusal as the first row of the table above, so the two forms can be compared directly.
TEST_F(SettingValue, SilentRefusalOnlyLogs)
{
    const int mark = commandtest::logRecords().size();
    QString value = QStringLiteral("1");
    // Starts as true, so the expected false must come from the call.
    bool accepted = true;
    const std::string printed = captureStdout([&] { accepted = validateSettingValue(1, value, true); });
    EXPECT_FALSE(accepted);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(messagesOf(logRecordsSince(mark)), QStringList{QString::fromLatin1(kRange2To1440)});
}

// The list checks are called directly here. An empty value prints kForce when it goes through
// validateSettingValue as key 4, but nothing may be printed by validateForceValue itself.
TEST_F(SettingValue, ListChecksReportNothingThemselves)
{
    struct ListCase
    {
        const char *value;
        bool force;
        // The value after validateForceValue. "None,all" becomes "ALL", so ALL wins even beside
        // None; the refused rows keep their text.
        const char *forceAfter;
        bool components;
    };
    const ListCase cases[] = {
        {"ALL", true, "ALL", false},
        {"downgrade,rewrite", true, "downgrade,rewrite", false},
        {"None,all", true, "ALL", false},
        {"snmp,DVX,wbem,none", false, "snmp,DVX,wbem,none", true},
        {",", false, ",", false},
        {"", false, "", false},
    };
    for (const ListCase &c : cases) {
        QString value = QString::fromLatin1(c.value);
        const std::string printed = captureStdout([&] {
            EXPECT_EQ(validateForceValue(value), c.force) << c.value;
            // Gets a fresh string, not value, so a rewrite by the force check can't influence this
            // verdict: "None,all" is still judged as written.
            EXPECT_EQ(validateOptionalComponentsValue(QString::fromLatin1(c.value)), c.components) << c.value;
        });
        EXPECT_EQ(value, QString::fromLatin1(c.forceAfter)) << c.value;
        EXPECT_EQ(printed, "");
    }
}

TEST_F(SettingValue, InternalKeysFollowTheFlagOnlyForTheirIds)
{
    // The range runs past both ends of the internal ids, so the neighbours 13 and 23, the gap at
    // 21 and a negative id are tried too.
    for (int id = -1; id <= 30; ++id) {
        const bool internal = (id >= 14 && id <= 20) || id == 22;
        // With the flag set the answer depends on the id alone: true for 14 to 20 and 22, false
        // for the others tried. Without the flag, the next check expects false for the internal
        // ids as well.
        EXPECT_EQ(allowInternalSettingKey(id, QStringLiteral("x"), true), internal) << id;
        EXPECT_FALSE(allowInternalSettingKey(id, QString(), false)) << id;
    }
}
