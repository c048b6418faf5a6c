#pragma once
// CAROTaskQueueNS: the controller's update task queue document
// ("updatetaskqueue", its items under "Members"). Everything it holds comes
// from the adapter's task-queue read; it declares no members of its own and
// is not registered in the class registry.
#include "hintent/chintent.h"

class CAROTaskQueueNS : public CHIntentInheritor
{
    HINTENT_CLASS(CAROTaskQueueNS)

public:
    CAROTaskQueueNS();
    CAROTaskQueueNS(const CAROTaskQueueNS &other) = default;
};
