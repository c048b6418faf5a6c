// The installed vek against a controller that never answers on the host
// channel (silent, every packet refused, every connection dropped, runt
// replies, frozen, killed): a command waits on it once and then reports as
// for an unreachable controller; and a service told to stop while the
// controller is silent, slow or failing ends within seconds.
#include "e2efixture.h"
#include "testhelpers.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

struct DeadController
{
    const char *name;
    QJsonObject fault; // on every packet
    int signal;        // sent to the simulator instead (0: none)
};

// What never answers as a controller should: each kind on every packet, a
// frozen controller and one that died with its device sockets left.
const DeadController kDeadControllers[] = {
    {"silent", {{"kind", "silence"}, {"count", 1000000}}, 0},
    {"erroring", {{"kind", "error"}, {"count", 1000000}}, 0},
    {"dropping", {{"kind", "drop"}, {"count", 1000000}}, 0},
    {"runt", {{"kind", "runt"}, {"count", 1000000}}, 0},
    {"frozen", {}, SIGSTOP},
    {"killed", {}, SIGKILL},
};

class DeadControllerStatus : public e2e::AgentTest, public ::testing::WithParamInterface<DeadController>
{
protected:
    void TearDown() override
    {
        if (GetParam().signal == SIGSTOP && m_sim)
            ::kill(pid_t(m_sim->pid()), SIGCONT);
        AgentTest::TearDown();
    }
};

TEST_P(DeadControllerStatus, StatusWaitsOnceAndReportsAsForAnUnreachableController)
{
    if (!GetParam().fault.isEmpty()) {
        act(QStringLiteral("fault"), GetParam().fault);
    }
    if (GetParam().signal) {
        ASSERT_EQ(::kill(pid_t(m_sim->pid()), GetParam().signal), 0) << std::strerror(errno);
    }
    const vektest::AgentRun dead = vek({"-status"}, QProcessEnvironment(), 150000);
    if (GetParam().signal == SIGSTOP)
        ::kill(pid_t(m_sim->pid()), SIGCONT);
    ASSERT_TRUE(dead.finished) << "still running after 150 s";
    std::fprintf(stderr, "vek -status against a %s controller: %lld ms\n", GetParam().name,
                 static_cast<long long>(dead.ms));

    // The same command with no controller at all: its console and status
    // are what an unreachable controller gives.
    m_sim.reset();
    const vektest::AgentRun gone = vek({"-status"});
    ASSERT_TRUE(gone.finished);
    EXPECT_EQ(dead.status, gone.status);
    EXPECT_EQ(dead.status, 0);
    EXPECT_EQ(dead.out, gone.out);
    ASSERT_FALSE(dead.lines().isEmpty());
    EXPECT_EQ(dead.lines().first(),
              QStringLiteral("VEK service is not running. Execute '/opt/vek/bin/vekd.sh restart' and retry the command."));
    EXPECT_TRUE(dead.lines().contains(QStringLiteral("Aro Security Mode.......................: ") +
                                      QString(40, QLatin1Char(' '))))
        << dead.out.constData();
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadControllerStatus, ::testing::ValuesIn(kDeadControllers),
                         [](const ::testing::TestParamInfo<DeadController> &info) {
                             return std::string(info.param.name);
                         });

struct SlowController
{
    const char *name;
    const char *action; // the simulator's control action
    QJsonObject fault;
    int stopAfterMs; // from the pid file on
};

const SlowController kSlowControllers[] = {
    // In the first pass's first wait (the status query waits 30 s).
    {"silent", "fault", {{"kind", "silence"}, {"count", 1000000}}, 5000},
    // Every reply 4 s late: the pass crawls on from exchange to exchange.
    {"slow", "fault", {{"kind", "delay"}, {"ms", 4000}, {"count", 1000000}}, 20000},
    // Every REST request answered 500: three tries, 2 s apart, for each.
    {"failing", "rest_fault", {{"kind", "status"}, {"status", 500}, {"count", 1000000}}, 8000},
};

class StopDuringASlowController : public e2e::ServiceTest, public ::testing::WithParamInterface<SlowController>
{
};

TEST_P(StopDuringASlowController, SigtermEndsTheServiceWithinFifteenSeconds)
{
    act(QLatin1String(GetParam().action), GetParam().fault);
    m_service = std::make_unique<vektest::AgentProcess>();
    ASSERT_TRUE(m_service->start({"/svc"}));
    const QByteArray pid = QByteArray::number(m_service->pid());
    ASSERT_TRUE(vektest::waitFor([&] { return vektest::readFile(e2e::kServicePidFile) == pid; }, 10000, 50000));
    QThread::msleep(static_cast<unsigned long>(GetParam().stopAfterMs));
    ASSERT_TRUE(m_service->running()) << "the service ended before its stop";

    QElapsedTimer sinceStop;
    sinceStop.start();
    ASSERT_TRUE(m_service->signal(SIGTERM));
    const vektest::AgentRun run = m_service->wait(15000);
    std::fprintf(stderr, "vek /svc with a %s controller ended %lld ms after SIGTERM\n", GetParam().name,
                 static_cast<long long>(sinceStop.elapsed()));
    ASSERT_TRUE(run.finished) << "still running 15 s after SIGTERM";
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(QFileInfo::exists(e2e::kServicePidFile));
    EXPECT_GE(vektest::findLogRecord(serviceLog(), "Service stopped"), 0);
}

INSTANTIATE_TEST_SUITE_P(Controllers, StopDuringASlowController, ::testing::ValuesIn(kSlowControllers),
                         [](const ::testing::TestParamInfo<SlowController> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
