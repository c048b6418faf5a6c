/*
 * Stores the settings of the agent, one writer for each, and collects the lines that tell the user
 * what happened. Reads go through m_metadata, while writes go to the namespace object handed in by
 * the caller. Simple members are stored directly; reboot options, force options and optional
 * components live in child records that are fetched, changed and handed back. The baseline, mode
 * and staging directory writers have follow-up work, which they leave to the caller through output
 * flags. None of the writers asks whether the present state permits the change, so that has to be
 * settled before they are called.
 */
#include "settings/setcommandexecutor.h"

#include "adapter/nyradapter.h"
#include "records/settingkeys.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "settings/settingstext.h"
#include "records/stagingdirectorypolicy.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

using settingstext::is;
using settingstext::isAnyOf;

// The two group names are used for reads through m_metadata; the writers need no group name, as
// their namespace object stands for it.
const QString kRoot = QStringLiteral("KIVVEK");
const QString kSettings = QStringLiteral("Settings");
// Audit records of the mode writer: syslog and the controller's health log.
constexpr uint kAuditBoth = 3;

// Lower-case words for the result texts; setSwitch writes its own "True" and "False" with a
// capital.
QString trueFalse(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Matches a part of the word, so autostage, autodeploy and autodeployreboot are automatic, while
// ondemand and an empty mode are not.
bool isAutomatic(const QString &mode)
{
    return mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
}

// The log line is written in any case, the audit record only once the global logger exists.
void audit(const QString &text)
{
    VEK_LOG_CODE(LOG_INFO, text, 7);
    if (CGlobal::s_logger)
        writeAuditLog(CGlobal::s_logger, text, 0, QString(), false, kAuditBoth);
}

} // namespace

// Tells whether one of the two directories contains the other or both are the same. Both paths are
// resolved and cleaned before the comparison, so a different spelling such as "/a/b/../c" for
// "/a/c" does not hide the relation. The reason is filled in only when the answer is true.
bool CSetCommandExecutor::nestedDirectories(const QString &directory, const QString &other, QString &reason)
{
    const QString one = QDir::cleanPath(CStagingDirectoryPolicy::resolvedPath(directory));
    const QString two = QDir::cleanPath(CStagingDirectoryPolicy::resolvedPath(other));
    const auto inside = [](const QString &path, const QString &folder) {
        // The added slash keeps "/data/stage2" from counting as inside "/data/stage". The root
        // folder already ends in a slash; a second one would match no cleaned path.
        return path == folder || path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
    };
    // Two spellings of the same folder also end up here, since a path counts as inside itself.
    if (inside(one, two))
        reason = QStringLiteral("lies inside the previous staging directory %1").arg(other);
    else if (inside(two, one))
        reason = QStringLiteral("holds the previous staging directory %1").arg(other);
    else
        return false;
    return true;
}

