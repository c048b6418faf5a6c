/*
 * Undoes process-wide changes after each GoogleTest case, so that cases can share one process.
 * CaseStateGuard owns three snapshots: the environment and working directory, the globals and
 * singletons of the code under test, and the files and mounts below the fixed roots. OnTestStart
 * fills them with take() and OnTestEnd writes them back with restore(). The restore order matters:
 * the logger and idle connections close first, the process then returns to its old directory, and
 * only then are a case's files deleted. Files are compared by path alone, so added paths are
 * removed while changed or deleted files stay as the case left them.
 */
#include "casestate.h"

#include "channel/pask.h"
#include "commands/status.h"
#include "security/pasksec_context.h"

#include "global/auditlog.h"
#include "global/cglobal.h"
#include "global/healthlogclient.h"
#include "global/logger.h"
#include "global/opensslloader.h"
#include "hermetic.h"
#include "hintent/dbconnectionpool.h"
#include "hintent/dbstatement.h"
#include "smbios/smbiosreader.h"
#include "smbios/vnic.h"
#include "support/libclock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/mount.h>

namespace vektest {
namespace {

// Mount points as the kernel lists them for this process (octal escapes undone).
QStringList mountPoints()
{
    QStringList points;
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return points;
    const QList<QByteArray> lines = info.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        // The fifth field is the mount point; shorter lines, such as the empty piece after the
        // last newline, were skipped above.
        QByteArray point = fields.at(4);
        QByteArray plain;
        for (int i = 0; i < point.size(); ++i) {
            // An escape is a backslash and three octal digits: \040 gives 4 * 8 = 32, a space.
            // Moving on by 3, plus the loop's own step, passes all four characters.
            if (point.at(i) == '\\' && i + 3 < point.size()) {
                plain.append(static_cast<char>(point.mid(i + 1, 3).toInt(nullptr, 8)));
                i += 3;
            } else {
                plain.append(point.at(i));
            }
        }
        points.append(QFile::decodeName(plain));
    }
    return points;
}

// Hermetic directories are resolved to canonical paths because the kernel lists mount points with
// symbolic links resolved, and FileState compares the two as text. A directory that does not exist
// has an empty canonical path and is left out. The lookup is repeated at each call, so a directory
// that a case creates counts at restore().
QStringList fixedRoots()
{
    QStringList roots;
    for (const std::string &dir : hermeticDirectories()) {
        const QString real = QFileInfo(QString::fromStdString(dir)).canonicalFilePath();
        if (!real.isEmpty())
            roots.append(real);
    }
    // The private RPM database too: a key a case imports goes with the case.
    if (!privateRpmDatabaseDirectory().empty())
        roots.append(QString::fromStdString(privateRpmDatabaseDirectory()));
    return roots;
}

// Every path below the fixed directories, mounts inside them left out (the
// checkout and build tree are bound in there).
void listTree(const QString &dir, const QSet<QString> &mounts, QSet<QString> &paths)
{
    // Hidden and System bring in dot files, sockets and dangling links, which a case can leave
    // behind as well.
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = dir + QLatin1Char('/') + name;
        paths.insert(path);
        const QFileInfo info(path);
        // A mount point's own path is recorded but not entered. Links to directories are not
        // followed either, which keeps the walk inside the root and free of loops.
        if (info.isDir() && !info.isSymLink() && !mounts.contains(path))
            listTree(path, mounts, paths);
    }
}

struct FileState
{
    QSet<QString> mounts;
    QSet<QString> paths;

    void take()
    {
        // One object serves all cases in turn, so the previous snapshot is emptied first.
        mounts.clear();
        paths.clear();
        const QStringList roots = fixedRoots();
        for (const QString &point : mountPoints()) {
            for (const QString &root : roots) {
                // The added slash keeps siblings apart: for a root /opt/vek, /opt/vek/data matches
                // but /opt/vek2 does not.
                if (point == root || point.startsWith(root + QLatin1Char('/')))
                    mounts.insert(point);
            }
        }
        for (const QString &root : roots)
            listTree(root, mounts, paths);
    }

