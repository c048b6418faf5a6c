#pragma once
// CVEKSettingsData: The agent's Settings namespace, kept locally.
#include "hintent/chintent.h"

class CVEKSettingsData : public CHIntentInheritor
{
    HINTENT_CLASS(CVEKSettingsData)

public:
    CVEKSettingsData();
    CVEKSettingsData(const CVEKSettingsData &other) = default;
};
