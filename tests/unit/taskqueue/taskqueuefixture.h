#pragma once
// The task-queue area's tests: a controller played at the adapter's raw
// exchange (documents by path, every request in order) for the record
// tables, and helpers shared by the suites that run against the simulator.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <ctime>
#include <vector>

#include "../adapter/fakecontroller.h"
#include "../commands/commandtesthelpers.h"
#include "adapter/nyradapter.h"
#include "global/cglobal.h"

namespace tqtest {

inline const QString kItemPath = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/1/");
inline const QString kRepositoryPath = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/");
inline const QString kComponentPath = QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/1/");

inline QByteArray json(const QJsonObject &doc)
{
    return QJsonDocument(doc).toJson(QJsonDocument::Compact);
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
        CGlobal::initTempDirectory();
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noWait;
        controller.attach(adapter);
    }
    void TearDown() override { CNYRAdapter::s_retrySleep = m_savedSleep; }

    CNYRAdapter adapter{QStringLiteral("/opt/vek/bin"), false, true};
    adaptertest::FakeController controller;
    void (*m_savedSleep)(int) = nullptr;
};

} // namespace tqtest
