// RSA/SHA-512 check of a detached signature file through the run-time loaded
// libcrypto.
#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <openssl/obj_mac.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cglobal.h"
#include "logger.h"
#include "opensslloader.h"

namespace {

// The signed part of a signature file starts at this marker (its zero included).
const char kMarker[] = "KIVIMAGE"; // sizeof includes the terminating zero
// Nine bytes: the eight letters plus the terminating zero. Searches must pass this length
// explicitly, because a plain C string search would leave the zero out.
const int kMarkerLen = int(sizeof kMarker);

// A signature covers at most this many bytes of the file it signs.
const qint64 kMaxSignedFileBytes = 33554432;

// Must not exceed kFileReadPiece, since both read loops share one buffer of that size.
const size_t kSigReadPiece = 1000;
const size_t kFileReadPiece = 16384;

// Releases what one check created, on every path.
struct VerifyResources
{
    RSA *rsa = nullptr;
    EVP_PKEY *pkey = nullptr;
    // Set once EVP_PKEY_assign succeeds. From then on freeing pkey also frees rsa, so a separate
    // RSA_free would be a double free.
    bool pkeyOwnsRsa = false;
    EVP_MD_CTX *md = nullptr;
    // -1 means not opened; 0 is a valid descriptor, which is why the destructor tests for >= 0.
    int sigFd = -1;
    int fileFd = -1;

    // The digest context goes before the key it may refer to. Each pointer is tested because a
    // check can stop at any step, and each library function because it is resolved at run time.
    ~VerifyResources()
    {
        if (md && g_openSsl.EVP_MD_CTX_free)
            g_openSsl.EVP_MD_CTX_free(md);
        if (pkey && g_openSsl.EVP_PKEY_free)
            g_openSsl.EVP_PKEY_free(pkey);
        if (rsa && !pkeyOwnsRsa && g_openSsl.RSA_free)
            g_openSsl.RSA_free(rsa);
        if (sigFd >= 0)
            ::close(sigFd);
        if (fileFd >= 0)
            ::close(fileFd);
    }
};

// Logs the message and returns false, so that a failing step can log and leave in one return
// statement.
bool fail(const QString &message)
{
    VEK_LOG(LOG_ERROR, message);
    return false;
}

// Retries when a signal interrupts the read. Otherwise it passes on the result of read: a count
// that may be below n, 0 at the end of the data, or a negative value on error.
ssize_t readSome(int fd, char *buf, size_t n)
{
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

// Base64 that skips every character outside the alphabet (line breaks, blanks, padding).
QByteArray lenientBase64(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() * 3 / 4 + 3);
    quint32 acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = CGlobal::base64DigitValue(c);
        if (v < 0)
            continue;
        // Fewer than 8 bits are pending before each digit, so the old bits shifted out at the top
        // of acc were already written. With the standard alphabet, "TW" gives 19 and 22: acc is 19
        // * 64 + 22 = 1238 with 12 bits, 4 stay pending, and 1238 >> 4 = 77 is the byte 'M'.
        acc = (acc << 6) | quint32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(char((acc >> bits) & 0xff));
        }
    }
    // Bits left over that do not fill a byte are dropped.
    return out;
}

// Decodes the text between the first "Signature: " and the last "Fingerprint Length", leaving out
// the one character before the latter. For "Signature: QUJD\nFingerprint Length", start is 11 and
// end is 16, so the 4 characters "QUJD" are decoded. Without the end label the text runs to the
// end of the header.
QByteArray extractSignature(const QByteArray &header)
{
    static const QByteArray startLabel("Signature: ");
    const int labelPos = header.indexOf(startLabel);
    if (labelPos < 0)
        return QByteArray();
    const int start = labelPos + startLabel.size();
    const int end = header.lastIndexOf("Fingerprint Length");
    // Stays empty when the end label comes before the signature text or leaves no room for it; the
    // result is then an empty signature.
    QByteArray text;
    if (end < 0)
        text = header.mid(start);
    else if (end - start - 1 > 0)
        text = header.mid(start, end - start - 1);
    return lenientBase64(text);
}

} // namespace

