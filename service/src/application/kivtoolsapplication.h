#pragma once
// CKIVTOOLSApplication: the process's application object. main builds one,
// on its stack, for a service run and for a command run alike. It owns the
// four service objects through which everything else reaches the controller
// and the local records (the controller adapter, the metadata interface, the
// synchronisation interface and the local record interface); the factory and
// the executors get plain pointers to them and never outlive the object.
//
// Definitions by area: kivtoolsapplication.cpp (the object, service state,
// self-update test, version parse, record file load, session end, the wait),
// _startup.cpp (start-up mode check, local initialisation, provider
// migration, system details), _recovery.cpp (recovery of an initialisation,
// mode reset, backup imports, argument list), _credentials.cpp (controller
// log-in details from the command line).
//
// waitMilliseconds is class-wide and needs no application object: the
// adapter, staging and the verbs wait with it.
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <ctime>
#include <functional>

#include "adapter/nyradapter.h"
#include "hintent/chintent.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"

class CKIVTOOLSApplication : public QCoreApplication
{
    Q_OBJECT

public:
    // `argc` and `argv` live as long as main; the flags are the offline
    // (HALCYX=1), supported-platform (handed on as the Redfish flag) and
    // mini-ISO (MINISOHALCYX=1) start-up flags.
    CKIVTOOLSApplication(int &argc, char **argv, bool offline, bool redfish, bool miniIso);
    ~CKIVTOOLSApplication() override;

    // ---- the service objects and flags, for the run's other parts ----
    CNYRAdapter *controllerAdapter() { return &nyrAdapter; }
    CVEKMetadataInterface *metadata() { return &metadataInterface; }
    CNYRInterface *syncInterface() { return &nyrInterface; }
    CJsonInterface *recordInterface() { return &jsonInterface; }
    bool isOffline() const { return offlineFlag; }
    bool isRedfish() const { return redfishFlag; }
    bool isMiniIso() const { return miniIsoFlag; }
    int argumentCount() const { return argCount; }

    // ---- the object (kivtoolsapplication.cpp) ----
    // Publishes ServiceState when it differs (letter case ignored) from the
    // stored value: the write's result, 0 when nothing was written. For
    // exactly "Stopped" the stored log-in details are also marked not read,
    // so that the first polling pass after the next start reloads them.
    int setServiceState(const QString &state);
    // The service's last word, "Stopped", after its loop ended: when a stop
    // request cut the controller waits short, this one write gets the
    // library's own bounds back and is still tried once only.
    int setClosingServiceState();
    // Whether the agent is updating itself right now.
    bool isSelfUpdateInProgress();
    // True when the version ("major.minor.sub-build") is below 2.5; missing
    // or non-numeric fields count as 0.
    static bool parseVersion(const QString &version);
    // 0 when the file was read and parsed into `target`; 1 (target
    // unchanged) for a file that cannot be read or is not a JSON object.
    static int loadRecordFromJsonFile(const QString &path, CHIntent &target);
    // Ends the current controller REST session.
    void deleteAroSession();
    // Told of every session end before it happens (tests count them); an
    // empty function removes it.
    static void setSessionEndObserver(const std::function<void()> &observer);

    // Waits `milliseconds` while handling the events pending for this thread:
    // one cycle of event processing (for at most `milliseconds`) and one sleep
    // of the whole time; a sleep cut short by a signal before the time is up
    // brings a further cycle.
    static void waitMilliseconds(int milliseconds);

    // The sleep of waitMilliseconds, process-wide, with the form of nanosleep
    // (0 when the whole time was slept, -1 when cut short). Tests put a
    // recorder here that does not sleep; null restores nanosleep.
    using SleepFunction = int (*)(const struct timespec *request, struct timespec *remaining);
    static void setSleepFunction(SleepFunction function);
    static SleepFunction sleepFunction();

    // ---- start-up (kivtoolsapplication_startup.cpp) ----
    // True when a service start takes the command path instead: on demand, a
    // self-update flagged and the controller's provider already current.
    bool checkStartupMode();
    // Creates the local root, Settings and inventory records from the data
    // files beside the program when they are missing.
    void initialiseDatabases();
    // Compares the registered provider with the current one; an older one is
    // replaced and the settings restored from a configuration backup. 1 when
    // nothing was migrated, else the failed deregistration's or the import's
    // result.
    int checkProviderAndMigrate(bool quiet);
    // The "OS and Aro details" table, logged at INFO with audit type 7.
    void logSystemDetails();

