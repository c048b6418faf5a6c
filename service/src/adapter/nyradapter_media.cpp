// Virtual media, the controller's clock, certificate log-in state, the
// manager and reachability questions, and the diagnosis of a failed exchange.
#include "nyradapter.h"

#include "channel/zuvci.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "security/security.h"

#include <QFile>

namespace {

const QString kServiceRoot = QStringLiteral("/redfish/v1/");
const QString kCertificateAuthentication =
    QStringLiteral("/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/");
// Searched for in the raw reply of a failed mount, where it turns result 21 into 29.
const QString kMaximumConnections = QStringLiteral("Maximum number of connections are already established");
const QString kMinimumVersion = QStringLiteral("2.30");

// A collection's member list; a single record counts as a one-entry list.
HIntentList recordList(const CHIntent &record, const QString &name)
{
    // The list form is tried first and the single object second, so a name that is neither gives
    // an empty list and callers can loop over the result without a test.
    bool ok = false;
    HIntentList list = record.getHIntentList(name, &ok);
    if (!ok) {
        const HSharedPtr one = record.getHIntent(name, &ok);
        if (ok && one)
            list << one;
    }
    return list;
}

// A missing child object gives an empty string, the same as a child whose text is empty, so
// callers can't tell the two apart.
QString childText(const CHIntent &record, const QString &child, const QString &name)
{
    bool ok = false;
    const HSharedPtr object = record.getHIntent(child, &ok);
    return object ? object->getString(name, &ok) : QString();
}

// MediaTypes may be an array or a single string, and both end up in one list. Entries are compared
// whole and without regard to case: "dvd" matches "DVD", while "CD" does not.
bool hasMediaType(const CHIntent &device, const QString &mediaType)
{
    bool ok = false;
    QStringList types = device.getStringList(QStringLiteral("MediaTypes"), &ok);
    if (!ok) {
        const QString one = device.getString(QStringLiteral("MediaTypes"), &ok);
        if (ok)
            types << one;
    }
    return types.contains(mediaType, Qt::CaseInsensitive);
}

// Whether the controller channel's driver is there. The hypervisor has a
// package for it; elsewhere the channel's device layer tells whether the
// device opens.
bool channelDriverPresent()
{
    // Both are filled in by the hypervisor check and not used here.
    QString product, version;
    if (CGlobal::isEsxi(product, version))
        return CGlobal::isAroVibInstalled();
    // Initialize and terminate form a pair around the probe, and the handle has to be closed in
    // between, while the channel library is still up.
    ZuvCiInitialize(nullptr);
    HZUVCI device = nullptr;
    const bool opens = ZuvCiCreate(nullptr, &device, 2, ZUVCI_MAX_PACKET, 2, ZUVCI_MAX_PACKET, 0) == ZUVCI_SUCCESS;
    // The handle is tested rather than the result, so one handed out along with an error code is
    // closed too.
    if (device)
        ZuvCiClose(device);
    ZuvCiTerminate();
    return opens;
}

} // namespace

// Uses the Redfish property names. When the path is already known, etag keeps the value the caller
// passed in, because nothing is read.
int CNYRAdapter::findVirtualMedia(QString &path, const QString &mediaType, QString &etag)
{
    return walkVirtualMedia(path, mediaType, etag, false);
}

int CNYRAdapter::findVirtualMediaLegacy(QString &path, const QString &mediaType, QString &etag)
{
    return walkVirtualMedia(path, mediaType, etag, true);
}

