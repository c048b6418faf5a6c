// The least a Qt Core program does: the benchmarks' baseline for the cost
// of starting a process of this kind (loader, Qt libraries, application
// object) before any work of the agent.
#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return 0;
}
