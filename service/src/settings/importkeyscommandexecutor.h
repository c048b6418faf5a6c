#pragma once
// CImportKeysCommandExecutor: IMPORTKEYS imports the public GPG keys of a
// folder (dir=PATH) into the RPM key ring, so that later package checks can
// use them. Refused while an installation is under way.
#include "commands/commandexecutor.h"

#include <QSharedPointer>

class CNYRInterface;
class CSecurityUtility;

class CImportKeysCommandExecutor : public CCommandExecutor
{
public:
    // None of the pointers is owned but the security utility, which is shared.
    // The import asks nothing of the controller: `nyrInterface` is not kept.
    CImportKeysCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                               CNYRInterface *nyrInterface, const QSharedPointer<CSecurityUtility> &security,
                               const HIntentList &parameters);
    ~CImportKeysCommandExecutor() override;

    // The import's result, or 1 when refused.
    int execute() override;
    // The last record with a value names the folder; refused while
    // RequestStatus is Installing or when no record names one.
    bool isCommandAllowed() override;

    QString keyDirectory() const { return m_keyDirectory; }

private:
    CVEKMetadataInterface *m_metadataInterface;
    QSharedPointer<CSecurityUtility> m_security;
    HIntentList m_parameters;
    QString m_keyDirectory;
};
