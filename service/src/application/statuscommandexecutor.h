#pragma once
// CStatusCommandExecutor: STATUS prints the status report on the console, or,
// with "serversettings", a short block about the management product's
// server settings whose result tells whether an offline update has work to
// do (0: something is pending, 1: nothing is). Every line goes straight to
// standard output; the display flags have no effect. It changes nothing.
#include "commands/commandexecutor.h"

class CStatusCommandExecutor : public CCommandExecutor
{
public:
    CStatusCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata, bool offline,
                           bool serverSettings);
    ~CStatusCommandExecutor() override;

    // The report: 0. The server-settings form by the controller's security
    // state ("Production" when it cannot be read): printTaskStatus's result,
    // else the high-security block and 0.
    int execute() override;
    // Allowed in every mode and state; never asked.
    bool isCommandAllowed() override;

    // The block in "Production": 0 when the deploy, storage or BIOS state is
    // "Pending", also when InstallState is missing (nothing printed); else 1.
    int printTaskStatus();
    // The block in the other security states: whether a mounted USB medium
    // holds an install set.
    void printHighSecurityTaskStatus();

    bool isOffline() const { return m_offline; }
    bool isServerSettings() const { return m_serverSettings; }

private:
    static void printStatusLine(const QString &label, const QString &value);

    CVEKMetadataInterface *m_statusMetadata; // the base's pointer
    bool m_offline;
    bool m_serverSettings;
};
