/*
 * Classifies esxcli's console text by its first line, reads the rest as attributes or as free
 * text, and derives a code and a result name from them. A caller runs reset, then parse, then asks
 * getResult and getDowngradeImpactedComponents, all of which share the member state of the last
 * parse. The setResult path is separate: it maps a program's exit status without any parse, but
 * still looks at the stored header. An unknown header is an outcome, not a failed parse.
 */
#include "esxclioutputparser.h"

#include "global/cglobal.h"
#include "global/logger.h"

#include <QStringList>

namespace {

// Header kinds; the table is looked up exactly, letter case included.
enum HeaderKind { ResultWithColon = 0, Result = 1, InstallationError = 2, DependencyError = 3, DowngradeError = 4 };

const QString kDowngradeHeader = QStringLiteral("[ComponentDowngradeError]");
// Must equal the key as parseResultBlock stores it: the text before the line's first colon, blanks
// collapsed, letter case kept. A colon inside this text would make the lookup fail.
const QString kImpactedKey =
    QStringLiteral("Downgrade of a Component is not supported. Impacted Components in this transaction");

} // namespace

// The keys are written as simplified() leaves a line, because parse simplifies the header before
// looking it up.
EsxcliOutputParser::EsxcliOutputParser()
{
    m_headerKinds.insert(QStringLiteral("Installation Result:"), ResultWithColon);
    m_headerKinds.insert(QStringLiteral("Installation Result"), Result);
    m_headerKinds.insert(QStringLiteral("[InstallationError]"), InstallationError);
    m_headerKinds.insert(QStringLiteral("[DependencyError]"), DependencyError);
    m_headerKinds.insert(kDowngradeHeader, DowngradeError);
}

// Needed before each parse, since parseResultBlock adds to the attributes without clearing them.
// Clearing the header also matters to setResult, which reads it for code 3.
void EsxcliOutputParser::reset()
{
    m_header.clear();
    m_attributes.clear();
    m_errorText.clear();
    m_parsed = false;
}

// An unknown output type returns before anything is touched, so an earlier result stays readable.
int EsxcliOutputParser::parse(const QString &output, int outputType)
{
    if (outputType != InstallOutput) {
        VEK_LOG(LOG_ERROR, QStringLiteral("ESXCLI console output from an unknown component type is provided"));
        return 1;
    }
    m_parsed = true;
    // A placeholder only: each path below, unknown header included, sets its own code and name.
    m_resultCode = SignerNotTrusted;
    m_resultName = RESULT_UPDATE_FAILED;
    m_consoleText = output.trimmed();
    // The text was trimmed, so this is the first line that is not blank. split gives at least one
    // entry even for empty text, which makes first() valid; empty output then ends as an unknown
    // header.
    m_header = m_consoleText.split(QLatin1Char('\n')).first().simplified();

    const auto kind = m_headerKinds.constFind(m_header);
    if (kind == m_headerKinds.constEnd()) {
        m_resultCode = NotRecognised;
        m_resultName = RESULT_UPDATE_FAILED;
        VEK_LOG(LOG_ERROR, QStringLiteral("ESXCLI console output has an unknown header string = [%1]").arg(m_header));
        VEK_LOG(LOG_INFO, QStringLiteral("ESXCLI console output is : %1").arg(m_consoleText));
    }

    // The body is read by the header in any letter case; only the exact
    // header is interpreted below.
    const bool resultBlock = m_header.compare(QLatin1String("Installation Result:"), Qt::CaseInsensitive) == 0
                             || m_header.compare(QLatin1String("Installation Result"), Qt::CaseInsensitive) == 0
                             || m_header.compare(kDowngradeHeader, Qt::CaseInsensitive) == 0;
    if (resultBlock)
        parseResultBlock();
    else
        parseErrorBlock();

    // Leaves only after the body is read. With "[componentdowngradeerror]" in lower case the code
    // is NotRecognised, yet the impacted components can still be looked up.
    if (kind == m_headerKinds.constEnd())
        return 0;
    switch (kind.value()) {
    case ResultWithColon:
    case Result:
        interpretResultBlock();
        break;
    case InstallationError:
        // The error text has its line breaks collapsed to blanks, so a phrase wrapped over two
        // console lines still matches.
        if (m_errorText.contains(QLatin1String("Could not find a trusted signer"), Qt::CaseInsensitive)) {
            m_resultCode = SignerNotTrusted;
            m_resultName = RESULT_INVALID_FILE;
        } else {
            logUnrecognised(QStringLiteral("ESXCLI console output has an unknown installation error"));
        }
        break;
    case DependencyError:
        if (m_errorText.contains(QLatin1String("change the host acceptance level"), Qt::CaseInsensitive)) {
            m_resultCode = AcceptanceLevel;
            m_resultName = RESULT_DEPENDENCY_FAILURE;
        } else {
            logUnrecognised(QStringLiteral("ESXCLI console output has an unknown dependency error"));
        }
        break;
    // The header alone decides the code; the body only supplies the impacted components.
    case DowngradeError:
        m_resultCode = DowngradeRefused;
        m_resultName = RESULT_UPDATE_FAILED;
        break;
    }
    return 0;
}

