// Finding and loading libcrypto at run time, with fake libraries that lack
// chosen entry points.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "globaltesthelpers.h"

using globaltest::countLogLines;

namespace {

// Exercises the run-time search for libcrypto and the filling of the global table g_openSsl. Each
// test builds directories of fake or dummy libraries below a temporary root, makes them the search
// path with setCryptoLibraryDirectories, and calls findCryptoLibraries or loadCryptoLibrary.
// Results are read back from the table, the captured log, the dynamic loader and a trace file that
// lists the opened fakes in order. A successful load leaves the table filled and a later call does
// not search again, so tests that load rely on starting with an empty table.
QString fakeLibrary(const QString &variant)
{
    return QStringLiteral(FAKECRYPTO_DIR "/libfakecrypto_%1.so").arg(variant);
}

// Which library an entry point was resolved from.
QString ownerOf(const void *fn)
{
    // dladdr maps an address back to the object that contains it, so this names the file behind a
    // function pointer however the pointer was obtained. A null pointer or an unknown address
    // gives an empty string, which equals no library path in the comparisons.
    Dl_info info;
    if (!fn || !dladdr(fn, &info) || !info.dli_fname)
        return QString();
    return QString::fromLocal8Bit(info.dli_fname);
}

bool isMapped(const QString &path)
{
    // RTLD_NOLOAD maps nothing: it yields a handle only if the library is already in the process.
    // Such a handle still raises the reference count, so it has to be closed again or the probe
    // itself would keep the library mapped.
    void *h = dlopen(QFile::encodeName(path).constData(), RTLD_LAZY | RTLD_NOLOAD);
    if (!h)
        return false;
    dlclose(h);
    return true;
}

void *symbolOf(void *handle, const char *name)
{
    // dlsym takes a null handle as RTLD_DEFAULT on glibc and would search the whole process, so a
    // missing handle must not reach it.
    return handle ? dlsym(handle, name) : nullptr;
}

// The slots that every accepted library fills, with the names they come from.
std::vector<std::pair<const char *, const void *>> requiredSlots()
{
    // The list copies the pointers at the moment of the call, so call it again after each load.
    // EVP_MD_CTX_create and EVP_CIPHER_CTX_init are left out although accepted libraries fill them
    // too: they may come from EVP_MD_CTX_new and EVP_CIPHER_CTX_reset, and a lookup by slot name
    // would then not match.
    const COpenSslEntryPoints &t = g_openSsl;
    return {
        {"AES_set_decrypt_key", reinterpret_cast<const void *>(t.AES_set_decrypt_key)},
        {"AES_set_encrypt_key", reinterpret_cast<const void *>(t.AES_set_encrypt_key)},
        {"AES_cbc_encrypt", reinterpret_cast<const void *>(t.AES_cbc_encrypt)},
        {"RSA_new", reinterpret_cast<const void *>(t.RSA_new)},
        {"PEM_read_RSA_PUBKEY", reinterpret_cast<const void *>(t.PEM_read_RSA_PUBKEY)},
        {"PEM_read_RSAPublicKey", reinterpret_cast<const void *>(t.PEM_read_RSAPublicKey)},
        {"EVP_PKEY_new", reinterpret_cast<const void *>(t.EVP_PKEY_new)},
        {"EVP_PKEY_assign", reinterpret_cast<const void *>(t.EVP_PKEY_assign)},
        {"EVP_sha512", reinterpret_cast<const void *>(t.EVP_sha512)},
        {"EVP_DigestUpdate", reinterpret_cast<const void *>(t.EVP_DigestUpdate)},
        {"EVP_EncryptInit_ex", reinterpret_cast<const void *>(t.EVP_EncryptInit_ex)},
        {"EVP_DecryptInit_ex", reinterpret_cast<const void *>(t.EVP_DecryptInit_ex)},
        {"EVP_aes_256_cbc", reinterpret_cast<const void *>(t.EVP_aes_256_cbc)},
        {"EVP_aes_128_cbc", reinterpret_cast<const void *>(t.EVP_aes_128_cbc)},
        {"EVP_EncryptUpdate", reinterpret_cast<const void *>(t.EVP_EncryptUpdate)},
        {"EVP_DecryptUpdate", reinterpret_cast<const void *>(t.EVP_DecryptUpdate)},
    };
}

// State expected after a failed load: handle, path, required slots and also the alternative slots
// are null, so no pointer into a closed library remains.
void expectTableEmpty()
{
    EXPECT_EQ(g_openSsl.handle, nullptr);
    EXPECT_TRUE(g_openSsl.libraryPath.isEmpty());
    for (const auto &slot : requiredSlots())
        EXPECT_EQ(slot.second, nullptr) << slot.first;
    EXPECT_EQ(g_openSsl.EVP_MD_CTX_create, nullptr);
    EXPECT_EQ(g_openSsl.EVP_DigestVerifyInit, nullptr);
    EXPECT_EQ(g_openSsl.EVP_DigestInit_ex, nullptr);
    EXPECT_EQ(g_openSsl.EVP_DigestVerifyFinal, nullptr);
    EXPECT_EQ(g_openSsl.EVP_VerifyFinal, nullptr);
    EXPECT_EQ(g_openSsl.EVP_CIPHER_CTX_init, nullptr);
    EXPECT_EQ(g_openSsl.EVP_CIPHER_CTX_new, nullptr);
}

// Fixture that owns the temporary root, the trace file and a fresh log. The directory list is
// global state, whereas the directories vanish with m_root.
class CryptoLoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running with paths below a root that does
        // not exist.
        ASSERT_TRUE(m_root.isValid());
        m_trace = m_root.filePath(QStringLiteral("trace"));
        // The trace path has to be in the environment before a fake is mapped, because opened()
        // reads that same file afterwards.
        qputenv("FAKECRYPTO_TRACE", QFile::encodeName(m_trace));
        globaltest::startLog();
    }
    // Clears the directory list so that it does not point below a deleted root in a later test. It
    // does not touch g_openSsl.
    void TearDown() override { setCryptoLibraryDirectories(QStringList()); }

    // A candidate directory below the test's root.
    QString dir(const QString &name)
    {
        const QString path = m_root.filePath(name);
        QDir().mkpath(path);
        return path;
    }
    // Copies a fake variant into `dir` under `name`; answers the copy's path.
    QString place(const QString &dirPath, const QString &name, const QString &variant)
    {
        const QString target = dirPath + QLatin1Char('/') + name;
        // QFile::copy refuses to overwrite, so placing two variants under one name in the same
        // directory fails the test. Copies also give each candidate a path of its own, which
        // ownerOf and isMapped depend on.
        EXPECT_TRUE(QFile::copy(fakeLibrary(variant), target)) << target.toStdString();
        return target;
    }
    // Paths of the libraries in the order they were mapped.
    QStringList opened() const
    {
        QString text = QString::fromLocal8Bit(vektest::readFile(m_trace));
        // Skipping empty parts drops the piece after the last newline, and makes an empty trace an
        // empty list instead of a list with one empty string.
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir m_root{QStringLiteral("/tmp/cryptoload-XXXXXX")};
    QString m_trace;
};

