#pragma once
// The controller simulator as a generation-5 controller in Production for the
// adapter's road tests: the test PKI for the key agreement, and the channels
// opened plain afterwards as the Production log-in does.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QString>

#include <memory>

#include "arosimprocess.h"
#include "channel/pask.h"
#include "security/security.h"

namespace adaptertest {

inline void startProductionRoad(std::unique_ptr<vektest::ArosimProcess> &sim)
{
    vektest::ArosimProcess::Options options;
    options.status = QJsonObject{{"generation", 5}, {"security", 3}};
    options.pkiDir = vektest::testPkiDir();
    sim = std::make_unique<vektest::ArosimProcess>(options);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
    PaskInitialize(nullptr);
    PaskSetSecurityDisabled();
}

inline void stopProductionRoad(std::unique_ptr<vektest::ArosimProcess> &sim)
{
    PaskClearSecurityDisabled();
    PaskTerminate();
    sim.reset();
}

} // namespace adaptertest
