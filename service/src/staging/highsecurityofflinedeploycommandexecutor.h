#pragma once
// CHighSecurityOfflineDeployCommandExecutor: the deploy of the offline
// environment ("vek -deploy offlinehighsecurity" with the offline flag). It
// finds the install set "installset.json" on the mounted USB or floppy media,
// copies the components it lists from the package folder under "/mnt/boot"
// into "/var/tmp/vek/stagingdirectory", and takes the steps in order: each
// step is one audit line naming the component and its parameters, then the
// step's wait. Nothing is installed and no state is written; the result is
// 1 on every path.
#include <QList>
#include <QString>
#include <QStringList>

#include "commands/commandexecutor.h"

// One accepted step of the install set, in file order.
struct OfflineComponentEntry
{
    QString filename;            // the package's file name, also its copy filter
    QString executionParameters; // single-blank separated, may be empty
    qint32 waitSeconds = 0;      // after the step; 0 for none
};

class CHighSecurityOfflineDeployCommandExecutor : public CCommandExecutor
{
public:
    static const char InstallSetName[];         // "installset.json"
    static const char PackageRoot[];            // "/mnt/boot"
    static const char StagingParent[];          // "/var/tmp/vek"
    static const char StagingDirectory[];       // "/var/tmp/vek/stagingdirectory"
    static constexpr int CopyTimeoutMs = 7200000;
    static constexpr int MsPerSecond = 1000;

    CHighSecurityOfflineDeployCommandExecutor(bool automode, bool silent, CVEKMetadataInterface *metadata,
                                              bool offlineMode);
    ~CHighSecurityOfflineDeployCommandExecutor() override;

    // 1 on every path; the log tells what happened.
    int execute() override;
    // Open only in the offline environment.
    bool isCommandAllowed() override;

    // The accepted steps of the install set at `path`, appended in file
    // order; an unreadable file, one that is not JSON or holds no
    // "Sequence" of step objects adds nothing.
    void parseInstallSet(const QString &path, QList<OfflineComponentEntry> &entries);
    // One step: its audit line. `stagingDirectory` is where the component lies.
    void deployOfflineComponent(const QString &stagingDirectory, const QString &filename,
                                const QStringList &parameters);

private:
    bool offlineMode;
};
