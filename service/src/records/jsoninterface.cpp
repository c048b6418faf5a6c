/*
 * Keeps the service's status, settings, inventory and XE data in record files and translates
 * between them and controller documents. The one-member setters go through changeRecord, which
 * locks a record, creates it on first use, loads it, applies a change and saves it. Getters load
 * the file anew on each call, so members are not cached here. convertDocument takes a controller
 * document in, unless a local change still waits for its sync, and the copy methods fill a
 * document from a record. The etag and isWriteSynced members stored in a record carry the sync
 * state between these paths.
 */
#include "jsoninterface.h"

#include <QDateTime>

#include <cmath>

#include "global/cglobal.h"
#include "global/logger.h"
#include "namespacecontentcheck.h"
#include "recordfile.h"
#include "systeminventory.h"
#include "vekdata.h"
#include "veksettingsdata.h"
#include "xedata.h"

namespace {

// These class names double as the names under which CRecordFile finds a record's file and its
// lock.
const QString kVEKData = QStringLiteral("CVEKData");
const QString kVEKSettingsData = QStringLiteral("CVEKSettingsData");
const QString kSystemInventory = QStringLiteral("CSystemInventory");
const QString kXEData = QStringLiteral("CXEData");
const QString kEtag = QStringLiteral("etag");
const QString kWriteSynced = QStringLiteral("isWriteSynced");

enum class FieldType { Bool, Long, Text };

struct Field
{
    const char *name;
    FieldType type;
};

// The fixed field sets of the settings record's four sub-records; the first
// field marks a usable sub-record.
struct SubRecord
{
    const char *key;
    const char *nullLogSet;     // setObject without a stored sub-record
    const char *nullLogConvert; // document conversion without a stored sub-record
    QList<Field> fields;
};

const QList<SubRecord> &subRecords()
{
    // The order of the fields counts: setObject and getObject test the first one to decide whether
    // a sub-record is usable, such as Downgrade for InstallationOptions or DateTime for Schedule.
    // A new field belongs after it.
    static const QList<SubRecord> table = {
        {"InstallationOptions", "installOptionsPtr is null", "installOpts is null",
         {{"Downgrade", FieldType::Bool},
          {"FirmwareOnly", FieldType::Bool},
          {"Rewrite", FieldType::Bool},
          {"SoftwareOnly", FieldType::Bool}}},
        {"OptionalComponents", "optionalPtr is null", "optionalCompsPtr is null",
         {{"DVX", FieldType::Bool}, {"SNMP", FieldType::Bool}, {"WBEM", FieldType::Bool}}},
        {"RebootOptions", "rebootPtr is null", "rebootPtr is null",
         {{"Action", FieldType::Text}, {"DelaySeconds", FieldType::Long}, {"RebootMessage", FieldType::Text}}},
        {"Schedule", "schedPtr is null", "schedPtr is null",
         {{"DateTime", FieldType::Text},
          {"Recurrence", FieldType::Long},
          {"ScheduleType", FieldType::Text},
          {"ScheduleStatus", FieldType::Text},
          {"ScheduleOptions", FieldType::Text}}},
    };
    return table;
}

// Null means that the key is none of the four sub-records; the match is case-sensitive. A result
// points into the static table, so it stays valid and must not be freed.
const SubRecord *findSubRecord(const QString &key)
{
    for (const SubRecord &sub : subRecords())
        if (key == QLatin1String(sub.key))
            return &sub;
    return nullptr;
}

// Copies one member of a given type. Only a member that the source really
// holds is copied: a missing or unreadable one would otherwise be stored as
// the accessor's failure value (-3276890, empty text) over good data.
void copyMember(const CHIntent &from, CHIntent &to, const QString &name, FieldType type)
{
    if (!from.hasMember(name))
        return;
    bool ok = false;
    switch (type) {
    case FieldType::Bool: {
        const bool v = from.getBool(name, &ok);
        if (ok)
            to.setBool(name, v);
        break;
    }
    case FieldType::Long: {
        const qint64 v = from.getLongLong(name, &ok);
        if (ok)
            to.setLongLong(name, v);
        break;
    }
    case FieldType::Text: {
        const QString v = from.getString(name, &ok);
        if (ok)
            to.setString(name, v);
        break;
    }
    }
}

// Merges: fields that the source lacks keep their value in the target, and source members outside
// the list are not copied.
void copyFields(const CHIntent &from, CHIntent &to, const QList<Field> &fields)
{
    for (const Field &f : fields)
        copyMember(from, to, QLatin1String(f.name), f.type);
}

// One member of a controller document into its record: texts and bools as
// the document's accessor reads them (an absent text is stored empty, an
// absent bool false), while an absent or unreadable number keeps the stored
// value rather than storing the accessor's failure value.
void convertMember(const CHIntent &from, CHIntent &to, const QString &name, FieldType type)
{
    bool ok = false;
    switch (type) {
    case FieldType::Bool:
        to.setBool(name, from.getBool(name, &ok));
        break;
    case FieldType::Long:
        copyMember(from, to, name, type);
        break;
    case FieldType::Text:
        to.setString(name, from.getString(name, &ok));
        break;
    }
}

// Unlike copyFields this also writes texts and bools that the source lacks, so a document without
// MessageID empties the stored one. It suits a whole document, not a partial update.
void convertFields(const CHIntent &from, CHIntent &to, const QList<Field> &fields)
{
    for (const Field &f : fields)
        convertMember(from, to, QLatin1String(f.name), f.type);
}

// A list member is replaced whatever list type it holds: an empty list read
// back from a record file is a string list.
void replaceList(CHIntent &record, const QString &key, const HIntentList &list)
{
    if (record.listSize(key) >= 0)
        record.removeMember(key);
    record.setHIntentList(key, list, true);
}

// The ok flag is dropped; callers test the returned pointer instead.
HSharedPtr child(const CHIntent &record, const QString &key)
{
    bool ok = false;
    return record.getHIntent(key, &ok);
}

// One member of a stored record through its typed accessor; the empty value
// (0, false, empty text or list) when the record file is not readable.
template <typename T>
T readMember(const QString &className, const QString &key, T (CHIntent::*get)(const QString &, bool *) const)
{
    // The member pointer passed in fixes T as well: getInt makes it int. Only an unreadable record
    // gives T(); a member missing from a readable record gives whatever the accessor answers on
    // failure.
    HSharedPtr r = CRecordFile::load(className);
    bool ok = false;
    return r ? ((*r).*get)(key, &ok) : T();
}

} // namespace

