#pragma once
// Shared bits of the global-utility suites (header only: every .cpp beside the
// tests is linked into all global test binaries): a fixed logger clock, the
// global log as text, the PATH stand-ins, a scratch directory in the private
// /tmp and the system's libcrypto.
#include "global/cglobal.h"
#include "global/logger.h"
#include "global/opensslloader.h"
#include "testhelpers.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

namespace globaltest {

// ---- logger ----

// The logger's clock fixed at 5 March 2024, 14:07:09.004 local time.
inline const char kFixedStamp[] = "Mar-05-2024 02:07:09:004 pm";

struct FixedClock
{
    static QDateTime now() { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 4)); }
    static void install() { CLogger::setClock(&FixedClock::now); }
};

// Starts the global logger in /opt/vek/tmp (private to the test process).
inline void startLog()
{
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
}

// A new global logger over an empty log file (the old logger and its file go).
inline void startEmptyLog()
{
    CGlobal::deleteGlobalLogger();
    if (!CGlobal::s_logFile.isEmpty())
        QFile::remove(CGlobal::s_logFile);
    startLog();
}

// Everything the global logger wrote so far.
inline QString logText()
{
    if (CGlobal::s_logFile.isEmpty())
        return QString();
    return QString::fromUtf8(vektest::readFile(CGlobal::s_logFile));
}

// The records of a log text, each without line breaks and blanks: the
// logger wraps long records over several lines, breaking inside a word or in
// place of a blank.
inline QStringList logRecords(const QString &log)
{
    static const QRegularExpression recordStart(QStringLiteral("\n(?=\\[(INFO|WARN|ERROR|DEBUG)\\] :: )"));
    static const QRegularExpression wrapping(QStringLiteral("[\n ]"));
    QStringList records = log.split(recordStart);
    for (QString &record : records)
        record.remove(wrapping);
    return records;
}

// Records of the log text `log` that carry `level` and contain `text`
// (line breaks and blanks ignored on both sides).
inline int countLogRecords(const QString &log, int level, const QString &text)
{
    QString wanted = text;
    wanted.remove(QRegularExpression(QStringLiteral("[\n ]")));
    const QString tag = levelTag(level) + QStringLiteral("::");
    int n = 0;
    for (const QString &record : logRecords(log))
        if (record.startsWith(tag) && record.contains(wanted))
            ++n;
    return n;
}

// The same in the global logger's current log file.
inline int countLogLines(int level, const QString &text)
{
    return countLogRecords(logText(), level, text);
}

// ---- programs and files ----

// The stand-ins go first on PATH; `variant` names a sub-directory of
// tools/fakebin that goes before them (for example "nopci").
inline void useFakebin(const QString &variant = QString())
{
    vektest::prependPath(vektest::fakebinDir());
    if (!variant.isEmpty())
        vektest::prependPath(vektest::fakebinDir() + QLatin1Char('/') + variant);
}

// A PATH that holds the system's programs but none of the stand-ins.
inline void useSystemPathOnly()
{
    qputenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
}

inline bool writeText(const QString &path, const QByteArray &data)
{
    return vektest::writeFile(path, data);
}

inline bool makeExecutable(const QString &path, const QByteArray &script)
{
    if (!vektest::writeFile(path, script))
        return false;
    return ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

// True while the process exists and is not a zombie.
inline bool running(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

inline mode_t modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A fresh directory below the private /tmp.
class ScratchDir
{
public:
    ScratchDir() : m_dir(QStringLiteral("/tmp/systest-XXXXXX")) {}
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }
    bool isValid() const { return m_dir.isValid(); }

private:
    QTemporaryDir m_dir;
};

// A tmpfs of `kib` KiB mounted at `path` for the life of the object, to show
// what a writer does when the disk is full.
class SmallFileSystem
{
public:
    SmallFileSystem(const QString &path, int kib) : m_path(path)
    {
        QDir().mkpath(path);
        const QByteArray options = "size=" + QByteArray::number(kib) + "k,mode=0755";
        m_mounted = ::mount("small", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            options.constData()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }
    // Takes every free block with a filler file; true once a write was refused.
    bool fill() const
    {
        QFile filler(m_path + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'f');
        for (int i = 0; i < 1 << 20; ++i) {
            if (filler.write(block) != block.size())
                return true;
        }
        return false;
    }

private:
    QString m_path;
    bool m_mounted = false;
};

// A case with a scratch directory and the global logger running.
class ScratchLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        startLog();
    }
    ScratchDir dir;
};

// ---- crypto ----

// Loads the system's libcrypto through the production search.
inline bool loadSystemCrypto()
{
    setCryptoLibraryDirectories(QStringList());
    return CGlobal::loadCryptoLibrary() == 0;
}

// A case with the global logger running and the system's libcrypto loaded.
class CryptoLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startLog();
        ASSERT_TRUE(loadSystemCrypto());
    }
};

// Runs the openssl command line tool; fails the test when it does not exit 0.
inline QByteArray openssl(const QStringList &args, const QByteArray &input = QByteArray())
{
    QByteArray out, err;
    const int rc = vektest::runProgram(QStringLiteral("openssl"), args, &out, &err, 60000, input);
    EXPECT_EQ(rc, 0) << "openssl " << args.join(QLatin1Char(' ')).toStdString() << ": " << err.toStdString();
    return out;
}

} // namespace globaltest
