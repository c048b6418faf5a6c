#include "blob/blob.h"

#include "commands/liblog.h"
#include "commands/wire.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace Aro {

namespace {

const char kOperation[] = "Aro::GetFileFromRepo";
const uint32_t kSubCommand = 7;
const uint32_t kPiece = 2048;
// Reply fields.
const size_t kCount = 24;
const size_t kData = 40;
// Requests at offset 0 that may bring nothing before the download gives up.
const int kEmptyStartLimit = 3;

void FillRequest(Rond::CMD::GetOEM &command, uint32_t offset, const char *fileName)
{
    command.ClearRequestBody();
    command.SetResetAndRetry(false);
    uint8_t *request = command.Request();
    writeLe32(request + 8, kSubCommand);
    writeLe32(request + 16, offset);
    Wire::PutText(request + 24, 128, fileName);
    command.SetRequiredReplyLength(kData);
}

// The download goes to a private file beside the destination that replaces it
// only when complete, so a failure leaves no partial file and a link planted at
// the destination is replaced rather than followed.
class StagedFile
{
public:
    explicit StagedFile(const char *path) : m_path(path) {}
    ~StagedFile() { Discard(); }

    bool Open()
    {
        const size_t slash = m_path.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
        m_temp = dir + "." + base + ".XXXXXX";
        m_fd = mkostemp(&m_temp[0], O_CLOEXEC);
        if (m_fd < 0)
            m_temp.clear();
        return m_fd >= 0;
    }

    bool IsOpen() const { return m_fd >= 0; }

    bool Append(const uint8_t *data, size_t length)
    {
        while (length > 0) {
            const ssize_t n = ::write(m_fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                errno = EIO;
            if (n <= 0)
                return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    bool Commit()
    {
        const bool ok = ::fsync(m_fd) == 0 && ::close(m_fd) == 0;
        m_fd = -1;
        if (!ok || ::rename(m_temp.c_str(), m_path.c_str()) != 0)
            return false;
        m_temp.clear();
        return true;
    }

    void Discard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (!m_temp.empty())
            ::unlink(m_temp.c_str());
        m_temp.clear();
    }

private:
    std::string m_path;
    std::string m_temp;
    int m_fd = -1;
};

bool Download(PaskChannel *holder, const char *fileName, const char *path, int &fileError)
{
    Rond::CMD::GetOEM command(holder);
    StagedFile file(path);
    uint32_t offset = 0;
    int emptyStarts = 0;
    bool failed = false;
    for (;;) {
        FillRequest(command, offset, fileName);
        if (!command.Execute()) {
            LogCommandFailure(kOperation, command);
            failed = true;
            break;
        }
        const uint32_t count = readLe32(command.Reply() + kCount);
        if (count > kPiece || kData + count > command.ReplyLength()) {
            command.SetStatus(71);
            holder->SetLastStatus(71);
            LogCommandFailure(kOperation, command);
            failed = true;
            break;
        }
        if (offset == 0 && count == 0) {
            // Nothing has arrived yet: ask again, but not for ever.
            if (++emptyStarts == kEmptyStartLimit) {
                BREL_LOG(kivsrv::DebugLevelError, "%s: No data for %s", kOperation, fileName);
                failed = true;
                break;
            }
            continue;
        }
        if (!file.IsOpen() && !file.Open()) {
            fileError = errno;
            BREL_LOG(kivsrv::DebugLevelError, "%s: Can't create %s", kOperation, path);
            failed = true;
            break;
        }
        if (!file.Append(command.Reply() + kData, count)) {
            fileError = errno;
            BREL_LOG(kivsrv::DebugLevelError, "%s: Can't write %s", kOperation, path);
            failed = true;
            break;
        }
        offset += count;
        if (count == kPiece)
            continue;
        if (!file.Commit()) {
            fileError = errno;
            BREL_LOG(kivsrv::DebugLevelError, "%s: Can't replace %s", kOperation, path);
            failed = true;
        }
        break;
    }
    if (!failed)
        return false;

    file.Discard();
    // The controller keeps a transfer open until it is cancelled; the holder
    // keeps telling why the download failed.
    const uint32_t why = holder->LastStatus();
    FillRequest(command, 0, "");
    if (!command.Execute())
        BREL_LOG(kivsrv::DebugLevelError, "%s: Reseting the file transfer request failed", kOperation);
    holder->SetLastStatus(why);
    return true;
}

} // namespace

bool GetFileFromRepo(PaskChannel *holder, const char *fileName, const char *path)
{
    // An empty name would be the cancel request itself.
    if (!fileName || !*fileName || !path || !*path) {
        errno = 0;
        return true;
    }
    BREL_LOG(kivsrv::DebugLevelInfo, "%s: %s -> %s", kOperation, fileName, path);
    int fileError = 0;
    const bool failed =
        WithPaskChannel(holder, [&](PaskChannel *channel) { return Download(channel, fileName, path, fileError); });
    // Set last: the cancel request and the channel's end may change errno.
    errno = failed ? fileError : 0;
    return failed;
}

} // namespace Aro
