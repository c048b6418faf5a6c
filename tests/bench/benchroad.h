#pragma once
// What the benchmarks over the whole agent stack set up alike: the agent's
// folders, logger and data files in the private namespace, the controller
// simulator in state 3 (plain channel) seeded through its control, the
// agent's namespaces registered with documents that pass the content checks,
// and the median of timed rounds.
#include "adapter/nyradapter.h"
#include "arosimprocess.h"
#include "channel/pask.h"
#include "datafiles.h"
#include "installedagent.h"
#include "global/cglobal.h"
#include "namespacedocs.h"
#include "records/namespacerecords.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"
#include "records/jsoninterface.h"
#include "testhelpers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <cstdio>
#include <fcntl.h>
#include <numeric>
#include <sys/inotify.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <vector>

namespace benchroad {

// The median milliseconds of `rounds` runs of `round`, each after an untimed
// `prepare` when one is given; -1 when either fails.
inline double medianOf(int rounds, const std::function<bool()> &prepare, const std::function<bool()> &round)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        if (prepare && !prepare())
            return -1;
        QElapsedTimer t;
        t.start();
        if (!round())
            return -1;
        times.push_back(vektest::elapsedMs(t));
    }
    return vektest::median(times);
}

inline double medianOf(int rounds, const std::function<bool()> &round)
{
    return medianOf(rounds, std::function<bool()>(), round);
}

// The record files a piece of work read and replaced, each with how often,
// as the kernel saw them in the record folder (inotify: each open of a
// record file is a read, each rename onto one a write).
struct RecordTraffic
{
    QMap<QString, int> reads;
    QMap<QString, int> writes;
    int readCount() const { return std::accumulate(reads.begin(), reads.end(), 0); }
    int writeCount() const { return std::accumulate(writes.begin(), writes.end(), 0); }
};

inline const QString kRecordFolder = QStringLiteral("/opt/vek/vital");

// The agent's namespace on the controller.
inline const QString kRootPath = QStringLiteral("/redfish/v1/systems/1/kivvek/");
inline const QString kSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivvek/settings/");
inline const QString kInventoryPath = QStringLiteral("/redfish/v1/systems/1/kivvek/systeminventory/");

inline bool watchRecordTraffic(const std::function<bool()> &work, RecordTraffic &traffic)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The closes are watched too: the kernel folds an event into the one
    // before it when both are alike, so opens alone would be undercounted.
    const uint32_t mask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MOVED_TO;
    if (fd < 0 || ::inotify_add_watch(fd, QFile::encodeName(kRecordFolder).constData(), mask) < 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const bool done = work();
    alignas(struct inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            if (name.endsWith(QLatin1String(".json")) && (event->mask & (IN_OPEN | IN_MOVED_TO)))
                ++(event->mask & IN_MOVED_TO ? traffic.writes : traffic.reads)[name];
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
    ::close(fd);
    return done;
}

// The same reads and writes done plainly: each read opens the file, reads it
// whole and parses it with Qt's JSON; each write puts the file's bytes into
// a temporary beside it, flushes it, renames it over the file and flushes
// the folder. The milliseconds, or -1 when one failed.
inline double recordTrafficMs(const RecordTraffic &traffic)
{
    QMap<QString, QByteArray> written;
    for (auto it = traffic.writes.begin(); it != traffic.writes.end(); ++it)
        written.insert(it.key(), vektest::readFile(kRecordFolder + QLatin1Char('/') + it.key()));
    QElapsedTimer t;
    t.start();
    volatile int sink = 0;
    for (auto it = traffic.reads.begin(); it != traffic.reads.end(); ++it) {
        for (int i = 0; i < it.value(); ++i) {
            QFile f(kRecordFolder + QLatin1Char('/') + it.key());
            if (!f.open(QIODevice::ReadOnly))
                return -1;
            sink = sink + QJsonDocument::fromJson(f.readAll()).object().size();
        }
    }
    const QByteArray folder = QFile::encodeName(kRecordFolder);
    for (auto it = traffic.writes.begin(); it != traffic.writes.end(); ++it) {
        const QByteArray path = QFile::encodeName(kRecordFolder + QLatin1Char('/') + it.key());
        const QByteArray temp = path + ".bench";
        for (int i = 0; i < it.value(); ++i) {
            const QByteArray &bytes = written[it.key()];
            const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0)
                return -1;
            const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
            ::close(fd);
            const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool renamed = written && ::rename(temp.constData(), path.constData()) == 0 && dir >= 0 && ::fsync(dir) == 0;
            if (dir >= 0)
                ::close(dir);
            if (!renamed)
                return -1;
        }
    }
    return vektest::elapsedMs(t);
}

