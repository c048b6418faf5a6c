// libFuzzer target for the task-queue records: any controller document, read
// as a queue item with its component and as the expanded queue and
// repository of the cloud-managed status. The item record is never null and
// always has its time-out; a component record always has its execution
// parameters; the status lists exactly the items it counts, each under a
// name its map holds, and counts no updater more often than items.
#include "fuzzsupport.h"

#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "taskqueue/aroupdatetask.h"
#include "taskqueue/kastrastatuscommandexecutor.h"

#include <QDir>

#include <cstdint>
#include <memory>

using vekfuzz::check;

namespace {

int noSleep(const struct timespec *, struct timespec *)
{
    return 0;
}

void noWait(int)
{
}

// A controller in the cloud-managed mode whose every read answers the input.
struct Road
{
    Road()
    {
        // The adapter's lock file goes into the temporary directory.
        QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
        CGlobal::initTempDirectory();
        CGlobal::setSleepFunction(&noSleep);
        CNYRAdapter::s_retrySleep = noWait;
        adapter = std::make_unique<CNYRAdapter>(QStringLiteral("/opt/vek/bin"), false, true);
        adapter->setExchange([this](const QString &, const QString &, const QString &, QByteArray &out, QString &) {
            out = document;
            return 0;
        });
        nyr = std::make_unique<Mode>(adapter.get());
        metadata = std::make_unique<CVEKMetadataInterface>(nyr.get(), nullptr, false);
    }
    struct Mode : CNYRInterface
    {
        explicit Mode(CNYRAdapter *adapter) : CNYRInterface(adapter, false, false) { keepUpdateMode(86); }
    };
    QByteArray document;
    std::unique_ptr<CNYRAdapter> adapter;
    std::unique_ptr<Mode> nyr;
    std::unique_ptr<CVEKMetadataInterface> metadata;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Road road;
    road.document = QByteArray(reinterpret_cast<const char *>(data), int(size));
    CAROUpdateTask task(road.adapter.get());

    HSharedPtr item;
    const int read = task.readTaskQueueItem(QStringLiteral("/redfish/v1/updateService/updatetaskqueue/1/"), item);
    check(!item.isNull(), QStringLiteral("the item record is null"));
    bool ok = false;
    if (read == 0 || item->memberCount() > 0)
        check(item->getLongLong(QStringLiteral("executiontimeoutminutes"), &ok) >= 0 && ok,
              QStringLiteral("an item read without its time-out"));

    HSharedPtr component(new CHIntent());
    if (task.readRepositoryComponent(QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/1/"), component)
        == 0)
        check(component->hasMember(QStringLiteral("executionparameters")),
              QStringLiteral("a component read without its execution parameters"));

    CKastraStatusCommandExecutor status(true, true, road.metadata.get(), false, false);
    status.getExpandedUpdateTask();
    status.getExpandedComponentInfo();
    check(status.queueOrder().size() == status.queuedUpdateCount(), QStringLiteral("listed and counted differ"));
    for (const QString &name : status.queueOrder())
        check(status.componentMap().contains(name), QStringLiteral("a listed name without its summary"));
    for (int n : {status.agentCount(), status.uefiCount(), status.controllerCount()})
        check(n >= 0 && n <= status.queuedUpdateCount(), QStringLiteral("an updater counted beyond the items"));
    check(status.rebootAfterDeploy() == 0 || status.rebootAfterDeploy() == 1, QStringLiteral("reboot flag"));
    return 0;
}
