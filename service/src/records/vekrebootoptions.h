#pragma once
// CVEKRebootOptions: Reboot options of the settings record.
#include "hintent/chintent.h"

class CVEKRebootOptions : public CHIntentInheritor
{
    HINTENT_CLASS(CVEKRebootOptions)

public:
    CVEKRebootOptions();
    CVEKRebootOptions(const CVEKRebootOptions &other) = default;
};
