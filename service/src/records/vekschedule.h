#pragma once
// CVEKSchedule: Schedule of the settings record.
#include "hintent/chintent.h"

class CVEKSchedule : public CHIntentInheritor
{
    HINTENT_CLASS(CVEKSchedule)

public:
    CVEKSchedule();
    CVEKSchedule(const CVEKSchedule &other) = default;
};
