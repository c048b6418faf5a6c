#pragma once
// CXEData: The management product's server settings (baseline and install state it requests).
#include "hintent/chintent.h"

class CXEData : public CHIntentInheritor
{
    HINTENT_CLASS(CXEData)

public:
    CXEData();
    CXEData(const CXEData &other) = default;
};
