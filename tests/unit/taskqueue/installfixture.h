#pragma once
// Shared bits of the installer suites: packages built in the test with zip,
// the component fixture, the esxcli stand-in's driving files and what the
// stand-ins recorded.
#include "taskqueue/install.h"

#include "../global/globaltesthelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>

namespace installtest {

using globaltest::countLogLines;
using globaltest::logText;

// The staging directory; its blank shows that every path travels as one word.
inline const QString kStage = QStringLiteral("/opt/vek/tmp/queued stage");

// One program run as a stand-in recorded it.
struct Recorded
{
    QString cwd;
    QStringList args;
};

// Runs recorded as "[cwd=DIR]", "argc=N" and N argument lines.
inline QList<Recorded> readRuns(const QString &path)
{
    QList<Recorded> runs;
    const QStringList lines = QString::fromUtf8(vektest::readFile(path)).split(QLatin1Char('\n'));
    QString cwd;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QLatin1String("cwd="))) {
            cwd = lines[i].mid(4);
        } else if (lines[i].startsWith(QLatin1String("argc="))) {
            const int n = lines[i].mid(5).toInt();
            runs.append({cwd, lines.mid(i + 1, n)});
            i += n;
            cwd.clear();
        }
    }
    return runs;
}

class InstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scratch.isValid());
        globaltest::startLog();
        CGlobal::initTempDirectory();
        globaltest::useFakebin();
        ASSERT_TRUE(QDir().mkpath(esxcliDir()));
        ASSERT_TRUE(QDir().mkpath(kStage));
        qputenv("VEK_FAKE_ESXCLI_DIR", QFile::encodeName(esxcliDir()));
        qputenv("VEK_FAKE_ESXCLI_ARGV_LOG", QFile::encodeName(esxcliLog()));
        qputenv("VEK_FAKE_COMPONENT_RECORD", QFile::encodeName(componentRecord()));
        setEsxiVersion(QStringLiteral("7.0.3"));
    }

    static void setEsxiVersion(const QString &version) { qputenv("VEK_FAKE_ESXI_VERSION", version.toUtf8()); }

    QString scratch(const QString &name) const { return m_scratch.file(name); }
    QString esxcliDir() const { return scratch(QStringLiteral("esxcli")); }
    QString esxcliLog() const { return scratch(QStringLiteral("esxcli.argv")); }
    QString componentRecord() const { return scratch(QStringLiteral("component.record")); }
    QList<Recorded> esxcliCalls() const { return readRuns(esxcliLog()); }
    QList<Recorded> componentRuns() const { return readRuns(componentRecord()); }

    // A driving file of the esxcli stand-in ("Fw_VMw.zip.install", ...).
    void esxcli(const QString &file, const QByteArray &content) const
    {
        ASSERT_TRUE(vektest::writeFile(esxcliDir() + QLatin1Char('/') + file, content));
    }

    static QByteArray fixture()
    {
        return vektest::readFile(vektest::sourceDir() + QStringLiteral("/tests/support/fakecomponent.sh"));
    }

    // A zip at `path` holding `entries` (name and content, executable when
    // the content starts with "#!"), made by Info-ZIP zip.
    QString makeZip(const QString &path, const QList<QPair<QString, QByteArray>> &entries) const
    {
        QTemporaryDir tree(scratch(QStringLiteral("tree-XXXXXX")));
        for (const auto &entry : entries) {
            const QString file = tree.filePath(entry.first);
            EXPECT_TRUE(vektest::writeFile(file, entry.second));
            if (entry.second.startsWith("#!"))
                QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadOther | QFileDevice::ExeOther);
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        QByteArray out, err;
        const int rc = vektest::runProgram(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && zip -q -r \"$2\" ."), QStringLiteral("sh"), tree.path(),
             QFileInfo(path).absoluteFilePath()},
            &out, &err);
        EXPECT_EQ(rc, 0) << err.toStdString();
        return path;
    }

    // The bytes of a zip holding `entries`, for nesting.
    QByteArray zipBytes(const QList<QPair<QString, QByteArray>> &entries) const
    {
        const QString path = scratch(QStringLiteral("inner-%1.zip").arg(++m_zips));
        makeZip(path, entries);
        return vektest::readFile(path);
    }

    // A package in the staging directory holding one entry.
    QString package(const QString &name, const QString &entry, const QByteArray &content) const
    {
        return makeZip(kStage + QLatin1Char('/') + name, {{entry, content}});
    }

    globaltest::ScratchDir m_scratch;
    mutable int m_zips = 0;
};

// Every package trusted, or none.
inline CInstall::PackageCheck trustAll()
{
    return [](const QString &) { return true; };
}

} // namespace installtest
