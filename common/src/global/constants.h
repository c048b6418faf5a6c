#pragma once
// Shared constants: texts that several subsystems must spell identically.
//
// Each constant expands to a QString literal: the text lives in read-only data
// and every use yields a QString without allocating, so the constants can be
// read from any static initialiser of any source file (record prototypes read
// them while the class registry is being filled), with no ordering concerns
// between translation units. Values are case-sensitive, trailing slashes
// included.
#include <QString>
#include <QStringList>

// ---- general values ----
#define VEK_BASE_DIR QStringLiteral("/opt/vek/")
// The agent's version text (trailing dot included) and long product name.
#define VEK_VERSION_TEXT QStringLiteral("3.0.0.")
#define VEK_PRODUCT_NAME QStringLiteral("Integrated Vektools")
// The one copyright notice, shown by -help and -version alike.
#define VEK_COPYRIGHT_NOTICE QStringLiteral("Copyright (C) 2026 Brel. All rights reserved.")
#define STAGING_DIRECTORY_NAME QStringLiteral("stagingdirectory")
// Where the agent stages unless told otherwise: kept over a reboot, unlike /tmp.
#define DEFAULT_STAGING_DIRECTORY QStringLiteral("/opt/vek/tmp/stagingdirectory")
// The agent's own fixed folders and everything below them: its install,
// records and logs, the engine's work and log folders and the virtual-media
// mount point. No place that a setting or the controller names lies in them
// (the default staging directory aside).
#define AGENT_OWN_FOLDERS                                                                                 \
    (QStringList{QStringLiteral("/opt/vek"), QStringLiteral("/usr/local/vek"), QStringLiteral("/opt/kiv"), \
                 QStringLiteral("/opt/Quillet_Component"), QStringLiteral("/tmp/KIVRUK"),                 \
                 QStringLiteral("/media/kivvekvmediaiso"), QStringLiteral("/var/log/ruk"),                \
                 QStringLiteral("/var/kiv"), QStringLiteral("/var/zuv"), QStringLiteral("/usr/share/quorvel")})
#define MASKED_TEXT QStringLiteral("<********>")
#define URI_WITH_CREDENTIALS_PATTERN QStringLiteral("htt[ps]+://.*:.*@.*")
#define SERVER_GENERATION_PATTERN QStringLiteral("(Lyn\\s*\\d+)")
#define PRODUCT_NAME_PATTERN QStringLiteral("Product Name: *(.+)")
#define ARO_VERSION_PATTERN QStringLiteral("Aro ([45]) version ([0-9]+\\.[0-9][0-9])")

// ---- namespaces of the controller's data store and their path pieces ----
#define VEK_NAMESPACE QStringLiteral("KIVVEK")
#define SETTINGS_NAMESPACE QStringLiteral("Settings")
#define SYSTEM_INVENTORY_NAMESPACE QStringLiteral("SystemInventory")
#define DEPLOY_RESULTS_NAMESPACE QStringLiteral("DeployResults")
#define SERVER_SETTINGS_NAMESPACE QStringLiteral("KivServerSettings")
#define BASELINE_SETTINGS_NAMESPACE QStringLiteral("firmwaredriverbaselinesettings")
#define XE_TASKSETTINGS_NAMESPACE QStringLiteral("xetasksettings")
#define TASKSETTINGS_NAMESPACE QStringLiteral("tasksettings")
#define UPDATE_TASK_QUEUE_NAMESPACE QStringLiteral("updatetaskqueue")
#define VEK_NAMESPACE_ROOT QStringLiteral("/kivvek")
#define VEK_NAMESPACE_PREFIX QStringLiteral("/kivvek/")
#define SERVER_SETTINGS_ROOT QStringLiteral("/kivserversettings")
#define SERVER_SETTINGS_PREFIX QStringLiteral("/kivserversettings/")

