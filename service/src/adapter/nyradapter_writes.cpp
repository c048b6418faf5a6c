// Namespace writes, one-member PATCHes, registry and schema uploads, the
// provider POST, the session end and the component download.
#include "nyradapter.h"

#include "global/cglobal.h"
#include "global/constants.h"
#include "records/namespacerecords.h"
#include "records/namespacecontentcheck.h"
#include "redfishlib.h"

#include <QDir>

#include <cstdlib>

// Builds the address with the same namespaceUrl call as the reads, so a write reaches the page
// that a read of the same name came from. It takes no If-Match value; a write that needs one calls
// performOperation itself.
int CNYRAdapter::sendToNamespace(const CHIntent &body, const QString &namespaceName, const QString &operation,
                                 QString &etag, const QString &subName)
{
    QByteArray response;
    return performOperation(operation, namespaceUrl(namespaceName, subName), response, etag, body);
}

// The content is checked before anything is sent. A refused document returns 1 and leaves the page
// on the controller as it was.
int CNYRAdapter::putRootNamespace(CKIVToolsNS &ns, QString &etag)
{
    if (!contentCheck().validateRootDocument(ns)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to put into kivvek name space"));
        return 1;
    }
    return sendToNamespace(ns, QString(), QStringLiteral("rawput"), etag);
}

// Registration uses this for the first write of the root page. It changes the caller's ns, which
// therefore holds the values that were sent.
int CNYRAdapter::putRootDefaults(CKIVToolsNS &ns, QString &etag)
{
    bool ok = false;
    // The loaded record is dropped; the call serves to learn whether stored data can be read. If
    // it can, StagingDirectory stays as the caller set it in ns.
    CHIntent::loadFromJsonFile(QStringLiteral("CVEKData"), &ok);
    // No stored setting yet: the default, never a folder a reboot empties.
    if (!ok)
        ns.setString(QStringLiteral("StagingDirectory"), DEFAULT_STAGING_DIRECTORY);
    ns.setString(QStringLiteral("ServiceVersion"), QStringLiteral("3.0.0."));
    return putRootNamespace(ns, etag);
}

// Goes to performOperation directly because ifMatch has to travel with the request. As with the
// root page, content that fails the check returns 1 with no request made.
int CNYRAdapter::putSettings(CKIVToolsSettingsNS &ns, QString &etag, const QString &ifMatch)
{
    if (!contentCheck().validateSettingsDocument(ns)) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to put into vek settings name space"));
        return 1;
    }
    QByteArray response;
    return performOperation(QStringLiteral("rawput"), namespaceUrl(QStringLiteral("settings"), QString()), response,
                            etag, ns, ifMatch);
}

int CNYRAdapter::putTaskSettings(CTaskSettingsNS &ns, QString &etag)
{
    // The task-settings check always passes.
    return sendToNamespace(ns, QStringLiteral("tasksettings"), QStringLiteral("rawput"), etag);
}

// Fills ns from the data file and sends it. An unreadable file gives 1 before any request, which
// registerProvider treats like a failed PUT: it undoes the registration with sequence 2. The etag
// of the new page is not handed back.
int CNYRAdapter::putTaskSettingsDefaults(CTaskSettingsNS &ns)
{
    const QString path = dataFilePath(QStringLiteral("../data/VEKTasksettings.json"));
    if (getHIntentFromJSONFile(path, ns) != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to read initial values from %1").arg(path));
        return 1;
    }
    QString etag;
    return putTaskSettings(ns, etag);
}

// Sent without a content check. During registration a failure here is logged and does not undo the
// provider.
int CNYRAdapter::putSystemInventory(CKIVToolsSystemInventoryNS &ns, QString &etag)
{
    return sendToNamespace(ns, QStringLiteral("systeminventory"), QStringLiteral("rawput"), etag);
}

int CNYRAdapter::putDeployResults(CKIVToolsDeployResultNS &ns, QString &etag)
{
    return sendToNamespace(ns, QStringLiteral("deployresults"), QStringLiteral("rawput"), etag);
}

