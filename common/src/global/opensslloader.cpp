// Finding and opening libcrypto at run time and filling the entry-point table.
#include "opensslloader.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <algorithm>
#include <dlfcn.h>

#include "cglobal.h"
#include "logger.h"

COpenSslEntryPoints g_openSsl;

namespace {

#if defined(__x86_64__)
const char *const kMultiarchDir = "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
const char *const kMultiarchDir = "/usr/lib/aarch64-linux-gnu";
#elif defined(__i386__)
const char *const kMultiarchDir = "/usr/lib/i386-linux-gnu";
#else
const char *const kMultiarchDir = "/usr/lib";
#endif

QStringList g_searchDirs;

QString dlErrorText()
{
    const char *err = dlerror();
    return err ? QString::fromLocal8Bit(err) : QString();
}

// Looks a symbol up; on failure `error` receives the loader's text.
template <typename Fn>
bool lookUp(void *handle, const char *name, Fn &slot, QString *error)
{
    dlerror();
    void *sym = dlsym(handle, name);
    if (!sym) {
        *error = dlErrorText();
        slot = nullptr;
        return false;
    }
    slot = reinterpret_cast<Fn>(sym);
    return true;
}

struct RequiredSymbol
{
    const char *name;
    const char *message; // %1: the loader's error text
};

// Resolves every slot of the table from an open library. Answers false, having
// logged why, at the first requirement that the library cannot meet.
bool resolveEntryPoints(void *h, COpenSslEntryPoints &t)
{
    QString err;
    auto required = [&](const char *name, auto &slot, const char *message) {
        if (lookUp(h, name, slot, &err))
            return true;
        VEK_LOG(LOG_ERROR, QString::fromLatin1(message).arg(err));
        return false;
    };

    if (!required("AES_set_decrypt_key", t.AES_set_decrypt_key,
                  "Unable to find symbol AES_set_decrypt_key, error is : [%1]")
        || !required("AES_set_encrypt_key", t.AES_set_encrypt_key,
                     "Unable to find symbol AES_set_encrypt_key, error is [%1]")
        || !required("AES_cbc_encrypt", t.AES_cbc_encrypt, "Unable to find symbol AES_cbc_encrypt, error is [%1]")
        || !required("RSA_new", t.RSA_new, "Unable to find symbol RSA_new, error is [%1]")
        || !required("PEM_read_RSA_PUBKEY", t.PEM_read_RSA_PUBKEY,
                     "Unable to find symbol PEM_read_RSA_PUBKEY, error is [%1]")
        || !required("PEM_read_RSAPublicKey", t.PEM_read_RSAPublicKey,
                     "Unable to find symbol PEM_read_RSAPublicKey, error is [%1]")
        || !required("EVP_PKEY_new", t.EVP_PKEY_new, "Unable to find symbol EVP_PKEY_new, error is [%1]")
        || !required("EVP_PKEY_assign", t.EVP_PKEY_assign, "Unable to find symbol EVP_PKEY_assign, error is [%1]"))
        return false;

    // Digest context: the older name first, the newer one for the same slot.
    if (!lookUp(h, "EVP_MD_CTX_create", t.EVP_MD_CTX_create, &err)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find symbol EVP_MD_CTX_create, [%1]").arg(err));
        VEK_LOG(LOG_INFO, QStringLiteral("Look for EVP_MD_CTX_new"));
        if (!lookUp(h, "EVP_MD_CTX_new", t.EVP_MD_CTX_create, &err)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to find symbol EVP_MD_CTX_create, error is [%1]").arg(err));
            return false;
        }
    }

    if (!required("EVP_sha512", t.EVP_sha512, "Unable to find symbol EVP_sha512, error is [%1]")
        || !required("EVP_DigestUpdate", t.EVP_DigestUpdate, "Unable to find symbol EVP_DigestUpdate, error is [%1]"))
        return false;

    // Verification start: the newer one-call form, else a plain digest start.
    bool newerVerify = lookUp(h, "EVP_DigestVerifyInit", t.EVP_DigestVerifyInit, &err);
    if (!newerVerify) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find symbol EVP_DigestVerifyInit, [%1]").arg(err));
        VEK_LOG(LOG_INFO, QStringLiteral("Look for EVP_DigestInit_ex"));
        if (!lookUp(h, "EVP_DigestInit_ex", t.EVP_DigestInit_ex, &err)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to find symbol EVP_DigestInit_ex, error is [%1]").arg(err));
            return false;
        }
    }

