#pragma once
// The staging directory's entries: the names its writers and readers share,
// and the one way to build a path in it. The directory is taken as stored
// (a trailing "/" gives a doubled separator, which the file system accepts).
// Nothing keeps an index of the folder: each reader finds its files again by
// these names and patterns. The table is in service/src/staging/README.md.
#include <QChar>
#include <QString>

namespace StagingLayout {

// The engine's input files (written by the engine adapter before each run).
inline const char StageInputFile[] = "stageinputfile.txt";
inline const char DeployInputFile[] = "deployinputfile.txt";
inline const char VerifyInputFile[] = "verifyinputfile.txt";
// The engine's English message catalogue.
inline const char EngineRegistry[] = "RUKRegistryEN.json";
// The bundle database folder and its file (older engine, online).
inline const char DatabaseFolder[] = "db";
inline const char DatabaseFile[] = "BaselineDB.pdb";
// The engine executables and libraries, and the new engine's REST tools.
inline const char EngineBinaryFolder[] = "x64";
inline const char EngineRestFolder[] = "x64/rest";
// The engine files' hashes and their signatures.
inline const char EngineHashFile[] = "ruk_linux64.hash";
inline const char EngineHashSignature[] = "ruk_linux64.compsig";
inline const char EngineAggregateHashFile[] = "ruk_aggr_linux64.hash";
inline const char EngineAggregateHashSignature[] = "ruk_aggr_linux64.compsig";
// The bundle description file, and the companions of the packages.
inline const char BundleXmlPattern[] = "bp*.xml";
inline const char SignatureSuffix[] = ".compsig";
inline const char ConfigFolderSuffix[] = "_conf";
inline const char RpmSuffix[] = ".rpm";
inline const char RaredSuffix[] = ".rared";
// Written by the export-config command, read by import-config.
inline const char ExportedInventoryFile[] = "ExportedSystemInventoryData.json";
// The controller-queued update's version check output.
inline const char BuildVersionLog[] = "vekbuildversion.log";

// `<staging directory>/<entry>`.
inline QString entryPath(const QString &stagingDirectory, const QString &entry)
{
    return stagingDirectory + QLatin1Char('/') + entry;
}

// `<staging directory>/db/BaselineDB.pdb`.
inline QString databasePath(const QString &stagingDirectory)
{
    return entryPath(stagingDirectory, QStringLiteral("%1/%2").arg(QLatin1String(DatabaseFolder),
                                                                   QLatin1String(DatabaseFile)));
}

// A name that may be joined to a folder as one of its files: not empty, no
// "/", no NUL, neither "." nor "..". Names that come from outside (the
// engine's report, the controller's settings) pass here before they become
// paths the agent copies to or removes as root.
inline bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0))
           && name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace StagingLayout
