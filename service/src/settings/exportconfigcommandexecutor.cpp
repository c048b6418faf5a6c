/*
 * Gathers the settings from the metadata store as one text of two-line entries and puts it in the
 * target file in a single replacement. execute() fixes the file name, collects the entries and
 * writes; appendEntry() is the gate that each value passes on its way into the text. A value with
 * a line break sends its key back up through the returned lists and turns the result to 1, while a
 * value the import would refuse is only logged. The console text grows beside the file text and is
 * shown once the file is in place.
 */
#include "settings/exportconfigcommandexecutor.h"

#include "records/settingkeys.h"
#include "records/settingvalue.h"
#include "global/cglobal.h"
#include "global/logger.h"
#include "records/namespacerecords.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/stagingdirectorypolicy.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {

// The two namespaces the settings are read from. A key looked up in the wrong one is a different
// setting, so each read below names its namespace through one of these.
const QString kRoot = QStringLiteral("KIVVEK");
const QString kSettings = QStringLiteral("Settings");
// importSystemInventory() of the import executor spells this name out by itself, so a change here
// has to be made there too or the restore finds no file.
const QString kInventoryFile = QStringLiteral("ExportedSystemInventoryData.json");
// A minimum width, used for both the label and the value of a console line.
constexpr int kColumn = 50;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The key id of a file key ("DirectDeploy" is looked up upper-cased, as the
// readers do); 0 for a key outside the table.
int keyIdOf(const char *key)
{
    const QByteArray upper = QByteArray(key).toUpper();
    for (const SettingKey &k : kSettingKeys)
        if (upper == k.name)
            return k.id;
    return 0;
}

// The names of the members switched on, in table order; "None" when none is.
QString optionList(const HSharedPtr &record, const std::initializer_list<std::pair<const char *, const char *>> &names)
{
    // With Rewrite and SoftwareOnly on, the installation options give "REWRITE,SOFTWARE": the
    // comma goes in only when a name is already there, so none leads or trails.
    QString out;
    for (const auto &n : names) {
        bool ok = false;
        // The call stands left of the test of `ok` because it sets that flag; a member that cannot
        // be read as a switch counts as off.
        if (record->getBool(QLatin1String(n.first), &ok) && ok) {
            if (!out.isEmpty())
                out += QLatin1Char(',');
            out += QLatin1String(n.second);
        }
    }
    return out.isEmpty() ? QStringLiteral("None") : out;
}

// Major and minor of "major.minor.sub-build"; the entry of the sub-operation
// switch is known from 2.6 on.
bool versionKnowsSubOperation(const QString &version)
{
    // A missing field reads as 0 through value() and toInt(), so an empty version is 0.0 and
    // answers false. "2.5.9" is also false, while "2.6.0-12" and "3.0.1" are true.
    const QStringList fields = version.split(QLatin1Char('.'));
    const int major = fields.value(0).toInt();
    const int minor = fields.value(1).toInt();
    // The build number is cut off first, since toInt() would turn "0-12" into 0 for not being a
    // number. The field is only logged and takes no part in the answer.
    const int submajor = fields.value(2).section(QLatin1Char('-'), 0, 0).toInt();
    VEK_LOG(LOG_INFO, QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(submajor));
    return major > 2 || (major == 2 && minor > 5);
}

// Wider than the plain newline that ends a value in the file: carriage return, vertical tab, form
// feed and the Unicode separators count too. 0x85 needs its own test because Unicode files it
// under the control characters, not the separators. An empty value holds none.
bool holdsLineBreak(const QString &value)
{
    for (const QChar c : value) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\v') || c == QLatin1Char('\f') ||
            c.unicode() == 0x85 || c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            return true;
    }
    return false;
}

} // namespace

// `metadata` must not be null: execute() and the option readers call it without a test. The
// parameters are only stored here and looked at when fileName() runs.
CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool automode, bool silent, bool isBackup,
                                                           CVEKMetadataInterface *metadata,
                                                           const HIntentList &parameters, bool exportEverything)
    : CCommandExecutor(automode, silent, metadata),
      m_isBackup(isBackup),
      m_parameters(parameters),
      m_exportEverything(exportEverything)
{
}

CExportConfigCommandExecutor::~CExportConfigCommandExecutor() = default;

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

QString CExportConfigCommandExecutor::consoleLine(const QString &label, const QString &value)
{
    // Both texts go into one arg() call, so a "%1" inside a label or value is printed as it stands
    // and not filled in. "Mode" becomes the word followed by 46 dots.
    return QStringLiteral("%1:  %2\n").arg(label.leftJustified(kColumn, QLatin1Char('.')),
                                          value.leftJustified(kColumn, QLatin1Char(' ')));
}

