#pragma once
// Channel security seen from outside the channel layer: the module switches,
// the credentials every secured channel logs in with, and what a log-in
// leaves behind (privileges). The hooks the channel layer calls are in
// channel/pasksec.h.
#include "credentials/credentials.h"

#include <cstdint>

// The record is processed into the module's own copy; the caller keeps its record.
// Handing over the credentials held again keeps a refusal of them.
int PaskUseCredentials(const kivsrv::CredentialRecord *credentials);
// Once the controller refused a log-in with the credentials held, secured
// channels fail with 13 at once, before a device is opened, instead of
// logging in with them again (an account lock-out counts refusals). A
// refusal lasts until other credentials are handed over or
// PaskForgetRefusedLogin starts afresh (each pass of the service).
bool PaskLoginRefused();
void PaskForgetRefusedLogin();
// 0 valid, 13 refused, 95 security disabled, another channel status when the
// controller cannot be reached.
int PaskVerifyCredentials();
int PaskGetUserPrivileges(uint32_t *privileges);

void PaskSetSecurityDisabled();
bool PaskIsSecurityDisabled();
void PaskClearSecurityDisabled();
// True when channels need no credentials handed over: security disabled,
// a controller without security, or credentials already held.
bool PaskSec_SkipCredentials();

// 1 required, 0 not, -1 the controller could not be asked.
int PaskSec_IsRequired();
// 0 generation unknown, 1 no security (or disabled), 2 optional, 3 required.
int PaskSec_GetMode();

// The credential file operations with their results as channel statuses.
int PaskLoadCredentialsFromFile(kivsrv::CredentialRecord *credentials, const char *path);
int PaskSaveCredentialsToFile(const kivsrv::CredentialRecord *credentials, const char *path);
void PaskFreeCredentials(kivsrv::CredentialRecord *credentials);
int MapCredentialError(int error);
