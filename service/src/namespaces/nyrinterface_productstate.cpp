// The management product's request state as the agent sees it: install
// options from its baseline settings, the clearing of message ids, the state
// comparisons, and the check that the agent understands every member of the
// product's baseline settings.
#include "nyrinterface.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "records/vekinstallationoptions.h"

namespace {

const QString kInstallState = QStringLiteral("InstallState");
const QString kState = QStringLiteral("State");
const QString kAdditionalMessageIds = QStringLiteral("AdditionalMessageIDs");
const QString kBaselineResource =
    QStringLiteral("/redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/");

constexpr int kPreconditionFailed = 17;
// Member value types as CHIntent::memberType answers them.
constexpr int kTypeBool = 1;

bool equalsIgnoringCase(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isOneOf(const QString &value, const QStringList &names)
{
    return names.contains(value, Qt::CaseInsensitive);
}

bool isFirmwareOnly(const QString &installType)
{
    return isOneOf(installType, {QStringLiteral("FirmwareOnly"), QStringLiteral("FirmwareOnlyOffline")});
}

// The "State" of a record's "InstallState" child; false when there is no
// child or no readable text.
bool installStateText(const CHIntent &record, QString &state, bool *hasChild = nullptr)
{
    bool ok = false;
    const HSharedPtr child = record.getHIntent(kInstallState, &ok);
    if (hasChild)
        *hasChild = ok && !child.isNull();
    if (!ok || child.isNull())
        return false;
    state = child->getString(kState, &ok);
    return ok;
}

} // namespace

int CNYRInterface::buildInstallationOptions(const CHIntent &baselineSettings, HSharedPtr &options)
{
    if (options.isNull())
        options = HSharedPtr(new CVEKInstallationOptions());
    bool ok = false;
    const QString installType = baselineSettings.getString(QStringLiteral("InstallType"), &ok);
    const bool force = baselineSettings.getBool(QStringLiteral("ForceInstall"), &ok);

    bool rewrite = false;
    bool downgrade = false;
    bool firmwareOnly = false;
    bool softwareOnly = false;
    if (hasXeForceOptions()) {
        downgrade = baselineSettings.getBool(QStringLiteral("Downgrade"), &ok);
        rewrite = baselineSettings.getBool(QStringLiteral("Rewrite"), &ok);
        firmwareOnly = isFirmwareOnly(installType);
    } else if (force) {
        if (isFirmwareOnly(installType)) {
            rewrite = downgrade = firmwareOnly = true;
        } else if (equalsIgnoringCase(installType, QStringLiteral("FirmwareAndOSDrivers"))) {
            rewrite = downgrade = firmwareOnly = softwareOnly = true;
        }
    } else {
        firmwareOnly = isFirmwareOnly(installType);
    }
    options->setBool(QStringLiteral("Rewrite"), rewrite);
    options->setBool(QStringLiteral("Downgrade"), downgrade);
    options->setBool(QStringLiteral("FirmwareOnly"), firmwareOnly);
    options->setBool(QStringLiteral("SoftwareOnly"), softwareOnly);
    return 0;
}

// ---- clearing the message ids ----
//
// Each document is read, cleared and put back with the read's tag as
// If-Match, so a write by the product (or the other process) between the read
// and the write is never overwritten: the controller refuses the stale write
// (17), the document is read once more and the decision made again on it.
// A failed read writes nothing: a stale cache or an empty record must never
// replace the controller's document.

int CNYRInterface::clearSettingsMessageIds()
{
    int result = kPreconditionFailed;
    for (int attempt = 0; attempt < 2 && result == kPreconditionFailed; ++attempt) {
        QString tag;
        result = m_adapter->getSettings(m_settings, tag);
        if (result != 0)
            return result;
        m_settings.removeMember(kAdditionalMessageIds);
        QString writeTag;
        result = m_adapter->putSettings(m_settings, writeTag, tag);
    }
    return result;
}

int CNYRInterface::clearProductMessageIds()
{
    int result = kPreconditionFailed;
    for (int attempt = 0; attempt < 2 && result == kPreconditionFailed; ++attempt) {
        QString tag;
        HSharedPtr record;
        result = m_adapter->getResource(kBaselineResource, record, tag);
        if (result != 0 || record.isNull())
            return result != 0 ? result : 1;
        bool ok = false;
        const HSharedPtr state = record->getHIntent(kInstallState, &ok);
        // Without a request state there is nothing to clear.
        if (!ok || state.isNull())
            return 0;
        state->removeMember(kAdditionalMessageIds);
        record->setHIntent(kInstallState, state);
        QString writeTag;
        result = m_adapter->putResource(record, kBaselineResource, writeTag, tag);
    }
    return result;
}

int CNYRInterface::clearAdditionalMessageIDs(bool alsoXe)
{
    if (!m_adapter)
        return 1;
    const int result = clearSettingsMessageIds();
    if (!alsoXe)
        return result;
    bool ok = false;
    const QString requestor = m_root.getString(QStringLiteral("OperationRequestor"), &ok);
    if (!ok
        || (!equalsIgnoringCase(requestor, QStringLiteral("KivCendra"))
            && !equalsIgnoringCase(requestor, QStringLiteral("Brel Cendra"))))
        return result;
    // The product's failure, else the agent's: neither hides the other.
    const int product = clearProductMessageIds();
    return product != 0 ? product : result;
}

// ---- state comparisons ----

int CNYRInterface::compareInstallState(const CHIntent &a, const CHIntent &b) const
{
    if (isKastraMode())
        return 0;
    QString stateA;
    if (!installStateText(a, stateA))
        return -1;
    QString stateB;
    bool bHasChild = false;
    installStateText(b, stateB, &bHasChild);
    if (!bHasChild)
        return -1;
    return stateA.compare(stateB, Qt::CaseInsensitive);
}

bool CNYRInterface::mayUpdateXeInstallState(const CHIntent &fresh, const CHIntent &cached) const
{
    bool ok = false;
    const HSharedPtr child = fresh.getHIntent(kInstallState, &ok);
    if (!ok || child.isNull())
        return false;
    const QString state = child->getString(kState, &ok);
    VEK_LOG(LOG_INFO, QStringLiteral("stateStr=%1\n").arg(state));
    if (!ok)
        return false;
    if (equalsIgnoringCase(state, QStringLiteral("Pending"))) {
        // A request the product has just posted is not overwritten; without a
        // cached state there is nothing that says it was ours.
        QString old;
        installStateText(cached, old);
        VEK_LOG(LOG_INFO, QStringLiteral("oldStateStr=%1\n").arg(old));
        return equalsIgnoringCase(old, QStringLiteral("Pending"));
    }
    return !equalsIgnoringCase(state, QStringLiteral("Uninitialized"));
}

// ---- the product settings check ----

namespace {

const QStringList &knownMembers()
{
    static const QStringList names = {
        QStringLiteral("ApplianceUri"),    QStringLiteral("BaselineUri"),
        QStringLiteral("BaselineUriTimestamp"), QStringLiteral("ForceInstall"),
        QStringLiteral("InstallSchedule"), QStringLiteral("InstallState"),
        QStringLiteral("InstallType"),     QStringLiteral("EnableAroQueuedUpdates"),
        QStringLiteral("Modified"),        QStringLiteral("Name"),
        QStringLiteral("Type"),            QStringLiteral("@odata.type"),
        QStringLiteral("Downgrade"),       QStringLiteral("Rewrite"),
    };
    return names;
}

const QStringList &installTypes()
{
    static const QStringList names = {QStringLiteral("FirmwareOnly"), QStringLiteral("FirmwareAndOSDrivers"),
                                      QStringLiteral("FirmwareOnlyOffline")};
    return names;
}

// The product's own spelling: "ActivationFailed", not the agent's
// "ActivateFailed".
const QStringList &productStates()
{
    static const QStringList names = {
        QStringLiteral("Uninitialized"), QStringLiteral("NotFound"),        QStringLiteral("Pending"),
        QStringLiteral("Staging"),       QStringLiteral("Staged"),          QStringLiteral("StageFailed"),
        QStringLiteral("Installing"),    QStringLiteral("InstalledPendingReboot"),
        QStringLiteral("InstallFailed"), QStringLiteral("Activating"),      QStringLiteral("Activated"),
        QStringLiteral("ActivationFailed"), QStringLiteral("ScheduleFailed"), QStringLiteral("Scheduled"),
    };
    return names;
}

const QStringList &installStateMembers()
{
    static const QStringList names = {QStringLiteral("MessageID"), QStringLiteral("AdditionalMessageIDs"),
                                      QStringLiteral("InstalledStateTimestamp"),
                                      QStringLiteral("UpdateSubOperationAllowed"),
                                      QStringLiteral("InstallOrStageOccurredViaMode")};
    return names;
}

bool installStateAccepted(const CHIntent &record, const QString &member)
{
    bool ok = false;
    const HSharedPtr state = record.getHIntent(member, &ok);
    if (!ok || state.isNull())
        return false;
    for (const QString &inner : state->memberNames()) {
        VEK_LOG(LOG_INFO, QStringLiteral("installStateMember=%1\n").arg(inner));
        bool accepted;
        if (equalsIgnoringCase(inner, kState)) {
            const QString text = state->getString(inner, &ok);
            VEK_LOG(LOG_INFO, QStringLiteral("osSettingsStateStr=%1, ok=%2\n").arg(text).arg(ok ? 1 : 0));
            accepted = ok && isOneOf(text, productStates());
        } else {
            accepted = isOneOf(inner, installStateMembers());
        }
        if (!accepted) {
            VEK_LOG(LOG_ERROR,
                    QStringLiteral("VEK cannot understand member %1 in InstallState on kivserversettings\n").arg(inner));
            return false;
        }
    }
    return true;
}

bool memberAccepted(const CHIntent &record, const QString &member)
{
    if (isOneOf(member, {QStringLiteral("ForceInstall"), QStringLiteral("Downgrade"), QStringLiteral("Rewrite")}))
        return record.memberType(member) == kTypeBool;
    if (equalsIgnoringCase(member, QStringLiteral("InstallType"))) {
        bool ok = false;
        const QString text = record.getString(member, &ok);
        VEK_LOG(LOG_INFO, QStringLiteral("installType=%1, ok=%2\n").arg(text).arg(ok ? 1 : 0));
        return ok && isOneOf(text, installTypes());
    }
    if (equalsIgnoringCase(member, kInstallState))
        return installStateAccepted(record, member);
    return isOneOf(member, knownMembers());
}

} // namespace

int CNYRInterface::parseServerSettings() const
{
    for (const QString &member : m_baselineSettings.memberNames()) {
        VEK_LOG(LOG_INFO, QStringLiteral("member=%1\n").arg(member));
        if (!memberAccepted(m_baselineSettings, member)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("VEK cannot understand member %1 on kivserversettings\n").arg(member));
            return 1;
        }
    }
    return 0;
}
