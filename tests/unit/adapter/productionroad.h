#pragma once
// The controller simulator as a generation-5 controller in Production for the
// adapter's road tests: the test PKI for the key agreement, and the channels
// opened plain afterwards as the Production log-in does.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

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

// The simulator's REST journal after its first `from` entries, the session
// log-ins left out.
inline QList<QJsonObject> restRecords(vektest::ArosimProcess *sim, int from = 0)
{
    QList<QJsonObject> out;
    if (!sim)
        return out;
    for (const QJsonObject &r : sim->journal(QStringLiteral("rest")).mid(from))
        if (!r.value("path").toString().contains(QLatin1String("SessionService"), Qt::CaseInsensitive))
            out << r;
    return out;
}

// Each of those as "METHOD path".
inline QStringList restRequests(vektest::ArosimProcess *sim, int from = 0)
{
    QStringList out;
    for (const QJsonObject &r : restRecords(sim, from))
        out << r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString();
    return out;
}

} // namespace adaptertest
