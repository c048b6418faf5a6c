#pragma once
// The value rules of the settings, by key id (settingkeys.h). Shared by the
// SET check of the command line, the namespace content checks and the
// configuration import. A refusal reports one message through
// CCommand::printMessage: on the console unless `silent`, always in the log.
#include <QString>

#include "settingkeys.h"

// True when `value` is acceptable for the key id. Two rules rewrite an
// accepted value into its canonical form: FORCE (any item "ALL" makes the
// whole value "ALL") and REBOOTALLOWED ("yes" becomes "True", "no" "False").
// Ids without a rule (0, the internal keys but 21, 25 and above, negative
// ids) accept anything. INSTALLSTAGEOCCURREDMODE refuses without a message.
bool validateSettingValue(int keyId, QString &value, bool silent);

// The FORCE list: items cut at ",", empty items kept (and refused), each one of
// DOWNGRADE, REWRITE, FIRMWARE, SOFTWARE, ALL, None in any letter case. Turns
// the value into "ALL" when an item is ALL; a refused value is left as it was.
bool validateForceValue(QString &value);

// The OPTIONALCOMPONENTS list: items cut at ",", each one of SNMP, DVX, WBEM,
// None in any letter case; an empty item (and so an empty value) fails.
bool validateOptionalComponentsValue(const QString &value);

// `allow` for the internal keys 14 to 20 and 22, false for every other id.
// The configuration import asks it after validateSettingValue refused.
bool allowInternalSettingKey(int keyId, const QString &value, bool allow);
