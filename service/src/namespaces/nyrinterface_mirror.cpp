// The agent's request state and messages mirrored into the management
// product's InstallState while the product is the requestor, and the
// detection of a product that changed its own state behind the agent's back.
#include "nyrinterface.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "records/recordfile.h"

namespace {

// Used where the whole baseline document is read and put back. The writes of InstallState alone go
// through setObject with the namespace name instead.
const QString kBaselineSettingsPath =
    QStringLiteral("/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/");
const QString kInstallStateKey = QStringLiteral("InstallState");
const QString kFailedDependency = QStringLiteral("FailedDependencyComponent");
const QString kSkipText = QStringLiteral("State in XE name space is pending/uninitialized; skipping update to XE\n");

// The adapter's answer to a refused conditional write, and the mirroring's
// answer to a product state changed meanwhile.
constexpr int kStateChanged = 17;
constexpr int kAuditCodeType = 7;

// Status and requestor texts are compared without regard to case, so "staged" and "Staged" select
// the same branch.
bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Drops the success flag, so it suits values whose absence needs no separate handling. Where a
// missing member must stop the work, as with OperationRequestor and MessageID, the code calls
// getString itself and tests the flag.
QString textOf(const CHIntent &record, const QString &key)
{
    bool ok = false;
    return record.getString(key, &ok);
}

// The component files whose dependencies failed, from the local inventory.
QStringList failedDependencyNames()
{
    QStringList names;
    const HSharedPtr inventory = CRecordFile::load(QStringLiteral("CSystemInventory"));
    if (inventory.isNull() || !inventory->hasMember(QStringLiteral("ComponentInventory")))
        return names;
    bool ok = false;
    const HSharedPtr components = inventory->getHIntent(QStringLiteral("ComponentInventory"), &ok);
    if (components.isNull())
        return names;
    // Null entries and entries without a readable, non-empty file name are skipped, so the list
    // may be shorter than the stored one. An empty result means that no failed dependency is
    // reported to the product.
    for (const HSharedPtr &entry : components->getHIntentList(QStringLiteral("FailedDependencyComponents"), &ok)) {
        if (entry.isNull())
            continue;
        const QString name = entry->getString(QStringLiteral("ComponentFileName"), &ok);
        if (ok && !name.isEmpty())
            names << name;
    }
    return names;
}

} // namespace

// Compares the product's InstallState with the cached one and then mirrors the agent's state or
// message. It returns 0 when the product is not the requestor or no mismatch was found, 1 when the
// fresh read fails, and 17 after a mismatch was handled. In the mismatch case a failed write of
// RequestStatus is returned instead.
int CNYRInterface::mirrorStateToXe(QString &etag, bool messageOnly, bool replaceDocument)
{
    readNamespace(SETTINGS_NAMESPACE, etag, false);
    readNamespace(VEK_NAMESPACE, etag, false);
    const QString status = textOf(m_settings, QStringLiteral("RequestStatus"));
    bool ok = false;
    const QString requestor = m_root.getString(QStringLiteral("OperationRequestor"), &ok);
    if (!ok || !sameText(requestor, QStringLiteral("KivCendra"))) {
        VEK_LOG(LOG_INFO, QStringLiteral("Operation requestor is not XE; skipping update to XE namespace"));
        return 0;
    }

    // Read into a local record, not through readNamespace: m_baselineSettings must keep the state
    // last known to the agent, or there would be nothing to compare the fresh state with.
    COperatingSystemSettingsNS fresh;
    if (m_adapter->getBaselineSettings(fresh, etag) != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to read OS Settings name space"));
        return 1;
    }

    bool attempted = false;
    if (compareInstallState(fresh, m_baselineSettings) == 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("No state mismatch in XE"));
        // The full state is written only outside Kastra mode and when more than the message was
        // asked for; otherwise just the message goes out. The attempted flag separates a write
        // that failed, which is logged as an error, from one that was declined beforehand.
        const int result = !isKastraMode() && !messageOnly ? writeXeInstallState(fresh, replaceDocument, attempted)
                                                           : writeXeMessage(fresh, attempted);
        // The caller is not failed for it: a product state the agent must
        // not overwrite gives the same answer as a write that did not go.
        if (attempted && result != 0)
            VEK_LOG(LOG_ERROR, QStringLiteral("Mirroring the state into the XE namespace failed, retCode = %1")
                                   .arg(result));
        return 0;
    }

    VEK_LOG(LOG_INFO, QStringLiteral("State mismatch in XE detected"));
    // A mismatch ends the running phase as failed: Staging or Staged becomes StageFailed,
    // Installing or InstalledPendingReboot becomes InstallFailed, Activating or Activated becomes
    // ActivateFailed. With another status the text stays empty, the agent's settings are left
    // alone and only the product's side is written.
    QString failed;
    if (sameText(status, QStringLiteral("Staging")) || sameText(status, QStringLiteral("Staged")))
        failed = QStringLiteral("StageFailed");
    else if (sameText(status, QStringLiteral("Installing")) || sameText(status, QStringLiteral("InstalledPendingReboot")))
        failed = QStringLiteral("InstallFailed");
    else if (sameText(status, QStringLiteral("Activating")) || sameText(status, QStringLiteral("Activated")))
        failed = QStringLiteral("ActivateFailed");
    if (failed.isEmpty()) {
        writeXeInstallState(fresh, replaceDocument, attempted);
        return kStateChanged;
    }

    const int result = setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), failed, etag);
    if (result == 0)
        VEK_LOG_CODE(LOG_INFO, QStringLiteral("Successfully set the requestStatus in VEK settings to %1").arg(failed),
                     kAuditCodeType);
    const QString ignore = QStringLiteral("Ignore");
    // Tried even if setting RequestStatus failed, since that result is tested only afterwards. A
    // failure here is not returned; it shows only by the absence of the log line.
    if (setString(SETTINGS_NAMESPACE, QStringLiteral("UpdateSubOperationAllowed"), ignore, etag) == 0)
        VEK_LOG_CODE(LOG_INFO,
                     QStringLiteral("Successfully set the Update sub Operation allowed in VEK settings to %1").arg(ignore),
                     kAuditCodeType);
    // Without a stored failure status the product is not written to, and the caller gets the
    // write's own code rather than 17.
    if (result != 0)
        return result;
    writeXeInstallState(fresh, replaceDocument, attempted);
    return kStateChanged;
}

