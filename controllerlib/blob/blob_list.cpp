/*
 * Lists the names in a namespace page by page. List asks from a running index, SplitNames appends
 * the names of the page, and the loop ends when the controller reports the listing complete. A
 * busy controller gets one second chance; other failures return a result, with names from earlier
 * pages still in the list.
 */
#include "blob/blob.h"

#include "commands/liblog.h"
#include "commands/wire.h"
#include "support/libclock.h"

#include <cstring>

namespace Aro {
namespace BLOB {

namespace {

const char kOperation[] = "Aro::BLOB::List";
// Reply fields.
const size_t kCount = 40;
const size_t kNames = 44;
// Controller statuses of the listing.
const uint32_t kComplete = 0;
const uint32_t kMoreFollow = 1;
const uint32_t kBusy = 101;
const uint32_t kBusyPauseMs = 2500;

uint32_t Refuse(Rond::COMMAND &command, uint32_t status)
{
    command.SetStatus(status);
    command.Holder()->SetLastStatus(status);
    LogCommandFailure(kOperation, command);
    return ResultChannelFailure;
}

} // namespace

void SplitNames(const char *text, size_t length, std::vector<std::string> *names)
{
    size_t start = 0;
    // "a//b/" gives "a", "" and "b": the last slash moves start to 5, the length, so nothing is
    // left to append.
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '/') {
            names->emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    if (start < length)
        names->emplace_back(text + start, length - start);
}

uint32_t List(PaskChannel *holder, const char *nameSpace, std::vector<std::string> *names)
{
    // Runs before the checks, so a refused call also empties the list.
    if (names)
        names->clear();
    if (!holder || !nameSpace || !*nameSpace || !names)
        return ResultInvalidArgument;
    BREL_LOG(kivsrv::DebugLevelInfo, "%s: %s", kOperation, nameSpace);

    Rond::CMD::LegacyBLOB command(holder);
    uint32_t index = 0;
    bool retryAllowed = true;
    for (;;) {
        command.ClearRequestBody();
        uint8_t *request = command.Request();
        request[8] = 7;
        request[10] = 25;
        request[11] = 0;
        Wire::PutText(request + 16, 12, nameSpace);
        request[28] = '/';
        writeLe32(request + 32, index);

        // The return value is ignored, because status 1 means more pages here and has to be judged
        // together with the channel status.
        command.Execute();
        const uint32_t status = command.ControllerStatus();
        if (command.Status() == 0 && (status == kComplete || status == kMoreFollow)) {
            // The names text ends inside the reply, or the reply is broken.
            if (command.ReplyLength() <= kNames)
                return Refuse(command, 71);
            const char *text = reinterpret_cast<const char *>(command.Reply() + kNames);
            const size_t room = command.ReplyLength() - kNames;
            const void *nul = std::memchr(text, '\0', room);
            if (!nul)
                return Refuse(command, 71);
            SplitNames(text, static_cast<size_t>(static_cast<const char *>(nul) - text), names);
            const uint32_t count = readLe32(command.Reply() + kCount);
            if (status == kComplete)
                return ResultSuccess;
            // "More follow" that brings nothing would ask for the same page for ever.
            if (count == 0)
                return Refuse(command, 71);
            // Advances by the controller's count, not by the pieces split: pages of 10 and 7 lead
            // to indexes 10 and 17.
            index += count;
            continue;
        }
        // The one retry is for the whole listing, not per page. It repeats the same index; a
        // second 101 is logged and mapped to 6.
        if (command.Status() == 0 && status == kBusy && retryAllowed) {
            retryAllowed = false;
            kivsrv::LibSleepMs(kBusyPauseMs);
            continue;
        }
        LogCommandFailure(kOperation, command);
        return MapResult(command);
    }
}

} // namespace BLOB
} // namespace Aro