    // Verification finish: the member of the pair that matches the start.
    const char *finalName = newerVerify ? "EVP_DigestVerifyFinal" : "EVP_VerifyFinal";
    bool haveFinal = newerVerify ? lookUp(h, finalName, t.EVP_DigestVerifyFinal, &err)
                                 : lookUp(h, finalName, t.EVP_VerifyFinal, &err);
    if (!haveFinal) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to find symbol %1, error is [%2]").arg(QLatin1String(finalName), err));
        return false;
    }

    // Cipher context preparation, and creation where the library makes
    // contexts itself.
    if (!lookUp(h, "EVP_CIPHER_CTX_init", t.EVP_CIPHER_CTX_init, &err)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, [%1]").arg(err));
        VEK_LOG(LOG_INFO, QStringLiteral("Look for EVP_CIPHER_CTX_reset"));
        bool haveReset = lookUp(h, "EVP_CIPHER_CTX_reset", t.EVP_CIPHER_CTX_init, &err);
        QString resetErr = err;
        if (!lookUp(h, "EVP_CIPHER_CTX_new", t.EVP_CIPHER_CTX_new, &err))
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new"));
        if (!haveReset) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Unable to find symbol EVP_CIPHER_CTX_init, error is [%1]").arg(resetErr));
            return false;
        }
    }

    if (!required("EVP_EncryptInit_ex", t.EVP_EncryptInit_ex, "Unable to find symbol EVP_EncryptInit_ex, error is [%1]")
        || !required("EVP_DecryptInit_ex", t.EVP_DecryptInit_ex,
                     "Unable to find symbol EVP_DecryptInit_ex, error is [%1]")
        || !required("EVP_aes_256_cbc", t.EVP_aes_256_cbc, "Unable to find symbol EVP_aes_256_cbc, error is [%1]")
        || !required("EVP_aes_128_cbc", t.EVP_aes_128_cbc, "Unable to find symbol EVP_aes_128_cbc, error is [%1]")
        || !required("EVP_EncryptUpdate", t.EVP_EncryptUpdate, "Unable to find symbol EVP_EncryptUpdate, error is [%1]")
        || !required("EVP_DecryptUpdate", t.EVP_DecryptUpdate,
                     "Unable to find symbol EVP_DecryptUpdate, error is [%1]"))
        return false;

    // Release functions, so that per-operation objects are not leaked.
    lookUp(h, "EVP_CIPHER_CTX_free", t.EVP_CIPHER_CTX_free, &err);
    lookUp(h, "EVP_CIPHER_CTX_cleanup", t.EVP_CIPHER_CTX_cleanup, &err);
    if (!lookUp(h, "EVP_MD_CTX_free", t.EVP_MD_CTX_free, &err))
        lookUp(h, "EVP_MD_CTX_destroy", t.EVP_MD_CTX_free, &err);
    lookUp(h, "EVP_PKEY_free", t.EVP_PKEY_free, &err);
    lookUp(h, "RSA_free", t.RSA_free, &err);
    return true;
}

} // namespace

QStringList defaultCryptoLibraryDirectories()
{
    return {QStringLiteral("//usr//lib64"), QStringLiteral("//lib64"), QString::fromLatin1(kMultiarchDir)};
}

void setCryptoLibraryDirectories(const QStringList &dirs)
{
    g_searchDirs = dirs;
}

QStringList cryptoLibraryDirectories()
{
    return g_searchDirs;
}

int CGlobal::findCryptoLibraries(QStringList &names)
{
    const QStringList dirs = g_searchDirs.isEmpty() ? defaultCryptoLibraryDirectories() : g_searchDirs;
    const QStringList patterns{QStringLiteral("libcrypto.so"), QStringLiteral("libcrypto.so.*")};

    // File name -> directory of its first sighting; a name seen again in a later
    // directory is the same candidate and is not tried twice.
    QStringList found;
    QHash<QString, QString> dirOf;
    for (const QString &dirPath : dirs) {
        QDir dir(dirPath);
        // No QDir::CaseSensitive: the patterns match regardless of case.
        // QDir::Files takes symbolic links to files but no broken ones.
        const QStringList entries = dir.entryList(patterns, QDir::Files, QDir::Unsorted);
        for (const QString &name : entries) {
            if (dirOf.contains(name))
                continue;
            dirOf.insert(name, QDir::cleanPath(dir.absolutePath()));
            found.append(name);
        }
    }
    if (found.isEmpty())
        return 1;

    std::sort(found.begin(), found.end()); // by character codes: .so.3 after .so.10
    QStringList paths;
    paths.reserve(found.size());
    for (const QString &name : found)
        paths.append(dirOf.value(name) + QLatin1Char('/') + name);
    names = paths;
    return 0;
}

int CGlobal::loadCryptoLibrary()
{
    if (g_openSsl.handle)
        return 0; // filled once for the life of the process

    QStringList candidates;
    if (findCryptoLibraries(candidates) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to locate libcrypto.so or libcrypto.so.* files on the system"));
        return 1;
    }

    for (int i = candidates.size() - 1; i >= 0; --i) {
        const QString &path = candidates.at(i);
        // Opened by its absolute path so the loader's search path cannot map a
        // different file of the same name.
        dlerror();
        void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed opening library %1, error is [%2]").arg(path, dlErrorText()));
            continue;
        }

        COpenSslEntryPoints table;
        if (resolveEntryPoints(handle, table)) {
            table.handle = handle;
            table.libraryPath = path;
            g_openSsl = table;
            VEK_LOG(LOG_INFO, QStringLiteral("OpenSSL library %1 on the system is going to be used").arg(path));
            return 0;
        }

        // Rejected: nothing of it may stay in the table.
        g_openSsl = COpenSslEntryPoints();
        dlerror();
        if (dlclose(handle) != 0)
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("dlclose call failed for library %1, error is : [%2]").arg(path, dlErrorText()));
    }
    return 1;
}
