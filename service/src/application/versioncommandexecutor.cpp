#include "application/versioncommandexecutor.h"

#include "global/constants.h"

const char *const CVersionCommandExecutor::CopyrightNotice = "Copyright (C) 2026 Brel. All rights reserved.";

CVersionCommandExecutor::CVersionCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                                 bool shortForm)
    : CCommandExecutor(automode, silent, metadata), m_shortForm(shortForm)
{
}

CVersionCommandExecutor::~CVersionCommandExecutor() = default;

bool CVersionCommandExecutor::isCommandAllowed()
{
    return true;
}

int CVersionCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    if (m_shortForm) {
        displayMessage(VEK_VERSION_TEXT);
        return 0;
    }
    displayMessage(QString::fromLatin1(CopyrightNotice));
    displayMessage(QStringLiteral("%1 version %2").arg(VEK_PRODUCT_NAME, VEK_VERSION_TEXT));
    return 0;
}
