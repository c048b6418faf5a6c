/*
 * Counts the controller's channel devices, opens one of them and moves packets over it through a
 * replaceable table of system calls. ZuvCiInitialize has to succeed before ZuvCiCreate, which
 * gives up while the device count is 0. The handle from ZuvCiCreate carries a signature that
 * sending, receiving, closing and the channel number query check first. The first successful open
 * also decides, for the whole process, whether ZuvCiRecv waits with poll or by repeated reads.
 */
#include "channel/zuvci.h"

#include "support/debuglog.h"
#include "support/libclock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kivsrv;

const char *const kZuvCiDefaultPathTemplate = "/vmfs/devices/char/vmkdriver/kivaro-d0ccb%d";

namespace {

const char kSignature[4] = {'A', 'r', 'o', '!'};

int realStat(const char *path, struct stat *st)
{
    return ::stat(path, st);
}

// A socket stands for a device: connect it instead of opening it. The
// exclusive flag has no meaning there; the peer serves each connection apart.
int realOpen(const char *path, int flags)
{
    struct stat st;
    if (::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        // The path has to fit with its terminating zero, which the strcpy below relies on.
        if (std::strlen(path) >= sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::strcpy(addr.sun_path, path);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            // close() may overwrite errno, and ZuvCiCreate chooses its next step by the error of
            // the failed connect.
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        return fd;
    }
    return ::open(path, flags);
}

int realClose(int fd)
{
    return ::close(fd);
}

ssize_t realRead(int fd, void *buffer, size_t length)
{
    return ::read(fd, buffer, length);
}

// A peer that went away must not raise SIGPIPE in the agent: sockets are
// written with MSG_NOSIGNAL, and EPIPE becomes an I/O error.
ssize_t realWrite(int fd, const void *buffer, size_t length)
{
    const ssize_t n = ::send(fd, buffer, length, MSG_NOSIGNAL);
    // send() works on sockets only; a device node answers ENOTSOCK and is written with write()
    // instead.
    if (n < 0 && errno == ENOTSOCK)
        return ::write(fd, buffer, length);
    return n;
}

int realPoll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
    return LibPoll(fds, count, timeoutMs);
}

const ZuvCiSystemCalls kReal = {realStat, realOpen, realClose, realRead, realWrite, realPoll};
// Holds a pointer and no copy, so a table that is set here must stay alive for as long as calls
// may go through it.
std::atomic<const ZuvCiSystemCalls *> g_sys{&kReal};

const ZuvCiSystemCalls &sys()
{
    return *g_sys.load();
}

std::mutex g_mutex; // template, device count, poll test
std::string g_template = kZuvCiDefaultPathTemplate;
std::atomic<int> g_initCount{0};
// Usable devices have the numbers 0 to g_deviceCount - 1; the count is 0 again after the last
// ZuvCiTerminate.
uint32_t g_deviceCount = 0;
bool g_pollTested = false;
// Atomic because ZuvCiRecv reads it without taking g_mutex.
std::atomic<bool> g_usePoll{false};

// Puts the number in place of "%d" by cutting the string, so the template must contain one;
// ZuvCiSetDevicePathTemplate keeps that rule. The default template with 3 ends in "kivaro-d0ccb3".
std::string devicePath(const std::string &tmpl, int n)
{
    const size_t at = tmpl.find("%d");
    return tmpl.substr(0, at) + std::to_string(n) + tmpl.substr(at + 2);
}

bool validHandle(HZUVCI h)
{
    return h && std::memcmp(h->signature, kSignature, sizeof kSignature) == 0;
}

} // namespace

bool ZuvCiSetDevicePathTemplate(const char *pathTemplate)
{
    if (!pathTemplate)
        return false;
    const std::string t = pathTemplate;
    const size_t at = t.find("%d");
    // The first percent sign must be the one of "%d", with none after it. "a%%d" is refused
    // because its first percent sign stands before the match, and "a%d%s" because another follows.
    if (at == std::string::npos || t.find('%', at + 2) != std::string::npos || t.find('%') != at)
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_template = t;
    return true;
}

std::string ZuvCiGetDevicePathTemplate()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_template;
}

void ZuvCiSetSystemCalls(const ZuvCiSystemCalls *calls)
{
    g_sys.store(calls ? calls : &kReal);
}

const ZuvCiSystemCalls &ZuvCiRealSystemCalls()
{
    return kReal;
}

