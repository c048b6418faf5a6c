// AES-CBC through the run-time loaded libcrypto, hex and Base64 texts, the
// in-memory scrambler and the instance locks.
//
// Both AES forms use a zero IV and no authentication: they keep the update
// engine's input file and the stored credentials unreadable at a glance, they
// do not protect them against tampering. Nothing here logs key bytes, pass
// phrases or plain texts.
#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "cglobal.h"
#include "logger.h"
#include "opensslloader.h"

namespace {

// Indexed by a value from 0 to 15, so the hex output is lower case; reading accepts both cases.
const char kHexDigits[] = "0123456789abcdef";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Scrambler check value: value = value * multiplier + byte, modulo 2^32.
const quint32 kCheckSeed = 0x2545F491u;
// Both constants are part of the scrambled format: a text scrambled with other values fails the
// comparison in unscrambleText.
const quint32 kCheckMultiplier = 0x01000193u;

// Storage for a cipher context when the library offers no constructor; large
// and aligned enough for every library generation that lacks EVP_CIPHER_CTX_new.
const size_t kOwnContextSize = 1024;

// Clears memory just before it is freed or goes out of scope. The writes go through a volatile
// pointer because the compiler may drop plain stores to memory that nothing reads again. A null
// pointer or a zero size is accepted.
void wipe(void *p, size_t n)
{
    if (!p || n == 0)
        return;
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

// A cipher context for one operation, released on every path.
class CipherContext
{
public:
    CipherContext()
    {
        // If neither way yields a context, m_ctx stays null and get() passes that on; initCipher
        // then answers false, so users of this class need no check of their own.
        if (g_openSsl.EVP_CIPHER_CTX_new) {
            m_ctx = g_openSsl.EVP_CIPHER_CTX_new();
        } else {
            // aligned_alloc wants a size that is a multiple of the alignment; 1024 is 16 times 64.
            // Keep that relation if either number changes.
            m_storage = std::aligned_alloc(64, kOwnContextSize);
            if (m_storage) {
                // The destructor may run the library's cleanup on this memory even when initCipher
                // gave up before initialising it, so it must not hold random pointers.
                std::memset(m_storage, 0, kOwnContextSize);
                m_ctx = static_cast<EVP_CIPHER_CTX *>(m_storage);
            }
        }
    }
    ~CipherContext()
    {
        // m_storage tells which way the context was made. With own storage m_ctx points to the
        // same memory, so only one of the two branches may release it. Cleanup comes before the
        // wipe because it needs the pointers kept inside the context to free what the library
        // attached to it.
        if (m_storage) {
            if (g_openSsl.EVP_CIPHER_CTX_cleanup)
                g_openSsl.EVP_CIPHER_CTX_cleanup(m_ctx);
            wipe(m_storage, kOwnContextSize);
            std::free(m_storage);
        } else if (m_ctx && g_openSsl.EVP_CIPHER_CTX_free) {
            g_openSsl.EVP_CIPHER_CTX_free(m_ctx);
        }
    }
    // A copy would release the same context a second time.
    CipherContext(const CipherContext &) = delete;
    CipherContext &operator=(const CipherContext &) = delete;
    EVP_CIPHER_CTX *get() const { return m_ctx; }

private:
    // Points into m_storage when that is set, otherwise to a context that the library allocated.
    EVP_CIPHER_CTX *m_ctx = nullptr;
    void *m_storage = nullptr;
};

// Common body of the four init functions. Each library function is a pointer filled in at run time
// and may be null, so each is tested before its call. True means that the context holds the
// cipher, the direction, the key and the IV, and is ready for aesEncryptBlocks or
// aesDecryptBlocks.
bool initCipher(const unsigned char *key, EVP_CIPHER_CTX *ctx, bool encrypt, bool aes256)
{
    if (!g_openSsl.EVP_CIPHER_CTX_init) {
        VEK_LOG(LOG_ERROR, QStringLiteral("OpenSSL EVP_CIPHER_CTX_init call failed"));
        return false;
    }
    if (!key || !ctx)
        return false;
    g_openSsl.EVP_CIPHER_CTX_init(ctx);

    // Both directions have the same signature, so one call at the end serves either.
    auto start = encrypt ? g_openSsl.EVP_EncryptInit_ex : g_openSsl.EVP_DecryptInit_ex;
    if (!start) {
        VEK_LOG(LOG_ERROR, encrypt ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                                   : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
        return false;
    }
    auto cipher = aes256 ? g_openSsl.EVP_aes_256_cbc : g_openSsl.EVP_aes_128_cbc;
    if (!cipher) {
        VEK_LOG(LOG_ERROR, aes256 ? QStringLiteral("OpenSSL EVP_aes_256_cbc call failed")
                                  : QStringLiteral("OpenSSL EVP_aes_128_cbc call failed"));
        return false;
    }
    // One AES block long for both key sizes. The library copies it into the context, so the array
    // need not outlive the call.
    const unsigned char iv[16] = {0};
    return start(ctx, cipher(), nullptr, key, iv) == 1;
}

// The block operations take a context and a length the library's int counts
// hold with room for a block more.
bool blockArgumentsValid(const EVP_CIPHER_CTX *context, const unsigned char *in, const int *length)
{
    // An empty input may come with a null pointer. The margin of 64 keeps the output counts within
    // int: aesDecryptBlocks feeds 32 bytes more than the input and reserves 48 more.
    return context && length && *length >= 0 && *length <= INT_MAX - 64 && (in || *length == 0);
}

// Key bytes from the first 2*n characters of a hex key text; false when the
// text is shorter.
bool keyFromText(const char *keyText, unsigned char *key, size_t n)
{
    // strnlen looks at no more than 2*n characters, so a longer text is accepted and its rest
    // ignored. For n = 16 the text needs 32 characters, for n = 32 it needs 64.
    if (!keyText || ::strnlen(keyText, 2 * n) < 2 * n)
        return false;
    // Two characters make one byte, high half first: "3f" gives 3 * 16 + 15 = 63.
    for (size_t i = 0; i < n; ++i)
        key[i] = static_cast<unsigned char>((CGlobal::hexDigitValue(keyText[2 * i]) << 4)
                                            | CGlobal::hexDigitValue(keyText[2 * i + 1]));
    return true;
}

// Builds a plaintext layout, encrypts it, and wipes the plaintext and key.
bool encryptLayout(unsigned char *plain, size_t total, const char *keyText, bool aes256, unsigned char **out,
                   size_t *length)
{
    // Takes over `plain`, which must come from new[]: it is freed here whether or not the
    // encryption works, so callers must not touch it afterwards. `out` and `length` are written
    // only on success, which is why the callers clear them first. `total` must be a multiple of
    // 16, or aesEncryptBlocks refuses the result.
    const size_t keyLen = aes256 ? 32 : 16;
    unsigned char key[32];
    bool ok = false;
    if (total <= size_t(INT_MAX) - 64 && keyFromText(keyText, key, keyLen)) {
        CipherContext ctx;
        bool ready = aes256 ? CGlobal::initAes256Encrypt(key, ctx.get()) : CGlobal::initAes128Encrypt(key, ctx.get());
        if (ready) {
            int len = static_cast<int>(total);
            unsigned char *cipher = CGlobal::aesEncryptBlocks(ctx.get(), plain, &len);
            if (cipher) {
                *out = cipher;
                *length = static_cast<size_t>(len);
                ok = true;
            }
        }
    }
    // Reached on success and on each failure above, since none of them returns early.
    wipe(key, sizeof key);
    wipe(plain, total);
    delete[] plain;
    return ok;
}

// The multiplication wraps in 32 bits by design, and the order of the bytes counts. No data at all
// gives the seed itself.
quint32 checkValue(const unsigned char *data, size_t n)
{
    quint32 v = kCheckSeed;
    for (size_t i = 0; i < n; ++i)
        v = v * kCheckMultiplier + data[i];
    return v;
}

// XOR mask of the scrambled block: walking back from the byte before the key,
// the i-th byte takes key byte (i mod 4).
void maskBlock(unsigned char *block, size_t keyOffset)
{
    // The four key bytes lie right behind the masked part and are not changed themselves. XOR
    // undoes itself, so the same call masks and unmasks. With keyOffset 6, block[5] takes key[0],
    // block[4] key[1], block[3] key[2], block[2] key[3], block[1] key[0] again and block[0]
    // key[1].
    const unsigned char *key = block + keyOffset;
    for (size_t i = 0; i < keyOffset; ++i)
        block[keyOffset - 1 - i] ^= key[i % 4];
}

// Validates a Base64 text and collects its alphabet characters; answers the
// decoded length, or -1 when the text is no Base64.
long long scanBase64(const char *text, size_t length, QByteArray *digits)
{
    // Line feeds, CR LF pairs and blanks at a line end are skipped and do not count. What remains
    // must be alphabet characters followed by at most two '='.
    int pads = 0;
    size_t dataChars = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\n')
            continue;
        // A CR is accepted only right before a line feed, which the next turn of the loop then
        // skips.
        if (c == '\r') {
            if (i + 1 < length && text[i + 1] == '\n')
                continue;
            return -1;
        }
        if (c == ' ') {
            // Only trailing blanks of a line or of the text are tolerated.
            size_t j = i;
            while (j < length && text[j] == ' ')
                ++j;
            if (j == length || text[j] == '\n' || (text[j] == '\r' && j + 1 < length && text[j + 1] == '\n')) {
                // The loop's own ++i moves on to j, so the line break after the blanks still gets
                // its check.
                i = j - 1;
                continue;
            }
            return -1;
        }
        // Once a '=' has been seen, a further alphabet character makes the text invalid; line
        // breaks and trailing blanks may still follow.
        if (c == '=') {
            if (++pads > 2)
                return -1;
            continue;
        }
        if (CGlobal::base64DigitValue(c) < 0 || pads > 0)
            return -1;
        ++dataChars;
        if (digits)
            digits->append(c);
    }
    // Together with the limit of two pads this leaves 4, 3 or 2 characters in the last group, so a
    // single character, which holds too few bits for a byte, cannot occur there.
    if ((dataChars + pads) % 4 != 0)
        return -1;
    // Each group of four stands for three bytes, less one for each pad: "QUI=" has 3 characters
    // and 1 pad, so 4 / 4 * 3 - 1 = 2. An empty text gives 0.
    return static_cast<long long>((dataChars + pads) / 4 * 3) - pads;
}

// Decodes alphabet characters (no padding) into `out`, which has room.
void decodeDigits(const QByteArray &digits, unsigned char *out)
{
    // Only the lowest `bits` bits of acc are still to be written; older ones shift out at the top.
    // For "QUI" (16, 20, 8): after 'U' acc is 1044 with 12 bits, and 1044 >> 4 = 65 is written;
    // after 'I' 10 bits are waiting, and the next byte is 66. The 2 bits left over are dropped.
    quint32 acc = 0;
    int bits = 0;
    size_t o = 0;
    for (char c : digits) {
        acc = (acc << 6) | static_cast<quint32>(CGlobal::base64DigitValue(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<unsigned char>((acc >> bits) & 0xff);
        }
    }
}

// Index 0 is the service lock and index 1 the on-demand lock; -1 means that lockFileForConcurrency
// has not taken it.
int g_lockFds[2] = {-1, -1};

// The on-demand lock: the command's shared hold, and whether this process
// holds it whole for a recovery (on that descriptor, or on g_recoveryFd).
int g_onDemandFd = -1;
// Used only when a recovery starts without the shared hold. While g_recovering is true and this is
// -1, the whole-file lock sits on g_onDemandFd instead.
int g_recoveryFd = -1;
bool g_recovering = false;

// One open-file-description lock request on the whole file; false with
// errno when it is refused.
bool setDescriptionLock(int fd, short type)
{
    struct flock fl;
    // The zeros matter: l_start and l_len of 0 cover the file to its end however far it grows, and
    // a description lock requires l_pid to be 0.
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int rc;
    // F_OFD_SETLK does not wait for another holder. Only an interrupted call is repeated; a
    // refusal comes back at once, and holdOnDemandLock reads errno to tell it from other errors.
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace

// ---- AES ----

bool CGlobal::initAes128Encrypt(const unsigned char *key, EVP_CIPHER_CTX *context)
{
    // The key carries no length: the library reads 16 bytes here and in initAes128Decrypt, 32 in
    // the two AES-256 forms.
    return initCipher(key, context, true, false);
}

bool CGlobal::initAes128Decrypt(const unsigned char *key, EVP_CIPHER_CTX *context)
{
    return initCipher(key, context, false, false);
}

bool CGlobal::initAes256Encrypt(const unsigned char *key, EVP_CIPHER_CTX *context)
{
    return initCipher(key, context, true, true);
}

bool CGlobal::initAes256Decrypt(const unsigned char *key, EVP_CIPHER_CTX *context)
{
    return initCipher(key, context, false, true);
}

// Encrypts whole blocks with a context that one of the encrypt init functions prepared. The result
// is a new buffer of the same length, which the caller frees with delete[]. On failure it answers
// null and leaves *length as it was.
unsigned char *CGlobal::aesEncryptBlocks(EVP_CIPHER_CTX *context, const unsigned char *in, int *length)
{
    if (!blockArgumentsValid(context, in, length))
        return nullptr;
    const int inLen = *length;
    if (!g_openSsl.EVP_EncryptInit_ex) {
        VEK_LOG(LOG_ERROR, QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed"));
        return nullptr;
    }
    if (!g_openSsl.EVP_EncryptUpdate) {
        VEK_LOG(LOG_ERROR, QStringLiteral("OpenSSL EVP_EncryptUpdate call failed"));
        return nullptr;
    }
    // Room for one block more than the input, as the library may ask for it.
    unsigned char *out = new (std::nothrow) unsigned char[size_t(inLen) + 16];
    if (!out)
        return nullptr;
    int outLen = 0;
    // The init call with nothing but nulls keeps the cipher and key and goes back to the starting
    // IV, so a context can serve for several buffers. There is no final step and so no padding
    // block from the library; an input that is not a multiple of 16 leaves bytes behind in the
    // context, and the comparison of lengths turns that into a failure.
    if (g_openSsl.EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nullptr) != 1
        || g_openSsl.EVP_EncryptUpdate(context, out, &outLen, in, inLen) != 1 || outLen != inLen) {
        delete[] out;
        return nullptr;
    }
    *length = outLen;
    return out;
}

unsigned char *CGlobal::aesDecryptBlocks(EVP_CIPHER_CTX *context, const unsigned char *in, int *length)
{
    if (!blockArgumentsValid(context, in, length))
        return nullptr;
    // *length is overwritten only at the very end, so a failure leaves the caller's value alone.
    const int inLen = *length;
    if (!g_openSsl.EVP_DecryptInit_ex) {
        VEK_LOG(LOG_ERROR, QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
        return nullptr;
    }
    if (!g_openSsl.EVP_DecryptUpdate) {
        VEK_LOG(LOG_ERROR, QStringLiteral("OpenSSL EVP_DecryptUpdate call failed"));
        return nullptr;
    }
    // Without a final step the library may hold the last block back (it keeps
    // it for padding removal); a trailing unit of zero blocks pushes every block
    // of the real ciphertext out, and its own output is dropped.
    static const unsigned char kTail[32] = {0};
    // Room for the input, the tail and one block more that the library may ask for.
    unsigned char *out = new (std::nothrow) unsigned char[size_t(inLen) + sizeof kTail + 16];
    if (!out)
        return nullptr;
    int first = 0;
    int second = 0;
    bool ok = g_openSsl.EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nullptr) == 1
              && g_openSsl.EVP_DecryptUpdate(context, out, &first, in, inLen) == 1
              && g_openSsl.EVP_DecryptUpdate(context, out + first, &second, kTail, int(sizeof kTail)) == 1
              && first + second >= inLen;
    if (!ok) {
        // A failure halfway may already have put plaintext here, so the whole buffer is cleared,
        // not just the counted part.
        wipe(out, size_t(inLen) + sizeof kTail + 16);
        delete[] out;
        return nullptr;
    }
    // For 48 input bytes the two updates deliver 64 bytes when the library holds a block back and
    // 80 when it does not, so 16 or 32 bytes behind the real plaintext are cleared.
    wipe(out + inLen, size_t(first + second - inLen));
    *length = inLen;
    return out;
}

bool CGlobal::aes128EncryptBuffer(const unsigned char *data, const char *keyText, unsigned char **out,
                                  size_t *length)
{
    if (!out || !length)
        return false;
    *out = nullptr;
    // *length is the data size on entry and the cipher size on return. It is saved and then
    // zeroed, so each failure from here on leaves a null buffer and a length of 0.
    const size_t n = *length;
    *length = 0;
    if (!data && n > 0)
        return false;
    if (n > size_t(INT_MAX) - 64)
        return false;
    // A leading block and trailing bytes of the pad value P (0 for whole blocks).
    const unsigned char pad = static_cast<unsigned char>(n % 16 ? 16 - n % 16 : 0);
    // 20 data bytes give pad 12 and a total of 16 + 32 = 48: sixteen bytes of 12, the data, then
    // twelve bytes of 12. 16 data bytes give pad 0 and a total of 32; empty data gives the leading
    // block alone.
    const size_t total = 16 + 16 * ((n + 15) / 16);
    unsigned char *plain = new (std::nothrow) unsigned char[total];
    if (!plain)
        return false;
    // Filling everything first sets the leading block and the tail in one go; the data then
    // overwrites the middle.
    std::memset(plain, pad, total);
    if (n)
        std::memcpy(plain + 16, data, n);
    return encryptLayout(plain, total, keyText, false, out, length);
}

bool CGlobal::aes256EncryptBuffer(const unsigned char *data, const char *keyText, unsigned char **out,
                                  size_t *length)
{
    if (!out || !length)
        return false;
    *out = nullptr;
    const size_t n = *length;
    *length = 0;
    // Unlike the AES-128 form, a null pointer is refused even for empty data.
    if (!data || n > size_t(INT_MAX) - 64)
        return false;
    // The data, then 1 to 32 zero bytes: the terminator that decryption reads up to.
    const size_t total = n + (32 - n % 32);
    // 5 data bytes give a total of 32, while 32 data bytes give 64: a full extra unit is added so
    // that at least one zero byte follows the data. aes256DecryptBuffer relies on the resulting
    // multiple of 32.
    unsigned char *plain = new (std::nothrow) unsigned char[total];
    if (!plain)
        return false;
    std::memset(plain, 0, total);
    std::memcpy(plain, data, n);
    return encryptLayout(plain, total, keyText, true, out, length);
}

bool CGlobal::aes256DecryptBuffer(const unsigned char *cipher, const char *keyText, unsigned char **out,
                                  size_t *length)
{
    if (!out || !length)
        return false;
    *out = nullptr;
    const size_t n = *length;
    *length = 0;
    // The encrypting side produces multiples of 32, so another length cannot be its output.
    if (!cipher || n % 32 != 0 || n > size_t(INT_MAX) - 64)
        return false;
    unsigned char key[32];
    bool ok = false;
    if (keyFromText(keyText, key, sizeof key)) {
        CipherContext ctx;
        if (initAes256Decrypt(key, ctx.get())) {
            int len = static_cast<int>(n);
            // The plaintext keeps the zero bytes that encryption added, and the length returned is
            // that of the ciphertext; cutting at the terminator is left to the caller, as
            // decryptFromHex does.
            unsigned char *plain = aesDecryptBlocks(ctx.get(), cipher, &len);
            if (plain) {
                *out = plain;
                *length = static_cast<size_t>(len);
                ok = true;
            }
        }
    }
    wipe(key, sizeof key);
    return ok;
}

bool CGlobal::encryptToHex(const QString &data, const QString &keyText, QString *out, bool dataIsHex)
{
    if (!out)
        return false;
    QByteArray bytes;
    if (dataIsHex) {
        const QByteArray hex = data.toLatin1();
        // hexToBytes takes the number of characters in n and leaves the number of bytes there.
        size_t n = size_t(hex.size());
        unsigned char *raw = hexToBytes(hex.constData(), &n);
        if (!raw) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Failure while hex decoding the data"));
            return false;
        }
        // The byte array makes its own copy, so the decoded buffer can be cleared and freed right
        // away.
        bytes = QByteArray(reinterpret_cast<const char *>(raw), int(n));
        wipe(raw, n);
        delete[] raw;
    } else {
        bytes = data.toUtf8();
    }
    // 64 hex characters are the 32 key bytes of AES-256; what follows them has no effect. A
    // shorter text makes keyFromText, and with it the encryption, fail.
    const QByteArray key = keyText.left(64).toLatin1();

    unsigned char *cipher = nullptr;
    size_t len = size_t(bytes.size());
    bool ok = aes256EncryptBuffer(reinterpret_cast<const unsigned char *>(bytes.constData()), key.constData(),
                                  &cipher, &len);
    // Done before the result is looked at, so that the plaintext copy is cleared on failure too.
    wipe(bytes.data(), size_t(bytes.size()));
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Encryption failed"));
        return false;
    }
    // len goes in as a byte count and comes back as a character count: a text of 5 bytes becomes
    // 32 cipher bytes and 64 characters.
    char *hex = bytesToHex(cipher, &len);
    delete[] cipher;
    if (!hex) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failure while hex encoding the data"));
        return false;
    }
    *out = QString::fromLatin1(hex, int(len));
    delete[] hex;
    return true;
}

bool CGlobal::decryptFromHex(const QString &hexData, const QString &keyText, QString *out, bool resultAsHex)
{
    if (!out)
        return false;
    const QByteArray hex = hexData.toLatin1();
    size_t n = size_t(hex.size());
    unsigned char *cipher = hexToBytes(hex.constData(), &n);
    if (!cipher) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failure while hex decoding the data"));
        return false;
    }
    const QByteArray key = keyText.left(64).toLatin1();
    unsigned char *plain = nullptr;
    // aes256DecryptBuffer changes its length argument, so it works on a copy of the byte count.
    size_t len = n;
    bool ok = aes256DecryptBuffer(cipher, key.constData(), &plain, &len);
    delete[] cipher;
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Decryption failed."));
        return false;
    }
    // As text the result ends at the first zero byte, so a NUL inside the original data cuts it
    // there. The hex form has no such end and returns the whole buffer, with the zero bytes added
    // by encryption.
    if (!resultAsHex) {
        size_t textLen = 0;
        while (textLen < len && plain[textLen] != 0)
            ++textLen;
        *out = QString::fromUtf8(reinterpret_cast<const char *>(plain), int(textLen));
        wipe(plain, len);
        delete[] plain;
        return true;
    }
    size_t hexLen = len;
    char *text = bytesToHex(plain, &hexLen);
    // The hex text is a separate buffer, so the plaintext can go before the outcome is checked;
    // hexLen then holds the text length for the second wipe.
    wipe(plain, len);
    delete[] plain;
    if (!text) {
        VEK_LOG(LOG_INFO, QStringLiteral("Encoding data failed"));
        return false;
    }
    *out = QString::fromLatin1(text, int(hexLen));
    wipe(text, hexLen);
    delete[] text;
    return true;
}

