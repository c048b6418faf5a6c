#pragma once
// Request packets of the health-log client, shared by its log and file groups.
#include <cstddef>
#include <cstdint>

namespace Blackbox {

const size_t RequestBytes = 1008;
const size_t ReplyBytes = 592;
const uint16_t ServiceWord = 0x0011;
const uint32_t GroupFiles = 1;
const uint32_t GroupLog = 2;

struct Request
{
    alignas(8) uint8_t bytes[RequestBytes];
};

struct Reply
{
    alignas(8) uint8_t bytes[ReplyBytes];
};

// Zeroes the request and fills its header (the sequence is set when it is sent),
// group and function.
void InitBlackboxRequest(Request *request, uint32_t group, uint32_t function);
// One exchange under the library mutex, with one channel reset and one repeat
// when the channel asks for it. The reply must hold at least `replyNeeded`
// bytes (the fields the caller reads); false otherwise or on failure.
bool ExecuteBlackboxRequest(Request *request, Reply *reply, size_t replyNeeded);
// Logs "<operation>: Invalid parameter" and answers -1.
int InvalidParameter(const char *operation);
// A name field of `width` bytes; false for a missing or empty name.
bool PutName(uint8_t *field, size_t width, const char *name);

} // namespace Blackbox
