/*
 * Holds the storage behind CGlobal's static state, starting with no logger and these flags off.
 */
#include "cglobal.h"

CLogger *CGlobal::s_logger = nullptr;
QString CGlobal::s_logFile;
bool CGlobal::s_serviceMode = false;
bool CGlobal::s_esxi70 = false;
bool CGlobal::s_gatherLogsOnExit = false;
QDir CGlobal::s_logDir{QString()};
QDir CGlobal::s_tempDir{QString()};
QDir CGlobal::s_baseDir{QString()};
QDir CGlobal::s_appDir{QString()};