// Falls back to the default name when there is no parameter, the first one is null, it has another
// name than "FILENAME", or its value is empty. The name is compared with case.
QString CExportConfigCommandExecutor::fileName() const
{
    if (!m_parameters.isEmpty() && m_parameters.first()) {
        bool ok = false;
        const HSharedPtr &first = m_parameters.first();
        if (first->getString(QStringLiteral("parameter_name"), &ok) == QLatin1String("FILENAME")) {
            const QString value = first->getString(QStringLiteral("parameter_value"), &ok);
            if (!value.isEmpty())
                return value;
        }
    }
    return getDefaultFileName();
}

QString CExportConfigCommandExecutor::getDefaultFileName()
{
    // The clock is read once for both halves of the name; two reads around midnight could join the
    // old day to the new time.
    const QDateTime now = QDateTime::currentDateTime();
    return CGlobal::s_appDir.absolutePath() + QStringLiteral("/VektoolsConfiguration_") +
           now.toString(QStringLiteral("dd-MM-yyyy")) + QLatin1Char('_') + now.toString(QStringLiteral("HH-mm-ss")) +
           QStringLiteral(".dat");
}

QString CExportConfigCommandExecutor::appendEntry(QString &fileText, QString *consoleText, const char *key,
                                                  const QString &value, const char *label) const
{
    // A line break would end the value's line early, and what follows would
    // be read back as entries of their own. The entry alone is left out: a
    // multi-line reboot message is a legitimate value and must not cost the
    // backups every other setting.
    if (holdsLineBreak(value)) {
        // Only the key goes into the message, not the value. The same holds for the second refusal
        // below.
        VEK_LOG(LOG_WARN, QStringLiteral("Configuration setting %1 not exported: its value holds a line break")
                              .arg(QLatin1String(key)));
        return QLatin1String(key);
    }
    // An entry the import would refuse makes the import refuse the whole
    // file, and with it every later restore of this backup: leave it out, so
    // the setting keeps its value on import as an empty entry would.
    QString copy = value;
    // The check gets a copy, so whatever it does to its argument, the file and the console receive
    // the value as it was stored.
    if (!validateSettingValue(keyIdOf(key), copy, true)) {
        VEK_LOG(LOG_WARN,
                QStringLiteral("Configuration setting %1 not exported: its value would not import").arg(QLatin1String(key)));
        // An empty answer, unlike the one for a line break: the caller does not list the key as
        // left out, and the export can still end with 0.
        return QString();
    }
    // Reached only after both checks, so the value fills exactly one line and the next "[<" opens
    // a new entry. Key and value are filled in by one arg() call, which keeps percent signs in the
    // value intact.
    fileText += QStringLiteral("[<%1>]\n%2\n").arg(QLatin1String(key), value);
    if (consoleText && label)
        *consoleText += consoleLine(QLatin1String(label), value);
    return QString();
}

QString CExportConfigCommandExecutor::getInstallationOptions() const
{
    // An unreadable record gives an empty text and not "None", because "None" would claim that the
    // options were read and found to be off.
    const HSharedPtr record = m_metadata->getObject(kSettings, QStringLiteral("InstallationOptions"));
    if (!record) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read InstallationOptions"));
        return QString();
    }
    // Each pair holds the member's name in the record and the word written to the file. The order
    // of the pairs is the order of the words in the value.
    return optionList(record, {{"Rewrite", "REWRITE"},
                               {"Downgrade", "DOWNGRADE"},
                               {"FirmwareOnly", "FIRMWARE"},
                               {"SoftwareOnly", "SOFTWARE"}});
}

QString CExportConfigCommandExecutor::getOptionalComponents() const
{
    const HSharedPtr record = m_metadata->getObject(kSettings, QStringLiteral("OptionalComponents"));
    if (!record) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read OptionalComponents"));
        return QString();
    }
    return optionList(record, {{"DVX", "DVX"}, {"SNMP", "SNMP"}, {"WBEM", "WBEM"}});
}

