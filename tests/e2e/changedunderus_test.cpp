// The installed vek when the controller answers every write of the agent's
// root namespace with 412 (the document changed under us): the service reads
// it again and retries as a conditional write may, and never registers a
// provider or removes one on that account.
#include "e2efixture.h"
#include "testhelpers.h"

#include <csignal>

namespace {

const QString kAgentRoot = QStringLiteral("/redfish/v1/systems/1/kivvek/");

using ChangedUnderUs = e2e::ServiceTest;

TEST_F(ChangedUnderUs, PreconditionFailedOnEveryRootWriteRegistersAndRemovesNothing)
{
    // Registered by a first command while the controller takes writes.
    const vektest::AgentRun first = vek({"-status"});
    ASSERT_EQ(first.status, 0) << first.out.constData();
    const QStringList before = restRequests();
    ASSERT_TRUE(before.contains(QStringLiteral("POST /redfish/v1/Providers/"))) << before.join('\n').toStdString();

    act(QStringLiteral("write_fault"), {{"path", kAgentRoot}, {"status", 412}, {"count", 0}});
    m_service = std::make_unique<vektest::AgentProcess>();
    ASSERT_TRUE(m_service->start({"/svc"}));
    ASSERT_TRUE(vektest::waitFor(
        [&] { return vektest::findLogRecord(serviceLog(), "PollingIntervalInMinutes=") >= 0; }, 60000, 50000))
        << "no first pass within 60 s";
    ASSERT_TRUE(m_service->signal(SIGTERM));
    const vektest::AgentRun run = m_service->wait(30000);
    EXPECT_TRUE(run.finished);

    const QStringList after = restRequests().mid(before.size());
    // A refused write (three tries) is read afresh and tried again.
    const QString patch = QStringLiteral("PATCH ") + kAgentRoot;
    const int at = after.indexOf(patch);
    ASSERT_GE(at, 0) << after.join('\n').toStdString();
    EXPECT_EQ(after.mid(at, 3), QStringList({patch, patch, patch}));
    const int repeat = after.indexOf(patch, at + 3);
    ASSERT_GT(repeat, at + 3) << after.join('\n').toStdString();
    EXPECT_TRUE(after.mid(at + 3, repeat - at - 3).contains(QStringLiteral("GET ") + kAgentRoot))
        << after.join('\n').toStdString();
    for (const QString &request : after) {
        EXPECT_FALSE(request.startsWith(QLatin1String("POST /redfish/v1/Providers"), Qt::CaseInsensitive)) << request.toStdString();
        EXPECT_FALSE(request.startsWith(QLatin1String("DELETE ")) && !request.contains(QLatin1String("/Sessions/")))
            << request.toStdString();
    }
    EXPECT_LT(vektest::findLogRecord(serviceLog(), "VEK is not registered in ARO"), 0)
        << serviceLog().mid(qMax(0, vektest::findLogRecord(serviceLog(), "VEK is not registered in ARO") - 40), 41).join('\n').toStdString();
    // The agent's namespace document is still there.
    EXPECT_FALSE(controllerDoc(kAgentRoot).isEmpty());
}

} // namespace
