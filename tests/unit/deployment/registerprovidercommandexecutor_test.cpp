// The register-provider executor against the simulator: a forced
// registration from the data files when no local record exists, the local
// records filled from the controller afterwards, a refused registration
// passed on, and nothing on the console from the executor itself.
#include <gtest/gtest.h>

#include "../commands/commandtesthelpers.h"
#include "../namespaces/metadatafixture.h"
#include "deployment/registerprovidercommandexecutor.h"
#include "records/recordfile.h"

#include <QFileInfo>

namespace {

using metadatatest::kProvidersPath;

class RegisterProvider : public metadatatest::MetadataTest
{
protected:
    int run(std::string &out)
    {
        CRegisterProviderCommandExecutor executor(false, false, m_metadata.get());
        EXPECT_TRUE(executor.isCommandAllowed());
        int rc = -1;
        out = commandtest::captureStdout([&] { rc = executor.execute(); });
        return rc;
    }
};

TEST_F(RegisterProvider, RegistersFromTheDataFilesAndFillsTheLocalRecords)
{
    ASSERT_FALSE(QFileInfo::exists(CRecordFile::path(QStringLiteral("CVEKData"))));
    const int from = journalSize();
    std::string out;

    EXPECT_EQ(run(out), 0);

    EXPECT_TRUE(out.empty()) << out;
    EXPECT_EQ(logLines(LOG_INFO, QStringLiteral("Performing provider registration")), 1);
    EXPECT_EQ(count(QStringLiteral("POST ") + kProvidersPath, from), 1) << requests(from).join('\n').toStdString();
    EXPECT_TRUE(QFileInfo::exists(CRecordFile::path(QStringLiteral("CVEKData"))));
    EXPECT_TRUE(QFileInfo::exists(CRecordFile::path(QStringLiteral("CVEKSettingsData"))));
}

TEST_F(RegisterProvider, ARefusedRegistrationIsItsResult)
{
    registerAgent();
    failNext(QStringLiteral("POST"), kProvidersPath, 500, 3);
    std::string out;
    // (What the console shows then is the adapter's own advice.)
    EXPECT_NE(run(out), 0);
}

} // namespace
