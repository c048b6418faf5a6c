// The service manager's read of ServiceState against the controller
// simulator: the root namespace is loaded once into the namespace cache, and a
// namespace without the member changes nothing.
#include "servicecommandfixture.h"

using namespace servicecommandtest;

namespace {

class StatusRead : public ServiceCommandTest
{
protected:
    int rootReads(int from) { return count(QStringLiteral("GET ") + metadatatest::kRootPath, from); }
};

} // namespace

TEST_F(StatusRead, RootNamespaceIsReadOnceAndItsValueDoesNotCount)
{
    ASSERT_TRUE(globaltest::writeText(servicetest::kScript, "#!/bin/sh\n"));
    for (const bool withMember : {true, false}) {
        SCOPED_TRACE(withMember);
        QJsonObject root = controllerDoc(metadatatest::kRootPath);
        if (withMember)
            root.insert(QStringLiteral("ServiceState"), QStringLiteral("Running"));
        else
            root.remove(QStringLiteral("ServiceState"));
        ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"), {{"path", metadatatest::kRootPath}, {"doc", root}}));
        m_nyr->invalidateNamespace(QStringLiteral("KIVVEK"));
        CKIVToolsLinuxServiceManager manager(m_nyr.get());
        const int from = journalSize();
        EXPECT_EQ(manager.getServiceStatus(), 10);
        EXPECT_EQ(manager.getServiceStatus(), 10);
        EXPECT_EQ(rootReads(from), 1);
        EXPECT_TRUE(m_nyr->isNamespaceLoaded(QStringLiteral("KIVVEK")));
    }
}
