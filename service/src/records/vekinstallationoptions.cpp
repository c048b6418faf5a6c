/*
 * Starts the four installation options switched off, so a new settings record asks for none of
 * them.
 */
#include "vekinstallationoptions.h"

CVEKInstallationOptions::CVEKInstallationOptions()
{
    setClassName(QStringLiteral("CVEKInstallationOptions"));
    setBool(QStringLiteral("Downgrade"), false);
    setBool(QStringLiteral("FirmwareOnly"), false);
    setBool(QStringLiteral("Rewrite"), false);
    setBool(QStringLiteral("SoftwareOnly"), false);
    enableActiveRecord();
}
