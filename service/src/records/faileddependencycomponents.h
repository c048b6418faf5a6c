/*
 * Declares a document subclass without C++ fields of its own; its values live as named members.
 */
#pragma once
// CFailedDependencyComponents: One component whose dependency failed.
#include "hintent/chintent.h"

class CFailedDependencyComponents : public CHIntentInheritor
{
    HINTENT_CLASS(CFailedDependencyComponents)

public:
    CFailedDependencyComponents();
    CFailedDependencyComponents(const CFailedDependencyComponents &other) = default;
};
