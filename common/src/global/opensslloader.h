#pragma once
// The entry-point table of the run-time loaded libcrypto.
//
// The agent never links libcrypto: CGlobal::loadCryptoLibrary opens it at
// start-up and fills this table once. The AES and signature operations call the
// library only through these slots and test each slot they need before use.
// The OpenSSL headers are used for the opaque type names only.
#include <cstddef>
#include <cstdio>
#include <openssl/types.h>

#include <QString>
#include <QStringList>

struct COpenSslEntryPoints
{
    // Open library handle and the file it was opened from; null/empty while
    // no library is loaded.
    void *handle = nullptr;
    QString libraryPath;

    // Required although nothing calls them: a library without them is refused.
    int (*AES_set_decrypt_key)(const unsigned char *, int, void *) = nullptr;
    int (*AES_set_encrypt_key)(const unsigned char *, int, void *) = nullptr;
    void (*AES_cbc_encrypt)(const unsigned char *, unsigned char *, size_t, const void *, unsigned char *,
                            const int) = nullptr;

    // Public keys.
    RSA *(*RSA_new)() = nullptr;
    RSA *(*PEM_read_RSA_PUBKEY)(FILE *, RSA **, int (*)(char *, int, int, void *), void *) = nullptr;
    RSA *(*PEM_read_RSAPublicKey)(FILE *, RSA **, int (*)(char *, int, int, void *), void *) = nullptr;
    EVP_PKEY *(*EVP_PKEY_new)() = nullptr;
    int (*EVP_PKEY_assign)(EVP_PKEY *, int, void *) = nullptr;

    // Digests and verification. EVP_MD_CTX_create or EVP_MD_CTX_new fills one slot.
    EVP_MD_CTX *(*EVP_MD_CTX_create)() = nullptr;
    const EVP_MD *(*EVP_sha512)() = nullptr;
    int (*EVP_DigestUpdate)(EVP_MD_CTX *, const void *, size_t) = nullptr;
    int (*EVP_DigestVerifyInit)(EVP_MD_CTX *, EVP_PKEY_CTX **, const EVP_MD *, ENGINE *, EVP_PKEY *) = nullptr;
    int (*EVP_DigestInit_ex)(EVP_MD_CTX *, const EVP_MD *, ENGINE *) = nullptr;
    int (*EVP_DigestVerifyFinal)(EVP_MD_CTX *, const unsigned char *, size_t) = nullptr;
    int (*EVP_VerifyFinal)(EVP_MD_CTX *, const unsigned char *, unsigned int, EVP_PKEY *) = nullptr;

    // Ciphers. EVP_CIPHER_CTX_init or EVP_CIPHER_CTX_reset fills one slot; the
    // result of either is never examined. EVP_CIPHER_CTX_new is optional.
    void (*EVP_CIPHER_CTX_init)(EVP_CIPHER_CTX *) = nullptr;
    EVP_CIPHER_CTX *(*EVP_CIPHER_CTX_new)() = nullptr;
    int (*EVP_EncryptInit_ex)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *,
                              const unsigned char *) = nullptr;
    int (*EVP_DecryptInit_ex)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *,
                              const unsigned char *) = nullptr;
    const EVP_CIPHER *(*EVP_aes_256_cbc)() = nullptr;
    const EVP_CIPHER *(*EVP_aes_128_cbc)() = nullptr;
    int (*EVP_EncryptUpdate)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int) = nullptr;
    int (*EVP_DecryptUpdate)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int) = nullptr;

    // Release functions: optional, looked up after a library was accepted and
    // never a reason to refuse one. Without them the objects are leaked.
    void (*EVP_CIPHER_CTX_free)(EVP_CIPHER_CTX *) = nullptr;
    int (*EVP_CIPHER_CTX_cleanup)(EVP_CIPHER_CTX *) = nullptr; // contexts in our own storage
    void (*EVP_MD_CTX_free)(EVP_MD_CTX *) = nullptr;            // EVP_MD_CTX_free or EVP_MD_CTX_destroy
    void (*EVP_PKEY_free)(EVP_PKEY *) = nullptr;
    void (*RSA_free)(RSA *) = nullptr;
};

// The process-wide table. Written only by CGlobal::loadCryptoLibrary on the
// main thread at start-up; read without a lock afterwards.
extern COpenSslEntryPoints g_openSsl;

// Directories searched for libcrypto, in order: the two classic library
// directories, then the multiarch directory where Debian-family systems keep it.
QStringList defaultCryptoLibraryDirectories();

// Replaces the searched directories (an empty list restores the defaults);
// lets the loader tests offer libraries of their own.
void setCryptoLibraryDirectories(const QStringList &dirs);
// The list set above (empty: the defaults).
QStringList cryptoLibraryDirectories();
