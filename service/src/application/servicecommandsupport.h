#pragma once
// What the START and STOP executors share: the service-manager check of their
// constructors, the reading of a request state by their gates, and their
// audit records.
#include <QString>

#include "application/kivtoolsservicemanager.h"

namespace servicecommand {

// The manager itself; throws std::runtime_error "Uninitialized pointer of
// type CKIVToolsServiceManagerSharedPtr" for an empty pointer.
const CKIVToolsServiceManagerSharedPtr &requireServiceManager(const CKIVToolsServiceManagerSharedPtr &manager);

// "Pending" or "Activating", letter case ignored: never refused by a gate.
bool isPendingOrActivating(const QString &requestStatus);
// Any other state ending in "ing" (a staging or an installation under way).
bool isOperationUnderWay(const QString &requestStatus);
// "Installing" with the agent updating itself.
bool isSelfUpdateInstall(const QString &requestStatus, bool isSelfUpdate);

// One audit record to syslog and the controller's health log (result 0, no
// extra text), when a logger exists.
void auditServiceEvent(const QString &text);

} // namespace servicecommand
