// Finding and binding libssl: with "libssl.so" hidden and a scripted
// /sbin/ldconfig bound over the real one in the test's namespace, candidates
// are tried highest version first; stand-in libraries that lack entry points
// show which ones may be missing for which OpenSSL version.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "crypto/opensslapi.h"
#include "cryptotesthelpers.h"
#include "testhelpers.h"

using namespace kivsrv::crypto;

namespace {

#if defined(__aarch64__)
// The overlay goes over this directory, so it has to be the one where the loader finds "libssl.so"
// on this architecture.
const char *const kLibDir = "/usr/lib/aarch64-linux-gnu";
// The tag that ldconfig prints for libraries of this architecture. Candidates with a different tag
// must be passed over.
const char *const kArch = "AArch64";
#else
const char *const kLibDir = "/usr/lib/x86_64-linux-gnu";
const char *const kArch = "x86-64";
#endif

// Stays reachable under the overlay, because only the unversioned link is deleted there.
QString realLibssl()
{
    return QString::fromLatin1(kLibDir) + QStringLiteral("/libssl.so.3");
}

// FAKESSL_DIR comes from the build. "norand" gives FAKESSL_DIR/libfakessl_norand.so.
QString fake(const char *variant)
{
    return QStringLiteral(FAKESSL_DIR "/libfakessl_%1.so").arg(QLatin1String(variant));
}

QString cacheLine(const QString &name, const QString &path, const char *arch = kArch)
{
    return QStringLiteral("\t%1 (libc6,%2) => %3\n").arg(name, QLatin1String(arch), path);
}

// Hides "libssl.so" (an overlay over the library directory with the link
// deleted in it) and puts a script in place of /sbin/ldconfig, for one case.
class HiddenLibssl : public ::testing::Test
{
protected:
    // The order matters: the layer directories must exist before the overlay is mounted, and the
    // script before it is bound. Mounting needs the rights of the test's own namespace.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const QString layer = m_dir.filePath(QStringLiteral("layer"));
        QDir().mkpath(layer + QStringLiteral("/upper"));
        QDir().mkpath(layer + QStringLiteral("/work"));
        // The real directory is the read-only lower layer, so the unlink below is recorded in the
        // upper one and the real link stays. Overlayfs wants upper and work on the same file
        // system, hence the common parent.
        const QByteArray options = "lowerdir=" + QByteArray(kLibDir) + ",upperdir=" + QFile::encodeName(layer)
                                   + "/upper,workdir=" + QFile::encodeName(layer) + "/work";
        ASSERT_EQ(::mount("overlay", kLibDir, "overlay", 0, options.constData()), 0) << std::strerror(errno);
        // Set only once the mount is there. gtest calls TearDown even after a fatal failure in
        // SetUp, and the flags tell it what there is to undo.
        m_overlay = true;
        ASSERT_EQ(::unlink((QByteArray(kLibDir) + "/libssl.so").constData()), 0);

