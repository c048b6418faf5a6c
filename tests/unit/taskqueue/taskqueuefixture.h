#pragma once
// The task-queue area's tests: a controller played at the adapter's raw
// exchange (documents by path, every request in order) for the record
// tables, and helpers shared by the suites that run against the simulator.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <ctime>
#include <vector>

#include "../adapter/fakecontroller.h"
#include "../commands/commandtesthelpers.h"
#include "testhelpers.h"
#include "adapter/nyradapter.h"
#include "global/cglobal.h"
#include "global/constants.h"
#include "namespaces/nyrinterface.h"
#include "namespaces/vekmetadatainterface.h"

namespace tqtest {

inline const QString kItemPath = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/1/");
inline const QString kRepositoryPath = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");
inline const QString kComponentPath = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/1/");

inline QByteArray json(const QJsonObject &doc)
{
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
}

// A golden text of this folder's golden/, written by hand.
inline std::string golden(const char *name)
{
    return vektest::readFile(QStringLiteral(VEK_SOURCE_DIR "/tests/unit/taskqueue/golden/%1.txt")
                                 .arg(QLatin1String(name)))
        .toStdString();
}

inline void noWait(int)
{
}

// The sleeps CGlobal::sleepMs was asked for, in milliseconds; nothing sleeps.
// Installed for the fixture's lifetime.
class RecordedSleeps
{
public:
    RecordedSleeps()
    {
        asked().clear();
        CGlobal::setSleepFunction(&record);
    }
    ~RecordedSleeps() { CGlobal::setSleepFunction(nullptr); }
    const std::vector<long> &milliseconds() const { return asked(); }

private:
    static std::vector<long> &asked()
    {
        static std::vector<long> list;
        return list;
    }
    static int record(const struct timespec *request, struct timespec *)
    {
        asked().push_back(long(request->tv_sec) * 1000 + request->tv_nsec / 1000000);
        return 0;
    }
};

// An adapter over the played controller, without waits between its tries.
class PlayedController : public ::testing::Test
{
protected:
    void SetUp() override
    {
        commandtest::startLog();
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        controller.attach(adapter);
    }
    void TearDown() override { CNYRAdapter::s_retrySleep = m_savedSleep; }

    // Before the adapter: it places its lock file in the temporary directory.
    struct TemporaryDirectory
    {
        TemporaryDirectory()
        {
            QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
            CGlobal::initTempDirectory();
        }
    } m_temporaryDirectory;
    CNYRAdapter adapter{QStringLiteral("/opt/vek/bin"), false, true};
    adaptertest::FakeController controller;
    void (*m_savedSleep)(int) = nullptr;
};

// A controller interface that keeps the update-mode code a case gives it, as
// its last decision would have.
class KeptMode : public CNYRInterface
{
public:
    KeptMode(CNYRAdapter *adapter, int code) : CNYRInterface(adapter, false, false) { keepUpdateMode(code); }
};

// The expanded queue and repository documents of the cloud-managed status.
inline QByteArray collection(const QJsonArray &members, int count)
{
    QJsonObject doc{{"Members", members}};
    if (count >= 0)
        doc.insert(QStringLiteral("Members@odata.count"), count);
    return json(doc);
}

// The played controller behind a metadata interface in a cloud-managed mode.
class PlayedCloudManaged : public PlayedController
{
protected:
    void placeQueue(const QJsonArray &items, int count = -2)
    {
        controller.set(UPDATE_TASK_QUEUE_EXPANDED_PATH, collection(items, count == -2 ? items.size() : count));
    }
    void placeRepository(const QJsonArray &components, int count = -2)
    {
        controller.set(COMPONENT_REPOSITORY_EXPANDED_PATH,
                       collection(components, count == -2 ? components.size() : count));
    }

    KeptMode nyr{&adapter, 86};
    CVEKMetadataInterface metadata{&nyr, nullptr, false};
};

} // namespace tqtest
