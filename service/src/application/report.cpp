// CReport: construction and output target, the line writers, the order of the
// report's sections, the section record and the inventory loader.
#include "application/report.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/messageids.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/recordfile.h"

// These texts are both the printed labels and the keys of m_settingsValues, so rewording one
// changes the report and the lookup together. Code that sets a value has to use the same constant
// as the code that prints it.
const char *const CReport::kSystemUpdateManager = "System Update Manager";
const char *const CReport::kUpdateManagerUrl = "Update Manager URL";
const char *const CReport::kDeployType = "Deploy Type";
const char *const CReport::kTaskStatus = "Task Status";
const char *const CReport::kStagingDirectory = "Staging Directory";
const char *const CReport::kBaselineUri = "Baseline URI";
const char *const CReport::kBaselineVersion = "Baseline Version";
const char *const CReport::kModeOfOperation = "Mode of Operation";
const char *const CReport::kPollingInterval = "Polling Interval In Minutes";
const char *const CReport::kForceDeploy = "Force Deploy";
const char *const CReport::kDowngrade = "Downgrade";
const char *const CReport::kRewrite = "Rewrite";
const char *const CReport::kOptionalComponents = "Optional Components";
const char *const CReport::kScheduledStatus = "Scheduled Status";
const char *const CReport::kScheduledTime = "Scheduled Time in UTC";
const char *const CReport::kCurrentAroTime = "Current Aro Time in UTC";
const char *const CReport::kEnableAroQueuedUpdates = "EnableAroQueuedUpdates";
const char *const CReport::kUserActionNeeded = "User Action Needed";
const char *const CReport::kCurrentOperationStatus = "Current Operation Status";
const char *const CReport::kAroSecurityMode = "Aro Security Mode";
const char *const CReport::kAroCacSmartcard = "Aro CAC Smartcard Authentication";
const char *const CReport::kAroCacStrict = "Aro CAC Strict Mode";
const char *const CReport::kSeparator = "--------------------";

namespace {
const QString kInventoryClass = QStringLiteral("CSystemInventory");
// Applies to the label and to the value alike, so a line is at least 40 + 2 + 40 = 82 characters
// long.
constexpr int kFieldWidth = 40;
} // namespace

CReport::CReport(CVEKMetadataInterface *metadata, const QString &filePath, bool writeToFile)
    : m_metadata(metadata), m_filePath(filePath), m_writeToFile(writeToFile)
{
    // The defaults depend on m_metadata, which the initializer list has set by now. A results file
    // that cannot be opened does not fail the construction; the report can still be generated, but
    // writeLine drops its lines.
    initSettingsValues();
    if (m_writeToFile)
        openFile();
}

CReport::~CReport()
{
    if (m_writeToFile && m_file.isOpen())
        m_file.close();
}

