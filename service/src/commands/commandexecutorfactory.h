#pragma once
// CCommandExecutorFactory: a command id and the command's parameter records
// to one executor ready to run, most often the head of a chain whose members
// (stage, reboot, register and verify executors, the service manager, the
// security utility ...) it builds and hands to the executors that run them.
// The head holds every member through QSharedPointer, so dropping the head
// releases the whole chain. The factory never runs what it builds.
//
// Callers build a short-lived factory and call createExecutor once:
//   caller                          automode offline  silent queued  ids
//   command run (command line)      false    app flag false  false   parsed id
//   automode, controller-queued     true     app flag false  true    4 or 5 by Mode
//   recovery of an initialisation   true     app flag false  false   16
//   mode switch to autostage        false    given    false  given   6
//   settings import from a backup   given    given    true   false   7
//   queued update after a deploy    false    given    false  true    25
#include <QSharedPointer>
#include <QString>

#include "application/kivtoolsservicemanager.h"
#include "engine/securityutility.h"
#include "hintent/chintent.h"

class CCommandExecutor;
class CNYRAdapter;
class CNYRInterface;
class CVEKMetadataInterface;

class CCommandExecutorFactory
{
public:
    // No pointer is owned; all outlive the factory and what it builds.
    CCommandExecutorFactory(CVEKMetadataInterface *metadata, CNYRAdapter *adapter, CNYRInterface *nyrInterface,
                            bool automode, bool offlineEnvironment, bool silent, bool queuedUpdateMode);
    ~CCommandExecutorFactory();

    // Builds the executor of `commandId` from its "parameter" records (read,
    // never changed) into `executor`, replacing what it held. False, with
    // `executor` untouched, for the controller-queued update (25) outside the
    // queued-update mode and for an id whose executors this build does not
    // hold yet (logged at ERROR). A member constructor that throws leaves
    // `executor` untouched on every branch. Throws std::runtime_error "Failed to
    // initialize command execution object; unsupported command" for an id
    // without a branch (0, 24, below 0, above 28); `executor` is untouched
    // then too. `fromInstaller` only reaches the deregister executor.
    bool createExecutor(int commandId, HIntentList &parameters, QSharedPointer<CCommandExecutor> &executor,
                        bool fromInstaller);

    // ---- parameter tests (names compared without regard to letter case) ----
    // Some record of the list is named `name`.
    static bool anyRecordNamed(const HIntentList &parameters, const QString &name);
    // The first record is named `name`; false for an empty list.
    static bool firstRecordNamed(const HIntentList &parameters, const QString &name);
    // The trimmed value of the first record when it is named "vekreturncode",
    // else `fallback`.
    static QString returnCodeOf(const HIntentList &parameters, const QString &fallback);
    // Sets the flags (which the caller cleared) for records named
    // "noautoverify" and "offlinehighsecurity"; looks at every record.
    static void scanDeployParameters(const HIntentList &parameters, bool &noAutoVerify, bool &offlineHighSecurity);

    // Ids that have a branch: 1 to 23 and 25 to 28.
    static bool hasBranch(int commandId);

    // The configuration backup executor: an export of the configuration into
    // configBackupPath(fileName), never printing on the console.
    static QSharedPointer<CCommandExecutor> buildConfigBackupExecutor(bool automode, bool backupFlag,
                                                                      const QString &fileName,
                                                                      CVEKMetadataInterface *metadata, bool lastFlag);
    // "/opt/vek/vital/backup_cfg.dat" for exactly "backup_cfg.dat", else the
    // name in the agent's temporary directory.
    static QString configBackupPath(const QString &fileName);

