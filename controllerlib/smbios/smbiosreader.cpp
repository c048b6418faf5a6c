// SMBIOS reader: loading, indexing, lookups and strings.
#include "smbios/smbiosreader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kivsrv {

// Loads the SMBIOS table into memory and answers lookups by type, handle and version record. The
// finding methods load it on demand, trying the device first and then the legacy BIOS area; Index
// then notes where each complete structure starts and which is the first of its type. Structures
// and strings are handed out as pointers into m_table, not as copies, so they hold only until
// Unload. One shared reader serves the free functions at the end.
const char *const SmbiosReader::kDevicePath = "/vmfs/devices/char/mem/smbios";

namespace {

// The device starts with the 31-byte entry-point structure; the table follows.
const uint32_t kEntryPointSize = 31;
// The 31 bytes of entry point and at least one byte of table.
const uint32_t kMinDeviceSize = 32;
const uint32_t kMaxDeviceSize = 65535;

// Legacy scan: the BIOS area and the anchor layout of the entry point.
const uint64_t kLegacyArea = 0xF0000;
const uint32_t kLegacyAreaSize = 0x10000;
// At this last offset the four-byte anchor compare still ends inside the area, at byte 65534.
const uint32_t kAnchorLastOffset = 65531;
const uint32_t kAnchorTableLength = 22;
const uint32_t kAnchorTableAddress = 24;

// Checks nothing itself: the caller must know that a whole header fits at the offset, as the loop
// in Index does.
const SmbiosHeader *headerAt(const std::vector<uint8_t> &table, size_t offset)
{
    return reinterpret_cast<const SmbiosHeader *>(table.data() + offset);
}

SmbiosReader g_reader;

} // namespace

SmbiosReader::SmbiosReader(bool loadNow)
{
    if (loadNow)
        EnsureLoaded();
}

bool SmbiosReader::EnsureLoaded()
{
    // A filled index is the mark of a loaded table. It keeps pointers already handed out valid,
    // while a load that found nothing is tried again on the next call.
    if (!m_structures.empty())
        return true;
    Unload();
    if (LoadFromDevice() || LoadFromLegacyScan())
        Index();
    return !m_structures.empty();
}

void SmbiosReader::Unload()
{
    m_table.clear();
    m_table.shrink_to_fit();
    m_structures.clear();
    m_firstOfType.clear();
}

