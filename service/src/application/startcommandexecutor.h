#pragma once
// CStartCommandExecutor: START asks the platform to start the agent's service
// and tells whether it came up. With the controller available it acts only in
// the automatic modes and refuses while a staging or an installation is under
// way (unless forced); a service that runs already is left alone.
#include "application/kivtoolsservicemanager.h"
#include "commands/commandexecutor.h"

class CNYRAdapter;

class CStartCommandExecutor : public CCommandExecutor
{
public:
    // Throws std::runtime_error when `serviceManager` holds no object. None
    // of the pointers is owned; `force` lets the start through its
    // request-state gate.
    CStartCommandExecutor(bool automode, bool silent, const CKIVToolsServiceManagerSharedPtr &serviceManager,
                          CVEKMetadataInterface *metadata, CNYRAdapter *adapter, bool force);
    ~CStartCommandExecutor() override;

    // 0 when the service runs or its start was accepted, else 1.
    int execute() override;
    bool isCommandAllowed() override;

    CKIVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    CNYRAdapter *adapter() const { return m_adapter; }
    bool isForced() const { return m_force; }
    bool isControllerAvailable() const { return m_controllerAvailable; }

    // The one wait between the start request and the look at the result.
    static const int StartWaitMs = 20000;

private:
    CKIVToolsServiceManagerSharedPtr m_serviceManager;
    CNYRAdapter *m_adapter;
    CVEKMetadataInterface *m_metadataInterface;
    bool m_controllerAvailable = false;
    bool m_force;
};