QStringList CExportConfigCommandExecutor::appendRebootOptions(QString &fileText, QString &consoleText) const
{
    QStringList leftOut;
    const HSharedPtr record = m_metadata->getObject(kSettings, QStringLiteral("RebootOptions"));
    if (!record) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to read RebootOptions"));
        return leftOut;
    }
    // Collects the refused keys and carries on, so a reboot message of two lines still leaves
    // ACTION and REBOOTDELAY in the file.
    const auto entry = [&](const char *key, const QString &value, const char *label) {
        const QString left = appendEntry(fileText, &consoleText, key, value, label);
        if (!left.isEmpty())
            leftOut << left;
    };
    bool ok = false;
    entry("ACTION", record->getString(QStringLiteral("Action"), &ok), "RebootAction");
    entry("REBOOTMESSAGE", record->getString(QStringLiteral("RebootMessage"), &ok), "RebootMessage");
    entry("REBOOTDELAY", QString::number(record->getInt(QStringLiteral("DelaySeconds"), &ok)), "RebootDelay");
    return leftOut;
}

QStringList CExportConfigCommandExecutor::appendInternalBlock(QString &fileText, bool selfUpdate) const
{
    const auto rootText = [this](const char *key) { return m_metadata->getString(kRoot, QLatin1String(key)); };
    const auto settingsText = [this](const char *key) { return m_metadata->getString(kSettings, QLatin1String(key)); };
    QStringList leftOut;
    // Passes no console text: these entries are the agent's own state and go to the file alone.
    const auto entry = [&](const char *key, const QString &value) {
        const QString left = appendEntry(fileText, nullptr, key, value);
        if (!left.isEmpty())
            leftOut << left;
    };
    entry("ISSELFUPDATE", boolText(selfUpdate));
    entry("VEKCOMPNAME", rootText("VEKCompName"));
    entry("SELFUPDATESTATUS", rootText("SelfUpdateStatus"));
    entry("OPERATIONREQUESTOR", rootText("OperationRequestor"));
    entry("KIVRUKPID", QString::number(m_metadata->getInt(kRoot, QStringLiteral("KIVRUKPID"))));
    entry("REQUESTSTATUS", settingsText("RequestStatus"));
    entry("BASELINEVERSION", settingsText("UriBaselineVersion"));
    // maskUri() changes its argument in place, so the address is held in a local and the entry is
    // made from the masked text.
    QString uri = settingsText("UriBaseline");
    CGlobal::maskUri(uri);
    entry("BASELINEURI", uri);
    entry("INSTALLSTAGEOCCURREDMODE", settingsText("InstallOrStageOccurredViaMode"));
    entry("VERIFY", rootText("Verify"));
    if (versionKnowsSubOperation(rootText("ServiceVersion")))
        entry("UPDATESUBOPERATIONALLOWED", settingsText("UpdateSubOperationAllowed"));
    entry("DirectDeploy", boolText(m_metadata->getBool(kSettings, QStringLiteral("DirectDeploy"))));
    return leftOut;
}

