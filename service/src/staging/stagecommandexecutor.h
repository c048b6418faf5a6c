#pragma once
// CStageCommandExecutor: carries one baseline from the request to a filled
// staging directory. One execute() is one stage run: the queued-update
// short-cut, the gate, the stage start, the baseline mounting, the engine
// preparation, then the results and one of the two endings. The phases are
// member functions over one per-run structure (StageRun), so that a test can
// drive a phase through a subclass.
//
// Files by phase: stagecommandexecutor.cpp (class, gate, outline), _start.cpp,
// _mount.cpp, _state.cpp (setDeployState), _bundledb.cpp (the bundle
// database's query), _engine.cpp (the engine copy), _prepare.cpp (the engine
// preparation), _components.cpp (the component analysis), _results.cpp
// (results, endings).
#include <QDateTime>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <memory>

#include "commands/commandexecutor.h"
#include "hintent/chintent.h"
#include "staging/bundletree.h"

class CISOMounter;
class CKIVRUKAdapter;
class CNYRAdapter;
class CSecurityUtility;
class CVEKMetadataInterface;

class CStageCommandExecutor : public CCommandExecutor
{
public:
    // The staging budget on the stage timer.
    static constexpr qint64 StagingBudgetMs = 7200000;
    static constexpr int MsPerSecond = 1000;

    // In this order: the automatic-run and silent flags, the controller
    // adapter, the metadata interface (none owned), the clear-staging
    // executor of the chain, the security utility, the offline-environment
    // flag and the queued-update-mode flag.
    CStageCommandExecutor(bool automaticRun, bool silent, CNYRAdapter *nyrAdapter, CVEKMetadataInterface *metadata,
                          QSharedPointer<CCommandExecutor> clearStagingExecutor,
                          QSharedPointer<CSecurityUtility> securityUtility, bool offlineEnvironment,
                          bool aroQueuedMode);
    ~CStageCommandExecutor() override;

    // The stage result: 34 staged or nothing to stage, 1 queued-update mode,
    // 15 or 50 gate refused, else the failure's message id or the state
    // writer's code.
    int execute() override;
    // May staging start: the environment, the request state, no engine
    // service running, and in the automatic modes the sub-operation.
    bool isCommandAllowed() override;

    // The chain's members and flags, for the factory's tests.
    const QSharedPointer<CCommandExecutor> &clearStagingExecutor() const { return m_clearstagingexecutor; }
    const QSharedPointer<CSecurityUtility> &securityUtility() const { return m_securityutility; }
    bool offlineEnvironment() const { return m_offlineenvironment; }
    bool aroQueuedMode() const { return m_aroqueuedmode; }

    // Publishes a stage outcome: `state` ("StageFailed", "Staged",
    // "Activated") becomes "Scheduled" while a scheduled deploy waits (not for
    // "Activated"); a failure after the engine named components with failed
    // dependencies carries their names (111). `additionalMessageId` is
    // NoAdditionalMessage for none. `messageId` when written (and `message`
    // shown), else the writer's code, and 1 where that code is the message
    // id the callers read as success.
    int setDeployState(QString &state, const QString &message, int messageId, bool skipFailedDependencyMessage,
                       int additionalMessageId, const QStringList &additionalMessageArgs,
                       const QString &engineMessageId);

    // The bundle database's self-discovery components (package file names)
    // into `components`, reconciled with the packages in `packageDirectory`:
    // 0 read, 1 when neither statement could be run.
    int readBaselineComponents(QStringList &components, const QString &databasePath,
                               const QString &packageDirectory);
    // The first statement of readBaselineComponents, whole.
    static QString selfDiscoveryStatement();

