#pragma once
// CDeleteCertificateCommandExecutor: CLEARCERTIFICATE removes the stored
// client certificate of the controller log-in, unless a staging, an
// installation or an activation is under way.
#include "commands/commandexecutor.h"

class CNYRAdapter;

class CDeleteCertificateCommandExecutor : public CCommandExecutor
{
public:
    // No pointer is owned.
    CDeleteCertificateCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                      CNYRAdapter *adapter);
    ~CDeleteCertificateCommandExecutor() override;

    // 0 removed; 1 refused or not removed.
    int execute() override;
    bool isCommandAllowed() override;

private:
    CVEKMetadataInterface *m_metadataInterface;
    CNYRAdapter *m_adapter;
};
