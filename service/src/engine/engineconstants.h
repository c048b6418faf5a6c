#pragma once
// Named values of the update-engine driver: the results the adapter's engine
// run and version check give, the engine's names by generation, its files and
// folders, and the default time-outs. Blocks are grouped by user; texts
// expand to QString literals (as the shared constants do).
#include <QString>
#include <QStringList>

// ---- engine adapter: results of an engine run (runKIVRUK) ----
enum EngineRunResult {
    EngineRunFailed = 1,               // did not start, timed out, a signal or an unlisted exit code
    EngineRunSuccess = 2,              // exit 0
    EngineRunSuccessRebootRequired = 3, // exit 1
    EngineRunUpToDate = 4,             // exit 3
    EngineRunGeneralFailure = 5,       // exit 255 (or -1)
    EngineRunBadParameter = 6,         // exit 254 (or -2)
    EngineRunFailedToRunComponent = 7, // exit 253 (or -3)
};

// ---- engine adapter: the engine's own exit codes ----
enum EngineExitCode {
    EngineExitSuccess = 0,
    EngineExitSuccessRebootRequired = 1,
    EngineExitUpToDate = 3,
    EngineExitCommandFailed = 252,
    EngineExitFailedToRunComponent = 253,
    EngineExitBadParameter = 254,
    EngineExitGeneralFailure = 255,
};

// ---- engine adapter: message ids the version check answers ----
enum EngineVersionResult {
    EngineVersionAccepted = 0,
    EngineVersionOlderExecutionError = 46,  // KIVRUKExecutionError
    EngineVersionMismatch = 49,             // KIVRUKVersionMismatch
    EngineVersionNewerExecutionError = 101, // RUKExecutionError
    EngineVersionMismatchInHighSecurity = 108, // RUKVersionMismatchInHighSecurityMode
};
// readRUKVersion's answer for a newer engine (RUKDebrandedVersion).
constexpr int ENGINE_DEBRANDED_VERSION = 77;
// Audit code type of the service-log kind of health-log record.
constexpr int ENGINE_AUDIT_SERVICE_LOG = 7;

// ---- engine adapter: default time-outs (ms); injectable statics hold them ----
constexpr int ENGINE_VERSION_TIMEOUT_MS = 300000;
constexpr int ENGINE_WATCHER_GRACE_MS = 30000;
constexpr int ENGINE_GATHER_LOGS_TIMEOUT_MS = 300000;
constexpr int ENGINE_WATCHER_POLL_MS = 10000;

// ---- engine adapter: names that follow the engine generation ----
#define ENGINE_PROGRAM_NEWER QStringLiteral("ruk_bin_x64")
#define ENGINE_PROGRAM_OLDER QStringLiteral("kivruk_bin_x64")
#define ENGINE_ROOT_VARIABLE_NEWER QStringLiteral("RUK_ROOT")
#define ENGINE_ROOT_VARIABLE_OLDER QStringLiteral("KIVRUK_ROOT")
#define ENGINE_LOG_DIRECTORY_NEWER QStringLiteral("/var/log/ruk/localhost")
#define ENGINE_LOG_DIRECTORY_OLDER QStringLiteral("/var/kiv/log/localhost")
#define ENGINE_INSTALL_DETAILS_NEWER QStringLiteral("RUK_InstallDetails.xml")
#define ENGINE_INSTALL_DETAILS_OLDER QStringLiteral("KIVRUK_InstallDetails.xml")
#define ENGINE_PROGRAM_SUBDIRECTORY QStringLiteral("x64")
#define ENGINE_LONG_NAME QStringLiteral("Rukman")
#define ENGINE_VERSION_ARGUMENT QStringLiteral("-v")

// ---- engine adapter: fixed folders and file patterns of every run ----
#define ENGINE_EXECUTION_DETAILS_DIRECTORY QStringLiteral("/var/log/ruk")
#define ENGINE_EXECUTION_DETAILS_PATTERN QStringLiteral("RUK_Execution_Details*.xml")
#define ENGINE_DATABASE_DIRECTORY QStringLiteral("/tmp/KIVRUK/")
#define ENGINE_DEBUG_LOG_DIRECTORY_NAME QStringLiteral("rukdebuglogdir")