// Answers 0 for success and 1 for failure, the reverse of the bool functions above. The key text
// needs at least 32 characters, of which the first 32 are used. `out` is written only on success.
int CGlobal::encryptAes128ToHex(const QString &data, QString *out, const QString &keyText)
{
    if (keyText.isEmpty() || !out)
        return 1;
    QByteArray bytes = data.toLatin1(); // characters outside Latin-1 become '?'
    const QByteArray key = keyText.toLatin1();
    unsigned char *cipher = nullptr;
    size_t len = size_t(bytes.size());
    bool ok = aes128EncryptBuffer(reinterpret_cast<const unsigned char *>(bytes.constData()), key.constData(),
                                  &cipher, &len);
    wipe(bytes.data(), size_t(bytes.size()));
    if (!ok) {
        VEK_LOG(LOG_INFO, QStringLiteral("Data encryption failed"));
        return 1;
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Data encryption success return buffer size is %1").arg(qulonglong(len)));
    char *hex = bytesToHex(cipher, &len);
    delete[] cipher;
    if (!hex) {
        VEK_LOG(LOG_INFO, QStringLiteral("Memory allocation failed"));
        return 1;
    }
    *out = QString::fromLatin1(hex, int(len));
    delete[] hex;
    return 0;
}

// ---- hex ----

char *CGlobal::bytesToHex(const unsigned char *data, size_t *length)
{
    // The limit keeps the doubled length within int, because callers pass it to QString as an int.
    if (!length || (!data && *length > 0) || *length > size_t(INT_MAX) / 2)
        return nullptr;
    const size_t n = *length;
    char *out = new (std::nothrow) char[2 * n + 1];
    if (!out)
        return nullptr;
    // High half first: the byte 167 is 10 * 16 + 7 and becomes "a7".
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
    }
    // The terminator has its place in the buffer but is not counted in *length.
    out[2 * n] = '\0';
    *length = 2 * n;
    return out;
}

