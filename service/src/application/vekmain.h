#pragma once
// The body of the vek executable: runVek is main, callable in-process by
// tests; startOnLinuxAsService is the service run.

#include <QString>

class CKIVTOOLSApplication;

// The running application object, shared by the entry and the service run.
extern CKIVTOOLSApplication *pKIVToolsApplication;

// The process exit status: 0 or 1.
int runVek(int argc, char *argv[]);

// The service run: signal handling, pid file, polling passes until a stop
// signal. 0 after a normal stop; 1 when the pid file could not be written
// or an exception ended the loop (the service then did not run or ended
// abnormally, and says so).
int startOnLinuxAsService();

// The argument text for the log: passwords masked as on the parser's lines,
// and the value of every name=value word whose name holds "PASSWORD".
QString maskArgumentsForLog(const QString &text);
