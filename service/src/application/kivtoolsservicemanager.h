#pragma once
// CKIVToolsServiceManager: what the verbs need to know and ask of the agent's
// own system service. The factory builds one per executor chain and shares it
// among the chain's executors through CKIVToolsServiceManagerSharedPtr; it is
// deleted through this base when the last of them goes.
#include <QSharedPointer>
#include <QString>

class CKIVToolsServiceManager
{
public:
    // Service status codes of getServiceStatus (12 is never given).
    enum ServiceStatus {
        ServiceRunning = 9,
        ServiceStopped = 10,
        ServiceNotRegistered = 11,
        ServiceStartPending = 13,
        ServiceStopPending = 14,
    };

    CKIVToolsServiceManager() = default;
    CKIVToolsServiceManager(const CKIVToolsServiceManager &) = delete;
    CKIVToolsServiceManager &operator=(const CKIVToolsServiceManager &) = delete;

    virtual int getServiceStatus() = 0;
    // 0 when the request was sent, 1 when it could not be; neither waits for
    // the service nor looks at what became of the request.
    virtual int startService() = 0;
    virtual int stopService() = 0;
    virtual int installService(const QString &applicationPath) = 0;
    virtual int uninstallService() = 0;
    virtual ~CKIVToolsServiceManager();
    virtual bool isSystemdDistribution() = 0;
};

typedef QSharedPointer<CKIVToolsServiceManager> CKIVToolsServiceManagerSharedPtr;
