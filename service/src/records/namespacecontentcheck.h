#pragma once
// The content check that the namespace layer applies to the agent's root and
// Settings documents before the local record store takes them over. The
// namespace record classes implement it; the store only needs the verdict.
class CHIntent;

class INamespaceContentCheck
{
public:
    virtual ~INamespaceContentCheck() = default;
    // The agent's root namespace document (polling interval, staging
    // directory, mode, requestor).
    virtual bool validateRootDocument(const CHIntent &document) const = 0;
    // The agent's Settings namespace document (baselines, request state,
    // operation mode, reboot options).
    virtual bool validateSettingsDocument(const CHIntent &document) const = 0;
};