// Covers the name pattern, the file type check, duplicates across directories and the sort order
// in one listing.
TEST_F(CryptoLoadTest, CandidatesAreFilteredDeduplicatedAndSortedByCharacterCodes)
{
    const QString a = dir(QStringLiteral("a"));
    const QString b = dir(QStringLiteral("b"));
    // The last three names must be dropped: a static archive, a name with another character where
    // the dot belongs, and another library. LIBCRYPTO.SO.5 stays, so the match ignores case.
    for (const char *name : {"libcrypto.so", "libcrypto.so.3", "libcrypto.so.10", "libcrypto.so.1.1",
                             "LIBCRYPTO.SO.5", "libcrypto.a", "libcryptoXso", "libssl.so.3"})
        ASSERT_TRUE(vektest::writeFile(a + QLatin1Char('/') + QLatin1String(name), "x"));
    QDir().mkpath(a + QStringLiteral("/libcrypto.so.7"));                                        // a directory
    QFile::link(a + QStringLiteral("/missing"), a + QStringLiteral("/libcrypto.so.8"));          // broken link
    QFile::link(a + QStringLiteral("/libcrypto.so.3"), a + QStringLiteral("/libcrypto.so.6"));   // link to a file
    // Same file name as in the first directory, so only the copy in `a` may be listed.
    // libcrypto.so.2 exists only in `b` and is kept.
    ASSERT_TRUE(vektest::writeFile(b + QStringLiteral("/libcrypto.so.3"), "y"));
    ASSERT_TRUE(vektest::writeFile(b + QStringLiteral("/libcrypto.so.2"), "y"));
    setCryptoLibraryDirectories({a, b});

    QStringList names;
    ASSERT_EQ(CGlobal::findCryptoLibraries(names), 0);
    // Sorting goes by file name, not by path, which puts the entry from `b` between two from `a`.
    // Character codes decide: 'L' (76) comes before 'l' (108), and '.' (46) before '0' (48), so
    // 1.1 precedes 10, and 10 precedes 2.
    const QStringList expected{a + "/LIBCRYPTO.SO.5",   a + "/libcrypto.so",   a + "/libcrypto.so.1.1",
                               a + "/libcrypto.so.10", b + "/libcrypto.so.2", a + "/libcrypto.so.3",
                               a + "/libcrypto.so.6"};
    EXPECT_EQ(names, expected);
}

