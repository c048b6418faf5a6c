#pragma once
// The security utility: proves the update engine's files, the component
// packages and the maker's GPG keys before the agent trusts them. Every
// result is 0 for "passed" and 1 for "failed". Executors hold one object
// through a shared pointer to this interface.
#include <QString>

class CSecurityUtility
{
public:
    virtual ~CSecurityUtility();
    // Every component package (QCEXE, unsigned, and RPM) in the staging directory.
    virtual int verifyComponents(const QString &stagingDirectory) = 0;
    // rpm's signature check of one package.
    virtual int checkRpmSignature(const QString &packagePath) = 0;
    // The engine's own files in the staging directory.
    virtual int verifyEngineFiles(const QString &stagingDirectory) = 0;
    // The maker's four keys into the RPM database.
    virtual int importKnownKeys() = 0;
    // Whether one of the maker's four keys signed the package.
    virtual int checkKnownSignerKey(const QString &packagePath) = 0;
    // Both checks above on one and the same reading of the package, which
    // must still be what lies at `packagePath` afterwards (the self-update).
    virtual int checkMakerSignedPackage(const QString &packagePath);
    // The key files and archives of a folder (the import-keys command); a
    // utility that cannot import keys fails (1).
    virtual int importPublicKeys(const QString &keyDirectory);
};