        m_script = m_dir.filePath(QStringLiteral("ldconfig"));
        // Creates the file that the bind mount needs as its source, with a listing that names no
        // library.
        setLdconfigOutput(QString());
        // A bind mount refers to the file itself, not to its name, so later calls of
        // setLdconfigOutput() show through only while the script is rewritten in place.
        ASSERT_EQ(::mount(QFile::encodeName(m_script).constData(), "/sbin/ldconfig", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        m_ldconfig = true;
        ::unsetenv("BRELDEBUGLOG");
        // Nothing in this binary opens "libssl.so" by that name (the module
        // start would): the loader would then not look for the file again.
        ASSERT_EQ(dlopen("libssl.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
    }

    void TearDown() override
    {
        ::unsetenv("FAKESSL_VERSION_NUM");
        ::unsetenv("FAKESSL_VERSION_TEXT");
        // The module table goes back to the real library for later cases. It
        // is bound by its path: once "libssl.so" has been opened by that name,
        // the loader would hand the same library out again without looking.
        if (m_ldconfig) {
            // Must come before the unmount below, since Initialize() gets its candidates from this
            // script. The environment is already cleared by then.
            setLdconfigOutput(cacheLine("libssl.so.3", realLibssl()));
            EXPECT_TRUE(Initialize());
            ::umount2("/sbin/ldconfig", MNT_DETACH);
        }
        // The real library was just loaded from a path under the overlay and stays mapped, so a
        // plain unmount would find it busy. MNT_DETACH takes the mount out of view at once and
        // releases it later.
        if (m_overlay)
            ::umount2(kLibDir, MNT_DETACH);
    }

    void setLdconfigOutput(const QString &lines)
    {
        // The quotes around EOF stop the shell from expanding the text; the backquote in the
        // header line would otherwise start a command substitution. The lines passed in must end
        // with a newline, or the closing EOF would not stand on a line of its own.
        QByteArray script = "#!/bin/sh\ncat <<'EOF'\n1234 libs found in cache `/etc/ld.so.cache'\n";
        script += lines.toLocal8Bit() + "EOF\n";
        // A failed assertion here returns from this helper only; the calling case goes on with its
        // failure recorded.
        ASSERT_TRUE(vektest::writeFile(m_script, script));
        QFile::setPermissions(m_script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                            | QFile::ExeOther);
    }

    // A copy of a stand-in under a libssl name of its own.
    QString place(const char *variant, const QString &name)
    {
        // A directory for each copy lets one case use the same file name repeatedly. Each copy is
        // also a new file to the loader, which would hand out an already loaded library again for
        // the same one.
        const QString dir = m_dir.filePath(QString::number(++m_copies));
        QDir().mkpath(dir);
        const QString path = dir + QLatin1Char('/') + name;
        EXPECT_TRUE(QFile::copy(fake(variant), path));
        return path;
    }

    // Removed when the fixture is destroyed, which is after TearDown has taken the mounts away.
    QTemporaryDir m_dir;
    QString m_script;
    bool m_overlay = false;
    bool m_ldconfig = false;
    int m_copies = 0;
};

} // namespace

TEST(LibsslCandidates, HighestVersionFirstForThisArchitecture)
{
    // Besides the usable entries, the listing has a name of another form, another architecture,
    // another library and an entry without an architecture tag. None of these four may appear in
    // the result.
    const QString listing = QStringLiteral("9 libs found in cache `/etc/ld.so.cache'\n") + cacheLine("libssl3.so", "/l/libssl3.so")
                            + cacheLine("libssl.so.1.1", "/l/libssl.so.1.1") + cacheLine("libssl.so.3", "/l/libssl.so.3")
                            + cacheLine("libssl.so.10", "/l/libssl.so.10") + cacheLine("libssl.so", "/l/libssl.so")
                            + cacheLine("libssl.so.3", "/l32/libssl.so.3", "x32") + cacheLine("libcrypto.so.3", "/l/libcrypto.so.3")
                            + QStringLiteral("\tlibssl.so.2 (libc6) => /l/libssl.so.2\n");
    const std::vector<std::string> got = LibsslCandidates(listing.toStdString());
    // Versions compare as numbers: 10 comes before 3, where a comparison of the text would put "3"
    // first. The name without a version is the last resort.
    const std::vector<std::string> expected = {"/l/libssl.so.10", "/l/libssl.so.3", "/l/libssl.so.1.1", "/l/libssl.so"};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(LibsslCandidates("").empty());
}

TEST(OpensslVersion, DecidedByNumberElseByText)
{
    // A number other than 0 settles it: its leading hex digit is the major version, so 0x30100040
    // is 3 and 0x1010117f is 1, even when the text mentions 3.0. The text counts only when the
    // number is 0, and an unknown or null text means older than 3.
    struct
    {
        unsigned long number;
        const char *text;
        bool three;
    } const cases[] = {
        {0x1010117fUL, "OpenSSL 1.1.1w  11 Sep 2023", false},
        {0x30000000UL, "OpenSSL 3.0.0 7 sep 2021", true},
        {0x300000d0UL, "OpenSSL 3.0.13 30 Jan 2024", true},
        {0x30100040UL, "OpenSSL 3.1.4 24 Oct 2023", true},
        {0x30200010UL, "OpenSSL 3.2.1 30 Jan 2024", true},
        {0x1010117fUL, "OpenSSL 1.1.1 with 3.0 in its text", false},
        {0, "OpenSSL 1.1.1w  11 Sep 2023", false},
        {0, "OpenSSL 1.0.2k-fips  26 Jan 2017", false},
        {0, "OpenSSL 3.1.4 24 Oct 2023", true},
        {0, "OpenSSL 3.2.0 23 Nov 2023", true},
        {0, "(unknown)", false},
        {0, nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsVersion3OrLater(c.number, c.text), c.three) << std::hex << c.number << " " << (c.text ? c.text : "");
}

TEST_F(HiddenLibssl, CandidatesAreTriedHighestFirstAndWrongOnesClosed)
{
    const QString noRand = place("norand", QStringLiteral("libssl.so.9"));
    const QString invalid = m_dir.filePath(QStringLiteral("libssl.so.10"));
    ASSERT_TRUE(vektest::writeFile(invalid, "not a shared library\n"));
    const QString older = place("ossl11", QStringLiteral("libssl.so.1.1"));
    // The entries run from low to high, so the order of the attempts can't simply be that of the
    // listing.
    setLdconfigOutput(cacheLine("libssl.so.1.1", older) + cacheLine("libssl.so.3", realLibssl())
                      + cacheLine("libssl.so.9", noRand) + cacheLine("libssl.so.10", invalid)
                      + cacheLine("libssl.so.3", "/nowhere/libssl.so.3", "x32"));

    cryptotest::LibraryLog log;
    ASSERT_TRUE(Initialize());
    const QString text = log.text();
    const QStringList expected = {
        QStringLiteral("crypto::Initialize: Attempting to locate OpenSSL shared library"),
        QStringLiteral("crypto::Initialize: Checking ") + invalid,
        QStringLiteral("crypto::Initialize: Invalid file"),
        QStringLiteral("crypto::Initialize: Checking ") + noRand,
        QStringLiteral("crypto::Initialize: Incorrect library"),
        QStringLiteral("crypto::Initialize: Checking ") + realLibssl(),
        QStringLiteral("crypto::Initialize: Found OpenSSL shared library"),
        QStringLiteral("crypto::Initialize: Using OpenSSL 3"),
        QStringLiteral("crypto::Initialize: return value 1"),
    };
    // Each search starts behind the previous match, so the lines must come in this order, though
    // others may stand between them.
    int at = 0;
    for (const QString &line : expected) {
        const int found = text.indexOf(line, at);
        ASSERT_GE(found, 0) << "missing or out of order: " << line.toStdString() << "\n" << text.toStdString();
        at = found + line.size();
    }
    EXPECT_FALSE(text.contains(QStringLiteral("Checking ") + older)) << "a lower version is not needed";
    EXPECT_FALSE(text.contains(QStringLiteral("/nowhere/")));

    // The library without RAND_bytes was closed again; the chosen one is bound.
    EXPECT_EQ(dlopen(QFile::encodeName(noRand).constData(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
    Dl_info info;
    // dladdr names the file that holds a function's address, which shows where the table entry
    // really points.
    ASSERT_TRUE(dladdr(reinterpret_cast<void *>(OSSL(SSL_CTX_new)), &info));
    EXPECT_EQ(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName(), QStringLiteral("libssl.so.3"));
    EXPECT_TRUE(IsOpenSsl3OrLater());
}

TEST_F(HiddenLibssl, NoUsableLibraryFailsTheStart)
{
    // One log spans both starts: first a candidate that loads but lacks RAND_bytes, then no
    // candidate. Both must end with the same message, hence the count of 2.
    cryptotest::LibraryLog log;
    const QString noRand = place("norand", QStringLiteral("libssl.so.3"));
    setLdconfigOutput(cacheLine("libssl.so.3", noRand));
    EXPECT_FALSE(Initialize());
    setLdconfigOutput(QString());
    EXPECT_FALSE(Initialize());
    EXPECT_EQ(log.count(QStringLiteral("crypto::Initialize: Can't load the OpenSSL shared library")), 2);
}

TEST_F(HiddenLibssl, VersionDecidesWhichEntryPointsMayBeMissing)
{
    struct
    {
        const char *variant;
        const char *number;
        const char *text;
        bool starts;
        const char *logged;
    } const cases[] = {
        // Libraries without the older size and peer-certificate names.
        {"ossl3", "30000000", "OpenSSL 3.0.0 7 sep 2021", true, "because EVP_MD_size is deprecated in OpenSSL 3.0.0"},
        {"ossl3", "30100040", "OpenSSL 3.1.4 24 Oct 2023", true, "because EVP_PKEY_size is deprecated in OpenSSL 3.1.4"},
        {"ossl3", "30200010", "OpenSSL 3.2.1 30 Jan 2024", true, "SSL_get_peer_certificate is deprecated in OpenSSL 3.2"},
        {"ossl3", "1010117f", "OpenSSL 1.1.1w  11 Sep 2023", false, "EVP_MD_size is deprecated in OpenSSL 1.1.1w  11 Sep 2023 and ok value is 0"},
        {"novernum", nullptr, "OpenSSL 3.2.0 23 Nov 2023", true, "because EVP_MD_size is deprecated in OpenSSL 3.2.0"},
        {"novernum", nullptr, "OpenSSL 1.1.1w  11 Sep 2023", false, "Can't import EVP_MD_size"},
        // Libraries without the newer names.
        {"ossl11", "1010117f", "OpenSSL 1.1.1w  11 Sep 2023", true,
         "the method EVP_MD_get_size is not applicable for OpenSSL version OpenSSL 1.1.1w"},
        {"ossl11", "30100040", "OpenSSL 3.1.4 24 Oct 2023", false, "Can't import SSL_get1_peer_certificate"},
        // Any other missing function fails the start.
        {"nogets", "30000000", "OpenSSL 3.0.13 30 Jan 2024", false, "Can't import BIO_gets"},
        {"noinit", "30000000", "OpenSSL 3.0.13 30 Jan 2024", false, "Must have OPENSSL_init_ssl or SSL_library_init"},
    };
    for (const auto &c : cases) {
        if (c.number)
            ::setenv("FAKESSL_VERSION_NUM", c.number, 1);
        else
            ::unsetenv("FAKESSL_VERSION_NUM");
        ::setenv("FAKESSL_VERSION_TEXT", c.text, 1);
        const QString path = place(c.variant, QStringLiteral("libssl.so.3"));
        setLdconfigOutput(cacheLine("libssl.so.3", path));
        // A new log for each row, so that a message from an earlier row can't satisfy the check.
        cryptotest::LibraryLog log;
        EXPECT_EQ(Initialize(), c.starts) << c.variant << " " << c.text;
        EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << c.variant << " " << c.text << "\n"
                                                                  << log.text().toStdString();
        if (c.starts) {
            EXPECT_EQ(IsOpenSsl3OrLater(), QByteArray(c.text).startsWith("OpenSSL 3")) << c.text;
            Dl_info info;
            // The full path is compared, because the file name is the same in each row. It shows
            // that the table now points into this copy and not into one bound earlier.
            ASSERT_TRUE(dladdr(reinterpret_cast<void *>(OSSL(RAND_bytes)), &info));
            EXPECT_EQ(QString::fromLocal8Bit(info.dli_fname), path);
        } else {
            EXPECT_EQ(dlopen(QFile::encodeName(path).constData(), RTLD_LAZY | RTLD_NOLOAD), nullptr)
                << "a refused library is closed";
        }
    }
}
