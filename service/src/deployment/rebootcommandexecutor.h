#pragma once
// CRebootCommandExecutor: ACTIVATE, and the reboot step of the deploy chains
// and of the controller's reset-server items. It decides whether a reboot may
// be requested now, asks the operator when told to, moves the request to
// Activating, audits the request and asks the host for a reboot through
// esxcli with a 10-second delay. A failed request reports ActivateFailed with
// RebootError and looks at the host's maintenance mode.
#include "commands/commandexecutor.h"

class CRebootCommandExecutor : public CCommandExecutor
{
public:
    // `confirmBeforeReboot`: ask yes or no on the console first (never with
    // the quiet flag). `automaticRun`: the service started the run itself;
    // such runs write neither Activating nor ActivateFailed, and one asked
    // for by the OS administrator is let through by the reboot-allowed
    // answer alone. The metadata interface is not owned.
    CRebootCommandExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata, bool confirmBeforeReboot,
                           bool automaticRun);
    ~CRebootCommandExecutor() override;

    // 34 when the reboot was requested; 1 when the gate refused, a manual
    // reboot is asked for or the operator declined; 56 when the request
    // failed; a state write's non-zero answer otherwise.
    int execute() override;
    bool isCommandAllowed() override;
    // A reset-server item: the gate allows at once.
    void overrideForResetServerTask(bool enable) override;
    // The base's hook for the reboot-allowed answer; the same as
    // setRebootAllowed.
    void setVerifyAfterReboot(bool allowed) override;
    void setRebootAllowed(bool allowed);

    bool confirmsBeforeReboot() const { return m_confirmBeforeReboot; }
    bool isAutomaticRun() const { return m_automaticRun; }
    bool isRebootAllowed() const { return m_rebootAllowed; }
    bool isResetServerOverride() const { return m_resetServerOverride; }
    bool writesStates() const { return m_writeStates; }

    // The delay of every reboot request, in seconds.
    static const int RebootDelaySeconds = 10;
    // The longest an esxcli call may take.
    static const int EsxcliTimeLimitSeconds = 300;

private:
    bool rebootSystem(const QString &rebootMessage);
    bool runRebootCommand(const QString &rebootMessage, int delaySeconds);
    void reportMaintenanceMode(const QString &stagingDirectory);
    // The unchanged request state written with `code` (82, 83); refuses.
    bool refuseWith(const QString &requestStatus, int code);

    CVEKMetadataInterface *m_metadataInterface;
    bool m_confirmBeforeReboot;
    bool m_automaticRun;
    bool m_rebootAllowed = true;
    bool m_resetServerOverride = false;
    bool m_writeStates = true;
};
