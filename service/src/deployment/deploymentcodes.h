#pragma once
// The message ids and results the lifecycle executors compare and write,
// named (their registry names in messageIdName).
namespace deploymentcode {

enum : int {
    GateRefused = 15,               // verify and register gates
    OperationRequestChanged = 17,   // the state writer's mirror found a new request
    Success = 34,                   // also the reboot executor's "reboot requested"
    RebootError = 56,
    RukSecurityVerificationFailed = 73,
    ActivationFailed = 74,          // the engine still lists components to install
    ActivationFailedDueToMissingFiles = 76,
    RebootDetectionFailed = 81,
    WaitingForUpdateManagerInstruction = 82,
    HigherVekModeIsNeeded = 83,
    SystemNotInMaintenanceMode = 109,
    RebootingSystem = 123,
};

} // namespace deploymentcode