    // The set executor over its chains (one service manager; start and
    // register, stop and deregister without its provider and lock-file
    // steps) and the backup of "backup_cfg.dat"; the imports build it with
    // `isImport`, the bundle's with every member silent.
    QSharedPointer<CCommandExecutor> buildSetChain(const HIntentList &parameters, bool isImport, bool forceSilent);

private:
    // Builders of the branches whose executors this build holds; a null
    // result means it has none for the id yet (createExecutor then answers
    // false). `serverSettings`: some record is named "serversettings".
    QSharedPointer<CCommandExecutor> buildStatus(bool serverSettings);
    // One service manager for the chain being built, over the namespace
    // interface; the executors it is handed to share it.
    CKIVToolsServiceManagerSharedPtr buildServiceManager();
    QSharedPointer<CCommandExecutor> buildStop();
    QSharedPointer<CCommandExecutor> buildStart();
    QSharedPointer<CCommandExecutor> buildVersion(const HIntentList &parameters);
    // REGISTER: service manager, start, register (false, false).
    QSharedPointer<CCommandExecutor> buildRegisterVerb();
    // DEREGISTER: service manager, stop, deregister (true, fromInstaller).
    QSharedPointer<CCommandExecutor> buildDeregisterVerb(bool fromInstaller);
    // ACTIVATE: reboot (confirm unless the first record is "force", Q); on
    // the queued path of the OS administrator buildQueuedActivate.
    QSharedPointer<CCommandExecutor> buildActivate(const HIntentList &parameters);
    // The queued-update mode's walk over its clear staging (in a chain,
    // queued), reboot (no confirmation, state kept) and security utility:
    // id 25 and DEPLOYFINISH (return code), DEPLOY (the offline flag) and
    // DEPLOYREBOOT (reboot allowed).
    // `reboot`, when given, is the walk's reboot member instead.
    QSharedPointer<CCommandExecutor> buildQueuedUpdate(bool rebootAllowed, bool offline, const QString &returnCode,
                                                       QSharedPointer<CCommandExecutor> reboot = {});
    // ACTIVATE of the OS administrator in the queued-update mode: the reboot
    // (confirm, state kept), given the walk's answer whether it may reboot
    // now; the walk's executor is asked once and released.
    QSharedPointer<CCommandExecutor> buildQueuedActivate(bool confirm);
    // Verify of DEPLOY, into the controller's copy only: "noAutoVerify" or
    // "autoVerify".
    // False when the controller refused it; reported when `needed`.
    bool writeControllerVerify(bool noAutoVerify, bool needed);
    // Verify of DEPLOYREBOOT from the first record: "autoVerify" for an empty
    // list, "noAutoVerify" when the first record is "noautoverify", nothing
    // otherwise; `lineBreak` ends the log line with one.
    void writeFirstRecordVerify(const HIntentList &parameters, bool lineBreak);
    // VERIFY: service manager, stop, deregister (false, false), verify
    // (reboot detection on, force when some record is named "force").
    QSharedPointer<CCommandExecutor> buildVerify(const HIntentList &parameters);
    // CLEARSTAGING alone (`inChain` false), or the first step of a stage
    // chain (`inChain` true, with the queued-update flag `queued`).
    QSharedPointer<CCommandExecutor> buildClearStaging(bool inChain, bool queued);
    // The stage with its chain's clear-staging executor and the security
    // utility (STAGE, and the deploy chains' stage member).
    QSharedPointer<CCommandExecutor> buildStage(const QSharedPointer<CCommandExecutor> &clearStaging,
                                                const QSharedPointer<CSecurityUtility> &security, bool offline,
                                                bool queued);
    // Start and register over the chain's service manager: the start with
    // the queued-update flag `queued`; `serviceForVerification` makes the
    // register always install and leave the start to the reboot.
    QSharedPointer<CCommandExecutor> buildRegistration(const CKIVToolsServiceManagerSharedPtr &serviceManager,
                                                       bool silent, bool queued, bool serviceForVerification);
    // Stop and deregister over the chain's service manager; `full` also
    // removes the provider and the lock files.
    QSharedPointer<CCommandExecutor> buildDeregistration(const CKIVToolsServiceManagerSharedPtr &serviceManager,
                                                         bool silent, bool full, bool fromInstaller);
    // IMPORTCONFIG over the set chain built for imports; "importeverything"
    // in any case among the records also imports the inventory.
    QSharedPointer<CCommandExecutor> buildImportConfig(const HIntentList &parameters);
    // IMPORTCONFIGFROMZAB over the set chain, every member silent.
    QSharedPointer<CCommandExecutor> buildImportConfigFromZab(const HIntentList &parameters);
    // CONFIGURE alone, in the offline environment of the HALCYX flag.
    QSharedPointer<CCommandExecutor> buildConfigure(const HIntentList &parameters, bool serverSettings);

    // ---- the deploy branches ----
    // The members every deploy chain holds, built in the chains' order:
    // security utility; clear staging (in chain, `queued`); stage
    // (`stageOffline`, not queued); reboot (`confirmReboot`, keep-state
    // `queued`); service manager; start (`queued`); stop; register (always
    // installs, no start); deregister (no provider, no lock files); verify
    // (chain, not forced). Without `serviceForVerification` the register
    // member neither always installs nor skips the start, and the verify
    // member detects the reboot (the recover chain).
    struct DeployMembers
    {
        QSharedPointer<CSecurityUtility> securityUtility;
        QSharedPointer<CCommandExecutor> stage;
        QSharedPointer<CCommandExecutor> reboot;
        QSharedPointer<CCommandExecutor> registration;
        QSharedPointer<CCommandExecutor> verify;
    };
    DeployMembers buildDeployMembers(bool queued, bool stageOffline, bool confirmReboot,
                                     bool serviceForVerification = true);
    // DEPLOYFINISH (`recover` false: in the queued-update mode the walk
    // with the engine's return code, otherwise the deploy-finish executor
    // with its
    // initialisation, the engine's return code "1" or the trimmed value of a
    // first record named "vekreturncode") and the recover chain (18: the
    // deploy-finish executor with return code "1" and every flag clear,
    // under the recover executor), each over the deploy members, the
    // register-provider member and a deploy executor (reboot after the
    // deploy, online).
    QSharedPointer<CCommandExecutor> buildDeployFinish(const HIntentList &parameters, bool recover);
    // The deploy executor over the members.
    QSharedPointer<CCommandExecutor> buildInstall(const DeployMembers &m, bool rebootAfterDeploy, bool offline);
    // DEPLOY: the offline environment's deploy alone for
    // "offlinehighsecurity"; otherwise `Verify` written on the controller,
    // then the deploy chain (the queued-update walk in that mode).
    QSharedPointer<CCommandExecutor> buildDeploy(const HIntentList &parameters);
    // DEPLOYREBOOT: `Verify` from the first record, then the chain that
    // reboots after the deploy and never asks (the queued-update walk that
    // may reboot in that mode).
    QSharedPointer<CCommandExecutor> buildDeployReboot(const HIntentList &parameters);
    // The scheduled deploy (21): the deploy chain whose install reboots when
    // `Mode` is "autodeployreboot", held by the schedule executor.
    QSharedPointer<CCommandExecutor> buildScheduledDeploy(const HIntentList &parameters);

    CNYRAdapter *m_nyrAdapter;
    CNYRInterface *m_nyrInterface;
    CVEKMetadataInterface *m_metadata;
    bool m_automode;
    bool m_offlineEnvironment;
    bool m_silent;
    bool m_queuedUpdateMode;
};
