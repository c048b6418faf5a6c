// Controller virtual NIC: the host interface structure, its Redfish-over-IP
// record and the connection probe.
#include "smbios/vnic.h"

#include "smbios/smbiosreader.h"
#include "support/debuglog.h"
#include "support/libclock.h"
#include "support/result.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using kivsrv::CountedString;

namespace {

// Host interface structure.
const uint32_t kInterfaceType = 4;   // 0x40: network host interface
// These offsets count from the start of the SMBIOS structure, unlike the record offsets further
// down, which count from the start of a record's data.
const uint32_t kInterfaceLength = 5; // length n of the interface data
const uint32_t kDeviceType = 6;      // first byte of the interface data
const uint8_t kNetworkHostInterface = 0x40;
const uint8_t kMinInterfaceLength = 8;
const uint8_t kDeviceTypeExpected = 2;

// Redfish-over-IP protocol record data.
const uint8_t kRedfishOverIp = 4;
// The minimum takes in the name length at offset 90 and one byte at 91. Fixed fields can therefore
// be read from an accepted record without further checks, and recordLength - kHostName cannot wrap
// below zero.
const uint32_t kMinRecordLength = 92;
const uint32_t kHostAddressFormat = 17;
const uint32_t kHostAddress = 18;
const uint32_t kServiceAddressFormat = 51;
const uint32_t kServiceAddress = 52;
const uint32_t kServicePort = 84;
const uint32_t kHostNameLength = 90;
const uint32_t kHostName = 91;
const uint8_t kFormatIPv4 = 1;
const uint8_t kFormatIPv6 = 2;

const uint16_t kDefaultPort = 443;
const int kDefaultProbeTimeoutMs = 10000;

// Everything the functions below share. The record and its length have meaning only once `found`
// is set, and `ready` only once `probed` is set. No lock guards the state here, so callers on
// several threads have to serialise their calls.
struct VnicState
{
    bool found = false;
    // A record's length is a single byte, so 255 bytes hold the largest one. Because it is a copy,
    // it stays usable after the SMBIOS table is unloaded.
    uint8_t record[255] = {}; // the record's data, copied out of the table
    uint32_t recordLength = 0;
    bool probed = false;
    bool ready = false;
    int probeTimeoutMs = kDefaultProbeTimeoutMs;
};

VnicState g_vnic;

// The port is stored low byte first: 0xBB 0x01 reads as 0x01BB, which is 443. The result is in
// host order.
uint16_t storedPort()
{
    return static_cast<uint16_t>(g_vnic.record[kServicePort] | (g_vnic.record[kServicePort + 1] << 8));
}

// The first Redfish-over-IP record with an IPv4 service address; records
// must lie whole inside the structure.
bool findRecord(const kivsrv::SmbiosHeader *s)
{
    // The bytes are read directly, so the caller must already have checked that the interface
    // length field lies inside the structure, as Exists does.
    const uint8_t *b = s->bytes();
    const uint32_t n = b[kInterfaceLength];
    // The record count follows the interface data. With n = 8 it stands at offset 14 and the first
    // record starts at 15.
    uint32_t pos = kDeviceType + n;
    if (pos >= s->length)
        return false;
    uint32_t records = b[pos++];
    // Type and length bytes must both lie inside the structure before they are read. The stored
    // count is only an upper limit; the walk also ends where the structure does.
    for (; records > 0 && pos + 2 <= s->length; --records) {
        const uint8_t type = b[pos];
        const uint32_t length = b[pos + 1];
        const uint8_t *data = b + pos + 2;
        if (pos + 2 + length > s->length)
            break;
        // The length test has to come before the look at the address format, which lies at offset
        // 51 of the data. Records of other kinds are stepped over.
        if (type == kRedfishOverIp && length >= kMinRecordLength && data[kServiceAddressFormat] == kFormatIPv4) {
            std::memcpy(g_vnic.record, data, length);
            g_vnic.recordLength = length;
            return true;
        }
        pos += 2 + length;
    }
    return false;
}

// A TCP connection to the service address can be made within the wait.
bool probe()
{
    const uint8_t *record = g_vnic.record;
    // A stored port of 0 means the default for the probe, whereas GetPort hands the 0 on to its
    // caller.
    const uint16_t port = storedPort() ? storedPort() : kDefaultPort;
    struct sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    socklen_t addressLength = 0;
    if (record[kServiceAddressFormat] == kFormatIPv6) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, record + kServiceAddress, 16);
        addressLength = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<struct sockaddr_in *>(&address);
        in4->sin_family = AF_INET;
        // The port needs converting to network order, while the address bytes are copied as they
        // stand in the record.
        in4->sin_port = htons(port);
        std::memcpy(&in4->sin_addr, record + kServiceAddress, 4);
        addressLength = sizeof *in4;
    }
    // A non-blocking socket makes connect return at once, so the wait is bounded by the probe
    // timeout and not by the system's own connect limit.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool reachable = false;
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&address), addressLength) == 0) {
        reachable = true;
    } else if (errno == EINPROGRESS) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t errorLength = sizeof error;
        // Writable also means a refused connection: the socket's error tells.
        reachable = kivsrv::LibPoll(&pfd, 1, g_vnic.probeTimeoutMs) == 1 && (pfd.revents & POLLOUT) &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0 && error == 0;
    }
    ::close(fd);
    return reachable;
}

} // namespace

