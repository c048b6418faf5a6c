/*
 * Gives the agent's root record its starting values, from service state and polling interval to
 * staging directory. Most are fixed texts and numbers; the mode depends on a global platform flag.
 */
#include "vekdata.h"


#include "global/cglobal.h"
#include "global/constants.h"

namespace {
// Static initialisation order across source files is not fixed, so another static object must not
// count on this name being registered yet.
const CHIntentRegistrar<CVEKData> s_register(QStringLiteral("CVEKData"));
} // namespace

CVEKData::CVEKData()
{
    setClassName(QStringLiteral("CVEKData"));

    setString(QStringLiteral("ServiceState"), QStringLiteral("Disabled"));
    // The trailing point is how older installations spelled the version.
    setString(QStringLiteral("ServiceVersion"), QStringLiteral("3.0.0."));
    // The flag is read once per construction: true gives "autostage", false gives "ondemand". A
    // later change of the flag does not alter the mode of a record already built.
    setString(QStringLiteral("Mode"),
              CGlobal::s_supportedPlatform ? QStringLiteral("autostage") : QStringLiteral("ondemand"));
    setLongLong(QStringLiteral("PollingIntervalInMinutes"), 5);
    setString(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    setString(QStringLiteral("StagingDirectory"), DEFAULT_STAGING_DIRECTORY);
    setBool(QStringLiteral("IsSelfUpdate"), false);
    setLongLong(QStringLiteral("KIVRUKPID"), 0);
    setString(QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    setString(QStringLiteral("LastOperationTime"), QStringLiteral("None"));
    setString(QStringLiteral("Verify"), QStringLiteral("autoVerify"));
    setString(QStringLiteral("SelfUpdateStatus"), QStringLiteral("None"));
    setString(QStringLiteral("VEKCompName"), QString(""));
    setString(QStringLiteral("ID"), QStringLiteral("KIVVEK"));
    setString(QStringLiteral("etag"), QString(""));
    setBool(QStringLiteral("isWriteSynced"), true);
    setStringList(QStringLiteral("Capabilities"), QStringList{QStringLiteral("BundleRuntimeUpdate")});
    enableActiveRecord();
}