// A check handed to the constructor wins; without one the shared namespaceContentCheck() is used.
const INamespaceContentCheck &CJsonInterface::contentCheck() const
{
    return m_contentCheck ? *m_contentCheck : namespaceContentCheck();
}

CJsonInterface::CJsonInterface(CNYRAdapter *adapter, const INamespaceContentCheck *contentCheck)
    : m_adapter(adapter), m_contentCheck(contentCheck)
{
    // A write killed before its rename left a full copy of a record behind.
    CHIntent::removeLeftoverJsonTemporaries();
}

CJsonInterface::~CJsonInterface() = default;

// ---- initialisation ----

std::atomic<bool> *CJsonInterface::onceFlag(const QString &className)
{
    if (className == kVEKData)
        return &m_vekDataInitialised;
    if (className == kVEKSettingsData)
        return &m_vekSettingsDataInitialised;
    if (className == kSystemInventory)
        return &m_systemInventoryInitialised;
    if (className == kXEData)
        return &m_xeDataFlag;
    // A class without a flag has no defaults to create, and ensureRecordInitialised does nothing
    // for it.
    return nullptr;
}

int CJsonInterface::ensureRecordInitialised(const QString &name)
{
    std::atomic<bool> *flag = onceFlag(name);
    // exchange sets the flag and returns its former value in one step, so of several threads only
    // the first goes on to initRecord. The flag is set before the work, so creation is tried again
    // only after deleteRecord has cleared it.
    if (!flag || flag->exchange(true))
        return 0;
    // Kept beside the once flag for the XE record alone; deleteRecord clears both.
    if (name == kXEData)
        m_xeDataInitialised = true;
    initRecord(name);
    // The answer is 0 even when the record could not be created; a caller finds that out by
    // loading the record.
    return 0;
}

void CJsonInterface::initRecord(const QString &className)
{
    // Callers such as changeRecord already hold this record's lock, so the code relies on one
    // thread being able to take it twice.
    CRecordFile::Lock lock(className);
    CRecordFile::State state;
    // A readable record is left untouched, whatever members it holds; the branches differ only in
    // their log text.
    if (CRecordFile::load(className, &state)) {
        if (className == kVEKData)
            VEK_LOG(LOG_INFO, QStringLiteral("VEK DB already initialised"));
        else if (className == kVEKSettingsData)
            VEK_LOG(LOG_INFO, QStringLiteral("VEKSettings DB already initialised"));
        else if (className == kSystemInventory)
            VEK_LOG(LOG_INFO, QStringLiteral("The System Inventory DB has already been initialized"));
        else
            VEK_LOG(LOG_INFO, QStringLiteral("Xe DB already initialised"));
        return;
    }
    // A state other than Damaged goes straight on to the defaults.
    if (state == CRecordFile::State::Damaged) {
        // Settings are never dropped without a trace: the damaged text stays
        // beside the new defaults for inspection.
        if (!CRecordFile::keepAside(className)) {
            VEK_LOG(LOG_ERROR, QStringLiteral("The record file %1 is damaged and could not be kept aside; "
                                              "it is left as it is")
                                   .arg(CRecordFile::path(className)));
            // Leaving here keeps the save below from overwriting the only copy of the damaged
            // text.
            return;
        }
        VEK_LOG(LOG_ERROR, QStringLiteral("The record file %1 is damaged; kept it as %2 and created the defaults")
                               .arg(CRecordFile::path(className), CRecordFile::corruptPath(className)));
    }

    // The default values are those that the record class's constructor sets.
    // ensureRecordInitialised lets only the four flagged classes through, so the last branch
    // stands for the XE record.
    QScopedPointer<CHIntent> defaults;
    if (className == kVEKData) {
        defaults.reset(new CVEKData());
    } else if (className == kVEKSettingsData) {
        defaults.reset(new CVEKSettingsData());
        bool ok = false;
        VEK_LOG(LOG_INFO, QStringLiteral("baseline URI: %1").arg(defaults->getString(QStringLiteral("UriBaseline"), &ok)));
    } else if (className == kSystemInventory) {
        defaults.reset(new CSystemInventory());
    } else {
        defaults.reset(new CXEData());
    }
    // Without the lock no defaults are written, since another holder may be writing the same file.
    // The failure is logged but not returned.
    if (!lock.isLocked() || !CRecordFile::save(*defaults, className))
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not create the record file %1").arg(CRecordFile::path(className)));
}