int ZuvCiInitialize(void *argument)
{
    BREL_LOG(DebugLevelTrace, "ZuvCiInitialize: (%p)", argument);
    std::lock_guard<std::mutex> lock(g_mutex);
    // A call counts even when it answers 1, so it needs its own ZuvCiTerminate. While the count is
    // above zero, later calls repeat the first result and do not look for devices again.
    if (g_initCount.fetch_add(1) > 0)
        return g_deviceCount ? 0 : 1;
    uint32_t count = 0;
    struct stat st;
    // The search stops at the first number whose stat fails, so the numbers must run from 0
    // without a gap: with devices 0, 1 and 3 the count is 2.
    while (count < ZUVCI_MAX_DEVICES && sys().stat(devicePath(g_template, int(count)).c_str(), &st) == 0)
        ++count;
    g_deviceCount = count;
    if (!count) {
        BREL_LOG(DebugLevelError, "ZuvCiInitialize: No kivaro devices found");
        return 1;
    }
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    // Seeds the random choice of the first device in ZuvCiCreate.
    std::srand(unsigned(tv.tv_usec));
    return 0;
}

void ZuvCiTerminate()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const int count = g_initCount.fetch_sub(1) - 1;
    // One call too many would leave the count at -1, and the next ZuvCiInitialize would then need
    // two calls' worth of counting; going back to 0 keeps the pairs matched.
    if (count < 0) {
        g_initCount.store(0);
        BREL_LOG(DebugLevelError, "ZuvCiTerminate: Init count below zero (%d)", count);
        return;
    }
    // The last release also forgets the poll decision, so the next initialisation counts the
    // devices anew and the next open tests poll again.
    if (count == 0) {
        g_deviceCount = 0;
        g_pollTested = false;
        g_usePoll = false;
    }
}

int ZuvCiCreate(void *reserved, HZUVCI *handle, uint64_t sendCount, uint64_t sendSize, uint64_t recvCount,
                uint64_t recvSize, uint32_t priority)
{
    (void)reserved;
    if (!handle)
        return ZUVCI_INVALID;
    *handle = nullptr;
    uint32_t devices;
    std::string tmpl;
    {
        // Copied under the lock and used after it, so other threads are not held up while devices
        // are being opened.
        std::lock_guard<std::mutex> lock(g_mutex);
        devices = g_deviceCount;
        tmpl = g_template;
    }
    if (!devices)
        return ZUVCI_NO_DEVICES;
    HZUVCI h = new (std::nothrow) ZUVCI_DEVICE;
    if (!h)
        return ZUVCI_NO_MEMORY;
    std::memset(h, 0, sizeof *h);
    h->sendBufferCount = sendCount;
    h->sendBufferSize = sendSize;
    h->recvBufferCount = recvCount;
    h->recvBufferSize = recvSize;
    h->priority = priority;
    // 0 is a valid descriptor, so the zeroed field cannot stand for "not open"; the loop below
    // runs while it is negative.
    h->fd = -1;
    h->channel = -1;

    // Scales the random number to the device count so that openers spread over the devices. With 4
    // devices and rand() at 1610612736, 0.75 * 4 gives 3, and the loop tries 3, 0, 1, 2.
    const uint32_t start = uint32_t(double(std::rand()) / 2147483648.0 * devices) % devices;
    for (uint32_t i = 0; i < devices && h->fd < 0; ++i) {
        const int n = int((start + i) % devices);
        const std::string path = devicePath(tmpl, n);
        const int fd = sys().open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            h->fd = fd;
            h->channel = n;
            break;
        }
        // Taken before any logging, which may change errno.
        const int err = errno;
        // Denied access ends the search at once. A busy device is passed over without a log line,
        // and after any other error the next device is still tried.
        if (err == EACCES) {
            BREL_LOG(DebugLevelError, "ZuvCiCreate: Access denied to %s", path.c_str());
            delete h;
            return ZUVCI_ACCESS_DENIED;
        }
        if (err != EBUSY)
            BREL_LOG(DebugLevelWarning, "ZuvCiCreate: Error %d while trying to open %s", err, path.c_str());
    }
    if (h->fd < 0) {
        BREL_LOG(DebugLevelError, "ZuvCiCreate: No channel available");
        delete h;
        return ZUVCI_NO_CHANNEL;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Tested once per initialisation, on a channel that has just been opened. Only an answer
        // of 0, nothing to read yet, turns poll on; an error or a reported event leaves ZuvCiRecv
        // counting reads.
        if (!g_pollTested) {
            g_pollTested = true;
            struct pollfd pfd = {h->fd, POLLIN, 0};
            if (sys().poll(&pfd, 1, 0) == 0) {
                g_usePoll = true;
                BREL_LOG(DebugLevelInfo, "ZuvCiCreate: Will use poll() system call");
            }
        }
    }
    LibSleepMs(1);
    // Written last: until here the zeroed signature keeps validHandle from accepting the handle.
    std::memcpy(h->signature, kSignature, sizeof kSignature);
    *handle = h;
    return ZUVCI_SUCCESS;
}

