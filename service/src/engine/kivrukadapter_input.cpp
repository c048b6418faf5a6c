// The engine's input: the input text, the TPM option, the argument list and
// the encrypted input file whose key travels only on the engine's standard
// input.
#include "kivrukadapter.h"

#include <QDir>
#include <QFileInfo>

#include "adapter/nyradapter.h"
#include "engine/engineconstants.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "namespaces/vekmetadatainterface.h"
#include "platform/cryptointerfacelinux.h"

namespace {

// A value holding one of these would end its line early or add lines of its
// own to the engine's input.
bool fitsOnOneLine(const QString &value)
{
    // Line feed, carriage return and the null character are refused; spaces and equals signs are
    // allowed. An empty value fits.
    return !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\r')) && !value.contains(QChar(0));
}

// Returns true when the caller has to give up on the text. The log names the key but not the
// value.
bool refusedValue(const QString &key, const QString &value)
{
    if (fitsOnOneLine(value))
        return false;
    VEK_LOG(LOG_ERROR, QStringLiteral("RUK input value %1 cannot be written to the RUK input file").arg(key));
    return true;
}

} // namespace

// Builds the engine's input as KEY=VALUE lines and returns an empty string when a path cannot be
// held on one line. After SOURCEPATH each addition starts with its own line break, so the text
// ends without one. Whatever is added later has to keep to that pattern, or two settings run
// together on a line.
QString CKIVRUKAdapter::prepareInputFileContents(const QString &operation)
{
    VEK_LOG(LOG_INFO, entryLine("prepareInputFileContents"));
    const bool deploy = operation == ENGINE_OPERATION_DEPLOY;
    const bool verify = operation == ENGINE_OPERATION_VERIFY;
    QString text;

    if (debranded) {
        const QString staging = metadata ? metadata->getString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"))
                                         : QString();
        const QString debugLogDirectory = staging + QLatin1Char('/') + ENGINE_DEBUG_LOG_DIRECTORY_NAME;
        VEK_LOG(LOG_INFO, QStringLiteral("Path for ruk debug log directory: %1").arg(debugLogDirectory));
        if (refusedValue(QStringLiteral("DEBUGLOGDIR"), debugLogDirectory))
            return QString();
        text += QStringLiteral("DEBUGLOGDIR=") + debugLogDirectory + QLatin1Char('\n');
    }

    if (refusedValue(QStringLiteral("SOURCEPATH"), sourcePath))
        return QString();
    text += QStringLiteral("SILENT=YES\nSOURCEPATH=") + sourcePath;

    // Every operation other than deploy is a dry run with a report written to engineDirectory,
    // staging included, so a new operation gets DRYRUN=YES unless it is added here.
    if (!deploy) {
        if (refusedValue(QStringLiteral("REPORTDIR"), engineDirectory))
            return QString();
        text += QStringLiteral("\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=")
                + engineDirectory;
    }
    if (deploy && metadata && metadata->getBool(SETTINGS_NAMESPACE, QStringLiteral("DirectDeploy")))
        text += QStringLiteral("\nONFAILEDDEPENDENCY=OMITCOMPONENT");

    bool softwareOnly = false;
    bool firmwareOnly = false;
    bool rewrite = false;
    bool downgrade = false;
    const HSharedPtr options =
        metadata ? metadata->getObject(SETTINGS_NAMESPACE, QStringLiteral("InstallationOptions")) : HSharedPtr();
    // Without stored options all four switches stay false and none of the lines below is added.
    if (!options.isNull()) {
        bool found = false;
        softwareOnly = options->getBool(QStringLiteral("SoftwareOnly"), &found);
        firmwareOnly = options->getBool(QStringLiteral("FirmwareOnly"), &found);
        rewrite = options->getBool(QStringLiteral("Rewrite"), &found);
        downgrade = options->getBool(QStringLiteral("Downgrade"), &found);
    }
    // Firmware alone gives ROMONLY, software alone SOFTWAREONLY. Both together give FORCEALL,
    // except in a verification, where the pair adds no line. Neither set adds no line either.
    if (firmwareOnly && !softwareOnly)
        text += QStringLiteral("\nROMONLY=YES");
    else if (softwareOnly && !firmwareOnly)
        text += QStringLiteral("\nSOFTWAREONLY=YES");
    else if (softwareOnly && firmwareOnly && !verify)
        text += QStringLiteral("\nFORCEALL=YES");
    if (!verify) {
        if (rewrite)
            text += QStringLiteral("\nREWRITE=YES");
        if (downgrade)
            text += QStringLiteral("\nDOWNGRADE=YES");
    }

    // The only place the input text is logged: it holds no credentials yet.
    VEK_LOG(LOG_INFO, QStringLiteral("RUK input file content is %1").arg(text));

    // The version is compared as a number, so 10.0 counts as newer than 8.1, which a text
    // comparison would get wrong. A version that is not a plain decimal number, such as one with
    // two dots, converts to 0 and skips this block.
    if (engineVersion.toDouble() >= 8.1) {
        QString user;
        QString password;
        if (CNYRAdapter *controller = metadata ? metadata->adapter() : nullptr)
            controller->getClientCredentials(user, password);
        if (!user.isEmpty() && !password.isEmpty()) {
            // Unlike a bad path, credentials that do not fit on a line do not stop the run: the
            // whole section is left out and the text built so far is returned. The log message
            // carries neither value.
            if (!fitsOnOneLine(user) || !fitsOnOneLine(password)) {
                VEK_LOG(LOG_ERROR, QStringLiteral("The stored Aro credentials cannot be passed to RUK: they hold "
                                                  "characters the RUK input file cannot carry"));
            } else {
                text += QStringLiteral("\n\n[TARGETS]\nHOST=localhost\nUSECURRENTCREDENTIAL=YES\nARO_USERNAME=") + user
                        + QStringLiteral("\nARO_PASSWORD=") + password + QStringLiteral("\n[END]");
                VEK_LOG(LOG_INFO, QStringLiteral("Additional information required by RUK to run in Aro High Security "
                                                 "Mode is added"));
            }
        }
    }
    return text;
}

