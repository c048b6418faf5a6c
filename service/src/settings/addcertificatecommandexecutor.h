#pragma once
// CAddCertificateCommandExecutor: ADDCERTIFICATE lets the agent log in to the
// controller with a client certificate. It takes the certificate file from
// the command line, asks for the private key file and its password (typed
// without echo), tests a log-in with them and stores them only when it works.
// The key password is never logged or shown.
#include "commands/commandexecutor.h"

class CNYRAdapter;

class CAddCertificateCommandExecutor : public CCommandExecutor
{
public:
    // No pointer is owned.
    CAddCertificateCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                   const HIntentList &parameters);
    ~CAddCertificateCommandExecutor() override;

    // 15 refused by the gate; 1 a file missing, the log-in refused or the
    // store failed; 0 stored after a good log-in.
    int execute() override;
    // Generation 5 or later with firmware 2.10 or later; the version is read
    // without logging in.
    bool isCommandAllowed() override;
    // The log-in test and the store; 0 only when both worked. Its text goes
    // to the console whatever the output flags.
    int addCertificate();

    static const int RefusedResult = 15;

private:
    CNYRAdapter *m_adapter;
    HIntentList m_parameters;
    QString m_certificatePath;
    QString m_privateKeyPath;
    QString m_privateKeyPassword;
};
