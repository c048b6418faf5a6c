#include "application/kivtoolsapplication.h"

#include <QElapsedTimer>
#include <QEventLoop>

namespace {

CKIVTOOLSApplication::SleepFunction g_sleep = ::nanosleep;

} // namespace

CKIVTOOLSApplication::CKIVTOOLSApplication(int &argc, char **argv)
    : QCoreApplication(argc, argv)
{
}

CKIVTOOLSApplication::~CKIVTOOLSApplication() = default;

void CKIVTOOLSApplication::setSleepFunction(SleepFunction function)
{
    g_sleep = function ? function : ::nanosleep;
}

CKIVTOOLSApplication::SleepFunction CKIVTOOLSApplication::sleepFunction()
{
    return g_sleep;
}

void CKIVTOOLSApplication::waitMilliseconds(int milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    QElapsedTimer timer;
    timer.start();
    struct timespec request;
    request.tv_sec = milliseconds / 1000;
    request.tv_nsec = long(milliseconds % 1000) * 1000000L;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, milliseconds);
        struct timespec remaining = {0, 0};
        if (g_sleep(&request, &remaining) == 0 || timer.elapsed() >= milliseconds)
            return;
    }
}