// Goes from the managers collection to each manager, its media collection and the devices in it,
// and stops at the first device that takes the media type. With one manager and the match on the
// second device that is five reads: collection, manager, media collection and two devices. Pass
// path in empty, since it is written only when a device is found.
int CNYRAdapter::walkVirtualMedia(QString &path, const QString &mediaType, QString &etag, bool legacy)
{
    // One path per media type: a floppy image never goes to the DVD device.
    const QString typeKey = mediaType.toLower();
    // The key is lower case, so "DVD" and "dvd" share one entry. The Redfish and the legacy walk
    // share the map as well: a path found by one answers the other without a read.
    const auto kept = m_vmediapaths.constFind(typeKey);
    if (kept != m_vmediapaths.constEnd()) {
        path = kept.value();
        return 0;
    }
    // Redfish: "Members" / "@odata.id" and the manager's "VirtualMedia";
    // legacy: "links" / "Member" / "href" and "links" / "VirtualMedia".
    const QString idKey = legacy ? QStringLiteral("href") : QStringLiteral("@odata.id");
    // Both helpers hide the layout from the loops below. A legacy record without "links" gives an
    // empty list or an empty path, not a null dereference.
    auto members = [legacy](const CHIntent &collection) {
        if (!legacy)
            return recordList(collection, QStringLiteral("Members"));
        bool ok = false;
        const HSharedPtr links = collection.getHIntent(QStringLiteral("links"), &ok);
        return links ? recordList(*links, QStringLiteral("Member")) : HIntentList();
    };
    auto mediaCollection = [legacy, &idKey](const CHIntent &manager) {
        if (!legacy)
            return childText(manager, QStringLiteral("VirtualMedia"), idKey);
        bool ok = false;
        const HSharedPtr links = manager.getHIntent(QStringLiteral("links"), &ok);
        return links ? childText(*links, QStringLiteral("VirtualMedia"), idKey) : QString();
    };

    HSharedPtr managers;
    int rc = restGet(m_managerspath, managers, etag, false);
    // A read that succeeds but brings no record is reported as 1, so the caller does not take it
    // for success.
    if (rc != 0 || !managers)
        return rc != 0 ? rc : 1;
    bool ok = false;
    for (const HSharedPtr &manager : members(*managers)) {
        HSharedPtr managerRecord;
        rc = restGet(manager->getString(idKey, &ok), managerRecord, etag, false);
        // A manager or device that can't be read is skipped, so it does not hide a matching device
        // further on.
        if (rc != 0 || !managerRecord)
            continue;
        HSharedPtr collection;
        rc = restGet(mediaCollection(*managerRecord), collection, etag, false);
        if (rc != 0 || !collection)
            continue;
        for (const HSharedPtr &member : members(*collection)) {
            const QString devicePath = member->getString(idKey, &ok);
            HSharedPtr device;
            rc = restGet(devicePath, device, etag, false);
            if (rc != 0 || !device)
                continue;
            if (hasMediaType(*device, mediaType)) {
                // Holds the device of the latest successful walk, whatever its type. Later lookups
                // go by the per-type map, and a hit there leaves this member as it is.
                m_vmediapath = devicePath;
                m_vmediafound = true;
                m_vmediapaths.insert(typeKey, devicePath);
                path = devicePath;
                return 0;
            }
        }
    }
    // Without a match this is the code of the last read, which is 0 when that read went well.
    // Callers must therefore test for an empty path as well as the result.
    return rc;
}

// The tag of the walk is dropped here, because it belongs to whichever record was read last and
// not necessarily to the device.
int CNYRAdapter::getVirtualMediaPath(QString &path, const QString &mediaType)
{
    QString etag;
    return findVirtualMedia(path, mediaType, etag);
}

// False covers an empty drive, a device that was not found and a failed read alike. The tag comes
// from the device's own record and stays as passed in when no path is found.
bool CNYRAdapter::isVirtualMediaMounted(const QString &mediaType, QString &etag)
{
    QString path;
    const int found = getVirtualMediaPath(path, mediaType);
    VEK_LOG(LOG_INFO, QStringLiteral("Virtual Media path:%1").arg(path));
    if (found != 0 || path.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Unable to get Virtual Media path"));
        return false;
    }
    HSharedPtr device;
    const int rc = restGet(path, device, etag, false);
    if (rc != 0 || !device) {
        VEK_LOG(LOG_INFO, QStringLiteral("GET REST call error code = %1 for %2").arg(rc).arg(path));
        return false;
    }
    bool ok = false;
    const bool inserted = device->getBool(QStringLiteral("Inserted"), &ok);
    VEK_LOG(LOG_INFO, QStringLiteral("Aro Virtual media is mounted :%1").arg(inserted ? "YES" : "NO"));
    return inserted;
}

