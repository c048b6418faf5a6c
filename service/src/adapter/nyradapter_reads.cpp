// Namespace and resource reads, the task-queue read and namespace discovery.
#include "nyradapter.h"

#include "global/cglobal.h"
#include "records/namespacerecords.h"
#include "records/namespacecontentcheck.h"
#include "records/arotaskqueuens.h"

namespace {
// A segment under a base path: the Redfish bases end in the resource's own
// name and "/", the legacy ones end without a slash.
QString joinSegment(const QString &base, const QString &segment, const QLatin1String &slashedEnd)
{
    // With the Redfish base ".../kivvek/" and "settings" this gives ".../kivvek/settings/". The
    // legacy base ".../kivvek" fails the test and gives ".../kivvek/settings", so the result keeps
    // the slash style of its base.
    if (base.endsWith(slashedEnd, Qt::CaseInsensitive))
        return base + segment + QLatin1Char('/');
    return base + QLatin1Char('/') + segment;
}
} // namespace

// Turns a page name and an optional sub-page into a URI for both the reads and the writes. An
// empty name stands for the root page, and an empty result means that the base path is not known
// yet.
QString CNYRAdapter::namespaceUrl(const QString &name, const QString &subName) const
{
    if (name == QLatin1String("kivserversettings")) {
        if (m_serversettingspath.isEmpty())
            return QString();
        if (subName.isEmpty())
            return m_serversettingspath;
        // Just this one name is translated, in any letter case: "xetasksettings" is requested as
        // ".../kivserversettings/tasksettings". Other sub-names go into the path as given.
        const QString segment = subName.compare(QLatin1String("xetasksettings"), Qt::CaseInsensitive) == 0
            ? QStringLiteral("tasksettings")
            : subName;
        return joinSegment(m_serversettingspath, segment, QLatin1String("/kivserversettings/"));
    }
    // A fixed Redfish address that depends on none of the stored base paths. getTaskQueue keeps
    // legacy systems away from it.
    if (name == QLatin1String("updatetaskqueue"))
        return QStringLiteral("/redfish/v1/updateService/updatetaskqueue/");
    if (m_rootpath.isEmpty() || name.isEmpty())
        return m_rootpath;
    return joinSegment(m_rootpath, name, QLatin1String("/kivvek/"));
}

// Passes a failure code of performOperation through unchanged and returns 1 when the reply holds
// no parsable JSON object. The record is replaced on success alone, while etag may already have
// changed when the parse fails.
int CNYRAdapter::restGet(const QString &uri, HSharedPtr &record, QString &etag, bool mock)
{
    // The mock road (a script under ../MockData) is reached by no flow; it
    // runs nothing.
    if (mock)
        return 1;
    QByteArray response;
    const int result = performOperation(QStringLiteral("rawget"), uri, response, etag, CHIntent());
    if (result != 0)
        return result;
    const int brace = response.indexOf('{');
    if (brace < 0)
        return 1;
    // The document from the brace to the end or to a NUL, as a text of it
    // would hold it.
    const char *doc = response.constData() + brace;
    // The scan is bounded by the bytes left after the brace. For the 9-byte reply OK{"a":1} the
    // brace is at 2, so at most 7 bytes are looked at.
    const uint size = qstrnlen(doc, uint(response.size() - brace));
    // fromRawData borrows the bytes of response without copying them, so response has to stay
    // alive and unchanged while the parser reads.
    const HSharedPtr parsed = CHIntent::fromJsonUtf8(QByteArray::fromRawData(doc, int(size)));
    if (parsed.isNull())
        return 1;
    record = parsed;
    return 0;
}

// A check set on the adapter takes precedence over the shared default one. The reads and writes
// that check content come through here, so they follow the same rules.
const INamespaceContentCheck &CNYRAdapter::contentCheck() const
{
    return m_contentCheck ? *m_contentCheck : namespaceContentCheck();
}

int CNYRAdapter::getResource(const QString &uri, HSharedPtr &record, QString &etag)
{
    return restGet(uri, record, etag, false);
}

