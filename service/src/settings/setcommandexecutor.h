#pragma once
// CSetCommandExecutor: SET, and the back end of the configuration imports.
// Each "parameter" record is gated by the stored state (checkParameterAllowed),
// value-checked and handed to the writer of its key; the writers change
// working copies of the root and Settings namespaces and collect their
// console text. After the loop the texts are shown, each changed namespace
// is written whole, a new baseline becomes a Pending request of the local
// administrator, the service is registered or deregistered when the mode
// moved between on-demand and automatic, and the configuration is backed up.
//
// Definitions by area: setcommandexecutor.cpp (construction, the loop and
// the closing steps), _gate.cpp (the state gate and the mode table),
// _writers.cpp (one writer per key).
#include <QSharedPointer>

#include "commands/commandexecutor.h"

class CKIVToolsNS;
class CKIVToolsSettingsNS;

class CSetCommandExecutor : public CCommandExecutor
{
public:
    // The register chain starts the service, the deregister chain stops and
    // deregisters it; the backup executor writes the configuration backup.
    CSetCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata, const HIntentList &parameters,
                        QSharedPointer<CCommandExecutor> registerExecutor,
                        QSharedPointer<CCommandExecutor> deregisterExecutor,
                        QSharedPointer<CCommandExecutor> configBackupExecutor, bool isImport);
    ~CSetCommandExecutor() override;

    // 0 when everything that ran succeeded; the result of the last namespace
    // write or service chain that failed; otherwise, when a setting was not
    // carried out, the code of the last: 15 refused by the gate, 16 an
    // invalid value, 1 refused by its writer (or the previous staging
    // directory not removed). What was accepted is stored all the same.
    int execute() override;
    // The last run stored what it accepted but refused or did not carry out
    // some setting.
    bool refusedInPart() const { return m_refusedInPart; }
    // Replaces the records to apply (the imports hand over a file's).
    void setParameters(const HIntentList &parameters) override;

    // ---- the state gate (setcommandexecutor_gate.cpp) ----
    // May `key` change to `value` now? A refusal has shown its message.
    bool checkParameterAllowed(int key, const QString &value);
    // May the stored mode change to `newMode` now? A refusal has shown the
    // warning.
    bool checkModeTransition(const QString &newMode);

    // ---- the writers (setcommandexecutor_writers.cpp) ----
    // Each returns true when it accepted the value; texts go into `text`.
    static bool isValidBaselineUri(int key, const QString &value);
    bool setPollingInterval(int minutes, CKIVToolsNS &root, QString &text);
    bool setMode(const QString &value, CKIVToolsNS &root, QString &text, bool *registerFlag, bool *deregisterFlag);
    bool setStagingDirectory(const QString &previous, const QString &value, CKIVToolsNS &root, QString &text,
                             bool *removePrevious);
    bool setForceOptions(const QString &value, CKIVToolsSettingsNS &settings, QString &text);
    bool setIgnoreWarnings(const QString &value, CKIVToolsSettingsNS &settings, QString &text);
    bool setOptionalComponents(const QString &value, CKIVToolsSettingsNS &settings, QString &text);
    // An empty action or message and a negative delay leave that field.
    bool setRebootOptions(const QString &action, const QString &message, int delaySeconds,
                          CKIVToolsSettingsNS &settings, QString &text);
    // `internal`: the executor's own call, which never raises a request.
    bool setBaselineUri(const QString &value, CKIVToolsSettingsNS &settings, QString &text, bool *newRequest,
                        bool internal);
    bool setSaveLogs(const QString &value, CKIVToolsSettingsNS &settings, QString &text);
    bool setStageRetryCount(int count, CKIVToolsSettingsNS &settings, QString &text);
    bool setTpmBypassFlag(const QString &value, CKIVToolsSettingsNS &settings, QString &text);
    bool setOperationRequestor(const QString &value, CKIVToolsNS &root);
    bool setIsSelfUpdate(const QString &value, CKIVToolsNS &root);
    bool setSelfUpdateStatus(const QString &value, CKIVToolsNS &root);
    bool setVekCompName(const QString &value, CKIVToolsNS &root);
    bool setRukPid(const QString &value, CKIVToolsNS &root);
    bool setRequestStatus(const QString &value, CKIVToolsSettingsNS &settings);
    bool setBaselineVersion(const QString &value, CKIVToolsSettingsNS &settings);
    bool setInstallOrStageOccurredViaMode(const QString &value, CKIVToolsSettingsNS &settings);
    bool setVerify(const QString &value, CKIVToolsNS &root);
    bool setRebootAllowed(const QString &value, CKIVToolsSettingsNS &settings, QString &text);
    bool setEnableAroQueuedUpdates(const QString &value, CKIVToolsSettingsNS &settings, QString &text);
    bool setDirectDeploy(const QString &value, CKIVToolsSettingsNS &settings);
    bool setUpdateSubOperationAllowed(const QString &value, CKIVToolsSettingsNS &settings);

    // Is one of the two folders (links resolved) the other or inside it?
    // `reason` then says which way, naming `other` as the previous staging
    // directory.
    static bool nestedDirectories(const QString &directory, const QString &other, QString &reason);

    bool isImport() const { return m_isImport; }
    bool isSelfUpdateRun() const { return m_isSelfUpdateRun; }
    const HIntentList &parameters() const { return m_parameters; }
    QSharedPointer<CCommandExecutor> registerExecutor() const { return m_registerExecutor; }
    QSharedPointer<CCommandExecutor> deregisterExecutor() const { return m_deregisterExecutor; }
    QSharedPointer<CCommandExecutor> configBackupExecutor() const { return m_configBackupExecutor; }

private:
    // A true/false switch with its three texts.
    bool setSwitch(const QString &value, CKIVToolsSettingsNS &settings, QString &text, const char *member,
                   const char *label);
    // One child record of Settings switched on by keywords, off by "None".
    bool setOptionFlags(const QString &value, CKIVToolsSettingsNS &settings, QString &text, bool force);
    // The stored mode, in any case: the mode writer has nothing to do.
    bool isStoredMode(const QString &mode) const;

    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_registerExecutor;
    QSharedPointer<CCommandExecutor> m_deregisterExecutor;
    QSharedPointer<CCommandExecutor> m_configBackupExecutor;
    bool m_isImport;
    bool m_isSelfUpdateRun = false;
    bool m_refusedInPart = false;
};
