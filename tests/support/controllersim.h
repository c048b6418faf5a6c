#pragma once
// A test case against the controller simulator: the simulator started in the
// test's namespace, the channel module initialised over it and one channel
// holder; the journal read back as request packets and decoded events.
#include "arosimprocess.h"
#include "commands/paskchannel.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include <gtest/gtest.h>

#include <memory>

namespace vektest {

class ControllerSimTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The request packets the simulator received (in order), optionally only
    // those of one command on service 0, or of one service id.
    QList<QByteArray> requests();
    QList<QByteArray> requestsOf(uint16_t command);
    QList<QByteArray> serviceRequests(uint8_t service);
    // Decoded events the simulator journaled ("blob", "listing", "healthlog", ...).
    QList<QJsonObject> events(const QString &event) { return sim.journal(event); }
    // A control action that must succeed.
    void act(const QString &action, const QJsonObject &fields = QJsonObject());
    // A fault on the next `count` packets of a command, skipping `after` of them first.
    void fault(const QJsonObject &spec);

    ArosimProcess sim;
    std::unique_ptr<PaskChannel> holder;
};

// Little-endian fields of a packet in a QByteArray.
uint16_t u16At(const QByteArray &packet, int offset);
uint32_t u32At(const QByteArray &packet, int offset);
// The BLOB command packets (0x011C) of one operation (the byte at 8).
QList<QByteArray> ofBlobOperation(const QList<QByteArray> &packets, uint8_t op);
// A NUL-terminated text field.
QByteArray textAt(const QByteArray &packet, int offset, int width);

} // namespace vektest
