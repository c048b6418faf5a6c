#pragma once
// Namespace documents that pass the agent's content checks, for tests and the
// demo that write the root and Settings namespaces; and a check that lets
// every document pass, for tests of the adapter's transport whose scripted
// replies are no namespace documents.
#include "hintent/chintent.h"
#include "records/namespacecontentcheck.h"

namespace vektest {

// The members the root check reads, with values it accepts.
inline void fillValidRoot(CHIntent &root)
{
    root.setInt(QStringLiteral("PollingIntervalInMinutes"), 60);
    root.setString(QStringLiteral("StagingDirectory"), QStringLiteral("/opt/vek/tmp/stagingdirectory"));
    root.setString(QStringLiteral("Mode"), QStringLiteral("AutoStage"));
    root.setString(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
}

// The members the Settings check reads, with values it accepts.
inline void fillValidSettings(CHIntent &settings)
{
    settings.setString(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    settings.setString(QStringLiteral("AdditionalBaseline"), QStringLiteral("None"));
    settings.setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    settings.setString(QStringLiteral("OperationMode"), QStringLiteral("Online"));
    CHIntent reboot;
    reboot.setInt(QStringLiteral("DelaySeconds"), 60);
    reboot.setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    reboot.setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    settings.setHIntent(QStringLiteral("RebootOptions"), &reboot);
    settings.setBool(QStringLiteral("RebootAllowed"), false);
}

class AcceptAllContent : public INamespaceContentCheck
{
public:
    bool validateRootDocument(const CHIntent &) const override { return true; }
    bool validateSettingsDocument(const CHIntent &) const override { return true; }
};

inline const INamespaceContentCheck *acceptAllContent()
{
    static const AcceptAllContent check;
    return &check;
}

} // namespace vektest
