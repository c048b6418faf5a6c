// Finding libssl at run time, binding the entry-point table and starting the
// module once per process.
#include "crypto/crypto.h"
#include "crypto/opensslapi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "crypto/cryptomodule.h"
#include "support/debuglog.h"

extern char **environ;

namespace kivsrv {
namespace crypto {

// Assigned as a whole by a successful Initialize, so a refused library leaves none of its
// functions here.
EntryPointTable g_entryPoints;

namespace {

// Ties InitializeModule to one run per process. A failed start is not tried again; later
// EnsureInitialized calls answer from the stored ready flag.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
ModuleState g_module;

#if defined(__aarch64__)
const char *const kLdconfigArch = "AArch64";
#else
const char *const kLdconfigArch = "x86-64";
#endif

const size_t kMaxCandidateLine = 4095;

// The numeric value that `sort -n` reads at the start of a key: blanks, an
// optional minus, digits and one decimal point; 0 when there are none.
double leadingNumber(const std::string &key)
{
    size_t i = 0;
    while (i < key.size() && (key[i] == ' ' || key[i] == '\t'))
        ++i;
    std::string number;
    if (i < key.size() && key[i] == '-')
        number += key[i++];
    bool point = false;
    for (; i < key.size(); ++i) {
        char c = key[i];
        if (std::isdigit(static_cast<unsigned char>(c)))
            number += c;
        else if (c == '.' && !point) {
            point = true;
            number += c;
        } else
            break;
    }
    // Only the filtered characters reach strtod, which by itself would also read exponents: "1e5"
    // counts as 1, "4.5.6" as 4.5 and a lone minus as 0.
    return number.empty() ? 0.0 : std::strtod(number.c_str(), nullptr);
}

// The key of `sort -t. -k 3`: from the third dot-separated field to the end.
std::string thirdFieldOn(const std::string &line)
{
    size_t pos = 0;
    // Skips two dots: "/lib/libssl.so.3" splits into "/lib/libssl", "so" and "3", so the result is
    // "3". With fewer than two dots, as in "/lib/libssl.so", the key is empty and leadingNumber
    // makes it 0.
    for (int field = 1; field < 3; ++field) {
        pos = line.find('.', pos);
        if (pos == std::string::npos)
            return std::string();
        ++pos;
    }
    return line.substr(pos);
}

// Runs /sbin/ldconfig -p (directly, without a shell) and collects its output.
bool readLdconfigCache(std::string *out)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the new program; only the copy that dup2 makes on
    // its standard output survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = "/sbin/ldconfig";
    char option[] = "-p";
    char *argv[] = {program, option, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    // The parent's write end is closed before the read loop; while it stayed open, the loop would
    // never see end of file, even after the child has exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return false;
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out->append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // The child is reaped only after its output is drained, since a child blocked on a full pipe
    // would never exit. Its exit status does not affect the result: a failed ldconfig still
    // returns true with whatever it printed.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Every `dlsym` of the table on `handle`.
void resolveRows(void *handle, EntryPointTable &table)
{
    // dlsym on a library handle also searches that library's dependencies, so libcrypto functions
    // are found through the libssl handle. A name that is not found stores null, which checkRows
    // judges later.
    for (const EntryPointRow &row : EntryPointRows(table))
        *row.slot = dlsym(handle, row.name);
}

bool isOneOf(const char *name, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (std::strcmp(name, n) == 0)
            return true;
    return false;
}

// Steps 4 and 5 of the start: every row present or allowed to be missing, and
// one member of each alternative pair present.
bool checkRows(EntryPointTable &table, bool version3, const char *versionText)
{
    bool ok = true;
    for (const EntryPointRow &row : EntryPointRows(table)) {
        if (*row.slot || row.optional) {
            BREL_LOG(DebugLevelInfo,
                     "crypto::Initialize: ImportTable:name - %s, ImportTable:optional - %d, "
                     "ImportTable:ppFunction - %d",
                     row.name, row.optional ? 1 : 0, *row.slot ? 1 : 0);
            continue;
        }
        BREL_LOG(DebugLevelError, "crypto::Initialize: Can't import %s", row.name);
        // The version decides which name of a renamed function may be absent: with version 3 a
        // null EVP_MD_size is tolerated, but a null EVP_MD_get_size is not, unless its row is
        // optional. MsgDigestImpl chooses between the two by the same version flag, so both places
        // have to change together.
        if (version3 && isOneOf(row.name, {"EVP_MD_size", "EVP_PKEY_size", "SSL_get_peer_certificate"})) {
            BREL_LOG(DebugLevelInfo, "crypto::Initialize: Ignoring import error because %s is deprecated in %s",
                     row.name, versionText);
        } else if (!version3
                   && isOneOf(row.name, {"EVP_MD_get_size", "EVP_PKEY_get_size", "SSL_get1_peer_certificate"})) {
            BREL_LOG(DebugLevelInfo,
                     "crypto::Initialize: Ignoring import error because the method %s is not applicable for "
                     "OpenSSL version %s",
                     row.name, versionText);
        } else {
            BREL_LOG(DebugLevelError,
                     "crypto::Initialize: Ignoring import error because %s is deprecated in %s and ok value is %d",
                     row.name, versionText, 0);
            ok = false;
        }
    }

    const EntryPointTable &t = table;
    if (!t.fn_OPENSSL_init_ssl && !(t.fn_SSL_library_init && t.fn_SSL_load_error_strings)) {
        BREL_LOG(DebugLevelError, "crypto::Initialize: Must have OPENSSL_init_ssl or SSL_library_init");
        ok = false;
    }
    // A context must be created and released by functions of the same family, so "new" together
    // with "destroy" does not count as a pair.
    if (!(t.fn_EVP_MD_CTX_new && t.fn_EVP_MD_CTX_free) && !(t.fn_EVP_MD_CTX_create && t.fn_EVP_MD_CTX_destroy)) {
        BREL_LOG(DebugLevelError, "crypto::Initialize: Must have EVP_MD_CTX new/free or create/destroy");
        ok = false;
    }
    if (!(t.fn_HMAC_CTX_new && t.fn_HMAC_CTX_free) && !(t.fn_HMAC_CTX_init && t.fn_HMAC_CTX_cleanup)) {
        BREL_LOG(DebugLevelError, "crypto::Initialize: Must have HMAC_CTX new/free or init/cleanup");
        ok = false;
    }
    if (!(t.fn_EVP_CIPHER_CTX_new && t.fn_EVP_CIPHER_CTX_free)
        && !(t.fn_EVP_CIPHER_CTX_init && t.fn_EVP_CIPHER_CTX_cleanup)) {
        BREL_LOG(DebugLevelError, "crypto::Initialize: Must have EVP_CIPHER_CTX new/free or init/cleanup");
        ok = false;
    }
    if (!t.fn_TLS_client_method && !t.fn_SSLv23_client_method) {
        BREL_LOG(DebugLevelError, "crypto::Initialize: Must have TLS_client_method or SSLv23_client_method");
        ok = false;
    }
    return ok;
}

// Step 6: the library's own start and its algorithm tables.
void startLibrary(const EntryPointTable &t)
{
    if (t.fn_OPENSSL_init_ssl)
        t.fn_OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    else {
        // Called without a test, because checkRows has already refused a table that lacks both
        // OPENSSL_init_ssl and this older pair.
        t.fn_SSL_library_init();
        t.fn_SSL_load_error_strings();
    }
    if (t.fn_OPENSSL_config)
        t.fn_OPENSSL_config(nullptr);
    // A function that registers all algorithms is preferred, first the one that also reads the
    // configuration. Only when both are absent are five ciphers and five digests registered one by
    // one.
    if (t.fn_OPENSSL_add_all_algorithms_conf)
        t.fn_OPENSSL_add_all_algorithms_conf();
    else if (t.fn_OPENSSL_add_all_algorithms_noconf)
        t.fn_OPENSSL_add_all_algorithms_noconf();
    else {
        if (t.fn_EVP_add_cipher) {
            for (auto cipher : {t.fn_EVP_des_cbc, t.fn_EVP_des_ede_cbc, t.fn_EVP_des_ede3_cbc, t.fn_EVP_aes_256_cbc,
                                t.fn_EVP_aes_256_gcm})
                t.fn_EVP_add_cipher(cipher());
        }
        if (t.fn_EVP_add_digest) {
            for (auto md : {t.fn_EVP_md5, t.fn_EVP_sha1, t.fn_EVP_sha256, t.fn_EVP_sha384, t.fn_EVP_sha512})
                t.fn_EVP_add_digest(md());
        }
    }
}

bool g_version3 = false;

} // namespace

std::vector<std::string> LibsslCandidates(const std::string &ldconfigOutput)
{
    struct Candidate
    {
        std::string path;
        double key;
    };
    std::vector<Candidate> found;
    size_t start = 0;
    while (start < ldconfigOutput.size()) {
        size_t end = ldconfigOutput.find('\n', start);
        if (end == std::string::npos)
            end = ldconfigOutput.size();
        std::string line = ldconfigOutput.substr(start, end - start);
        start = end + 1;
        // The library name must follow the architecture tag, so it is matched in the path and not
        // at the start of the line: "libssl.so.3 (libc6,x86-64) => /lib/libssl.so.3" passes on
        // x86-64 and is stored as "/lib/libssl.so.3" with key 3.
        size_t arch = line.find(kLdconfigArch);
        if (arch == std::string::npos || line.find("libssl.so", arch + std::strlen(kLdconfigArch)) == std::string::npos)
            continue;
        size_t arrow = line.rfind(" => ");
        if (arrow != std::string::npos)
            line = line.substr(arrow + 4);
        if (line.size() > kMaxCandidateLine)
            line.resize(kMaxCandidateLine);
        if (line.empty())
            continue;
        found.push_back({line, leadingNumber(thirdFieldOn(line))});
    }
    // Highest version first: the reverse numeric order of the third field,
    // ties in reverse text order.
    std::stable_sort(found.begin(), found.end(), [](const Candidate &a, const Candidate &b) {
        // Keys compare as numbers, so 10 comes before 9; in reverse text order it would come
        // after.
        if (a.key != b.key)
            return a.key > b.key;
        return a.path > b.path;
    });
    std::vector<std::string> paths;
    for (const Candidate &c : found)
        paths.push_back(c.path);
    return paths;
}

bool IsVersion3OrLater(unsigned long versionNumber, const char *versionText)
{
    // A known number takes precedence over the text. Bits 28 and up hold the major version:
    // 0x30000000 gives 3 and 0x10100000 gives 1. Initialize passes 0 when the library has no
    // function to ask.
    if (versionNumber != 0)
        return (versionNumber >> 28) >= 3; // 0xMNN00PP0
    if (!versionText)
        return false;
    const char *p = versionText;
    if (std::strncmp(p, "OpenSSL ", 8) == 0)
        p += 8;
    // Moves to the first digit, where strtol reads up to the dot. "(unknown)", the text Initialize
    // falls back to, has no digit and so counts as older than 3.
    while (*p && !std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    return *p && std::strtol(p, nullptr, 10) >= 3;
}

bool IsOpenSsl3OrLater()
{
    return g_version3;
}

std::vector<EntryPointRow> EntryPointRows(EntryPointTable &table)
{
    // Each ROW entry of the list becomes one element: a function foo with optional 0 gives the
    // name "foo", false and the address of table.fn_foo. The slots point into the table passed in,
    // so the rows must not outlive it, and writing through a slot changes that table.
    return {
#define ROW(optional, ret, name, params) {#name, (optional) != 0, reinterpret_cast<void **>(&table.fn_##name)},
#include "crypto/opensslrows.inc"
#undef ROW
    };
}

bool Initialize()
{
    void *handle = dlopen("libssl.so", RTLD_LAZY);
    if (!handle) {
        BREL_LOG(DebugLevelInfo, "crypto::Initialize: Attempting to locate OpenSSL shared library");
        std::string listing;
        if (readLdconfigCache(&listing)) {
            for (const std::string &candidate : LibsslCandidates(listing)) {
                BREL_LOG(DebugLevelInfo, "crypto::Initialize: Checking %s", candidate.c_str());
                void *h = dlopen(candidate.c_str(), RTLD_LAZY);
                if (!h) {
                    BREL_LOG(DebugLevelInfo, "crypto::Initialize: Invalid file");
                    continue;
                }
                // Opening a candidate proves only that it is a loadable library; finding
                // RAND_bytes shows that OpenSSL's functions come with it. The first candidate that
                // passes ends the search.
                if (dlsym(h, "RAND_bytes")) {
                    BREL_LOG(DebugLevelInfo, "crypto::Initialize: Found OpenSSL shared library");
                    handle = h;
                    break;
                }
                BREL_LOG(DebugLevelInfo, "crypto::Initialize: Incorrect library");
                dlclose(h);
            }
        }
        if (!handle) {
            BREL_LOG(DebugLevelError, "crypto::Initialize: Can't load the OpenSSL shared library");
            BREL_LOG(DebugLevelInfo, "crypto::Initialize: return value %d", 0);
            return false;
        }
    }

    // The functions are gathered in a local table first. The version calls below use it before
    // checkRows has run, so each pointer is tested for null.
    EntryPointTable table;
    resolveRows(handle, table);

    const char *versionText = nullptr;
    if (table.fn_OpenSSL_version)
        versionText = table.fn_OpenSSL_version(OPENSSL_VERSION);
    else if (table.fn_SSLeay_version)
        versionText = table.fn_SSLeay_version(OPENSSL_VERSION);
    if (!versionText)
        versionText = "(unknown)";
    BREL_LOG(DebugLevelInfo, "crypto::Initialize: Using %s version", versionText);
    const unsigned long versionNumber = table.fn_OpenSSL_version_num ? table.fn_OpenSSL_version_num() : 0;
    const bool version3 = IsVersion3OrLater(versionNumber, versionText);

    bool ok = checkRows(table, version3, versionText);
    // The library is started through the local table, and only then are table, version flag and
    // handle stored for the rest of the module. The handle has to stay open, since the stored
    // pointers lead into that library.
    if (ok) {
        startLibrary(table);
        g_entryPoints = table;
        g_version3 = version3;
        g_module.handle = handle;
    } else {
        // Nothing of a refused library stays bound.
        dlclose(handle);
    }
    BREL_LOG(DebugLevelInfo, "crypto::Initialize: return value %d", ok ? 1 : 0);
    return ok;
}

void InitializeModule()
{
    g_module.ready = false;
    g_module.handle = nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_module.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (Initialize()) {
        BREL_LOG(DebugLevelInfo, "crypto::Initialize: Cryptography module ready");
        // Set last, when the table is bound and the library started, because ModuleReady lets the
        // other classes call OpenSSL from here on.
        g_module.ready = true;
    }
}

int EnsureInitialized()
{
    // Threads that arrive during the first run wait here until it has ended, so they read the
    // final value of ready.
    pthread_once(&g_once, InitializeModule);
    if (!g_module.ready) {
        BREL_LOG(DebugLevelError, "crypto::Initialize: Cryptography module initialization failed");
        return -1;
    }
    return 0;
}

ModuleState &Module()
{
    return g_module;
}

} // namespace crypto
} // namespace kivsrv
