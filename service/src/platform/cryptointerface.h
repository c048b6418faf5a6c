#pragma once
// Key holder and text encryptor. The platform implementation is chosen at
// construction (CCryptoInterfaceLinux); objects are destroyed through this
// interface. Every operation answers 0 on success and 1 on failure.
#include <QString>

class CCryptoInterface
{
public:
    enum KeyType { SessionKey = 0, PassPhrase = 1 };

    virtual int generateKey(int type) = 0;
    virtual int reserved() = 0;
    virtual int exportKey(int type, QString *out, bool encrypted) = 0;
    virtual int importKey(int type, const QString &value, bool encrypted) = 0;
    virtual int encrypt(const QString &data, QString *out) = 0;
    virtual int decrypt(const QString &data, QString *out) = 0;
    virtual ~CCryptoInterface();
};
