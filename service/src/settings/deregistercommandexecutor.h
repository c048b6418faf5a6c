#pragma once
// CDeregisterCommandExecutor: DEREGISTER takes the agent out of service: it
// stops the service when it runs, deregisters it, and (for the verb itself)
// removes the agent's provider from the controller, drops the local records
// of its namespaces and, when the installer runs it, deletes the lock files.
// The set, verify and deploy chains hold one with the provider and lock-file
// steps off: only the service part runs there. It never refuses.
#include "application/kivtoolsservicemanager.h"
#include "commands/commandexecutor.h"

#include <QSharedPointer>

class CNYRAdapter;

class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    // Throws std::runtime_error "Uninitialized pointer of type
    // CKIVToolsServiceManagerSharedPtr" for an empty `serviceManager`. The
    // stop executor is held for the chain, not run. `deleteLockFiles` acts
    // only together with `removeProvider`. No pointer is owned.
    CDeregisterCommandExecutor(bool automode, bool silent, const CKIVToolsServiceManagerSharedPtr &serviceManager,
                               const QSharedPointer<CCommandExecutor> &stopExecutor, CNYRAdapter *adapter,
                               CVEKMetadataInterface *metadata, bool removeProvider, bool deleteLockFiles);
    ~CDeregisterCommandExecutor() override;

    // 0 on success; the failed stop's or deregistration's result otherwise
    // (a removed provider does not hide a service that is still running).
    int execute() override;
    bool isCommandAllowed() override;

    CKIVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    QSharedPointer<CCommandExecutor> stopExecutor() const { return m_stopExecutor; }
    CNYRAdapter *adapter() const { return m_adapter; }
    bool removesProvider() const { return m_removeProvider; }
    bool deletesLockFiles() const { return m_deleteLockFiles; }

    // The pause before the deregistration, without event processing.
    static const int DeregisterWaitMs = 60000;
    // The adapter's answer to a DELETE that the controller took with 204.
    static const int RemovedWithEmptyReply = 20;

private:
    int deregisterService();
    // The provider removal and the invalidation of the local records; the
    // removal's result (0 also when there was nothing to remove).
    int removeProviderRegistration();
    void removeLockFiles();

    CKIVToolsServiceManagerSharedPtr m_serviceManager;
    QSharedPointer<CCommandExecutor> m_stopExecutor;
    CNYRAdapter *m_adapter;
    CVEKMetadataInterface *m_metadataInterface;
    bool m_removeProvider;
    bool m_deleteLockFiles;
};
