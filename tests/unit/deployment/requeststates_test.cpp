// The shared list of the deploy states: its names and their order, which the
// settings check and the state writers rely on.
#include <gtest/gtest.h>

#include <QStringList>

#include "global/constants.h"

TEST(RequestStates, TwelveNamesInTheirOrder)
{
    const QStringList expected = {"Pending",       "Staging",        "Staged",    "StageFailed",
                                  "Installing",    "InstalledPendingReboot",    "InstallFailed",
                                  "Activating",    "ActivateFailed", "Activated", "ScheduleFailed",
                                  "Scheduled"};
    EXPECT_EQ(DEPLOY_STATE_LIST, expected);
}
