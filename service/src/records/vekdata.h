#pragma once
// CVEKData: The agent's root namespace, kept locally.
#include "hintent/chintent.h"

class CVEKData : public CHIntentInheritor
{
    HINTENT_CLASS(CVEKData)

public:
    CVEKData();
    CVEKData(const CVEKData &other) = default;
};