// Direct way to the write for a caller that already holds a fresh product record. It skips the
// requestor test and the mismatch comparison, and unlike mirrorStateToXe it returns the write's
// result, including 1 for a declined update.
int CNYRInterface::mirrorInstallStateToXe(const COperatingSystemSettingsNS &fresh, bool replaceDocument)
{
    bool attempted = false;
    return writeXeInstallState(fresh, replaceDocument, attempted);
}

int CNYRInterface::mirrorMessageToXe(const COperatingSystemSettingsNS &fresh)
{
    bool attempted = false;
    return writeXeMessage(fresh, attempted);
}

// Builds a new InstallState from the cached agent settings and writes it, either as a single
// object or by replacing the whole document. The attempted flag turns true only once the state is
// built, so a result of 1 with the flag false means that nothing was sent.
int CNYRInterface::writeXeInstallState(const COperatingSystemSettingsNS &fresh, bool replaceDocument, bool &attempted)
{
    attempted = false;
    const QStringList failedNames = failedDependencyNames();
    if (!mayUpdateXeInstallState(fresh, m_baselineSettings)) {
        VEK_LOG(LOG_INFO, kSkipText);
        return 1;
    }
    bool ok = false;
    const HSharedPtr current = m_baselineSettings.getHIntent(kInstallStateKey, &ok);
    if (current.isNull())
        VEK_LOG(LOG_INFO, QStringLiteral("InstallState is NUll\n"));

    HIntentList messages = m_settings.getHIntentList(QStringLiteral("AdditionalMessageIDs"), &ok);
    const QString via = textOf(m_settings, QStringLiteral("InstallOrStageOccurredViaMode"));
    const QString status = textOf(m_settings, QStringLiteral("RequestStatus"));
    // The flag tested next belongs to this read alone, because each getter call overwrites it. A
    // missing message list does not stop the write, but a missing MessageID does.
    const QString messageId = m_settings.getString(QStringLiteral("MessageID"), &ok);
    if (!ok)
        return 1;

    HSharedPtr state(new CHIntent());
    state->setString(QStringLiteral("State"), status);
    state->setString(QStringLiteral("MessageID"), messageId);
    // The two optional members are sent only if the product's cached InstallState already has
    // them. Without a cached InstallState, the new one carries just State, MessageID and the
    // timestamp.
    if (!current.isNull()) {
        if (current->hasMember(QStringLiteral("AdditionalMessageIDs"))) {
            // An activation with failed dependencies is reported to the product as a failure. With
            // status Activated and one failed file "a.bin", State becomes InstallFailed, MessageID
            // becomes FailedDependencyComponent, and a message with the argument "a.bin" is
            // appended. The agent's own RequestStatus is not changed here.
            if (!failedNames.isEmpty() && sameText(status, QStringLiteral("Activated"))) {
                HSharedPtr failed(new CHIntent());
                failed->setString(QStringLiteral("MessageID"), kFailedDependency);
                failed->setStringList(QStringLiteral("MessageArgs"), failedNames);
                messages.append(failed);
                state->setString(QStringLiteral("MessageID"), kFailedDependency);
                state->setString(QStringLiteral("State"), QStringLiteral("InstallFailed"));
            }
            state->setHIntentList(QStringLiteral("AdditionalMessageIDs"), messages);
        }
        if (current->hasMember(QStringLiteral("InstallOrStageOccurredViaMode")))
            state->setString(QStringLiteral("InstallOrStageOccurredViaMode"), via);
    }
    QString etag;
    state->setString(QStringLiteral("InstalledStateTimestamp"), getControllerDateTimeWithRetry(etag));

    attempted = true;
    if (!replaceDocument)
        return setObject(SERVER_SETTINGS_NAMESPACE, kInstallStateKey, state, etag);

    // The whole document is replaced only if it is still the one just read:
    // a request the product posts in between is read again and decided on
    // once more, never overwritten.
    for (int attempt = 0; attempt < 2; ++attempt) {
        HSharedPtr document;
        QString documentTag;
        const int read = m_adapter->getResource(kBaselineSettingsPath, document, documentTag);
        // A read that reports success but delivers no document is turned into 1, so that it cannot
        // pass for a completed write.
        if (read != 0 || document.isNull())
            return read != 0 ? read : 1;
        if (attempt > 0 && !mayUpdateXeInstallState(*document, m_baselineSettings)) {
            VEK_LOG(LOG_INFO, kSkipText);
            return 1;
        }
        // The old InstallState is taken out before the new one goes in, so no member of it
        // survives, while the rest of the document goes back as it was read.
        document->removeMember(kInstallStateKey);
        document->setHIntent(kInstallStateKey, state);
        const int written = m_adapter->putResource(document, kBaselineSettingsPath, etag, documentTag);
        if (written != kStateChanged)
            return written;
        VEK_LOG(LOG_INFO, QStringLiteral("XE name space changed while its InstallState was written; reading it again"));
    }
    return kStateChanged;
}