// Sends the whole of ns as the PATCH body, so each member it holds is written. The sub-name is
// turned into "tasksettings" by namespaceUrl.
int CNYRAdapter::patchXeTaskSettings(CXETaskSettingsNS &ns, QString &etag)
{
    return sendToNamespace(ns, QStringLiteral("kivserversettings"), QStringLiteral("rawpatch"), etag,
                           QStringLiteral("xetasksettings"));
}

// The type number selects the getter and setter pair: 0 bool, 1 int, 2 double, 3 string, 4 64-bit
// integer, 5 nested record, 6 list of records. Callers must pass the number that fits the field. A
// field that is not found leaves target untouched and returns false.
bool CNYRAdapter::copyFieldByType(const CHIntent &source, CHIntent &target, const QString &field, int type)
{
    bool found = false;
    switch (type) {
    case 0: {
        const bool value = source.getBool(field, &found);
        if (found)
            target.setBool(field, value);
        break;
    }
    case 1: {
        const int value = source.getInt(field, &found);
        if (found)
            target.setInt(field, value);
        break;
    }
    case 2: {
        const double value = source.getDouble(field, &found);
        if (found)
            target.setDouble(field, value);
        break;
    }
    case 3: {
        const QString value = source.getString(field, &found);
        if (found)
            target.setString(field, value);
        break;
    }
    // Kept apart from type 1 because a value such as 3000000000 does not fit a 32-bit int.
    case 4: {
        const qint64 value = source.getLongLong(field, &found);
        if (found)
            target.setLongLong(field, value);
        break;
    }
    case 5: {
        const HSharedPtr value = source.getHIntent(field, &found);
        if (found)
            target.setHIntent(field, value);
        break;
    }
    case 6: {
        const HIntentList value = source.getHIntentList(field, &found);
        if (found)
            target.setHIntentList(field, value);
        break;
    }
    // An unknown type looks like a missing field to patchField, so nothing is sent for it.
    default:
        return false;
    }
    return found;
}

// Builds a body with the one field in it, so the other members of source are not sent. With
// "StagingDirectory" and type 3 the body is that single string. Returns 1 without a request if the
// field could not be copied.
int CNYRAdapter::patchField(const CHIntent &source, const QString &field, int type, QString &etag,
                            const QString &ns, const QString &subName)
{
    CHIntent body;
    if (!copyFieldByType(source, body, field, type))
        return 1;
    return sendToNamespace(body, ns, QStringLiteral("rawpatch"), etag, subName);
}

int CNYRAdapter::patchRootField(const CHIntent &source, const QString &field, int type, QString &etag)
{
    // The empty name makes namespaceUrl return the root path itself.
    return patchField(source, field, type, etag, QString(), QString());
}

int CNYRAdapter::patchSettingsField(const CHIntent &source, const QString &field, int type, QString &etag)
{
    return patchField(source, field, type, etag, QStringLiteral("settings"), QString());
}

int CNYRAdapter::patchTaskSettingsField(const CHIntent &source, const QString &field, int type, QString &etag)
{
    return patchField(source, field, type, etag, QStringLiteral("tasksettings"), QString());
}

int CNYRAdapter::patchBaselineSettingsField(const CHIntent &source, const QString &field, int type, QString &etag)
{
    return patchField(source, field, type, etag, QStringLiteral("kivserversettings"),
                      QStringLiteral("firmwaredriverbaselinesettings"));
}

// Sends bytes as they are, with an explicit length because gzip data may contain NUL bytes. It
// bypasses performOperation and so takes the exchange lock itself. The operation text is used for
// the log line alone.
int CNYRAdapter::putCompressed(const QString &operation, const QString &path, const char *data, int length)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Performing %1 onto %2").arg(operation, path));
    // Without the lock nothing has been acquired yet, so this return must not unlock.
    if (!lockForExchange())
        return 1;
    int result = 1;
    // An upload function set on the adapter replaces the library call, and no client is created
    // for it.
    if (m_upload) {
        result = m_upload(path, data, length);
    } else {
        // Has to run before m_redfishlib is used, and does so with the lock held.
        ensureClient();
        result = m_redfishlib->putCompressed(path, data, length, m_redfish);
    }
    // Both branches meet here to release the lock. A return added above this line would leave it
    // held.
    unlock();
    return result;
}

