// The trust anchors the build embeds: exactly the trust set's public files,
// the maker key table made from it, no private key anywhere in what ships,
// and a configure that refuses an incomplete set.
#include "securitytesthelpers.h"

#include "installedagent.h"

#include <QDirIterator>
#include <QJsonArray>

#include <functional>

namespace {

// With no test set the path would be just "/public", so callers rely on SetUp having skipped the
// test in that case.
QString publicDir()
{
    return securitytest::testTrustDir() + QStringLiteral("/public");
}

class TrustAnchorsTest : public ::testing::Test
{
protected:
    // The start directory is stored before the skip, because TearDown still runs for a skipped
    // test and would otherwise compare against an empty string.
    void SetUp() override
    {
        m_startDir = QDir::currentPath();
        if (securitytest::testTrustDir().isEmpty())
            GTEST_SKIP() << "another trust set is embedded; the comparison needs the test set's files";
    }
    void TearDown() override { EXPECT_EQ(QDir::currentPath(), m_startDir); }
    QString m_startDir;
};

TEST_F(TrustAnchorsTest, EveryFileOfTheSetIsReadableByItsNameAndNothingElseIs)
{
    CSecurityUtilityLinux utility; // its constructor registers the resources
    const QStringList names = QDir(publicDir()).entryList(QDir::Files);
    // Ten files are the nine that must be readable as resources plus makerkeys.txt. A file added
    // to the set has to be counted here.
    ASSERT_EQ(names.size(), 10);
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        QByteArray bytes;
        // The key list is input for the build, which turns it into the table, and must not be
        // readable by name at run time.
        if (name == QLatin1String("makerkeys.txt")) {
            EXPECT_FALSE(TrustAnchors::builtinBytes(name, bytes));
            continue;
        }
        QFile resource(QStringLiteral(":/") + name);
        ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
        EXPECT_EQ(resource.readAll(), vektest::readFile(publicDir() + QLatin1Char('/') + name));
    }
    QByteArray bytes;
    EXPECT_FALSE(TrustAnchors::builtinBytes(QStringLiteral("ruk999.sha512"), bytes));
    // A name with a path in front of it must not resolve, even when its last part looks like a
    // file name.
    EXPECT_FALSE(TrustAnchors::builtinBytes(QStringLiteral("../public/NEWARO5.pem"), bytes));
}

