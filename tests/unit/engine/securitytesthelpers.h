#pragma once
// Shared bits of the security utility's suites (header only): staging trees
// and packages made by tools/mkbundle from the test trust set, the log as an
// ordered list of records, and a fixture that checks the working directory.
#include "../global/globaltesthelpers.h"

#include "engine/securityutilitylinux.h"
#include "engine/trustanchors.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace securitytest {

inline QString testTrustDir()
{
#ifdef VEK_TEST_TRUST
    return QStringLiteral(VEK_TEST_TRUST);
#else
    return QString();
#endif
}

// An empty log that keeps DEBUG records too.
inline void startLog()
{
    globaltest::startEmptyLog();
    if (CGlobal::s_logger)
        CGlobal::s_logger->setDebugEnabled(true);
}

// Runs tools/mkbundle with the test trust set; the manifest it printed.
inline QJsonObject mkbundle(const QStringList &args)
{
    QByteArray out, err;
    QStringList all{QStringLiteral(VEK_MKBUNDLE)};
    all += args;
    const bool trusted = args.value(0) == QLatin1String("staging") || args.value(0) == QLatin1String("compsig");
    if (trusted)
        all << QStringLiteral("--trust") << testTrustDir();
    const int rc = vektest::runProgram(QStringLiteral("python3"), all, &out, &err, 120000);
    EXPECT_EQ(rc, 0) << "mkbundle " << args.join(QLatin1Char(' ')).toStdString() << ": " << err.toStdString();
    return QJsonDocument::fromJson(out).object();
}

// The test set's manifest (key ids, canned files).
inline QJsonObject trustManifest()
{
    return QJsonDocument::fromJson(vektest::readFile(testTrustDir() + QStringLiteral("/manifest.json"))).object();
}

inline QString makerKeyFile(int index)
{
    return testTrustDir() + QStringLiteral("/public/") + TrustAnchors::makerKeys().at(index).builtinFileName();
}

// rpm of the private database; its merged output, trimmed.
inline QString rpm(const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("rpm"), args);
    p.waitForFinished(60000);
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromLocal8Bit(p.readAll()).trimmed();
}

// The installed key names, sorted.
inline QStringList installedKeys()
{
    int code = 0;
    const QString out = rpm({QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}, &code);
    if (code != 0)
        return QStringList();
    QStringList names = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    names.sort();
    return names;
}

inline QStringList allMakerNames()
{
    QStringList names;
    for (const TrustAnchors::MakerKey &key : TrustAnchors::makerKeys())
        names.append(key.installedName());
    return names;
}

// Takes the keys of no maker out of rpm's ring again (a case that put one
// there leaves the ring as the other cases expect it).
inline void removeKeysOfNoMaker()
{
    const QStringList makers = allMakerNames();
    for (const QString &name : installedKeys()) {
        if (!makers.contains(name))
            rpm({QStringLiteral("-e"), QStringLiteral("--allmatches"), name});
    }
}

// "LEVEL::text" for one log record, blanks and line breaks removed.
inline QString record(int level, const QString &text)
{
    QString wanted = levelTag(level) + QStringLiteral("::") + text;
    return wanted.remove(QRegularExpression(QStringLiteral("[\n ]")));
}

// True when the log holds the records in this order (others may lie between);
// the first one missing is named in `missing`.
inline bool logHasInOrder(const QStringList &wanted, QString *missing = nullptr)
{
    const QStringList records = globaltest::logRecords(globaltest::logText());
    int at = 0;
    for (const QString &w : wanted) {
        while (at < records.size() && !(records.at(at).startsWith(w.section(QStringLiteral("::"), 0, 0) + QStringLiteral("::"))
                                        && records.at(at).contains(w.section(QStringLiteral("::"), 1))))
            ++at;
        if (at == records.size()) {
            if (missing)
                *missing = w;
            return false;
        }
        ++at;
    }
    return true;
}

#define EXPECT_LOG_IN_ORDER(...)                                                                        \
    do {                                                                                                \
        QString missingRecord;                                                                          \
        EXPECT_TRUE(securitytest::logHasInOrder(QStringList{__VA_ARGS__}, &missingRecord))             \
            << "missing (in order): " << missingRecord.toStdString() << "\nlog:\n"                      \
            << globaltest::logText().toStdString();                                                     \
    } while (0)

// Copies a tree (links kept as links).
inline bool copyTree(const QString &from, const QString &to)
{
    return vektest::runProgram(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) == 0;
}

inline bool entryExists(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

// A case of the utility: the test trust set embedded, libcrypto loaded, an
// empty log, /opt/vek/tmp as the agent's temporary directory; the working
// directory it started with is the one it ends with, unless the case says
// that a check leaves it elsewhere.
class SecurityUtilityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testTrustDir().isEmpty())
            GTEST_SKIP() << "another trust set is embedded; these fixtures sign with the test set's private keys";
        startLog();
        ASSERT_TRUE(globaltest::loadSystemCrypto());
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
        CGlobal::initTempDirectory();
        m_startDir = QDir::currentPath();
        ASSERT_TRUE(m_scratch.isValid());
    }

    void TearDown() override
    {
        if (!m_leavesWorkingDirectory && !m_startDir.isEmpty()) {
            EXPECT_EQ(QDir::currentPath().toStdString(), m_startDir.toStdString());
        }
        QDir::setCurrent(m_startDir.isEmpty() ? QDir::currentPath() : m_startDir);
    }

    QString scratch(const QString &name) const { return m_scratch.file(name); }
    // The working directory the case started with.
    void expectStartDirectory() const { EXPECT_EQ(QDir::currentPath().toStdString(), m_startDir.toStdString()); }

    CSecurityUtilityLinux utility;
    QString m_startDir;
    bool m_leavesWorkingDirectory = false;
    globaltest::ScratchDir m_scratch;
};

} // namespace securitytest