int CExportConfigCommandExecutor::execute()
{
    // Resolved once and kept: the default name carries the current second, so a second call could
    // give a different name than the one shown and written.
    const QString name = fileName();
    const bool selfUpdate = m_metadata->getBool(kRoot, QStringLiteral("IsSelfUpdate"));
    // A self-update alone brings in the internal block and the inventory for a plain export, but
    // not for a backup; a backup gets them only with m_exportEverything.
    const bool everything = m_exportEverything || (selfUpdate && !m_isBackup);

    QString fileText;
    QStringList leftOut;
    if (everything)
        leftOut << appendInternalBlock(fileText, selfUpdate);
    // Held back until the file is written, so a failed export does not list settings as if they
    // had been saved.
    QString console = QStringLiteral("Exporting configuration setting to %1\n").arg(name);
    const auto entry = [&](const char *key, const QString &value, const char *label) {
        const QString left = appendEntry(fileText, &console, key, value, label);
        if (!left.isEmpty())
            leftOut << left;
    };
    entry("FORCE", getInstallationOptions(), "ForceOptions");
    leftOut << appendRebootOptions(fileText, console);

    const auto rootText = [this](const char *key) { return m_metadata->getString(kRoot, QLatin1String(key)); };
    const auto settingsBool = [this](const char *key) {
        return boolText(m_metadata->getBool(kSettings, QLatin1String(key)));
    };
    // Versions 2.3.5x kept the staging directory elsewhere.
    if (!rootText("ServiceVersion").contains(QLatin1String("2.3.5")))
        entry("STAGINGDIRECTORY", rootText("StagingDirectory"), "StagingDirectory");
    entry("SAVELOGS", settingsBool("SaveLogs"), "SaveLogs");
    entry("TPMBYPASSFLAG", settingsBool("TpmByPassFlag"), "TpmByPassFlag");
    // Comes from the KIVVEK namespace, while StageRetryCount further down comes from Settings,
    // though both are plain numbers.
    entry("POLLINGINTERVALINMINUTES", QString::number(m_metadata->getInt(kRoot, QStringLiteral("PollingIntervalInMinutes"))),
          "PollingIntervalInMinutes");
    entry("IGNOREWARNINGS", settingsBool("IgnoreWarnings"), "IgnoreWarnings");
    entry("OPTIONALCOMPONENTS", getOptionalComponents(), "OptionalComponents");
    entry("MODE", rootText("Mode"), "Mode");
    entry("STAGERETRYCOUNT", QString::number(m_metadata->getInt(kSettings, QStringLiteral("StageRetryCount"))),
          "StageRetryCount");
    entry("ENABLEAROQUEUEDUPDATES", settingsBool("EnableAroQueuedUpdates"), "EnableAroQueuedUpdates");
    entry("REBOOTALLOWED", settingsBool("RebootAllowed"), "RebootAllowed");

    // The file is replaced atomically: a failed write (a full disk) leaves
    // the old file whole and counts as a failed export. Only a regular file
    // is replaced, never through a link: the path may lie in a folder others
    // write to, and a link, a FIFO or a device there is refused. A link on
    // the way to its folder is followed only when root owns it.
    int result = 1;
    QString folderProblem;
    // The whole text is handed over at once, after all entries are known. Mode 0644 lets the owner
    // write and everyone read.
    if (CGlobal::replaceFileThroughRootLinks(name, fileText.toUtf8(), 0644, &folderProblem)) {
        displayMessage(console, false, true, SeverityInfo, 0);
        if (leftOut.isEmpty()) {
            displayMessage(QStringLiteral("Exported to %1 successfully").arg(name));
            result = 0;
        } else {
            // The file stays in place with its other entries, but `result` remains 1 so that a
            // caller can tell it from a complete one. A two-line reboot message ends in "without
            // REBOOTMESSAGE".
            displayMessage(QStringLiteral("Exported to %1 without %2: a value holds a line break")
                               .arg(name, leftOut.join(QStringLiteral(", "))),
                           true, true, SeverityError, 0);
        }
    } else {
        if (!folderProblem.isEmpty())
            VEK_LOG(LOG_ERROR, QStringLiteral("The folder of %1 was not opened: %2").arg(name, folderProblem));
        displayMessage(QStringLiteral("Failed to export: Unable to create %1 file").arg(name), true, true,
                       SeverityError, 0);
    }

    // Runs even when the configuration file could not be written, and its own outcome is only
    // logged: `result` speaks for the configuration file alone.
    if (everything) {
        VEK_LOG(LOG_INFO, QStringLiteral("Exporting system inventory content"));
        if (exportSystemInventory() == 0)
            VEK_LOG(LOG_INFO, QStringLiteral("Successfully exported system inventory content"));
        else
            VEK_LOG(LOG_ERROR, QStringLiteral("Failed to export system inventory content"));
    }
    return result;
}

int CExportConfigCommandExecutor::exportSystemInventory() const
{
    CKIVToolsSystemInventoryNS record;
    m_metadata->getSystemInventory(record);
    // Type markers describe the record and not the inventory, so they are dropped before the text
    // is made. The import strips them again from what it reads.
    for (const char *member : {"Type", "@odata.type"})
        if (record.hasMember(QLatin1String(member)))
            record.removeMember(QLatin1String(member));
    const QString json = record.toJson();
    const QString directory = m_metadata->getString(kRoot, QStringLiteral("StagingDirectory"));
    // Without this test an empty setting would yield a path directly under the root folder.
    if (directory.isEmpty() || !QFileInfo(directory).isDir()) {
        VEK_LOG(LOG_ERROR,
                QStringLiteral("Staging Directory %1 does not exists; system inventory export failed").arg(directory));
        return 1;
    }
    // Comes before any write: a folder the policy turns down gets no file, and the inventory
    // export counts as failed.
    if (!CStagingDirectoryPolicy::mayUse(directory))
        return 1;
    // Replaced whole in the very folder checked, never through a link or
    // into a FIFO planted at the name.
    const QString path = directory + QLatin1Char('/') + kInventoryFile;
    if (!CGlobal::replaceFileInRootOnlyDirectory(path, json.toUtf8(), 0644)) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not write to %1; system inventory export failed").arg(path));
        return 1;
    }
    return 0;
}
