/*
 * Maps a result code to its fixed English text by using the negated code as the index into a
 * table.
 */
#include "support/result.h"

namespace kivsrv {
namespace {

// The order must follow ResultCode: the entry at index i is the text of code -i, so ResultNotFound
// (-33) reads index 33. A code added at the end needs its text here and a new lower bound in
// GetResultText.
const char *const kTexts[] = {
    "No error.",
    "General failure.",
    "Invalid parameter.",
    "Invalid data format.",
    "Request is not supported.",
    "Driver is not installed.",
    "Server name is invalid.",
    "Can't connect to remote server.",
    "Access denied.",
    "Must use certificate credentials.",
    "Must use Smart Card credentials.",
    "Not connected.",
    "HTTP server returned error status.",
    "I/O error.",
    "Missing parameter.",
    "Conflicting options were specified.",
    "Invalid data.",
    "Invalid size.",
    "Buffer too small.",
    "Invalid algorithm.",
    "Invalid operation.",
    "Incorrect GCM tag.",
    "Incorrect signature.",
    "Incorrect password.",
    "Public and private keys doesn't match.",
    "Self-signed certificates can't be validated.",
    "Default certificates can't be validated.",
    "Can't validate certificate CA chain.",
    "Certificate has expired.",
    "Certificate has been revoked.",
    "Operation timed out.",
    "Canceled by user.",
    "Private key isn't available.",
    "Not found.",
    "End of file.",
};

} // namespace

const char *GetResultText(int code)
{
    // Checking both ends before negating keeps the index within 0 to 34.
    if (code > 0 || code < ResultEndOfFile)
        return "UNKNOWN";
    return kTexts[-code];
}

} // namespace kivsrv
