// Registration point of the update-engine driver's log gathering.
#include "enginelogs.h"

namespace {
CEngineLogs *g_engineLogs = nullptr;
}

CEngineLogs::~CEngineLogs() = default;

CEngineLogs *CEngineLogs::registered()
{
    return g_engineLogs;
}

void CEngineLogs::setRegistered(CEngineLogs *engineLogs)
{
    g_engineLogs = engineLogs;
}
