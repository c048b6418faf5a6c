// Construction, the REST path table and the inter-process lock file.
#include "nyradapter.h"

#include "global/cglobal.h"
#include "platform/cryptointerface.h"
#include "redfishlib.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// CGlobal::s_tempDir must be set up before an adapter is built, because the lock file is opened
// here. The redfish flag has to be stored before fillPathTable runs, which reads it to choose
// between the two path variants.
CNYRAdapter::CNYRAdapter(const QString &applicationDir, bool flag, bool redfish)
    : m_redfish(redfish)
{
    Q_UNUSED(applicationDir);
    Q_UNUSED(flag);
    m_basedir = QStringLiteral("/opt/vek/bin");
    m_toolpath = QStringLiteral("/opt/vek/rest/usr/sbin/arorest");
    m_tooldir = QStringLiteral("/opt/vek/rest/usr/sbin/");
    m_keyfile = QStringLiteral("/opt/vek/vital/vek_aes");
    createLockFile();
    fillPathTable();
}

CNYRAdapter::~CNYRAdapter()
{
    delete m_redfishlib;
    m_redfishlib = nullptr;
    delete m_crypto;
    m_crypto = nullptr;
    // Closing gives up a file lock still held through this descriptor. The file itself stays: were
    // it removed, one process could lock the old file and another a new one of the same name.
    if (m_lockfd != -1)
        ::close(m_lockfd);
    m_lockfd = -1;
}

void CNYRAdapter::fillPathTable()
{
    // One row a member: the Redfish and the legacy variant.
    struct PathRow
    {
        // A pointer to member lets one loop fill the fields, so a further path takes a row here
        // and a QString member.
        QString CNYRAdapter::*member;
        const char *redfish;
        const char *legacy;
    };
    // Built once, on the first call, and shared by later adapters, which is why a row carries both
    // variants instead of the chosen one. The REST paths of the Redfish column end in a slash and
    // those of the legacy column do not, so code that appends to a path has to allow for both.
    static const PathRow kPathTable[] = {
        {&CNYRAdapter::m_sessionspath, "/redfish/v1/Sessions/", "/rest/v1/Sessions"},
        {&CNYRAdapter::m_providerspath, "/redfish/v1/Providers/", "/rest/v1/Providers"},
        {&CNYRAdapter::m_managerspath, "/redfish/v1/Managers/", "/rest/v1/Managers"},
        {&CNYRAdapter::m_managerpath, "/redfish/v1/Managers/1/", "/rest/v1/Managers/1"},
        {&CNYRAdapter::m_systempath, "/redfish/v1/Systems/1/", "/rest/v1/Systems/1"},
        {&CNYRAdapter::m_registryenpath, "/redfish/v1/registrystore/registries/en/vekreg.v3_0_0.vekreg/",
            "/rest/v1/registrystore/registries/en/vekreg.3.0.0"},
        {&CNYRAdapter::m_registryjppath, "/redfish/v1/registrystore/registries/jp/vekreg.v3_0_0.vekreg/",
            "/rest/v1/registrystore/registries/jp/vekreg.3.0.0"},
        {&CNYRAdapter::m_schemaenpath, "/redfish/v1/schemastore/en/VEK.v3_0_0.json/",
            "/rest/v1/schemastore/en/vek.3.0.0"},
        {&CNYRAdapter::m_settingsschemaenpath, "/redfish/v1/schemastore/en/VEKSettings.v3_0_0.json/",
            "/rest/v1/schemastore/en/veksettings.3.0.0"},
        {&CNYRAdapter::m_tasksettingsschemaenpath, "/redfish/v1/schemastore/en/VEKTaskSettings.v3_0_0.json/",
            "/redfish/v1/schemastore/en/VEKTaskSettings.3.0.0"},
        {&CNYRAdapter::m_inventoryschemaenpath, "/redfish/v1/schemastore/en/VEKSystemInventory.v3_0_0.json/",
            "/rest/v1/schemastore/en/veksysteminventory.3.0.0"},
        {&CNYRAdapter::m_schemajppath, "/redfish/v1/schemastore/jp/VEK.v3_0_0.json/",
            "/rest/v1/schemastore/jp/vek.3.0.0"},
        {&CNYRAdapter::m_settingsschemajppath, "/redfish/v1/schemastore/jp/VEKSettings.v3_0_0.json/",
            "/rest/v1/schemastore/jp/veksettings.3.0.0"},
        {&CNYRAdapter::m_tasksettingsschemajppath, "/redfish/v1/schemastore/jp/VEKTaskSettings.v3_0_0.json/",
            "/redfish/v1/schemastore/jp/VEKTaskSettings.3.0.0"},
        {&CNYRAdapter::m_inventoryschemajppath, "/redfish/v1/schemastore/jp/VEKSystemInventory.v3_0_0.json/",
            "/rest/v1/schemastore/jp/veksysteminventory.3.0.0"},
        {&CNYRAdapter::m_vmedia2path, "/redfish/v1/Managers/1/VirtualMedia/2/", "/rest/v1/Managers/1/VirtualMedia/2"},
        {&CNYRAdapter::m_vmedia1path, "/redfish/v1/Managers/1/VirtualMedia/1/", "/rest/v1/Managers/1/VirtualMedia/1"},
        {&CNYRAdapter::m_datetimepath, "/redfish/v1/Managers/1/DateTime/", "/rest/v1/Managers/1/DateTime"},
        {&CNYRAdapter::m_providerfile, "../data/VEKProvider_Lyn10.json", "../data/VEKProvider.json"},
        {&CNYRAdapter::m_registryenfile, "../data/VEKRegistryEN_Redfish_zipped.json.gz",
            "../data/VEKRegistryEN_Legacy_zipped.json.gz"},
        {&CNYRAdapter::m_registryjpfile, "../data/VEKRegistryJP_Redfish_zipped.json.gz",
            "../data/VEKRegistryJP_Legacy_zipped.json.gz"},
        {&CNYRAdapter::m_schemafile, "../data/VEKSchema_Redfish_zipped.json.gz",
            "../data/VEKSchema_Legacy_zipped.json.gz"},
        {&CNYRAdapter::m_settingsschemafile, "../data/VEKSettingsSchema_Redfish_zipped.json.gz",
            "../data/VEKSettingsSchema_Legacy_zipped.json.gz"},
        {&CNYRAdapter::m_tasksettingsschemafile, "../data/VEKTasksettings_Redfish_zipped.json.gz",
            "../data/VEKTasksettings_Legacy_zipped.json.gz"},
        {&CNYRAdapter::m_inventoryschemafile, "../data/VEKSystemInventorySchema_Redfish_zipped.json.gz",
            "../data/VEKSystemInventorySchema_Legacy_zipped.json.gz"},
        {&CNYRAdapter::m_settingsdatafile, "../data/VEKSettings_Lyn10.json", "../data/VEKSettings.json"},
        {&CNYRAdapter::m_oemkey, "Brel", "Kiv"},
        {&CNYRAdapter::m_serversettingspath, "/redfish/v1/systems/1/kivserversettings/",
            "/rest/v1/systems/1/kivserversettings"},
        {&CNYRAdapter::m_rootpath, "/redfish/v1/systems/1/kivvek/", "/rest/v1/systems/1/kivvek"},
    };

    // With m_redfish set, m_managerpath becomes "/redfish/v1/Managers/1/", otherwise
    // "/rest/v1/Managers/1". The literals are plain ASCII, which Latin-1 covers.
    for (const PathRow &row : kPathTable)
        this->*row.member = QString::fromLatin1(m_redfish ? row.redfish : row.legacy);
}