TEST_F(CryptoLoadTest, DefaultSearchCoversTheClassicAndMultiarchDirectories)
{
    const QStringList dirs = defaultCryptoLibraryDirectories();
    ASSERT_EQ(dirs.size(), 3);
    // The doubled slashes are part of the expected strings. The third entry is checked by its
    // beginning only, which leaves room for differing directory names below it.
    EXPECT_EQ(dirs.at(0), QStringLiteral("//usr//lib64"));
    EXPECT_EQ(dirs.at(1), QStringLiteral("//lib64"));
    EXPECT_TRUE(dirs.at(2).startsWith(QStringLiteral("/usr/lib"))) << dirs.at(2).toStdString();
}

TEST_F(CryptoLoadTest, NoCandidateFailsWithOneErrorAndOpensNothing)
{
    setCryptoLibraryDirectories({dir(QStringLiteral("empty1")), dir(QStringLiteral("empty2"))});
    // The list starts with an entry to show that a failed search returns 1 and leaves the caller's
    // list as it was.
    QStringList names{QStringLiteral("kept")};
    EXPECT_EQ(CGlobal::findCryptoLibraries(names), 1);
    EXPECT_EQ(names, QStringList{QStringLiteral("kept")});

    EXPECT_EQ(CGlobal::loadCryptoLibrary(), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed to locate libcrypto.so or libcrypto.so.* files on the system")), 1);
    // No text is given to match, so this counts the error lines as a whole: the message above is
    // the only one.
    EXPECT_EQ(countLogLines(LOG_ERROR, QString()), 1);
    EXPECT_TRUE(opened().isEmpty());
    expectTableEmpty();
}

// The listing is ascending and the loader works from its end: libcrypto.so.3, then .10, then .1.1.
// The first two lack an entry point, the third is accepted, and libcrypto.so is never opened.
TEST_F(CryptoLoadTest, GreatestNameIsTriedFirstAndRejectedLibrariesLeaveNothingBehind)
{
    const QString d = dir(QStringLiteral("lib"));
    const QString plain = place(d, QStringLiteral("libcrypto.so"), QStringLiteral("modern"));
    const QString v11 = place(d, QStringLiteral("libcrypto.so.1.1"), QStringLiteral("legacy"));
    const QString v10 = place(d, QStringLiteral("libcrypto.so.10"), QStringLiteral("noaescbc"));
    // Offers every slot up to the last one, including the optional context
    // constructor that the accepted library does not provide.
    const QString v3 = place(d, QStringLiteral("libcrypto.so.3"), QStringLiteral("noaes128"));
    setCryptoLibraryDirectories({d});

    ASSERT_EQ(CGlobal::loadCryptoLibrary(), 0);
    EXPECT_EQ(opened(), (QStringList{v3, v10, v11}));
    EXPECT_EQ(g_openSsl.libraryPath, v11);
    EXPECT_FALSE(isMapped(v3));
    EXPECT_FALSE(isMapped(v10));
    EXPECT_FALSE(isMapped(plain));

    for (const auto &slot : requiredSlots()) {
        // A lookup through a handle also searches the library's dependencies, so equal addresses
        // alone do not prove the origin. The owner check ties each slot to the accepted file.
        EXPECT_EQ(slot.second, symbolOf(g_openSsl.handle, slot.first)) << slot.first;
        EXPECT_EQ(ownerOf(slot.second), v11) << slot.first;
    }
    // The rejected libcrypto.so.3 offers this entry point and the accepted library does not. A
    // pointer left over from the first attempt would lead into an unmapped library.
    EXPECT_EQ(g_openSsl.EVP_CIPHER_CTX_new, nullptr);
    EXPECT_EQ(g_openSsl.EVP_DigestVerifyInit, nullptr);
    EXPECT_EQ(g_openSsl.EVP_DigestVerifyFinal, nullptr);
    EXPECT_EQ(ownerOf(reinterpret_cast<const void *>(g_openSsl.EVP_DigestInit_ex)), v11);
    EXPECT_EQ(ownerOf(reinterpret_cast<const void *>(g_openSsl.EVP_VerifyFinal)), v11);

    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to find symbol EVP_aes_128_cbc, error is [")), 1);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to find symbol AES_cbc_encrypt, error is [")), 1);
    EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("OpenSSL library %1 on the system is going to be used").arg(v11)), 1);
}

