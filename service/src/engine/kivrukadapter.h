#pragma once
// CKIVRUKAdapter: the agent's driver for the update engine. One adapter per
// executor run: the version check, one engine operation (stage, install or
// verify), then the report readers that turn the engine's reports into the
// SystemInventory document.
//
// Definitions by area: kivrukadapter_operations.cpp (stage, install, verify,
// the bundle descriptor, the engine-copy check, the journal files),
// _report.cpp (the combined report and the inventory document),
// _deployresults.cpp (install details), _activation.cpp (component checks
// and the results after the activating reboot).
#include <QString>
#include <QStringList>
#include <QTime>

#include "hintent/chintent.h"

class CVEKMetadataInterface;

class CKIVRUKAdapter
{
public:
    CKIVRUKAdapter(const QString &engineDirectory, const QString &sourcePath, CVEKMetadataInterface *metadata,
                   bool offlineMode, bool debranded);
    ~CKIVRUKAdapter();
    CKIVRUKAdapter(const CKIVRUKAdapter &) = delete;
    CKIVRUKAdapter &operator=(const CKIVRUKAdapter &) = delete;

    // ---- engine run ----
    int runKIVRUK(const QStringList &arguments, int timeoutMs, const QString &standardInputText,
                  const QString &engineRootValue);
    int validateCommandResponse(int exitCode);
    bool hasFailedDependencies() const;
    HIntentList getFailedDependencyComponents() const;
    static QString engineLogDirectory(bool debranded);
    static QString installDetailsPath(bool debranded);

    // ---- input file ----
    QString prepareInputFileContents(const QString &operation);
    void addTpmBypassOption(QStringList &arguments, QString &text);
    void buildEngineArguments(QStringList &arguments, const QString &inputFile, const QString &operation);
    int writeEncryptedInputFile(const QString &text, const QString &path, QString &key);

    // ---- engine operations (kivrukadapter_operations.cpp) ----
    // Results: 1 to 7 as the engine run gives them; stage reads the combined
    // report after 2, 3 and 4 (5 when it cannot); verify answers 0 (nothing
    // left to install), 74 (components left) or 5 after a finished run, and
    // always replaces `needsInstall`.
    int stage(HIntentList &needsInstall, bool &ownComponentFound, QString &ownComponentFile, int timeoutMs);
    int install();
    int verify(HIntentList &needsInstall);
    // The bundle descriptor ("bp*.xml", any case) at the top of a mounted image.
    bool findBundleXml(const QString &mountPath, QString &file);
    int checkBundleXml(const QString &mountPath);
    // 0 and the baseline version ("<value>" or "<value> <revision>"), or 1
    // with `version` untouched.
    int readBaselineVersion(const QString &mountPath, QString &version);
    // True when a file of the engine file list is missing from the copy.
    bool compareKIVRUKFiles();
    // Removes the engine's database journal files below `directory`; the
    // answer is the last step's (see the definition). Links are never
    // followed, entered or changed.
    bool removeDatabaseJournalFiles(const QString &directory);

    // Install and verify time-outs; the defaults are the engineconstants.h
    // values, tests shorten them.
    static int s_installTimeoutMs;
    static int s_offlineInstallTimeoutMs;
    static int s_verifyTimeoutMs;

    // ---- combined report and inventory (kivrukadapter_report.cpp) ----
    // 0 when a report was read (also when it lists nothing to install); 1 when
    // no single report could be found or read, `needsInstall` then empty and
    // everything else unchanged.
    int readCombinedReport(HIntentList &needsInstall, bool &ownComponentFound, QString &ownComponentFile,
                           bool &nothingToInstall, bool verification);
    void checkSataDriverPackages(bool &nothingToInstall);
    void skipOwnComponent(HIntentList &components);
    // 0, or 80 when components failed the engine's signature check.
    int getInventoryResults(CHIntent &document);
    bool buildInventoryRecord(const HIntentList &components, HIntentList &records, int &softwareAndDriverCount,
                              int &firmwareCount, bool &rebootRequired);

    // ---- deploy results (kivrukadapter_deployresults.cpp) ----
    int updateDeployResults(CHIntent &document);
    QString convertToNYRNodeStatus(int nodeReturnCode);
    int buildDeploymentResultRecords(HIntentList &reportComponents, CHIntent &document);
    void buildDirectDeployResultRecords(HIntentList &reportComponents, CHIntent &document);

    // ---- component checks and activation (kivrukadapter_activation.cpp) ----
    int compareComponents(CHIntent &document, const QStringList &exclusions);
    int updateActivationResults(CHIntent &document, bool force);

private:
    // Tests read the adapter's state through it.
    friend struct CKIVRUKAdapterProbe;

    QString sourcePath;
    QString engineDirectory;
    QString engineVersion;
    QStringList pendingComponentNames;
    CVEKMetadataInterface *metadata = nullptr; // not owned
    QTime startTime;
    HIntentList needsInstallComponents;
    HIntentList failedDependencyComponents;
    HIntentList signatureFailedComponents;
    bool reportHasFailedDependencies = false;
    bool reportHasOmittedComponents = false;
    bool offlineMode = false;
    bool debranded = false;
    QStringList engineFiles;
};
