// Construction of the namespace synchronisation object.
#include "nyrinterface.h"

CNYRInterface::CNYRInterface(CNYRAdapter *adapter, bool offline, bool miniIso)
    : m_adapter(adapter), m_offline(offline), m_miniIso(miniIso)
{
}

CNYRInterface::~CNYRInterface() = default;
