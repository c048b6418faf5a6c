#include "tlstesthelpers.h"

#include "testhelpers.h"

#include <QFile>
#include <QJsonArray>
#include <QStringList>

namespace vektest {

namespace {
const char kCaPath[] = "/etc/aro-ca.pem";
}

ScopedControllerCa::ScopedControllerCa(const QString &pkiFile)
{
    writeFile(QString::fromLatin1(kCaPath), readFile(testPkiFile(pkiFile)));
}

ScopedControllerCa::~ScopedControllerCa()
{
    QFile::remove(QString::fromLatin1(kCaPath));
}

QStringList requestHeaderValues(const QJsonObject &request, const QString &name)
{
    QStringList values;
    for (const QJsonValue &h : request.value(QStringLiteral("headers")).toArray()) {
        const QJsonArray pair = h.toArray();
        if (pair.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            values << pair.at(1).toString();
    }
    return values;
}

} // namespace vektest