// ---- engine adapter: input file names, arguments and lines ----
#define ENGINE_STAGE_INPUT_FILE QStringLiteral("stageinputfile.txt")
#define ENGINE_DEPLOY_INPUT_FILE QStringLiteral("deployinputfile.txt")
#define ENGINE_VERIFY_INPUT_FILE QStringLiteral("verifyinputfile.txt")
#define ENGINE_OPERATION_STAGE QStringLiteral("Stage")
#define ENGINE_OPERATION_DEPLOY QStringLiteral("Deploy")
#define ENGINE_OPERATION_VERIFY QStringLiteral("Verify")
#define ENGINE_ARG_TPM_BYPASS QStringLiteral("-tpmbypass")
#define ENGINE_ARG_IGNORE_TPM QStringLiteral("-ignore_tpm")
#define ENGINE_ARG_OVERRIDE_DB QStringLiteral("-overridedb")
#define ENGINE_ARG_IGNORE_WARNINGS QStringLiteral("-ignore_warnings")
#define ENGINE_ARG_INPUT_FILE_ENC QStringLiteral("-inputfileenc")

// ---- engine adapter: gathered logs ----
#define ENGINE_GATHER_SCRIPT QStringLiteral("gatherlogs.sh")
#define ENGINE_AGENT_LOGS_DIRECTORY QStringLiteral("/opt/vek/tmp/logs")
#define ENGINE_ARCHIVE_PATTERN \
    QStringLiteral("(KIVRUK_Logs_.+zip|KIVRUK_Logs_.+tar.gz|RUK_VEK_Logs_.+zip|RUK_VEK_Logs_.+tar.gz)")
constexpr int ENGINE_KEPT_ARCHIVES = 6;

// Named constants of the update engine: the names its files carry in a
// staging directory, and the files the agent writes and reads beside them.
// Each block belongs to one part of the engine driver.

// ---- engine file names used by the security utility ----
// The two engine generations name their programs differently: the newer one
// (build number above 799) with "ruk_", the older one with "kivruk_".
namespace EngineFiles {
inline constexpr char kGatherLogs[] = "gatherlogs.sh";
inline constexpr char kNewerProgram[] = "x64/ruk_bin_x64";
inline constexpr char kOlderProgram[] = "x64/kivruk_bin_x64";
// The seven files the maker's hash lists cover, in the order they are hashed,
// separated by single blanks.
inline constexpr char kNewerHashedFiles[] = "gatherlogs.sh x64/kivoncfg x64/ruk_bin_x64 x64/ruk_service_x64 "
                                            "x64/ruk_drop_table_x64 x64/libkivoncfg64.so x64/ruk_migration_x64";
inline constexpr char kOlderHashedFiles[] = "gatherlogs.sh x64/kivoncfg x64/kivruk_bin_x64 x64/kivruk_service_x64 "
                                            "x64/kivruk_drop_table_x64 x64/libkivoncfg64.so x64/kivruk_migration_x64";
// Any engine build file, whatever its generation.
inline constexpr char kBuildFilePattern[] = "*ruk*_b*.txt";
// The signed lists a bundle brings, and their signature files.
inline constexpr char kAggregateList[] = "ruk_aggr_linux64.hash";
inline constexpr char kAggregateSignature[] = "ruk_aggr_linux64.compsig";
inline constexpr char kSingleHash[] = "ruk_linux64.hash";
inline constexpr char kSingleSignature[] = "ruk_linux64.compsig";
// The engine signing keys the agent carries: the newer in the
// SubjectPublicKeyInfo form, the older in the PKCS#1 form.
inline constexpr char kNewerSigningKey[] = "NEWARO5.pem";
inline constexpr char kOlderSigningKey[] = "ARO5.rsa";
// The list of components without signature that the agent carries.
inline constexpr char kUnsignedComponentsList[] = "zabUnsignedComponents.sha512";
// Working files written into the staging and key folders.
inline constexpr char kComputedSingleHash[] = "vek-ruk.hash";
inline constexpr char kOutputFile[] = "outfile.txt";
inline constexpr char kChecksigOutputFile[] = "outfile_rpm_checksig.txt";
inline constexpr char kSignerOutputFile[] = "outfile_rpm_check_signer.txt";
inline constexpr char kSignerSearchFile[] = "outfile_rpm_check_grep_signature.txt";
// The folder below the staging directory for a bundle's public keys.
inline constexpr char kKeysFolder[] = "keys";
// The record of the GPG keys the signer check trusts.
inline constexpr char kImportedKeysFile[] = "/opt/vek/.GPGimportkeys";
inline constexpr char kImportedKeysName[] = ".GPGimportkeys";
} // namespace EngineFiles

