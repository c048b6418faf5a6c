/*
 * Keeps a session key and a pass phrase as text, makes either from random bytes, and encrypts and
 * decrypts texts under the session key. The pass phrase serves here only to wrap the session key
 * on an encrypted export and to unwrap it on an encrypted import. So a session key has to be
 * generated or imported before texts are processed, and both ends of a wrapped transfer need the
 * same pass phrase.
 */
#include "cryptointerfacelinux.h"

#include <QFile>

#include "global/cglobal.h"
#include "global/logger.h"

namespace {

const char *const kRandomDevice = "/dev/urandom";

// A wrapped 16- or 32-byte key unwraps to the key and 16 or 32 zero bytes; the
// last 16 of them must be zero.
bool hasZeroTail(const QString &hex)
{
    const int tail = 32; // hex digits of 16 bytes
    // A wrapped 16-byte key gives exactly 64 digits, of which indexes 32 to 63 are checked;
    // shorter text cannot hold both key and tail.
    if (hex.size() < 2 * tail)
        return false;
    for (int i = hex.size() - tail; i < hex.size(); ++i)
        if (hex.at(i) != QLatin1Char('0'))
            return false;
    return true;
}

// Overwrites a key text this object alone holds before it is released.
void wipeText(QString &text)
{
    // Filling a shared text would detach it first and blank only the new copy, so shared text is
    // just dropped.
    if (!text.isDetached() || text.isEmpty())
        text.clear();
    else
        text.fill(QChar(u'0'));
}

bool isKnownType(int type)
{
    return type == CCryptoInterface::SessionKey || type == CCryptoInterface::PassPhrase;
}

} // namespace

CCryptoInterfaceLinux::CCryptoInterfaceLinux() : m_keySize(32) {}

CCryptoInterfaceLinux::CCryptoInterfaceLinux(int keySize) : m_keySize(keySize) {}

CCryptoInterfaceLinux::~CCryptoInterfaceLinux()
{
    wipeText(m_passPhrase);
    wipeText(m_sessionKey);
}

int CCryptoInterfaceLinux::generateKey(int type)
{
    if (!isKnownType(type)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Key generation of an unknown type [%1] is requested").arg(type));
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to generate key"));
        return 1;
    }
    QFile device(QString::fromLatin1(kRandomDevice));
    if (!device.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open /dev/urandom to generate the key"));
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to generate key"));
        return 1;
    }
    // A negative size becomes 0, which gives an empty buffer and ends in the failure branch below.
    const int size = m_keySize > 0 ? m_keySize : 0;
    QByteArray bytes(size, '\0');
    qint64 got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on where the last one
    // stopped. End of data or an error leaves got short, which is caught after the loop.
    while (got < size) {
        const qint64 n = device.read(bytes.data() + got, size - got);
        if (n <= 0)
            break;
        got += n;
    }
    device.close();
    if (size == 0 || got < size) {
        bytes.fill('\0');
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read /dev/urandom"));
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to generate key"));
        return 1;
    }
    // Carries the byte count into bytesToHex and is used afterwards as the length of the hex text.
    size_t len = size_t(size);
    char *hex = CGlobal::bytesToHex(reinterpret_cast<const unsigned char *>(bytes.constData()), &len);
    bytes.fill('\0');
    if (!hex) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to generate key"));
        return 1;
    }
    const QString key = QString::fromLatin1(hex, int(len));
    for (size_t i = 0; i < len; ++i)
        hex[i] = 0;
    delete[] hex;
    if (type == SessionKey)
        m_sessionKey = key;
    else
        m_passPhrase = key;
    return 0;
}

int CCryptoInterfaceLinux::reserved()
{
    return 0;
}

int CCryptoInterfaceLinux::exportKey(int type, QString *out, bool encrypted)
{
    if (!isKnownType(type)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Export operation of an unknown type [%1] is requested").arg(type));
        return 1;
    }
    if (!out)
        return 1;
    // The encrypted flag matters only for the session key; the pass phrase is the wrapping key
    // itself and is given as stored.
    if (type == PassPhrase || !encrypted) {
        *out = type == PassPhrase ? m_passPhrase : m_sessionKey;
        return 0;
    }
    if (!CGlobal::encryptToHex(m_sessionKey, m_passPhrase, out, true)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to encrypt the session key"));
        return 1;
    }
    return 0;
}

int CCryptoInterfaceLinux::importKey(int type, const QString &value, bool encrypted)
{
    if (!isKnownType(type)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Import operation of an unknown type [%1] is requested").arg(type));
        return 1;
    }
    if (type == PassPhrase) {
        m_passPhrase = value;
        return 0;
    }
    if (!encrypted) {
        m_sessionKey = value;
        return 0;
    }
    // The wrapped form carries the key followed by as many zero bytes; CBC
    // decryption under a wrong pass phrase still "succeeds", but then the zero
    // tail comes out as noise, so the tail is what tells the two apart.
    QString key;
    if (!CGlobal::decryptFromHex(value, m_passPhrase, &key, true) || !hasZeroTail(key)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to decrypt the session key"));
        return 1;
    }
    // Reached only after the tail check, so a failed import leaves the previous session key in
    // place.
    m_sessionKey = key;
    return 0;
}

int CCryptoInterfaceLinux::encrypt(const QString &data, QString *out)
{
    if (!out)
        return 1;
    // This helper's answer is already 0 or 1 and is passed on as it is; the 32-byte one answers
    // true on success and has to be turned round.
    if (m_keySize == 16)
        return CGlobal::encryptAes128ToHex(data, out, m_sessionKey); // sets *out only on success
    if (m_keySize == 32)
        return CGlobal::encryptToHex(data, m_sessionKey, out, false) ? 0 : 1;
    VEK_LOG(LOG_ERROR, QStringLiteral("Key Size [%1] is not supported").arg(m_keySize));
    return 1;
}

int CCryptoInterfaceLinux::decrypt(const QString &data, QString *out)
{
    if (!out)
        return 1;
    return CGlobal::decryptFromHex(data, m_sessionKey, out, false) ? 0 : 1;
}
