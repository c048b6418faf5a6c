#pragma once
// CExportConfigCommandExecutor: writes the agent's configuration into a
// configuration file (EXPORTCONFIG, and the backups the set, import, deploy
// and start-up roads take). The file holds two-line entries, "[<KEY>]" and
// the value, in a fixed order (README.md of this folder gives the format).
// The user-facing entries are echoed on the console.
//
// With `exportEverything`, or while the agent updates itself and this is not
// a backup, the file starts with the agent's own request and self-update
// state (the internal block) and the system inventory is written into the
// staging directory for the restore to read back.
#include "commands/commandexecutor.h"

class CExportConfigCommandExecutor : public CCommandExecutor
{
public:
    // Only the first record is read: "FILENAME" with the path to write.
    CExportConfigCommandExecutor(bool automode, bool silent, bool isBackup, CVEKMetadataInterface *metadata,
                                 const HIntentList &parameters, bool exportEverything);
    ~CExportConfigCommandExecutor() override;

    // 0 when the file was written whole; 1 when it was not written (the old
    // file of that name then stays as it was) or was written without the
    // entries whose values hold a line break.
    int execute() override;
    // The export reads settings only: allowed in every state and mode.
    bool isCommandAllowed() override;

    // The option lists of FORCE and OPTIONALCOMPONENTS: the names switched
    // on, comma-joined in a fixed order; "None" when none is; empty (and
    // logged) when the record cannot be read.
    QString getInstallationOptions() const;
    QString getOptionalComponents() const;
    // Entries ACTION, REBOOTMESSAGE and REBOOTDELAY with their console lines,
    // or nothing when RebootOptions cannot be read. Answers the keys left out
    // for a line break in their values.
    QStringList appendRebootOptions(QString &fileText, QString &consoleText) const;
    // VektoolsConfiguration_<dd-MM-yyyy>_<hh-mm-ss>.dat in the program's
    // folder.
    static QString getDefaultFileName();
    // ExportedSystemInventoryData.json in the staging directory: 0 or 1.
    int exportSystemInventory() const;

    // One console line: the label filled with "." and the value with blanks,
    // each to 50 characters (never cut).
    static QString consoleLine(const QString &label, const QString &value);

    bool isBackup() const { return m_isBackup; }
    bool exportsEverything() const { return m_exportEverything; }
    QString fileName() const;

private:
    // The internal block (entries of the agent's own state); answers the
    // keys left out for a line break.
    QStringList appendInternalBlock(QString &fileText, bool selfUpdate) const;
    // Appends the entry (and its console line when `label` is given) unless
    // the value would be refused when the file is imported again. Answers
    // the key when the entry was left out for a line break in its value,
    // else an empty text.
    QString appendEntry(QString &fileText, QString *consoleText, const char *key, const QString &value,
                        const char *label = nullptr) const;
    bool m_isBackup;
    HIntentList m_parameters;
    bool m_exportEverything;
};
