/*
 * Builds the default server settings record, with an install state and an install schedule nested
 * in it. Both children come with the defaults of their own constructors; the members set here
 * describe the request around them.
 */
#include "xedata.h"

#include "xeinstallschedule.h"
#include "xeinstallstate.h"

namespace {
const CHIntentRegistrar<CXEData> s_register(QStringLiteral("CXEData"));
} // namespace

CXEData::CXEData()
{
    setClassName(QStringLiteral("CXEData"));
    // Passed by address below, so they have to outlive those calls, which they do as locals of
    // this constructor.
    const CXEInstallState installState;
    const CXEInstallSchedule installSchedule;

    setString(QStringLiteral("BaselineUri"), QString(""));
    // Unlike the settings record's member of the same name, off by default.
    setBool(QStringLiteral("EnableAroQueuedUpdates"), false);
    setHIntent(QStringLiteral("InstallState"), &installState, true);
    setHIntent(QStringLiteral("InstallSchedule"), &installSchedule, true);
    setString(QStringLiteral("InstallType"), QString(""));
    setString(QStringLiteral("etag"), QString(""));
    setBool(QStringLiteral("isWriteSynced"), true);
    enableActiveRecord();
}
