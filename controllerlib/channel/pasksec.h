#pragma once
// Hooks through which channel security protects the packets of a channel
// (built in security/).
#include "channel/pask.h"

#include <cstdint>

struct PaskSecContext;

int PaskSec_Initialize();
void PaskSec_Terminate();
// 1 supported, 0 not supported, -1 undetermined.
int PaskSec_IsSupported();
int PaskSec_InitChannel(HCHANNEL channel);
int PaskSec_NegotiateEncryption(HCHANNEL channel); // 95: encryption not required
int PaskSec_Authenticate(HCHANNEL channel);        // 95: authentication not required
// True when a secured channel's preparation would log in with credentials
// the controller refused before: the channel then fails without a device
// being opened (each open costs the controller a key agreement).
bool PaskSec_LoginRefusedBeforeOpen();
int PaskSec_PrepareSendPacket(HCHANNEL channel, const void *packet, uint32_t length, const void **out,
                              uint32_t *outLength);
int PaskSec_ProcessRecvPacket(HCHANNEL channel, const void *received, uint32_t receivedLength, void *packet,
                              uint32_t *length);
int PaskSec_GetSessionKey(HCHANNEL channel, void *key, uint32_t *keyLength);
// Ends the controller session (when the device is up) and discards the context.
void PaskSec_CloseChannel(HCHANNEL channel);
// Wipes and frees the channel's security context, without a word to the
// controller: a reset starts over with a new context, or with none.
void PaskSec_DiscardContext(HCHANNEL channel);
// Which packets go protected on a secured channel: not those of another
// service, nor status, certificate, key agreement and ping.
bool PaskSec_IsProtectedPacket(const void *packet);
// A plain packet went out on a secured channel: its reply comes plain too.
void PaskSec_NoteSent(HCHANNEL channel, bool protectedPacket);
// The last request went out sealed, so its reply comes sealed.
bool PaskSec_LastSentSealed(HCHANNEL channel);