void CJsonInterface::initSystemInventoryRecord()
{
    ensureRecordInitialised(kSystemInventory);
}

void CJsonInterface::deleteRecord(const QString &className)
{
    // With the flag cleared, the next ensureRecordInitialised creates the defaults again instead
    // of taking the record as present.
    if (std::atomic<bool> *flag = onceFlag(className))
        *flag = false;
    if (className == kXEData)
        m_xeDataInitialised = false;
    CRecordFile::Lock lock(className);
    CRecordFile::remove(className);
}

int CJsonInterface::deleteSystemInventoryRecord()
{
    deleteRecord(kSystemInventory);
    // The answer is 1 whether or not there was a file to remove.
    return 1;
}

// ---- one-member setters ----

int CJsonInterface::changeRecord(const QString &className, const Change &change, const QString &etag,
                                 bool markSynced)
{
    // Load, change and save are one step under the lock. The whole record is written back each
    // time, so a second writer between load and save would have its changes to other members
    // undone by this one.
    CRecordFile::Lock lock(className);
    if (!lock.isLocked())
        return RESULT_FAILED;
    // Gives a setter a record to work on when none has been created yet.
    ensureRecordInitialised(className);
    HSharedPtr record = CRecordFile::load(className);
    if (!record)
        return RESULT_FAILED;
    // A change cannot report a refusal: one that leaves the record as it is still leads to a save
    // and RESULT_OK.
    change(*record);
    // False leaves the stored flag as it is; it does not mark the record as unsynced. In the same
    // way an empty etag keeps the stored one.
    if (markSynced)
        record->setBool(kWriteSynced, true);
    if (!etag.isEmpty())
        record->setString(kEtag, etag);
    return CRecordFile::save(*record, className) ? RESULT_OK : RESULT_FAILED;
}

int CJsonInterface::setString(const QString &className, const QString &key, const QString &value,
                              const QString &etag, bool markSynced)
{
    return changeRecord(className, [&](CHIntent &r) { r.setString(key, value); }, etag, markSynced);
}

int CJsonInterface::setInt(const QString &className, const QString &key, int value, const QString &etag,
                           bool markSynced)
{
    // Stored as a 64-bit integer, the type in which whole numbers read back from the file.
    return changeRecord(className, [&](CHIntent &r) { r.setLongLong(key, value); }, etag, markSynced);
}

int CJsonInterface::setNumber(const QString &className, const QString &key, double value, const QString &etag,
                              bool markSynced)
{
    return changeRecord(
        className,
        [&](CHIntent &r) {
            // A whole number reads back from the file as an integer member,
            // which the typed setter would keep by cutting a fraction off.
            if (r.memberType(key) == QMetaType::LongLong && value != std::trunc(value))
                r.removeMember(key);
            // With 5 stored and 2.5 given, the integer member has been removed and 2.5 is stored
            // as a new double. With 5 stored and 7.0 given, the integer member stays and nothing
            // is lost by the cut to 7.
            r.setDouble(key, value);
        },
        etag, markSynced);
}

int CJsonInterface::setBool(const QString &className, const QString &key, bool value, const QString &etag,
                            bool markSynced)
{
    return changeRecord(className, [&](CHIntent &r) { r.setBool(key, value); }, etag, markSynced);
}

int CJsonInterface::setObjectList(const QString &className, const QString &key, const HIntentList &value,
                                  const QString &etag, bool markSynced)
{
    return changeRecord(className, [&](CHIntent &r) { replaceList(r, key, value); }, etag, markSynced);
}

int CJsonInterface::setObject(const QString &className, const QString &key, const HSharedPtr &value,
                              const QString &etag, bool markSynced)
{
    return changeRecord(
        className,
        [&](CHIntent &r) {
            // A null value changes no member, but changeRecord still applies the etag and the sync
            // mark and saves.
            if (!value)
                return;
            // Other records take the object whole in place of the stored one; the settings record
            // is merged field by field below.
            if (className != kVEKSettingsData) {
                r.setHIntent(key, value, true);
                return;
            }
            const SubRecord *sub = findSubRecord(key);
            // An unknown key, or a value without the marker field, changes nothing: a Schedule
            // that has ScheduleStatus but no DateTime is ignored.
            if (!sub || !value->hasMember(QLatin1String(sub->fields.first().name)))
                return;
            HSharedPtr stored = child(r, key);
            if (!stored) {
                VEK_LOG(LOG_INFO, QLatin1String(sub->nullLogSet));
                stored.reset(new CHIntent(key));
            }
            // Fields that the value lacks keep what is stored: RebootOptions with only an Action
            // leaves DelaySeconds and RebootMessage alone.
            copyFields(*value, *stored, sub->fields);
            r.setHIntent(key, stored, true);
        },
        etag, markSynced);
}

