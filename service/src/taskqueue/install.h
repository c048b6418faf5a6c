#pragma once
// CInstall: installs one component that was downloaded from the controller's
// component repository for a task-queue item the agent updates itself. It
// unpacks the package until the component file shows (install_package.cpp),
// deploys it by its kind - an ESXi bundle or an ESXi component through esxcli
// (install_esx.cpp), a firmware executable (install_firmware.cpp) - with at
// most two attempts, turns the outcome into a result word, a result code and
// a log text, writes an audit record and removes what it unpacked. The
// component log sections are in install_logs.cpp.
//
// Every program runs from an argument list, never through a shell; the
// commands are logged as a shell would be given them. Downloaded code runs
// only from a package the package check trusts (setPackageCheck).
#include "esxclioutputparser.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class CInstall
{
public:
    // Component kinds, by the name of the component file found in the package.
    enum class Kind { None, EsxBundle, EsxComponent, FirmwareExecutable };
    // Answers whether the downloaded file is a trusted package.
    using PackageCheck = std::function<bool(const QString &packagePath)>;

    // Return value of a step that failed before anything ran (the caller's
    // "exception" result).
    static constexpr int kFailed = 96;
    // Install status while nothing has set one.
    static constexpr int kNoStatus = 100;
    // How long one program may run: the walk's default item time-out.
    static constexpr int kDefaultRunLimitSeconds = 3600;

    CInstall();
    virtual ~CInstall();
    CInstall(const CInstall &) = delete;
    CInstall &operator=(const CInstall &) = delete;

    // Installs `componentFileName`, downloaded into `location`. Every ".zip"
    // is taken out of the caller's name on return. 96 when the name is not a
    // plain file name or the package cannot be unpacked; otherwise the
    // return value of the last deploy attempt.
    int installComponent(const QString &location, QString &componentFileName, QStringList parameters,
                         QString *logText, QString *resultWord, qint64 sizeBytes);
    // 0, 1 and 2 stay; everything else becomes -1.
    static void normaliseComponentResult(int status, int *code);
    static Kind kindOf(const QString &componentFileName);

    // The check asked once per installComponent, on the downloaded file, before
    // it is unpacked. None installed: nothing is trusted.
    void setPackageCheck(PackageCheck check) { m_packageCheck = std::move(check); }
    // The package check's answer for `packagePath`; false without a check.
    bool isTrustedPackage(const QString &packagePath) const { return m_packageCheck && m_packageCheck(packagePath); }
    void setRunLimitSeconds(int seconds) { m_runLimitSeconds = seconds; }
    int runLimitSeconds() const { return m_runLimitSeconds; }

    // ---- package unpacking (install_package.cpp) ----
    // Unpacks level by level (three at most) until a component file is found;
    // on success the name becomes the component file's, the location the
    // folder that holds it. Both stay as they were on failure. The level-1
    // folder lies in `unpackInto`, by default beside the package; every
    // level's folder is made new and empty first.
    bool validateBundleZip(QString *componentFileName, QString *location, const QString &unpackInto = QString());

    // ---- firmware executables (install_firmware.cpp) ----
    int deployFirmwareExecutable(const QString &location, const QString &componentFileName, QStringList parameters,
                                 int *status, QString *resultWord, qint64 sizeBytes);

    // ---- ESXi bundles and components (install_esx.cpp) ----
    int deployEsxBundle(const QString &location, const QString &componentFileName, QStringList parameters,
                        int *status, QString *resultWord, QString *consoleOutput);
    int deployEsxComponent(const QString &location, const QString &componentFileName, QStringList parameters,
                           int *status, QString *resultWord);
    void uninstallComponent(const QString &componentName, const QString &consoleLogPath, int esxiMajor);
    // The ESXi major version ("vmware -v": 6.7.0 gives 6); 0 when unknown.
    static int esxiMajorVersion();

    // ---- component logs (install_logs.cpp) ----
    // Opens a new section of the shared component log: 0, or 1 on failure.
    static int configureComponentLog(const QString &componentFileName);
    // The newest section, banner in front, control characters removed.
    static QString readComponentLog();
    // Replaces the component's own log file in "localhost" of the temporary
    // directory with `text`: 0, or 1 on failure.
    static int openComponentLog(const QString &componentFileName, const QString &text);

private:
    // A name that can be a folder of its own inside another: not empty, not
    // "." or "..", no "/".
    static bool isPlainName(const QString &name);
    // Takes "--no-sig-check" out of the parameters of an untrusted package,
    // in every form esxcli takes: cut short ("--no-sig") or with "=" after.
    void dropSignatureSkip(QStringList &parameters) const;
    // The bundle's parameters for esxcli, short clusters read letter by
    // letter and a dropped option taken out with its value. A trusted
    // package loses what names another depot or VIB to install (one WARN
    // naming them): only the checked package is installed. An untrusted one
    // keeps only options that neither name a source nor weaken a check
    // ("--dry-run", "--no-live-install", "--maintenance-mode",
    // "--ok-to-remove"; one WARN for each other).
    void filterBundleParameters(QStringList &parameters) const;
    // The end of every installComponent past the name check: the download,
    // the level-1 folder, for an ESXi component the payload folder; every
    // ".zip" leaves the caller's name.
    void removeUnpacked(const QString &location, QString &componentFileName, Kind kind);
    // Runs esxcli's install words on the depot into the console log and
    // parses what it wrote; false (one ERROR line) when that cannot be read.
    bool installFromDepot(const QStringList &subCommand, const QString &depot, const QString &consoleLog,
                          QString *consoleOutput, int *code, int *status, QString *resultWord);
    // The ERROR text for an executable of a package that is not trusted.
    QString untrustedExecutableText(const QString &executable) const;
    int runLogged(const QString &workDir, const QString &program, const QStringList &args,
                  const QString &outputPath, bool append) const;

    std::unique_ptr<EsxcliOutputParser> m_parser;
    PackageCheck m_packageCheck;
    int m_runLimitSeconds = kDefaultRunLimitSeconds;
    // The downloaded file of the running installComponent and the check's answer.
    QString m_packagePath;
    bool m_packageTrusted = false;
};
