#pragma once
// Members of an agent namespace changed as an earlier run would have left
// them: in the controller's copy (through the simulator's control) and in
// the agent's local record file alike. Header only: it needs the record
// file of the service library, which the support library does not link.
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "arosimprocess.h"
#include "hintent/chintent.h"
#include "installedagent.h"
#include "records/recordfile.h"

namespace vektest {

inline bool changeAgentDocument(ArosimProcess &sim, const QString &path, const QString &recordClass,
                                const QJsonObject &members, QString *error = nullptr)
{
    QJsonObject doc = sim.control({{"action", "rest_get"}, {"path", path}}).value("doc").toObject();
    QJsonObject local = agentRecordFile(recordClass);
    // Both exist once a first command has registered the agent.
    if (doc.isEmpty() || local.isEmpty()) {
        if (error)
            *error = QStringLiteral("no %1 to change").arg(doc.isEmpty() ? path : recordClass);
        return false;
    }
    for (auto it = members.begin(); it != members.end(); ++it) {
        doc.insert(it.key(), it.value());
        local.insert(it.key(), it.value());
    }
    if (!sim.act(QStringLiteral("rest_put"), {{"path", path}, {"doc", doc}}, error))
        return false;
    const HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(QJsonDocument(local).toJson()));
    if (record && CRecordFile::save(*record, recordClass))
        return true;
    if (error)
        *error = QStringLiteral("the record %1 could not be written").arg(recordClass);
    return false;
}

} // namespace vektest