void CReport::openFile()
{
    // The results file lies under the staging directory, which can be set
    // from outside: a link as its last part, or anything but a regular file,
    // is refused rather than written through. Truncated only once it is
    // known to be a regular file.
    const int fd = m_filePath.isEmpty() ? -1 : CGlobal::openRegularFile(m_filePath, O_WRONLY | O_CREAT, 0644);
    // The descriptor passes to m_file only when the last of the three steps succeeds; from then on
    // closing m_file closes it too. The && order keeps a file that could not be emptied from being
    // opened for writing.
    if (fd >= 0 && ::ftruncate(fd, 0) == 0 && m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return;
    // m_file did not take the descriptor over, so it is still owned here and would leak without
    // this close.
    if (fd >= 0 && !m_file.isOpen())
        ::close(fd);
    VEK_LOG(LOG_ERROR, QStringLiteral("Failed to open %1 for writing").arg(m_filePath));
}

QString CReport::formatLine(const QString &label, const QString &value)
{
    // "Task Status" has 11 characters and gets 29 dots before the colon. A text longer than the
    // width is kept whole, which shifts the rest of its line instead of cutting it.
    return QStringLiteral("%1: %2")
        .arg(label.leftJustified(kFieldWidth, QLatin1Char('.')), value.leftJustified(kFieldWidth, QLatin1Char(' ')));
}

QString CReport::fillPlaceholders(const QString &text, const QStringList &args)
{
    // Find the registry's own markers first, then assign them in ascending
    // number to the arguments in order; build the result from the original
    // text so that an argument holding "%2" stays as it is.
    struct Marker
    {
        int pos;
        int len;
        int number;
    };
    QList<Marker> markers;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('%'))
            continue;
        int j = i + 1;
        int number = 0;
        // At most two digits belong to a marker, so "%123" is marker 12 followed by the plain text
        // "3".
        while (j < text.size() && text.at(j).isDigit() && j - i <= 2) {
            number = number * 10 + text.at(j).digitValue();
            ++j;
        }
        // A percent sign without digits and the number 0, as in "%0", stay plain text. After a
        // marker the scan goes on behind its last digit.
        if (j > i + 1 && number > 0) {
            markers.append({i, j - i, number});
            i = j - 1;
        }
    }
    // Argument k goes to every marker of the k-th lowest number left.
    QList<int> numbers;
    for (const Marker &m : markers)
        if (!numbers.contains(m.number))
            numbers.append(m.number);
    // Sorting turns numbers into ranks and closes gaps: "Use %3 or %1" with the arguments "a" and
    // "b" holds the numbers 1 and 3, so %1 takes "a", %3 takes "b" and the result is "Use b or a".
    std::sort(numbers.begin(), numbers.end());
    QString out;
    int from = 0;
    for (const Marker &m : markers) {
        const int rank = numbers.indexOf(m.number);
        out += text.mid(from, m.pos - from);
        // A marker with no argument left for its rank stays as written, and surplus arguments are
        // ignored. A number that occurs twice has one rank and so gets the same argument both
        // times.
        out += rank < args.size() ? args.at(rank) : text.mid(m.pos, m.len);
        from = m.pos + m.len;
    }
    // The text behind the last marker, or the whole text when there was none.
    out += text.mid(from);
    return out;
}

void CReport::writeLine(const QString &line)
{
    if (!m_writeToFile) {
        CGlobal::printConsole(line, true);
        return;
    }
    // The failed open was logged once by openFile; the lines are dropped and do not go to the
    // console instead.
    if (!m_file.isOpen())
        return;
    m_file.write(line.toUtf8());
    m_file.write("\n", 1);
}

void CReport::writeField(const QString &label)
{
    bool ok = false;
    writeLine(formatLine(label, m_settingsValues->getString(label, &ok)));
}

void CReport::writeKeyValue(const QString &key, const QString &value, bool separatorFirst)
{
    if (separatorFirst)
        writeLine(QString::fromLatin1(kSeparator));
    writeLine(formatLine(key, value));
}

// Starts from a fresh set, so that these labels have a value to print even when nothing sets them
// later. The empty Scheduled Time also has a meaning: printSettingsValues takes it as nothing
// being scheduled.
void CReport::initSettingsValues()
{
    m_settingsValues = HSharedPtr(new CHIntent());
    for (const char *label : {kSystemUpdateManager, kUpdateManagerUrl, kTaskStatus, kBaselineUri, kBaselineVersion,
                              kModeOfOperation, kOptionalComponents, kScheduledStatus, kScheduledTime,
                              kCurrentAroTime})
        m_settingsValues->setString(QLatin1String(label), QString());
    m_settingsValues->setString(QLatin1String(kForceDeploy), QStringLiteral("No"));
    // Asked once per report: the answer costs a controller read.
    m_xeForceOptions = m_metadata && m_metadata->nyrInterface() && m_metadata->nyrInterface()->hasXeForceOptions();
    // A missing metadata object or interface counts as no. The answer is kept because
    // printSettingsValues uses it again, so the Downgrade and Rewrite lines appear exactly when
    // their defaults were set here.
    if (m_xeForceOptions) {
        m_settingsValues->setString(QLatin1String(kDowngrade), QStringLiteral("No"));
        m_settingsValues->setString(QLatin1String(kRewrite), QStringLiteral("No"));
    }
}

