// Entry point of the vek executable. The service loop and the command verbs
// are wired in here as the application layer grows.
#include <QCoreApplication>

#include "global/cglobal.h"
#include "namespaces/nyrinterface.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A start-up that fails early hands the engine's logs to the controller.
    CGlobal::setErrorLogGatherer(&CNYRInterface::gatherErrorLogs);
    return 0;
}
