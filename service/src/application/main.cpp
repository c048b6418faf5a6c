// Entry point of the vek executable.
#include "application/vekmain.h"
#include "global/cglobal.h"
#include "namespaces/nyrinterface.h"

int main(int argc, char *argv[])
{
    // A start-up that fails early hands the engine's logs to the controller.
    CGlobal::setErrorLogGatherer(&CNYRInterface::gatherErrorLogs);
    return runVek(argc, argv);
}
