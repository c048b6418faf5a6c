#pragma once
// CAROQueuedUpdateExecutor: works through the controller's update task
// queue. Each item is read, judged by its state, owner, time window and
// command, carried out when the agent owns it (components through CInstall,
// reset-server requests through the reboot executor, waits), waited for when
// the controller or UEFI owns it, and written back with its state and result.
// The walk ends by publishing MessageID and, when a reboot is still owed, by
// asking the reboot executor for it. See README.md in this folder.
//
// Definitions by area: aroqueuedupdateexecutor.cpp (construction, gate,
// command names), _walk.cpp (execute), _deploy.cpp (one queued component),
// _timing.cpp (windows, waits, reboot detection), _results.cpp (write-back
// bodies and result tests), _reset.cpp (reset-server requests, ownership,
// self-update versions), _verify.cpp (the post-reboot query).
//
// The clear-staging and reboot executors are held as plain executors: the
// walk only runs them, and the reboot executor takes the reset-server and
// reboot-allowed hooks of the base.
#include <QDateTime>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "commands/commandexecutor.h"
#include "hintent/chintent.h"

class CAROUpdateTask;
class CInstall;
class CNYRAdapter;
class CSecurityUtilityLinux;

class CAROQueuedUpdateExecutor : public CCommandExecutor
{
public:
    // Codes the walk and its helpers answer or compare.
    enum Code {
        CodeEngineNotRunning = 15,
        CodeRebootRequested = 34,
        CodeEngineRunning = 50,
        CodeRebootError = 56,
        CodeNotFound = 72,
        CodeRebootRequired = 87,      // AroQueuedUpdateRebootRequired
        CodeInProgress = 88,          // AroQueuedUpdateInProgress
        CodeCompleted = 89,           // AroQueuedUpdateCompleted
        CodePending = 86,             // AroQueuedUpdatePending
        CodeWindowExpired = 93,
        CodeWindowDue = 94,
        CodeWindowNotReached = 95,
        CodeItemException = 96,
        CodeOnDemandQueued = 106,     // DeployedInOnDemandAroQueuedMode
        CodeAutoQueued = 107,         // DeployedInAutoAroQueuedMode
        CodeRebootNotHonored = 113,   // RebootCouldNotBeHonored
    };
    // Task commands by name (getCommandType).
    enum Command { ApplyUpdate = 0, ResetServer = 1, ResetBmc = 2, HardPowerCycle = 3, Wait = 4, OtherCommand = 5 };

    // The running agent's version and build, which a queued own component is
    // compared with.
    static const char *const kInstalledVersion; // "2022.09.00"
    static constexpr int kOwnBuildNumber = 0;
    // The mark of an item this agent took into work.
    static const char *const kAgentMark; // "!VEK!"

    // Waits of the walk (milliseconds): between two reads of a waited item,
    // the one-hour deadline, the grace of a missing item, and the management
    // product's chance to move its request state before a reset.
    static constexpr int kPollPauseMs = 30000;
    static constexpr qint64 kWaitDeadlineMs = 3600000;
    static constexpr qint64 kMissingGraceMs = 300000;
    static constexpr int kProductStateWaitMs = 30000;

