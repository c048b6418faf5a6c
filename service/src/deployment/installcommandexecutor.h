#pragma once
// CInstallCommandExecutor: DEPLOY and DEPLOYREBOOT, and the deploy step of
// the deploy-finish chain. It stages first when the request is still
// pending (through the stage executor it holds), records the deploy start,
// hands over to the agent's own self-update or runs the engine's install over
// the staging directory, and finishes the deployment: results, then a reboot
// or the verification, then the final request state.
//
// Definitions by area: installcommandexecutor.cpp (gate, the deploy road and
// its checks), installcommandexecutor_completion.cpp (the engine's install
// run and the completion, whose class-level operations the install-finish
// executor reuses with itself as the calling executor).
// README.md beside it gives the road's states and results.
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include "commands/commandexecutor.h"
#include "engine/engineconstants.h"

class CKIVRUKAdapter;
class CNYRAdapter;
class CNYRInterface;
class CSecurityUtility;
class CVEKMetadataInterface;

class CInstallCommandExecutor : public CCommandExecutor
{
public:
    // Results and message ids of the road.
    static constexpr int ResultSuccess = 34;
    static constexpr int ResultSelfUpdateSignature = 33;
    static constexpr int AuditServiceLog = 7;

    // Builds the configuration backup executor taken before the engine's
    // install: (automode, backupFlag, fileName, metadata, lastFlag). Given by
    // whoever builds the chain, so the deploy road needs no executor factory.
    using BackupExecutorBuilder = std::function<QSharedPointer<CCommandExecutor>(
        bool automode, bool backupFlag, const QString &fileName, CVEKMetadataInterface *metadata, bool lastFlag)>;

    // Pointers are not owned and outlive the executor; the held executors and
    // the security utility are shared with the chain that built them.
    CInstallCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata, CNYRAdapter *nyrAdapter,
                            CNYRInterface *nyrInterface, const QSharedPointer<CCommandExecutor> &stageExecutor,
                            const QSharedPointer<CCommandExecutor> &rebootExecutor,
                            const QSharedPointer<CCommandExecutor> &registerExecutor,
                            const QSharedPointer<CCommandExecutor> &verifyExecutor,
                            const QSharedPointer<CSecurityUtility> &securityUtility, bool rebootAfterDeploy,
                            bool offlineEnvironment, BackupExecutorBuilder buildBackupExecutor);
    ~CInstallCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    int stageIfNeeded(const QString &requestStatus, const QStringList &currentIds);
    int checkSelfUpdate(const QString &stagingDirectory);
    int startSelfUpdate(const QString &stagingDirectory);
    bool checkDirectDeploy(CKIVRUKAdapter &adapter);
    int checkRukVersion(int versionResult);
    void removeBaselineDatabase(const QString &stagingDirectory, CKIVRUKAdapter &adapter);
    // `useStagedScript` true only once this run proved the staged engine
    // files; else the log script beside the agent gathers.
    void saveLogsAfterDeploy(CVEKMetadataInterface *metadata, bool newEngine, bool useStagedScript = false);
    // The engine ran longer than its time-out: InstallFailed on `executor`.
    static int failOnRukTimeout(CCommandExecutor *executor, bool newEngine);

    // ---- completion (installcommandexecutor_completion.cpp) ----
    int runRukInstall(CKIVRUKAdapter &adapter);
    static int finishDeployment(CCommandExecutor *executor, CVEKMetadataInterface *metadata, CNYRAdapter *nyrAdapter,
                                CNYRInterface *nyrInterface, bool offlineEnvironment, bool automode,
                                bool rebootAfterDeploy, const QSharedPointer<CCommandExecutor> &registerExecutor,
                                const QSharedPointer<CCommandExecutor> &rebootExecutor,
                                const QSharedPointer<CCommandExecutor> &verifyExecutor,
                                int engineRun = EngineRunSuccess);
    // The outcome of the install: the report's, unless it reads success
    // while a component failed (7), the report says the installer failed
    // (5), or the engine's own run failed (its code).
    static int outcomeOfRun(int reported, int engineRun, const QStringList &failedComponents,
                            bool installerSucceeded = true);
    static int setDeploymentFailed(CCommandExecutor *executor, bool newEngine, int code,
                                   const QStringList &failedComponents);
    static int updateDeployResults(const QString &stagingDirectory, bool offlineEnvironment,
                                   CVEKMetadataInterface *metadata, QString &statusText,
                                   QStringList &failedComponents, bool *installerSucceeded = nullptr);
    static int updateActivationResults(const QString &stagingDirectory, CVEKMetadataInterface *metadata,
                                       QString &statusText);
    static void writeDeployResultsFile(CVEKMetadataInterface *metadata, QString &statusText);
    static void configureAutoVerify(CVEKMetadataInterface *metadata, QString &statusText,
                                    const QSharedPointer<CCommandExecutor> &registerExecutor,
                                    CNYRInterface *nyrInterface);
    static void waitForInventoryRead(CNYRInterface *nyrInterface);
    static void saveLastBootUptime(CVEKMetadataInterface *metadata);
    // "/opt/vek/tmp/logs/vek_deploy_results.txt" under the log directory.
    static QString deployResultsPath();

    // The chain's members, for the factory's tests.
    const QSharedPointer<CCommandExecutor> &stageExecutor() const { return m_stageexecutor; }
    const QSharedPointer<CCommandExecutor> &rebootExecutor() const { return m_rebootexecutor; }
    const QSharedPointer<CCommandExecutor> &registerExecutor() const { return m_registerexecutor; }
    const QSharedPointer<CCommandExecutor> &verifyExecutor() const { return m_verifyexecutor; }
    const QSharedPointer<CSecurityUtility> &securityUtility() const { return m_securityutility; }
    bool rebootAfterDeploy() const { return m_rebootafterdeploy; }
    bool offlineEnvironment() const { return m_offlineenvironment; }

private:
    // Steps 10 to 16 of the road: the engine's part.
    int deployWithEngine(const QString &stagingDirectory, bool &newEngine, bool &useStagedScript);

    CVEKMetadataInterface *m_metadata;
    CNYRAdapter *m_nyradapter;
    CNYRInterface *m_nyrinterface;
    QSharedPointer<CCommandExecutor> m_stageexecutor;
    QSharedPointer<CCommandExecutor> m_rebootexecutor;
    QSharedPointer<CCommandExecutor> m_registerexecutor;
    QSharedPointer<CCommandExecutor> m_verifyexecutor;
    QSharedPointer<CSecurityUtility> m_securityutility;
    bool m_rebootafterdeploy;
    bool m_offlineenvironment;
    BackupExecutorBuilder m_buildbackupexecutor;
};
