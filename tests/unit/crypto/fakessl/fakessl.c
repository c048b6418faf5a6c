/* A stand-in libssl for the library's loading tests: it exports every entry
 * point of the library's table (the stubs are generated from the table by the
 * build), each variant hiding a few through its linker version script. The
 * version it reports comes from the environment, so one build plays any
 * release: FAKESSL_VERSION_NUM (hexadecimal) and FAKESSL_VERSION_TEXT. */
#include <stdlib.h>

unsigned long OpenSSL_version_num(void)
{
    const char *v = getenv("FAKESSL_VERSION_NUM");
    return v ? strtoul(v, NULL, 16) : 0;
}

const char *OpenSSL_version(int type)
{
    const char *v = getenv("FAKESSL_VERSION_TEXT");
    (void)type;
    return v ? v : "OpenSSL 0.0.0";
}

const char *SSLeay_version(int type)
{
    return OpenSSL_version(type);
}

#include "fakessl_stubs.c"