// ---- one-member getters ----

bool CJsonInterface::recordExists(const QString &className) const
{
    // A damaged file counts as missing, because load answers null for it as well.
    return !CRecordFile::load(className).isNull();
}

bool CJsonInterface::hasKey(const QString &className, const QString &key) const
{
    HSharedPtr r = CRecordFile::load(className);
    // False can mean a missing member or an unreadable record; recordExists tells the two apart.
    return r && r->hasMember(key);
}

int CJsonInterface::getInt(const QString &className, const QString &key) const
{
    return readMember(className, key, &CHIntent::getInt);
}

QString CJsonInterface::getString(const QString &className, const QString &key) const
{
    return readMember(className, key, &CHIntent::getString);
}

double CJsonInterface::getNumber(const QString &className, const QString &key) const
{
    HSharedPtr r = CRecordFile::load(className);
    if (!r)
        return 0.0;
    bool ok = false;
    // A stored fraction is kept; integers (and a missing member, as the
    // integer failure value) read through the integer accessor.
    if (r->memberType(key) == QMetaType::Double)
        return r->getDouble(key, &ok);
    // Integers beyond 2 to the power of 53 can lose their lowest digits in a double.
    return double(r->getLongLong(key, &ok));
}

bool CJsonInterface::getBool(const QString &className, const QString &key) const
{
    return readMember(className, key, &CHIntent::getBool);
}

QStringList CJsonInterface::getStringList(const QString &className, const QString &key) const
{
    return readMember(className, key, &CHIntent::getStringList);
}

HIntentList CJsonInterface::getObjectList(const QString &className, const QString &key) const
{
    return readMember(className, key, &CHIntent::getHIntentList);
}

HSharedPtr CJsonInterface::getObject(const QString &className, const QString &key) const
{
    HSharedPtr r = CRecordFile::load(className);
    if (!r)
        return HSharedPtr();
    // For these records the stored object itself is returned, and a missing one is null.
    if (className != kVEKSettingsData)
        return child(*r, key);
    // For the settings record the answer is a new object with only the fields from the table. It
    // is empty, not null, when the key is unknown or the marker field is missing, so null means
    // that the record could not be read. Changes to it reach the file only through setObject.
    HSharedPtr result(new CHIntent(key));
    const SubRecord *sub = findSubRecord(key);
    if (!sub)
        return result;
    HSharedPtr stored = child(*r, key);
    if (stored && stored->hasMember(QLatin1String(sub->fields.first().name)))
        copyFields(*stored, *result, sub->fields);
    return result;
}

// ---- settings record maintenance ----

int CJsonInterface::setAdditionalMessageIds(const QString &text, QChar separator)
{
    CRecordFile::Lock lock(kVEKSettingsData);
    if (!lock.isLocked())
        return RESULT_FAILED;
    HSharedPtr r = CRecordFile::load(kVEKSettingsData);
    // Unlike changeRecord this does not create the record first, so it fails while there is no
    // readable settings file.
    if (!r)
        return RESULT_FAILED;
    const QString key = QStringLiteral("AdditionalMessageIDs");
    // resetRequestStatus stores an object list under this key, so the old list is removed before
    // one of strings takes its place.
    if (r->listSize(key) >= 0)
        r->removeMember(key);
    // Empty parts are kept: "a,,b" split at commas gives "a", "" and "b", and an empty text gives
    // a list with one empty entry.
    r->setStringList(key, text.split(separator, Qt::KeepEmptyParts, Qt::CaseSensitive));
    return CRecordFile::save(*r, kVEKSettingsData) ? RESULT_OK : RESULT_FAILED;
}

int CJsonInterface::resetRequestStatus()
{
    // One change of the record: nobody sees a half-reset request.
    return changeRecord(
        kVEKSettingsData,
        [](CHIntent &r) {
            // The call passes no etag and no sync mark, so the record's sync state stays as it
            // was.
            r.setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
            r.setString(QStringLiteral("MessageID"), QString(""));
            replaceList(r, QStringLiteral("AdditionalMessageIDs"), HIntentList());
            // The reset baseline is the word None, whereas its version is emptied; code that tests
            // for a missing baseline must compare with that word.
            r.setString(QStringLiteral("UriBaseline"), QStringLiteral("None"));
            r.setString(QStringLiteral("UriBaselineVersion"), QString(""));
        },
        QString(), false);
}

void CJsonInterface::updateLastOperationTime()
{
    // UTC in whole seconds, with a trailing Z.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    if (setString(kVEKData, QStringLiteral("LastOperationTime"), now) == RESULT_OK)
        VEK_LOG(LOG_INFO, QStringLiteral("Last Operation Time is set to %1").arg(now));
    else
        VEK_LOG(LOG_WARN, QStringLiteral("Setting Last Operation Time is failed"));
}

// ---- namespace documents <-> local records ----