TEST_F(TrustAnchorsTest, TheKeyTableIsTheSetsFourKeysInOrder)
{
    // Each line reads "<id> <release>". Skipping empty parts drops the piece after the final
    // newline, which would otherwise count as a fifth line.
    const QStringList lines = QString::fromLatin1(vektest::readFile(publicDir() + QStringLiteral("/makerkeys.txt")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    ASSERT_EQ(TrustAnchors::makerKeys().size(), 4);
    const QJsonArray manifestKeys = securitytest::trustManifest().value(QStringLiteral("makerKeys")).toArray();
    for (int i = 0; i < 4; ++i) {
        const TrustAnchors::MakerKey &key = TrustAnchors::makerKeys().at(i);
        EXPECT_EQ(key.id + QLatin1Char(' ') + key.release, lines.at(i));
        EXPECT_EQ(key.builtinFileName(), key.id.toUpper() + QStringLiteral(".pub"));
        EXPECT_EQ(key.installedName(), manifestKeys.at(i).toObject().value(QStringLiteral("installedName")).toString());
        // The name is placed behind "x ", so the pattern has to find it inside a longer line and
        // not just at the start.
        EXPECT_TRUE(QRegularExpression(key.installedPattern()).match(QStringLiteral("x ") + key.installedName()).hasMatch());
    }
    // The name rpm gives each imported key is the one the table holds.
    int code = 0;
    securitytest::rpm({QStringLiteral("--import"), securitytest::makerKeyFile(0)}, &code);
    ASSERT_EQ(code, 0);
    // Comparing with a list of one also requires that the database held no key before this import.
    EXPECT_EQ(securitytest::installedKeys(), QStringList{TrustAnchors::makerKeys().at(0).installedName()});
}

TEST_F(TrustAnchorsTest, NoPrivateKeyInTheExecutableOrTheInstalledTree)
{
    const QByteArray binary = vektest::readFile(vektest::binaryDir() + QStringLiteral("/service/vek"));
    // An unreadable file would come back empty, and the search for a private key would then pass
    // without having looked at anything.
    ASSERT_FALSE(binary.isEmpty());
    EXPECT_FALSE(binary.contains("PRIVATE KEY"));
    EXPECT_TRUE(binary.contains("NEWARO5.pem") || binary.contains("N\0E\0W\0A\0R\0O\0"));

    // The installer helper answers an error text, and an empty one means success.
    const QString failed = vektest::installAgent();
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    int files = 0;
    QDirIterator it(QStringLiteral("/opt/vek"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++files;
        EXPECT_FALSE(vektest::readFile(path).contains("PRIVATE KEY")) << path.toStdString();
    }
    // Guards the loop above: with no files found, it would pass without a single check.
    EXPECT_GT(files, 1);
}

TEST_F(TrustAnchorsTest, ConfigureRefusesAnIncompleteOrMalformedSet)
{
    globaltest::ScratchDir scratch;
    struct Case
    {
        const char *what;
        // Damages a copy of the public set in one respect, so that the expected message can be
        // tied to that change.
        std::function<void(const QString &)> change;
        const char *message;
    };
    const Case cases[] = {
        {"ARO5.rsa missing", [](const QString &d) { QFile::remove(d + QStringLiteral("/ARO5.rsa")); }, "ARO5.rsa is missing"},
        {"three maker keys",
         [](const QString &d) {
             const QByteArray text = vektest::readFile(d + QStringLiteral("/makerkeys.txt"));
             // Drops the last line. The search starts at size - 2 to step over the final newline:
             // for "a\nb\n" it starts at 2, finds the newline at 1, and keeps the first 2
             // characters, "a\n".
             vektest::writeFile(d + QStringLiteral("/makerkeys.txt"), text.left(text.lastIndexOf('\n', text.size() - 2) + 1));
         },
         "makerkeys.txt is malformed"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own set and build folder, so nothing cached by one configure run
        // reaches the next and the shared set stays intact.
        const QString set = scratch.file(QStringLiteral("set%1").arg(++n));
        ASSERT_TRUE(securitytest::copyTree(publicDir(), set));
        c.change(set);
        QByteArray out, err;
        const int rc = vektest::runProgram(QStringLiteral(VEK_CMAKE_COMMAND),
                                           {QStringLiteral("-S"), vektest::sourceDir(), QStringLiteral("-B"),
                                            scratch.file(QStringLiteral("build%1").arg(n)), QStringLiteral("-G"),
                                            QStringLiteral("Ninja"), QStringLiteral("-DVEK_TRUST_DIR=") + set,
                                            QStringLiteral("-DVEK_BUILD_TESTS=OFF")},
                                           &out, &err, 240000);
        EXPECT_NE(rc, 0);
        // CMake wraps long messages over several lines, so whitespace is collapsed before the
        // search. The text is checked because a non-zero exit alone could have another cause.
        EXPECT_TRUE(QString::fromLocal8Bit(err).simplified().contains(QLatin1String(c.message))) << err.toStdString();
    }
}

TEST_F(TrustAnchorsTest, MakingAnExistingSetAgainChangesNothing)
{
    globaltest::ScratchDir scratch;
    const QString copy = scratch.file(QStringLiteral("trust"));
    ASSERT_TRUE(securitytest::copyTree(securitytest::testTrustDir(), copy));
    // Maps each path to its content, so added, removed and changed files all show up in the
    // comparison. Files below gnupg are left out.
    auto snapshot = [&copy] {
        QMap<QString, QByteArray> files;
        QDirIterator it(copy, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.contains(QLatin1String("/gnupg/")))
                files.insert(path, vektest::readFile(path));
        }
        return files;
    };
    const QMap<QString, QByteArray> before = snapshot();
    // Two empty snapshots would be equal as well, so the set must first be shown to hold files.
    ASSERT_GT(before.size(), 20);
    const QJsonObject manifest = securitytest::mkbundle({QStringLiteral("trust"), copy});
    EXPECT_EQ(manifest.value(QStringLiteral("makerKeys")), securitytest::trustManifest().value(QStringLiteral("makerKeys")));
    // Compared inside EXPECT_TRUE, so a failure does not print the contents of the files.
    EXPECT_TRUE(snapshot() == before);
}

} // namespace
