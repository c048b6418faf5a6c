/*
 * Decides whether the text given for a setting fits its key id, and holds the table that ties key
 * names to ids. validateSettingValue picks the rule by id and hands the value to small helpers for
 * word lists, ranges and true or false. A failed rule mostly ends in refuse, which reports the
 * message and yields the false that travels back to the caller. The value is passed by reference
 * because an accepted one may be rewritten, so callers should store it as it stands after the
 * call. No state is kept between calls.
 */
#include "settingvalue.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QStringList>

#include <initializer_list>

// The row for an id sits at index id - 1: MODE has id 2 and index 1. A new key needs its row at
// that place and the array size raised here and in the header.
const SettingKey kSettingKeys[29] = {
    {"POLLINGINTERVALINMINUTES", SettingPollingIntervalInMinutes, true},
    {"MODE", SettingMode, true},
    {"STAGINGDIRECTORY", SettingStagingDirectory, true},
    {"FORCE", SettingForce, true},
    {"IGNOREWARNINGS", SettingIgnoreWarnings, true},
    {"OPTIONALCOMPONENTS", SettingOptionalComponents, true},
    {"ACTION", SettingAction, true},
    {"REBOOTMESSAGE", SettingRebootMessage, true},
    {"REBOOTDELAY", SettingRebootDelay, true},
    {"BASELINEURI", SettingBaselineUri, true},
    {"SAVELOGS", SettingSaveLogs, true},
    {"STAGERETRYCOUNT", SettingStageRetryCount, true},
    {"TPMBYPASSFLAG", SettingTpmBypassFlag, true},
    {"OPERATIONREQUESTOR", SettingOperationRequestor, false},
    {"ISSELFUPDATE", SettingIsSelfUpdate, false},
    {"SELFUPDATESTATUS", SettingSelfUpdateStatus, false},
    {"VEKCOMPNAME", SettingVekCompName, false},
    {"KIVRUKPID", SettingKivRukPid, false},
    {"REQUESTSTATUS", SettingRequestStatus, false},
    {"BASELINEVERSION", SettingBaselineVersion, false},
    {"INSTALLSTAGEOCCURREDMODE", SettingInstallStageOccurredMode, true},
    {"VERIFY", SettingVerify, false},
    {"REBOOTALLOWED", SettingRebootAllowed, true},
    {"ENABLEAROQUEUEDUPDATES", SettingEnableAroQueuedUpdates, true},
    {"AROUSERNAME", SettingAroUserName, true},
    {"AROPASSWORD", SettingAroPassword, true},
    {"DIRECTDEPLOY", SettingDirectDeploy, false},
    {"AROCERTIFICATE", SettingAroCertificate, true},
    {"UPDATESUBOPERATIONALLOWED", SettingUpdateSubOperationAllowed, false},
};

namespace {

// The second size is the longest word plus its ending zero: DOWNGRADE takes 9 + 1 = 10. The
// refusal text in validateSettingValue names the words by index, so a new word needs a change
// there too.
const char kForceWords[6][10] = {"DOWNGRADE", "REWRITE", "FIRMWARE", "SOFTWARE", "ALL", "None"};
const char kComponentWords[4][5] = {"SNMP", "DVX", "WBEM", "None"};

// Compares the whole value without trimming: "true" and "True" match TRUE, " true" does not.
bool equalsWord(const QString &value, const char *word)
{
    return value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool isOneOf(const QString &value, std::initializer_list<const char *> words)
{
    for (const char *word : words) {
        if (equalsWord(value, word))
            return true;
    }
    return false;
}

bool isTrueOrFalse(const QString &value)
{
    return isOneOf(value, {"TRUE", "FALSE"});
}

// A value that is no base-10 int counts as 0.
bool inRange(const QString &value, int low, int high)
{
    // toInt gives 0 for text it cannot read and for a number too large for int, and that 0 is then
    // held against the limits. Both limits are included.
    const int number = value.toInt();
    return number >= low && number <= high;
}

QString rangeMessage(int low, int high)
{
    // The first arg fills %1 and the second %2, so 60 and 3600 print as (60-3600).
    return QStringLiteral("Invalid options: Value given is out of range (%1-%2)").arg(low).arg(high);
}

// As a command prints a refusal: on the console unless silent, always in the log.
bool refuse(const QString &message, bool silent)
{
    if (!silent)
        CGlobal::printConsole(CGlobal::consoleSafeText(message), true);
    VEK_LOG(LOG_INFO, message);
    // The result is false in every case, so a rule can report and fail in one return statement.
    return false;
}

bool checkTrueOrFalse(const QString &value, bool silent)
{
    if (isTrueOrFalse(value))
        return true;
    return refuse(QStringLiteral("Invalid options: Supported values are true or false"), silent);
}

bool checkRange(const QString &value, int low, int high, bool silent)
{
    if (inRange(value, low, high))
        return true;
    return refuse(rangeMessage(low, high), silent);
}

} // namespace

// Checks every item before touching the value. "firmware,all" has two known items, one of them
// ALL, and becomes "ALL"; "ALL,other" fails at the second item and keeps its text.
bool validateForceValue(QString &value)
{
    // Splitting an empty value gives one empty item, which matches no word, so an empty value is
    // refused as well. A trailing comma fails the same way.
    const QStringList items = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    bool all = false;
    for (const QString &item : items) {
        bool known = false;
        for (const char *word : kForceWords)
            known = known || equalsWord(item, word);
        if (!known)
            return false;
        all = all || equalsWord(item, "ALL");
    }
    // ALL covers the other words, so it replaces the list whole, None included. Without it the
    // value keeps its letter case and order.
    if (all)
        value = QStringLiteral("ALL");
    return true;
}

// Nothing is rewritten here, so "snmp,None" passes and stays as typed.
bool validateOptionalComponentsValue(const QString &value)
{
    const QStringList items = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString &item : items) {
        bool known = false;
        for (const char *word : kComponentWords)
            known = known || equalsWord(item, word);
        if (!known)
            return false;
    }
    return true;
}

