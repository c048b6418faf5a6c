/*
 * Runs a test against a simulated controller and turns the simulator's journal into packets that a
 * test can check. SetUp starts the simulator, then the channel module, then one channel, and
 * TearDown undoes them in reverse. The request filters all build on requests(), which decodes the
 * hex of incoming records.
 */
#include "controllersim.h"

#include "channel/pask.h"
#include "security/security.h"

#include <QJsonArray>

namespace vektest {

void ControllerSimTest::SetUp()
{
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    ASSERT_EQ(PaskInitialize(nullptr), 0);
    PaskSetSecurityDisabled(); // plain channels, as the session runs them in the Production state
    holder = std::make_unique<PaskChannel>(0);
    ASSERT_NE(holder->Handle(), nullptr);
}

void ControllerSimTest::TearDown()
{
    // GoogleTest calls TearDown even when an assertion ends SetUp early, so holder may still be
    // empty here, which reset() accepts.
    holder.reset();
    PaskTerminate();
    sim.stop();
}

QList<QByteArray> ControllerSimTest::requests()
{
    QList<QByteArray> out;
    for (const QJsonObject &record : sim.packets())
        if (record.value(QStringLiteral("dir")).toString() == QLatin1String("in"))
            out << QByteArray::fromHex(record.value(QStringLiteral("hex")).toString().toLatin1());
    return out;
}

QList<QByteArray> ControllerSimTest::requestsOf(uint16_t command)
{
    QList<QByteArray> out;
    // Bytes 1C 01 00 00 from offset 4 read as command 0x011C on service 0.
    for (const QByteArray &packet : requests())
        if (packet.size() >= 8 && u16At(packet, 4) == command && (u16At(packet, 6) & 0xFF) == 0)
            out << packet;
    return out;
}

QList<QByteArray> ControllerSimTest::serviceRequests(uint8_t service)
{
    QList<QByteArray> out;
    for (const QByteArray &packet : requests())
        if (packet.size() >= 8 && (u16At(packet, 6) & 0xFF) == service)
            out << packet;
    return out;
}

void ControllerSimTest::act(const QString &action, const QJsonObject &fields)
{
    QString error;
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_TRUE(sim.act(action, fields, &error)) << action.toStdString() << ": " << error.toStdString();
}

void ControllerSimTest::fault(const QJsonObject &spec)
{
    act(QStringLiteral("fault"), spec);
}

uint16_t u16At(const QByteArray &packet, int offset)
{
    // A field past the end reads as 0, the same as a real zero, so the filters check the size
    // first.
    if (offset + 2 > packet.size())
        return 0;
    const auto *p = reinterpret_cast<const uint8_t *>(packet.constData()) + offset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t u32At(const QByteArray &packet, int offset)
{
    return static_cast<uint32_t>(u16At(packet, offset)) | (static_cast<uint32_t>(u16At(packet, offset + 2)) << 16);
}

QList<QByteArray> ofBlobOperation(const QList<QByteArray> &packets, uint8_t op)
{
    QList<QByteArray> out;
    // The command is not checked, so pass packets already filtered by requestsOf().
    for (const QByteArray &packet : packets)
        if (packet.size() > 8 && static_cast<uint8_t>(packet[8]) == op)
            out << packet;
    return out;
}

QByteArray textAt(const QByteArray &packet, int offset, int width)
{
    const QByteArray field = packet.mid(offset, width);
    // A field that fills its whole width has no NUL and is returned entire.
    const int nul = field.indexOf('\0');
    return nul < 0 ? field : field.left(nul);
}

} // namespace vektest
