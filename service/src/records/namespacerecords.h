#pragma once
// The namespace records: one class per controller document the agent
// exchanges whole. Each is a CHIntent with its own record class name and its
// own clone and create; every attribute comes from the document (or the local
// record) it was filled from. None is registered in the class registry.
//
// The content checks (namespacevalidation.cpp) only read the record, log
// what they find wrong and answer a verdict; the adapter and the local record
// store ask them before they take a document over or send one.
#include "hintent/chintent.h"

// The agent's root namespace "KIVVEK" (mirrored locally by CVEKData).
class CKIVToolsNS : public CHIntentInheritor
{
    HINTENT_CLASS(CKIVToolsNS)

public:
    CKIVToolsNS();
    CKIVToolsNS(const CKIVToolsNS &other) = default;

    // Polling interval, staging directory, mode and requestor: every step
    // runs and logs its own fault, in that order; true when none failed.
    bool validateContent() const;
};

// The agent's "Settings" namespace (CVEKSettingsData).
class CKIVToolsSettingsNS : public CHIntentInheritor
{
    HINTENT_CLASS(CKIVToolsSettingsNS)

public:
    CKIVToolsSettingsNS();
    CKIVToolsSettingsNS(const CKIVToolsSettingsNS &other) = default;

    // Baseline URIs (logged only masked), request state, operation mode,
    // reboot options and the reboot-allowed flag, every step in that order.
    bool validateContent() const;
};

// The agent's "SystemInventory" namespace (CSystemInventory). On a supported
// platform a fresh record already names its own resource.
class CKIVToolsSystemInventoryNS : public CHIntentInheritor
{
    HINTENT_CLASS(CKIVToolsSystemInventoryNS)

public:
    CKIVToolsSystemInventoryNS();
    CKIVToolsSystemInventoryNS(const CKIVToolsSystemInventoryNS &other) = default;
};

// The agent's "DeployResults" namespace (no local mirror).
class CKIVToolsDeployResultNS : public CHIntentInheritor
{
    HINTENT_CLASS(CKIVToolsDeployResultNS)

public:
    CKIVToolsDeployResultNS();
    CKIVToolsDeployResultNS(const CKIVToolsDeployResultNS &other) = default;
};

// The management product's baseline settings
// ("kivserversettings/firmwaredriverbaselinesettings"; CXEData).
class COperatingSystemSettingsNS : public CHIntentInheritor
{
    HINTENT_CLASS(COperatingSystemSettingsNS)

public:
    COperatingSystemSettingsNS();
    COperatingSystemSettingsNS(const COperatingSystemSettingsNS &other) = default;
};

// The management product's task settings ("kivserversettings/tasksettings"),
// always read live.
class CXETaskSettingsNS : public CHIntentInheritor
{
    HINTENT_CLASS(CXETaskSettingsNS)

public:
    CXETaskSettingsNS();
    CXETaskSettingsNS(const CXETaskSettingsNS &other) = default;

    // True when "TaskSettings" is a list whose every task description is
    // well formed; each fault is logged, in list order.
    bool readTaskSettings() const;
    // The "TaskSettings" list; false when it is missing or no list. An empty
    // JSON array, which comes in as an empty list of another kind, is an
    // empty task list.
    bool taskSettingsList(HIntentList &tasks) const;
};

// The agent's "tasksettings" namespace, always read live.
class CTaskSettingsNS : public CHIntentInheritor
{
    HINTENT_CLASS(CTaskSettingsNS)

public:
    CTaskSettingsNS();
    CTaskSettingsNS(const CTaskSettingsNS &other) = default;

    // The agent's task settings carry nothing it depends on: always true.
    bool validateContent() const { return true; }
};
