#pragma once
// The one place where the application builds executors on its own behalf
// (recovery of an initialisation, mode reset, backup imports, the provider
// migration's backup export, and later automode and the command run): each
// caller describes what it wants in a CExecutorRequest and asks
// createExecutorFor. The default builds a CCommandExecutorFactory from the
// request and lets its exceptions through unchanged; tests put a recording
// creator in its place that keeps every request and hands out stand-in
// executors.
#include <QSharedPointer>
#include <QString>

#include <functional>

#include "hintent/chintent.h"

class CCommandExecutor;
class CNYRAdapter;
class CNYRInterface;
class CVEKMetadataInterface;

struct CExecutorRequest
{
    enum Kind {
        // createExecutor of a factory built over the pointers and flags.
        FactoryCommand,
        // The configuration backup export: quiet and fileName only.
        ConfigBackup,
    };
    Kind kind = FactoryCommand;
    CVEKMetadataInterface *metadata = nullptr;
    CNYRAdapter *adapter = nullptr;
    CNYRInterface *nyrInterface = nullptr;
    // The factory's four flags, in its order.
    bool quiet = false;  // the factory's automode flag
    bool offline = false;
    bool third = false;  // the factory's silent flag
    bool queuedUpdate = false;
    int commandId = 0;
    HIntentList parameters; // copies, never the caller's records
    bool fromInstaller = false;
    QString fileName;       // ConfigBackup: the backup's file name

    // A factory command over the three pointers.
    static CExecutorRequest command(CVEKMetadataInterface *metadata, CNYRAdapter *adapter, CNYRInterface *nyrInterface,
                                    bool quiet, bool offline, bool third, bool queuedUpdate, int commandId,
                                    const HIntentList &parameters = HIntentList(), bool fromInstaller = false);
    // The configuration backup export into `fileName`.
    static CExecutorRequest configBackup(bool quiet, const QString &fileName, CVEKMetadataInterface *metadata);
};

// Builds the request's executor into `executor`: true when one was built
// (`executor` untouched otherwise). The factory's std::runtime_error for an
// id without a branch passes through.
bool createExecutorFor(const CExecutorRequest &request, QSharedPointer<CCommandExecutor> &executor);

// The creator createExecutorFor hands its work to; an empty function
// restores the default (the factory).
using ExecutorCreator = std::function<bool(const CExecutorRequest &, QSharedPointer<CCommandExecutor> &)>;
void setExecutorCreator(const ExecutorCreator &creator);
// What the default does, for creators that pass some requests on.
bool createExecutorWithFactory(const CExecutorRequest &request, QSharedPointer<CCommandExecutor> &executor);
