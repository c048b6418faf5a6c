#pragma once
// Message ids: integer codes inside the program, names of the agent's message
// registry outside. The names are registry keys and binding letter for letter.
#include <QString>

// The registry name of a code; empty text for a code without a name.
QString messageIdName(int code);

// The message ids that the stage and the lifecycle executors write and
// compare, by their registry names.
// NoAdditionalMessage is no registry entry: the stage's "no further id".
enum MessageId {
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
    KIVRUKVersionMismatch = 49,
    RukRunningInstanceFound = 50,
    StagingDirectoryCreationFailed = 53,
    StagingDirectoryCreationFailedDetail = 54,
    StagingTimeOutOccurred = 55,
    RebootError = 56,
    UnknownDataInKIVServerSettings = 59,
    RetryStageAtScheduleTime = 71,
    RUKSecurityVerficationFailed = 73,
    CompSecurityVerficationFailed = 80,
    WaitingForUpdateManagerInstruction = 82,
    HigherVEKModeIsNeeded = 83,
    RUKExecutionError = 101,
    RUKInventoryFailed = 102,
    RUKVersionMismatchInHighSecurityMode = 108,
    SystemNotInMaintenanceMode = 109,
    FailedDependencyComponent = 111,
    NoAdditionalMessage = 112,
    VirtualMediaMountSuccesfull = 115,
    VirtualMediaMountRetry = 116,
    LaunchRUKStaging = 118,
    StageComponent = 121,
    RebootingSystem = 123,
};
