// SMBIOS reader: field accessors. Each answers "" or 0 when the structure or
// the field is missing.
#include "smbios/smbiosreader.h"

#include <cstring>

namespace kivsrv {

namespace {

// The zero set beforehand is the answer on failure: ReadByte writes nothing when the offset lies
// outside the formatted area. A stored 0 and a missing field therefore look the same to callers.
uint8_t byteOf(const SmbiosHeader *s, uint32_t offset)
{
    uint8_t value = 0;
    SmbiosReader::ReadByte(s, offset, value);
    return value;
}

} // namespace

const char *SmbiosReader::GetBiosVendor() { return GetStringAt(Find(kSmbiosBios), 4); }
const char *SmbiosReader::GetBiosVersion() { return GetStringAt(Find(kSmbiosBios), 5); }
const char *SmbiosReader::GetBiosReleaseDate() { return GetStringAt(Find(kSmbiosBios), 8); }
uint8_t SmbiosReader::GetBiosMajorRelease() { return byteOf(Find(kSmbiosBios), 20); }
uint8_t SmbiosReader::GetBiosMinorRelease() { return byteOf(Find(kSmbiosBios), 21); }
uint8_t SmbiosReader::GetControllerFirmwareMajor() { return byteOf(Find(kSmbiosBios), 22); }
uint8_t SmbiosReader::GetControllerFirmwareMinor() { return byteOf(Find(kSmbiosBios), 23); }

const char *SmbiosReader::GetSystemManufacturer() { return GetStringAt(Find(kSmbiosSystem), 4); }
const char *SmbiosReader::GetSystemProduct() { return GetStringAt(Find(kSmbiosSystem), 5); }
const char *SmbiosReader::GetSystemVersion() { return GetStringAt(Find(kSmbiosSystem), 6); }
const char *SmbiosReader::GetSystemSerialNumber() { return GetStringAt(Find(kSmbiosSystem), 7); }
const char *SmbiosReader::GetSystemSku() { return GetStringAt(Find(kSmbiosSystem), 25); }
const char *SmbiosReader::GetSystemFamily() { return GetStringAt(Find(kSmbiosSystem), 26); }

// The bytes are copied in table order with no swapping of the leading fields, so any textual form
// is up to the caller.
void SmbiosReader::GetSystemUuid(uint8_t uuid[16])
{
    std::memset(uuid, 0, 16);
    const SmbiosHeader *s = Find(kSmbiosSystem);
    // The field covers bytes 8 to 23, so a formatted length of at least 24 is needed. A shorter
    // structure leaves the zeros from the memset.
    if (s && s->length >= 8 + 16)
        std::memcpy(uuid, s->bytes() + 8, 16);
}

const char *SmbiosReader::GetBoardManufacturer() { return GetStringAt(Find(kSmbiosBoard), 4); }
const char *SmbiosReader::GetBoardProduct() { return GetStringAt(Find(kSmbiosBoard), 5); }
const char *SmbiosReader::GetBoardVersion() { return GetStringAt(Find(kSmbiosBoard), 6); }
const char *SmbiosReader::GetBoardSerialNumber() { return GetStringAt(Find(kSmbiosBoard), 7); }

const char *SmbiosReader::GetChassisManufacturer() { return GetStringAt(Find(kSmbiosChassis), 4); }
const char *SmbiosReader::GetChassisSerialNumber() { return GetStringAt(Find(kSmbiosChassis), 7); }
const char *SmbiosReader::GetChassisAssetTag() { return GetStringAt(Find(kSmbiosChassis), 8); }

const char *SmbiosReader::GetOemVersionText1() { return GetStringAt(Find(kSmbiosOemVersions), 7); }
const char *SmbiosReader::GetOemVersionText2() { return GetStringAt(Find(kSmbiosOemVersions), 8); }
const char *SmbiosReader::GetOemText() { return GetStringAt(Find(kSmbiosOemText), 4); }

CountedString SmbiosReader::GetOemValue()
{
    const SmbiosHeader *s = Find(kSmbiosOemText);
    uint16_t value = 0;
    CountedString text;
    // The word covers bytes 5 and 6, hence a length of at least 7. A stored 0x0A5F gives "!0A5F",
    // with leading zeros kept to four digits.
    if (s && s->length > 6 && ReadWord(s, 5, value) && value != 0)
        text.Format("!%04X", value);
    return text;
}

uint8_t SmbiosReader::GetTpmStatus() { return byteOf(Find(kSmbiosTrustedModule), 4); }
// One matching bit is enough: status 0x02 passes mask 0x03. A mask of 0 gives false.
bool SmbiosReader::TestTpmStatus(uint8_t mask) { return (GetTpmStatus() & mask) != 0; }

uint8_t SmbiosReader::GetTpmKind()
{
    const SmbiosHeader *s = Find(kSmbiosTrustedModule);
    // The high four bits of the byte are dropped, so 0x23 answers 3. The result stays within 0 to
    // 15.
    return s && s->length > 6 ? byteOf(s, 6) & 0x0F : 0;
}

// The pointers lead straight into the table and are not copies, so they must not be used after
// Unload. Only the first type 229 structure is looked at.
std::vector<const uint8_t *> SmbiosReader::GetOemEntries()
{
    std::vector<const uint8_t *> entries;
    const SmbiosHeader *s = Find(kSmbiosOemEntries);
    if (!s || s->length < 4)
        return entries;
    // The division drops an incomplete last entry: length 44 leaves 40 bytes, which is two
    // entries, and the last 8 bytes are ignored. The length check above keeps the unsigned
    // subtraction from wrapping.
    const uint32_t count = (s->length - 4u) / 16u;
    for (uint32_t i = 0; i < count; ++i)
        entries.push_back(s->bytes() + 4 + 16 * i);
    return entries;
}

const uint8_t *SmbiosReader::FindOemEntry(uint32_t value)
{
    const uint32_t swapped = __builtin_bswap32(value);
    for (const uint8_t *entry : GetOemEntries()) {
        // The value is put together byte by byte as little-endian, since an entry may start at an
        // unaligned address. Bytes 01 02 03 04 give 0x04030201, so the entry is found by that
        // value and by 0x01020304. The first match in table order wins.
        const uint32_t lead = static_cast<uint32_t>(entry[0]) | (static_cast<uint32_t>(entry[1]) << 8) |
                              (static_cast<uint32_t>(entry[2]) << 16) | (static_cast<uint32_t>(entry[3]) << 24);
        if (lead == value || lead == swapped)
            return entry;
    }
    return nullptr;
}

// The index counts the type 216 records with the indexed id, or picks one of six slots in the
// older layout. The older layout is consulted only when no such record exists; a record that has
// no string still ends the search.
const char *SmbiosReader::GetVersionText(uint32_t index)
{
    if (const SmbiosHeader *record = FindVersionRecord(kVersionIndexed, index))
        return GetStringAt(record, 6);
    const SmbiosHeader *s = Find(kSmbiosOemVersions);
    // Indexes 0 to 5 select the string-number bytes 22 to 27, so the length must reach 28 for the
    // whole set to be present.
    if (index <= 5 && s && s->length >= 28)
        return GetStringAt(s, 22 + index);
    return "";
}

uint16_t SmbiosReader::GetVersionNumber(uint32_t index)
{
    // Here the high byte comes first: bytes 0x02 and 0x10 give 2 * 256 + 16 = 528.
    if (const SmbiosHeader *record = FindVersionRecord(kVersionIndexed, index))
        return static_cast<uint16_t>(byteOf(record, 10) * 256 + byteOf(record, 11));
    const SmbiosHeader *s = Find(kSmbiosOemVersions);
    uint16_t value = 0;
    // The six words start at bytes 10 to 20 and end just before the string numbers at byte 22. The
    // length test is the same as in GetVersionText, so number and text of one index come from the
    // same layout.
    if (index <= 5 && s && s->length >= 28)
        ReadWord(s, 10 + 2 * index, value);
    return value;
}

// A date record takes precedence; the older layout keeps its string number in byte 9, so it needs
// a length of at least 10.
const char *SmbiosReader::GetVersionDate()
{
    if (const SmbiosHeader *record = FindVersionRecord(kVersionDate))
        return GetStringAt(record, 7);
    const SmbiosHeader *s = Find(kSmbiosOemVersions);
    return s && s->length > 9 ? GetStringAt(s, 9) : "";
}

const char *SmbiosReader::GetVersionFamily()
{
    if (const SmbiosHeader *record = FindVersionRecord(kVersionFamily))
        return GetStringAt(record, 7);
    return GetStringAt(Find(kSmbiosOemVersions), 6);
}

CountedString SmbiosReader::GetSystemRomVersion()
{
    CountedString version;
    // "v" and a release of the form "1.23" followed by a blank.
    const char *text = GetStringAt(FindVersionRecord(kVersionSystemRom), 7);
    // The length test comes first so that the fixed positions up to text[5] exist. "v1.23 x"
    // yields the four characters "1.23", while "v10.2 x" fails because position 2 is not a dot.
    // The digits themselves are not checked.
    if (std::strlen(text) >= 6 && text[0] == 'v' && text[2] == '.' && text[5] == ' ')
        return CountedString(text + 1, 4);
    const SmbiosHeader *bios = Find(kSmbiosBios);
    const uint8_t major = byteOf(bios, 20);
    // Major values 0 and 255 count as no release and leave the result empty. Major 2 and minor 5
    // give "2.05", the minor being padded to two digits.
    if (bios && bios->length >= 22 && major >= 1 && major <= 254)
        version.Format("%d.%02d", major, byteOf(bios, 21));
    return version;
}

CountedString SmbiosReader::GetFourPartVersion()
{
    CountedString version;
    const SmbiosHeader *record = FindVersionRecord(kVersionFourPart);
    // The bytes below are read without ReadByte, so this check alone covers them: the last one is
    // byte 16, which needs a length of 17.
    if (!record || record->length < 17)
        return version;
    const uint8_t *b = record->bytes();
    // Each part is a pair of bytes with the high one first, so 0x02 and 0x10 print as "0210".
    version.Format("%04x.%04x.%04x.%04x", (b[9] << 8) | b[10], (b[11] << 8) | b[12], (b[13] << 8) | b[14],
                   (b[15] << 8) | b[16]);
    return version;
}

} // namespace kivsrv
