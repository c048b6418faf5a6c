// Construction of the namespace synchronisation object.
#include "nyrinterface.h"

CNYRInterface::CNYRInterface(CNYRAdapter *adapter, bool offlineEnvironment, bool miniIso)
    : m_offlineEnvironment(offlineEnvironment), m_miniIso(miniIso), m_adapter(adapter)
{
}

CNYRInterface::~CNYRInterface() = default;