bool SmbiosReader::LoadFromDevice()
{
    const int fd = ::open(kDevicePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Read to the end rather than trust the reported size: a character
    // device reports none. One byte past the limit is enough to refuse.
    std::vector<uint8_t> content(kMaxDeviceSize + 1);
    size_t total = 0;
    while (total < content.size()) {
        const ssize_t n = ::read(fd, content.data() + total, content.size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    if (total < kMinDeviceSize || total > kMaxDeviceSize)
        return false;
    m_table.assign(content.begin() + kEntryPointSize, content.begin() + static_cast<long>(total));
    return true;
}

bool SmbiosReader::LoadFromLegacyScan()
{
    std::vector<uint8_t> area(kLegacyAreaSize);
    if (!ReadPhysicalMemory(kLegacyArea, area.data(), kLegacyAreaSize))
        return false;
    for (uint32_t offset = 0; offset <= kAnchorLastOffset; ++offset) {
        if (std::memcmp(area.data() + offset, "_SM_", 4) != 0)
            continue;
        // The intermediate anchor and the table fields must lie in the area.
        if (offset + kAnchorTableAddress + 4 > kLegacyAreaSize)
            break;
        if (std::memcmp(area.data() + offset + 16, "_DMI_", 5) != 0)
            continue;
        const uint8_t *anchor = area.data() + offset;
        const uint32_t length = anchor[kAnchorTableLength] | (anchor[kAnchorTableLength + 1] << 8);
        uint32_t address = 0;
        // The address is stored low byte first, so it is built from the last byte down: 00 10 0F
        // 00 gives 0x000F1000.
        for (int i = 3; i >= 0; --i)
            address = (address << 8) | anchor[kAnchorTableAddress + i];
        if (length == 0)
            return false;
        m_table.resize(length);
        if (!ReadPhysicalMemory(address, m_table.data(), length)) {
            // Without this the zero-filled buffer from resize would be left behind as if it were a
            // table.
            m_table.clear();
            return false;
        }
        return true;
    }
    return false;
}

bool SmbiosReader::ReadPhysicalMemory(uint64_t, uint8_t *, uint32_t)
{
    return false;
}

// Walks from structure to structure, as only the end of one tells where the next begins. With a
// length of 24 and the strings "A" and "B", the text takes 24 to 27 and the closing zero is at 28;
// the pair is found at 27 and the next structure starts at 29. Without strings the pair is at 24
// and the next start is 26.
void SmbiosReader::Index()
{
    m_structures.clear();
    // One entry for each value a type byte can take, so the lookups need no range check;
    // UINT32_MAX stands for a type not seen.
    m_firstOfType.assign(256, UINT32_MAX);
    const size_t size = m_table.size();
    size_t pos = 0;
    while (pos + sizeof(SmbiosHeader) <= size) {
        const SmbiosHeader *s = headerAt(m_table, pos);
        // A formatted area shorter than the header or running past the
        // table ends the walk: nothing after it can be located.
        if (s->length < sizeof(SmbiosHeader) || pos + s->length > size)
            break;
        // The string set ends at the first pair of zero bytes after the
        // formatted area; one that runs past the table ends the walk too.
        size_t end = pos + s->length;
        while (end + 1 < size && !(m_table[end] == 0 && m_table[end + 1] == 0))
            ++end;
        if (end + 1 >= size)
            break;
        // Must come before the push_back, while the size is still the position this structure is
        // about to get.
        if (m_firstOfType[s->type] == UINT32_MAX)
            m_firstOfType[s->type] = static_cast<uint32_t>(m_structures.size());
        m_structures.push_back(s);
        pos = end + 2;
    }
}

// For a type that does not occur the result is the end of the list, so the callers' loops do not
// run at all.
size_t SmbiosReader::StartOf(uint8_t type) const
{
    if (m_firstOfType.empty())
        return 0;
    const uint32_t first = m_firstOfType[type];
    return first == UINT32_MAX ? m_structures.size() : first;
}

// Rejects null and pointers outside the loaded table. Only the header is checked to fit, not the
// formatted area behind it.
bool SmbiosReader::Contains(const SmbiosHeader *structure) const
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(structure);
    return p && !m_table.empty() && p >= m_table.data() && p + sizeof(SmbiosHeader) <= m_table.data() + m_table.size();
}

const SmbiosHeader *SmbiosReader::Find(uint8_t type, uint32_t index)
{
    if (!EnsureLoaded())
        return nullptr;
    for (size_t i = StartOf(type); i < m_structures.size(); ++i) {
        // The index is counted down only on a matching type, because the comparison before it cuts
        // the expression short. For index 1 the first match sees 1 and leaves 0, and the second is
        // returned.
        if (m_structures[i]->type == type && index-- == 0)
            return m_structures[i];
    }
    return nullptr;
}

const SmbiosHeader *SmbiosReader::FindByHandle(uint16_t handle)
{
    if (!EnsureLoaded())
        return nullptr;
    for (const SmbiosHeader *s : m_structures) {
        // If two structures carry the same handle, the earlier one in the table wins.
        if (s->handle() == handle)
            return s;
    }
    return nullptr;
}

uint32_t SmbiosReader::Count(uint8_t type)
{
    return static_cast<uint32_t>(FindAll(type).size());
}

std::vector<const SmbiosHeader *> SmbiosReader::FindAll(uint8_t type)
{
    std::vector<const SmbiosHeader *> found;
    if (!EnsureLoaded())
        return found;
    for (size_t i = StartOf(type); i < m_structures.size(); ++i) {
        if (m_structures[i]->type == type)
            found.push_back(m_structures[i]);
    }
    return found;
}

std::vector<const SmbiosHeader *> SmbiosReader::FindAllVersionRecords(uint16_t id)
{
    std::vector<const SmbiosHeader *> found;
    for (const SmbiosHeader *s : FindAll(kSmbiosVersionRecord)) {
        uint16_t recordId = 0;
        // The id is the word right after the 4-byte header. A record too short to hold it is
        // passed over.
        if (ReadWord(s, 4, recordId) && recordId == id)
            found.push_back(s);
    }
    return found;
}

const SmbiosHeader *SmbiosReader::FindVersionRecord(uint16_t id, uint32_t index)
{
    const std::vector<const SmbiosHeader *> found = FindAllVersionRecords(id);
    return index < found.size() ? found[index] : nullptr;
}

uint32_t SmbiosReader::CountVersionRecords(uint16_t id)
{
    return static_cast<uint32_t>(FindAllVersionRecords(id).size());
}

// Numbers start at 1, and 0 stands for no string. With "A" and "B" stored, 2 steps past the first
// zero and returns "B", while 3 meets the closing zero and gives "". The result is never null and
// otherwise points into the table.
const char *SmbiosReader::GetString(const SmbiosHeader *structure, uint8_t number) const
{
    if (number == 0 || !Contains(structure))
        return "";
    const uint8_t *end = m_table.data() + m_table.size();
    const uint8_t *p = structure->bytes() + structure->length;
    // Strings stand one after another, each ended by a zero; an empty one
    // (a zero where a string would start) ends the set.
    for (uint8_t n = 1; p < end && *p != 0; ++n) {
        const uint8_t *stop = static_cast<const uint8_t *>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        if (!stop)
            return "";
        if (n == number)
            return reinterpret_cast<const char *>(p);
        p = stop + 1;
    }
    return "";
}

const char *SmbiosReader::GetStringAt(const SmbiosHeader *structure, uint32_t offset) const
{
    uint8_t number = 0;
    return ReadByte(structure, offset, number) ? GetString(structure, number) : "";
}

// The limit is the structure's own length, so a field that a shorter, older structure lacks reads
// as absent. On failure value keeps what the caller put there.
bool SmbiosReader::ReadByte(const SmbiosHeader *structure, uint32_t offset, uint8_t &value)
{
    if (!structure || offset >= structure->length)
        return false;
    value = structure->bytes()[offset];
    return true;
}

bool SmbiosReader::ReadWord(const SmbiosHeader *structure, uint32_t offset, uint16_t &value)
{
    // Both bytes must lie inside: a word at offset 4 needs a length of at least 6.
    if (!structure || offset + 2 > structure->length)
        return false;
    const uint8_t *p = structure->bytes() + offset;
    value = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
}

bool SmbiosReader::ReadDword(const SmbiosHeader *structure, uint32_t offset, uint32_t &value)
{
    if (!structure || offset + 4 > structure->length)
        return false;
    const uint8_t *p = structure->bytes() + offset;
    // The casts come before the shifts because a byte of 0x80 or more moved up by 24 would not fit
    // a signed int.
    value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
            (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

SmbiosReader &GetSmbiosReader()
{
    return g_reader;
}

bool IsTpmEnabled()
{
    return g_reader.IsTpmEnabled();
}

} // namespace kivsrv