    // ---- recovery and restore (kivtoolsapplication_recovery.cpp) ----
    // Runs the deploy-finish executor; its result, 1 when it cannot be built.
    int recoverInitialisation();
    // A request left at Staging, Installing or Activating by a run that was
    // cut short (killed, a host crash) is handed to the recover chain, while
    // no other agent process works on it: the on-demand lock taken whole,
    // no service holding its lock (seen from a command), and no engine
    // running from the staging directory or under KIVRUKPID. True when the
    // recovery ran. `quiet` is set for the service's passes.
    bool recoverInterruptedRequest(bool quiet, bool queuedUpdate);
    // After a recovery from Staging: the local mounts the agent recorded and
    // the request's bundle image, when it is the one inserted, taken away.
    void removeInterruptedStageImage();
    // Mode autostage through the set executor, as "mode=autostage" on the
    // command line would; the result is dropped.
    static void setModeAutostage(CVEKMetadataInterface *metadata, CNYRAdapter *adapter, CNYRInterface *nyrInterface,
                                 bool offline, bool queuedUpdate);
    // Imports a configuration backup through the import executor: its result,
    // 1 when it cannot be built.
    static int importSettingsFromBackup(bool quiet, CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                        CNYRInterface *nyrInterface, bool offline, const QString &path,
                                        bool importEverything);
    // Imports the backup a deployment left beside the program when the agent
    // is no longer registered. The file goes once it was not needed or its
    // import succeeded; a failed import keeps it for the next run. 1 when
    // nothing was imported, else the import's result.
    static int restoreInstallingBackup(bool quiet, CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                       CNYRInterface *nyrInterface, bool offline);
    // The program's arguments, in order (local 8-bit encoding).
    void buildArgumentList(QStringList &arguments) const;
    // The installing backup beside the program directory.
    static QString installingBackupPath();

    // ---- controller log-in details (kivtoolsapplication_credentials.cpp) ----
    // Takes AROUSERNAME, AROPASSWORD and AROCERTIFICATE (with a value) out of
    // `parameters` and hands them to the REST client for this run; SET also
    // tests user and password against the controller and stores them.
    // Without a user name the stored details are reloaded. False when SET's
    // credentials were refused or not stored: the command then fails.
    bool handleAROCredentials(int commandId, const HSharedPtr &commandRecord, HIntentList &parameters);

    // ==== command run, automode, polling pass and service loop ====
    // (kivtoolsapplication_commandrun.cpp, _automode.cpp, _poll.cpp,
    // _service.cpp; kept together so the other sections stay as they are)
    // One command-line run: the result main turns into the exit status.
    int executeOnDemandCommand();
    // One automode run of the service.
    void runAutoMode();
    int runAutoModeDeployment();
    // One step of the pending schedule (the scheduled-deploy chain, id 21):
    // its result, or 1 when the chain could not be built.
    int runScheduledDeploy();
    static int runQueuedUpdateExecutor(bool queuedUpdate, CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                       CNYRInterface *nyrInterface, bool offline, const QString &returnCode);
    // One pass of the service loop; its state lives in pollState().
    void pollOnce();
    struct PollState
    {
        // Milliseconds on a monotonic clock; tests hand in their own.
        std::function<qint64()> clock;
        // The interval read and the self-update test of a pass; empty means
        // PollingIntervalInMinutes and isSelfUpdateInProgress(). Tests put
        // stand-ins here that throw.
        std::function<int()> intervalRead;
        std::function<bool()> selfUpdateTest;
        qint64 lastPollElapsed = 0;
        bool waitingForSelfUpdate = false;
        qint64 selfUpdateStart = -1;
        qint64 pollStart = -1;
        qint64 sinceSelfUpdateStart() const { return selfUpdateStart < 0 ? 0 : clock() - selfUpdateStart; }
        qint64 sincePollStart() const { return pollStart < 0 ? 0 : clock() - pollStart; }
    };
    PollState &pollState() { return pollStateValue; }
    // Signal handling and waits of the service loop.
    static bool installSignalHandlers();
    static void killSignalHandler(int signalNumber);
    static bool isStopRequested();
    // The stop flag reaches the controller waits (library and adapter), so a
    // service told to stop during a slow exchange ends within seconds.
    static void connectStopToControllerWaits();
    // Tests only: the flag back to false.
    static void resetStopRequested();
    void waitForNextPoll();
    static void waitWithEvents(int limitMs);
    // Event processing for at most the given milliseconds, and the 5 s sleep
    // of one wait cycle; empty functions restore the defaults.
    static void setWaitHooks(const std::function<void(int)> &processEvents, const std::function<void()> &sleepCycle);
    // ==== end of the command run section ====

private:
    // Members in this order: construction follows it, destruction runs in
    // reverse (jsonInterface first, nyrAdapter last).
    CNYRAdapter nyrAdapter;
    CVEKMetadataInterface metadataInterface;
    CNYRInterface nyrInterface;
    CJsonInterface jsonInterface;
    bool offlineFlag;
    bool redfishFlag;
    bool miniIsoFlag;
    int argCount;
    char **argList; // not owned; lives as long as main
    PollState pollStateValue;
};
