#pragma once
// CKIVRUKAdapter: the agent's driver for the update engine. The stage, deploy
// and verify executors build one per run: the version check first, then one
// engine operation, then the report readers.
//
// Definitions by area: kivrukadapter.cpp (object, naming, version check, the
// engine run and its exit mapping), _input.cpp (input text, TPM option,
// arguments, encrypted input file), _logs.cpp (execution details and gathered
// logs), _operations.cpp (stage, install, verify, bundle descriptor, engine
// copy, journal files), _report.cpp (combined report and inventory),
// _deployresults.cpp (install details), _activation.cpp (component check and
// activation results).
// README.md beside it gives the run's states and files.
#include <QDateTime>
#include <QFileInfoList>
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

    // ---- naming, version check and engine run (kivrukadapter.cpp) ----
    int checkKIVRUKVersion();
    static bool isRUKDebrandedVersion(const QString &directory);
    int runKIVRUK(const QStringList &arguments, int timeoutMs, const QString &standardInputText,
                  const QString &engineRootValue);
    int validateCommandResponse(int exitCode);
    bool hasFailedDependencies();
    HIntentList getFailedDependencyComponents();
    static QString engineLogDirectory(bool debranded);
    static QString installDetailsPath(bool debranded);
    static bool removeInstallDetailsFile(bool debranded);
    bool engineDatabasePaths(bool flag, QString &temporaryDirectory);
    // The security-state gate of the version check, and its rule alone:
    // outside "Production" (any case) the engine must be at least 8.1.
    bool isVersionAllowedInSecurityState();
    static bool isVersionAllowedInState(const QString &state, const QString &engineVersion);
    // The program's absolute path and its working directory.
    QString engineProgram() const;
    QString engineProgramDirectory() const;
    const QString &getEngineVersion() const { return engineVersion; }
    const QStringList &getEngineFiles() const { return engineFiles; }

    // ---- input file and arguments (kivrukadapter_input.cpp) ----
    // An empty text means a value could not be written (no input text is
    // ever empty otherwise): the operations then start no engine.
    QString prepareInputFileContents(const QString &operation);
    void addTpmBypassOption(QStringList &arguments, QString &text);
    void buildEngineArguments(QStringList &arguments, const QString &inputFile, const QString &operation);
    int writeEncryptedInputFile(const QString &text, const QString &path, QString &key);

    // ---- engine operations (kivrukadapter_operations.cpp) ----
    int stage(HIntentList &needsInstall, bool &ownComponentFound, QString &ownComponentFile, int timeoutMs);
    int install();
    int verify(HIntentList &needsInstall);
    // With `treeRoot` (the bundle image's mount point) a descriptor that is
    // a link counts only when it leads to a regular file inside that tree;
    // `file` is then the file it leads to.
    int checkBundleXml(const QString &mountPath, const QString &treeRoot = QString());
    int readBaselineVersion(const QString &mountPath, QString &version, const QString &treeRoot = QString());
    bool findBundleXml(const QString &mountPath, QString &file, const QString &treeRoot = QString());
    bool compareKIVRUKFiles();
    bool removeDatabaseJournalFiles(const QString &directory);

    // ---- combined report and inventory (kivrukadapter_report.cpp) ----
    int readCombinedReport(HIntentList &needsInstall, bool &ownComponentFound, QString &ownComponentFile,
                           bool &nothingToInstall, bool verification);
    void checkSataDriverPackages(bool &nothingToInstall);
    void skipOwnComponent(HIntentList &components);
    int getInventoryResults(CHIntent &document);
    // Whether the last report refused a component's signature: the stage
    // then fails, whatever else the report holds.
    bool hasSignatureFailures() const { return !signatureFailedComponents.isEmpty(); }
    bool buildInventoryRecord(HIntentList components, HIntentList &records, int &softwareAndDriverCount,
                              int &firmwareCount, bool &rebootRequired);

    // ---- component checks and activation (kivrukadapter_activation.cpp) ----
    int compareComponents(CHIntent &document, const QStringList &exclusions);
    // compareComponents over the stored SystemInventory, the agent's own
    // package left out once its self-update completed; 1 when there is no
    // inventory to read.
    int compareStagedComponents();
    int updateActivationResults(CHIntent &document, bool force);
    // updateActivationResults on the stored SystemInventory, written back
    // when it answers 0 (a failed write is logged); -1 when there is no
    // inventory to read, for the caller to report.
    int storeActivationResults(bool force);

    // ---- deploy results (kivrukadapter_deployresults.cpp) ----
    int updateDeployResults(CHIntent &document);
    QString convertToNYRNodeStatus(int nodeReturnCode);
    int buildDeploymentResultRecords(HIntentList &reportComponents, CHIntent &document);
    void buildDirectDeployResultRecords(HIntentList &reportComponents, CHIntent &document);

    // ---- execution details and gathered logs (kivrukadapter_logs.cpp) ----
    static QString readExecutionDetails();
    static int removeExecutionDetailsFiles();
    static bool gatherEngineLogs(const QString &prefix, bool preferEngineScript, bool copyToLogsDirectory,
                                 const QString &engineDirectory, QString &logsFile, bool addVekLogs,
                                 bool passDebugLogDirectory);
    // The execution-details files, newest first by modification time (equal
    // times: by name, with case); none when the folder is missing.
    static QFileInfoList executionDetailsFiles();

    // Injectable waits (tests); the defaults are engineconstants.h's.
    static int s_versionTimeoutMs;
    static int s_watcherGraceMs;
    static int s_gatherLogsTimeoutMs;
    // When this process last started the engine (whole seconds since the
    // epoch, rounded down); -1 before its first run. Execution-details files
    // older than that belong to an earlier run and are not read.
    static qint64 s_lastEngineStartSecs;
    // Install and verify time-outs (kivrukadapter_operations.cpp).
    static int s_installTimeoutMs;
    static int s_offlineInstallTimeoutMs;
    static int s_verifyTimeoutMs;

private:
    // Tests read the adapter's state through it.
    friend struct CKIVRUKAdapterProbe;

    QString entryLine(const char *operation) const;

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
