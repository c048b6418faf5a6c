#pragma once
// CJsonInterface: the agent's local record store. It reads and writes the four
// top-level records (CVEKData, CVEKSettingsData, CSystemInventory, CXEData) in
// their record files under /opt/vek/vital (see CRecordFile).
//
// Nothing is cached: every operation loads the record from its file, and every
// change writes the whole record back before it returns. A change of one record
// runs under that record's inter-process lock, so the service and a command
// line run never lose each other's changes.
//
// Result codes: 0 success; 1 record file unreadable, document not valid, or
// the change did not reach the disk; 127 a controller document refused by the
// etag and write-sync guard.
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>

#include "hintent/chintent.h"

class CNYRAdapter;
class INamespaceContentCheck;

class CJsonInterface
{
public:
    static constexpr int RESULT_OK = 0;
    static constexpr int RESULT_FAILED = 1;
    static constexpr int RESULT_REFUSED = 127;

    // The adapter is kept for the controller-time needs of the schedule
    // derivation; the content check judges root and Settings documents (null:
    // the namespace records' own, namespaceContentCheck()). Neither is owned.
    explicit CJsonInterface(CNYRAdapter *adapter, const INamespaceContentCheck *contentCheck = nullptr);
    ~CJsonInterface();
    CJsonInterface(const CJsonInterface &) = delete;
    CJsonInterface &operator=(const CJsonInterface &) = delete;

    void setContentCheck(const INamespaceContentCheck *contentCheck) { m_contentCheck = contentCheck; }
    const INamespaceContentCheck &contentCheck() const;
    CNYRAdapter *adapter() const { return m_adapter; }

    // ---- initialisation ----
    // Creates the named record once per process when its file cannot be read
    // (missing, empty or damaged; a damaged file is kept aside first). Other
    // names (namespaces served live from the controller) do nothing. Always 0.
    int ensureRecordInitialised(const QString &name);
    void initSystemInventoryRecord();
    bool isXEDataInitialised() const { return m_xeDataInitialised; }
    void deleteRecord(const QString &className);
    int deleteSystemInventoryRecord(); // always 1

    // ---- one-member setters ----
    // The etag is stored when not empty; markSynced true sets isWriteSynced
    // (false leaves it as stored).
    int setString(const QString &className, const QString &key, const QString &value,
                  const QString &etag = QString(), bool markSynced = false);
    int setInt(const QString &className, const QString &key, int value, const QString &etag = QString(),
               bool markSynced = false);
    int setNumber(const QString &className, const QString &key, double value, const QString &etag = QString(),
                  bool markSynced = false);
    int setBool(const QString &className, const QString &key, bool value, const QString &etag = QString(),
                bool markSynced = false);
    int setObjectList(const QString &className, const QString &key, const HIntentList &value,
                      const QString &etag = QString(), bool markSynced = false);
    // For the settings record and InstallationOptions, OptionalComponents,
    // RebootOptions or Schedule: the known fields of that sub-record.
    int setObject(const QString &className, const QString &key, const HSharedPtr &value,
                  const QString &etag = QString(), bool markSynced = false);

    // ---- one-member getters (never create or change a record) ----
    bool recordExists(const QString &className) const;
    bool hasKey(const QString &className, const QString &key) const;
    int getInt(const QString &className, const QString &key) const;
    QString getString(const QString &className, const QString &key) const;
    double getNumber(const QString &className, const QString &key) const;
    bool getBool(const QString &className, const QString &key) const;
    QStringList getStringList(const QString &className, const QString &key) const;
    HIntentList getObjectList(const QString &className, const QString &key) const;
    HSharedPtr getObject(const QString &className, const QString &key) const;

    // ---- settings record maintenance ----
    int setAdditionalMessageIds(const QString &text, QChar separator);
    int resetRequestStatus();
    void updateLastOperationTime();

    // ---- namespace documents <-> local records ----
    // An absent etag (std::nullopt, as at start-up from the initial-value
    // files) is never refused; any given etag, even an empty one, is refused
    // with 127 while the stored record holds a change not yet written to the
    // controller (isWriteSynced false).
    int setVEKDataFromJson(const CHIntent &document, const std::optional<QString> &etag);
    int setVEKSettingsDataFromJson(const CHIntent &document, const std::optional<QString> &etag);
    int setXEDataFromJson(const CHIntent &document, const std::optional<QString> &etag);
    void copyVEKDataTo(CHIntent &target) const;
    void copyVEKSettingsDataTo(CHIntent &target) const;
    void copyXEDataTo(CHIntent &target) const;
    // "@odata.type" of the root record, else its "Type"; null when unreadable.
    QString vekDataTypeName() const;

    // ---- schedule status ----
    int scheduleStatus() const { return m_scheduleStatus; }
    void setScheduleStatus(int code);
    QString scheduleStatusName() const { return scheduleStatusName(m_scheduleStatus); }
    static QString scheduleStatusName(int code);
    static QString scheduleStatusDetailName(int code);
    bool isScheduleActive() const;
    QString getScheduleOptions() const;
    QString getScheduleDateTime() const;

    // ---- requestor, install options, inventory ----
    int checkOperationRequestor(const QString &etag, bool markSynced);
    int copySystemInventoryTo(CHIntent &target);
    int setSystemInventoryFromJson(const CHIntent &inventory);
    int applyXEInstallType(CHIntent &installationOptions) const;
    static QStringList collectMessageIds(const HIntentList &records);

private:
    using Change = std::function<void(CHIntent &record)>;
    int changeRecord(const QString &className, const Change &change, const QString &etag, bool markSynced);
    void initRecord(const QString &className);
    std::atomic<bool> *onceFlag(const QString &className); // null for other names
    int convertDocument(const QString &className, const std::optional<QString> &etag,
                        const std::function<bool()> &validate, const QString &invalidMessage,
                        const Change &copy);
    void copyRecordTo(const QString &className, CHIntent &target, const QString &errorMessage) const;

    CNYRAdapter *m_adapter = nullptr;
    const INamespaceContentCheck *m_contentCheck = nullptr;
    // Once-flags per record class; atomic because the engine progress watcher
    // thread writes settings through the store while the main thread runs.
    std::atomic<bool> m_vekDataInitialised{false};
    std::atomic<bool> m_vekSettingsDataInitialised{false};
    std::atomic<bool> m_systemInventoryInitialised{false};
    std::atomic<bool> m_xeDataFlag{false}; // once-flag of CXEData
    std::atomic<bool> m_xeDataInitialised{false};
    int m_scheduleStatus = 1;
};