int ZuvCiOpen(void *reserved, HZUVCI *handle)
{
    (void)reserved;
    if (handle)
        *handle = nullptr;
    BREL_LOG(DebugLevelError, "ZuvCiOpen: Not implemented");
    return ZUVCI_NOT_IMPLEMENTED;
}

int ZuvCiClose(HZUVCI handle)
{
    if (!validHandle(handle))
        return ZUVCI_INVALID;
    // Descriptors 0 to 2, the standard streams, are not closed here.
    if (handle->fd > 2) {
        sys().close(handle->fd);
        LibSleepMs(1);
    }
    std::memset(handle->signature, 0, sizeof handle->signature);
    delete handle;
    return ZUVCI_SUCCESS;
}

uint32_t ZuvCiSend(HZUVCI handle, const void *buffer, uint32_t length, int *status)
{
    int dummy;
    // With a null status the results go to a local, so the paths below can write them without a
    // test.
    int &st = status ? *status : dummy;
    if (!validHandle(handle) || !buffer || length < ZUVCI_MIN_PACKET || length > ZUVCI_MAX_PACKET) {
        st = ZUVCI_INVALID;
        return 0;
    }
    const ssize_t n = sys().write(handle->fd, buffer, length);
    if (n < 0) {
        st = errno == EBUSY ? ZUVCI_BUSY : ZUVCI_IO_ERROR;
        return 0;
    }
    st = ZUVCI_SUCCESS;
    return uint32_t(n);
}

uint32_t ZuvCiRecv(HZUVCI handle, void *buffer, uint32_t length, int *status, const uint32_t *timeoutMs)
{
    int dummy;
    int &st = status ? *status : dummy;
    if (!validHandle(handle) || !buffer) {
        st = ZUVCI_INVALID;
        return 0;
    }
    const uint32_t timeout = timeoutMs ? *timeoutMs : 0;
    uint32_t attempts = 1;
    if (g_usePoll) {
        // The wait is taken in slices, so a stop request of the process ends
        // it within one slice rather than at the end of the time-out.
        const uint64_t start = LibMonotonicMs();
        int rc;
        for (;;) {
            struct pollfd pfd = {handle->fd, POLLIN, 0};
            // Measured from the start in every round, so a slice cut short by a signal does not
            // lengthen the wait. Once 5200 ms of a 5000 ms time-out are spent, the rest is 0 and
            // does not wrap.
            const uint64_t spent = LibMonotonicMs() - start;
            const uint32_t left = spent >= timeout ? 0 : uint32_t(timeout - spent);
            rc = sys().poll(&pfd, 1, int(left < kLibStopSliceMs ? left : kLibStopSliceMs));
            if (rc > 0 || (rc < 0 && errno != EINTR))
                break;
            // An empty slice ends the wait only if it covered all the time left. A stop request is
            // reported as a time-out too, and an interrupted poll otherwise starts another round.
            if (LibStopRequested() || (rc == 0 && left <= kLibStopSliceMs)) {
                rc = 0;
                break;
            }
        }
        if (rc == 0) {
            st = ZUVCI_RECV_TIMEOUT;
            return 0;
        }
        if (rc < 0) {
            st = ZUVCI_IO_ERROR;
            return 0;
        }
    } else if (timeoutMs) {
        // Without poll the time-out becomes a number of reads: 5000 / 2000 + 1 gives 3, and below
        // 2000 ms there is one.
        attempts = timeout / 2000 + 1;
    }
    for (;;) {
        const ssize_t n = sys().read(handle->fd, buffer, length);
        if (n > 0) {
            st = ZUVCI_SUCCESS;
            return uint32_t(n);
        }
        // An interrupted read is repeated without using up an attempt.
        if (n < 0 && errno == EINTR)
            continue;
        // A read of nothing is a peer that closed its end of the channel.
        if (n == 0 || errno != EAGAIN) {
            st = ZUVCI_IO_ERROR;
            return 0;
        }
        // After a poll attempts is still 1, so a read that finds nothing despite the reported
        // event ends as a time-out.
        if (--attempts == 0) {
            st = ZUVCI_RECV_TIMEOUT;
            return 0;
        }
    }
}

int32_t ZuvCiGetChannelNumber(HZUVCI handle, int *status)
{
    if (!validHandle(handle)) {
        if (status)
            *status = ZUVCI_INVALID;
        return -1;
    }
    if (status)
        *status = ZUVCI_SUCCESS;
    return handle->channel;
}
