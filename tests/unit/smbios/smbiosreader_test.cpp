// The SMBIOS reader over fixture tables at the device path: loading limits,
// the walk's stops on malformed tables, lookups, strings and field accessors.
#include "smbios/smbiosreader.h"

#include "smbiosfixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>

using namespace kivsrv;
using smbiostest::bytes;
using smbiostest::le16;
using smbiostest::Table;

namespace {

// Each case writes its own table to the device path and reads it back through a reader, so the
// cases share state through that path.
class SmbiosReaderTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no case writes or removes a
    // device file when /vmfs is not the private tmpfs.
    void SetUp() override { ASSERT_TRUE(smbiostest::deviceOnPrivateTmpfs()) << "no private tmpfs over /vmfs"; }
};

// A table like a server's: BIOS, system, two processors around a board,
// the trusted-module status and an end-of-table structure.
Table serverTable()
{
    // The high byte of each handle is the structure's type, which makes a wrong lookup easy to
    // spot. With the 4-byte header, the type 0 structure is 24 bytes long: string numbers at
    // offsets 4, 5 and 8, and the release bytes 2, 10, 1, 55 at offsets 20 to 23.
    Table t;
    // Type 0: vendor 1, version 2, date 3; releases 2.10, controller 1.55.
    t.add(0, 0x0000,
          bytes({1, 2, 0, 0xF0, 3, 0x00}) + std::string(8, '\0') + std::string(2, '\0') + bytes({2, 10, 1, 55}),
          {"Brel", "U54 v2.10 (05/02/2026)", "05/02/2026"});
    // The processors are kept apart on purpose: a lookup by index has to go on past other types
    // instead of expecting equal types side by side.
    t.add(4, 0x0400, bytes({1}), {"CPU 1"});
    // Type 1: manufacturer, product, version, serial, UUID, wake-up, SKU, family.
    t.add(1, 0x0100, bytes({1, 2, 3, 4}) + bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) + bytes({6, 5, 6}),
          {"Brel", "Lyn10 Server", "v1", "SN123", "SKU-9", "Lyn"});
    t.add(2, 0x0200, bytes({1, 2, 3, 4}), {"Brel", "Board", "A", "BSN"});
    t.add(4, 0x0401, bytes({1}), {"CPU 2"});
    // Status byte 0x03 at offset 4 has the enabled bit 0 set; the kind byte 0x13 follows at offset
    // 6.
    t.add(224, 0xE000, bytes({0x03, 0x00, 0x13}));
    // A bare header, length 4. It counts as a structure too, which brings the total to the seven
    // that the tests expect.
    t.add(127, 0x7F00, "");
    return t;
}

} // namespace

// Needs an empty device path at the start. Lookups made before the table exists have to give null,
// false, zero or an empty string, and must not fix that answer for later calls.
TEST_F(SmbiosReaderTest, WithoutTheDeviceNothingIsFoundAndEveryCallRetries)
{
    SmbiosReader reader;
    EXPECT_FALSE(reader.EnsureLoaded());
    EXPECT_EQ(reader.Find(0), nullptr);
    EXPECT_FALSE(reader.IsTpmEnabled());
    EXPECT_STREQ(reader.GetBiosVendor(), "");
    EXPECT_EQ(reader.Count(4), 0u);

    // The device appears later: the next lookup loads it.
    ASSERT_TRUE(smbiostest::writeDevice(serverTable()));
    // No explicit load comes before this line: the lookup itself has to try again after the
    // earlier failures.
    EXPECT_NE(reader.Find(0), nullptr);
    EXPECT_TRUE(reader.IsTpmEnabled());
    // Once loaded, the reader keeps its table.
    smbiostest::removeDevice();
    EXPECT_NE(reader.Find(0), nullptr);
}

