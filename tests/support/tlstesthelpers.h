#pragma once
// Shared by the HTTP and TLS socket tests: the test CA made a controller CA
// file for one case, and journal lookups of the simulator's HTTPS side.
#include <QJsonObject>
#include <QList>
#include <QString>

namespace vektest {

class ArosimProcess;

// Installs a file of the test PKI as "/etc/aro-ca.pem" (the private /etc of
// the test namespace) and removes it again at the end.
class ScopedControllerCa
{
public:
    explicit ScopedControllerCa(const QString &pkiFile = QStringLiteral("ca.pem"));
    ~ScopedControllerCa();
    ScopedControllerCa(const ScopedControllerCa &) = delete;
    ScopedControllerCa &operator=(const ScopedControllerCa &) = delete;
};

// The header values of one journaled request with that name, in order.
QStringList requestHeaderValues(const QJsonObject &request, const QString &name);

} // namespace vektest
