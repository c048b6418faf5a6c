#pragma once
// The controller's BLOB store: named byte objects addressed by a namespace (at
// most 15 characters) and a key (at most 31), and the older listing.
//
// Every operation answers a result by value: 0 success, 2 invalid argument,
// 65535 the channel exchange failed (the holder's last status tells why), else
// the controller's status mapped (100 -> 1, 101 -> 6, 200 and above -> minus 200).
#include "commands/command.h"
#include "support/buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Aro {
namespace BLOB {

enum : uint32_t {
    ResultSuccess = 0,
    ResultInvalidArgument = 2,
    ResultChannelFailure = 65535,
};

// Operation codes of the BLOB command.
enum : uint8_t {
    OpCreate = 1,
    OpWrite = 2,
    OpGetInfo = 3,
    OpRead = 4,
    OpDelete = 5,
    OpFinalize = 6,
    OpRedfish = 7,
};

// Largest piece one Write or Read packet carries.
const uint32_t MaxPiece = 3820;
// Largest object Read accepts.
const uint32_t MaxObjectLength = 0x2000000;

#pragma pack(push, 1)
struct METADATA
{
    uint8_t first;
    uint8_t reserved[3];
    char contentType[64];
    char contentEncoding[32];
    char etag[64];
    char creator[64];
    char trailing[140];
};
#pragma pack(pop)
static_assert(sizeof(METADATA) == 368, "metadata block is 368 bytes");

// The block Create writes when the caller gives none.
void DefaultMetadata(METADATA *metadata);

// Result of a finished command: 0, 65535 for a failed exchange, or the mapped
// controller status.
uint32_t MapResult(const Rond::COMMAND &command);
uint32_t MapControllerStatus(uint32_t controllerStatus);

uint32_t Create(PaskChannel *holder, const char *nameSpace, const char *key, const METADATA *metadata,
                const char *ifNoneMatch);
uint32_t Write(PaskChannel *holder, const char *nameSpace, const char *key, const void *data, uint32_t length,
               const char *ifMatch, const char *newEtag);
// The whole object into `out`; objects above 32 MiB are refused before any data moves.
uint32_t Read(PaskChannel *holder, const char *nameSpace, const char *key, kivsrv::Buffer *out, METADATA *metadata,
              const char *ifMatch);
// At least one out-pointer is needed.
uint32_t GetInfo(PaskChannel *holder, const char *nameSpace, const char *key, METADATA *metadata,
                 uint32_t *length);
uint32_t Delete(PaskChannel *holder, const char *nameSpace, const char *key, const char *ifMatch);
uint32_t Finalize(PaskChannel *holder, const char *nameSpace, const char *key, const char *ifMatch);
// The names in a namespace; the list is emptied first.
uint32_t List(PaskChannel *holder, const char *nameSpace, std::vector<std::string> *names);

// Appends the '/'-separated pieces of a names text: an empty piece between two
// slashes is kept, a trailing slash adds nothing.
void SplitNames(const char *text, size_t length, std::vector<std::string> *names);

} // namespace BLOB

// Downloads a file of the controller's component repository to `path`
// (replaced whole on success, untouched on failure). Returns the failure flag:
// false on success. After a failure errno holds why the file could not be
// made, written or put in place (a full disk, say), and 0 when the failure
// lay elsewhere (the channel, the controller's answer).
bool GetFileFromRepo(PaskChannel *holder, const char *fileName, const char *path);

} // namespace Aro
