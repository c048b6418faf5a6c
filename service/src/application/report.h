#pragma once
// CReport: the agent's status and inventory report, a block of labelled lines
// (who drives the updates, the state of the current request, what the user
// has to do next) followed, when the request state allows, by the inventory
// that the last staging or deployment stored. It only reads, through the
// metadata interface; nothing is written to the records or the controller.
//
// One object writes one report, to the console or into a text file (the
// deploy executor's results file). Build, generate once, destroy.
//
// Definitions by area: report.cpp (construction, line writers, generate, the
// section record and the inventory loader), report_status.cpp (the
// user-action hint and the registry resolutions), report_settings.cpp (the
// settings section), report_inventory.cpp (the inventory section).
#include <QFile>
#include <QString>
#include <QStringList>

#include "hintent/chintent.h"

class CVEKMetadataInterface;

class CReport
{
public:
    // `metadata` is not owned and outlives the report. With `writeToFile`
    // the file is opened for writing (replaced or created, 0644); it must be
    // a regular file or absent, and a link as its last part is refused. A
    // failed open logs "Failed to open %1 for writing" at ERROR and leaves a
    // usable report that writes nothing.
    CReport(CVEKMetadataInterface *metadata, const QString &filePath, bool writeToFile);
    ~CReport();
    CReport(const CReport &) = delete;
    CReport &operator=(const CReport &) = delete;

    // The whole report; `offline` reaches the settings section unchanged.
    void generate(bool offline);

    // ---- line writers ----
    // One line: on the console (with a line end), or into the open file as
    // UTF-8 plus "\n"; dropped when the file is not open.
    void writeLine(const QString &line);
    // The label-value line of `label` and its value in the section record.
    void writeField(const QString &label);
    // The label-value line, after the 20-hyphen separator when asked.
    void writeKeyValue(const QString &key, const QString &value, bool separatorFirst = false);
    // "%1: %2", label left-justified to 40 with ".", value left-justified to
    // 40 with blanks; longer texts are written whole.
    static QString formatLine(const QString &label, const QString &value);
    // The registry text with its own markers ("%1", "%2", ...) filled in one
    // pass: each argument takes the lowest-numbered marker left, and what an
    // argument brings in is never scanned again.
    static QString fillPlaceholders(const QString &text, const QStringList &args);

    // ---- the section record ----
    void initSettingsValues();
    void printSettingsValues();
    // Rebuilds the inventory record from the stored CSystemInventory; true
    // when any field looked for was present.
    bool loadInventoryValues(bool withInstallResult);

    // ---- sections ----
    void writeSettingsSection(bool offline);
    // False when `userAction` holds the text to show (also when no rule
    // matched and it kept its value); true only in a failed state without a
    // resolution text, `userAction` then unchanged.
    bool writeOperationStatus(bool offline, QString &userAction);
    // The resolution of `messageId` in the agent's own registry (or the
    // update engine's, in the staging directory), with the message text in
    // front when asked; empty when the file, "Messages" or the id is missing.
    QString getResolutionMessage(const QString &messageId, bool withMessage, bool fromStagingDirectory);
    void writeInventoryReport(int withInstallResult);
    void writeComponentList(const QString &heading, const HIntentList &components, int withInstallResult);
    void splitComponentsByType(HIntentList components, HIntentList &softwareAndDrivers, HIntentList &firmware);

    // Read-only views for the callers' tests.
    HSharedPtr settingsValues() const { return m_settingsValues; }
    HSharedPtr inventoryValues() const { return m_inventoryValues; }
    QString requestStatus() const { return m_requestStatus; }
    bool isFileOpen() const { return m_file.isOpen(); }

    // Labels of the settings section.
    static const char *const kSystemUpdateManager;
    static const char *const kUpdateManagerUrl;
    static const char *const kDeployType;
    static const char *const kTaskStatus;
    static const char *const kStagingDirectory;
    static const char *const kBaselineUri;
    static const char *const kBaselineVersion;
    static const char *const kModeOfOperation;
    static const char *const kPollingInterval;
    static const char *const kForceDeploy;
    static const char *const kDowngrade;
    static const char *const kRewrite;
    static const char *const kOptionalComponents;
    static const char *const kScheduledStatus;
    static const char *const kScheduledTime;
    static const char *const kCurrentAroTime;
    static const char *const kEnableAroQueuedUpdates;
    static const char *const kUserActionNeeded;
    static const char *const kCurrentOperationStatus;
    static const char *const kAroSecurityMode;
    static const char *const kAroCacSmartcard;
    static const char *const kAroCacStrict;

    // The user-action hints, 1 to 18 (index 0 unused).
    static const char *const kHints[19];
    static const char *const kSeparator;

    // The BIOS and storage task states of a task-settings list (items
    // without Properties, BaselineSettings, Type or TaskResults skipped; a
    // later item of a type wins), and the "Bios:..; LocalStorage:..; " text
    // of them. The status verb's server-settings form reads them too.
    static void taskStates(const HIntentList &tasks, QString &bios, QString &storage);
    static QString taskStatusPrefix(const QString &bios, const QString &storage);

private:
    void openFile();

    CVEKMetadataInterface *m_metadata;
    HSharedPtr m_settingsValues;
    HSharedPtr m_inventoryValues;
    QString m_requestStatus;
    QString m_filePath;
    bool m_writeToFile;
    QFile m_file;
    // Whether the management product's namespace holds both force options.
    bool m_xeForceOptions = false;
    // Whether the stored inventory, as the loader read it, holds the
    // installer's result (it chooses the inventory heading).
    bool m_storedInstallerResult = false;
};