void CNYRAdapter::createLockFile()
{
    if (CGlobal::s_tempDir.exists()) {
        m_lockpath = CGlobal::s_tempDir.absoluteFilePath(QStringLiteral("arorest.lock"));
    } else {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to get temp path"));
        m_lockpath.clear();
    }
    // The agent's temporary folder must be its own, and the lock a regular
    // file: a planted link or FIFO is neither followed nor waited on.
    if (!m_lockpath.isEmpty() && !CGlobal::isSafeAgentDirectory(CGlobal::s_tempDir.absolutePath())) {
        // The cleared path keeps a folder that failed the check from being used through m_lockpath
        // later.
        m_lockpath.clear();
        return;
    }
    // O_CREAT comes without O_EXCL: whichever process is first creates the file and the others
    // open the same one, which is what makes their locks meet.
    if (!m_lockpath.isEmpty())
        m_lockfd = CGlobal::openRegularFile(m_lockpath, O_RDWR | O_CREAT, 0700);
    if (m_lockfd == -1)
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to create %1 file").arg(m_lockpath));
}

// The threads of this process share the one descriptor, which flock does not
// tell apart: the mutex keeps them apart, the file lock other processes. The
// mutex is held exactly while lock() has answered 0 and unlock() not yet run.
int CNYRAdapter::lock()
{
    m_mutex.lock();
    // Here and after a failed flock the mutex is given back, so a caller that got 1 must not call
    // unlock().
    if (m_lockfd == -1) {
        m_mutex.unlock();
        return 1;
    }
    int rc;
    // flock waits without a time limit while another process holds the lock; a signal that
    // interrupts it just starts the wait again.
    do
        rc = ::flock(m_lockfd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        m_mutex.unlock();
        return 1;
    }
    return 0;
}

int CNYRAdapter::unlock()
{
    // lock() keeps no mutex when there is no lock file, so there is none to release.
    if (m_lockfd == -1)
        return 1;
    // The file lock goes before the mutex. In the other order a waiting thread could pass flock at
    // once on the shared descriptor, and this LOCK_UN would then take the lock away from it.
    const int rc = ::flock(m_lockfd, LOCK_UN) == 0 ? 0 : 1;
    // Released even when flock failed, or the next lock() would hang.
    m_mutex.unlock();
    return rc;
}

// Scoped form of the locking: the mutex is held for the object's life whether or not the file lock
// was had, where lock() would give it back. The adapter must outlive this object.
CNYRAdapter::HandOver::HandOver(CNYRAdapter &adapter) : m_adapter(adapter)
{
    m_adapter.m_mutex.lock();
    m_fileLocked = m_adapter.m_lockfd != -1 && ::flock(m_adapter.m_lockfd, LOCK_EX) == 0;
}

CNYRAdapter::HandOver::~HandOver()
{
    // Gives back just what the constructor got, with the file lock ahead of the mutex as in
    // unlock().
    if (m_fileLocked)
        ::flock(m_adapter.m_lockfd, LOCK_UN);
    m_adapter.m_mutex.unlock();
}
