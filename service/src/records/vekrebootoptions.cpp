/*
 * Supplies the reboot defaults nested in the settings record: action "IfNeeded", a 60 second delay
 * and a message text.
 */
#include "vekrebootoptions.h"

CVEKRebootOptions::CVEKRebootOptions()
{
    setClassName(QStringLiteral("CVEKRebootOptions"));
    setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    setLongLong(QStringLiteral("DelaySeconds"), 60);
    setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    enableActiveRecord();
}