// Checks both ends of the accepted size range and that the table length is the device size minus
// the 31-byte entry point. The structure takes 7 bytes: 4 of header, 1 field and the 2 zero bytes
// of an empty string set. The sizes tried are therefore 31, 37, 38, 65535 and 65536.
TEST_F(SmbiosReaderTest, DeviceSizeLimits)
{
    // The smallest table that holds a structure, padded to each size.
    const std::string one = Table().add(224, 1, bytes({1})).bytes();
    struct Case
    {
        size_t deviceSize;
        // Kept apart from the structure count because a table can be read and still hold no whole
        // structure: at size 37 the table length is 6 and the count 0.
        bool tableRead;
        uint32_t structures;
    } cases[] = {
        {31, false, 0},                   // the entry point alone
        {31 + one.size() - 1, true, 0},   // the structure's last byte missing
        {31 + one.size(), true, 1},
        {65535, true, 1},                 // padding after it ends the walk
        {65536, false, 0},
    };
    for (const Case &c : cases) {
        // Cuts the structure for the sizes too small to hold it; the resize below then pads the
        // larger ones with zeros. The subtraction is unsigned, so a case must not have a device
        // size below 31.
        std::string table = one.substr(0, std::min(one.size(), c.deviceSize - 31));
        table.resize(c.deviceSize - 31, '\0');
        ASSERT_TRUE(smbiostest::writeDevice(table));
        SmbiosReader reader(true);
        EXPECT_EQ(reader.StructureCount(), c.structures) << c.deviceSize;
        // At 65535 the length is 65504, padding included: it measures what was loaded, not what
        // the walk accepted.
        EXPECT_EQ(reader.TableLength(), c.tableRead ? c.deviceSize - 31 : 0u) << c.deviceSize;
    }
}

// Indexes count from zero within one type and follow table order. A type, index or handle that is
// absent gives null.
TEST_F(SmbiosReaderTest, LookupsByTypeIndexAndHandle)
{
    ASSERT_TRUE(smbiostest::writeDevice(serverTable()));
    SmbiosReader reader(true);
    EXPECT_EQ(reader.StructureCount(), 7u);
    const SmbiosHeader *second = reader.Find(4, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->handle(), 0x0401) << "the second processor, past the types between them";
    EXPECT_STREQ(reader.GetString(second, 1), "CPU 2");
    EXPECT_EQ(reader.Find(4, 2), nullptr);
    EXPECT_EQ(reader.Find(5), nullptr);
    EXPECT_EQ(reader.Count(4), 2u);
    ASSERT_EQ(reader.FindAll(4).size(), 2u);
    EXPECT_EQ(reader.FindAll(4)[0]->handle(), 0x0400);
    ASSERT_NE(reader.FindByHandle(0x0200), nullptr);
    EXPECT_EQ(reader.FindByHandle(0x0200)->type, 2);
    EXPECT_EQ(reader.FindByHandle(0x1234), nullptr);
}

// String numbers count from 1, and 0 stands for no string. Every number without a string gives an
// empty string, not null, so callers can use the result directly.
TEST_F(SmbiosReaderTest, StringNumbers)
{
    ASSERT_TRUE(smbiostest::writeDevice(serverTable()));
    SmbiosReader reader(true);
    const SmbiosHeader *bios = reader.Find(0);
    ASSERT_NE(bios, nullptr);
    EXPECT_STREQ(reader.GetString(bios, 1), "Brel");
    EXPECT_STREQ(reader.GetString(bios, 3), "05/02/2026");
    EXPECT_STREQ(reader.GetString(bios, 0), "");
    EXPECT_STREQ(reader.GetString(bios, 4), "") << "beyond the structure's strings";
    EXPECT_STREQ(reader.GetString(bios, 255), "");
    EXPECT_STREQ(reader.GetString(nullptr, 1), "");
    EXPECT_STREQ(reader.GetString(reader.Find(224), 1), "") << "a structure without strings";
    // GetStringAt takes an offset into the formatted area, not a string number: the byte at offset
    // 4 is 1, which leads to the first string, "Brel". The structure is 24 bytes long, so offset
    // 200 in the next check holds no string number.
    EXPECT_STREQ(reader.GetStringAt(bios, 4), "Brel");
    EXPECT_STREQ(reader.GetStringAt(bios, 200), "") << "an offset past the formatted area";

    // A pointer that is not one of this reader's structures reads nothing.
    SmbiosHeader foreign = {0, 4, {0, 0}};
    // The header stands alone on the stack with no string set behind it, so looking for string 1
    // there would read beyond the object.
    EXPECT_STREQ(reader.GetString(&foreign, 1), "");
}

