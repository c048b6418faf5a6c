// CInstall: one component from download to clean-up.
#include "install.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kZip = QStringLiteral(".zip");

// Log lines that trace the attempt decisions go to the service logs.
constexpr int kServiceLogs = 7;
// The audit record of an installation: syslog and the controller's health log.
constexpr uint kAuditBoth = 3;

QString withoutZip(QString name)
{
    // Takes out each ".zip", not just the last: "a.zip.b.zip" becomes "a.b". Upper-case ".ZIP"
    // stays.
    return name.remove(kZip, Qt::CaseSensitive);
}

} // namespace

CInstall::CInstall() : m_parser(new EsxcliOutputParser) {}

CInstall::~CInstall() = default;

void CInstall::normaliseComponentResult(int status, int *code)
{
    if (code)
        *code = (status == 0 || status == 1 || status == 2) ? status : -1;
}

// Judges by the ending, ignoring case and outer blanks. "x_VMw.zip" is a component, while a plain
// "x.zip" or any other name falls through to a bundle; None is not returned.
CInstall::Kind CInstall::kindOf(const QString &componentFileName)
{
    const QString name = componentFileName.trimmed();
    if (name.endsWith(QLatin1String("_VMw.zip"), Qt::CaseInsensitive))
        return Kind::EsxComponent;
    if (name.endsWith(QLatin1String(".vmexe64"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String(".vmexe"), Qt::CaseInsensitive))
        return Kind::FirmwareExecutable;
    return Kind::EsxBundle;
}

bool CInstall::isPlainName(const QString &name)
{
    // A NUL is refused because system calls end a path there, so the file used would differ from
    // the name checked.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

int CInstall::runLogged(const QString &workDir, const QString &program, const QStringList &args,
                        const QString &outputPath, bool append) const
{
    return CGlobal::runProgramToFile(workDir, program, args, outputPath, append, m_runLimitSeconds, true);
}

// Unpacks the package, deploys what was found by its kind, then builds the log text and the audit
// record. The return value and the result word are separate answers: a bundle whose output stays
// unrecognised can return 0 with RESULT_UPDATE_FAILED as its word, so a caller must look at both.
// On a refused name or a failed unpacking neither output argument is written.
int CInstall::installComponent(const QString &location, QString &componentFileName, QStringList parameters,
                               QString *logText, QString *resultWord, qint64 sizeBytes)
{
    // The file and the folder it unpacks into must both stay inside
    // `location`: "...zip" would otherwise unpack into, and the clean-up
    // remove, the folder above it.
    if (!isPlainName(componentFileName) || !isPlainName(withoutZip(componentFileName)))
        return kFailed;

    VEK_LOG(LOG_INFO, QStringLiteral("Deploying component %1 at location %2 with parameters %3")
                          .arg(componentFileName, location, parameters.join(QLatin1Char(' '))));

    m_packagePath = QDir(location).filePath(componentFileName);
    // Asked while the download is still as it arrived; the answer is kept for the deploy steps
    // until the clean-up clears it.
    m_packageTrusted = isTrustedPackage(m_packagePath);

    // Not a status that leads to a retry, and normalised to -1, so a deploy step that fails before
    // setting a status is recorded as a failure.
    int status = kNoStatus;
    QString word = RESULT_UPDATE_FAILED;
    int result = kFailed;
    Kind kind = Kind::None;

    // Clean-up on every way out, an exception included: the download,
    // everything unpacked from it, and the payload an ESXi component placed
    // on the host.
    struct CleanUp
    {
        // References, so the clean-up sees the kind found later. If unpacking fails the kind is
        // still None and the payload folder on the host is left alone.
        CInstall *self;
        const QString &location;
        QString &componentFileName;
        const Kind &kind;
        ~CleanUp() { self->removeUnpacked(location, componentFileName, kind); }
    } cleanUp{this, location, componentFileName, kind};

    // Copies, because validateBundleZip overwrites both on success, while the clean-up needs the
    // names of the download itself.
    QString foundName = componentFileName;
    QString folder = location;
    if (!validateBundleZip(&foundName, &folder)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to get the bundle zip from the component %1 located at %2")
                               .arg(componentFileName, location));
    } else {
        VEK_LOG(LOG_INFO, QStringLiteral("Component bundle identified is %1 at location %2").arg(foundName, folder));
        kind = kindOf(foundName);
        QString consoleOutput;
        int attempt = 1;
        for (;;) {
            switch (kind) {
            case Kind::EsxComponent:
                result = deployEsxComponent(folder, foundName, parameters, &status, &word);
                break;
            case Kind::FirmwareExecutable:
                result = deployFirmwareExecutable(folder, foundName, parameters, &status, &word, sizeBytes);
                break;
            default:
                result = deployEsxBundle(folder, foundName, parameters, &status, &word, &consoleOutput);
                break;
            }
            // For an ESXi component that ran its payload, this is the payload's exit status, so a
            // 6 or 7 from there also brings a second attempt.
            bool retry = status == EsxcliOutputParser::AcceptanceLevel || status == EsxcliOutputParser::NotRecognised;
            if (!retry)
                retry = m_parser->getDowngradeImpactedComponents(&foundName);
            // Bounds the loop: the second attempt's outcome stands, whatever it is.
            if (!retry || attempt == 2)
                break;
            VEK_LOG_CODE(LOG_INFO, QStringLiteral("Retrying the deployment of %1").arg(foundName), kServiceLogs);
            attempt = 2;
        }
        VEK_LOG_CODE(LOG_INFO,
                     QStringLiteral("Component %1 had been attempted to install %2 time(s)").arg(foundName).arg(attempt),
                     kServiceLogs);

        // The reduced code goes only into the log text and the audit record; the caller gets the
        // deploy step's own value. A status of 3 is recorded as -1.
        int code = -1;
        normaliseComponentResult(status, &code);
        QString text;
        // A bundle's text comes from its console output; the other kinds use the component log,
        // except an untrusted executable, which gets an explanatory text instead.
        if (kind == Kind::EsxBundle) {
            text = INSTALL_LOG_BANNER + QStringLiteral("\nComponent name : %1\n").arg(foundName) + consoleOutput
                   + QStringLiteral("Return Code : %1").arg(code) + INSTALL_LOG_RULE;
        } else if (kind == Kind::FirmwareExecutable && !m_packageTrusted) {
            text = untrustedExecutableText(foundName);
        } else {
            text = readComponentLog();
        }
        if (resultWord)
            *resultWord = word;
        if (logText)
            *logText = text;
        if (CGlobal::s_logger)
            writeAuditLog(CGlobal::s_logger, text, code, foundName, true, kAuditBoth);
    }
    return result;
}

// Runs from a destructor, so failures are only logged and the installation's result stays as it
// was.
void CInstall::removeUnpacked(const QString &location, QString &componentFileName, Kind kind)
{
    // The file goes first, while the name still has its ending. For "fw.zip" this removes
    // "fw.zip", then the name becomes "fw" and the folder of that name is removed.
    if (!CGlobal::removeFile(QDir(location).filePath(componentFileName)))
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to remove the file %1").arg(componentFileName));
    componentFileName.remove(kZip, Qt::CaseSensitive);
    const QString extracted = location + QLatin1Char('/') + componentFileName;
    if (!CGlobal::removeEntry(extracted))
        VEK_LOG(LOG_ERROR, QStringLiteral("Failed to remove the folder %1").arg(extracted));
    if (kind == Kind::EsxComponent) {
        if (CGlobal::removeDirectory(COMPONENT_WORK_DIR))
            VEK_LOG(LOG_INFO, QStringLiteral("Quillet_Component folder Successfully removed "));
        else
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to remove the folder %1").arg(COMPONENT_WORK_DIR));
    }
    // Forgets the answer, so that one package's trust does not carry over to the next
    // installation.
    m_packagePath.clear();
    m_packageTrusted = false;
}
