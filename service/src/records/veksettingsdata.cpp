/*
 * Assembles the default settings record from plain values and four child records, each of which
 * sets its own defaults in its constructor. A default for a nested option is therefore changed in
 * the child's class, while this constructor decides under which name the child hangs.
 */
#include "veksettingsdata.h"

#include "vekinstallationoptions.h"
#include "vekoptionalcomponents.h"
#include "vekrebootoptions.h"
#include "vekschedule.h"

namespace {
const CHIntentRegistrar<CVEKSettingsData> s_register(QStringLiteral("CVEKSettingsData"));
} // namespace

CVEKSettingsData::CVEKSettingsData()
{
    setClassName(QStringLiteral("CVEKSettingsData"));
    // The children must be built before the setHIntent calls that take their addresses, and they
    // are destroyed when this constructor returns.
    const CVEKInstallationOptions installationOptions;
    const CVEKOptionalComponents optionalComponents;
    const CVEKRebootOptions rebootOptions;
    const CVEKSchedule schedule;

    // "None" is ordinary text of four characters, so an isEmpty() test on this default is false;
    // code looking for an unset value must compare with the word.
    setString(QStringLiteral("AdditionalBaseline"), QStringLiteral("None"));
    setBool(QStringLiteral("IgnoreWarnings"), false);
    setHIntent(QStringLiteral("InstallationOptions"), &installationOptions, true);
    setString(QStringLiteral("MessageID"), QStringLiteral("None"));
    setString(QStringLiteral("InstallOrStageOccurredViaMode"), QStringLiteral("None"));
    setHIntent(QStringLiteral("OptionalComponents"), &optionalComponents, true);
    setHIntent(QStringLiteral("RebootOptions"), &rebootOptions, true);
    // Separate from the nested reboot options: a new record holds false here although its child
    // already says "IfNeeded" with 60 seconds.
    setBool(QStringLiteral("RebootAllowed"), false);
    setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    setBool(QStringLiteral("SaveLogs"), true);
    setBool(QStringLiteral("TpmByPassFlag"), true);
    setHIntent(QStringLiteral("Schedule"), &schedule, true);
    setString(QStringLiteral("OperationMode"), QStringLiteral("Online"));
    setString(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    setLongLong(QStringLiteral("StageRetryCount"), 2);
    setLongLong(QStringLiteral("StageRetryDelay"), 600);
    setString(QStringLiteral("UriBaselineVersion"), QString(""));
    setHIntentList(QStringLiteral("InstallSet"), HIntentList(), true);
    setHIntentList(QStringLiteral("AdditionalMessageIDs"), HIntentList(), true);
    setBool(QStringLiteral("DirectDeploy"), false);
    setBool(QStringLiteral("EnableAroQueuedUpdates"), true);
    setLongLong(QStringLiteral("WaitTimeInSeconds"), 0);
    setString(QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"));
    setString(QStringLiteral("etag"), QString(""));
    setBool(QStringLiteral("isWriteSynced"), true);
    enableActiveRecord();
}