// Keys other than the baseline pass unchecked, so the test can be applied to whichever setting is
// at hand.
bool CSetCommandExecutor::isValidBaselineUri(int key, const QString &value)
{
    if (key != SettingBaselineUri)
        return true;
    if (is(value, "None"))
        return true;
    // Only the start and the end of the text are looked at, without regard to letter case. An
    // empty value fails, and so does an address with a query after ".iso".
    return (value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
           value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// ---- members set without checks ----

bool CSetCommandExecutor::setOperationRequestor(const QString &value, CKIVToolsNS &root)
{
    return root.setString(QStringLiteral("OperationRequestor"), value);
}

// This member is the state that the baseline, option and staging directory writers read back to
// choose their texts and steps.
bool CSetCommandExecutor::setRequestStatus(const QString &value, CKIVToolsSettingsNS &settings)
{
    return settings.setString(QStringLiteral("RequestStatus"), value);
}

bool CSetCommandExecutor::setSelfUpdateStatus(const QString &value, CKIVToolsNS &root)
{
    return root.setString(QStringLiteral("SelfUpdateStatus"), value);
}

bool CSetCommandExecutor::setVekCompName(const QString &value, CKIVToolsNS &root)
{
    return root.setString(QStringLiteral("VEKCompName"), value);
}

// Writes the same member that setBaselineUri empties when a new baseline comes in from outside.
bool CSetCommandExecutor::setBaselineVersion(const QString &value, CKIVToolsSettingsNS &settings)
{
    return settings.setString(QStringLiteral("UriBaselineVersion"), value);
}

// toInt gives 0 for text that is not a number, so such a value is stored as 0.
bool CSetCommandExecutor::setRukPid(const QString &value, CKIVToolsNS &root)
{
    return root.setInt(QStringLiteral("KIVRUKPID"), value.toInt());
}

// The log line names the value asked for, whether or not it was stored; only the return value
// tells that. setVerify and setUpdateSubOperationAllowed work the same way.
bool CSetCommandExecutor::setInstallOrStageOccurredViaMode(const QString &value, CKIVToolsSettingsNS &settings)
{
    const bool ok = settings.setString(QStringLiteral("InstallOrStageOccurredViaMode"), value);
    VEK_LOG(LOG_INFO, QStringLiteral("Setting occuredmode=%1").arg(value));
    return ok;
}

bool CSetCommandExecutor::setVerify(const QString &value, CKIVToolsNS &root)
{
    const bool ok = root.setString(QStringLiteral("Verify"), value);
    VEK_LOG(LOG_INFO, QStringLiteral("Setting autoVerify=%1").arg(value));
    return ok;
}

bool CSetCommandExecutor::setUpdateSubOperationAllowed(const QString &value, CKIVToolsSettingsNS &settings)
{
    const bool ok = settings.setString(QStringLiteral("UpdateSubOperationAllowed"), value);
    VEK_LOG(LOG_INFO, QStringLiteral("Setting updatesuboperationallowed = %1").arg(value));
    return ok;
}

// Strict about the word: anything but true or false is refused and the stored flag stays.
// setDirectDeploy below is lenient instead.
bool CSetCommandExecutor::setIsSelfUpdate(const QString &value, CKIVToolsNS &root)
{
    if (!is(value, "true") && !is(value, "false"))
        return false;
    return root.setBool(QStringLiteral("IsSelfUpdate"), is(value, "true"));
}

// Every word other than "true", an empty one included, stores false and is no error.
bool CSetCommandExecutor::setDirectDeploy(const QString &value, CKIVToolsSettingsNS &settings)
{
    const bool flag = is(value, "true");
    const bool ok = settings.setBool(QStringLiteral("DirectDeploy"), flag);
    VEK_LOG(LOG_INFO, QStringLiteral("Setting DIRECT_DEPLOY=%1").arg(flag ? 1 : 0));
    return ok;
}

// ---- switches ----

bool CSetCommandExecutor::setSwitch(const QString &value, CKIVToolsSettingsNS &settings, QString &text,
                                    const char *member, const char *label)
{
    // The label is the name shown to the user, the member the name in the record; the two need not
    // be equal.
    const QString name = QLatin1String(label);
    // An invalid word stops the condition before setBool is reached, so the stored flag is kept. A
    // failed store gives the same text as an invalid word.
    if ((!is(value, "true") && !is(value, "false")) || !settings.setBool(QLatin1String(member), is(value, "true"))) {
        text += QStringLiteral("Failed to set %1\n").arg(name);
        return false;
    }
    text += QStringLiteral("Set %1: %2\n").arg(name, is(value, "true") ? QStringLiteral("True") : QStringLiteral("False"));
    return true;
}

bool CSetCommandExecutor::setSaveLogs(const QString &value, CKIVToolsSettingsNS &settings, QString &text)
{
    return setSwitch(value, settings, text, "SaveLogs", "SaveLogs");
}

bool CSetCommandExecutor::setTpmBypassFlag(const QString &value, CKIVToolsSettingsNS &settings, QString &text)
{
    return setSwitch(value, settings, text, "TpmByPassFlag", "TpmByPassFlag");
}

bool CSetCommandExecutor::setIgnoreWarnings(const QString &value, CKIVToolsSettingsNS &settings, QString &text)
{
    return setSwitch(value, settings, text, "IgnoreWarnings", "IgnoreWarnings");
}

bool CSetCommandExecutor::setRebootAllowed(const QString &value, CKIVToolsSettingsNS &settings, QString &text)
{
    // "yes" as well: a configuration file keeps the word the user gave.
    const bool flag = is(value, "TRUE") || is(value, "YES");
    // Any word but the two above is stored as false and reported as a success, so a misspelt
    // "true" switches the flag off.
    if (settings.setBool(QStringLiteral("RebootAllowed"), flag)) {
        text += QStringLiteral("Successfully set reboot allowed flag to : %1\n").arg(trueFalse(flag));
        return true;
    }
    text += QStringLiteral("Failed to set reboot allowed flag to : %1\n").arg(trueFalse(flag));
    return false;
}

bool CSetCommandExecutor::setEnableAroQueuedUpdates(const QString &value, CKIVToolsSettingsNS &settings,
                                                    QString &text)
{
    // Without an adapter, or with one that is not Redfish, the flag is refused before anything is
    // stored.
    CNYRAdapter *adapter = m_metadata->adapter();
    if (!adapter || !adapter->isRedfish()) {
        text += QStringLiteral("Set enable Aro queued flag is valid only on systems Lyn10 and above\n");
        return false;
    }
    // Only "true" switches the flag on; "yes" stores false here, unlike in setRebootAllowed.
    const bool flag = is(value, "TRUE");
    if (settings.setBool(QStringLiteral("EnableAroQueuedUpdates"), flag)) {
        text += QStringLiteral("Successfully set Enable Aro queued update to : %1\n").arg(trueFalse(flag));
        return true;
    }
    text += QStringLiteral("Failed to set Enable Aro queued update to : %1\n").arg(trueFalse(flag));
    return false;
}

// ---- ranges ----

bool CSetCommandExecutor::setPollingInterval(int minutes, CKIVToolsNS &root, QString &text)
{
    // Both limits belong to the range: 2 and 1440 are stored, 1 and 1441 are refused. The message
    // repeats the limits as separate numbers, so a change must be made in both places.
    if (minutes < 2 || minutes > 1440) {
        text += QStringLiteral("Failed to set PollingIntervalInMinutes: Value given is out of range (%1-%2)\n")
                    .arg(2)
                    .arg(1440);
        return false;
    }
    // A failed store returns false without adding to the text; only a value out of range is
    // explained.
    if (!root.setInt(QStringLiteral("PollingIntervalInMinutes"), minutes))
        return false;
    text += QStringLiteral("Set PollingIntervalInMinutes : %1\n").arg(minutes);
    return true;
}

bool CSetCommandExecutor::setStageRetryCount(int count, CKIVToolsSettingsNS &settings, QString &text)
{
    // Zero is a valid count, so 0 to 10 pass, while -1 and 11 are refused.
    if (count < 0 || count > 10) {
        text += QStringLiteral("Failed to set StageRetryCount: Value given is out of range (%1-%2)\n").arg(0).arg(10);
        return false;
    }
    if (!settings.setInt(QStringLiteral("StageRetryCount"), count))
        return false;
    text += QStringLiteral("Set StageRetryCount: %1\n").arg(count);
    return true;
}

// ---- child records ----

bool CSetCommandExecutor::setRebootOptions(const QString &action, const QString &message, int delaySeconds,
                                           CKIVToolsSettingsNS &settings, QString &text)
{
    const auto fail = [&text]() {
        // Whatever was set before, the whole text says it failed.
        text += QStringLiteral("Failed to set RebootOptions\n");
        return false;
    };
    bool ok = false;
    // The record is fetched whole, so options that are not given now keep their stored values. The
    // changes are handed back in one setHIntent call at the end, and a field that fails returns
    // before that call.
    const HSharedPtr child = settings.getHIntent(QStringLiteral("RebootOptions"), &ok);
    if (!ok || !child)
        return fail();
    // Success lines are held back here until the record has been handed back; otherwise the user
    // could read "Set RebootAction" followed by a failure.
    QString own;
    // An empty action or message means that the option was not given, so neither can be cleared
    // through this method.
    if (!action.isEmpty()) {
        if (!child->setString(QStringLiteral("Action"), action))
            return fail();
        own += QStringLiteral("Set RebootAction: %1\n").arg(action);
    }
    if (!message.isEmpty()) {
        if (!child->setString(QStringLiteral("RebootMessage"), message))
            return fail();
        own += QStringLiteral("Set RebootMessage: %1\n").arg(message);
    }
    // A negative delay stands for an option not given; 0 is a real delay and is stored.
    if (delaySeconds >= 0) {
        if (!child->setInt(QStringLiteral("DelaySeconds"), delaySeconds))
            return fail();
        own += QStringLiteral("Set RebootDelay: %1\n").arg(delaySeconds);
    }
    // Runs even when none of the three options was given; the text then holds only the closing
    // line.
    if (!settings.setHIntent(QStringLiteral("RebootOptions"), child, true))
        return fail();
    text += own + QStringLiteral("RebootOptions settings will take effect during the next activation operation\n");
    return true;
}

bool CSetCommandExecutor::setOptionFlags(const QString &value, CKIVToolsSettingsNS &settings, QString &text,
                                         bool force)
{
    // Ties a word the user may give to the members it switches on.
    struct Keyword
    {
        const char *word;
        std::initializer_list<const char *> members;
    };
    // "ALL" has to stay at index 4 and name every force member, because "None" further down clears
    // the members listed in that row. A new force option must be added to both its own row and
    // this one.
    static const Keyword kForce[] = {{"DOWNGRADE", {"Downgrade"}},
                                     {"REWRITE", {"Rewrite"}},
                                     {"FIRMWARE", {"FirmwareOnly"}},
                                     {"SOFTWARE", {"SoftwareOnly"}},
                                     {"ALL", {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"}}};
    // There is no row for all components, so a new one must also be added to the list that "None"
    // clears below.
    static const Keyword kComponents[] = {{"DVX", {"DVX"}}, {"SNMP", {"SNMP"}}, {"WBEM", {"WBEM"}}};
    const QString childName = force ? QStringLiteral("InstallationOptions") : QStringLiteral("OptionalComponents");
    const QString label = force ? QStringLiteral("ForceOptions") : QStringLiteral("OptionalComponents");
    const auto fail = [&]() {
        text += QStringLiteral("Failed to set %1\n").arg(label);
        return false;
    };
    // An empty value is a failure, not a way to clear the flags; "None" does that.
    if (value.isEmpty())
        return fail();
    // Needed only for the hint at the end; the state does not decide whether the flags are stored.
    const QString state = m_metadata->getString(kSettings, QStringLiteral("RequestStatus"));
    bool ok = false;
    const HSharedPtr child = settings.getHIntent(childName, &ok);
    if (!ok || !child)
        return fail();
    // Stops at the first member that cannot be set, and the caller then gives up without handing
    // the record back.
    const auto setAll = [&child](std::initializer_list<const char *> members, bool on) {
        for (const char *m : members)
            if (!child->setBool(QLatin1String(m), on))
                return false;
        return true;
    };
    const Keyword *begin = force ? std::begin(kForce) : std::begin(kComponents);
    const Keyword *end = force ? std::end(kForce) : std::end(kComponents);
    // Words are looked for anywhere in the value, so no separator is prescribed:
    // "downgrade,firmware" switches on Downgrade and FirmwareOnly. Members that are not named keep
    // their stored value, and an unknown word is passed over without an error.
    for (const Keyword *k = begin; k != end; ++k)
        if (value.contains(QLatin1String(k->word), Qt::CaseInsensitive) && !setAll(k->members, true))
            return fail();
    // "None" last: it wins over any keyword beside it.
    if (value.contains(QLatin1String("None"), Qt::CaseInsensitive) &&
        !setAll(force ? kForce[4].members : std::initializer_list<const char *>{"DVX", "SNMP", "WBEM"}, false))
        return fail();
    if (!settings.setHIntent(childName, child, true))
        return fail();
    // Repeats the value as it was given, not the flags that resulted: "DVX,None" is shown in full
    // although all components are off.
    text += QStringLiteral("Set %1: %2\n").arg(label, value);
    // Only these two states get a hint; in the others the "Set" line stands alone.
    if (is(state, "staged"))
        text += force ? QStringLiteral("Current deploy status is staged. For force options to take effect reissue the "
                                       "stage command\n")
                      : QStringLiteral("Current deploy status is staged. For OptionalComponents to take effect reissue "
                                       "the stage command\n");
    else if (is(state, "pending"))
        text += force ? QStringLiteral("Force options will take effect during next stage/deploy operation\n")
                      : QStringLiteral("OptionalComponents settings will take effect during next stage/deploy "
                                       "operation\n");
    return true;
}

bool CSetCommandExecutor::setForceOptions(const QString &value, CKIVToolsSettingsNS &settings, QString &text)
{
    return setOptionFlags(value, settings, text, true);
}

bool CSetCommandExecutor::setOptionalComponents(const QString &value, CKIVToolsSettingsNS &settings, QString &text)
{
    return setOptionFlags(value, settings, text, false);
}

// ---- baseline, mode, staging directory ----

bool CSetCommandExecutor::setBaselineUri(const QString &value, CKIVToolsSettingsNS &settings, QString &text,
                                         bool *newRequest, bool internal)
{
    // The URI is stored first, and everything after it depends on that having worked. newRequest
    // must not be null: it is reset on each path and raised only for a change that calls for new
    // work.
    bool result = settings.setString(QStringLiteral("UriBaseline"), value);
    *newRequest = false;
    if (!result) {
        text += QStringLiteral("Failed to set Baseline URI\n");
        return false;
    }
    // Only the masked form of the URI goes into the text, which may be shown or logged.
    text += QStringLiteral("Set Baseline URI: %1\n").arg(CGlobal::maskedUri(value));
    const QString state = m_metadata->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString mode = m_metadata->getString(kRoot, QStringLiteral("Mode"));
    // A change counts as a new request only if it comes from outside, is not part of an import and
    // finds a state other than pending. The version stored with the former baseline no longer fits
    // then and is emptied.
    if (!internal && !m_isImport && !is(state, "pending")) {
        *newRequest = true;
        result = settings.setString(QStringLiteral("UriBaselineVersion"), QString());
        VEK_LOG(LOG_INFO, result ? QStringLiteral("Cleared Baseline version")
                                 : QStringLiteral("Failed to clear Baseline version"));
        if (mode.startsWith(QLatin1String("Auto"), Qt::CaseInsensitive))
            text += QStringLiteral(
                "The Mode is already set to Auto. Service will pick up the new baseline setting automatically\n");
        else
            text += QStringLiteral("Issue stage/deploy/deployreboot command for the new baseline setting to take effect\n");
    }
    // A baseline of its own takes over from the controller's queued updates.
    if (m_metadata->getBool(kSettings, QStringLiteral("EnableAroQueuedUpdates")) && !is(value, "None")) {
        // Storing "None" does not come here and leaves the flag as it was.
        result = settings.setBool(QStringLiteral("EnableAroQueuedUpdates"), false);
        VEK_LOG(LOG_INFO, result ? QStringLiteral("Succesfully disabled enablearoqueuedupdates flag")
                                 : QStringLiteral("Failed to disable enablearoqueuedupdates flag"));
    }
    // The outcome of the last write made, so false can also mean that the URI was stored and a
    // later step failed.
    return result;
}

// Reads the mode afresh, so the answer changes as soon as setMode has stored a new one.
bool CSetCommandExecutor::isStoredMode(const QString &mode) const
{
    return mode.compare(m_metadata->getString(kRoot, QStringLiteral("Mode")), Qt::CaseInsensitive) == 0;
}

// Stores the mode and works out what has to happen to the service. Registering and unregistering
// are left to the caller through the two flags. They are written only in the branches that need
// them, so the caller must set both to false beforehand.
bool CSetCommandExecutor::setMode(const QString &value, CKIVToolsNS &root, QString &text, bool *registerFlag,
                                  bool *deregisterFlag)
{
    // Both values must be read before the new mode is stored, because the branches below compare
    // the old mode with the new one.
    const QString stored = m_metadata->getString(kRoot, QStringLiteral("Mode"));
    const QString serviceState = m_metadata->getString(kRoot, QStringLiteral("ServiceState"));
    if (isStoredMode(value)) {
        // Asking again for an automatic mode while its service is disabled is taken as a wish to
        // start it; the mode itself needs no write.
        if (isAutomatic(stored) && is(serviceState, "Disabled")) {
            *registerFlag = true;
            CGlobal::s_serviceMode = true;
            return true;
        }
        // Here false means that there was nothing to change, and the message is shown directly
        // instead of being added to the text.
        displayMessage(QStringLiteral("Mode already set to %1").arg(value));
        return false;
    }
    if (!root.setString(QStringLiteral("Mode"), value)) {
        text += QStringLiteral("Failed to set Mode\n");
        return false;
    }
    text += QStringLiteral("Set Mode: %1\n").arg(value);
    // On ESXi 7.0 the branches below raise neither flag and promise no service change, but the
    // audit record and s_serviceMode still follow the new mode.
    const bool esxi70 = CGlobal::isEsxi70();
    // From ondemand to autodeploy the service is registered, and the way back unregisters it. From
    // autostage to autodeploy the service has to be registered only if it was disabled; if it was
    // not, storing the mode is all that happens.
    if (is(stored, "ondemand") && isAutomatic(value)) {
        *registerFlag = !esxi70;
        if (!esxi70)
            text += QStringLiteral("Service will be registered and started\n");
        audit(QStringLiteral("VEK's mode of operation is changing from OnDemand to Automatic"));
        CGlobal::s_serviceMode = true;
    } else if (isAutomatic(stored) && is(value, "ondemand")) {
        *deregisterFlag = !esxi70;
        if (!esxi70)
            text += QStringLiteral("Service will be stopped and unregistered\n");
        audit(QStringLiteral("VEK's mode of operation is changing from Automatic to OnDemand"));
        CGlobal::s_serviceMode = false;
    } else if (isAutomatic(stored) && isAutomatic(value) && is(serviceState, "Disabled")) {
        *registerFlag = !esxi70;
        if (!esxi70)
            text += QStringLiteral("Service will be registered and started\n");
        audit(QStringLiteral("VEK's mode of operation is changing from %1 to %2").arg(stored, value));
        CGlobal::s_serviceMode = true;
    }
    return true;
}

// Moves the setting to another directory in a fixed order: refuse bad paths, make or inspect the
// folder, mark it, copy staged files, store the path. Because the path is stored last, a failure
// on the way leaves the old directory in force. A folder made or marked before the failure is not
// undone here.
bool CSetCommandExecutor::setStagingDirectory(const QString &previous, const QString &value, CKIVToolsNS &root,
                                              QString &text, bool *removePrevious)
{
    // Paths are compared as the file system does: with letter case.
    if (value == previous) {
        // removePrevious is left alone on this path: the previous directory is the one still in
        // use and must not be removed.
        displayMessage(QStringLiteral("Set StagingDirectory: %1\n").arg(value));
        return true;
    }
    const QString state = m_metadata->getString(kSettings, QStringLiteral("RequestStatus"));
    // A single leading backslash is enough to be taken as a UNC path; this gives a clearer message
    // than the policy's general refusal.
    if (value.startsWith(QLatin1Char('\\'))) {
        text += QStringLiteral("Failed to set StagingDirectory: Target directory cannot be a UNC path\n");
        return false;
    }
    // The agent fills this directory as root and removes it when it moves on:
    // only a place the policy allows, and an existing directory only when
    // nobody but root may write into it.
    const QString notAllowed = QStringLiteral("Failed to set StagingDirectory: Target directory is not allowed\n");
    // Has no line end, unlike the text above, because a reason is appended and refuse adds the
    // line end.
    const QString notCreated = QStringLiteral("Failed to set StagingDirectory: Target directory could not be created");
    QString reason;
    // The precise reason goes to the log only; the user gets the general line.
    if (!CStagingDirectoryPolicy::isAcceptable(value, reason)) {
        VEK_LOG(LOG_ERROR, CStagingDirectoryPolicy::notAllowedText(value, reason));
        text += notAllowed;
        return false;
    }
    // The old folder is copied into the new and removed after it: one inside
    // the other would copy into its own copy, or remove the new setting.
    if (!previous.isEmpty() && nestedDirectories(value, previous, reason)) {
        VEK_LOG(LOG_ERROR, CStagingDirectoryPolicy::notAllowedText(value, reason));
        text += notAllowed;
        return false;
    }
    const QFileInfo target(value);
    // exists() follows links and is false for one whose target is gone. The link test makes such a
    // path count as present, so it is not treated as a free name. This must be read before the
    // folder is made, as the marking step below depends on it.
    const bool existed = target.exists() || target.isSymLink();
    const QString shown = CGlobal::shownText(value);
    // Each refusal names the folder and why, on the console and in the log.
    const auto refuse = [&text](const QString &line) {
        text += line + QLatin1Char('\n');
        return false;
    };
    // An existing folder passed the policy's test of the folder itself
    // (root's, closed to group and others) along with its parents. The last
    // element only is made: a missing parent fails.
    if (!existed && !CStagingDirectoryPolicy::makeDirectory(value, reason))
        return refuse(notCreated + QStringLiteral(": ") + reason);
    // Hidden entries count (a home's ".ssh" is not an empty folder); only the
    // agent's own marker does not.
    const QStringList foreign = CStagingDirectoryPolicy::foreignEntries(value);
    // Two conditions together let a folder with contents pass: the run is an import or a
    // self-update, and the folder is already the agent's own. An ordinary run refuses even the
    // agent's own folder while it holds other entries.
    if (!foreign.isEmpty() && (!(m_isImport || m_isSelfUpdateRun) || !CStagingDirectoryPolicy::isOwned(value))) {
        // Keeps the message short: of seven entries five are named, followed by "and 2 more".
        constexpr int kNamed = 5;
        QStringList named;
        for (const QString &entry : foreign.mid(0, kNamed))
            named << CGlobal::shownText(entry);
        QString holds = named.join(QLatin1String(", "));
        if (foreign.size() > kNamed)
            holds += QStringLiteral(" and %1 more").arg(foreign.size() - kNamed);
        return refuse(QStringLiteral("Failed to set StagingDirectory: Target directory is not empty: %1 holds %2")
                          .arg(shown, holds));
    }
    // Marked only after the contents were tested, so that a refused folder does not carry the
    // agent's marker afterwards.
    if (existed && !CStagingDirectoryPolicy::markOwned(value))
        return refuse(notCreated + QStringLiteral(": %1 could not be marked as the agent's own").arg(shown));
    // In these states staged components are still waiting to be used and must move along with the
    // setting. In other states nothing is copied and the new directory starts without them.
    if (is(state, "Staged") || is(state, "Scheduled") || is(state, "InstalledPendingReboot")) {
        // Must succeed before the path is stored; otherwise the setting would point to a directory
        // with missing components.
        if (!CGlobal::copyDirectory(previous, value, QStringList(), true, false, false, QStringList(), 0)) {
            text += QStringLiteral("Failed to set StagingDirectory: Copy operation Failed\n");
            return false;
        }
        text += QStringLiteral("Staged components moved to %1\n").arg(value);
    }
    if (!root.setString(QStringLiteral("StagingDirectory"), value)) {
        text += QStringLiteral("Failed to set StagingDirectory\n");
        return false;
    }
    // Only now, with the files copied and the path stored, may the old folder go. The flag asks
    // the caller to remove it; nothing is deleted here.
    text += QStringLiteral("Set StagingDirectory: %1\n").arg(value);
    *removePrevious = true;
    return true;
}