    void restore() const
    {
        // Mounts a case left behind go first, the deepest first.
        const QStringList roots = fixedRoots();
        // A list rather than a set, because mounts stacked on one point are listed once each and
        // need one unmount each.
        QStringList added;
        for (const QString &point : mountPoints()) {
            if (mounts.contains(point))
                continue;
            for (const QString &root : roots) {
                if (point.startsWith(root + QLatin1Char('/')))
                    added.append(point);
            }
        }
        // A mount inside another has the longer path, so /opt/vek/a/b (12 characters) is unmounted
        // before /opt/vek/a (10).
        std::sort(added.begin(), added.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
        // MNT_DETACH takes a mount out of the tree even while something still uses it. This has to
        // come before the walk below, or the removal would reach into the mounted files.
        for (const QString &point : added)
            ::umount2(QFile::encodeName(point).constData(), MNT_DETACH);

        QSet<QString> now;
        for (const QString &root : roots)
            listTree(root, mounts, now);
        QStringList created = (now - paths).values();
        // Sorting puts a directory before what it holds, so once it is removed whole the loop can
        // skip the paths below it. The skip only saves work, since removing a path that is already
        // gone just fails.
        std::sort(created.begin(), created.end());
        QString removedTree;
        for (const QString &path : created) {
            if (!removedTree.isEmpty() && path.startsWith(removedTree + QLatin1Char('/')))
                continue;
            const QFileInfo info(path);
            // A link to a directory takes the else branch: the link is deleted and its target
            // keeps its contents.
            if (info.isDir() && !info.isSymLink()) {
                QDir(path).removeRecursively();
                removedTree = path;
            } else {
                QFile::remove(path);
            }
        }
    }
};

// Saved copies of settings and singletons. A new setting needs a field here, a line in take() and
// one in restore(); state learnt during a case, such as the SMBIOS table, is not saved but dropped
// in restore().
struct GlobalState
{
    // These initial values only fill the object until the first take(). A restore() without one
    // would write them over the real settings, for example a retry delay of 0.
    bool serviceMode = false;
    bool esxi70 = false;
    bool gatherLogsOnExit = false;
    QDir logDir, tempDir, baseDir, appDir;
    QString logFile;
    bool supportedPlatform = true;
    bool ownBuildCached = false;
    bool ownBuildNewer = false;
    CGlobal::StageTimer stageTimer;
    bool componentBundleAllowed = true;
    int copyRetryDelayMs = 0;
    int processStartTimeoutMs = 0;
    int mountTimeoutMs = 0;
    int busyLimitMs = 0;
    int busyPauseMs = 0;
    QStringList cryptoDirectories;
    COpenSslEntryPoints openSsl;
    // Holding the shared pointers keeps the earlier writer and client alive while a case has its
    // own installed, so restore() can put the same objects back.
    QSharedPointer<CSyslogWriter> syslogWriter;
    QSharedPointer<CHealthLogClient> healthLogClient;
    int vnicProbeTimeoutMs = 0;

    void take()
    {
        serviceMode = CGlobal::s_serviceMode;
        esxi70 = CGlobal::s_esxi70;
        gatherLogsOnExit = CGlobal::s_gatherLogsOnExit;
        logDir = CGlobal::s_logDir;
        tempDir = CGlobal::s_tempDir;
        baseDir = CGlobal::s_baseDir;
        appDir = CGlobal::s_appDir;
        logFile = CGlobal::s_logFile;
        supportedPlatform = CGlobal::s_supportedPlatform;
        ownBuildCached = CGlobal::s_ownBuildCached;
        ownBuildNewer = CGlobal::s_ownBuildNewer;
        stageTimer = CGlobal::s_stageTimer;
        componentBundleAllowed = CGlobal::s_componentBundleAllowed;
        copyRetryDelayMs = CGlobal::s_copyRetryDelayMs;
        processStartTimeoutMs = CGlobal::s_processStartTimeoutMs;
        mountTimeoutMs = CGlobal::s_mountTimeoutMs;
        busyLimitMs = CDBStatement::busyLimitMs();
        busyPauseMs = CDBStatement::busyPauseMs();
        cryptoDirectories = cryptoLibraryDirectories();
        openSsl = g_openSsl;
        syslogWriter = CSyslogWriter::instance();
        healthLogClient = CHealthLogClient::instance();
        vnicProbeTimeoutMs = Aro::VNIC::ProbeTimeoutMs();
    }

