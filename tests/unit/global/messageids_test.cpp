// Message-id names and full ids.
#include "global/cglobal.h"
#include "global/messageids.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// The registry's keys: every name is binding letter for letter.
const std::map<int, const char *> kRegistry = {
    {7, "ComponentFailedToDeploy"},
    {8, "KIVRUKUnSupportedOSError"},
    {17, "StateChangedInServerSettings"},
    {34, "Success"},
    {35, "ClearStagingFailed"},
    {36, "InvalidBaselineUri"},
    {37, "InvalidBaselineUriDetail"},
    {38, "InsufficientDiskSpace"},
    {39, "InsufficientDiskSpaceDetail"},
    {40, "VirtualMediaMountingFailed"},
    {41, "VirtualMediaBusy"},
    {43, "BaselineUriIsNotAnZAB"},
    {44, "BaselineUriIsNotAnZABDetail"},
    {45, "FileCopyError"},
    {46, "KIVRUKExecutionError"},
    {47, "KIVRUKInventoryFailed"},
    {48, "KIVRUKDeploymentFailed"},
    {49, "KIVRUKVersionMismatch"},
    {50, "RukRunningInstanceFound"},
    {51, "StagingDirectoryValidationFailed"},
    {52, "StagingDirectoryValidationFailedDetail"},
    {53, "StagingDirectoryCreationFailed"},
    {54, "StagingDirectoryCreationFailedDetail"},
    {55, "StagingTimeOutOccurred"},
    {56, "RebootError"},
    {57, "RecoveryStageFailed"},
    {58, "RecoveryDeployFailed"},
    {59, "UnknownDataInKIVServerSettings"},
    {64, "ScheduleMissed"},
    {65, "UnsupportedModeForSchedule"},
    {66, "InvalidScheduleTime"},
    {67, "StagedInOnDemandMode"},
    {68, "StagedInAutoMode"},
    {69, "DeployedInOnDemandMode"},
    {70, "DeployedInAutoMode"},
    {71, "RetryStageAtScheduleTime"},
    {73, "RUKSecurityVerficationFailed"},
    {74, "ActivationFailed"},
    {75, "ActivationFailedDetail"},
    {76, "ActivationFailedDueToMissingFiles"},
    {77, "RUKDebrandedVersion"},
    {78, "RUKPreviousVersion"},
    {79, "InstallFailedDueToMissingFiles"},
    {80, "CompSecurityVerficationFailed"},
    {81, "RebootDetectionFailed"},
    {82, "WaitingForUpdateManagerInstruction"},
    {83, "HigherVEKModeIsNeeded"},
    {86, "AroQueuedUpdatePending"},
    {87, "AroQueuedUpdateRebootRequired"},
    {88, "AroQueuedUpdateInProgress"},
    {89, "AroQueuedUpdateCompleted"},
    {90, "LegacyAndAroQueuedUpdatesRequested"},
    {91, "AroQueuedUpdateDisabled"},
    {101, "RUKExecutionError"},
    {102, "RUKInventoryFailed"},
    {103, "RUKDeploymentFailed"},
    {104, "StagedInOnDemandAroQueuedMode"},
    {105, "StagedInAutoAroQueuedMode"},
    {106, "DeployedInOnDemandAroQueuedMode"},
    {107, "DeployedInAutoAroQueuedMode"},
    {108, "RUKVersionMismatchInHighSecurityMode"},
    {109, "SystemNotInMaintenanceMode"},
    {111, "FailedDependencyComponent"},
    {113, "RebootCouldNotBeHonored"},
    {114, "PendingRequestAccepted"},
    {115, "VirtualMediaMountSuccesfull"},
    {116, "VirtualMediaMountRetry"},
    {117, "CopyingRequiredFiles"},
    {118, "LaunchRUKStaging"},
    {119, "LaunchRUKInstall"},
    {120, "LaunchRUKVerify"},
    {121, "StageComponent"},
    {122, "VerifyStagedFiles"},
    {123, "RebootingSystem"},
    {126, "ComponentUptoDate"}};

