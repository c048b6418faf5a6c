#pragma once
// CSystemInventory: The system inventory of one staging run.
#include "hintent/chintent.h"

class CSystemInventory : public CHIntentInheritor
{
    HINTENT_CLASS(CSystemInventory)

public:
    CSystemInventory();
    CSystemInventory(const CSystemInventory &other) = default;
};
