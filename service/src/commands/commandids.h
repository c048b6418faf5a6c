#pragma once
// Command ids: the verbs of the command line (commandlineparser.cpp holds the
// verb table) and the internal chains that no verb reaches.
enum CommandId {
    CommandNone = 0,
    CommandHelp = 1,
    CommandStatus = 2,
    CommandStage = 3,
    CommandDeploy = 4,
    CommandDeployReboot = 5,
    CommandSet = 6,
    CommandImportConfig = 7,
    CommandExportConfig = 8,
    CommandRegister = 9,
    CommandDeregister = 10,
    CommandClearStaging = 11,
    CommandActivate = 12,
    CommandStop = 13,
    CommandStart = 14,
    CommandVersion = 15,
    CommandDeployFinish = 16,
    CommandVerify = 17,
    CommandRecover = 18,        // internal: resumes an interrupted installation
    CommandIsSelfUpdate = 19,
    CommandConfigure = 20,
    CommandScheduledDeploy = 21, // internal
    CommandImportKeys = 22,
    CommandImportConfigFromZab = 23,
    CommandUnused24 = 24,        // no verb, refused by the checks, no executor
    CommandAroQueuedUpdate = 25, // internal: the controller-queued update
    CommandClearAroCreds = 26,
    CommandAddCertificate = 27,
    CommandClearCertificate = 28,
};
