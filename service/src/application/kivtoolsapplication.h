#pragma once
// CKIVTOOLSApplication: the process's application object.
//
// waitMilliseconds is class-wide and needs no application object: the
// adapter, staging and the verbs wait with it.
#include <QCoreApplication>

#include <ctime>

class CKIVTOOLSApplication : public QCoreApplication
{
public:
    CKIVTOOLSApplication(int &argc, char **argv);
    ~CKIVTOOLSApplication() override;

    // Waits `milliseconds` while handling the events pending for this thread:
    // one cycle of event processing (for at most `milliseconds`) and one sleep
    // of the whole time; a sleep cut short by a signal before the time is up
    // brings a further cycle.
    static void waitMilliseconds(int milliseconds);

    // The sleep of waitMilliseconds, process-wide, with the form of nanosleep
    // (0 when the whole time was slept, -1 when cut short). Tests put a
    // recorder here that does not sleep; null restores nanosleep.
    using SleepFunction = int (*)(const struct timespec *request, struct timespec *remaining);
    static void setSleepFunction(SleepFunction function);
    static SleepFunction sleepFunction();
};
