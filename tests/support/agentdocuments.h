#pragma once
// The agent's root and Settings documents as the controller holds them, with
// every member the agent's content checks ask for; a test gives only the
// members it is about.
#include <QJsonObject>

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

} // namespace vektest
