#pragma once
// The controller's virtual network interface to the host: its description in
// the SMBIOS table (the management controller host interface structure with a
// Redfish-over-IP protocol record), its service address and port, and a probe
// whether a TCP connection to it can be made. The description is found once
// per process (a failed search is repeated on the next call); the probe's
// answer stays until a forced probe.
#include "support/countedstring.h"

#include <cstdint>

namespace Aro {
namespace VNIC {

bool Exists();
// Without force, the answer of an earlier probe; otherwise probes again.
bool ReadyToUse(bool force = false);
// The record's service port as stored (0 too) when the interface exists,
// else 443.
uint16_t GetPort();
kivsrv::CountedString GetServiceAddress();
kivsrv::CountedString GetHostAddress();
kivsrv::CountedString GetServiceHostName();
// ResultNotFound without an interface, 0 when it is ready, ResultNotSupported
// otherwise.
int GetStatus();
// Looks the interface up and answers "".
kivsrv::CountedString Refresh();

// How long the probe waits for the connection (default 10 s).
void SetProbeTimeoutMs(int timeoutMs);
int ProbeTimeoutMs();
// Forgets the found description and the probe's answer.
void Forget();

} // namespace VNIC
} // namespace Aro

namespace kivsrv {

// Format 1: "%d.%d.%d.%d" of the first four bytes; format 2: the IPv6 text of
// the 16 bytes ("[0::0]" when that fails); other formats: "".
CountedString FormatIpAddress(int format, const uint8_t *bytes);

} // namespace kivsrv