// ---- engine operations: results of their own ----
constexpr int ENGINE_VERIFY_NOTHING_LEFT = 0;
constexpr int ENGINE_REPORT_UNREADABLE = EngineRunGeneralFailure; // a finished run whose report cannot be read
constexpr int ENGINE_VERIFY_ACTIVATION_FAILED = 74; // ActivationFailed: components still to install
constexpr int ENGINE_SIGNATURE_FAILED = 80;      // CompSecurityVerficationFailed

// ---- engine operations: time-outs (ms); injectable statics hold them ----
constexpr int ENGINE_INSTALL_TIMEOUT_MS = 21600000;
constexpr int ENGINE_OFFLINE_INSTALL_TIMEOUT_MS = 3600000;
constexpr int ENGINE_VERIFY_TIMEOUT_MS = 3600000;

// ---- engine operations: names they use ----
#define ENGINE_STAGE_RESULT_LINE QStringLiteral("RUK return code while stage is : %1")
#define ENGINE_INSTALL_RESULT_LINE QStringLiteral("RUK completed return code : %1")
#define ENGINE_VERIFY_RESULT_LINE QStringLiteral("RUK return code while verify is : %1")
#define ENGINE_OLD_REPORTS_PATTERN QStringLiteral("*RUK_Combined_Report*")
#define ENGINE_BUNDLE_XML_PATTERN QStringLiteral("bp*.xml")
#define ENGINE_JOURNAL_SUFFIX_WAL QStringLiteral(".pdb-wal")
#define ENGINE_JOURNAL_SUFFIX_SHM QStringLiteral(".pdb-shm")
#define ENGINE_REQUESTOR_PRODUCT QStringLiteral("KivCendra")
#define ENGINE_REQUESTOR_APPLIANCE QStringLiteral("Aro Threnn Pack")
#define ENGINE_SUBDIRECTORY_REST QStringLiteral("rest")

// ---- combined report ----
#define ENGINE_COMBINED_REPORT_PATTERN_NEWER QStringLiteral("RUK_Combined_Report*.xml")
#define ENGINE_COMBINED_REPORT_PATTERN_OLDER QStringLiteral("KIVRUK_Combined_Report*.xml")
// Where the engine may leave its report instead, read with the offline flag.
#define ENGINE_SECOND_REPORT_DIRECTORY QStringLiteral("/tmp/KIVRUK/localhost/")
// The agent's own component: its display name holds this (any case).
#define ENGINE_OWN_COMPONENT_MARK QStringLiteral("Vektools")
// The engine's reason for a component that failed its signature check
// begins so (any case); the engine goes on with a request to download the
// component again.
#define ENGINE_SIGNATURE_FAILURE_REASON QStringLiteral("Signature validation failed on this component.")
// SATA driver packages that the engine keeps listing after their install;
// compared with case. Ours until the maker's names are known.
inline const QStringList &engineSataDriverPackages()
{
    static const QStringList names{QStringLiteral("kiv-sata-ahci-driver-rhel8.x86_64.rpm"),
                                   QStringLiteral("kiv-sata-ahci-driver-rhel9.x86_64.rpm"),
                                   QStringLiteral("kiv-sata-ahci-driver-sles15.x86_64.rpm")};
    return names;
}
#define ENGINE_NODE_READY_TO_DEPLOY QStringLiteral("ReadyToDeploy")
#define ENGINE_NOT_INSTALLED QStringLiteral("NotInstalled")

// ---- deploy results ----
#define ENGINE_NOT_SELECTED_FOR_DEPLOY QStringLiteral("ComponentNotSelectedForDeploy")

// ---- activation results ----
#define ENGINE_RESULT_SUCCESS QStringLiteral("Success")
#define ENGINE_RESULT_REBOOT_PENDING QStringLiteral("SuccessRebootRequired")
#define ENGINE_RESULT_REBOOT_PENDING_LONG QStringLiteral("Success, reboot required to activate new version")
#define ENGINE_RESULT_UP_TO_DATE QStringLiteral("UptoDate")