// A null body is sent as an empty record instead of being dereferenced. The reply text is dropped;
// the caller gets the code and the etag.
int CNYRAdapter::putResource(const HSharedPtr &body, const QString &uri, QString &etag, const QString &ifMatch)
{
    QByteArray response;
    return performOperation(QStringLiteral("rawput"), uri, response, etag, body.isNull() ? CHIntent() : *body,
                            ifMatch);
}

int CNYRAdapter::patchResource(const HSharedPtr &body, const QString &uri, const QString &unused, QString &etag)
{
    Q_UNUSED(unused);
    QByteArray response;
    return performOperation(QStringLiteral("rawpatch"), uri, response, etag, body.isNull() ? CHIntent() : *body);
}

// Returns 1 without sending a request when the page has no URI. The record is overwritten after a
// successful read and otherwise keeps its content.
int CNYRAdapter::getNamespace(const QString &name, CHIntent &record, QString &etag, const QString &subName)
{
    const QString url = namespaceUrl(name, subName);
    if (url.isEmpty())
        return 1;
    HSharedPtr read;
    const int result = restGet(url, read, etag, false);
    // restGet returns 0 only after it has stored a non-null record, which is what permits this
    // dereference.
    if (result == 0)
        record.assign(*read);
    return result;
}

// Reads into scratch and copies to target once the check has passed, so a failed or refused read
// leaves target as it was. Codes 20 and 110 reach the caller, 72 does so if keep404 is set, and
// other failures become 1. A 72 thus stays 72 for the root page but turns into 1 for the settings
// page.
int CNYRAdapter::validatedRead(const QString &name, CHIntent &target, CHIntent &scratch, QString &etag,
                               ContentCheck check, const QString &failure, bool keep404)
{
    int result = getNamespace(name, scratch, etag);
    if (result == 0) {
        // A null check accepts the document as read; getTaskSettings relies on this.
        if (!check || (contentCheck().*check)(scratch))
            target.assign(scratch);
        else
            result = 1;
    } else if (result != 20 && result != 110 && !(keep404 && result == 72)) {
        result = 1;
    }
    if (result != 0)
        VEK_LOG(LOG_INFO, failure);
    return result;
}

int CNYRAdapter::getRootNamespace(CKIVToolsNS &ns, QString &etag)
{
    CKIVToolsNS scratch;
    return validatedRead(QString(), ns, scratch, etag, &INamespaceContentCheck::validateRootDocument,
                         QStringLiteral("Failed to get data from vek name space"), true);
}

int CNYRAdapter::getSettings(CKIVToolsSettingsNS &ns, QString &etag)
{
    CKIVToolsSettingsNS scratch;
    return validatedRead(QStringLiteral("settings"), ns, scratch, etag, &INamespaceContentCheck::validateSettingsDocument,
                         QStringLiteral("Failed to get data from vek settings name space"), false);
}

int CNYRAdapter::getTaskSettings(CTaskSettingsNS &ns, QString &etag)
{
    // The task-settings check always passes.
    CTaskSettingsNS scratch;
    return validatedRead(QStringLiteral("tasksettings"), ns, scratch, etag, nullptr,
                         QStringLiteral("Failed to get data from vek tasksettings name space"), false);
}

// Unlike the validated reads, this one does no content check and hands back the code of
// getNamespace without narrowing it.
int CNYRAdapter::getSystemInventory(CHIntent &record, QString &etag)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Reading from SystemInventory NYR"));
    return getNamespace(QStringLiteral("systeminventory"), record, etag);
}

int CNYRAdapter::getDeployResults(CHIntent &record, QString &etag)
{
    return getNamespace(QStringLiteral("deployresults"), record, etag);
}

int CNYRAdapter::getBaselineSettings(CHIntent &record, QString &etag)
{
    return getNamespace(QStringLiteral("kivserversettings"), record, etag,
                        QStringLiteral("firmwaredriverbaselinesettings"));
}

