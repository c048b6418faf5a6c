#pragma once
// The agent's root and Settings documents as the controller holds them, with
// every member the agent's content checks ask for; a test gives only the
// members it is about.
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

namespace vektest {

inline QJsonObject withMembers(QJsonObject base, const QJsonObject &members)
{
    for (auto it = members.begin(); it != members.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

inline QJsonObject agentRootDocument(const QJsonObject &members = QJsonObject())
{
    return withMembers({{"PollingIntervalInMinutes", 60},
                        {"StagingDirectory", "/opt/vek/stagingdirectory"},
                        {"Mode", "autostage"},
                        {"OperationRequestor", "OS Administrator"}},
                       members);
}

inline QJsonObject agentSettingsDocument(const QJsonObject &members = QJsonObject())
{
    return withMembers({{"UriBaseline", "None"},
                        {"AdditionalBaseline", "None"},
                        {"RequestStatus", "Idle"},
                        {"OperationMode", "Online"},
                        {"RebootAllowed", false},
                        {"RebootOptions", QJsonObject{{"DelaySeconds", 60}, {"RebootMessage", "Rebooting"}, {"Action", "IfNeeded"}}}},
                       members);
}

// The system inventory a stage leaves beside its staging directory: one
// ComponentInventory record per staged package (the file names `mkbundle
// staged` lists as "components"), still to be deployed.
inline QJsonObject stagedSystemInventory(const QStringList &componentFiles,
                                         const QJsonObject &members = QJsonObject())
{
    QJsonArray components;
    for (const QString &file : componentFiles)
        components.append(QJsonObject{{"ComponentFileName", file},
                                      {"ComponentName", file},
                                      {"ComponentType", "Firmware"},
                                      {"VersionInBaseline", "2.0"},
                                      {"InstalledVersion", "1.0"},
                                      {"RebootRequired", "No"},
                                      {"DeploymentResult", "Pending"}});
    return withMembers({{"ComponentInventory", components}}, members);
}

} // namespace vektest
