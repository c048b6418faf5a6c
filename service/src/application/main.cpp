// Entry point of the vek executable.
#include "application/vekmain.h"
#include "engine/kivrukenginelogs.h"
#include "global/cglobal.h"
#include "namespaces/nyrinterface.h"
#include "platform/controllerhealthlog.h"

int main(int argc, char *argv[])
{
    // A start-up that fails early hands the engine's logs to the controller.
    CGlobal::setErrorLogGatherer(&CNYRInterface::gatherErrorLogs);
    // The log upload gathers the engine's logs through the engine adapter.
    static CKIVRUKEngineLogs engineLogs;
    CEngineLogs::setRegistered(&engineLogs);
    // The audit records of the common layer go to the controller's health log.
    CControllerHealthLog::install();
    return runVek(argc, argv);
}
