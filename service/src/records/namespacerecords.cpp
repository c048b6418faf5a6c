#include "namespacerecords.h"

#include "global/cglobal.h"

CKIVToolsNS::CKIVToolsNS()
{
    setClassName(QStringLiteral("CKIVToolsNS"));
}

CKIVToolsSettingsNS::CKIVToolsSettingsNS()
{
    setClassName(QStringLiteral("CKIVToolsSettingsNS"));
}

CKIVToolsSystemInventoryNS::CKIVToolsSystemInventoryNS()
{
    setClassName(QStringLiteral("CKIVToolsSystemInventoryNS"));
    // The flag is set by the controller probe at start; the program stops
    // there without it, so a running agent's records always carry both.
    if (CGlobal::s_supportedPlatform) {
        setString(QStringLiteral("@odata.id"), QStringLiteral("/redfish/v1/Systems/1/kivvek/systeminventory/"));
        setString(QStringLiteral("@odata.context"), QStringLiteral("/redfish/v1/$metadata#vek.vek/"));
    }
}

CKIVToolsDeployResultNS::CKIVToolsDeployResultNS()
{
    setClassName(QStringLiteral("CKIVToolsDeployResultNS"));
}

COperatingSystemSettingsNS::COperatingSystemSettingsNS()
{
    setClassName(QStringLiteral("COperatingSystemSettingsNS"));
}

CXETaskSettingsNS::CXETaskSettingsNS()
{
    setClassName(QStringLiteral("CXETaskSettingsNS"));
}

CTaskSettingsNS::CTaskSettingsNS()
{
    setClassName(QStringLiteral("CTaskSettingsNS"));
}