// Puts the static platform flag back after a case has flipped it. The flag belongs to the process,
// not to the test object, so a false left behind would change the prefix that later cases get.
class SupportedPlatform : public ::testing::Test
{
protected:
    // Runs after a failed assertion too, so the restore cannot be skipped by an early return from
    // the test body.
    void TearDown() override { CGlobal::s_supportedPlatform = true; }
};

} // namespace

TEST(MessageIds, EveryCodeOfTheRegistryHasItsName)
{
    // A std::map drops a second entry with the same key without complaint. The fixed count
    // therefore catches a code that was typed twice as well as a row that was lost.
    EXPECT_EQ(kRegistry.size(), 75u);
    // The table is the expectation and messageIdName() the subject. Unusual spellings such as
    // "VirtualMediaMountSuccesfull" have to match as they stand, and the streamed code tells which
    // row failed.
    for (const auto &entry : kRegistry)
        EXPECT_EQ(messageIdName(entry.first), QString::fromLatin1(entry.second)) << entry.first;
}

// The complement of the registry check: a code that is not a key must give empty text, not a
// neighbour's name or a placeholder.
TEST(MessageIds, CodesWithoutANameGiveEmptyText)
{
    // The sweep starts below the lowest key, 7, and ends above the highest, 126, so it covers both
    // edges and the gaps between, for example 42, 60 to 63 and 72.
    for (int code = -5; code <= 130; ++code) {
        if (kRegistry.count(code) == 0) {
            EXPECT_TRUE(messageIdName(code).isEmpty()) << code;
        }
    }
    // Most of these lie inside the sweep and are spelled out as fixed examples. The two integer
    // limits lie far outside it and must give empty text like the others.
    for (int code : {6, 9, 60, 84, 85, 110, 127, -1, INT32_MIN, INT32_MAX})
        EXPECT_TRUE(messageIdName(code).isEmpty()) << code;
}

TEST(MessageIds, NamesAreLettersOnlyAndUnique)
{
    // Gathers the returned names, not the table's, so two codes that share one name are noticed
    // here.
    std::set<QString> seen;
    for (const auto &entry : kRegistry) {
        const QString name = messageIdName(entry.first);
        // An empty name would pass this loop without a single check; the registry test is what
        // rules that out.
        for (QChar c : name)
            EXPECT_TRUE(c.isLetter()) << name.toStdString();
        // insert() reports false in its second value when the name is already in the set.
        EXPECT_TRUE(seen.insert(name).second) << name.toStdString();
    }
}

// The full id is a prefix chosen by the flag, then the name: code 121 gives
// "VEK.3.0.0.StageComponent" with the flag set and "KIVVEK.3.0.0.StageComponent" without it.
TEST_F(SupportedPlatform, FullIdFollowsThePlatformFlag)
{
    struct Case
    {
        bool supported;
        int code;
        const char *full;
    };
    // The last two rows use codes without a name. The id then ends after the prefix and its dot,
    // and the call still returns 0.
    const Case cases[] = {
        {true, 121, "VEK.3.0.0.StageComponent"},
        {false, 121, "KIVVEK.3.0.0.StageComponent"},
        {true, 34, "VEK.3.0.0.Success"},
        {false, 89, "KIVVEK.3.0.0.AroQueuedUpdateCompleted"},
        {true, 9, "VEK.3.0.0."},
        {false, -1, "KIVVEK.3.0.0."},
    };
    EXPECT_TRUE(CGlobal::s_supportedPlatform); // true until the probe runs
    for (const Case &c : cases) {
        CGlobal::s_supportedPlatform = c.supported;
        // Old text in the output shows that the call replaces it; appending would give
        // "staleVEK.3.0.0.Success".
        QString out = QStringLiteral("stale");
        EXPECT_EQ(CGlobal::fullMessageId(c.code, out), 0);
        EXPECT_EQ(out, QString::fromLatin1(c.full));
    }
}