namespace Aro {
namespace VNIC {

// Only success is remembered. After a failure the next call searches the table again, and the
// stored record is untouched because findRecord copies only a record it accepts.
bool Exists()
{
    if (g_vnic.found)
        return true;
    const kivsrv::SmbiosHeader *s = kivsrv::GetSmbiosReader().Find(kivsrv::kSmbiosHostInterface);
    if (!s)
        return false;
    uint8_t type = 0;
    uint8_t length = 0;
    uint8_t device = 0;
    // The order matters: each value is compared only after its read succeeded, and these reads
    // establish that the fields findRecord uses directly are inside the structure.
    if (!kivsrv::SmbiosReader::ReadByte(s, kInterfaceType, type) || type != kNetworkHostInterface ||
        !kivsrv::SmbiosReader::ReadByte(s, kInterfaceLength, length) || length < kMinInterfaceLength ||
        !kivsrv::SmbiosReader::ReadByte(s, kDeviceType, device) || device != kDeviceTypeExpected)
        return false;
    if (!findRecord(s)) {
        BREL_LOG(kivsrv::DebugLevelError, "Aro::VNIC::Exists: No IPv4 protocol");
        return false;
    }
    g_vnic.found = true;
    return true;
}

bool ReadyToUse(bool force)
{
    if (!force && g_vnic.probed)
        return g_vnic.ready;
    // The answer is marked as known before anything can fail, so every early return below leaves a
    // remembered "not ready". That includes a missing interface: an unforced call keeps answering
    // false until a forced one or Forget.
    g_vnic.probed = true;
    g_vnic.ready = false;
    if (!Exists())
        return false;
    BREL_LOG(kivsrv::DebugLevelTrace, "Aro::VNIC::ReadyToUse: Checking VNIC");
    // This can block the caller for as long as the probe timeout.
    if (!probe()) {
        BREL_LOG(kivsrv::DebugLevelError, "Aro::VNIC::ReadyToUse: Can't connect using VNIC!");
        return false;
    }
    BREL_LOG(kivsrv::DebugLevelInfo, "Aro::VNIC::ReadyToUse: VNIC is ready");
    g_vnic.ready = true;
    return true;
}

uint16_t GetPort()
{
    return Exists() ? storedPort() : kDefaultPort;
}

CountedString GetServiceAddress()
{
    if (!Exists())
        return CountedString();
    return kivsrv::FormatIpAddress(g_vnic.record[kServiceAddressFormat], g_vnic.record + kServiceAddress);
}

CountedString GetHostAddress()
{
    if (!Exists())
        return CountedString();
    // The host address has its own format byte, which the record search does not test, so the text
    // may be IPv6 or empty even though the service address is IPv4.
    return kivsrv::FormatIpAddress(g_vnic.record[kHostAddressFormat], g_vnic.record + kHostAddress);
}

CountedString GetServiceHostName()
{
    if (!Exists())
        return CountedString();
    // The name's length is the record's to claim, but it must end inside it.
    uint32_t length = g_vnic.record[kHostNameLength];
    // With a record of 100 bytes, at most 100 - 91 = 9 bytes can belong to the name, whatever the
    // length byte says.
    if (length > g_vnic.recordLength - kHostName)
        length = g_vnic.recordLength - kHostName;
    // Stored names may carry their terminating zero.
    const char *name = reinterpret_cast<const char *>(g_vnic.record + kHostName);
    // The count stops at the first zero, so a stored length of 5 for "host" and its zero gives
    // four characters.
    return CountedString(name, ::strnlen(name, length));
}

int GetStatus()
{
    if (!Exists())
        return kivsrv::ResultNotFound;
    // The first call may run the probe and wait for it; later calls reuse the remembered answer.
    return ReadyToUse(false) ? kivsrv::ResultOk : kivsrv::ResultNotSupported;
}

CountedString Refresh()
{
    Exists();
    return CountedString();
}

void SetProbeTimeoutMs(int timeoutMs)
{
    g_vnic.probeTimeoutMs = timeoutMs;
}

int ProbeTimeoutMs()
{
    return g_vnic.probeTimeoutMs;
}

// The timeout is a setting and not a finding, so it is carried over the reset. The SMBIOS reader
// keeps its table, and the next Exists searches that.
void Forget()
{
    const int timeout = g_vnic.probeTimeoutMs;
    g_vnic = VnicState();
    g_vnic.probeTimeoutMs = timeout;
}

} // namespace VNIC
} // namespace Aro

namespace kivsrv {

// The caller must supply at least 4 readable bytes for format 1 and 16 for format 2, as no length
// is passed. Null gives an empty text.
CountedString FormatIpAddress(int format, const uint8_t *bytes)
{
    CountedString text;
    if (!bytes)
        return text;
    if (format == kFormatIPv4) {
        text.Format("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (format == kFormatIPv6) {
        char buffer[INET6_ADDRSTRLEN];
        text = ::inet_ntop(AF_INET6, bytes, buffer, sizeof buffer) ? buffer : "[0::0]";
    }
    return text;
}

} // namespace kivsrv