    // ---- the engine copy (_engine.cpp) ----
    // Each takes from the bundle tree `treeRoot` (the image's mount point;
    // the engine folder itself when empty): a link, a top folder's
    // included, is followed only to a regular file or folder inside it.
    // The engine's file names by kind, the REST tool's (none for the older
    // engine) and the files copied after the engine's checks.
    static QStringList engineFileNames(bool newEngine);
    static QStringList restToolFileNames(bool newEngine);
    static QStringList remainingEngineFileNames();
    // 1 when the staging directory's file system has room for twice the
    // matching files of the engine folder tree and 1,000,000,000 bytes (or its
    // free space cannot be read); 0 with `requiredBytes` set otherwise.
    int checkEngineDiskSpace(const QString &engineFolder, const QStringList &fileNames,
                             const QString &stagingDirectory, quint64 &requiredBytes,
                             const QString &treeRoot = QString());
    // The engine with its x64 folder, signature files, REST tool and message
    // catalogue: 0, 1 when the engine was not copied, or the state writer's
    // answer after a failed REST tool copy ("StageFailed" 45 written here).
    int copyEngineFiles(const QString &engineFolder, const QString &stagingDirectory, bool newEngine,
                        const QStringList &engineFiles, const QStringList &restToolFiles,
                        const QString &treeRoot = QString());
    // The remaining files and, for the new engine, the channel-driver folder:
    // 0, 1 when the files were not copied, or the state writer's answer after
    // a failed channel-driver copy.
    int copyRemainingEngineFiles(const QString &engineFolder, const QString &stagingDirectory, bool newEngine,
                                 const QStringList &remainingFiles, const QString &treeRoot = QString());

    // Local date-time of the stage start and end; a test replaces it.
    static QDateTime (*s_now)();

protected:
    // The values one run's phases share.
    struct StageRun
    {
        int result = 0;
        QDateTime startTime;
        QString requestor;
        QString engineDebugLogDirectory;
        QString baselineUri;       // only the mounter gets it
        QString maskedBaselineUri; // every text shows this one
        std::unique_ptr<CISOMounter> mounter;
        QStringList mountPoints;
        bool mounted = false; // the joined ending follows
        QString engineFolder;
        // The mount point holding the engine folder: every copy and read of
        // the bundle stays inside it (treeRoot()).
        QString imageRoot;
        // imageRoot, or the engine folder for a bundle in a folder.
        QString treeRoot() const { return bundleTree(imageRoot, engineFolder); }
        QString stagingDirectory;
        bool newEngine = false;
        bool bundleDatabase = false;
        QStringList selfDiscoveryComponents;
        bool engineOnBundle = false;
        QString engineRoot;
        bool engineReady = false;
        std::unique_ptr<CKIVRUKAdapter> engine;
        QString bundleVersion;
        HIntentList applicableComponents; // the component analysis's list

        StageRun();
        ~StageRun();
        StageRun(const StageRun &) = delete;
        StageRun &operator=(const StageRun &) = delete;
    };

    // ---- phases; each answers false when the run ends with run.result ----
    // The queued-update short-cut: the clear, its two texts, 1.
    int queuedUpdateShortCut();
    bool stageStart(StageRun &run);     // _start.cpp
    bool mountBaseline(StageRun &run);  // _mount.cpp
    bool prepareEngine(StageRun &run);  // _prepare.cpp
    // A failure of the preparation: "StageFailed" with its ids, run.result
    // the writer's answer; always false.
    bool failPreparation(StageRun &run, const QString &message, int messageId,
                         int additionalMessageId = 112, const QStringList &args = QStringList());
    // A failed engine copy, classed by the stage timer (45 or 55).
    bool failEngineCopy(StageRun &run);
    // The component analysis and inventory run (_components.cpp): true
    // when the results step follows, false for the joined ending at once.
    bool analyseComponents(StageRun &run);
    // SystemInventory with the stage times and versions (_results.cpp).
    void writeResults(StageRun &run);
    void earlyEnding(StageRun &run);
    void joinedEnding(StageRun &run);
    void saveLogs(StageRun &run);
    // Flushes the audit records and answers `result`.
    static int finish(int result);

    // "<name> <version>" of the host: the hypervisor's query, else
    // NAME and VERSION_ID of "/etc/os-release".
    static QString osVersionText();
    static QString s_osReleasePath;

    CNYRAdapter *m_nyradapter;
    CVEKMetadataInterface *m_metadataInterface;
    bool m_offlineenvironment;
    bool m_aroqueuedmode;
    bool m_hasfaileddependencies;
    QList<HSharedPtr> m_faileddependencycomponents;
    QSharedPointer<CCommandExecutor> m_clearstagingexecutor;
    QSharedPointer<CSecurityUtility> m_securityutility;
};
