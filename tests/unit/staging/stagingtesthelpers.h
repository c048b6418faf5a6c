#pragma once
// Shared bits of the staging suites: the waits of waitMilliseconds recorded
// instead of slept, and bundle media built with the fixture builder.
#include <QDir>
#include <QDirIterator>
#include <QList>
#include <QString>
#include <QStringList>

#include <ctime>

#include <sys/mount.h>

#include "application/kivtoolsapplication.h"
#include "testhelpers.h"

namespace stagingtest {

inline QList<long> g_waits;
inline int recordWait(const struct timespec *request, struct timespec *)
{
    g_waits << long(request->tv_sec) * 1000 + request->tv_nsec / 1000000;
    return 0;
}

// Records the waits for the life of the object.
struct RecordedWaits
{
    RecordedWaits()
    {
        g_waits.clear();
        CKIVTOOLSApplication::setSleepFunction(&recordWait);
    }
    ~RecordedWaits() { CKIVTOOLSApplication::setSleepFunction(nullptr); }
};

// The kernel's CD-ROM table and block-device folders as private tmpfs for the
// life of the object, laid before the simulator starts so it writes into the
// same tables the agent reads (never the host's).
class KernelMediaTables
{
public:
    KernelMediaTables() = default;
    KernelMediaTables(const KernelMediaTables &) = delete;
    KernelMediaTables &operator=(const KernelMediaTables &) = delete;
    ~KernelMediaTables()
    {
        if (m_sys)
            ::umount2("/sys/block", MNT_DETACH);
        if (m_proc)
            ::umount2("/proc/sys/dev", MNT_DETACH);
    }
    bool cover()
    {
        m_proc = ::mount("fixture", "/proc/sys/dev", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
        m_sys = m_proc && ::mount("fixture", "/sys/block", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
        return m_sys;
    }

private:
    bool m_proc = false;
    bool m_sys = false;
};

inline QString bundleMediaScript()
{
    return vektest::sourceDir() + QStringLiteral("/tools/mkbundle/bundlemedia.py");
}

// The bundle tree `tree` as a bundle ISO at `out` (its files under
// "packages/", or "kiv/swpackages/"), made by the fixture builder; false when
// it failed.
inline bool makeBundleIso(const QString &out, const QString &tree, bool swpackages = false)
{
    QStringList args{QStringLiteral(VEK_MKBUNDLE), QStringLiteral("staging"), tree, QStringLiteral("--iso"), out};
    if (swpackages)
        args << QStringLiteral("--swpackages");
    return vektest::runProgram(QStringLiteral("python3"), args) == 0;
}

// `tree` as an ISO image as it is (no package folder added).
inline bool makePlainIso(const QString &out, const QString &tree)
{
    return vektest::runProgram(QStringLiteral("xorriso"),
                               {QStringLiteral("-as"), QStringLiteral("mkisofs"), QStringLiteral("-R"),
                                QStringLiteral("-J"), QStringLiteral("-o"), out, tree}) == 0;
}

// The offline deploy's media from a JSON description (bundlemedia.py).
inline bool makeOfflineMedia(const QString &dir, const QByteArray &description)
{
    return vektest::runProgram(QStringLiteral("python3"),
                               {bundleMediaScript(), QStringLiteral("offline-media"), dir,
                                QString::fromUtf8(description)}) == 0;
}

// Every file below `root`, hidden ones too, as relative paths, sorted.
inline QStringList fileTree(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace stagingtest
