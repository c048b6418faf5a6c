/*
 * Fills a new connection-details record with its starting values, so that each member exists by
 * name before stored or entered details replace it. Credentials, paths and pass phrases start as
 * blank text.
 */
#include "vekarodetails.h"

namespace {
// Lets the record store create, find and load the record by its class name.
const CHIntentRegistrar<CVEKAroDetails> s_register(QStringLiteral("CVEKAroDetails"));
} // namespace

CVEKAroDetails::CVEKAroDetails()
{
    setClassName(QStringLiteral("CVEKAroDetails"));
    setString(QStringLiteral("aroname"), QStringLiteral("localaro"));
    setString(QStringLiteral("passphrase"), QString(""));
    setString(QStringLiteral("username"), QString(""));
    setString(QStringLiteral("password"), QString(""));
    setString(QStringLiteral("certificatepath"), QString(""));
    setString(QStringLiteral("privatekeypath"), QString(""));
    setString(QStringLiteral("privatekeypassword"), QString(""));
    setLongLong(QStringLiteral("providertype"), 0);
    setString(QStringLiteral("vekversionDB"), QStringLiteral("3.0.0."));
    setBool(QStringLiteral("isread"), false);
    enableActiveRecord();
}

// A copy runs the base class's copy constructor and not the body above, so the defaults are not
// set again.
CVEKAroDetails::CVEKAroDetails(const CVEKAroDetails &other) = default;