int CJsonInterface::convertDocument(const QString &className, const std::optional<QString> &etag,
                                    const std::function<bool()> &validate, const QString &invalidMessage,
                                    const Change &copy)
{
    // Guard, check and write under one lock: a local change made by another
    // process between the guard and the write is never overwritten.
    CRecordFile::Lock lock(className);
    if (!lock.isLocked())
        return RESULT_FAILED;
    ensureRecordInitialised(className);
    HSharedPtr record = CRecordFile::load(className);
    bool ok = false;
    // A record that cannot be loaded counts as unsynced.
    const bool synced = record ? record->getBool(kWriteSynced, &ok) : false;
    // An etag together with an unsynced record means that a local change is still waiting, and the
    // document would overwrite it. Without an etag the document is taken whatever the flag says.
    // An etag that is present but empty still counts here, although it is not stored further down.
    if (!synced && etag.has_value()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("The ETAG and isWriteSynced flags are not matching, invalidate the "
                                          "current write operation and wait for sync"));
        return RESULT_REFUSED;
    }
    // Runs after the guard, so a document that is both untimely and invalid answers
    // RESULT_REFUSED, not RESULT_FAILED.
    if (!validate()) {
        VEK_LOG(LOG_ERROR, invalidMessage);
        return RESULT_FAILED;
    }
    // Tested this late, an unloadable record answers RESULT_REFUSED when an etag came with the
    // document and RESULT_FAILED when none did.
    if (!record)
        return RESULT_FAILED;
    copy(*record);
    if (etag.has_value() && !etag->isEmpty())
        record->setString(kEtag, *etag);
    // Record and document now agree, so the next document that carries an etag passes the guard.
    record->setBool(kWriteSynced, true);
    return CRecordFile::save(*record, className) ? RESULT_OK : RESULT_FAILED;
}

int CJsonInterface::setVEKDataFromJson(const CHIntent &document, const std::optional<QString> &etag)
{
    static const QList<Field> fields = {
        {"ServiceState", FieldType::Text},     {"ServiceVersion", FieldType::Text},
        {"Mode", FieldType::Text},             {"PollingIntervalInMinutes", FieldType::Long},
        {"OperationRequestor", FieldType::Text}, {"StagingDirectory", FieldType::Text},
        {"IsSelfUpdate", FieldType::Bool},     {"KIVRUKPID", FieldType::Long},
        {"LastBootUptime", FieldType::Text},   {"LastOperationTime", FieldType::Text},
        {"Verify", FieldType::Text},           {"SelfUpdateStatus", FieldType::Text},
        {"VEKCompName", FieldType::Text},      {"ID", FieldType::Text},
    };
    // The two numbers in the list, PollingIntervalInMinutes and KIVRUKPID, keep their stored
    // values when the document lacks them; the texts and the bool are overwritten even then.
    return convertDocument(
        kVEKData, etag,
        [&] { return contentCheck().validateRootDocument(document); },
        QStringLiteral("Setting data to VEK failed as data is not valid"),
        [&](CHIntent &r) { convertFields(document, r, fields); });
}

int CJsonInterface::setVEKSettingsDataFromJson(const CHIntent &document, const std::optional<QString> &etag)
{
    // The three lists share no member with each other or with the sub-records and the install set,
    // so the order in which they are applied does not change the stored values.
    static const QList<Field> before = {
        {"AdditionalBaseline", FieldType::Text},
        {"MessageID", FieldType::Text},
        {"InstallOrStageOccurredViaMode", FieldType::Text},
    };
    static const QList<Field> after = {
        {"RebootAllowed", FieldType::Bool},     {"RequestStatus", FieldType::Text},
        {"SaveLogs", FieldType::Bool},          {"TpmByPassFlag", FieldType::Bool},
        {"OperationMode", FieldType::Text},     {"UriBaseline", FieldType::Text},
        {"StageRetryCount", FieldType::Long},   {"StageRetryDelay", FieldType::Long},
        {"UriBaselineVersion", FieldType::Text}, {"IgnoreWarnings", FieldType::Bool},
    };
    static const QList<Field> last = {
        {"DirectDeploy", FieldType::Bool},
        {"EnableAroQueuedUpdates", FieldType::Bool},
        {"WaitTimeInSeconds", FieldType::Long},
        {"UpdateSubOperationAllowed", FieldType::Text},
    };
    return convertDocument(
        kVEKSettingsData, etag,
        [&] { return contentCheck().validateSettingsDocument(document); },
        QStringLiteral("Setting data to VEK settings failed as data is not valid"),
        [&](CHIntent &r) {
            convertFields(document, r, before);
            for (const char *key : {"InstallationOptions", "RebootOptions", "OptionalComponents", "Schedule"}) {
                const QString name = QLatin1String(key);
                const SubRecord *sub = findSubRecord(name);
                HSharedPtr incoming = child(document, name);
                // A sub-record that the document lacks keeps its stored form, unlike the install
                // set further down.
                if (!incoming)
                    continue;
                HSharedPtr stored = child(r, name);
                if (!stored) {
                    VEK_LOG(LOG_INFO, QLatin1String(sub->nullLogConvert));
                    stored.reset(new CHIntent(name));
                }
                // No marker field is asked for here, unlike in setObject. A Schedule that holds
                // only Recurrence is accepted and empties the stored DateTime, ScheduleType,
                // ScheduleStatus and ScheduleOptions.
                convertFields(*incoming, *stored, sub->fields);
                r.setHIntent(name, stored, true);
            }
            convertFields(document, r, after);
            // A document without an install set empties the stored one.
            bool ok = false;
            replaceList(r, QStringLiteral("InstallSet"), document.getHIntentList(QStringLiteral("InstallSet"), &ok));
            convertFields(document, r, last);
        });
}

