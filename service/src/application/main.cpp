// Entry point of the vek executable. The service loop and the command verbs
// are wired in here as the application layer grows.
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    return 0;
}