// True guarantees a path that is not empty, so mount and unmount send no PATCH without a target.
bool CNYRAdapter::devicePathForWrite(QString &path, const QString &mediaType)
{
    const int found = getVirtualMediaPath(path, mediaType);
    VEK_LOG(LOG_INFO, QStringLiteral("Virtual Media path:%1").arg(path));
    if (found == 0 && !path.isEmpty())
        return true;
    VEK_LOG(LOG_INFO, QStringLiteral("Not able to retreive the virtual media path"));
    return false;
}

// After a PATCH that succeeds, performOperation reads the device back unless the service is
// stopping, so the result, the response and etag are then those of the read. Without a device it
// returns 1 and sends nothing.
int CNYRAdapter::mountImage(const QString &imageUrl, const QString &mediaType, QString &etag)
{
    QString path;
    if (!devicePathForWrite(path, mediaType))
        return 1;
    CHIntent body;
    body.setString(QStringLiteral("Image"), imageUrl);
    // A DVD also gets the boot flag, set to false, nested as Oem, then m_oemkey, then
    // BootOnNextServerReset. Other media types send the Image property alone.
    if (mediaType.compare(QStringLiteral("DVD"), Qt::CaseInsensitive) == 0) {
        CHIntent boot;
        boot.setBool(QStringLiteral("BootOnNextServerReset"), false);
        CHIntent oem;
        oem.setHIntent(m_oemkey, &boot);
        body.setHIntent(QStringLiteral("Oem"), &oem);
    }
    QByteArray response;
    const int rc = performOperation(REST_RAWPATCH, path, response, etag, body);
    // Both the code and the text must match. A 21 with any other text is returned as 21.
    if (rc == 21 && QString::fromUtf8(response).contains(kMaximumConnections, Qt::CaseInsensitive))
        return 29;
    return rc;
}

int CNYRAdapter::unmountImage(const QString &mediaType)
{
    QString path;
    if (!devicePathForWrite(path, mediaType))
        return 1;
    // In a PATCH a property left out stays unchanged, so the null has to be sent explicitly to
    // clear the image. Parsing it from text gives a body that holds it.
    const HSharedPtr body = CHIntent::fromJson(QStringLiteral("{\"Image\": null}"));
    if (!body) {
        VEK_LOG(LOG_INFO, QStringLiteral("json hintent is null"));
        return 1;
    }
    QByteArray response;
    QString etag;
    const int rc = performOperation(REST_RAWPATCH, path, response, etag, *body);
    VEK_LOG(LOG_INFO, QStringLiteral("ret:%1").arg(rc));
    return rc;
}

// Returns the controller's text as it stands, without parsing it into a date, or an empty string
// when the record can't be read.
QString CNYRAdapter::getControllerDateTime(QString &etag)
{
    HSharedPtr record;
    if (restGet(m_datetimepath, record, etag, false) == 0 && record) {
        bool ok = false;
        return record->getString(QStringLiteral("DateTime"), &ok);
    }
    VEK_LOG(LOG_INFO, QStringLiteral("Unable to get ARO Time at this moment."));
    return QString();
}

// Both flags are written only once the reply has been parsed. On any result other than 0 they keep
// the caller's values.
int CNYRAdapter::getCacState(bool &certificateLogin, bool &strictCac)
{
    QByteArray response;
    QString etag;
    const int rc = performOperation(REST_RAWGET, kCertificateAuthentication, response, etag, CHIntent());
    if (rc != 0)
        return rc;
    // The JSON is taken to begin at the first brace, and whatever stands before it is dropped. A
    // reply with no brace, or one that does not parse, gives 1 although the exchange itself
    // returned 0.
    const int brace = response.indexOf('{');
    if (brace < 0)
        return 1;
    const HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(response.mid(brace)));
    if (!record)
        return 1;
    bool ok = false;
    certificateLogin = record->getBool(QStringLiteral("CertificateLoginEnabled"), &ok);
    strictCac = record->getBool(QStringLiteral("StrictCACModeEnabled"), &ok);
    VEK_LOG(LOG_INFO, QStringLiteral("isCertificateLoginEnabled is - %1 and isStrictCACModeEnabled is - %2")
                          .arg(int(certificateLogin))
                          .arg(int(strictCac)));
    return 0;
}