// Every bad structure follows or cuts a good one of 12 bytes. The walk has to keep what it
// accepted before the fault and drop the rest, since without a sound length and string set the
// start of the next structure is unknown.
TEST_F(SmbiosReaderTest, TheWalkStopsAtMalformedStructures)
{
    const std::string good = Table().add(1, 1, bytes({1}), {"first"}).bytes();
    const std::string after = Table().add(2, 2, bytes({1}), {"after"}).bytes();
    struct Case
    {
        const char *what;
        std::string table;
        // The number of whole structures before the walk stops. A set that ends in 'x' and one
        // zero byte still lacks the second zero that closes it, so that structure is not counted.
        uint32_t count;
    } cases[] = {
        {"well formed", good + after, 2},
        {"formatted length 0", good + bytes({3, 0, 0, 0, 0, 0}) + after, 1},
        {"formatted length 3", good + bytes({3, 3, 0, 0, 0, 0}) + after, 1},
        {"formatted area past the table", good + bytes({3, 200, 0, 0, 1, 2, 0, 0}), 1},
        {"header cut off", good + bytes({3, 4}), 1},
        {"string set without its end", good + bytes({3, 4, 0, 0}) + "unterminated", 1},
        {"string set ending at the last byte", good + bytes({3, 4, 0, 0, 'x', 0}), 1},
        {"truncated inside the first structure", good.substr(0, good.size() - 1), 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(smbiostest::writeDevice(c.table));
        SmbiosReader reader(true);
        EXPECT_EQ(reader.StructureCount(), c.count) << c.what;
        // Where the type 2 structure follows a bad one, finding it would mean that the walk had
        // picked up again after the fault.
        EXPECT_EQ(reader.Find(2) != nullptr, c.count == 2) << c.what;
        // The loop body does not run for the table cut inside its first structure, where the list
        // is empty; the count check above covers that case.
        for (const SmbiosHeader *s : reader.FindAll(1))
            EXPECT_STREQ(reader.GetString(s, 1), "first") << c.what;
    }
}

// An accessor has to compare its offset with the structure's own length. Without that check it
// would take string bytes or the next structure for field values.
TEST_F(SmbiosReaderTest, FieldReadsStayInsideTheStructure)
{
    // Structures too short for the fields the accessors read.
    Table t;
    // The one field byte, at offset 4, is the vendor's string number. Offset 5, where the version
    // number would be, already holds the 'V' of "Vendor".
    t.add(0, 0, bytes({1}), {"Vendor"});       // length 5: no version, no releases
    t.add(1, 1, bytes({1, 2}), {"Maker", "P"}); // no serial, no UUID, no SKU
    t.add(224, 2, "");                          // no status byte
    // The value takes offsets 5 and 6, and the length of 6 covers only the first of them. The text
    // number at offset 4 is still inside, so the text is readable while the value is empty.
    t.add(195, 3, bytes({1, 0x34}), {"oem"});   // the value needs a length above 6
    ASSERT_TRUE(smbiostest::writeDevice(t));
    SmbiosReader reader(true);
    EXPECT_STREQ(reader.GetBiosVendor(), "Vendor");
    EXPECT_STREQ(reader.GetBiosVersion(), "");
    EXPECT_EQ(reader.GetBiosMajorRelease(), 0);
    EXPECT_STREQ(reader.GetSystemProduct(), "P");
    EXPECT_STREQ(reader.GetSystemSerialNumber(), "");
    EXPECT_STREQ(reader.GetSystemSku(), "");
    uint8_t uuid[16];
    // The buffer starts as 0xAA so that the zeros checked below can only come from the call: a
    // missing UUID clears the buffer instead of leaving it untouched.
    std::memset(uuid, 0xAA, sizeof uuid);
    reader.GetSystemUuid(uuid);
    EXPECT_EQ(uuid[0], 0);
    EXPECT_EQ(uuid[15], 0);
    EXPECT_FALSE(reader.IsTpmEnabled());
    EXPECT_EQ(reader.GetTpmStatus(), 0);
    EXPECT_STREQ(reader.GetOemText(), "oem");
    EXPECT_STREQ(reader.GetOemValue().c_str(), "");
    // The type 0 structure has neither a version string nor release bytes, and there is no type
    // 216 record, so the result is empty and not a made-up "0.00".
    EXPECT_STREQ(reader.GetSystemRomVersion().c_str(), "");
}

// Bit 0 of the status byte means enabled, and the kind is the low half of the byte at offset 6:
// 0x13 gives 3 and 0xF1 gives 1.
TEST_F(SmbiosReaderTest, TrustedModuleStatus)
{
    struct Case
    {
        int status;
        int kindByte;
        bool enabled;
        // The expected answer for mask 0x03, which is true when at least one of the two bits is
        // set: status 0x02 passes here although the module is not enabled.
        bool enabledOrBit1;
        uint8_t kind;
    } cases[] = {
        {0x00, 0x03, false, false, 3}, {0x01, 0x13, true, true, 3}, {0x02, 0x02, false, true, 2},
        {0x0C, 0xF1, false, false, 1},
    };
    // The second structure is enabled and of kind 3, so the rows with status 0x00 or 0x0C fail if
    // it is consulted.
    for (const Case &c : cases) {
        // A second type 224 structure never counts.
        ASSERT_TRUE(smbiostest::writeDevice(
            Table().add(224, 1, bytes({c.status, 0, c.kindByte})).add(224, 2, bytes({0x01, 0, 0x03}))));
        SmbiosReader reader(true);
        EXPECT_EQ(reader.IsTpmEnabled(), c.enabled) << c.status;
        EXPECT_EQ(reader.TestTpmStatus(0x03), c.enabledOrBit1) << c.status;
        // Of the statuses tried, only 0x0C has bit 2 set, which shows that the mask is applied to
        // the whole byte and not just to the two lowest bits.
        EXPECT_EQ(reader.TestTpmStatus(0x04), (c.status & 4) != 0) << c.status;
        EXPECT_EQ(reader.GetTpmStatus(), c.status);
        EXPECT_EQ(reader.GetTpmKind(), c.kind) << c.status;
        EXPECT_EQ(reader.IsTpmKind3(), c.kind == 3) << c.status;
    }

    // The process-wide reader answers the same from the device.
    ASSERT_TRUE(smbiostest::writeDevice(Table().add(224, 1, bytes({0x01}))));
    // The shared reader keeps a loaded table, so it has to drop whatever it holds before it can
    // see the device just written. The second Unload does the same before the check without a
    // device.
    GetSmbiosReader().Unload();
    EXPECT_TRUE(IsTpmEnabled());
    GetSmbiosReader().Unload();
    smbiostest::removeDevice();
    EXPECT_FALSE(IsTpmEnabled());
}

// Reads the identity accessors from one table and compares them with the stored strings and bytes.
TEST_F(SmbiosReaderTest, IdentityFields)
{
    Table t = serverTable();
    // This structure lands behind the type 127 one that closes serverTable(), and its strings are
    // still expected: the walk goes on to the end of the data instead of stopping at type 127. Its
    // string numbers sit at offsets 4, 7 and 8.
    t.add(3, 0x0300, bytes({1, 0x17, 0, 2, 3}), {"Brel", "CSN", "TAG"});
    ASSERT_TRUE(smbiostest::writeDevice(t));
    SmbiosReader reader(true);
    // The texts are collected as std::string copies and compared as whole maps, so one failure
    // shows all the differing fields together.
    const std::map<std::string, std::string> texts = {
        {"bios vendor", reader.GetBiosVendor()},
        {"bios version", reader.GetBiosVersion()},
        {"bios date", reader.GetBiosReleaseDate()},
        {"system manufacturer", reader.GetSystemManufacturer()},
        {"system product", reader.GetSystemProduct()},
        {"system version", reader.GetSystemVersion()},
        {"system serial", reader.GetSystemSerialNumber()},
        {"system sku", reader.GetSystemSku()},
        {"system family", reader.GetSystemFamily()},
        {"board manufacturer", reader.GetBoardManufacturer()},
        {"board product", reader.GetBoardProduct()},
        {"board version", reader.GetBoardVersion()},
        {"board serial", reader.GetBoardSerialNumber()},
        {"chassis manufacturer", reader.GetChassisManufacturer()},
        {"chassis serial", reader.GetChassisSerialNumber()},
        {"chassis tag", reader.GetChassisAssetTag()},
        {"rom version", reader.GetSystemRomVersion().c_str()},
    };
    // The ROM version is the bare number "2.10", without the prefix and the date that surround it
    // in the BIOS version string.
    const std::map<std::string, std::string> expected = {
        {"bios vendor", "Brel"},        {"bios version", "U54 v2.10 (05/02/2026)"},
        {"bios date", "05/02/2026"},    {"system manufacturer", "Brel"},
        {"system product", "Lyn10 Server"}, {"system version", "v1"},
        {"system serial", "SN123"},     {"system sku", "SKU-9"},
        {"system family", "Lyn"},       {"board manufacturer", "Brel"},
        {"board product", "Board"},     {"board version", "A"},
        {"board serial", "BSN"},        {"chassis manufacturer", "Brel"},
        {"chassis serial", "CSN"},      {"chassis tag", "TAG"},
        {"rom version", "2.10"},
    };
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(reader.GetBiosMajorRelease(), 2);
    EXPECT_EQ(reader.GetBiosMinorRelease(), 10);
    EXPECT_EQ(reader.GetControllerFirmwareMajor(), 1);
    EXPECT_EQ(reader.GetControllerFirmwareMinor(), 55);
    uint8_t uuid[16];
    reader.GetSystemUuid(uuid);
    // The UUID comes back in stored byte order: 0 to 15 in the table gives 0 to 15 here, with no
    // swapping of its leading fields.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(uuid[i], i);
}

// Runs the same accessors twice: first over types 193, 195 and 229 alone, then with type 216
// records added. The second round shows which source wins and when the older one still answers.
TEST_F(SmbiosReaderTest, OemStructuresAndVersionRecords)
{
    // Type 193 in the older layout: family 1, texts 2 and 3, date 4, six
    // 16-bit numbers from offset 10, six string numbers from offset 22.
    std::string oem193 = bytes({0, 0, 1, 2, 3, 4});
    // Both bytes of each number are equal, so these values show which entry was read but not its
    // byte order. The version records further down pin that.
    for (unsigned v : {0x0101u, 0x0202u, 0x0303u, 0x0404u, 0x0505u, 0x0606u})
        oem193 += le16(v);
    // Only the first two entries have strings, numbers 5 and 6. Entries 2 to 5 hold 0, which reads
    // as empty text, while their 16-bit numbers are still set.
    oem193 += bytes({5, 6, 0, 0, 0, 0});
    Table older;
    older.add(193, 1, oem193, {"Family193", "Text1", "Text2", "2020-01-01", "Ver0", "Ver1"});
    // The value is stored low byte first at offset 5: 0xCD, 0xAB reads as 0xABCD and is shown as
    // "!ABCD".
    older.add(195, 2, bytes({1, 0xCD, 0xAB}), {"OEM-195"});
    // An entry is a 4-byte identifier and 12 bytes of data. The first identifier is stored low
    // byte first, 78 56 34 12 for 0x12345678; the second is written high byte first.
    older.add(229, 3, std::string("\x78\x56\x34\x12", 4) + std::string(12, 'a') + std::string("\x11\x22\x33\x44", 4) +
                          std::string(12, 'b') + "xyz");
    ASSERT_TRUE(smbiostest::writeDevice(older));
    {
        SmbiosReader reader(true);
        EXPECT_STREQ(reader.GetVersionFamily(), "Family193");
        EXPECT_STREQ(reader.GetOemVersionText1(), "Text1");
        EXPECT_STREQ(reader.GetOemVersionText2(), "Text2");
        EXPECT_STREQ(reader.GetVersionDate(), "2020-01-01");
        EXPECT_STREQ(reader.GetVersionText(0), "Ver0");
        EXPECT_STREQ(reader.GetVersionText(1), "Ver1");
        EXPECT_STREQ(reader.GetVersionText(2), "");
        EXPECT_STREQ(reader.GetVersionText(6), "") << "the older layout has six entries";
        EXPECT_EQ(reader.GetVersionNumber(0), 0x0101);
        EXPECT_EQ(reader.GetVersionNumber(5), 0x0606);
        EXPECT_EQ(reader.GetVersionNumber(6), 0);
        EXPECT_STREQ(reader.GetOemText(), "OEM-195");
        EXPECT_STREQ(reader.GetOemValue().c_str(), "!ABCD");
        // Two whole entries of 16 bytes; the three bytes after them are none.
        ASSERT_EQ(reader.GetOemEntries().size(), 2u);
        EXPECT_EQ(reader.FindOemEntry(0x12345678), reader.GetOemEntries()[0]);
        // The bytes 11 22 33 44 are 0x44332211 when read low byte first, so this match needs the
        // other order. The next check, 0x44332210, fits neither.
        EXPECT_EQ(reader.FindOemEntry(0x11223344), reader.GetOemEntries()[1]) << "either byte order";
        EXPECT_EQ(reader.FindOemEntry(0x44332210), nullptr);
        EXPECT_STREQ(reader.GetFourPartVersion().c_str(), "");
    }

    // Type 216 version records take precedence.
    Table records = older;
    // The record id is a low-byte-first word at offset 4. An indexed record has its string number
    // at offset 6 and its version number at offsets 10 and 11, high byte first: 0x02, 0x11 gives
    // 0x0211. The date, family and ROM records have their string number at offset 7.
    records.add(216, 10, le16(kVersionIndexed) + bytes({1, 0, 0, 0, 0x02, 0x11}), {"Indexed0"});
    records.add(216, 11, le16(kVersionIndexed) + bytes({1, 0, 0, 0, 0x03, 0x22}), {"Indexed1"});
    records.add(216, 12, le16(kVersionDate) + bytes({0, 1}), {"2026-05-02"});
    records.add(216, 13, le16(kVersionFamily) + bytes({0, 1}), {"Family216"});
    records.add(216, 14, le16(kVersionSystemRom) + bytes({0, 1}), {"v3.40 12/01/2025"});
    // Four 16-bit parts, high byte first, start at offset 9: 00 01, 00 02, AB CD and 10 00 give
    // "0001.0002.abcd.1000", in lower case and with leading zeros.
    records.add(216, 15, le16(kVersionFourPart) + bytes({0, 0, 0, 0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD, 0x10, 0x00}));
    ASSERT_TRUE(smbiostest::writeDevice(records));
    SmbiosReader reader(true);
    EXPECT_EQ(reader.CountVersionRecords(kVersionIndexed), 2u);
    EXPECT_EQ(reader.FindAllVersionRecords(kVersionDate).size(), 1u);
    ASSERT_NE(reader.FindVersionRecord(kVersionIndexed, 1), nullptr);
    // The index counts only records with the same id, in table order, so index 1 is the record
    // with handle 11.
    EXPECT_EQ(reader.FindVersionRecord(kVersionIndexed, 1)->handle(), 11);
    EXPECT_EQ(reader.FindVersionRecord(7), nullptr);
    EXPECT_STREQ(reader.GetVersionText(0), "Indexed0");
    EXPECT_STREQ(reader.GetVersionText(1), "Indexed1");
    EXPECT_STREQ(reader.GetVersionText(2), "") << "no third record, and the older layout has no third string";
    EXPECT_EQ(reader.GetVersionNumber(0), 0x0211);
    EXPECT_EQ(reader.GetVersionNumber(1), 0x0322);
    EXPECT_EQ(reader.GetVersionNumber(2), 0x0303) << "falls back to the older layout";
    EXPECT_STREQ(reader.GetVersionDate(), "2026-05-02");
    EXPECT_STREQ(reader.GetVersionFamily(), "Family216");
    // The leading "v" and everything from the space on are dropped. This table has no type 0
    // structure, so the record is the only source.
    EXPECT_STREQ(reader.GetSystemRomVersion().c_str(), "3.40");
    EXPECT_STREQ(reader.GetFourPartVersion().c_str(), "0001.0002.abcd.1000");
}

namespace {

// Physical memory with the legacy entry point at 0xF0010 and the table at
// 0x7F000; whatever else is asked for cannot be read.
class MemoryImageReader : public SmbiosReader
{
public:
    explicit MemoryImageReader(const std::string &table) : m_table(table)
    {
        // Covers the 64 KiB from 0xF0000 to 0xFFFFF. The entry point sits at offset 0x10 because
        // the anchor is looked for on 16-byte boundaries; fields not set here stay zero.
        m_area.assign(0x10000, 0);
        std::memcpy(&m_area[0x10], "_SM_", 4);
        std::memcpy(&m_area[0x10 + 16], "_DMI_", 5);
        // The length field is 16 bits wide, low byte first, so the table has to be smaller than 64
        // KiB.
        m_area[0x10 + 22] = static_cast<uint8_t>(table.size() & 0xFF);
        m_area[0x10 + 23] = static_cast<uint8_t>(table.size() >> 8);
        const uint32_t address = 0x7F000;
        // Stores the address low byte first: 0x7F000 becomes 00 F0 07 00.
        for (int i = 0; i < 4; ++i)
            m_area[0x10 + 24 + i] = static_cast<uint8_t>(address >> (8 * i));
    }

protected:
    // Answers just two requests, each with its exact address and length. A wrongly decoded length
    // or address therefore makes the read fail instead of returning other bytes.
    bool ReadPhysicalMemory(uint64_t address, uint8_t *buffer, uint32_t length) override
    {
        if (address == 0xF0000 && length == m_area.size()) {
            std::memcpy(buffer, m_area.data(), length);
            return true;
        }
        if (address == 0x7F000 && length == m_table.size()) {
            std::memcpy(buffer, m_table.data(), length);
            return true;
        }
        return false;
    }

private:
    std::vector<uint8_t> m_area;
    std::string m_table;
};

} // namespace

// Needs the device path to be empty, as the device would otherwise supply the table.
TEST_F(SmbiosReaderTest, LegacyScanFindsTheEntryPointWhenMemoryCanBeRead)
{
    // The device comes first; without it the scan runs, and this system's
    // own reader cannot read memory.
    SmbiosReader plain(true);
    EXPECT_EQ(plain.StructureCount(), 0u);
    MemoryImageReader scanned(serverTable().bytes());
    // The load has to happen after construction. In C++ a virtual call made from the base
    // constructor would not reach the override that supplies the memory image.
    EXPECT_TRUE(scanned.EnsureLoaded());
    EXPECT_EQ(scanned.StructureCount(), 7u);
    EXPECT_STREQ(scanned.GetBiosVendor(), "Brel");
}