// The digest covers the signature file from the marker on, followed by the whole of fileToVerify.
// The signature itself comes from the header before the marker. True is returned only after the
// final library call reports a match; every other way out logs a message and returns false.
bool CGlobal::verifyHasSignature(const QString &fileToVerify, const QString &compSigPath,
                                 const QString &publicKeyPath, bool pubkeyForm)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Inside verifyHasSignature: filetobeverified=[%1], compSigpath=[%2]")
                          .arg(fileToVerify, compSigPath));
    const COpenSslEntryPoints &ssl = g_openSsl;
    VerifyResources res;

    if (!ssl.RSA_new)
        return fail(QStringLiteral("OpenSSL RSA_new function pointer is  NULL"));
    res.rsa = ssl.RSA_new();
    if (!res.rsa)
        return fail(QStringLiteral("Unable to initialize RSA structure"));

    FILE *keyFile = std::fopen(publicKeyPath.toLatin1().constData(), "re");
    if (!keyFile)
        return fail(QStringLiteral("Unable to find ARO.rsa public key file"));
    // The two readers expect different PEM layouts: a general public key structure that names its
    // algorithm, or the bare RSA key. The caller has to know which one the file holds.
    auto reader = pubkeyForm ? ssl.PEM_read_RSA_PUBKEY : ssl.PEM_read_RSAPublicKey;
    if (!reader) {
        // keyFile is not held by VerifyResources, so this early return has to close it.
        std::fclose(keyFile);
        return fail(pubkeyForm ? QStringLiteral("OpenSSL PEM_read_RSA_PUBKEY function pointer is  NULL")
                               : QStringLiteral("OpenSSL PEM_read_RSAPublicKey function pointer is  NULL"));
    }
    // On success the reader may replace the object; on failure some library
    // versions free it and clear the pointer.
    const bool keyRead = reader(keyFile, &res.rsa, nullptr, nullptr) != nullptr && res.rsa != nullptr;
    std::fclose(keyFile);

    if (!ssl.EVP_PKEY_new)
        return fail(QStringLiteral("OpenSSL EVP_PKEY_new function pointer is NULL"));
    if (!ssl.EVP_PKEY_assign)
        return fail(QStringLiteral("OpenSSL EVP_PKEY_assign function pointer is NULL"));
    res.pkey = ssl.EVP_PKEY_new();
    if (!res.pkey)
        return fail(QStringLiteral("Unable to initialize EVP_PKEY structure"));
    // A key object around an empty RSA object is never handed to the library.
    if (keyRead && ssl.EVP_PKEY_assign(res.pkey, NID_rsaEncryption, res.rsa) == 1)
        res.pkeyOwnsRsa = true;

    if (!ssl.EVP_MD_CTX_create)
        return fail(QStringLiteral("OpenSSL EVP_MD_CTX_create function pointer is NULL"));
    res.md = ssl.EVP_MD_CTX_create();
    if (!res.md)
        return fail(QStringLiteral("Unable to initialize EVP context"));

    if (!ssl.EVP_DigestVerifyInit && !ssl.EVP_DigestInit_ex)
        return fail(QStringLiteral("OpenSSL EVP_DigestVerifyInit function pointer is NULL"));
    if (!ssl.EVP_sha512)
        return fail(QStringLiteral("OpenSSL EVP_sha512 function pointer is NULL"));
    // A key that could not be read or assigned is reported only here, after the pointer checks,
    // with the same message as a failed digest start.
    if (!keyRead || !res.pkeyOwnsRsa)
        return fail(QStringLiteral("Verify init mdctx failed"));
    // EVP_DigestVerifyInit binds the key now. The plain digest start takes no key, so on that path
    // the key is first used in EVP_VerifyFinal.
    const int started = ssl.EVP_DigestVerifyInit
                            ? ssl.EVP_DigestVerifyInit(res.md, nullptr, ssl.EVP_sha512(), nullptr, res.pkey)
                            : ssl.EVP_DigestInit_ex(res.md, ssl.EVP_sha512(), nullptr);
    if (started != 1)
        return fail(QStringLiteral("Verify init mdctx failed"));

    res.sigFd = ::open(QFile::encodeName(compSigPath).constData(), O_RDONLY | O_CLOEXEC);
    if (res.sigFd < 0)
        return fail(QStringLiteral("Error opening the hash signature file at %1").arg(compSigPath));
    if (!ssl.EVP_DigestUpdate)
        return fail(QStringLiteral("OpenSSL EVP_DigestUpdate function pointer is NULL"));

    // The header is kept; everything from the marker on goes to the digest as
    // it is read, so a marker across a piece boundary is found like any other.
    QByteArray header;
    bool inSignedPart = false;
    char piece[kFileReadPiece];
    // The same bound as the file: a signature file without end (a device, a
    // pipe) is refused instead of being read until memory runs out.
    qint64 sigRead = 0;
    for (;;) {
        const ssize_t got = readSome(res.sigFd, piece, kSigReadPiece);
        if (got < 0)
            return fail(QStringLiteral("Error opening the hash signature file at %1").arg(compSigPath));
        if (got == 0)
            break;
        sigRead += got;
        // Counts the whole signature file, header included, and so also limits how far header can
        // grow.
        if (sigRead > kMaxSignedFileBytes)
            return fail(QStringLiteral("File %1 is longer than the %2 bytes a signature covers")
                            .arg(compSigPath)
                            .arg(kMaxSignedFileBytes));
        if (inSignedPart) {
            if (ssl.EVP_DigestUpdate(res.md, piece, size_t(got)) != 1)
                return fail(QStringLiteral("Failed to hash the data"));
            continue;
        }
        // Steps back 8 bytes so that a marker split between two pieces is found without searching
        // the whole header again. With 1000 bytes held, the search starts at 992; a marker at 995
        // has 5 bytes in the first piece and is complete once the next is appended. qMax covers a
        // header shorter than that.
        const int from = qMax(0, header.size() - (kMarkerLen - 1));
        header.append(piece, int(got));
        const int pos = header.indexOf(QByteArray(kMarker, kMarkerLen), from);
        if (pos >= 0) {
            // Hashes the marker and whatever followed it in this piece; later pieces go straight
            // to the digest.
            if (ssl.EVP_DigestUpdate(res.md, header.constData() + pos, size_t(header.size() - pos)) != 1)
                return fail(QStringLiteral("Failed to hash the data"));
            // Leaves only the unsigned header, so label texts inside the signed part cannot affect
            // extractSignature.
            header.truncate(pos);
            inSignedPart = true;
        }
    }

    // The file must be hashed after the signed part of the signature file, as the digest depends
    // on the order of the bytes.
    res.fileFd = ::open(QFile::encodeName(fileToVerify).constData(), O_RDONLY | O_CLOEXEC);
    if (res.fileFd < 0)
        return fail(QStringLiteral("Error in opening %1").arg(fileToVerify));
    // Bytes past the covered length would ride along unchecked: refuse such a file.
    struct stat st;
    // Refuses an oversized regular file before reading it. If fstat fails or the file is of
    // another kind, the running count in the loop applies the limit.
    if (::fstat(res.fileFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxSignedFileBytes)
        return fail(QStringLiteral("File %1 is longer than the %2 bytes a signature covers")
                        .arg(fileToVerify)
                        .arg(kMaxSignedFileBytes));
    qint64 fed = 0;
    for (;;) {
        const ssize_t got = readSome(res.fileFd, piece, kFileReadPiece);
        if (got < 0)
            return fail(QStringLiteral("Error in opening %1").arg(fileToVerify));
        if (got == 0)
            break;
        // Tested before the piece is hashed. Exactly 33554432 bytes pass; one more is refused.
        if (fed + got > kMaxSignedFileBytes)
            return fail(QStringLiteral("File %1 is longer than the %2 bytes a signature covers")
                            .arg(fileToVerify)
                            .arg(kMaxSignedFileBytes));
        if (ssl.EVP_DigestUpdate(res.md, piece, size_t(got)) != 1)
            return fail(QStringLiteral("Failed to hash the data"));
        fed += got;
    }

    const QByteArray signature = extractSignature(header);
    const unsigned char *sig = reinterpret_cast<const unsigned char *>(signature.constData());
    // EVP_DigestVerifyFinal needs a context started by EVP_DigestVerifyInit, so both pointers are
    // required for this branch.
    if (ssl.EVP_DigestVerifyInit && ssl.EVP_DigestVerifyFinal) {
        // Only 1 means a match. A mismatch gives 0 and errors may give negative values, so a plain
        // test for nonzero would accept errors.
        if (ssl.EVP_DigestVerifyFinal(res.md, sig, size_t(signature.size())) != 1)
            return fail(QStringLiteral("EVP_DigestVerifyFinal failure"));
    } else if (ssl.EVP_VerifyFinal) {
        if (ssl.EVP_VerifyFinal(res.md, sig, unsigned(signature.size()), res.pkey) != 1)
            return fail(QStringLiteral("EVP_VerifyFinal failure"));
    } else {
        return fail(QStringLiteral("OpenSSL EVP_DigestVerifyFinal function pointer is NULL"));
    }
    return true;
}
