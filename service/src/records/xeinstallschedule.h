#pragma once
// CXEInstallSchedule: Install schedule requested by the management product.
#include "hintent/chintent.h"

class CXEInstallSchedule : public CHIntentInheritor
{
    HINTENT_CLASS(CXEInstallSchedule)

public:
    CXEInstallSchedule();
    CXEInstallSchedule(const CXEInstallSchedule &other) = default;
};
