#pragma once
// The setting keys of the SET command and their key ids. The command line may
// set the public keys; the internal ones only come from a configuration
// import. Value rules per key id: settingvalue.h.

enum SettingKeyId {
    SettingPollingIntervalInMinutes = 1,
    SettingMode = 2,
    SettingStagingDirectory = 3,
    SettingForce = 4,
    SettingIgnoreWarnings = 5,
    SettingOptionalComponents = 6,
    SettingAction = 7,
    SettingRebootMessage = 8,
    SettingRebootDelay = 9,
    SettingBaselineUri = 10,
    SettingSaveLogs = 11,
    SettingStageRetryCount = 12,
    SettingTpmBypassFlag = 13,
    SettingOperationRequestor = 14,
    SettingIsSelfUpdate = 15,
    SettingSelfUpdateStatus = 16,
    SettingVekCompName = 17,
    SettingKivRukPid = 18,
    SettingRequestStatus = 19,
    SettingBaselineVersion = 20,
    SettingInstallStageOccurredMode = 21,
    SettingVerify = 22,
    SettingRebootAllowed = 23,
    SettingEnableAroQueuedUpdates = 24,
    SettingAroUserName = 25,
    SettingAroPassword = 26,
    SettingDirectDeploy = 27,
    SettingAroCertificate = 28,
    SettingUpdateSubOperationAllowed = 29,
};

struct SettingKey
{
    const char *name; // upper case, as the key tables hold it
    SettingKeyId id;
    bool isPublic;
};

// All 29 keys in key-id order.
extern const SettingKey kSettingKeys[29];
