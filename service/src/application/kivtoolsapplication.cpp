#include "application/kivtoolsapplication.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>

#include <stdexcept>

#include "global/cglobal.h"
#include "support/libclock.h"

namespace {

CKIVTOOLSApplication::SleepFunction g_sleep = ::nanosleep;
std::function<void()> g_sessionEndObserver;

const QString kRoot = QStringLiteral("KIVVEK");

// A version field as a decimal number; anything else counts as 0.
int versionField(const QStringList &fields, int index)
{
    if (index >= fields.size())
        return 0;
    bool ok = false;
    const int value = fields.at(index).toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

CKIVTOOLSApplication::CKIVTOOLSApplication(int &argc, char **argv, bool offline, bool redfish, bool miniIso)
    : QCoreApplication(argc, argv),
      nyrAdapter(QCoreApplication::applicationDirPath(), offline, redfish),
      // Only the two addresses are kept here; both objects are built next.
      metadataInterface(&nyrInterface, &jsonInterface, offline),
      nyrInterface(&nyrAdapter, offline, miniIso),
      jsonInterface(&nyrAdapter),
      offlineFlag(offline),
      redfishFlag(redfish),
      miniIsoFlag(miniIso),
      argCount(argc),
      argList(argv)
{
    CGlobal::s_appDir = QDir(QCoreApplication::applicationDirPath());
}

CKIVTOOLSApplication::~CKIVTOOLSApplication() = default;

int CKIVTOOLSApplication::setServiceState(const QString &state)
{
    metadataInterface.reloadCredentials();
    const QString stored = metadataInterface.getString(kRoot, QStringLiteral("ServiceState"));
    int rc = 0;
    // The write's result is the local record's: a refused controller write
    // is logged by the metadata interface, and the value stays in the local
    // record. No caller acts on the result.
    if (stored.compare(state, Qt::CaseInsensitive) != 0)
        rc = metadataInterface.setString(kRoot, QStringLiteral("ServiceState"), state);
    // Exactly "Stopped": the next start's first polling pass reloads the
    // stored log-in details. The record is changed under its own lock.
    if (state == QLatin1String("Stopped") && nyrAdapter.markCredentialsUnread() == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Successfully set the isread flag to false"));
    return rc;
}

int CKIVTOOLSApplication::setClosingServiceState()
{
    // Not cut short by the flag any more; the adapter still sees it and
    // makes no second try. A controller found not answering in this pass
    // fails it at once.
    kivsrv::SetLibStopCheck(nullptr);
    return setServiceState(QStringLiteral("Stopped"));
}

bool CKIVTOOLSApplication::isSelfUpdateInProgress()
{
    const QString status = metadataInterface.getString(kRoot, QStringLiteral("SelfUpdateStatus"));
    if (status.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0)
        return status.compare(QLatin1String("InProgress"), Qt::CaseInsensitive) == 0;
    if (!metadataInterface.getBool(kRoot, QStringLiteral("IsSelfUpdate")))
        return false;
    const QString requestor = metadataInterface.getString(kRoot, QStringLiteral("OperationRequestor"));

    // The recorded pid may since name another program: it counts only while
    // that process is the engine.
    const auto engineRunning = [this] {
        const int pid = metadataInterface.getInt(kRoot, QStringLiteral("KIVRUKPID"));
        return pid > 0
            && CGlobal::isEngineProcess(metadataInterface.getString(kRoot, QStringLiteral("StagingDirectory")), pid);
    };

    if (nyrAdapter.isRedfish()) {
        // The controller's queue is read live; a queue that cannot be read
        // or carries no count holds no items.
        int queued = 0;
        try {
            queued = metadataInterface.getInt(QStringLiteral("updatetaskqueue"), QStringLiteral("Members@odata.count"));
        } catch (const std::runtime_error &) {
            queued = 0;
        }
        if (queued > 0 && requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
            return engineRunning();
    }
    const QString request = metadataInterface.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    if (request.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0)
        return engineRunning();
    return false;
}

bool CKIVTOOLSApplication::parseVersion(const QString &version)
{
    const QStringList fields = version.split(QLatin1Char('.'));
    const int major = versionField(fields, 0);
    const int minor = versionField(fields, 1);
    QStringList third;
    if (fields.size() > 2)
        third << fields.at(2).section(QLatin1Char('-'), 0, 0);
    const int subMajor = versionField(third, 0);
    VEK_LOG(LOG_INFO, QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(subMajor));
    return major < 2 || (major == 2 && minor < 5);
}

int CKIVTOOLSApplication::loadRecordFromJsonFile(const QString &path, CHIntent &target)
{
    return CNYRAdapter::getHIntentFromJSONFile(path, target) == 0 ? 0 : 1;
}

void CKIVTOOLSApplication::deleteAroSession()
{
    if (g_sessionEndObserver)
        g_sessionEndObserver();
    QString ignored;
    nyrAdapter.deleteSession(ignored);
}

void CKIVTOOLSApplication::setSessionEndObserver(const std::function<void()> &observer)
{
    g_sessionEndObserver = observer;
}

void CKIVTOOLSApplication::setSleepFunction(SleepFunction function)
{
    g_sleep = function ? function : ::nanosleep;
}

CKIVTOOLSApplication::SleepFunction CKIVTOOLSApplication::sleepFunction()
{
    return g_sleep;
}

void CKIVTOOLSApplication::waitMilliseconds(int milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    QElapsedTimer timer;
    timer.start();
    struct timespec request;
    request.tv_sec = milliseconds / 1000;
    request.tv_nsec = long(milliseconds % 1000) * 1000000L;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, milliseconds);
        struct timespec remaining = {0, 0};
        if (g_sleep(&request, &remaining) == 0 || timer.elapsed() >= milliseconds)
            return;
    }
}
