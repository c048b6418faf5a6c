/*
 * Starts the three optional components as not selected; CVEKSettingsData nests this record under
 * "OptionalComponents".
 */
#include "vekoptionalcomponents.h"

CVEKOptionalComponents::CVEKOptionalComponents()
{
    setClassName(QStringLiteral("CVEKOptionalComponents"));
    setBool(QStringLiteral("DVX"), false);
    setBool(QStringLiteral("SNMP"), false);
    setBool(QStringLiteral("WBEM"), false);
    enableActiveRecord();
}