unsigned char *CGlobal::hexToBytes(const char *text, size_t *length)
{
    if (!length || (!text && *length > 0))
        return nullptr;
    const size_t n = *length / 2; // a trailing odd character is ignored
    // An empty text still gets a buffer of one byte, so null means failure only. The caller frees
    // it with delete[].
    unsigned char *out = new (std::nothrow) unsigned char[n ? n : 1];
    if (!out)
        return nullptr;
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>((hexDigitValue(text[2 * i]) << 4) | hexDigitValue(text[2 * i + 1]));
    *length = n;
    return out;
}

int CGlobal::hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Other characters count as 0 and are not reported, so a caller that must reject them has to
    // check the text itself.
    return 0;
}

char CGlobal::hexDigitChar(int value)
{
    // Only the low four bits count, which keeps the index inside the table: 18 gives '2'.
    return kHexDigits[value & 0x0f];
}

// ---- Base64 ----

int CGlobal::base64DigitValue(char c)
{
    // Gives the position in kBase64Alphabet, so the two must agree. '=' is not a digit and yields
    // -1, which is why scanBase64 deals with it beforehand.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int CGlobal::base64EncodeInto(const unsigned char *data, size_t length, char *out, size_t outSize, size_t *needed)
{
    // Four characters for each three bytes begun, plus the terminator: 4 bytes need 4 * 2 + 1 = 9.
    const size_t need = 4 * ((length + 2) / 3) + 1;
    // Set before the checks so that a call with a null `out` can ask for the size. The answers are
    // 0 for done, 1 for a missing or too small buffer, and -1 for invalid input.
    if (needed)
        *needed = need;
    if (!data && length > 0)
        return -1;
    if (!out || outSize < need)
        return 1;
    size_t o = 0;
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap around for lengths below 2.
    for (; i + 2 < length; i += 3) {
        const quint32 v = (quint32(data[i]) << 16) | (quint32(data[i + 1]) << 8) | data[i + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = kBase64Alphabet[(v >> 6) & 63];
        out[o++] = kBase64Alphabet[v & 63];
    }
    // One or two bytes are left. The byte 65 alone gives "QQ==", the bytes 65 and 66 give "QUI=".
    if (i < length) {
        const bool two = i + 1 < length;
        const quint32 v = (quint32(data[i]) << 16) | (two ? quint32(data[i + 1]) << 8 : 0);
        out[o++] = kBase64Alphabet[(v >> 18) & 63];
        out[o++] = kBase64Alphabet[(v >> 12) & 63];
        out[o++] = two ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return 0;
}

int CGlobal::base64DecodeInto(const char *text, size_t length, unsigned char *out, size_t outSize, size_t *needed)
{
    if (needed)
        *needed = 0;
    if (!text && length > 0)
        return -1;
    QByteArray digits;
    const long long n = scanBase64(text, length, &digits);
    if (n < 0)
        return -1;
    // Set once the text is known to be valid, even if the buffer then proves too small; for an
    // invalid text it stays 0. The decoded bytes get no terminator.
    if (needed)
        *needed = size_t(n);
    if ((!out && n > 0) || outSize < size_t(n))
        return 1;
    decodeDigits(digits, out);
    wipe(digits.data(), size_t(digits.size()));
    return 0;
}

char *CGlobal::base64Encode(const unsigned char *data, size_t length)
{
    if (!data || length == 0)
        return nullptr;
    size_t need = 0;
    // The first call only asks for the size and the second one fills the buffer. The result ends
    // in a NUL, and the caller frees it with delete[].
    base64EncodeInto(data, length, nullptr, 0, &need);
    char *out = new (std::nothrow) char[need];
    if (!out)
        return nullptr;
    base64EncodeInto(data, length, out, need, &need);
    return out;
}

unsigned char *CGlobal::base64Decode(const char *text, size_t length, size_t *outLength)
{
    size_t need = 0;
    // Only a negative answer means a bad text. The size query answers 1 for ordinary texts but 0
    // for one that decodes to nothing, so a test for 1 would refuse the empty case.
    if (base64DecodeInto(text, length, nullptr, 0, &need) < 0)
        return nullptr;
    unsigned char *out = new (std::nothrow) unsigned char[need ? need : 1];
    if (!out)
        return nullptr;
    if (base64DecodeInto(text, length, out, need, &need) != 0) {
        delete[] out;
        return nullptr;
    }
    // Written only on success; a caller that does not need the length passes null.
    if (outLength)
        *outLength = need;
    return out;
}

// ---- scrambler ----

int CGlobal::nonZeroRandom()
{
    // Callers use the low byte as a mask byte. A zero there would leave each character it is
    // applied to unchanged, so such values are drawn again.
    int r;
    do {
        r = std::rand();
    } while ((r & 0xff) == 0);
    return r;
}

char *CGlobal::scrambleText(const char *text)
{
    if (!text || !*text)
        return nullptr;
    const size_t n = std::strlen(text);
    // The block is the text, four bytes of check value with the lowest first, and four key bytes.
    // A text of 3 characters gives 11 bytes: check value at 3, key at 7.
    const size_t total = n + 8;
    unsigned char *block = new (std::nothrow) unsigned char[total];
    if (!block)
        return nullptr;
    std::memcpy(block, text, n);
    const quint32 check = checkValue(block, n);
    for (int i = 0; i < 4; ++i)
        block[n + size_t(i)] = static_cast<unsigned char>((check >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i)
        block[n + 4 + size_t(i)] = static_cast<unsigned char>(nonZeroRandom() & 0xff);
    // Comes after the check value is stored, so text and check value are both masked. The key
    // bytes stay readable, since unscrambleText needs them to undo the mask.
    maskBlock(block, n + 4);
    char *out = base64Encode(block, total);
    wipe(block, total);
    delete[] block;
    return out;
}

char *CGlobal::unscrambleText(const char *scrambled)
{
    if (!scrambled)
        return nullptr;
    size_t len = 0;
    unsigned char *block = base64Decode(scrambled, std::strlen(scrambled), &len);
    if (!block)
        return nullptr;
    char *out = nullptr;
    // Eight bytes are the check value and the key alone; anything shorter would make the offsets
    // below wrap around.
    if (len >= 8) {
        // Unmasking must come first: the check value was computed over the plain text and is
        // itself masked.
        maskBlock(block, len - 4);
        const size_t n = len - 8;
        const quint32 stored = quint32(block[n]) | quint32(block[n + 1]) << 8 | quint32(block[n + 2]) << 16
                               | quint32(block[n + 3]) << 24;
        // A text that was altered or not made by scrambleText normally fails here, and the caller
        // gets null, as it does for invalid Base64 or lack of memory.
        if (checkValue(block, n) == stored) {
            out = new (std::nothrow) char[n + 1];
            if (out) {
                std::memcpy(out, block, n);
                out[n] = '\0';
            }
        }
    }
    wipe(block, len);
    delete[] block;
    return out;
}

// ---- instance locks ----

int CGlobal::lockFileForConcurrency(int kind)
{
    VEK_LOG(LOG_INFO, QStringLiteral("In lockFileForConcurrency\n"));
    if (!s_appDir.exists()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to get temp path"));
        return 1;
    }
    // Any kind other than 1 means the service lock. The on-demand file is also used by the
    // description locks further down, and on Linux the two sorts of lock conflict even within one
    // process.
    const bool onDemand = kind == 1;
    const QString path = s_appDir.absoluteFilePath(onDemand ? QStringLiteral("ondemand.lock")
                                                            : QStringLiteral("service.lock"));
    VEK_LOG(LOG_INFO, QStringLiteral("lockFile = [%1]").arg(path));
    if (onDemand)
        VEK_LOG(LOG_INFO, QStringLiteral("Inside the Ondemand lock attempt"));

    // Record locks belong to the process and fall with the first close of any
    // descriptor of the file, so a lock already held is not opened again.
    int &held = g_lockFds[onDemand ? 1 : 0];
    if (held >= 0)
        return 0;

    // A link or a FIFO planted at the name is neither followed nor waited on.
    const int fd = openRegularFile(path, O_RDWR | O_CREAT, 0700);
    if (fd < 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to create %1 file").arg(path));
        return 1;
    }
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    // F_SETLK does not wait: if another process holds the lock, the answer is 1 at once.
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        VEK_LOG(LOG_ERROR, onDemand ? QStringLiteral("Could not lock ondemand lock file=%1").arg(path)
                                    : QStringLiteral("Could not lock service lock file=%1").arg(path));
        ::close(fd);
        return 1;
    }
    VEK_LOG(LOG_INFO, onDemand ? QStringLiteral("Locked the on demand file lock=%1").arg(path)
                               : QStringLiteral("Locked the service file lock=%1").arg(path));
    // The descriptor has to stay open, because closing it would give up the lock.
    held = fd;
    return 0;
}

int CGlobal::releaseLockFile(int kind)
{
    Q_UNUSED(kind);
    return 0;
}

namespace {

QString instanceLockPath(const char *name)
{
    return CGlobal::s_appDir.absoluteFilePath(QLatin1String(name));
}

// Whether a lock that the query `command` (F_GETLK, F_OFD_GETLK) sees keeps a
// write lock on the whole file from being taken.
bool wholeFileLockedElsewhere(int fd, int command)
{
    // The query asks whether a write lock would be granted. The kernel either describes a lock
    // that stands in the way or sets l_type to F_UNLCK. A write lock conflicts with shared holds
    // too, so both sorts are found. A failed query counts as not locked.
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, command, &fl) == 0 && fl.l_type != F_UNLCK;
}

} // namespace

bool CGlobal::holdOnDemandLock(int waitMs)
{
    // The hold is a shared one, so several commands can have it together. A recovery that this
    // process began on its own descriptor also blocks it, since description locks do not look at
    // the process.
    if (g_onDemandFd >= 0)
        return true;
    const int fd = openRegularFile(instanceLockPath("ondemand.lock"), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to open the on-demand lock file"));
        return false;
    }
    // A recovery holds it whole for a short while: poll, bounded.
    for (int waited = 0; !setDescriptionLock(fd, F_RDLCK); waited += 100) {
        // Only a refusal by another holder is worth waiting for; other errors end the loop at
        // once. With waitMs 250 the attempts come after 0, 100, 200 and 300 ms, and the last one
        // gives up; with 0 there is a single attempt.
        if ((errno != EAGAIN && errno != EACCES) || waited >= waitMs) {
            VEK_LOG(LOG_WARN, QStringLiteral("Could not take the on-demand lock; going on without it"));
            ::close(fd);
            return false;
        }
        ::usleep(100000);
    }
    g_onDemandFd = fd;
    return true;
}

bool CGlobal::beginRecoveryLock()
{
    if (g_recovering)
        return true;
    // The hold this process already has must be converted: a whole-file lock through a second
    // descriptor would be blocked by it. If the conversion is refused, the shared hold remains.
    if (g_onDemandFd >= 0) {
        // The conversion is refused while any other description holds it.
        g_recovering = setDescriptionLock(g_onDemandFd, F_WRLCK);
        return g_recovering;
    }
    const int fd = openRegularFile(instanceLockPath("ondemand.lock"), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (!setDescriptionLock(fd, F_WRLCK)) {
        ::close(fd);
        return false;
    }
    g_recoveryFd = fd;
    g_recovering = true;
    return true;
}

void CGlobal::endRecoveryLock()
{
    if (!g_recovering)
        return;
    g_recovering = false;
    // Closing the separate descriptor releases its lock. A converted hold goes back to shared
    // instead, so the command keeps the lock it had before the recovery.
    if (g_recoveryFd >= 0) {
        ::close(g_recoveryFd);
        g_recoveryFd = -1;
    } else if (g_onDemandFd >= 0) {
        setDescriptionLock(g_onDemandFd, F_RDLCK);
    }
}

bool CGlobal::isOnDemandLockHeld()
{
    // Held whole by this process, no command can hold it.
    if (g_recovering)
        return false;
    // Asked on this process's own hold, that hold is not reported.
    const int fd = g_onDemandFd >= 0 ? g_onDemandFd
                                     : openRegularFile(instanceLockPath("ondemand.lock"), O_RDONLY | O_CLOEXEC);
    // Read access is enough for a query. The file is not created here, and one that cannot be
    // opened counts as not held.
    const bool held = fd >= 0 && wholeFileLockedElsewhere(fd, F_OFD_GETLK);
    // Only a descriptor opened for this query is closed; closing g_onDemandFd would give up the
    // command's own hold.
    if (fd >= 0 && fd != g_onDemandFd)
        ::close(fd);
    return held;
}

bool CGlobal::isServiceLockHeld()
{
    // Opened without O_CREAT, so asking leaves no file behind, and a missing file means that the
    // lock is not held.
    const int fd = openRegularFile(instanceLockPath("service.lock"), O_RDONLY | O_CLOEXEC);
    // A record lock query: this process's own service lock is not reported.
    const bool held = fd >= 0 && wholeFileLockedElsewhere(fd, F_GETLK);
    if (fd >= 0)
        ::close(fd);
    return held;
}
