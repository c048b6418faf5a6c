// Test main shared by every test binary: enter the private namespace first,
// then run GoogleTest with a Qt core application in place.
#include "casestate.h"
#include "hermetic.h"

#include "global/cglobal.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vektest {
// A binary whose cases each build their own application object (the agent's
// own QCoreApplication) defines this to answer true; then none is made here.
bool casesBuildCoreApplication() __attribute__((weak));
// A binary whose cases start programs that other tests must not see (an agent
// service found by a process listing) defines this to answer true; then it
// runs in a PID namespace of its own.
bool casesRunInPrivatePidNamespace() __attribute__((weak));
} // namespace vektest

int main(int argc, char **argv)
{
    std::string err = vektest::enterHermeticNamespace();
    if (!err.empty()) {
        std::fprintf(stderr, "cannot enter the hermetic test namespace: %s\n", err.c_str());
        return 2;
    }
    err = vektest::privateProgramDirectory();
    if (!err.empty()) {
        std::fprintf(stderr, "cannot make the test program's directory private: %s\n", err.c_str());
        return 2;
    }
    if (vektest::casesRunInPrivatePidNamespace && vektest::casesRunInPrivatePidNamespace()) {
        err = vektest::enterPrivatePidNamespace();
        if (!err.empty()) {
            std::fprintf(stderr, "cannot enter a private PID namespace: %s\n", err.c_str());
            return 2;
        }
    }
    // Processes that other tests start in PID namespaces of their own (an
    // engine's service, an agent service) stay out of this binary's checks.
    CGlobal::setProcessChecksInOwnPidNamespaceOnly(true);
    std::unique_ptr<QCoreApplication> app;
    if (!(vektest::casesBuildCoreApplication && vektest::casesBuildCoreApplication()))
        app = std::make_unique<QCoreApplication>(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    vektest::installCaseStateGuard();
    return RUN_ALL_TESTS();
}
