#pragma once
// The content check that the namespace layer applies to the agent's root and
// Settings documents before the local record store takes them over and before
// the adapter takes one from the controller or sends one. The namespace
// record classes implement it (namespaceContentCheck()); the store and the
// adapter use that one unless a test gives them another.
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

// The namespace record classes' own checks (CKIVToolsNS::validateContent,
// CKIVToolsSettingsNS::validateContent).
const INamespaceContentCheck &namespaceContentCheck();