// The second directory's libcrypto.so.3 would load, but the first directory's file hides it by
// name. After that one is rejected the loader moves on to libcrypto.so.2.
TEST_F(CryptoLoadTest, SameNameInALaterDirectoryIsTriedOnce)
{
    const QString first = dir(QStringLiteral("first"));
    const QString second = dir(QStringLiteral("second"));
    const QString shadowing = place(first, QStringLiteral("libcrypto.so.3"), QStringLiteral("noaes128"));
    place(second, QStringLiteral("libcrypto.so.3"), QStringLiteral("modern"));
    const QString older = place(second, QStringLiteral("libcrypto.so.2"), QStringLiteral("modern"));
    setCryptoLibraryDirectories({first, second});

    ASSERT_EQ(CGlobal::loadCryptoLibrary(), 0);
    EXPECT_EQ(opened(), (QStringList{shadowing, older}));
    EXPECT_EQ(g_openSsl.libraryPath, older);
}

TEST_F(CryptoLoadTest, UnopenableCandidateIsLoggedAndSkipped)
{
    const QString d = dir(QStringLiteral("lib"));
    // Suffix 4 sorts after 1, so the file that cannot be opened is tried first and the loader has
    // to go on past it.
    const QString broken = d + QStringLiteral("/libcrypto.so.4");
    ASSERT_TRUE(vektest::writeFile(broken, "not a shared object"));
    const QString good = place(d, QStringLiteral("libcrypto.so.1"), QStringLiteral("modern"));
    setCryptoLibraryDirectories({d});

    ASSERT_EQ(CGlobal::loadCryptoLibrary(), 0);
    EXPECT_EQ(g_openSsl.libraryPath, good);
    EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Failed opening library %1, error is [").arg(broken)), 1);
}

TEST_F(CryptoLoadTest, CandidateIsOpenedByItsOwnPathNotTheLoaderSearch)
{
    // The system's loader would map its own libcrypto.so.3 for the bare name.
    const QString d = dir(QStringLiteral("lib"));
    const QString fake = place(d, QStringLiteral("libcrypto.so.3"), QStringLiteral("modern"));
    setCryptoLibraryDirectories({d});

    ASSERT_EQ(CGlobal::loadCryptoLibrary(), 0);
    EXPECT_EQ(ownerOf(reinterpret_cast<const void *>(g_openSsl.EVP_sha512)), fake);
}

TEST_F(CryptoLoadTest, SystemLibraryLoadsOnceWithEveryRequiredSlot)
{
    ASSERT_TRUE(globaltest::loadSystemCrypto());
    const QString path = g_openSsl.libraryPath;
    bool inSearchedDir = false;
    // The default list holds doubled slashes, so "//usr//lib64" is reduced to "/usr/lib64" before
    // the comparison. The added slash keeps a directory such as /usr/lib64x from matching.
    for (const QString &d : defaultCryptoLibraryDirectories())
        inSearchedDir = inSearchedDir || path.startsWith(QDir::cleanPath(d) + QLatin1Char('/'));
    EXPECT_TRUE(inSearchedDir) << path.toStdString();
    for (const auto &slot : requiredSlots())
        EXPECT_NE(slot.second, nullptr) << slot.first;
    EXPECT_NE(g_openSsl.EVP_MD_CTX_create, nullptr);
    EXPECT_NE(g_openSsl.EVP_CIPHER_CTX_init, nullptr);

    // Filled once: a second call changes nothing.
    void *handle = g_openSsl.handle;
    // With an empty directory as the only place to look, a renewed search would return 1. A result
    // of 0 with the same handle and path shows that the filled table was kept.
    setCryptoLibraryDirectories({dir(QStringLiteral("empty"))});
    EXPECT_EQ(CGlobal::loadCryptoLibrary(), 0);
    EXPECT_EQ(g_openSsl.handle, handle);
    EXPECT_EQ(g_openSsl.libraryPath, path);
}

// One library alone: whether it is accepted, what is logged, and how the
// alternative slots end up.
struct VariantCase
{
    const char *variant;
    bool accepted;
    std::vector<std::pair<int, const char *>> logLines; // level, text
    // Whether the slots EVP_DigestVerifyInit, EVP_DigestInit_ex, EVP_DigestVerifyFinal,
    // EVP_VerifyFinal and EVP_CIPHER_CTX_new are filled, in that order. They are read only for
    // accepted variants.
    bool verifyInit, digestInit, verifyFinal, oldFinal, ctxNew;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VariantCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const VariantCase &c, std::ostream *os)
{
    *os << c.variant;
}

class CryptoVariantTest : public CryptoLoadTest, public ::testing::WithParamInterface<VariantCase>
{
};

TEST_P(CryptoVariantTest, LoadsOrRejectsAsItsEntryPointsAllow)
{
    const VariantCase &c = GetParam();
    const QString d = dir(QStringLiteral("lib"));
    const QString lib = place(d, QStringLiteral("libcrypto.so.3"), QLatin1String(c.variant));
    setCryptoLibraryDirectories({d});

    const int rc = CGlobal::loadCryptoLibrary();
    // Runs before the branch on the outcome, so the expected lines are checked for accepted and
    // rejected variants alike.
    for (const auto &line : c.logLines)
        EXPECT_EQ(countLogLines(line.first, QLatin1String(line.second)), 1) << line.second;
    EXPECT_EQ(opened(), QStringList{lib});

    if (!c.accepted) {
        EXPECT_EQ(rc, 1);
        // Together with the listed line this means that a rejected library logs its first missing
        // entry point and nothing more at error level.
        EXPECT_EQ(countLogLines(LOG_ERROR, QString()), 1);
        EXPECT_FALSE(isMapped(lib));
        expectTableEmpty();
        return;
    }
    ASSERT_EQ(rc, 0);
    // Missing alternatives are logged at info level, so an accepted library produces no error line
    // even when a fallback was needed.
    EXPECT_EQ(countLogLines(LOG_ERROR, QString()), 0);
    EXPECT_EQ(g_openSsl.libraryPath, lib);
    for (const auto &slot : requiredSlots())
        EXPECT_NE(slot.second, nullptr) << slot.first;
    EXPECT_NE(g_openSsl.EVP_MD_CTX_create, nullptr);
    EXPECT_NE(g_openSsl.EVP_CIPHER_CTX_init, nullptr);
    EXPECT_EQ(g_openSsl.EVP_DigestVerifyInit != nullptr, c.verifyInit);
    EXPECT_EQ(g_openSsl.EVP_DigestInit_ex != nullptr, c.digestInit);
    EXPECT_EQ(g_openSsl.EVP_DigestVerifyFinal != nullptr, c.verifyFinal);
    EXPECT_EQ(g_openSsl.EVP_VerifyFinal != nullptr, c.oldFinal);
    EXPECT_EQ(g_openSsl.EVP_CIPHER_CTX_new != nullptr, c.ctxNew);
}

// The final call that is demanded depends on the start call that was found: "modern" pairs
// EVP_DigestVerifyInit with EVP_DigestVerifyFinal, "legacy" pairs EVP_DigestInit_ex with
// EVP_VerifyFinal. EVP_CIPHER_CTX_new may be absent, as "resetonly" shows. The closing function
// turns the variant into the test's name suffix, so variants must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Variants, CryptoVariantTest,
    ::testing::Values(
        VariantCase{"modern",
                    true,
                    {{LOG_INFO, "Unable to find symbol EVP_MD_CTX_create, ["},
                     {LOG_INFO, "Look for EVP_MD_CTX_new"},
                     {LOG_INFO, "Unable to find symbol EVP_CIPHER_CTX_init, ["},
                     {LOG_INFO, "Look for EVP_CIPHER_CTX_reset"}},
                    true, false, true, false, true},
        VariantCase{"legacy",
                    true,
                    {{LOG_INFO, "Unable to find symbol EVP_DigestVerifyInit, ["},
                     {LOG_INFO, "Look for EVP_DigestInit_ex"}},
                    false, true, false, true, false},
        VariantCase{"resetonly",
                    true,
                    {{LOG_INFO, "Unable to find g_OpenSSL_fptr_EVP_CIPHER_CTX_new"}},
                    true, false, true, false, false},
        VariantCase{"noaescbc", false, {{LOG_ERROR, "Unable to find symbol AES_cbc_encrypt, error is ["}}, false, false, false, false, false},
        VariantCase{"noaes128", false, {{LOG_ERROR, "Unable to find symbol EVP_aes_128_cbc, error is ["}}, false, false, false, false, false},
        VariantCase{"nopkcs1reader", false, {{LOG_ERROR, "Unable to find symbol PEM_read_RSAPublicKey, error is ["}}, false, false, false, false, false},
        VariantCase{"nomdctx", false, {{LOG_ERROR, "Unable to find symbol EVP_MD_CTX_create, error is ["}}, false, false, false, false, false},
        VariantCase{"noverifystart", false, {{LOG_ERROR, "Unable to find symbol EVP_DigestInit_ex, error is ["}}, false, false, false, false, false},
        VariantCase{"nonewfinal", false, {{LOG_ERROR, "Unable to find symbol EVP_DigestVerifyFinal, error is ["}}, false, false, false, false, false},
        VariantCase{"nooldfinal", false, {{LOG_ERROR, "Unable to find symbol EVP_VerifyFinal, error is ["}}, false, false, false, false, false},
        VariantCase{"noctxprep", false, {{LOG_ERROR, "Unable to find symbol EVP_CIPHER_CTX_init, error is ["}}, false, false, false, false, false}),
    [](const ::testing::TestParamInfo<VariantCase> &info) { return std::string(info.param.variant); });

} // namespace
