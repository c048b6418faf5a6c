#pragma once
// CStageComponents: the component side of a stage run. It brings the
// bundle's packages into the staging directory (before the engine's
// inventory, by name patterns: stageComponents; after it, the applicable
// ones one at a time: stageInstallSetComponents), removes what the inventory
// found inapplicable, and keeps the agent's own package only when it is newer
// than the running agent. The stage executor owns one per run and lends it
// its executor services: the console and log (displayMessage), the granular
// status, the metadata interface, its state writer and the live read of the
// Settings namespace.
//
// Outside names (an engine report's "filename", the controller's
// `VEKCompName`) are used as file names only when they are plain names
// (StagingLayout::isPlainFileName): any other name is a failed copy and is
// never removed.
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "global/messageids.h"
#include "hintent/chintent.h"

class CCommandExecutor;
class CKIVToolsSettingsNS;

class CStageComponents
{
public:
    // The staging budget on the stage timer (120 minutes).
    static constexpr qint64 StagingBudgetMs = 7200000;

    // The stage state writer: state, message, message id,
    // skipFailedDependencyMessage, additional message id, its arguments and
    // the engine's message id; the message id when written (and shown), else
    // the writer's own code.
    using DeployStateWriter = std::function<int(const QString &state, const QString &message, int messageId,
                                                bool skipFailedDependencyMessage, int additionalMessageId,
                                                const QStringList &additionalArgs, const QString &engineMessageId)>;
    // The live read of the agent's Settings namespace; 0 when read.
    using SettingsReader = std::function<int(CKIVToolsSettingsNS &settings)>;

    // `executor` outlives this object.
    CStageComponents(CCommandExecutor &executor, DeployStateWriter writer, SettingsReader readSettings);

    // The bundle tree every copy takes from (the image's mount point): a
    // link, a folder handed in included, is followed only to a regular file
    // or folder inside it. Unset, each copy's source folder is its tree.
    void setTreeRoot(const QString &treeRoot) { m_treeRoot = treeRoot; }

    // ---- component staging (stagecomponents_copy.cpp) ----
    // The packages selected by the install set (DirectDeploy), the
    // self-discovery list or "*.rpm" (and the fixed package list with the
    // older engine), with the bundle XML, their signature files (DirectDeploy
    // with the new engine) and every "*_conf" folder. 34 when staged; 34 with
    // `activatedByCopy` set after writing Activated when nothing matched;
    // otherwise the writer's result for the StageFailed it wrote (38, 45, 55).
    int stageComponents(const QString &engineFolder, const QString &stagingDirectory,
                        HIntentList &applicableComponents, const QStringList &selfDiscoveryComponents,
                        bool directDeploy, bool newEngine, bool &activatedByCopy);
    // The signature files "<name>*.compsig" of the ".rpm" packages named;
    // true when copied or when there are none.
    bool copyCompsigFiles(const QString &sourceFolder, const QString &destinationFolder,
                          const QStringList &componentFileNames);
    // Room for twice the named packages at the destination (true when the
    // free space cannot be read); false with `requiredBytes` set otherwise.
    bool checkComponentDiskSpace(const QString &sourceFolder, const QStringList &componentFileNames,
                                 const QString &destinationFolder, quint64 &requiredBytes);

    // ---- the install-set copy (stagecomponents_copy.cpp) ----
    // Copies the applicable components one by one (never over a file),
    // announces each, publishes the staged names, pauses 10 s and copies the
    // bundle XML. 0, 1 for too little room (nothing copied), 45 for a failed
    // copy.
    int stageInstallSetComponents(HIntentList &applicableComponents, const QString &stagingDirectory,
                                  const QString &sourceDirectory, const QString &vekComponentName,
                                  bool &selfUpdate, bool &ownComponentFound);
    bool checkInstallSetDiskSpace(const QString &sourceDirectory, const HIntentList &applicableComponents,
                                  const QString &stagingDirectory);

    // ---- the inapplicable components (stagecomponents_inapplicable.cpp) ----
    // Removes every package, signature file and "_conf" folder of the
    // staging directory that no applicable component's name begins; 1 when a
    // removal failed, else 0.
    int deleteInapplicableComponents(const QString &stagingDirectory, const HIntentList &applicableComponents);

    // ---- the agent's own package (stagecomponents_ownpackage.cpp) ----
    // `fileName` becomes lower case; `isOwnPackage` is only ever set. True
    // when the package is newer than the running agent.
    bool isVekComponent(const QString &directory, QString &fileName, bool &isOwnPackage);
    // The first own package of the list ends the search: its name (as
    // listed) in `name`, the answer of isVekComponent returned.
    bool findVekComponentInList(const HIntentList &components, const QString &directory, QString &name);
    // True when the own package stays; otherwise the self-update flag and
    // IsSelfUpdate cleared, its file removed and its record taken out.
    bool keepHighestVekComponent(bool &selfUpdate, QString &vekComponentName, HIntentList &applicableComponents,
                                 const QString &stagingDirectory, bool &ownComponentFound);

    // The maker's self-extracting packages that the older engine's full copy
    // adds to "*.rpm". Their numbers are the maker's to give, so the list is
    // empty: the selection holds its place for them.
    static const QStringList FixedPackageList;

    // The free-space query (CGlobal::getFreeDiskSpace); tests put their own.
    using FreeSpaceQuery = bool (*)(const QString &path, quint64 &freeBytes);
    static FreeSpaceQuery s_freeSpaceQuery;
    // The pause after the install-set copy (10 s, through CGlobal::sleepMs).
    static int s_installSetPauseMs;

private:
    // The stage timer's milliseconds.
    static qint64 stageElapsed();

    CCommandExecutor &m_executor;
    DeployStateWriter m_writeState;
    SettingsReader m_readSettings;
    QString m_treeRoot;
};
