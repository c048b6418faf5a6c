#pragma once
// CVEKOptionalComponents: Optional components of the settings record.
#include "hintent/chintent.h"

class CVEKOptionalComponents : public CHIntentInheritor
{
    HINTENT_CLASS(CVEKOptionalComponents)

public:
    CVEKOptionalComponents();
    CVEKOptionalComponents(const CVEKOptionalComponents &other) = default;
};
