#pragma once
// Shared by the process, platform, file and inspection suites: the global log
// as text, the PATH stand-ins and a scratch directory in the private /tmp.
#include "global/cglobal.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace systest {

// Starts the global logger in /opt/vek/tmp (private to the test process).
inline void startLog()
{
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
}

// Everything the global logger wrote so far.
inline QString logText()
{
    return QString::fromUtf8(vektest::readFile(CGlobal::s_logFile));
}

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

} // namespace systest
