#pragma once
// CInstallFinishCommandExecutor: DEPLOYFINISH, and the inner step of the
// recover chain. It finishes what the agent's own restart interrupted: a
// deployment whose engine run is still going on (it waits for the engine's
// process, then runs the deploy executor's completion) and a self-update of
// the agent (it records the result from the engine's return code and, on
// demand, lets the deploy executor carry on with the rest of the baseline).
// Built with its initialise flag it first performs the initialisation that a
// fresh installation of the agent's package asks for: the provider
// registered again, the configuration files the package left imported and
// removed, the recovery marker consumed.
//
// Definitions by area: installfinishcommandexecutor.cpp (the road, the wait
// for the engine, the staging lock, the self-update result),
// installfinishcommandexecutor_initialise.cpp (the initialisation).
// README.md beside it gives the states, files and results.
#include <QSharedPointer>
#include <QString>

#include <functional>

#include "commands/commandexecutor.h"

class CKIVToolsSystemInventoryNS;
class CNYRAdapter;
class CNYRInterface;

class CInstallFinishCommandExecutor : public CCommandExecutor
{
public:
    // The files an installation of the agent's package leaves; the agent
    // only reads and removes them.
    static const char BackupConfigFile[];   // "/usr/local/vek/vek_cfg_bkp.dat"
    static const char UserConfigFile[];     // "/usr/local/vek/vek_cfg.dat"
    static const char RecoveryFile[];       // "/usr/local/vek/vek_recovery.dat"
    // The staging directory of the older agent, locked with the immutable
    // attribute.
    static const char OldStagingDirectory[]; // "/opt/kiv/kivvek/stagingdirectory"

    // The wait for the engine's process: polls 10 s apart, up to six hours
    // (one hour in the offline environment).
    static constexpr int PollIntervalMs = 10000;
    static constexpr int WaitLimitMs = 21600000;
    static constexpr int OfflineWaitLimitMs = 3600000;
    // The update mode in which the controller's queue carries the update.
    static constexpr int UpdateModeQueuedInProgress = 88;

    // Pointers are not owned and outlive the executor; the held executors are
    // shared with the chain that built them (the argument order differs from
    // the member order). `returnCode`: the engine's return code as decimal
    // text, "1" a successful self-update.
    CInstallFinishCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                  CNYRAdapter *nyrAdapter, CNYRInterface *nyrInterface,
                                  const QSharedPointer<CCommandExecutor> &rebootExecutor,
                                  const QSharedPointer<CCommandExecutor> &registerExecutor,
                                  const QSharedPointer<CCommandExecutor> &verifyExecutor,
                                  const QSharedPointer<CCommandExecutor> &registerProviderExecutor,
                                  const QSharedPointer<CCommandExecutor> &deployExecutor, const QString &returnCode,
                                  bool initialise, bool rebootAllowed, bool offlineEnvironment);
    ~CInstallFinishCommandExecutor() override;

    // 1: the initialisation did not complete, or a self-update result was
    // recorded (Staged/Scheduled); 0: the request needs nothing; otherwise
    // the queued-update run's, the completion's or the time-out's result.
    int execute() override;
    // Always true.
    bool isCommandAllowed() override;

    // ---- the steps ----
    // installfinishcommandexecutor_initialise.cpp: true once the recovery
    // marker was consumed (both imports succeeded).
    bool initialiseAfterInstallation();
    int waitForRukAndFinishDeployment();
    void removeStagingLock();
    void updateSelfUpdateResult();
    void updateVEKStatus(CKIVToolsSystemInventoryNS &record, bool succeeded);

    // Monotonic milliseconds, read by the wait's stopwatch; tests hand in
    // their own (waitMilliseconds has its replaceable sleep), so the one-
    // and six-hour limits can run in no time. The default is the system's
    // monotonic clock.
    using Clock = std::function<qint64()>;
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // The chain's members and flags, for the factory's tests.
    const QSharedPointer<CCommandExecutor> &rebootExecutor() const { return m_rebootexecutor; }
    const QSharedPointer<CCommandExecutor> &registerProviderExecutor() const { return m_registerproviderexecutor; }
    const QSharedPointer<CCommandExecutor> &verifyExecutor() const { return m_verifyexecutor; }
    const QSharedPointer<CCommandExecutor> &registerExecutor() const { return m_registerexecutor; }
    const QSharedPointer<CCommandExecutor> &deployExecutor() const { return m_deployexecutor; }
    const QString &returnCode() const { return m_returncode; }
    bool initialise() const { return m_initialise; }
    bool rebootAllowed() const { return m_rebootallowed; }
    bool offlineEnvironment() const { return m_offlineenvironment; }

private:
    // One configuration file imported when present: its import result, 0
    // for a missing file.
    int importConfigFile(const char *path, const QString &logLine);
    void repairMode();

    CVEKMetadataInterface *m_metadataInterface;
    CNYRAdapter *m_nyradapter;
    CNYRInterface *m_nyrinterface;
    QSharedPointer<CCommandExecutor> m_rebootexecutor;
    QSharedPointer<CCommandExecutor> m_registerproviderexecutor;
    QSharedPointer<CCommandExecutor> m_verifyexecutor;
    QSharedPointer<CCommandExecutor> m_registerexecutor;
    QSharedPointer<CCommandExecutor> m_deployexecutor;
    QString m_returncode;
    bool m_initialise;
    bool m_rebootallowed;
    bool m_offlineenvironment;
    Clock m_clock;
};