// Judged by the result code alone: any code other than 0 counts as unreachable, and the record's
// content is not looked at.
bool CNYRAdapter::isControllerReachable(QString &etag)
{
    HSharedPtr record;
    return restGet(m_managerspath, record, etag, false) == 0;
}

// False also when the service root can't be read, so it does not prove that no manager is in
// charge.
bool CNYRAdapter::isManagedByKordo()
{
    HSharedPtr root;
    QString etag;
    if (restGet(kServiceRoot, root, etag, false) != 0 || !root)
        return false;
    bool ok = false;
    const HSharedPtr oem = root->getHIntent(QStringLiteral("Oem"), &ok);
    // Each level is looked up only if the one above exists. A missing Oem or Brel ends in an empty
    // list, and the loop does not run.
    const HSharedPtr brel = oem ? oem->getHIntent(QStringLiteral("Brel"), &ok) : HSharedPtr();
    const HIntentList managers = brel ? recordList(*brel, QStringLiteral("Manager")) : HIntentList();
    bool managed = false;
    for (const HSharedPtr &entry : managers) {
        if (entry->getString(QStringLiteral("ExternalManager"), &ok)
                .compare(QStringLiteral("Kordo Manager"), Qt::CaseInsensitive) == 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("Server Managed by KDR"));
            managed = true;
        }
    }
    return managed;
}

// The first cause that fits wins, so the order of the tests decides the message: old firmware,
// missing driver, no m_redfish, service not running, and last the credentials.
void CNYRAdapter::diagnoseCommunicationFailure()
{
    // The user hears it once per adapter; later calls ask the controller
    // nothing either.
    if (m_diagnosed)
        return;
    QString message;
    QString versionText;
    // Generation 4 with version 2.10 gives 25 and stops here, while generation 5 passes whatever
    // its version. A version read that fails returns its own code, which leaves the cause to the
    // tests below.
    if (checkControllerVersion(versionText) == 25) {
        message = QStringLiteral("Current Aro version is less than v%1. Upgrade Aro firmware to v%1 or higher")
                      .arg(kMinimumVersion);
    } else if (!channelDriverPresent()) {
        message = QStringLiteral("Aro Pask Driver is not installed; VEK cannot function with out Aro Pask Driver");
    } else if (!m_redfish) {
        message = QStringLiteral("Unable to read Aro version details. Ensure that Aro version is v%1 or higher")
                      .arg(kMinimumVersion);
    } else if (CGlobal::livingServicePid() == 0 && !PaskLoginRefused()) {
        // A pid file left by a crash, naming nothing or another program,
        // is no running service either. Credentials the controller refused
        // are the cause whether the service runs or not: a restart would
        // not help, new credentials do.
        // Names the service script the installation lays down.
        message = QStringLiteral(
            "VEK service is not running. Execute '/opt/vek/bin/vekd.sh restart' and retry the command.");
    } else {
        // Only a controller in a higher security mode asks for a log-in it
        // can refuse; after a refusal no secured channel asks it again.
        QString state;
        // The refusal is tested first, so the security state is not requested after one. A state
        // that can't be read, or that reads "Production" in any case, leads to the general
        // message.
        if (PaskLoginRefused()
            || (getSecurityState(state) == 0 && state.compare(QStringLiteral("Production"), Qt::CaseInsensitive) != 0))
            message = QStringLiteral(
                "Aro is in a higher security mode. VEK needs credentials to communicate with Aro. Use vek -set "
                "arousername=<username> aropassword=<password> to set the Aro credentials. If Aro is in CAC mode, "
                "then use vek -addcertificate <path_to_certificate_file> to set the certificate details");
        else
            message = QStringLiteral(
                "Communication to Aro failed. If Aro is configured in any of the higher security modes, then use vek "
                "-set arousername=<username> aropassword=<password> to set the Aro credentials. If Aro is in CAC "
                "mode, then use vek -addcertificate <path_to_certificate_file> to set the certificate details");
    }
    // Reached from every branch above, so whichever message was chosen is the only one this
    // adapter prints.
    m_diagnosed = true;
    CGlobal::printConsole(message, true);
    CGlobal::printConsole(QStringLiteral("The configuration changes for the command will be saved once the details are provided"), true);
}
