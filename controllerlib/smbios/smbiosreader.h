#pragma once
// Reader of the server's SMBIOS structure table.
//
// The table comes from the ESXi SMBIOS device; elsewhere the legacy scan of
// physical memory has no way to read memory, so the table stays empty and every
// lookup answers "nothing". The table is outside input: the walk stops at the
// first structure that is malformed or runs past the table, and every field read
// checks the structure's formatted length.
#include "support/countedstring.h"

#include <cstdint>
#include <vector>

namespace kivsrv {

// One structure as it lies in the table: type, formatted length, handle
// (little-endian), then the formatted fields and the string set. Byte fields
// only, so a structure may start at any offset of the table.
struct SmbiosHeader {
    uint8_t type;
    uint8_t length;
    uint8_t handleBytes[2];

    uint16_t handle() const { return static_cast<uint16_t>(handleBytes[0] | (handleBytes[1] << 8)); }
    const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(this); }
};

// The structure types the library looks at.
enum SmbiosType : uint8_t {
    kSmbiosBios = 0,
    kSmbiosSystem = 1,
    kSmbiosBoard = 2,
    kSmbiosChassis = 3,
    kSmbiosHostInterface = 42,
    kSmbiosOemVersions = 193,
    kSmbiosOemText = 195,
    kSmbiosVersionRecord = 216,
    kSmbiosTrustedModule = 224,
    kSmbiosOemEntries = 229,
};

// Version-record ids of the type 216 structures.
enum SmbiosVersionId : uint16_t {
    kVersionSystemRom = 1,
    kVersionFamily = 3,
    kVersionDate = 4,
    kVersionIndexed = 8,
    kVersionFourPart = 9,
};

class SmbiosReader
{
public:
    static const char *const kDevicePath; // "/vmfs/devices/char/mem/smbios"

    explicit SmbiosReader(bool loadNow = false);
    SmbiosReader(const SmbiosReader &) = delete;
    SmbiosReader &operator=(const SmbiosReader &) = delete;

    // True when structures are known; otherwise loads and indexes again, so
    // every lookup retries while nothing was found.
    bool EnsureLoaded();
    // Forgets the table (the next lookup loads it again). Pointers handed out
    // before are no longer valid.
    void Unload();

    uint32_t TableLength() const { return static_cast<uint32_t>(m_table.size()); }
    uint32_t StructureCount() const { return static_cast<uint32_t>(m_structures.size()); }

    // The index-th structure (from 0) of a type, or null.
    const SmbiosHeader *Find(uint8_t type, uint32_t index = 0);
    const SmbiosHeader *FindByHandle(uint16_t handle);
    uint32_t Count(uint8_t type);
    std::vector<const SmbiosHeader *> FindAll(uint8_t type);

    // Type 216 structures whose 16-bit field at offset 4 equals the id.
    const SmbiosHeader *FindVersionRecord(uint16_t id, uint32_t index = 0);
    uint32_t CountVersionRecords(uint16_t id);
    std::vector<const SmbiosHeader *> FindAllVersionRecords(uint16_t id);

    // Text of a string number (from 1) of a structure of this table; number 0,
    // a number beyond the structure's strings or no structure give "".
    const char *GetString(const SmbiosHeader *structure, uint8_t number) const;
    // Text of the string whose number stands in the byte at `offset`, "" when
    // the formatted area ends before it.
    const char *GetStringAt(const SmbiosHeader *structure, uint32_t offset) const;

    // Checked field reads: false (and nothing written) when the field does
    // not lie inside the structure's formatted area.
    static bool ReadByte(const SmbiosHeader *structure, uint32_t offset, uint8_t &value);
    static bool ReadWord(const SmbiosHeader *structure, uint32_t offset, uint16_t &value);
    static bool ReadDword(const SmbiosHeader *structure, uint32_t offset, uint32_t &value);

    // ---- field accessors (smbiosreader_fields.cpp) ----
    const char *GetBiosVendor();
    const char *GetBiosVersion();
    const char *GetBiosReleaseDate();
    uint8_t GetBiosMajorRelease();
    uint8_t GetBiosMinorRelease();
    uint8_t GetControllerFirmwareMajor();
    uint8_t GetControllerFirmwareMinor();
    const char *GetSystemManufacturer();
    const char *GetSystemProduct();
    const char *GetSystemVersion();
    const char *GetSystemSerialNumber();
    // 16 bytes; zeros when there is no type 1 structure.
    void GetSystemUuid(uint8_t uuid[16]);
    const char *GetSystemSku();
    const char *GetSystemFamily();
    const char *GetBoardManufacturer();
    const char *GetBoardProduct();
    const char *GetBoardVersion();
    const char *GetBoardSerialNumber();
    const char *GetChassisManufacturer();
    const char *GetChassisSerialNumber();
    const char *GetChassisAssetTag();
    // OEM type 193: the strings at offsets 7 and 8.
    const char *GetOemVersionText1();
    const char *GetOemVersionText2();
    // OEM type 195: the string at offset 4 and the value at offset 5.
    const char *GetOemText();
    // "!%04X", "" for 0 or when the field is missing.
    CountedString GetOemValue();

    // Trusted-module status (type 224 byte 4); the raw byte, and whether any
    // of the bits in `mask` is set. `IsTpmEnabled` is bit 0.
    uint8_t GetTpmStatus();
    bool TestTpmStatus(uint8_t mask);
    bool IsTpmEnabled() { return TestTpmStatus(0x01); }
    // Trusted-module kind: the low 4 bits of type 224 byte 6, and whether it is 3.
    uint8_t GetTpmKind();
    bool IsTpmKind3() { return GetTpmKind() == 3; }

    // OEM type 229 entries of 16 bytes from offset 4.
    std::vector<const uint8_t *> GetOemEntries();
    // The entry whose leading 32-bit value equals `value` in either byte order.
    const uint8_t *FindOemEntry(uint32_t value);

    // Version records, from type 216 or the older type 193 layout.
    const char *GetVersionText(uint32_t index);
    uint16_t GetVersionNumber(uint32_t index);
    const char *GetVersionDate();
    const char *GetVersionFamily();
    // "1.23" from a type 216 text "v1.23 ..."; else "%d.%02d" of the BIOS
    // release bytes when they hold a release.
    CountedString GetSystemRomVersion();
    // "%04x.%04x.%04x.%04x" of type 216 id 9; "" without it.
    CountedString GetFourPartVersion();

protected:
    // Reads physical memory for the legacy scan; this system has no way to, so
    // it answers false.
    virtual bool ReadPhysicalMemory(uint64_t address, uint8_t *buffer, uint32_t length);

private:
    bool LoadFromDevice();
    bool LoadFromLegacyScan();
    void Index();
    // Position in m_structures where a search for `type` starts.
    size_t StartOf(uint8_t type) const;
    bool Contains(const SmbiosHeader *structure) const;

    std::vector<uint8_t> m_table;
    std::vector<const SmbiosHeader *> m_structures; // in table order
    std::vector<uint32_t> m_firstOfType;            // 256 positions into m_structures
};

// The process-wide reader, loaded on first use.
SmbiosReader &GetSmbiosReader();

// Bit 0 of byte 4 of the first type 224 structure of the process-wide reader.
bool IsTpmEnabled();

} // namespace kivsrv