int CJsonInterface::setXEDataFromJson(const CHIntent &document, const std::optional<QString> &etag)
{
    // The only test of an XE document is that BaselineUri is present; its value may be empty, and
    // contentCheck() is not consulted.
    return convertDocument(
        kXEData, etag, [&] { return document.hasMember(QStringLiteral("BaselineUri")); },
        QStringLiteral("Setting data to Xe failed as data is not valid"),
        [&](CHIntent &r) {
            convertMember(document, r, QStringLiteral("ApplianceUri"), FieldType::Text);
            convertMember(document, r, QStringLiteral("BaselineUri"), FieldType::Text);
            convertMember(document, r, QStringLiteral("EnableAroQueuedUpdates"), FieldType::Bool);
            // These two objects are stored whole in place of the old ones, not merged field by
            // field; one that the document lacks stays as stored.
            for (const QString &name : {QStringLiteral("InstallState"), QStringLiteral("InstallSchedule")}) {
                HSharedPtr incoming = child(document, name);
                if (incoming)
                    r.setHIntent(name, incoming, true);
            }
            convertMember(document, r, QStringLiteral("InstallType"), FieldType::Text);
        });
}

void CJsonInterface::copyRecordTo(const QString &className, CHIntent &target, const QString &errorMessage) const
{
    HSharedPtr r = CRecordFile::load(className);
    // The target keeps its former members, and the log entry is the only sign of the failure.
    if (!r) {
        VEK_LOG(LOG_ERROR, errorMessage);
        return;
    }
    // The members are replaced; the target keeps its own class name.
    const QString targetClass = target.className();
    target.assign(*r);
    target.setClassName(targetClass);
}

void CJsonInterface::copyVEKDataTo(CHIntent &target) const
{
    copyRecordTo(kVEKData, target, QStringLiteral("Could not get the Kiv Tools values from DB"));
}

void CJsonInterface::copyVEKSettingsDataTo(CHIntent &target) const
{
    copyRecordTo(kVEKSettingsData, target, QStringLiteral("Could not get the Kiv Tools Settings values from DB"));
}

void CJsonInterface::copyXEDataTo(CHIntent &target) const
{
    copyRecordTo(kXEData, target, QStringLiteral("Could not get the Xe NS values from DB"));
}

QString CJsonInterface::vekDataTypeName() const
{
    HSharedPtr r = CRecordFile::load(kVEKData);
    if (!r)
        return QString();
    bool ok = false;
    const QString odataType = QStringLiteral("@odata.type");
    // The "@odata.type" member wins when it is present, and "Type" is read only without it. An
    // unreadable record gives a null text.
    if (r->hasMember(odataType))
        return r->getString(odataType, &ok);
    return r->getString(QStringLiteral("Type"), &ok);
}

// ---- schedule status ----

QString CJsonInterface::scheduleStatusName(int code)
{
    // The coarse form, which setScheduleStatus writes to the record. Four codes share Waiting, so
    // the code cannot be recovered from the stored name. Codes without a case, such as 0 or 1,
    // give Idle.
    switch (code) {
    case 2:
    case 4:
    case 5:
    case 6:
        return QStringLiteral("Waiting");
    case 3:
        return QStringLiteral("Missed");
    case 7:
        return QStringLiteral("In Progress");
    case 8:
        return QStringLiteral("Completed");
    default:
        return QStringLiteral("Idle");
    }
}

QString CJsonInterface::scheduleStatusDetailName(int code)
{
    // Each code from 2 to 8 has its own name here: 5 is WaitingForRetryStageAndDeploy, where the
    // coarse form says Waiting.
    switch (code) {
    case 2:
        return QStringLiteral("Pending");
    case 3:
        return QStringLiteral("CouldNotHonor");
    case 4:
        return QStringLiteral("WaitingForStageAndDeploy");
    case 5:
        return QStringLiteral("WaitingForRetryStageAndDeploy");
    case 6:
        return QStringLiteral("WaitingForDeploy");
    case 7:
        return QStringLiteral("ScheduleDeployInProgress");
    case 8:
        return QStringLiteral("Completed");
    default:
        return QStringLiteral("Idle");
    }
}

bool CJsonInterface::isScheduleActive() const
{
    // Active are the four waiting codes and 7, in progress; 3, missed, and 8, completed, are not.
    // The code comes from memory, not from the record.
    switch (m_scheduleStatus) {
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
        return true;
    default:
        return false;
    }
}

