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