// Cases that compare words leave the accepted spelling alone, except for FORCE and REBOOTALLOWED.
// Code that reads a stored value should therefore not count on upper case.
bool validateSettingValue(int keyId, QString &value, bool silent)
{
    switch (keyId) {
    case SettingPollingIntervalInMinutes:
        // 2 and 1440 both pass, 1 and 1441 do not. Text that is no number counts as 0 and falls
        // below the lower limit.
        return checkRange(value, 2, 1440, silent);
    case SettingMode:
        if (isOneOf(value, {"AUTOSTAGE", "AUTODEPLOY", "AUTODEPLOYREBOOT", "ONDEMAND"}))
            return true;
        return refuse(QStringLiteral("Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or "
                                     "AutoDeployReboot"),
                      silent);
    case SettingStagingDirectory:
        // Only emptiness is judged here; where the folder lies and who owns it is not looked at.
        if (!value.isEmpty())
            return true;
        return refuse(QStringLiteral("Invalid options: Staging directory path cannot be empty"), silent);
    case SettingForce:
        if (validateForceValue(value))
            return true;
        return refuse(QStringLiteral("Invalid options: Supported values are %1, %2, %3, %4, %5 or %6")
                          .arg(QLatin1String(kForceWords[0]), QLatin1String(kForceWords[1]),
                               QLatin1String(kForceWords[2]), QLatin1String(kForceWords[3]),
                               QLatin1String(kForceWords[4]), QLatin1String(kForceWords[5])),
                      silent);
    case SettingIgnoreWarnings:
    case SettingSaveLogs:
    case SettingTpmBypassFlag:
    case SettingEnableAroQueuedUpdates:
        return checkTrueOrFalse(value, silent);
    case SettingOptionalComponents:
        if (validateOptionalComponentsValue(value))
            return true;
        return refuse(QStringLiteral("Invalid options: Supported values are %1, %2, %3, or %4")
                          .arg(QLatin1String(kComponentWords[0]), QLatin1String(kComponentWords[1]),
                               QLatin1String(kComponentWords[2]), QLatin1String(kComponentWords[3])),
                      silent);
    case SettingAction:
        // yes and no are accepted beside the three words the message names, and are not turned
        // into any of them.
        if (isOneOf(value, {"yes", "no", "IFNEEDED", "ALWAYS", "NEVER"}))
            return true;
        return refuse(QStringLiteral("Invalid options: Supported values for rebootaction are Always, Never or "
                                     "IfNeeded"),
                      silent);
    case SettingRebootMessage:
        // size() counts UTF-16 units, so a character outside the basic plane, such as many emoji,
        // uses up two of the 256. An empty message passes.
        if (value.size() <= 256)
            return true;
        return refuse(QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is %1 characters")
                          .arg(256),
                      silent);
    case SettingRebootDelay:
        return checkRange(value, 60, 3600, silent);
    case SettingBaselineUri:
        if (equalsWord(value, "None")
            || ((value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                 || value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
                && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive)))
            return true;
        return refuse(QStringLiteral("Invalid options: Baselineuri value must start with http/https and end with "
                                     ".iso"),
                      silent);
    case SettingStageRetryCount:
        return checkRange(value, 0, 10, silent);
    case SettingInstallStageOccurredMode:
        // Written by the agent itself, never typed: refused without a word.
        return value.isEmpty()
               || isOneOf(value, {"DeployedInAutoMode", "DeployedInOnDemandMode", "StagedInAutoMode",
                                  "StagedInOnDemandMode", "StagedInOnDemandAroQueuedMode",
                                  "StagedInAutoAroQueuedMode", "DeployedInOnDemandAroQueuedMode",
                                  "DeployedInAutoAroQueuedMode", "None"});
    case SettingRebootAllowed:
        // true and false keep the letter case they came in; only yes and no are rewritten, so
        // "YES" becomes "True" while "TRUE" stays "TRUE".
        if (isOneOf(value, {"TRUE", "FALSE"}))
            return true;
        if (equalsWord(value, "YES")) {
            value = QStringLiteral("True");
            return true;
        }
        if (equalsWord(value, "NO")) {
            value = QStringLiteral("False");
            return true;
        }
        return refuse(QStringLiteral("Invalid options: Supported values are true or false"), silent);
    default:
        return true;
    }
}

bool allowInternalSettingKey(int keyId, const QString &value, bool allow)
{
    Q_UNUSED(value);
    // The range test leans on the numeric order of the ids, 14 to 20, so renumbering the enum
    // would change which keys it lets through. Key 21 lies outside it and gets false whatever
    // `allow` says.
    if ((keyId >= SettingOperationRequestor && keyId <= SettingBaselineVersion) || keyId == SettingVerify)
        return allow;
    return false;
}