    // Stores the arguments; creates the item accessor on the adapter, the
    // component installer (its package check bound to the security utility)
    // and an empty payload. No input or output.
    CAROQueuedUpdateExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                             QSharedPointer<CCommandExecutor> clearStaging, QSharedPointer<CCommandExecutor> reboot,
                             QSharedPointer<CSecurityUtilityLinux> securityUtility, bool rebootAllowed,
                             bool offlineEnvironment, const QString &returnCode);
    ~CAROQueuedUpdateExecutor() override;

    // ---- the walk (_walk.cpp) ----
    int execute() override;
    // ---- gate and names (aroqueuedupdateexecutor.cpp) ----
    bool isCommandAllowed() override;
    static int getCommandType(const QString &command);
    // ---- post-reboot query (_verify.cpp) ----
    bool verifyAfterReboot() override;

    // ---- one queued component (_deploy.cpp) ----
    int deployQueuedComponent(const HSharedPtr &item);
    // Writes the configuration file where the path rule allows it (see
    // configurationPathProblem): each folder opened from "/" without
    // following a link (missing ones made, root's, 0755), the file replaced
    // whole, mode 0644, only over a regular file that is not executable.
    // False when not written, an ERROR line saying why (a refusal of the
    // rule, a link or a non-folder on the way, such an entry at the name, or
    // a plain failure).
    bool writeComponentConfiguration(const HSharedPtr &configuration);
    // Why a configuration file may not be written at `path`, or an empty
    // text: it must be a full path without a control character or an empty,
    // "." or ".." part, below "/opt/<package>/" (not the agent's own folders
    // there), "/etc/opt/" or "/var/opt/", and its name of a configuration
    // kind (".cfg", ".conf", ".json", ... in any letter case). On success its
    // folders below "/" and its name.
    static QString configurationPathProblem(const QString &path, QStringList *folders = nullptr,
                                            QString *name = nullptr);

    // ---- timing (_timing.cpp) ----
    int checkScheduleWindow(const HSharedPtr &item);
    int waitForTaskQueueItem(const QString &itemUri);
    bool isRebootPerformed();

    // ---- write-back (_results.cpp) ----
    int recoverInterruptedItem(const HSharedPtr &item);
    static QString resultStateName(int code);
    bool isSelfUpdateMode();
    int updateTaskQueueItem(const HSharedPtr &item);
    static QString buildResultLog(const QString &text);
    static bool isItemFailed(const HSharedPtr &item);
    static bool isItemRebootRequired(const HSharedPtr &item);

    // ---- reset and ownership (_reset.cpp) ----
    int processResetServerRequest(bool fromResetServerItem);
    static bool isUpdatableByAgent(const HSharedPtr &item);
    static bool isUpdatableByUefiOnly(const HSharedPtr &item);
    bool isSelfUpdateNeeded(const QString &availableVersion, const QString &installedVersion,
                            const QString &componentDirectory, const QString &componentFileName);
    bool isNewerEsxiAgentBuild(QString componentDirectory, QString componentFileName);

    // ---- hooks; the defaults are the real clock, sleep and boot time ----
    using Clock = std::function<qint64()>;                    // monotonic milliseconds
    using Sleep = std::function<void(int milliseconds)>;      // default CGlobal::sleepMs
    using BootTimeSource = std::function<bool(QDateTime &)>;  // default CGlobal::getEsxiBootTime
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setSleep(Sleep sleep) { m_sleep = std::move(sleep); }
    void setBootTimeSource(BootTimeSource source) { m_bootTime = std::move(source); }

    // State a caller or a test looks at.
    HSharedPtr payload() const { return m_payload; }
    CInstall *installer() const { return m_install.get(); }
    CAROUpdateTask *taskQueue() const { return m_taskQueue.get(); }
    bool cumulativeReboot() const { return m_cumulativeReboot; }
    bool cumulativeFailure() const { return m_cumulativeFailure; }
    void setCumulativeFlags(bool reboot, bool failure)
    {
        m_cumulativeReboot = reboot;
        m_cumulativeFailure = failure;
    }
    bool rebootAllowed() const { return m_rebootAllowed; }
    int messageCode() const { return m_messageCode; }
    QString stagingDirectory() const { return m_stagingDirectory; }
    void setStagingDirectory(const QString &directory) { m_stagingDirectory = directory; }
    QString returnCode() const { return m_returnCode; }
    bool isOfflineEnvironment() const { return m_offline; }
    QSharedPointer<CCommandExecutor> clearStagingExecutor() const { return m_clearStaging; }
    QSharedPointer<CCommandExecutor> rebootExecutor() const { return m_reboot; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_security; }

    // "yyyyMMddhhmmss" of the host boot time, empty when it cannot be read.
    QString bootTimeText();
    // LastBootUptime as a time plus 5 s; an unparsable value is the epoch.
    static QDateTime recordedBootTime(const QString &text);

private:
    // The walk's pieces (_walk.cpp).
    struct Walk;
    int prepare();
    int handleItem(Walk &walk, const QString &uri, const HSharedPtr &item, int readResult);
    int runAgentItem(Walk &walk, const QString &uri, const HSharedPtr &item);
    void runInterruptedItem(Walk &walk, const QString &uri, const HSharedPtr &item);
    void foldCompleteItem(Walk &walk, const HSharedPtr &item);
    void failItemOnException(Walk &walk, const QString &uri, const HSharedPtr &item, const QString &what);
    void finishWalk(Walk &walk);
    // The requestor is "OS Administrator" and the settings ask for a reboot
    // after every deployment.
    bool administratorAlwaysReboots() const;
    void setResult(const QString &messageId);
    int patchPayload(const QString &uri);
    bool isOwnComponent(const HSharedPtr &component) const;
    // configurationPathProblem, its refusal one ERROR line.
    static bool isConfigurationPathAllowed(const QString &path);
    // Downloads the item's file into the staging directory under a name of
    // the agent's own and asks the trust list about it; a trusted download
    // then takes `fileName`. The download's path (empty when it failed,
    // nothing then left), `trusted` the answer.
    QString downloadTrusted(const QString &fileName, bool *trusted);
    QDateTime controllerNow();

    CVEKMetadataInterface *m_metadataInterface; // not owned
    CNYRAdapter *m_adapter;                     // not owned
    QSharedPointer<CCommandExecutor> m_clearStaging;
    QSharedPointer<CCommandExecutor> m_reboot;
    std::unique_ptr<CAROUpdateTask> m_taskQueue;
    QString m_stagingDirectory;
    bool m_rebootAllowed;
    bool m_cumulativeReboot = false;
    bool m_cumulativeFailure = false;
    bool m_offline;
    QString m_returnCode;
    std::unique_ptr<CInstall> m_install;
    HSharedPtr m_payload;
    QSharedPointer<CSecurityUtilityLinux> m_security;
    int m_messageCode = 1;

    Clock m_clock;
    Sleep m_sleep;
    BootTimeSource m_bootTime;
};
