// CLEARCERTIFICATE's request-state gate over the whole stack: refused while
// a staging, an installation or an activation is under way, else the
// adapter's removal decides.
#include "../application/servicecommandfixture.h"

#include "settings/deletecertificatecommandexecutor.h"

using namespace servicecommandtest;

namespace {

class ClearCertificate : public ServiceCommandTest
{
};

} // namespace

TEST_F(ClearCertificate, GateAndRemoval)
{
    const struct
    {
        QString requestStatus;
        int result;
        QString console;
    } cases[] = {
        {"Staging", 1, "Current deploy status is Staging. Aro certificates cannot be cleared in this state"},
        {"installing", 1, "Current deploy status is installing. Aro certificates cannot be cleared in this state"},
        {"ACTIVATING", 1, "Current deploy status is ACTIVATING. Aro certificates cannot be cleared in this state"},
        // No credential record: nothing to remove.
        {"Idle", 1, "Unable to remove Aro certificate details from database."},
        {"Staged", 1, "Unable to remove Aro certificate details from database."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requestStatus.toStdString());
        setRequestState(c.requestStatus);
        CDeleteCertificateCommandExecutor clear(false, false, m_metadata.get(), m_adapter.get());
        int result = -1;
        EXPECT_EQ(printed([&] { result = clear.execute(); }), QStringList{c.console});
        EXPECT_EQ(result, c.result);
    }
}
