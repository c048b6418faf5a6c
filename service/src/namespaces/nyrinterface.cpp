// Construction of the namespace synchronisation object.
#include "nyrinterface.h"

#include "adapter/nyradapter.h"

CNYRInterface::CNYRInterface(CNYRAdapter *adapter, bool offlineEnvironment, bool miniIso)
    : m_offlineEnvironment(offlineEnvironment), m_miniIso(miniIso), m_adapter(adapter)
{
    // A null adapter is accepted and leaves both path texts empty; otherwise they are taken from
    // the adapter once, at construction.
    if (adapter) {
        m_binDirectory = adapter->baseDirectory();
        m_settingsFile = adapter->settingsDataFile();
    }
}

CNYRInterface::~CNYRInterface() = default;
