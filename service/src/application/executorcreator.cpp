/*
 * Builds command executors from request records, through a creator function that can be replaced
 * at run time. The two static builders fill a CExecutorRequest, and createExecutorFor hands it to
 * the installed creator or, when there is none, to createExecutorWithFactory, which chooses the
 * construction by the request's kind. The metadata, adapter and interface pointers are stored as
 * given, so they must stay valid until the request has been used. The installed creator is shared
 * by the whole process and has no lock here.
 */
#include "application/executorcreator.h"

#include "commands/commandexecutor.h"
#include "commands/commandexecutorfactory.h"

namespace {

ExecutorCreator g_creator;

// Copies of the records: what the caller hands in stays its own.
HIntentList copiesOf(const HIntentList &records)
{
    HIntentList out;
    // A null entry stays null, so the copy keeps the count and positions of the original.
    for (const HSharedPtr &record : records)
        out << (record ? HSharedPtr(record->clone()) : HSharedPtr());
    return out;
}

} // namespace

CExecutorRequest CExecutorRequest::command(CVEKMetadataInterface *metadata, CNYRAdapter *adapter,
                                           CNYRInterface *nyrInterface, bool quiet, bool offline, bool third,
                                           bool queuedUpdate, int commandId, const HIntentList &parameters,
                                           bool fromInstaller)
{
    CExecutorRequest request;
    request.kind = FactoryCommand;
    request.metadata = metadata;
    request.adapter = adapter;
    request.nyrInterface = nyrInterface;
    request.quiet = quiet;
    request.offline = offline;
    request.third = third;
    request.queuedUpdate = queuedUpdate;
    request.commandId = commandId;
    request.parameters = copiesOf(parameters);
    request.fromInstaller = fromInstaller;
    return request;
}

CExecutorRequest CExecutorRequest::configBackup(bool quiet, const QString &fileName, CVEKMetadataInterface *metadata)
{
    CExecutorRequest request;
    request.kind = ConfigBackup;
    request.metadata = metadata;
    request.quiet = quiet;
    request.fileName = fileName;
    return request;
}

bool createExecutorWithFactory(const CExecutorRequest &request, QSharedPointer<CCommandExecutor> &executor)
{
    if (request.kind == CExecutorRequest::ConfigBackup) {
        // The self-update backup: the restore after the update needs the
        // agent's own state and the inventory, so everything is exported.
        const QSharedPointer<CCommandExecutor> built = CCommandExecutorFactory::buildConfigBackupExecutor(
            request.quiet, true, request.fileName, request.metadata, true);
        // On failure `executor` keeps what the caller had in it.
        if (!built)
            return false;
        executor = built;
        return true;
    }
    CCommandExecutorFactory factory(request.metadata, request.adapter, request.nyrInterface, request.quiet,
                                    request.offline, request.third, request.queuedUpdate);
    // The request is const, so the factory works on a list of its own; the records in it are still
    // those the request holds.
    HIntentList parameters = request.parameters;
    return factory.createExecutor(request.commandId, parameters, executor, request.fromInstaller);
}

bool createExecutorFor(const CExecutorRequest &request, QSharedPointer<CCommandExecutor> &executor)
{
    // An installed creator receives both kinds, backups included, and its answer is final: false
    // does not fall back to the factory.
    if (g_creator)
        return g_creator(request, executor);
    return createExecutorWithFactory(request, executor);
}

void setExecutorCreator(const ExecutorCreator &creator)
{
    // Setting an empty creator brings the factory back.
    g_creator = creator;
}
