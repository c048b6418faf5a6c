// Placeholder definitions of the engine run and the input file until they
// land; replaced whole by their own source files.
#include "kivrukadapter.h"

// Sets up the adapter and answers the questions about it that need no engine run. The debranded
// flag chosen here decides the names in engineFiles, which compareKIVRUKFiles() looks for: five
// names, or eight when debranded. The log and details paths take the same flag as a parameter, so
// a caller must pass the matching value. The failed-dependency getters return what the last
// reading of the combined report left in the members.
CKIVRUKAdapter::CKIVRUKAdapter(const QString &engineDirectory, const QString &sourcePath,
                               CVEKMetadataInterface *metadata, bool offlineMode, bool debranded)
    : sourcePath(sourcePath), engineDirectory(engineDirectory), metadata(metadata), offlineMode(offlineMode),
      debranded(debranded)
{
    engineFiles << QStringLiteral("kivoncfg") << (debranded ? QStringLiteral("ruk_bin_x64") : QStringLiteral("kivruk_bin_x64"))
                << QStringLiteral("libkivoncfg64.so")
                << (debranded ? QStringLiteral("ruk_service_x64") : QStringLiteral("kivruk_service_x64"))
                << QStringLiteral("gatherlogs.sh");
    if (debranded)
        engineFiles << QStringLiteral("arorest") << QStringLiteral("arorest_pask.so") << QStringLiteral("redfish.conf");
}

CKIVRUKAdapter::~CKIVRUKAdapter() = default;

int CKIVRUKAdapter::runKIVRUK(const QStringList &, int, const QString &, const QString &)
{
    return 1;
}

// Maps a process exit code to the adapter's own result numbers. An exit status is one byte, so -1
// can also arrive as 255, -2 as 254 and -3 as 253; both forms share a case. A code not listed,
// such as 2, gives 1.
int CKIVRUKAdapter::validateCommandResponse(int exitCode)
{
    switch (exitCode) {
    case 0: return 2;
    case 1: return 3;
    case 3: return 4;
    case 255: case -1: return 5;
    case 254: case -2: return 6;
    case 253: case -3: return 7;
    default: return 1;
    }
}

bool CKIVRUKAdapter::hasFailedDependencies() const
{
    return reportHasFailedDependencies;
}

HIntentList CKIVRUKAdapter::getFailedDependencyComponents() const
{
    return failedDependencyComponents;
}

QString CKIVRUKAdapter::engineLogDirectory(bool debranded)
{
    return debranded ? QStringLiteral("/var/log/ruk/localhost") : QStringLiteral("/var/kiv/log/localhost");
}

QString CKIVRUKAdapter::installDetailsPath(bool debranded)
{
    return engineLogDirectory(debranded) + (debranded ? QStringLiteral("/RUK_InstallDetails.xml") : QStringLiteral("/KIVRUK_InstallDetails.xml"));
}

QString CKIVRUKAdapter::prepareInputFileContents(const QString &)
{
    return QString();
}

void CKIVRUKAdapter::addTpmBypassOption(QStringList &, QString &) {}

void CKIVRUKAdapter::buildEngineArguments(QStringList &, const QString &, const QString &) {}

int CKIVRUKAdapter::writeEncryptedInputFile(const QString &, const QString &, QString &)
{
    return 1;
}
