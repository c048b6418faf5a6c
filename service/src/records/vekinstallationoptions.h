#pragma once
// CVEKInstallationOptions: Installation options of the settings record.
#include "hintent/chintent.h"

class CVEKInstallationOptions : public CHIntentInheritor
{
    HINTENT_CLASS(CVEKInstallationOptions)

public:
    CVEKInstallationOptions();
    CVEKInstallationOptions(const CVEKInstallationOptions &other) = default;
};