// Inside the private namespace: the temporary folder, the logger and the
// data files the agent reads.
inline bool prepareAgent()
{
    if (!vektest::enterBenchNamespace())
        return false;
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    CGlobal::initTempDirectory();
    return vektest::installDataFiles();
}

// The agent's service objects over the simulator's host channel, with the
// local records initialised (the benchmarks in process).
struct AgentStack
{
    CNYRAdapter adapter{QStringLiteral("/opt/vek/bin"), false, true};
    CNYRInterface nyr{&adapter, false, false};
    CJsonInterface store{&adapter};
    CVEKMetadataInterface metadata{&nyr, &store, false};
    AgentStack()
    {
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            store.ensureRecordInitialised(QLatin1String(name));
    }
};

// For the benchmarks of the installed vek: the build installed into the
// private /opt/vek, with its service script when asked (false, with the
// reason on stderr, when it could not be),
// and the controller they run against: state 3 (plain channel), journal off
// (writing it would cost more than the work measured).
inline bool installAgent(bool withServiceScript = false)
{
    const QString error = vektest::installAgent(withServiceScript);
    if (error.isEmpty())
        return true;
    std::fprintf(stderr, "install: %s\n", qPrintable(error));
    return false;
}

inline vektest::ArosimProcess::Options installedAgentController()
{
    vektest::ArosimProcess::Options options = vektest::agentControllerOptions(3);
    options.journal = false;
    return options;
}

// `count` task-queue items, all pending.
inline QJsonArray pendingQueue(int count)
{
    QJsonArray queue;
    for (int i = 0; i < count; ++i)
        queue.append(QJsonObject{{"Name", QStringLiteral("task %1").arg(i)}, {"State", "Pending"}});
    return queue;
}

// The simulator of `sim`'s options started and its namespaces seeded with
// `seed` (the fields of its "namespaces_seed" control).
inline bool startSeeded(vektest::ArosimProcess &sim, const QJsonObject &seed)
{
    if (!vektest::startBenchSimulator(sim))
        return false;
    QString error;
    if (!sim.act(QStringLiteral("namespaces_seed"), seed, &error)) {
        std::fprintf(stderr, "seed: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

// The provider and the agent's four namespaces written as registration
// leaves them.
inline bool registerAgentNamespaces(CNYRAdapter &adapter)
{
    QString etag;
    CKIVToolsNS root;
    vektest::fillValidRoot(root);
    CKIVToolsSettingsNS settings;
    vektest::fillValidSettings(settings);
    CTaskSettingsNS tasks;
    CKIVToolsSystemInventoryNS inventory;
    inventory.setString(QStringLiteral("NodeStatus"), QStringLiteral("Ready"));
    if (adapter.postProvider(etag) != 0 || adapter.putRootDefaults(root, etag) != 0 ||
        adapter.putSettings(settings, etag) != 0 || adapter.putTaskSettingsDefaults(tasks) != 0 ||
        adapter.putSystemInventory(inventory, etag) != 0) {
        std::fprintf(stderr, "set-up writes failed\n");
        return false;
    }
    return true;
}

// The simulator in state 3 with the product's settings and five pending
// queue items, and an adapter that has registered the agent's namespaces
// there; the adapter goes before the channel module and the simulator.
class AgentRoad
{
public:
    bool start()
    {
        if (!startSeeded(m_sim, {{"server_settings", true}, {"task_queue", pendingQueue(5)}}))
            return false;
        PaskInitialize(nullptr);
        m_paskStarted = true;
        m_adapter = std::make_unique<CNYRAdapter>(QString(), false, true);
        return registerAgentNamespaces(*m_adapter);
    }
    ~AgentRoad()
    {
        m_adapter.reset();
        if (m_paskStarted)
            PaskTerminate();
        m_sim.stop();
    }
    CNYRAdapter &adapter() { return *m_adapter; }

private:
    vektest::ArosimProcess m_sim{vektest::benchSimulatorOptions(3)};
    std::unique_ptr<CNYRAdapter> m_adapter;
    bool m_paskStarted = false;
};

} // namespace benchroad
