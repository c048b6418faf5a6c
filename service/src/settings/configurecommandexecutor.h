#pragma once
// CConfigureCommandExecutor: CONFIGURE applies the BIOS and local-storage
// configuration tasks that a management product left in the task settings,
// in the offline environment only, in two separate runs:
//  - the staging run (`stage`) brings the product's floppy image in through
//    the controller's virtual media and copies its signature and key files
//    into the signature folder;
//  - the task run (`options` BIOS, LOCALSTORAGE) walks the tasks by their
//    Order and, for each requested one, fetches its actuator archive from the
//    controller's BLOB store, checks it against the signature folder with a
//    keyring made for that one run, runs it with python and writes the task's
//    state and result back.
//
// Definitions by area: configurecommandexecutor.cpp (construction, the gate,
// the walk of the tasks and the staging run), _tasks.cpp (one task: the
// fetch, the join, the signature check, the script and the state writes).
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include "commands/commandexecutor.h"

class CNYRAdapter;
class CNYRInterface;

class CConfigureCommandExecutor : public CCommandExecutor
{
public:
    static const char BiosArchiveName[];          // "biosActuatorZIP"
    static const char StorageArchiveName[];       // "localStorageActuatorZIP"
    static const char BiosChunkPattern[];         // "(biosActuatorZIP[0-9]*)"
    static const char StorageChunkPattern[];      // "(localStorageActuatorZIP[0-9]*)"
    static const char BiosSignatureFile[];        // "biosActuatorZIP.sig"
    static const char StorageSignatureFile[];     // "localStorageActuatorZIP.sig"
    static const char SignatureFolder[];          // "/opt/vek/signature_files/"
    static const char MediaType[];                // "Floppy"
    static const char StagingFolderName[];        // "stagingdirectory"
    // Where the task run fetches, joins and runs: the agent's own folder,
    // which no other user can change between the check and the run.
    static const char WorkFolder[];               // "/opt/vek/tmp/configure/"

    static constexpr int MountAttempts = 3;
    static constexpr int MountRetryWaitMs = 60000;
    static constexpr int EjectWaitMs = 15000;
    static constexpr int ScriptStartTimeoutMs = 30000;
    static constexpr int ScriptTimeoutMs = 4500000;
    // gpg and gpgv get a limit of their own; a hung key import must not
    // hold the run for ever.
    static constexpr int GpgTimeoutMs = 120000;

    // State codes of updateConfigureTaskState.
    enum TaskStateCode { TaskActivated = 0, TaskRunning = 1, TaskFailed = 2 };

    // None of the pointers is owned.
    CConfigureCommandExecutor(bool automode, bool silent, const HIntentList &parameters,
                              CVEKMetadataInterface *metadata, CNYRInterface *nyrInterface, CNYRAdapter *adapter,
                              bool halcyx, bool serverSettings);
    ~CConfigureCommandExecutor() override;

    // 0 success; 1 refused or failed; else the first failing task's result.
    int execute() override;
    // Only in the offline environment; sets the three option flags.
    bool isCommandAllowed() override;

    // ---- the staging run (configurecommandexecutor.cpp) ----
    int runStaging();
    // The first non-empty SourceUri of the task list; empty when none.
    QString findFloppyUri();
    // Up to three inserts of the floppy image, 60 s apart; 0 mounted.
    int mountFloppyImage();
    // The USB mount point with the signature files after an insert; empty
    // when the insert failed or none holds them.
    QString mountFloppyAndFindPath();
    int dismountFloppyImage();
    // Empties the signature folder and copies the mount point's top-level
    // regular files into it, owner-executable; true when all were copied.
    bool copySignatureFiles(const QString &mountPoint);
    // "stagingdirectory" under the current working directory.
    QString stagingDirectoryPath() const;

    // ---- the task run (configurecommandexecutor.cpp) ----
    int runTasks();

    // ---- one task (configurecommandexecutor_tasks.cpp) ----
    // 0 succeeded or not pending; 1 otherwise.
    int processConfigureTasks(int index);
    int runConfigureScript(const HSharedPtr &properties, int index);
    // The folder path followed by the key; empty for an empty key.
    QString copyFileFromBlob(const QString &key, const QString &folder);
    // 0 one file present or the chunks joined into the archive name; 1 none
    // or the join failed.
    int aggregateChunks(const QString &type, const QString &folder, const QStringList &chunks);
    // 0 when the signature folder's key files vouch for `folder`+`name`.
    int verifySignature(const QString &folder, const QString &name);
    static QString configureResultName(int exitCode, const QString &type);
    void updateConfigureTaskState(int index, const QString &messageId, int stateCode);

    // A BLOB namespace, script name or chunk key that can name nothing but
    // one entry: [A-Za-z0-9_.-]+, neither "." nor "..".
    static bool isPlainName(const QString &name);
    // The chunk keys in join order: duplicates dropped (the first kept),
    // ordered by the number after the archive name, a key without digits
    // first, equal numbers by text.
    static QStringList joinOrder(const QStringList &keys, const QString &archiveName);
    // `paths` streamed in this order into a temporary beside `target`, then
    // renamed over it; on failure `target` is as it was.
    static bool joinChunkFiles(const QStringList &paths, const QString &target);

    bool biosFlag() const { return m_bios; }
    bool localStorageFlag() const { return m_localStorage; }
    bool stageFlag() const { return m_stage; }
    const QMap<int, QPair<QString, int>> &tasksToProcess() const { return m_tasksToProcess; }
    const HIntentList &taskList() const { return m_taskList; }

private:
    // "xetasksettings" with the serversettings flag, else "tasksettings".
    QString taskNamespace() const;
    // The task list, read from the controller once per run.
    const HIntentList &readTaskList();

    CNYRInterface *m_nyrInterface;
    CNYRAdapter *m_adapter;
    bool m_halcyx;
    bool m_serverSettings;
    bool m_bios = false;
    bool m_localStorage = false;
    bool m_stage = false;
    HIntentList m_parameters;
    HIntentList m_taskList;
    bool m_taskListRead = false;
    QMap<int, QPair<QString, int>> m_tasksToProcess;
};