// ---- data files (relative to the process's current directory) ----
#define VEK_DATA_FILE QStringLiteral("../data/VEK_Lyn10.json")
#define VEK_TASKSETTINGS_FILE QStringLiteral("../data/VEKTasksettings.json")
#define VEK_REGISTRY_FILE QStringLiteral("../data/VEKRegistryEN_Redfish.json")
#define VEK_REGISTER_SEQUENCE_FILE QStringLiteral("../data/VEKRegisterSequence.json")

// ---- the REST tool and its operation words ----
#define REST_RAWGET QStringLiteral("rawget")
#define REST_RAWPOST QStringLiteral("rawpost")
#define REST_RAWPATCH QStringLiteral("rawpatch")
#define REST_RAWPUT QStringLiteral("rawput")
#define REST_RAWDELETE QStringLiteral("rawdelete")
#define REST_DOWNLOADCOMP QStringLiteral("downloadcomp")
#define REST_KIVGOOEY QStringLiteral("kivgooey")
#define REST_OUTDIR_OPTION QStringLiteral("--outdir")
#define REST_BINFILE_OPTION QStringLiteral("--binfile")
#define REST_TOOL_DIR QStringLiteral("/opt/vek/rest/usr/sbin/")
#define REST_TOOL_PATH QStringLiteral("/opt/vek/rest/usr/sbin/arorest")
#define JSON_PAYLOAD_PREFIX QStringLiteral("JsonPayload")

// ---- REST paths of the controller's Redfish services ----
#define REDFISH_ROOT_PATH QStringLiteral("/redfish/v1/")
#define UPDATE_TASK_QUEUE_EXPANDED_PATH QStringLiteral("/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.")
#define COMPONENT_REPOSITORY_EXPANDED_PATH \
    QStringLiteral("/redfish/v1/UpdateService/ComponentRepository/?$expand=.")
// Lower-case "updateService" here, unlike the two paths above: item paths are
// built on this one and the controller answers them under this spelling.
#define UPDATE_TASK_QUEUE_PATH QStringLiteral("/redfish/v1/updateService/updatetaskqueue/")
#define CERTIFICATE_AUTHENTICATION_PATH \
    QStringLiteral("/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/")

// ---- JSON keys of controller documents ----
#define CERTIFICATE_LOGIN_ENABLED_KEY QStringLiteral("CertificateLoginEnabled")
#define STRICT_CAC_MODE_ENABLED_KEY QStringLiteral("StrictCACModeEnabled")
#define LINKS_KEY QStringLiteral("links")
#define VIRTUAL_MEDIA_KEY QStringLiteral("VirtualMedia")
#define MEDIA_TYPES_KEY QStringLiteral("MediaTypes")
#define INSERTED_KEY QStringLiteral("Inserted")
#define MEMBER_KEY QStringLiteral("Member")
#define MEMBERS_KEY QStringLiteral("Members")
#define RESOURCES_KEY QStringLiteral("Resources")
#define HREF_KEY QStringLiteral("href")
#define TYPE_KEY QStringLiteral("Type")
#define REGISTER_SEQUENCE_KEY QStringLiteral("RegisterSequence")
#define OEM_KEY QStringLiteral("Oem")
#define BREL_KEY QStringLiteral("Brel")
#define MANAGER_KEY QStringLiteral("Manager")
#define EXTERNAL_MANAGER_KEY QStringLiteral("ExternalManager")
#define KORDO_MANAGER_NAME QStringLiteral("Kordo Manager")
#define ODATA_ID_KEY QStringLiteral("@odata.id")
#define ODATA_TYPE_KEY QStringLiteral("@odata.type")
#define ODATA_CONTEXT_KEY QStringLiteral("@odata.context")
#define EXTENDED_INFO_KEY QStringLiteral("@Message.ExtendedInfo")
#define MESSAGE_ID_KEY QStringLiteral("MessageId")

