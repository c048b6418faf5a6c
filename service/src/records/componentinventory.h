#pragma once
// CComponentInventory: One component of the system inventory.
#include "hintent/chintent.h"

class CComponentInventory : public CHIntentInheritor
{
    HINTENT_CLASS(CComponentInventory)

public:
    CComponentInventory();
    CComponentInventory(const CComponentInventory &other) = default;
};
