/*
 * Answers the channel security hooks without any security behind them: initialising succeeds,
 * support is reported as 0, and starting, negotiating, authenticating or converting packets is
 * refused with PASK_NOT_SUPPORTED.
 */
#include "channel/pasksec.h"

#include "channel/packet.h"

int PaskSec_Initialize()
{
    return PASK_SUCCESS;
}

void PaskSec_Terminate() {}

int PaskSec_IsSupported()
{
    return 0;
}

int PaskSec_InitChannel(HCHANNEL)
{
    return PASK_NOT_SUPPORTED;
}

int PaskSec_NegotiateEncryption(HCHANNEL)
{
    return PASK_NOT_SUPPORTED;
}

int PaskSec_Authenticate(HCHANNEL)
{
    return PASK_NOT_SUPPORTED;
}

int PaskSec_PrepareSendPacket(HCHANNEL, const void *, uint32_t, const void **out, uint32_t *outLength)
{
    // Cleared before the refusal, so a caller that reads the outputs anyway finds no packet and a
    // length of 0.
    if (out)
        *out = nullptr;
    if (outLength)
        *outLength = 0;
    return PASK_NOT_SUPPORTED;
}

int PaskSec_ProcessRecvPacket(HCHANNEL, const void *, uint32_t, void *, uint32_t *length)
{
    if (length)
        *length = 0;
    return PASK_NOT_SUPPORTED;
}

int PaskSec_GetSessionKey(HCHANNEL, void *, uint32_t *)
{
    return PASK_NOT_SUPPORTED;
}

void PaskSec_CloseChannel(HCHANNEL) {}

bool PaskSec_IsProtectedPacket(const void *packet)
{
    const uint8_t *p = static_cast<const uint8_t *>(packet);
    if (packetService(p) & 0xFF)
        return false;
    // The mask drops the top bit: 0x8002 is matched as 0x0002 and goes plain.
    switch (packetCommand(p) & 0x7FFF) {
    case 0x0002:
    case 0x0140:
    case 0x0141:
    case 0x0FFF:
        return false;
    default:
        return true;
    }
}
