#pragma once
// CAROInstallSetComponent: one component of an install set, as an active
// record with declared members: what it is (name, file, version, type), how
// it is installed (sequence, wait, action, updaters, activation) and what it
// targets. `criticality` and `activates` hold the codes of CAROUpdateTask's
// vocabularies (0 when none applies). Its prototype is registered under its
// class name at start-up so the record store can create it by name; the
// task-queue work itself uses plain records and creates none.
#include "hintent/chintent.h"

class CAROInstallSetComponent : public CHIntentInheritor
{
    HINTENT_CLASS(CAROInstallSetComponent)

public:
    CAROInstallSetComponent();
    CAROInstallSetComponent(const CAROInstallSetComponent &other) = default;
};
