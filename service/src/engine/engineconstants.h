#pragma once
// Named values of the update-engine driver. Blocks are grouped by user;
// texts expand to QString literals (as the shared constants do).
#include <QString>
#include <QStringList>

// ---- engine adapter: input file names and operations ----
#define ENGINE_STAGE_INPUT_FILE QStringLiteral("stageinputfile.txt")
#define ENGINE_DEPLOY_INPUT_FILE QStringLiteral("deployinputfile.txt")
#define ENGINE_VERIFY_INPUT_FILE QStringLiteral("verifyinputfile.txt")
#define ENGINE_OPERATION_STAGE QStringLiteral("Stage")
#define ENGINE_OPERATION_DEPLOY QStringLiteral("Deploy")
#define ENGINE_OPERATION_VERIFY QStringLiteral("Verify")

// ---- engine operations: results of their own ----
constexpr int ENGINE_VERIFY_NOTHING_LEFT = 0;
constexpr int ENGINE_REPORT_UNREADABLE = 5;       // a finished run whose combined report cannot be read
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
