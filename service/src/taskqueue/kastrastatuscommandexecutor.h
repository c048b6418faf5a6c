#pragma once
// CKastraStatusCommandExecutor: STATUS while the controller's own update task
// queue drives the updates (update-mode codes 86 to 89). It prints the
// settings section of the status report, reads the task queue and the
// component repository in one expanded request each, joins the queue's
// update items with the repository's components by file name and prints the
// inventory report of the queued components. It writes nothing anywhere and
// always answers 0: a read that fails simply contributes nothing (the
// adapter logs its own failure).
//
// Definitions by area: kastrastatuscommandexecutor.cpp (construction, the
// run, the two reads), kastrastatuscommandexecutor_report.cpp (the report).
#include <QMap>
#include <QString>
#include <QStringList>

#include "commands/commandexecutor.h"
#include "hintent/chintent.h"

class CKastraStatusCommandExecutor : public CCommandExecutor
{
public:
    // `serverSettings` ("serversettings" on the command line) is kept and
    // changes nothing: this form has no server-settings block of its own.
    CKastraStatusCommandExecutor(bool quiet, bool silent, CVEKMetadataInterface *metadata, bool offline,
                                 bool serverSettings);
    ~CKastraStatusCommandExecutor() override;

    // The settings section, both reads, the inventory report; 0.
    int execute() override;
    // Allowed in every state; execute does not ask it.
    bool isCommandAllowed() override;

    // The queue's "ApplyUpdate" items (command matched ignoring case): the
    // counts per updater ("RuntimeAgent", "Uefi", "Bmc", matched exactly;
    // one item may count under several), one summary record per file name
    // (a later item replaces an earlier one) and the file names in queue
    // order, duplicates kept. Nothing is walked while "Members@odata.count"
    // is below 1 or missing.
    void getExpandedUpdateTask();
    // The repository's components: version, criticality and whether a
    // reboot is needed ("Activates" other than "Immediately") onto the
    // summary of each queued file name; then a WARN for each queued file the
    // repository does not hold.
    void getExpandedComponentInfo();
    // The inventory report on standard output, one console line at a time;
    // controller texts shown escaped.
    void printInventoryReport();

    // Read-only views for the callers' tests.
    bool isOffline() const { return m_offline; }
    bool isServerSettings() const { return m_serverSettings; }
    int queuedUpdateCount() const { return m_queuedUpdateCount; }
    int agentCount() const { return m_agentCount; }
    int controllerCount() const { return m_controllerCount; }
    int uefiCount() const { return m_uefiCount; }
    int rebootAfterDeploy() const { return m_rebootAfterDeploy; }
    const QMap<QString, HSharedPtr> &componentMap() const { return m_componentMap; }
    const QStringList &queueOrder() const { return m_queueOrder; }

    static const char *const kMissingFromRepository;

private:
    // One expanded read into a fresh record; empty when the read failed.
    HSharedPtr readExpanded(const QString &path) const;
    static void printRow(const QString &label, const QString &value);

    CVEKMetadataInterface *m_kastraMetadata; // the base's pointer, not owned
    bool m_offline;
    bool m_serverSettings;
    int m_queuedUpdateCount = 0;
    int m_agentCount = 0;
    int m_controllerCount = 0;
    int m_uefiCount = 0;
    int m_rebootAfterDeploy = 0; // 0 or 1, never back to 0
    QMap<QString, HSharedPtr> m_componentMap;
    QStringList m_queueOrder;
};