void CJsonInterface::setScheduleStatus(int code)
{
    // Set before the record is touched, so isScheduleActive follows the new code even when the
    // write below fails.
    m_scheduleStatus = code;
    const QString name = scheduleStatusName(code);
    // Held from the read of Schedule to its write, so that a change made in between is not undone;
    // setObject takes the same lock again inside.
    CRecordFile::Lock lock(kVEKSettingsData);
    HSharedPtr schedule = getObject(kVEKSettingsData, QStringLiteral("Schedule"));
    if (!schedule) {
        VEK_LOG(LOG_INFO, QStringLiteral("Schedule is null in VEK settings unable to set status = %1.").arg(name));
        return;
    }
    schedule->setString(QStringLiteral("ScheduleStatus"), name);
    // setObject merges the fields handed to it, so the sub-record's other fields are written back
    // as they were just read.
    const int rc = setObject(kVEKSettingsData, QStringLiteral("Schedule"), schedule);
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Schedule status set = %1. retCode=%2").arg(name).arg(rc), 7);
}

QString CJsonInterface::getScheduleOptions() const
{
    HSharedPtr r = CRecordFile::load(kVEKSettingsData);
    // Reads the stored sub-record directly, because getObject would answer an empty object for a
    // missing Schedule and the default below would never apply.
    HSharedPtr schedule = r ? child(*r, QStringLiteral("Schedule")) : HSharedPtr();
    if (!schedule)
        return QStringLiteral("StageImmediatelyAndRetryAtDeployTime");
    bool ok = false;
    return schedule->getString(QStringLiteral("ScheduleOptions"), &ok);
}

QString CJsonInterface::getScheduleDateTime() const
{
    // Without a settings record the answer is a null text, and nothing is logged.
    if (!recordExists(kVEKSettingsData))
        return QString();
    HSharedPtr schedule = getObject(kVEKSettingsData, QStringLiteral("Schedule"));
    if (!schedule) {
        VEK_LOG(LOG_INFO, QStringLiteral("Schedule is null in VEK settings unable to get scheduled date time"));
        return QString();
    }
    bool ok = false;
    const QString dateTime = schedule->getString(QStringLiteral("DateTime"), &ok);
    VEK_LOG_CODE(LOG_INFO, QStringLiteral("Schedule time read from DB = %1.").arg(dateTime), 7);
    // The text is returned as stored; it is not parsed or checked as a date.
    return dateTime;
}

// ---- requestor, install options, inventory ----

int CJsonInterface::checkOperationRequestor(const QString &etag, bool markSynced)
{
    const QString key = QStringLiteral("OperationRequestor");
    const QString administrator = QStringLiteral("OS Administrator");
    const QString product = QStringLiteral("KivCendra");
    // Taken before the requestor is read, so that the decision and the writes that follow from it
    // belong together.
    CRecordFile::Lock lock(kVEKData);
    const QString requestor = getString(kVEKData, key);
    const bool fromProduct = requestor.compare(product, Qt::CaseInsensitive) == 0;

    int result = RESULT_OK;
    // The requestor follows the XE record. The product name goes back to the administrator when
    // the XE data is not initialised or its state is Uninitialized, and the state Pending sets the
    // product name whoever was stored. Other states leave the requestor alone. These comparisons
    // ignore case.
    if (fromProduct && !isXEDataInitialised()) {
        result = setString(kVEKData, key, administrator);
    } else if (HSharedPtr xe = CRecordFile::load(kXEData)) {
        HSharedPtr installState = child(*xe, QStringLiteral("InstallState"));
        if (!installState) {
            // A missing InstallState is only logged; the result stays RESULT_OK and the requestor
            // is unchanged.
            VEK_LOG(LOG_INFO, QStringLiteral("Unable to read from kivserversettings"));
        } else {
            bool ok = false;
            const QString state = installState->getString(QStringLiteral("State"), &ok);
            if (state.compare(QStringLiteral("Pending"), Qt::CaseInsensitive) == 0)
                result = setString(kVEKData, key, product);
            else if (state.compare(QStringLiteral("Uninitialized"), Qt::CaseInsensitive) == 0 && fromProduct)
                result = setString(kVEKData, key, administrator);
        }
    } else {
        // No XE record could be read. The etag is still stored below, but the failure stays in the
        // result.
        result = RESULT_FAILED;
    }

    if (!etag.isEmpty()) {
        // The caller has just written the requestor to the controller: record
        // that write's etag and whether it succeeded.
        if (HSharedPtr r = CRecordFile::load(kVEKData)) {
            // This copy was loaded after the setString calls above had saved; an earlier copy
            // would put the old requestor back.
            r->setString(kEtag, etag);
            // Unlike changeRecord, this can also store false, after which convertDocument refuses
            // documents that carry an etag until the flag is true again.
            r->setBool(kWriteSynced, markSynced);
            if (!lock.isLocked() || !CRecordFile::save(*r, kVEKData))
                result = RESULT_FAILED;
        }
    }
    return result;
}

