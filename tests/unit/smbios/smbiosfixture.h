#pragma once
// SMBIOS tables for tests, written to the device path on the private tmpfs
// over /vmfs, where the reader loads them from.
#include "smbios/smbiosreader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace smbiostest {

inline std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

inline std::string le16(unsigned v)
{
    return bytes({static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF)});
}

// A structure table built structure by structure.
class Table
{
public:
    // `fields` follow the 4-byte header; the formatted length is computed.
    // No strings give the empty string set (two zero bytes).
    Table &add(uint8_t type, uint16_t handle, const std::string &fields, const std::vector<std::string> &strings = {})
    {
        m_bytes.push_back(static_cast<char>(type));
        m_bytes.push_back(static_cast<char>(4 + fields.size()));
        m_bytes += le16(handle) + fields;
        for (const std::string &s : strings)
            m_bytes += s + std::string(1, '\0');
        if (strings.empty())
            m_bytes.push_back('\0');
        m_bytes.push_back('\0');
        return *this;
    }
    Table &raw(const std::string &b)
    {
        m_bytes += b;
        return *this;
    }
    const std::string &bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// The Redfish-over-IP protocol record of the host interface structure.
struct Record
{
    int serviceFormat = 1;
    std::string serviceAddress = bytes({127, 0, 0, 1});
    unsigned port = 443;
    int hostFormat = 1;
    std::string hostAddress = bytes({169, 254, 0, 2});
    std::string hostName = "bmc.local";
    int hostNameLength = -1; // -1: the name's own length
    size_t dataLength = 0;   // 0: 91 + the name

    std::string data() const
    {
        std::string d(16, '\x5A');                    // service UUID
        d += bytes({1, hostFormat});                  // 16 assignment, 17 format
        d += padded(hostAddress, 16) + std::string(16, '\xFF'); // 18 address, 34 mask
        d += bytes({1, serviceFormat});               // 50 discovery, 51 format
        d += padded(serviceAddress, 16) + std::string(16, '\xFF'); // 52 address, 68 mask
        d += le16(port) + std::string(4, '\0');       // 84 port, 86 VLAN
        d += bytes({hostNameLength < 0 ? static_cast<int>(hostName.size()) : hostNameLength}) + hostName;
        if (dataLength)
            d.resize(dataLength, '\0');
        return d;
    }
    static std::string padded(const std::string &s, size_t n)
    {
        std::string p = s;
        p.resize(n, '\0');
        return p;
    }
};

inline std::string protocol(int type, const std::string &data)
{
    return bytes({type, static_cast<int>(data.size())}) + data;
}

// The host interface structure: network interface (0x40), interface data of
// `interfaceData` (device type first), then the protocol records.
inline std::string hostInterface(const std::vector<std::string> &records, int interfaceType = 0x40,
                          const std::string &interfaceData = bytes({2, 0x4B, 0x4B, 0x01, 0x01, 0, 0, 0, 0}))
{
    std::string fields = bytes({interfaceType, static_cast<int>(interfaceData.size())}) + interfaceData;
    fields += bytes({static_cast<int>(records.size())});
    for (const std::string &r : records)
        fields += r;
    return fields;
}

// Writes the device: the 31-byte entry point (its content is not read),
// then the table.
inline bool writeDevice(const std::string &table)
{
    const QString path = QString::fromLatin1(kivsrv::SmbiosReader::kDevicePath);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const std::string content = "_SM3_" + std::string(26, '\x01') + table;
    return file.write(content.data(), static_cast<qint64>(content.size())) == static_cast<qint64>(content.size());
}

inline bool writeDevice(const Table &table)
{
    return writeDevice(table.bytes());
}

inline void removeDevice()
{
    QFile::remove(QString::fromLatin1(kivsrv::SmbiosReader::kDevicePath));
}

// The device path must lie on the test's own tmpfs, never the host's /vmfs.
bool deviceOnPrivateTmpfs();

} // namespace smbiostest
