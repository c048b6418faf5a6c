// The bundle database's self-discovery components: two statements over the
// bundle's own catalogue, then the names reconciled with the package folder.
#include "staging/stagecommandexecutor.h"

#include <QDir>

#include "global/cglobal.h"
#include "global/logger.h"
#include "hintent/dbconnection.h"
#include "hintent/dbstatement.h"

namespace {

QString firmwareCondition()
{
    static const char *const tags[] = {"QLOGIC", "EMULEX",   "BROCADE", "NIC", "INTEL_NIC", "NETXEN_NIC", "TAPE",
                                       "SEP",    "BPM",      "broadcom", "sashba", "lom",   "legacy",     "sactrl"};
    const QString column = QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING");
    QString text = QStringLiteral("(%1 like \"%firmware%\"").arg(column) + QString(3, QLatin1Char('\t'));
    bool first = true;
    for (const char *tag : tags) {
        text += (first ? QStringLiteral("AND (") : QStringLiteral("OR ")) + column
                + QStringLiteral(" like \"%:%1%\"").arg(QLatin1String(tag)) + QString(4, QLatin1Char('\t'));
        first = false;
    }
    return text + QLatin1Char(')') + QString(3, QLatin1Char('\t')) + QLatin1Char(')') + QString(2, QLatin1Char('\t'));
}

// Runs one statement and appends the non-empty texts of column 0; false when
// it could not be prepared or its first step failed.
bool collect(CDBConnection &connection, const QString &sql, QStringList &names)
{
    CDBStatement *statement = connection.prepare(sql);
    if (!statement) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to create query statement."));
        return false;
    }
    if (!statement->step()) {
        connection.finalize(&statement);
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to execute the statement: %1").arg(sql));
        return false;
    }
    do {
        bool ok = false;
        const QString name = statement->columnText(0, &ok);
        if (ok && !name.isEmpty())
            names << name;
    } while (statement->next());
    connection.finalize(&statement);
    return true;
}

} // namespace

QString CStageCommandExecutor::selfDiscoveryStatement()
{
    return QStringLiteral("select %1 where %2 AND %3 AND (%4 OR %5)")
        .arg(QStringLiteral("DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey"))
        .arg(QStringLiteral("[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG"))
        .arg(QStringLiteral("([CComponent].component_file_name_h_STRING like \"%.rpm\" OR "
                            "[CComponent].component_file_name_h_STRING like \"%.rared\")"))
        .arg(QStringLiteral("[CSWKey].sw_key_expected_path_h_STRING like \"%:sd:%\""))
        .arg(firmwareCondition());
}

int CStageCommandExecutor::readBaselineComponents(QStringList &components, const QString &databasePath,
                                                  const QString &packageDirectory)
{
    // A connection of its own on the bundle's copy: the pool keeps serving the
    // agent's own record store, and no journal is switched on the copy.
    CDBConnection connection(databasePath);
    if (!connection.open()) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Unable to connect to Database."));
        return 1;
    }
    QStringList known;
    const bool first = collect(connection, selfDiscoveryStatement(), components);
    const bool second = collect(
        connection,
        QStringLiteral("select DISTINCT component_file_name_h_STRING FROM CComponent where component_file_name_h_STRING "
                       "like \"%.rpm\" OR component_file_name_h_STRING like \"%.rared\""),
        known);
    // The connection closes with the end of this call.
    if (!first && !second)
        return 1;

    const QStringList listed =
        QDir(packageDirectory)
            .entryList({QStringLiteral("*.rpm"), QStringLiteral("*.rared")}, QDir::Files | QDir::NoDotAndDotDot,
                       QDir::Name | QDir::IgnoreCase);
    for (int i = components.size() - 1; i >= 0; --i) {
        if (!listed.contains(components.at(i)))
            components.removeAt(i);
    }
    for (const QString &name : listed) {
        if (!known.contains(name))
            components << name;
    }
    return 0;
}
