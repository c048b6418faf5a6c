/*
 * Builds a record that starts with State at Uninitialized, empty texts and an empty message list,
 * and registers its type under the class name during static initialisation, before main() runs.
 */
#include "xeinstallstate.h"

namespace {
const CHIntentRegistrar<CXEInstallState> s_register(QStringLiteral("CXEInstallState"));
} // namespace

CXEInstallState::CXEInstallState()
{
    setClassName(QStringLiteral("CXEInstallState"));
    setHIntentList(QStringLiteral("AdditionalMessageIDs"), HIntentList(), true);
    setString(QStringLiteral("InstallOrStageOccurredViaMode"), QString(""));
    setString(QStringLiteral("InstalledStateTimestamp"), QString(""));
    setString(QStringLiteral("MessageID"), QString(""));
    setString(QStringLiteral("State"), QStringLiteral("Uninitialized"));
    enableActiveRecord();
}