// Does nothing unless an adapter is there and reports TPM state 0. Depending on the engine version
// the option goes into the arguments or into the text, so the caller must use both afterwards. The
// text line ends with a line break but does not start with one, so the text passed in must be
// empty or end with one.
void CKIVRUKAdapter::addTpmBypassOption(QStringList &arguments, QString &text)
{
    CNYRAdapter *controller = metadata ? metadata->adapter() : nullptr;
    if (!controller || controller->getTpmState() != 0)
        return;
    VEK_LOG(LOG_INFO, QStringLiteral("TPMModule is Enabled and Present, hence passing tpmbypass flag"));
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("RUK version %1 ").arg(engineVersion), ENGINE_AUDIT_SERVICE_LOG);
    // The versions are compared as exact text: only "7.4" and "7.5" get a command line argument,
    // each a different one. Any other version, "7.4.1" among them, gets the input file line.
    if (engineVersion == QLatin1String("7.4")) {
        arguments << ENGINE_ARG_TPM_BYPASS;
    } else if (engineVersion == QLatin1String("7.5")) {
        arguments << ENGINE_ARG_IGNORE_TPM;
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("Added TPMBYPASS=YES in the inputfile"));
        text += QStringLiteral("TPMBYPASS=YES\n");
    }
}

// Appends to the list and clears nothing, so arguments added earlier remain in front. A stage run
// gets the database override, a deploy the ignore-warnings switch if the setting is on. The input
// file option and its path come last, as two neighbouring entries that must stay together.
void CKIVRUKAdapter::buildEngineArguments(QStringList &arguments, const QString &inputFile, const QString &operation)
{
    if (operation == ENGINE_OPERATION_STAGE)
        arguments << ENGINE_ARG_OVERRIDE_DB;
    else if (operation == ENGINE_OPERATION_DEPLOY && metadata
             && metadata->getBool(SETTINGS_NAMESPACE, QStringLiteral("IgnoreWarnings")))
        arguments << ENGINE_ARG_IGNORE_WARNINGS;
    // The engine runs in its own directory: the path must not be relative.
    arguments << ENGINE_ARG_INPUT_FILE_ENC << QDir::cleanPath(QFileInfo(inputFile).absoluteFilePath());
}

// Returns 0 only when the encrypted file is written and its key exported, otherwise the failing
// crypto call's code, or 1 for a failed write. The key is exported last, so the caller's key is
// not touched if encrypting or writing fails. The file can be read only with that key, so the
// caller needs both.
int CKIVRUKAdapter::writeEncryptedInputFile(const QString &text, const QString &path, QString &key)
{
    // Owned by this call alone, and so gone with the key on every path.
    CCryptoInterfaceLinux crypto(16);
    // The session key must exist before encrypt is called, and the same key is exported further
    // down.
    int rc = crypto.generateKey(CCryptoInterface::SessionKey);
    if (rc != 0)
        return rc;
    QString cipherText;
    rc = crypto.encrypt(text, &cipherText);
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to encrypt RUK input file"));
        return rc;
    }
    if (!CGlobal::writeTextFile(cipherText, path, true)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to create the encrypted RUK input file"));
        return 1;
    }
    rc = crypto.exportKey(CCryptoInterface::SessionKey, &key, false);
    if (rc != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to export the key used to encrypt RUK input file"));
        return rc;
    }
    return 0;
}
