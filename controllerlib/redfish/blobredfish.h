#pragma once
// REST requests over the host channel: the BLOB command's REST operation.
// The request text goes inline when it fits, else in a request BLOB of
// namespace "volatile"; the controller answers inline or in a response BLOB
// under the key the request names. Both BLOBs are deleted before the call
// returns, whatever happened.
#include "blob/blob.h"
#include "support/buffer.h"

#include <cstddef>
#include <cstdint>

namespace Aro {
namespace BLOB {

// Longest request text sent inline.
const uint32_t RedfishInlineMax = 3820;
// Characters of a BLOB key (the buffer holds one more for the NUL).
const size_t BlobKeyLength = 31;

// 31 upper-case letters drawn without bias from the library's random source,
// NUL-terminated. False when no random bytes can be had.
bool MakeBlobKey(char key[BlobKeyLength + 1]);

// BLOB result: 0, 2 invalid argument, 65535 the channel failed (the holder's
// last status says why; 71 for a reply that breaks the protocol), 1 when no
// key could be made, else the controller's status mapped. `out` holds the
// reply's HTTP text on success and is empty otherwise.
uint32_t Redfish(PaskChannel *holder, const void *text, size_t length, kivsrv::Buffer *out);

} // namespace BLOB
} // namespace Aro
