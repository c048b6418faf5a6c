#pragma once
// CVersionCommandExecutor: VERSION prints the version text alone ("short") or
// the copyright notice and the product name with the version. It reads no
// setting and touches neither the controller nor the local records.
#include "commands/commandexecutor.h"

class CVersionCommandExecutor : public CCommandExecutor
{
public:
    CVersionCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata, bool shortForm);
    ~CVersionCommandExecutor() override;

    // Always 0.
    int execute() override;
    // Allowed in every state of the agent.
    bool isCommandAllowed() override;

    bool isShortForm() const { return m_shortForm; }

private:
    bool m_shortForm;
};
