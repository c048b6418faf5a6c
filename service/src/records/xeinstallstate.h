#pragma once
// CXEInstallState: Install state requested and reported for the management product.
#include "hintent/chintent.h"

class CXEInstallState : public CHIntentInheritor
{
    HINTENT_CLASS(CXEInstallState)

public:
    CXEInstallState();
    CXEInstallState(const CXEInstallState &other) = default;
};
