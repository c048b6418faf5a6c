// libFuzzer target for the SMBIOS walk: any bytes as a structure table index
// without reading past the table, every lookup, string and field accessor
// stays inside it, and the virtual NIC's record walk stays inside its
// structure. The reader gets the table through its physical-memory hook;
// where /vmfs is a private tmpfs (the fuzz namespace), the table also goes to
// the device path so the process-wide reader and the virtual NIC see it. The
// NIC is never probed: fuzzed addresses are no place to connect to.
#include "smbios/smbiosreader.h"
#include "smbios/vnic.h"

#include "fuzzsupport.h"

#include <cstdint>
#include <cstring>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

using vekfuzz::check;
using kivsrv::SmbiosHeader;
using kivsrv::SmbiosReader;

namespace {

const uint64_t kTableAddress = 0x7F000;

// Serves the legacy entry point and the fuzzed table.
class FuzzReader : public SmbiosReader
{
public:
    FuzzReader(const uint8_t *data, size_t size) : m_table(data, data + size) {}

protected:
    bool ReadPhysicalMemory(uint64_t address, uint8_t *buffer, uint32_t length) override
    {
        if (address == 0xF0000) {
            std::memset(buffer, 0, length);
            std::memcpy(buffer + 0x20, "_SM_", 4);
            std::memcpy(buffer + 0x20 + 16, "_DMI_", 5);
            buffer[0x20 + 22] = static_cast<uint8_t>(m_table.size());
            buffer[0x20 + 23] = static_cast<uint8_t>(m_table.size() >> 8);
            for (int i = 0; i < 4; ++i)
                buffer[0x20 + 24 + i] = static_cast<uint8_t>(kTableAddress >> (8 * i));
            return true;
        }
        if (address == kTableAddress && length == m_table.size()) {
            std::memcpy(buffer, m_table.data(), length);
            return true;
        }
        return false;
    }

private:
    std::vector<uint8_t> m_table;
};

bool deviceIsPrivate()
{
    static const bool private_ = [] {
        struct statfs fs;
        return ::statfs("/vmfs", &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    }();
    return private_;
}

void touchStrings(const char *text)
{
    check(std::strlen(text) < 65536, "a string longer than the table");
}

void walkAll(SmbiosReader &reader)
{
    uint32_t total = 0;
    for (int type = 0; type < 256; ++type) {
        const std::vector<const SmbiosHeader *> all = reader.FindAll(static_cast<uint8_t>(type));
        check(all.size() == reader.Count(static_cast<uint8_t>(type)), "count differs from the list");
        total += static_cast<uint32_t>(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            check(reader.Find(static_cast<uint8_t>(type), static_cast<uint32_t>(i)) == all[i], "find differs");
            check(all[i]->type == type && all[i]->length >= 4, "a structure of another type or too short");
            check(reader.FindByHandle(all[i]->handle()) != nullptr, "a handle that is not found");
            for (int number = 0; number < 8; ++number)
                touchStrings(reader.GetString(all[i], static_cast<uint8_t>(number)));
        }
    }
    check(total == reader.StructureCount(), "structures counted apart");
    const char *texts[] = {
        reader.GetBiosVendor(), reader.GetBiosVersion(), reader.GetBiosReleaseDate(),
        reader.GetSystemManufacturer(), reader.GetSystemProduct(), reader.GetSystemVersion(),
        reader.GetSystemSerialNumber(), reader.GetSystemSku(), reader.GetSystemFamily(),
        reader.GetBoardManufacturer(), reader.GetBoardProduct(), reader.GetBoardVersion(),
        reader.GetBoardSerialNumber(), reader.GetChassisManufacturer(), reader.GetChassisSerialNumber(),
        reader.GetChassisAssetTag(), reader.GetOemVersionText1(), reader.GetOemVersionText2(), reader.GetOemText(),
        reader.GetVersionDate(), reader.GetVersionFamily(),
    };
    for (const char *text : texts)
        touchStrings(text);
    for (uint32_t i = 0; i < 8; ++i) {
        touchStrings(reader.GetVersionText(i));
        reader.GetVersionNumber(i);
    }
    uint8_t uuid[16];
    reader.GetSystemUuid(uuid);
    reader.GetOemValue();
    reader.GetSystemRomVersion();
    reader.GetFourPartVersion();
    reader.GetBiosMajorRelease();
    reader.GetControllerFirmwareMinor();
    reader.TestTpmStatus(0xFF);
    reader.GetTpmKind();
    for (const uint8_t *entry : reader.GetOemEntries())
        check(reader.FindOemEntry(static_cast<uint32_t>(entry[0]) | (static_cast<uint32_t>(entry[1]) << 8) |
                                  (static_cast<uint32_t>(entry[2]) << 16) | (static_cast<uint32_t>(entry[3]) << 24)) !=
                  nullptr,
              "an entry that is not found");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65535 - 31)
        return 0;
    // The device comes first for any reader: none while the hook serves.
    if (deviceIsPrivate())
        ::unlink(SmbiosReader::kDevicePath);
    FuzzReader reader(data, size);
    // An empty reader loads again on every lookup; a few show that it stays
    // empty, the whole walk is for tables with structures.
    if (reader.EnsureLoaded())
        walkAll(reader);
    else
        check(!reader.Find(0) && !reader.IsTpmEnabled() && !*reader.GetBiosVendor(), "an empty table answers");

    if (!deviceIsPrivate())
        return 0;
    for (const char *dir : {"/vmfs/devices", "/vmfs/devices/char", "/vmfs/devices/char/mem"})
        ::mkdir(dir, 0755);
    std::string device(31, '\0'); // the entry point, which is not read
    device.append(reinterpret_cast<const char *>(data), size);
    if (!vekfuzz::writeBytes(QString::fromLatin1(SmbiosReader::kDevicePath),
                             reinterpret_cast<const uint8_t *>(device.data()), device.size()))
        return 0;
    kivsrv::GetSmbiosReader().Unload();
    Aro::VNIC::Forget();
    if (Aro::VNIC::Exists()) {
        check(std::strlen(Aro::VNIC::GetServiceHostName().c_str()) < 256, "a host name longer than its record");
        Aro::VNIC::GetServiceAddress();
        Aro::VNIC::GetHostAddress();
        Aro::VNIC::GetPort();
    }
    return 0;
}
