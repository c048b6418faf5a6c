/*
 * Gives a new install-set component its class name and a starting value for each member, using the
 * setter that matches the member's kind: text, 64-bit number, flag or text list. A reader of a
 * fresh record therefore finds these members present before anything has filled them in.
 */
#include "taskqueue/aroinstallsetcomponent.h"

namespace {
// Nothing refers to this object; its construction during static initialisation is what does the
// registering.
const CHIntentRegistrar<CAROInstallSetComponent> s_register(QStringLiteral("CAROInstallSetComponent"));
} // namespace

CAROInstallSetComponent::CAROInstallSetComponent()
{
    setClassName(QStringLiteral("CAROInstallSetComponent"));
    setString(QStringLiteral("id"), QString(QLatin1String("")));
    setString(QStringLiteral("name"), QString(QLatin1String("")));
    setString(QStringLiteral("filename"), QString(QLatin1String("")));
    setString(QStringLiteral("sequence_name"), QString(QLatin1String("")));
    setLongLong(QStringLiteral("waittime"), 0);
    setLongLong(QStringLiteral("action"), 0);
    setString(QStringLiteral("version"), QString(QLatin1String("")));
    setString(QStringLiteral("installed_version"), QString(QLatin1String("")));
    setBool(QStringLiteral("locked"), false);
    setString(QStringLiteral("type"), QString(QLatin1String("")));
    setLongLong(QStringLiteral("criticality"), 0);
    setStringList(QStringLiteral("updatableby"), QStringList());
    setLongLong(QStringLiteral("size"), 0);
    setLongLong(QStringLiteral("activates"), 0);
    setString(QStringLiteral("deviceGUID"), QString(QLatin1String("")));
    setStringList(QStringLiteral("targetGUIDs"), QStringList());
    setString(QStringLiteral("uri"), QString(QLatin1String("")));
}
