// Test main shared by every test binary: enter the private namespace first,
// then run GoogleTest with a Qt core application in place.
#include "casestate.h"
#include "hermetic.h"

#include <QCoreApplication>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    std::string err = vektest::enterHermeticNamespace();
    if (!err.empty()) {
        std::fprintf(stderr, "cannot enter the hermetic test namespace: %s\n", err.c_str());
        return 2;
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    vektest::installCaseStateGuard();
    return RUN_ALL_TESTS();
}