void CReport::printSettingsValues()
{
    bool ok = false;
    auto value = [&](const char *label) { return m_settingsValues->getString(QLatin1String(label), &ok); };
    const bool kastra = m_metadata->isKastraMode();
    const bool cendra =
        value(kSystemUpdateManager).compare(QLatin1String("Brel Cendra"), Qt::CaseInsensitive) == 0;
    // One value governs the whole schedule group: with an empty Scheduled Time, the status and the
    // current time are left out too, whatever they hold.
    const bool scheduled = !value(kScheduledTime).isEmpty();

    writeField(QLatin1String(kSystemUpdateManager));
    if (cendra) {
        writeField(QLatin1String(kUpdateManagerUrl));
        writeField(QLatin1String(kDeployType));
    }
    writeField(QLatin1String(kTaskStatus));
    writeField(QLatin1String(kStagingDirectory));
    if (!kastra) {
        writeField(QLatin1String(kBaselineUri));
        writeField(QLatin1String(kBaselineVersion));
    }
    writeField(QLatin1String(kModeOfOperation));
    writeField(QLatin1String(kPollingInterval));
    writeField(QLatin1String(kForceDeploy));
    if (m_xeForceOptions) {
        writeField(QLatin1String(kDowngrade));
        writeField(QLatin1String(kRewrite));
    }
    writeField(QLatin1String(kOptionalComponents));
    if (scheduled) {
        writeField(QLatin1String(kScheduledStatus));
        writeField(QLatin1String(kScheduledTime));
        if (!value(kCurrentAroTime).isEmpty())
            writeField(QLatin1String(kCurrentAroTime));
    }
    writeField(QLatin1String(kEnableAroQueuedUpdates));
    writeField(QLatin1String(kUserActionNeeded));
    // Tested by presence and not by content, since initSettingsValues gives this label no default:
    // a member set to an empty text still gets its line.
    if (m_settingsValues->hasMember(QLatin1String(kCurrentOperationStatus)))
        writeField(QLatin1String(kCurrentOperationStatus));
    writeField(QLatin1String(kAroSecurityMode));
    writeField(QLatin1String(kAroCacSmartcard));
    writeField(QLatin1String(kAroCacStrict));
}

void CReport::generate(bool offline)
{
    // printSettingsValues prints what m_settingsValues holds at that moment, so the settings
    // section has to run before it.
    writeSettingsSection(offline);
    printSettingsValues();
    if (m_metadata->isKastraMode()) {
        VEK_LOG(LOG_INFO, QStringLiteral("Kastra Mode : Fetch Aro task queue directly"));
        return;
    }
    const QStringList ids = CVEKMetadataInterface::collectMessageIDs(
        m_metadata->getObjectList(QStringLiteral("CVEKSettingsData"), QStringLiteral("AdditionalMessageIDs")));
    QString retryAtSchedule;
    CGlobal::fullMessageId(71, retryAtSchedule);
    // Message 71 in the additional messages of the settings data changes how the status
    // "Scheduled" is treated below: without it the inventory is reported, with it the report ends
    // after the settings.
    const bool retryListed = ids.contains(retryAtSchedule, Qt::CaseInsensitive);

    auto is = [this](const char *state) {
        return m_requestStatus.compare(QLatin1String(state), Qt::CaseInsensitive) == 0;
    };
    // For these states the inventory is loaded without the installer result and the node status.
    // If none of the requested fields is stored, the inventory part is left out altogether.
    if (is("Staged") || is("Installing") || (is("Scheduled") && !retryListed)) {
        if (loadInventoryValues(false))
            writeInventoryReport(0);
        return;
    }
    // "Scheduled" gets this far only with message 71 listed, as the branch above has taken the
    // other case. The order of the two tests therefore matters.
    if (is("Idle") || is("Pending") || is("Staging") || is("StageFailed") || is("Scheduled") ||
        is("ScheduleFailed"))
        return;
    // Reached by every status not named above, an empty one included; here the install result is
    // loaded as well.
    if (loadInventoryValues(true))
        writeInventoryReport(1);
}