int CNYRAdapter::getXeTaskSettings(CHIntent &record, QString &etag)
{
    return getNamespace(QStringLiteral("kivserversettings"), record, etag, QStringLiteral("xetasksettings"));
}

// Any code but 0 counts as not registered, including a failed connection. The document is fetched
// but its content is not checked.
bool CNYRAdapter::isRegistered(QString &etag)
{
    CKIVToolsNS scratch;
    return getNamespace(QString(), scratch, etag) == 0;
}

int CNYRAdapter::getTaskQueue(CAROTaskQueueNS &ns, QString &etag)
{
    // The skip returns 0 with ns and etag untouched, so a result of 0 alone does not tell the
    // caller that a queue was read.
    if (!m_redfish) {
        VEK_LOG(LOG_INFO, QStringLiteral("Skip reading Aro Task Queue as system is not a Lyn10 system"));
        return 0;
    }
    CAROTaskQueueNS scratch;
    const int result = getNamespace(QStringLiteral("updatetaskqueue"), scratch, etag);
    if (result == 0)
        ns.assign(scratch);
    else
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to get data from aro task queue name space"));
    return result;
}

// Reads the provider list, then one provider after another until both pages are found. Outputs
// that find no match keep the caller's values, and the result is still 0, so callers must look at
// the strings. A failed provider read ends the search with its code, but what was found before
// stays set; deregisterProvider uses providerUri even then.
int CNYRAdapter::discoverNamespaces(QString &providerUri, QString &agentHref, QString &agentType,
                                    QString &settingsHref)
{
    QString etag;
    HSharedPtr collection;
    int result = getResource(m_providerspath, collection, etag);
    if (result != 0)
        return result;

    bool ok = false;
    QStringList providers;
    // The two interfaces list their providers differently: Redfish as "Members" with "@odata.id",
    // the legacy one as "links", "Member" and "href".
    if (m_redfish) {
        for (const HSharedPtr &member : collection->getHIntentList(QStringLiteral("Members"), &ok))
            providers << member->getString(QStringLiteral("@odata.id"), &ok);
    } else {
        const HSharedPtr links = collection->getHIntent(QStringLiteral("links"), &ok);
        if (ok && !links.isNull())
            for (const HSharedPtr &member : links->getHIntentList(QStringLiteral("Member"), &ok))
                providers << member->getString(QStringLiteral("href"), &ok);
    }
    const QLatin1String agentEnd(m_redfish ? "/kivvek/" : "/kivvek");
    const QLatin1String settingsEnd(m_redfish ? "/kivserversettings/" : "/kivserversettings");

    bool agentFound = false;
    bool settingsFound = false;
    for (const QString &uri : providers) {
        if (agentFound && settingsFound)
            break;
        HSharedPtr provider;
        result = getResource(uri, provider, etag);
        if (result != 0)
            return result;
        for (const HSharedPtr &entry : provider->getHIntentList(QStringLiteral("Resources"), &ok)) {
            const QString href = entry->getString(QStringLiteral("href"), &ok);
            // Comparing the end of the path picks the root page itself: ".../kivvek/" matches,
            // while ".../kivvek/settings/" does not.
            if (href.endsWith(agentEnd, Qt::CaseInsensitive)) {
                const QString type = entry->getString(QStringLiteral("Type"), &ok);
                // The three agent outputs are set together or not at all. Without a Type the
                // search moves on to the next provider.
                if (ok) {
                    providerUri = uri;
                    agentHref = href;
                    agentType = type;
                    agentFound = true;
                }
                // Leaves the inner loop only: the first matching entry decides what this provider
                // counts as, and its remaining resources are skipped.
                break;
            }
            // This match does not set providerUri, so deregisterProvider never deletes a provider
            // on the strength of the settings page.
            if (href.endsWith(settingsEnd, Qt::CaseInsensitive)) {
                settingsHref = href;
                settingsFound = true;
                break;
            }
        }
    }
    return 0;
}
