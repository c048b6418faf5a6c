// The service run over the simulated controller: stop signals cut the wait
// short and end the loop in order, the pid file comes and goes, an
// exception in the loop ends it with the pid file removed and "Stopped"
// published, and a pid file that cannot be written ends with status 1.
#include "appfixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>

#include <csignal>
#include <stdexcept>

#include "application/vekmain.h"
#include "support/libclock.h"

namespace {

using apptest::AppTest;

const QString kPidFile = QStringLiteral("/var/run/vmware/daemon-vek-vek.pid");

class ServiceLoop : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        CKIVTOOLSApplication::resetStopRequested();
        m_processEvents = 0;
        m_cycles = 0;
    }
    void TearDown() override
    {
        CKIVTOOLSApplication::setWaitHooks({}, {});
        CKIVTOOLSApplication::resetStopRequested();
        CNYRAdapter::s_stopCheck = nullptr; // the service run connected it
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGUSR1, SIG_DFL);
        QDir(kPidFile).removeRecursively();
        QFile::remove(kPidFile);
        AppTest::TearDown();
    }
    // Each wait cycle runs `onCycle` in place of the 5 s sleep.
    void onCycle(const std::function<void()> &body)
    {
        CKIVTOOLSApplication::setWaitHooks([this](int) { ++m_processEvents; },
                                           [this, body]() {
                                               ++m_cycles;
                                               body();
                                           });
    }
    int logIndex(const QString &text) { return globaltest::logText().indexOf(text); }

    int m_processEvents = 0;
    int m_cycles = 0;
};

TEST_F(ServiceLoop, AStopSignalEndsTheLoopInOrder)
{
    for (int signalNumber : {SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(signalNumber);
        CKIVTOOLSApplication::resetStopRequested();
        // A fresh application: the polling state starts at the first pass.
        m_app.reset();
        m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, apptest::programArguments(m_argc), false, true, false);
        m_cycles = 0;
        const int from = registerAgent();
        bool pidSeen = false;
        onCycle([&]() {
            pidSeen = vektest::readFile(kPidFile) == QByteArray::number(qint64(::getpid()));
            ::raise(signalNumber);
        });
        EXPECT_EQ(startOnLinuxAsService(), 0);
        EXPECT_TRUE(pidSeen);
        EXPECT_EQ(m_cycles, 1);
        EXPECT_FALSE(QFile::exists(kPidFile));
        const int notice = logIndex(QStringLiteral("In killSignalHandler(); received kill signal"));
        const int stopped = logIndex(QStringLiteral("Service stopped"));
        ASSERT_GE(notice, 0);
        EXPECT_GT(stopped, notice);
        EXPECT_GT(globaltest::logText().indexOf(QStringLiteral("KIVTools: deleteLinuxServicePidFile"), 0,
                                                Qt::CaseInsensitive),
                  stopped);
        EXPECT_EQ(lastServiceState(from), "Stopped");
        // Automode opens a new log file; the first pass's automode wrote into it.
        EXPECT_GE(logLines(LOG_INFO, QStringLiteral("Mode of update is detected as")), 1);
        EXPECT_GE(logLines(LOG_INFO, QStringLiteral("PollingIntervalInMinutes=")), 1);
    }
}

TEST_F(ServiceLoop, AfterAStopTheClosingWriteIsOneTryWithTheLibrarysOwnBounds)
{
    registerAgent();
    int from = 0;
    onCycle([&]() {
        // Every write of the root refused from here on.
        failNext(QStringLiteral("PATCH"), metadatatest::kRootPath, 500, 100);
        from = journalSize();
        ::raise(SIGTERM);
    });
    EXPECT_EQ(startOnLinuxAsService(), 0);
    // The stop reached the adapter (one try, no read-back); the library's
    // waits are no longer cut for the closing write.
    EXPECT_TRUE(CNYRAdapter::stopRequested());
    EXPECT_FALSE(kivsrv::LibStopRequested());
    const QStringList sent = requests(from);
    EXPECT_EQ(sent.count(QStringLiteral("PATCH ") + metadatatest::kRootPath), 1) << sent.join('\n').toStdString();
    EXPECT_EQ(sent.count(QStringLiteral("GET ") + metadatatest::kRootPath), 0) << sent.join('\n').toStdString();
}

TEST_F(ServiceLoop, AStopBeforeTheLoopRunsNoPass)
{
    registerAgent();
    CKIVTOOLSApplication::killSignalHandler(SIGTERM);
    onCycle([]() {});
    EXPECT_EQ(startOnLinuxAsService(), 0);
    EXPECT_EQ(m_cycles, 0);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Running automode on service start")), 0);
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Service stopped")), 1);
}

TEST_F(ServiceLoop, AnExceptionEndsTheLoopAsAFailure)
{
    const int from = registerAgent();
    onCycle([]() { throw std::runtime_error("boom"); });
    EXPECT_EQ(startOnLinuxAsService(), 1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("Application error: boom")), 1);
    EXPECT_FALSE(QFile::exists(kPidFile));
    EXPECT_EQ(lastServiceState(from), "Stopped");
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Service stopped")), 0);
}

TEST_F(ServiceLoop, APidFileThatCannotBeWrittenEndsWithOne)
{
    registerAgent();
    ASSERT_TRUE(QDir().mkpath(kPidFile));
    onCycle([]() {});
    EXPECT_EQ(startOnLinuxAsService(), 1);
    EXPECT_EQ(logLines(LOG_ERROR, QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file")), 1);
    EXPECT_EQ(m_cycles, 0);
}

TEST_F(ServiceLoop, WaitLimitIsTheIntervalTimesSixtyMilliseconds)
{
    // Each cycle takes 2 ms of sleep here: a 60-minute interval (3600 ms)
    // needs many cycles, a stop request ends the wait after its cycle.
    int cycles = 0;
    CKIVTOOLSApplication::setWaitHooks([](int limit) { EXPECT_EQ(limit, 1000); },
                                       [&]() {
                                           ++cycles;
                                           QThread::msleep(2);
                                       });
    QElapsedTimer t;
    t.start();
    CKIVTOOLSApplication::waitWithEvents(20);
    EXPECT_GE(t.elapsed(), 20);
    EXPECT_GE(cycles, 2);
    cycles = 0;
    CKIVTOOLSApplication::killSignalHandler(SIGTERM);
    CKIVTOOLSApplication::waitWithEvents(1000000);
    EXPECT_EQ(cycles, 1);
    cycles = 0;
    CKIVTOOLSApplication::waitWithEvents(0);
    EXPECT_EQ(cycles, 1);
}

} // namespace