bool CReport::loadInventoryValues(bool withInstallResult)
{
    // Replaced on each load, so no field of an earlier call is left over when the stored record
    // lacks it.
    m_inventoryValues = HSharedPtr(new CHIntent());
    // The stored inventory can hold hundreds of components: it is read once
    // for all the fields (the same local record and the same typed getters
    // the metadata interface's reads use, one file read instead of two per
    // field).
    const HSharedPtr stored = CRecordFile::load(kInventoryClass);
    // Kept whatever withInstallResult says: it tells whether the record holds a result, not
    // whether this load copied it.
    m_storedInstallerResult = stored && stored->hasMember(QStringLiteral("IsInstallerSuccess"));
    bool anyPresent = false;
    bool ok = false;
    // The helpers below ask this one before they read, which also covers a record that could not
    // be loaded: stored is then null, each field is logged as missing and none is copied.
    auto present = [&](const char *field) {
        const QString key = QLatin1String(field);
        if (stored && stored->hasMember(key)) {
            anyPresent = true;
            return true;
        }
        VEK_LOG(LOG_INFO, QStringLiteral("Field %1 does not exist in %2 namespace").arg(key, kInventoryClass));
        return false;
    };
    // The flag is stored as the text "Yes" or "No", while an absent one gets no member at all, so
    // "No" always means a stored false.
    auto yesNo = [&](const char *field) {
        if (present(field))
            m_inventoryValues->setString(QLatin1String(field), stored->getBool(QLatin1String(field), &ok)
                                                                   ? QStringLiteral("Yes")
                                                                   : QStringLiteral("No"));
    };
    auto integer = [&](const char *field) {
        if (!present(field))
            return false;
        m_inventoryValues->setInt(QLatin1String(field), stored->getInt(QLatin1String(field), &ok));
        return true;
    };
    auto list = [&](const char *field) {
        if (present(field))
            m_inventoryValues->setHIntentList(QLatin1String(field), stored->getHIntentList(QLatin1String(field), &ok),
                                              true);
    };

    if (withInstallResult) {
        yesNo("IsInstallerSuccess");
        if (present("NodeStatus"))
            m_inventoryValues->setString(QStringLiteral("NodeStatus"),
                                         stored->getString(QStringLiteral("NodeStatus"), &ok));
    }
    yesNo("HasFailedDependencies");
    yesNo("HasOmittedComponents");
    yesNo("RebootRequiredAfterDeploy");
    // The count itself is copied even when it is 0; the two partial counts and the component list
    // are read only above 0. stored can be used on the right side because integer answers true
    // only when the record exists.
    if (integer("ComponentCount") && stored->getInt(QStringLiteral("ComponentCount"), &ok) > 0) {
        integer("SoftwareAndDriverComponentCount");
        integer("FirmwareComponentCount");
        list("ComponentInventory");
    }
    // Looks at the text that yesNo wrote above, so it has to come after that call. A flag that is
    // false or absent leaves the failed components out, even if the record holds such a list.
    if (m_inventoryValues->getString(QStringLiteral("HasFailedDependencies"), &ok) == QLatin1String("Yes"))
        list("FailedDependencyComponents");
    // One field found among those asked for is enough, even a ComponentCount of 0; generate writes
    // the inventory part only on true.
    return anyPresent;
}