void EsxcliOutputParser::parseResultBlock()
{
    QStringList lines = m_consoleText.split(QLatin1Char('\n'));
    lines.removeFirst();
    for (const QString &raw : lines) {
        const QString line = raw.simplified();
        QStringList parts = line.split(QLatin1Char(':'));
        if (parts.size() < 2) {
            VEK_LOG(LOG_INFO, QStringLiteral("Ignoring line [%1]").arg(line));
            continue;
        }
        // Only the first colon separates: "Message: Error: x" gives the key "Message" and the
        // value "Error: x". Hence the remaining parts are joined with colons again.
        const QString key = parts.takeFirst().simplified();
        // A key given twice keeps its last value.
        m_attributes.insert(key, parts.join(QLatin1Char(':')).simplified());
    }
    m_errorText.clear();
}

void EsxcliOutputParser::parseErrorBlock()
{
    QStringList lines = m_consoleText.split(QLatin1Char('\n'));
    lines.removeFirst();
    m_errorText = lines.join(QLatin1Char('\n')).simplified();
    // Drops names from an earlier result block, so an error block cannot report impacted
    // components.
    m_attributes.clear();
}

// Judges by the Message and Reboot Required attributes. A missing Message reads as empty text,
// matches no known phrase and ends as not recognised.
void EsxcliOutputParser::interpretResultBlock()
{
    const QString message = m_attributes.value(QStringLiteral("Message"));
    const bool reboot =
        m_attributes.value(QStringLiteral("Reboot Required")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    const bool notChanged = message.contains(QLatin1String("Host is not changed"), Qt::CaseInsensitive);
    const bool finished = message.contains(QLatin1String("Operation finished successfully"), Qt::CaseInsensitive)
                          || message.contains(QLatin1String("update completed successfully"), Qt::CaseInsensitive);
    if (notChanged || finished) {
        // A required reboot outranks the rest: "Host is not changed" with Reboot Required "true"
        // gives code 1, with "false" code 2.
        if (reboot) {
            m_resultCode = RebootRequired;
            m_resultName = RESULT_SYSTEM_RESET_REQUIRED;
        } else {
            m_resultCode = notChanged ? HostNotChanged : Finished;
            m_resultName = RESULT_SUCCESS;
        }
        return;
    }
    logUnrecognised(QStringLiteral("ESXCLI console output Message string [%1] does not match known values").arg(message));
}

void EsxcliOutputParser::logUnrecognised(const QString &error)
{
    m_resultCode = NotRecognised;
    m_resultName = RESULT_UPDATE_FAILED;
    VEK_LOG(LOG_ERROR, error);
    VEK_LOG(LOG_INFO, QStringLiteral("ESXCLI console output is : %1").arg(m_consoleText));
}

// Either pointer may be null when the caller wants only the other value. A result stored by
// setResult after a reset is not reported here, because only parse sets the parsed flag.
int EsxcliOutputParser::getResult(int *code, QString *resultName) const
{
    if (!m_parsed)
        return 1;
    if (code)
        *code = m_resultCode;
    if (resultName)
        *resultName = m_resultName;
    return 0;
}

// Takes any exit status. The code is kept as given even where the name falls to the default, as
// for 7 or 96.
void EsxcliOutputParser::setResult(int code, QString *resultName)
{
    QString name;
    switch (code) {
    case 0:
        name = RESULT_SUCCESS;
        break;
    case 1:
        name = RESULT_SYSTEM_RESET_REQUIRED;
        break;
    case 2:
        name = RESULT_ALREADY_UP_TO_DATE;
        break;
    case 3:
        // Code 3 has two meanings: a refused downgrade if the last parsed header says so,
        // otherwise already up to date. After a reset the header is empty, so the second applies.
        name = m_header.compare(kDowngradeHeader, Qt::CaseInsensitive) == 0 ? RESULT_UPDATE_FAILED
                                                                            : RESULT_ALREADY_UP_TO_DATE;
        break;
    case 5:
        name = RESULT_CANCELLED;
        break;
    case 6:
        name = RESULT_DEPENDENCY_FAILURE;
        break;
    case 100:
        name = RESULT_INTERNAL_ERROR;
        break;
    default:
        name = RESULT_UPDATE_FAILED;
        break;
    }
    m_resultCode = code;
    m_resultName = name;
    if (resultName)
        *resultName = name;
}

// A missing key and an empty value are treated alike. Null may be passed just to ask whether there
// was a refusal.
bool EsxcliOutputParser::getDowngradeImpactedComponents(QString *components) const
{
    const QString value = m_attributes.value(kImpactedKey);
    if (value.isEmpty())
        return false;
    if (components)
        *components = value;
    return true;
}
