#pragma once
// The library's own entry-point table of the run-time bound OpenSSL (libssl with
// the libcrypto it pulls in). This is apart from the agent's libcrypto table:
// the library keeps its own handle and its own slots. The OpenSSL headers give
// the opaque type names and constants only; nothing links against OpenSSL.
#include <cstddef>
#include <cstdint>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/types.h>
#include <string>
#include <vector>

namespace kivsrv {
namespace crypto {

// One slot per OpenSSL function, named fn_<function>; null until bound (and
// for an optional function the library lacks).
struct EntryPointTable
{
#define ROW(optional, ret, name, params) ret(*fn_##name) params = nullptr;
#include "crypto/opensslrows.inc"
#undef ROW
};

// A row of the table as the binding walks it.
struct EntryPointRow
{
    const char *name;
    bool optional;
    void **slot;
};

// The rows of `table`, in table order.
std::vector<EntryPointRow> EntryPointRows(EntryPointTable &table);

// The library paths named in `/sbin/ldconfig -p` output for libssl on this
// architecture, the highest version first (the reverse numeric order of the
// third dot-separated field).
std::vector<std::string> LibsslCandidates(const std::string &ldconfigOutput);

// The module's table; filled once by crypto::Initialize, read without a lock
// afterwards. Users check crypto::EnsureInitialized first.
extern EntryPointTable g_entryPoints;

// True when the bound library is OpenSSL 3 or later (chooses EVP_MD_get_size,
// EVP_PKEY_get_size and SSL_get1_peer_certificate over their older names).
bool IsOpenSsl3OrLater();

// The decision itself: by the version number when the library reports one,
// else by the major number in the version text ("OpenSSL 3.1.4 24 Oct 2023").
bool IsVersion3OrLater(unsigned long versionNumber, const char *versionText);

} // namespace crypto
} // namespace kivsrv

// A bound OpenSSL function: OSSL(EVP_DigestUpdate)(ctx, data, length).
#define OSSL(name) (::kivsrv::crypto::g_entryPoints.fn_##name)