int CJsonInterface::copySystemInventoryTo(CHIntent &target)
{
    // The inventory record is created on first use, so a first call works with the constructor's
    // defaults.
    ensureRecordInitialised(kSystemInventory);
    HSharedPtr r = CRecordFile::load(kSystemInventory);
    const QString components = QStringLiteral("ComponentInventory");
    // Tested before the target is touched, so on failure the target stays as it was.
    if (!r || !r->hasMember(components))
        return RESULT_FAILED;
    for (const QString &name : {QStringLiteral("FailedDependencyComponents"), components}) {
        bool ok = false;
        // The target's old list is replaced, not extended, so calling this twice does not double
        // the entries.
        replaceList(target, name, r->getHIntentList(name, &ok));
    }
    bool ok = false;
    for (const char *name : {"IsInstallerSuccess", "hasFailedDependency", "HasOmittedComponents"})
        target.setBool(QLatin1String(name), r->getBool(QLatin1String(name), &ok));
    target.setString(QStringLiteral("NodeStatus"), r->getString(QStringLiteral("NodeStatus"), &ok));
    // The deploy's times survive a read and write back of the record: the
    // start is recorded before the engine runs and read when its results are.
    for (const char *name : {"DeployStartTime", "DeployEndTime"})
        if (r->hasMember(QLatin1String(name)))
            target.setString(QLatin1String(name), r->getString(QLatin1String(name), &ok));
    // Copied only when present, since a missing number would arrive in the target as the
    // accessor's failure value.
    if (r->hasMember(QStringLiteral("TotalDeployTimeInSecs")))
        target.setLongLong(QStringLiteral("TotalDeployTimeInSecs"),
                           r->getLongLong(QStringLiteral("TotalDeployTimeInSecs"), &ok));
    target.setBool(QStringLiteral("RebootRequiredAfterDeploy"),
                   r->getBool(QStringLiteral("RebootRequiredAfterDeploy"), &ok));
    for (const char *name : {"ComponentCount", "SoftwareAndDriverComponentCount", "FirmwareComponentCount"})
        target.setLongLong(QLatin1String(name), r->getLongLong(QLatin1String(name), &ok));
    return RESULT_OK;
}

int CJsonInterface::setSystemInventoryFromJson(const CHIntent &inventory)
{
    CRecordFile::Lock lock(kSystemInventory);
    if (!lock.isLocked())
        return RESULT_FAILED;
    // Sets the once flag before the save, so a later call does not start the initialisation again.
    // The record that this may create is replaced whole below.
    ensureRecordInitialised(kSystemInventory);
    // Through the JSON text, so the stored record is exactly what the file
    // will read back as.
    HSharedPtr record = CHIntent::fromJson(inventory.toJson());
    // An inventory whose text does not read back is stored as an empty record.
    if (!record)
        record.reset(new CHIntent());
    // Saves the new document whole: members of the old record that it lacks, an etag or sync flag
    // among them, are gone afterwards.
    return CRecordFile::save(*record, kSystemInventory) ? RESULT_OK : RESULT_FAILED;
}

int CJsonInterface::applyXEInstallType(CHIntent &options) const
{
    HSharedPtr xe = CRecordFile::load(kXEData);
    bool ok = false;
    const QString type = xe ? xe->getString(QStringLiteral("InstallType"), &ok) : QString();
    const bool force = xe ? xe->getBool(QStringLiteral("ForceInstall"), &ok) : false;
    bool downgrade = false;
    bool rewrite = false;
    // Under ForceInstall the record's own Downgrade and Rewrite are not read; the install type
    // alone decides.
    if (xe && !force) {
        downgrade = xe->getBool(QStringLiteral("Downgrade"), &ok);
        rewrite = xe->getBool(QStringLiteral("Rewrite"), &ok);
    }
    // Both firmware-only types are treated alike, and upper and lower case do not matter.
    const bool firmwareOnly = type.compare(QStringLiteral("FirmwareOnly"), Qt::CaseInsensitive) == 0
                              || type.compare(QStringLiteral("FirmwareOnlyOffline"), Qt::CaseInsensitive) == 0;
    const bool everything = type.compare(QStringLiteral("FirmwareAndOSDrivers"), Qt::CaseInsensitive) == 0;

    bool setRewrite = false, setDowngrade = false, setFirmwareOnly = false, setSoftwareOnly = false;
    // With force, FirmwareOnly sets Rewrite, Downgrade and FirmwareOnly, FirmwareAndOSDrivers sets
    // SoftwareOnly as well, and another type sets none of the four.
    if (force) {
        if (firmwareOnly || everything)
            setRewrite = setDowngrade = setFirmwareOnly = true;
        if (everything)
            setSoftwareOnly = true;
    } else {
        // Without force SoftwareOnly stays false, so FirmwareAndOSDrivers sets neither of the two
        // "only" options, while Downgrade and Rewrite follow the record.
        setDowngrade = downgrade;
        setRewrite = rewrite;
        setFirmwareOnly = firmwareOnly;
    }
    // The four options are written in every case, so values already in options do not survive.
    // Without a readable XE record they all become false.
    options.setBool(QStringLiteral("Rewrite"), setRewrite);
    options.setBool(QStringLiteral("Downgrade"), setDowngrade);
    options.setBool(QStringLiteral("FirmwareOnly"), setFirmwareOnly);
    options.setBool(QStringLiteral("SoftwareOnly"), setSoftwareOnly);
    return 0;
}

QStringList CJsonInterface::collectMessageIds(const HIntentList &records)
{
    QStringList ids;
    for (const HSharedPtr &r : records) {
        // Null entries and records without an ID are skipped, so a position in the result need not
        // match one in the input. Order and duplicates are kept.
        if (!r)
            continue;
        bool ok = false;
        const QString id = r->getString(QStringLiteral("MessageID"), &ok);
        if (!id.isEmpty())
            ids << id;
    }
    return ids;
}
