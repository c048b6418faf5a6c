#pragma once
// CRegisterCommandExecutor: REGISTER, and the register step of the deploy,
// deploy-finish, scheduled-deploy, recover, set and import chains. It installs
// the agent as a system service when the mode (or the chain) asks for one,
// starts it through the chain's start executor, reports the outcome and makes
// sure the staging folder exists. It writes no request state.
#include "application/kivtoolsservicemanager.h"
#include "commands/commandexecutor.h"

#include <QSharedPointer>

class CRegisterCommandExecutor : public CCommandExecutor
{
public:
    // Throws std::runtime_error "Uninitialized pointer of type
    // CKIVToolsServiceManagerSharedPtr" for an empty `serviceManager`.
    // `applicationPath` goes to the service installation. With
    // `alwaysInstallService` the service path is taken whatever the mode;
    // with `skipServiceStart` the service is neither installed nor started
    // once it is registered, nor started after an installation.
    CRegisterCommandExecutor(bool automode, bool silent, const CKIVToolsServiceManagerSharedPtr &serviceManager,
                             const QSharedPointer<CCommandExecutor> &startExecutor, const QString &applicationPath,
                             CVEKMetadataInterface *metadata, bool alwaysInstallService, bool skipServiceStart);
    ~CRegisterCommandExecutor() override;

    // 0 when the service is registered (and started where asked);
    // GateRefused; else the failing installation's or start's result.
    int execute() override;
    bool isCommandAllowed() override;

    CKIVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    QSharedPointer<CCommandExecutor> startExecutor() const { return m_startExecutor; }
    QString applicationPath() const { return m_applicationPath; }
    bool isControllerAccessible() const { return m_controllerAccessible; }
    bool alwaysInstallsService() const { return m_alwaysInstallService; }
    bool skipsServiceStart() const { return m_skipServiceStart; }

    static const int GateRefused = 15;
    // The pause after an installation, events processed meanwhile.
    static const int InstallWaitMs = 5000;

private:
    int runServicePath();
    int runStart();
    void ensureStagingDirectory();

    CKIVToolsServiceManagerSharedPtr m_serviceManager;
    QSharedPointer<CCommandExecutor> m_startExecutor;
    QString m_applicationPath;
    CVEKMetadataInterface *m_metadataInterface;
    bool m_controllerAccessible = false;
    bool m_alwaysInstallService;
    bool m_skipServiceStart;
};