// ---- update result names ----
#define RESULT_SUCCESS QStringLiteral("Success")
#define RESULT_SUCCESS_FEEDBACK QStringLiteral("SuccessFeedback")
#define RESULT_UPDATE_FAILED QStringLiteral("UpdateFailed")
#define RESULT_SYSTEM_RESET_REQUIRED QStringLiteral("SystemResetRequired")
#define RESULT_DEVICE_RESET_REQUIRED QStringLiteral("DeviceResetRequired")
#define RESULT_RESET_REQUIRED QStringLiteral("ResetRequired")
#define RESULT_ALREADY_UP_TO_DATE QStringLiteral("AlreadyUpToDate")
#define RESULT_REPOSITORY_UNAVAILABLE QStringLiteral("UpdateRepositoryUnavailable")
#define RESULT_NOT_APPLICABLE QStringLiteral("UpdateNotApplicable")
#define RESULT_BAD_PARAMETER QStringLiteral("UpdateBadParameter")
#define RESULT_INVALID_OS QStringLiteral("UpdateInvalidOS")
#define RESULT_INVALID_FILE QStringLiteral("UpdateInvalidFile")
#define RESULT_CANCELLED QStringLiteral("UpdateCancelled")
#define RESULT_DEPENDENCY_FAILURE QStringLiteral("UpdateDependencyFailure")
#define RESULT_INTERNAL_ERROR QStringLiteral("InternalError")
#define RESULT_TPM_OVERRIDE_ENABLED QStringLiteral("FWFlashTPMOverrideEnabled")

// ---- single-component installation ----
#define COMPONENT_WORK_DIR QStringLiteral("/opt/Quillet_Component")
#define EXECUTE_COMPONENT_COMMAND QStringLiteral("./Execute_Component")
#define ESX_COMPONENT_DEFAULT_OPTIONS QStringLiteral("-s -f")
#define ESX_COMPONENT_REMOVE_COMMAND QStringLiteral("esxcli software component remove -n")
#define ESX_VIB_REMOVE_COMMAND QStringLiteral("esxcli software vib remove -n")
#define ESX_SOURCES_COMPONENT_LIST_COMMAND QStringLiteral("esxcli software sources component list -d")
#define RPM_REBOOT_REQUIRED_FILE QStringLiteral("/var/zuv/brel-rpm-reboot-required")
#define UPDATE_TOOLS_SHARE_DIR QStringLiteral("/usr/share/quorvel/")
#define COMPONENT_LOG_FILE QStringLiteral("/var/zuv/Component.log")
#define INSTALL_LOG_BANNER QStringLiteral("\n=============== Vektool Installation Log ===============\n")
#define INSTALL_LOG_RULE \
    QStringLiteral("\n==================================================================\n")
#define NO_UPDATE_LOG_MESSAGE QStringLiteral("\nError: Update log is not generated by component.\n")

// ---- request states ----
// The deploy states in their fixed order. "Idle" and "None" are request states
// too but are deliberately not members.
#define DEPLOY_STATE_LIST                                                                              \
    (QStringList{QStringLiteral("Pending"), QStringLiteral("Staging"), QStringLiteral("Staged"),        \
                 QStringLiteral("StageFailed"), QStringLiteral("Installing"),                          \
                 QStringLiteral("InstalledPendingReboot"), QStringLiteral("InstallFailed"),            \
                 QStringLiteral("Activating"), QStringLiteral("ActivateFailed"),                       \
                 QStringLiteral("Activated"), QStringLiteral("ScheduleFailed"),                        \
                 QStringLiteral("Scheduled")})

// ---- controller PCI identity (processes, platform probes) ----
// The controller's PCI vendor id and the subsystem vendor id that the start-up
// probe looks for in the device listing. Four lower-case hex digits each; the
// lspci stand-in of the tests reads them from here as well.
#define CONTROLLER_PCI_VENDOR_ID QStringLiteral("1f9e")
#define CONTROLLER_PCI_SUBSYSTEM_VENDOR_ID QStringLiteral("1f9f")