// Reads one gzip file and PUTs its bytes to each path in turn; the reader's
// code, the first failed PUT's result, or 0.
int CNYRAdapter::uploadCompressed(const QString &file, const QStringList &paths)
{
    char *buffer = nullptr;
    int length = 0;
    // The buffer belongs to this method once the reader returns, and both ways out free it. After
    // a failed read it may still be null, which free accepts.
    const int read = CGlobal::readFileToBuffer(dataFilePath(file), &buffer, length);
    if (read != 0) {
        std::free(buffer); // the reader allocates with malloc
        return read;
    }
    int result = 0;
    for (const QString &path : paths) {
        // The file is read once and the same bytes go to each path. The first failure ends the
        // loop, so with two paths a failed first PUT means that the second is not tried.
        result = putCompressed(QStringLiteral("rawput"), path, buffer, length);
        if (result != 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("Failed to register schema for %1").arg(path));
            break;
        }
    }
    std::free(buffer);
    return result;
}

// The second file is sent only after the first has succeeded. A replay by recoverRegistration
// starts again with the first.
int CNYRAdapter::registerRegistries()
{
    int result = uploadCompressed(m_registryenfile, {m_registryenpath});
    if (result != 0)
        return result;
    return uploadCompressed(m_registryjpfile, {m_registryjppath});
}

int CNYRAdapter::registerSchemas()
{
    // Each row holds references to members of this adapter, so no strings are copied. One file
    // serves two addresses, which makes eight PUTs for the four rows when all succeed.
    const struct
    {
        const QString &file;
        const QString &jp;
        const QString &en;
    } schemas[] = {
        {m_schemafile, m_schemajppath, m_schemaenpath},
        {m_settingsschemafile, m_settingsschemajppath, m_settingsschemaenpath},
        {m_tasksettingsschemafile, m_tasksettingsschemajppath, m_tasksettingsschemaenpath},
        {m_inventoryschemafile, m_inventoryschemajppath, m_inventoryschemaenpath},
    };
    for (const auto &schema : schemas) {
        const int result = uploadCompressed(schema.file, {schema.jp, schema.en});
        // The first failure skips the remaining schemas. registerProvider logs it as a warning and
        // still counts the registration as done.
        if (result != 0)
            return result;
    }
    return 0;
}

// Posts to m_providerspath, the same collection that discoverNamespaces later reads to find the
// provider for removal.
int CNYRAdapter::postProvider(QString &etag)
{
    // This changes the working directory of the whole process, so relative paths used afterwards
    // resolve from there too.
    QDir::setCurrent(QStringLiteral("/opt/vek/bin/"));
    CHIntent provider;
    // A missing description posts the empty record; one that does not parse
    // fails here, as no controller could take it.
    if (getHIntentFromJSONFile(dataFilePath(m_providerfile), provider) == 2)
        return 1;
    QByteArray response;
    return performOperation(QStringLiteral("rawpost"), m_providerspath, response, etag, provider);
}

int CNYRAdapter::deleteSession(QString &etag)
{
    // Only the REST tool's log-in keeps a location, and no flow uses it.
    if (m_sessionlocation.isEmpty())
        return 1;
    m_sessionlocation.remove(QStringLiteral("https://"));
    QByteArray response;
    const int result = performOperation(QStringLiteral("rawdelete"), m_sessionlocation, response, etag, CHIntent());
    if (result == 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Session deleted succesfully"));
    return result;
}

int CNYRAdapter::downloadComponent(const QString &uri, const QString &targetPath, bool mock)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Performing component download from %1 to path %2").arg(uri, targetPath));
    // The mock road (a script under ../MockData) is reached by no flow; it
    // runs nothing.
    if (mock)
        return 1;
    QByteArray response;
    QString etag;
    // Downloads go to callWithRetry with the target path in place of a request body. The response
    // buffer and etag are local, so the caller learns just the result code.
    return callWithRetry(QStringLiteral("downloadcomp"), uri, response, targetPath, etag);
}
