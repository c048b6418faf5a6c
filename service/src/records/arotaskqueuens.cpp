/*
 * Sets the class name of a new task-queue document, nothing else.
 */
#include "arotaskqueuens.h"

CAROTaskQueueNS::CAROTaskQueueNS()
{
    setClassName(QStringLiteral("CAROTaskQueueNS"));
}
