#pragma once
// The security utility on Linux: drives sha512sum, rpm and tar of the host,
// each started with an argument list, against the trust anchors built into
// the executable (trustanchors.h). Checks change the process's working
// directory while they run; see README.md for which restore it.
#include "securityutility.h"

#include <QByteArray>
#include <QRegularExpressionMatch>
#include <QString>
#include <QStringList>

#include <memory>

class CPrivateFileCopy;

class CSecurityUtilityLinux : public CSecurityUtility
{
public:
    CSecurityUtilityLinux();
    ~CSecurityUtilityLinux() override;

    int verifyComponents(const QString &stagingDirectory) override;
    int checkRpmSignature(const QString &packagePath) override;
    int verifyEngineFiles(const QString &stagingDirectory) override;
    int importKnownKeys() override;
    int checkKnownSignerKey(const QString &packagePath) override;
    int checkMakerSignedPackage(const QString &packagePath) override;

    // The import-keys command: the key files and archives of a folder
    // (securityutilitylinux_keys.cpp); restores the working directory.
    int importPublicKeys(const QString &keyDirectory) override;

    // How long the timed rpm runs may take to start and to end.
    static int s_rpmStartTimeoutMs; // 30,000
    static int s_rpmEndTimeoutMs;   // 300,000

    // ---- engine files (securityutilitylinux.cpp) ----
    int verifyAggregateHashList(const QString &stagingDirectory);
    int verifyEngineHash(const QString &stagingDirectory);
    QStringList readEngineVersions(const QStringList &buildFileNames) const;
    int verifyEngineVersions(const QStringList &versions);
    int verifyEngineVersion(const QString &version);
    static QString findHashForFile(const QString &hashList, const QString &filePath);

    // ---- components (securityutilitylinux_components.cpp) ----
    int verifyChecksumList(QStringList componentNames);
    int verifyRpmPackages();
    // The signer of the package `packageName` (the name shown), read from
    // `checkedPath`, the private copy that rpm --checksig passed.
    int checkSignerInfo(const QString &packageName, const QString &checkedPath);
    // A single downloaded package: true when the SHA-512 of the file is one
    // of the hashes of the built-in list of components without signature
    // (never a file of that name elsewhere). Reads the file once, in blocks.
    static bool isTrustedPackage(const QString &packagePath);

    // ---- keys (securityutilitylinux_keys.cpp) ----
    int importKeysFromDirectory(const QString &keyDirectory);
    QStringList readImportedKeys();
    bool appendImportedKey(const QString &entry);

    // ---- shared by the three areas ----
    // rpm expands macros in its file arguments, also after "--" or "./": a
    // name that holds "%" or begins with "-" never reaches it. False, after an
    // ERROR naming `what` and the name, for such a name.
    static bool acceptRpmName(const QString &what, const QString &name);
    // The one way a file reaches rpm: a private copy of `source` (see
    // CPrivateFileCopy) named `name`; null, after an ERROR naming `what` and
    // the source, when it cannot be made.
    static std::unique_ptr<CPrivateFileCopy> privateCopyForRpm(const QString &what, const QString &source,
                                                               const QString &name);
    // The same for a package: named "pkg.rpm" ("pkg" when the source's name
    // does not end in ".rpm", which the checksig pattern then refuses as it
    // would that name), and refused unless it begins with the RPM lead:
    // rpm reads any other file as a list of further package names.
    static std::unique_ptr<CPrivateFileCopy> packageForRpm(const QString &what, const QString &source);
    // False, after an ERROR, when the package at `source` is no longer the
    // one its private copy shows.
    static bool stillTheCheckedPackage(const QString &what, const CPrivateFileCopy &package);
    // Whether one rpm --checksig result (a line, or a whole output collapsed)
    // reports a signature checked: rpm 4.14 and later say "signatures OK",
    // older ones list the kinds they checked ("rsa sha1 (md5) pgp md5 OK").
    // Digests alone ("digests OK", "sha1 md5 OK") never pass. The package
    // path, in group 1, ends in ".rpm".
    static QRegularExpressionMatch matchChecksig(const QString &result);
    enum class RunResult { Ended, NotStarted, TimedOut };
    // rpm (or another program) with standard output and error merged, within
    // the start and end limits above; the output trimmed, inner white space
    // collapsed. A child still running at the end is killed.
    static RunResult runTimedMerged(const QString &program, const QStringList &args, QString &output,
                                    int &exitCode);
    // runTimedMerged for a command shown as `command`: 0 when it ended, else 1
    // after "Process start failed with command : %1" or "RPM query [%1] timed out".
    static int runLimited(const QString &program, const QStringList &args, const QString &command, QString &output,
                          int &exitCode);
    // Runs a program to its end (no limit) in the working directory and hands
    // back its standard output (with its standard error when `mergeErrors`;
    // else the error stays the agent's). False when it did not start.
    static bool runCapture(const QString &program, const QStringList &args, bool mergeErrors, QByteArray &out,
                           int &exitCode);
    // The same, the output landing in a new file `outputFile` (writeNewFile).
    // False when the program did not start or the file could not be written.
    static bool runToFile(const QString &program, const QStringList &args, const QString &outputFile,
                          bool mergeErrors, int *exitCode = nullptr);
    // Writes `bytes` to a new file: an entry of that name is removed first and
    // the file is created exclusively, mode 0600, without following a link.
    static bool writeNewFile(const QString &path, const QByteArray &bytes);
    // Names of the plain files of `directory` matching the patterns, no hidden
    // entries, sorted by name without regard to case.
    static QStringList listFiles(const QString &directory, const QStringList &patterns);
    // Keeps the lines of `text` that contain `needle` (case as given), each
    // with its line end: the plain-text line filter.
    static QByteArray keepLinesContaining(const QByteArray &text, const QString &needle, Qt::CaseSensitivity cs);

    // The installed packages whose listing line holds `needle` (case as
    // given), written to "outfile_rpm_check_grep_signature.txt" in the working
    // directory and read back with line feeds as blanks, trimmed.
    enum class SearchResult { Found, Failed, Unreadable };
    static SearchResult searchInstalledPackages(const QString &needle, QString &text);
    static QString searchCommandText(const QString &needle);

private:
    QString m_stagingdirectory;
};
