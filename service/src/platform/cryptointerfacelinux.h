#pragma once
// Crypto interface on Linux: random keys from /dev/urandom, AES through the
// run-time loaded libcrypto. 16-byte keys select the AES-128 text form that the
// update engine reads, 32-byte keys (the default) the AES-256 form the agent
// stores. Keys and texts never reach the log.
#include "cryptointerface.h"

class CCryptoInterfaceLinux : public CCryptoInterface
{
public:
    CCryptoInterfaceLinux();
    explicit CCryptoInterfaceLinux(int keySize);
    ~CCryptoInterfaceLinux() override;

    int generateKey(int type) override;
    int reserved() override;
    int exportKey(int type, QString *out, bool encrypted) override;
    int importKey(int type, const QString &value, bool encrypted) override;
    int encrypt(const QString &data, QString *out) override;
    int decrypt(const QString &data, QString *out) override;

private:
    QString m_passPhrase;
    QString m_sessionKey;
    int m_keySize;
};
