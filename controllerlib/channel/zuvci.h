#pragma once
// Device layer of the host channel: finds the controller's channel devices,
// opens a free one exclusively, and writes and reads single packets.
//
// A device path that stat() reports as a Unix socket is connected as a
// SOCK_SEQPACKET socket instead of opened, one connection per channel, so a
// controller stand-in can serve the same packet boundaries.
#include <cstdint>
#include <string>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

// Device status codes (the `status` out-value of the device operations).
enum ZuvCiStatus : int {
    ZUVCI_SUCCESS = 0,
    ZUVCI_NO_DEVICES = 1,
    ZUVCI_NO_MEMORY = 3,
    ZUVCI_NO_CHANNEL = 12,
    ZUVCI_BUSY = 20,
    ZUVCI_RECV_TIMEOUT = 21,
    ZUVCI_ACCESS_DENIED = 24,
    ZUVCI_NOT_IMPLEMENTED = 31,
    ZUVCI_IO_ERROR = 38,
    ZUVCI_INVALID = 39,
};

constexpr uint32_t ZUVCI_MIN_PACKET = 8;
constexpr uint32_t ZUVCI_MAX_PACKET = 4096;
constexpr uint32_t ZUVCI_MAX_DEVICES = 24;

struct ZUVCI_DEVICE
{
    char signature[4]; // "Aro!"
    uint64_t sendBufferCount;
    uint64_t sendBufferSize;
    uint64_t recvBufferCount;
    uint64_t recvBufferSize;
    uint32_t priority;
    int32_t fd;      // -1 when closed
    int32_t channel; // the device number in the path
};
typedef ZUVCI_DEVICE *HZUVCI;

int ZuvCiInitialize(void *argument);
void ZuvCiTerminate();
int ZuvCiCreate(void *reserved, HZUVCI *handle, uint64_t sendCount, uint64_t sendSize, uint64_t recvCount,
                uint64_t recvSize, uint32_t priority);
int ZuvCiOpen(void *reserved, HZUVCI *handle);
int ZuvCiClose(HZUVCI handle);
uint32_t ZuvCiSend(HZUVCI handle, const void *buffer, uint32_t length, int *status);
// timeoutMs may be null: no wait.
uint32_t ZuvCiRecv(HZUVCI handle, void *buffer, uint32_t length, int *status, const uint32_t *timeoutMs);
int32_t ZuvCiGetChannelNumber(HZUVCI handle, int *status = nullptr);

// The device path template: one "%d" for the channel number from 0 and no
// other conversion. Hosts whose controller devices live elsewhere set another
// before the device layer is first initialised. Answers false (and keeps the
// old value) for a template that is not of that form.
bool ZuvCiSetDevicePathTemplate(const char *pathTemplate);
std::string ZuvCiGetDevicePathTemplate();
extern const char *const kZuvCiDefaultPathTemplate;

// The system calls the device layer makes, for a device that a test plays.
// Every member must be set; ZuvCiSetSystemCalls(nullptr) restores the real ones.
struct ZuvCiSystemCalls
{
    int (*stat)(const char *path, struct stat *st);
    int (*open)(const char *path, int flags); // answers a descriptor or -1 with errno
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t length);
    ssize_t (*write)(int fd, const void *buffer, size_t length);
    int (*poll)(struct pollfd *fds, nfds_t count, int timeoutMs);
};
void ZuvCiSetSystemCalls(const ZuvCiSystemCalls *calls);
const ZuvCiSystemCalls &ZuvCiRealSystemCalls();