    void restore() const
    {
        // The global logger a case started goes with it; the next case starts
        // its own log file.
        CGlobal::closeGlobalLogger();
        CLogger::setClock(nullptr);
        // Idle connections a case opened point at files that go with the case.
        CDBConnectionPool::instance().clear();
        CGlobal::s_serviceMode = serviceMode;
        CGlobal::s_esxi70 = esxi70;
        CGlobal::s_gatherLogsOnExit = gatherLogsOnExit;
        CGlobal::s_logDir = logDir;
        CGlobal::s_tempDir = tempDir;
        CGlobal::s_baseDir = baseDir;
        CGlobal::s_appDir = appDir;
        CGlobal::s_logFile = logFile;
        CGlobal::s_supportedPlatform = supportedPlatform;
        CGlobal::s_ownBuildCached = ownBuildCached;
        CGlobal::s_ownBuildNewer = ownBuildNewer;
        CGlobal::s_stageTimer = stageTimer;
        CGlobal::s_componentBundleAllowed = componentBundleAllowed;
        CGlobal::s_copyRetryDelayMs = copyRetryDelayMs;
        CGlobal::s_processStartTimeoutMs = processStartTimeoutMs;
        CGlobal::s_mountTimeoutMs = mountTimeoutMs;
        CDBStatement::setBusyLimitMs(busyLimitMs);
        CDBStatement::setBusyPauseMs(busyPauseMs);
        setCryptoLibraryDirectories(cryptoDirectories);
        g_openSsl = openSsl;
        CSyslogWriter::setInstance(syslogWriter);
        CHealthLogClient::setInstance(healthLogClient);
        // The SMBIOS table and the virtual NIC found in it are read once per
        // process; a case's fixture table goes with the case.
        kivsrv::GetSmbiosReader().Unload();
        Aro::VNIC::Forget();
        Aro::VNIC::SetProbeTimeoutMs(vnicProbeTimeoutMs);
        // What the channel module learnt of a case's controller goes with it.
        PaskSec_ResetModuleState();
        Aro::ResetCachedGeneration();
        // A controller a case found not answering, and its stop request.
        PaskForgetUnreachable();
        kivsrv::SetLibStopCheck(nullptr);
    }
};

struct ProcessState
{
    QProcessEnvironment environment;
    QString currentDirectory;

    void take()
    {
        environment = QProcessEnvironment::systemEnvironment();
        currentDirectory = QDir::currentPath();
    }

    void restore() const
    {
        const QProcessEnvironment now = QProcessEnvironment::systemEnvironment();
        // Variables the case added are unset here; the second loop sets again those it changed or
        // removed and leaves the others untouched.
        for (const QString &name : now.keys()) {
            if (!environment.contains(name))
                qunsetenv(name.toLocal8Bit().constData());
        }
        for (const QString &name : environment.keys()) {
            const QString value = environment.value(name);
            if (!now.contains(name) || now.value(name) != value)
                qputenv(name.toLocal8Bit().constData(), value.toLocal8Bit());
        }
        QDir::setCurrent(currentDirectory);
    }
};

// GoogleTest reports a test's start before it builds the fixture and its end after the fixture is
// destroyed, so SetUp and TearDown fall inside the guarded span. What SetUpTestSuite does comes
// before the suite's first snapshot and therefore outlasts the single case.
class CaseStateGuard : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo &) override
    {
        m_process.take();
        m_globals.take();
        m_files.take();
    }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        m_globals.restore();
        m_process.restore();
        m_files.restore();
    }

private:
    ProcessState m_process;
    GlobalState m_globals;
    FileState m_files;
};

} // namespace

void installCaseStateGuard()
{
    // A second guard would take and restore everything twice, so later calls do nothing.
    // GoogleTest's listener list owns the appended guard and deletes it.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseStateGuard);
}

} // namespace vektest
