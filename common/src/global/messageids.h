#pragma once
// Message ids: integer codes inside the program, names of the agent's message
// registry outside. The names are registry keys and binding letter for letter.
#include <QString>

// The registry name of a code; empty text for a code without a name.
QString messageIdName(int code);

// The message ids that the stage, deploy and lifecycle executors write and
// compare, by their registry names.
// NoAdditionalMessage is no registry entry: the stage's "no further id".
enum MessageId {
    ComponentFailedToDeploy = 7,
    StateChangedInServerSettings = 17,
    Success = 34,
    ClearStagingFailed = 35,
    InvalidBaselineUri = 36,
    InvalidBaselineUriDetail = 37,
    InsufficientDiskSpace = 38,
    InsufficientDiskSpaceDetail = 39,
    VirtualMediaMountingFailed = 40,
    VirtualMediaBusy = 41,
    BaselineUriIsNotAnZAB = 43,
    BaselineUriIsNotAnZABDetail = 44,
    FileCopyError = 45,
    KIVRUKExecutionError = 46,
    KIVRUKInventoryFailed = 47,
    KIVRUKDeploymentFailed = 48,
    KIVRUKVersionMismatch = 49,
    RukRunningInstanceFound = 50,
    StagingDirectoryValidationFailed = 51,
    StagingDirectoryValidationFailedDetail = 52,
    StagingDirectoryCreationFailed = 53,
    StagingDirectoryCreationFailedDetail = 54,
    StagingTimeOutOccurred = 55,
    RebootError = 56,
    RecoveryStageFailed = 57,
    RecoveryDeployFailed = 58,
    UnknownDataInKIVServerSettings = 59,
    ScheduleMissed = 64,
    UnsupportedModeForSchedule = 65,
    InvalidScheduleTime = 66,
    RetryStageAtScheduleTime = 71,
    RUKSecurityVerficationFailed = 73,
    ActivationFailed = 74,
    ActivationFailedDetail = 75,
    ActivationFailedDueToMissingFiles = 76,
    InstallFailedDueToMissingFiles = 79,
    CompSecurityVerficationFailed = 80,
    RebootDetectionFailed = 81,
    WaitingForUpdateManagerInstruction = 82,
    HigherVEKModeIsNeeded = 83,
    RUKExecutionError = 101,
    RUKInventoryFailed = 102,
    RUKDeploymentFailed = 103,
    RUKVersionMismatchInHighSecurityMode = 108,
    SystemNotInMaintenanceMode = 109,
    FailedDependencyComponent = 111,
    NoAdditionalMessage = 112,
    PendingRequestAccepted = 114,
    VirtualMediaMountSuccesfull = 115,
    VirtualMediaMountRetry = 116,
    LaunchRUKStaging = 118,
    LaunchRUKInstall = 119,
    LaunchRUKVerify = 120,
    StageComponent = 121,
    VerifyStagedFiles = 122,
    RebootingSystem = 123,
};