// Sends only MessageID and a timestamp, with no State member. It follows the same permission check
// and attempted rule as writeXeInstallState, and it too stops with 1 when the agent settings have
// no MessageID.
int CNYRInterface::writeXeMessage(const COperatingSystemSettingsNS &fresh, bool &attempted)
{
    attempted = false;
    if (!mayUpdateXeInstallState(fresh, m_baselineSettings)) {
        VEK_LOG(LOG_WARN, kSkipText);
        return 1;
    }
    if (!m_baselineSettings.hasMember(kInstallStateKey))
        VEK_LOG(LOG_INFO, QStringLiteral("InstallState is NUll\n"));
    bool ok = false;
    const QString messageId = m_settings.getString(QStringLiteral("MessageID"), &ok);
    if (!ok)
        return 1;
    QString etag;
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("MessageID"), messageId);
    record->setString(QStringLiteral("InstalledStateTimestamp"), getControllerDateTimeWithRetry(etag));
    attempted = true;
    return setObject(SERVER_SETTINGS_NAMESPACE, kInstallStateKey, record, etag);
}

// Stores one additional message in the agent's settings and then mirrors the state with
// whole-document replacement. If the store fails, nothing is mirrored. A nonzero answer may also
// be 17, which means that the product's state had changed.
int CNYRInterface::syncAdditionalMessages(const QString &messageId, const QString &args, bool splitArgs)
{
    HSharedPtr first(new CHIntent());
    first->setString(QStringLiteral("MessageID"), messageId);
    // With splitting, "a,,b" gives the three arguments "a", "" and "b"; empty parts are kept so
    // that later arguments hold their positions. Without splitting the text stays one argument,
    // and an empty text leaves MessageArgs out altogether.
    if (!args.isEmpty())
        first->setStringList(QStringLiteral("MessageArgs"),
                             splitArgs ? args.split(QLatin1Char(','), Qt::KeepEmptyParts) : QStringList{args});
    HIntentList list{first};
    // Pads the list to ten entries, the real message first and nine with an empty MessageID after
    // it.
    while (list.size() < 10) {
        HSharedPtr empty(new CHIntent());
        empty->setString(QStringLiteral("MessageID"), QString());
        list.append(empty);
    }

    clearAdditionalMessageIDs(false);
    VEK_LOG(LOG_INFO, QStringLiteral("Additional Messsage id is = %1").arg(messageId));
    QString etag;
    const int result = setObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs"), list, etag);
    if (result != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to set additional message\n"));
        return result;
    }
    const int mirrored = mirrorStateToXe(etag, false, true);
    if (mirrored != 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to sync data from VEK namespace to XE namespace\n"));
    return mirrored;
}
