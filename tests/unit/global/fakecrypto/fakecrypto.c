/* A stand-in for libcrypto that exports a chosen subset of the entry points
 * the agent's loader resolves. Each symbol is left out by defining
 * NO_<symbol>. When FAKECRYPTO_TRACE names a file, loading the library appends
 * the path it was mapped from, one per line, so tests see the order in which
 * candidates were opened. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static void fakecrypto_trace(void) __attribute__((constructor));
static void fakecrypto_trace(void)
{
    const char *trace = getenv("FAKECRYPTO_TRACE");
    Dl_info info;
    if (!trace || !dladdr((void *)&fakecrypto_trace, &info) || !info.dli_fname)
        return;
    FILE *f = fopen(trace, "a");
    if (!f)
        return;
    fprintf(f, "%s\n", info.dli_fname);
    fclose(f);
}

#define FAKE(name) \
    int name(void) { return 0; }

#ifndef NO_AES_set_decrypt_key
FAKE(AES_set_decrypt_key)
#endif
#ifndef NO_AES_set_encrypt_key
FAKE(AES_set_encrypt_key)
#endif
#ifndef NO_AES_cbc_encrypt
FAKE(AES_cbc_encrypt)
#endif
#ifndef NO_RSA_new
FAKE(RSA_new)
#endif
#ifndef NO_PEM_read_RSA_PUBKEY
FAKE(PEM_read_RSA_PUBKEY)
#endif
#ifndef NO_PEM_read_RSAPublicKey
FAKE(PEM_read_RSAPublicKey)
#endif
#ifndef NO_EVP_PKEY_new
FAKE(EVP_PKEY_new)
#endif
#ifndef NO_EVP_PKEY_assign
FAKE(EVP_PKEY_assign)
#endif
#ifndef NO_EVP_MD_CTX_create
FAKE(EVP_MD_CTX_create)
#endif
#ifndef NO_EVP_MD_CTX_new
FAKE(EVP_MD_CTX_new)
#endif
#ifndef NO_EVP_sha512
FAKE(EVP_sha512)
#endif
#ifndef NO_EVP_DigestUpdate
FAKE(EVP_DigestUpdate)
#endif
#ifndef NO_EVP_DigestVerifyInit
FAKE(EVP_DigestVerifyInit)
#endif
#ifndef NO_EVP_DigestInit_ex
FAKE(EVP_DigestInit_ex)
#endif
#ifndef NO_EVP_DigestVerifyFinal
FAKE(EVP_DigestVerifyFinal)
#endif
#ifndef NO_EVP_VerifyFinal
FAKE(EVP_VerifyFinal)
#endif
#ifndef NO_EVP_CIPHER_CTX_init
FAKE(EVP_CIPHER_CTX_init)
#endif
#ifndef NO_EVP_CIPHER_CTX_reset
FAKE(EVP_CIPHER_CTX_reset)
#endif
#ifndef NO_EVP_CIPHER_CTX_new
FAKE(EVP_CIPHER_CTX_new)
#endif
#ifndef NO_EVP_EncryptInit_ex
FAKE(EVP_EncryptInit_ex)
#endif
#ifndef NO_EVP_DecryptInit_ex
FAKE(EVP_DecryptInit_ex)
#endif
#ifndef NO_EVP_aes_256_cbc
FAKE(EVP_aes_256_cbc)
#endif
#ifndef NO_EVP_aes_128_cbc
FAKE(EVP_aes_128_cbc)
#endif
#ifndef NO_EVP_EncryptUpdate
FAKE(EVP_EncryptUpdate)
#endif
#ifndef NO_EVP_DecryptUpdate
FAKE(EVP_DecryptUpdate)
#endif
