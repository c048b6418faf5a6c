#include "settings/helpcommandexecutor.h"

#include "global/cglobal.h"
#include "global/constants.h"

const char *const CHelpCommandExecutor::HelpFile = "../data/OnDemandHelp.txt";

CHelpCommandExecutor::CHelpCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata)
    : CCommandExecutor(automode, silent, metadata)
{
}

CHelpCommandExecutor::~CHelpCommandExecutor() = default;

bool CHelpCommandExecutor::isCommandAllowed()
{
    return true;
}

int CHelpCommandExecutor::execute()
{
    // The answer is not used, since it is true in every state.
    isCommandAllowed();
    displayMessage(VEK_COPYRIGHT_NOTICE);
    // From the program's folder, not the working directory.
    const QString path = CGlobal::s_appDir.absolutePath() + QLatin1Char('/') + QLatin1String(HelpFile);
    QString text;
    if (!CGlobal::readTextFile(text, path)) {
        // Names the relative path, not the full one that was tried.
        displayMessage(QStringLiteral("Failed to read the %1 content").arg(QLatin1String(HelpFile)));
        return 1;
    }
    // Printed as it stands, not logged.
    displayMessage(text, false, true, 3, 0);
    return 0;
}
