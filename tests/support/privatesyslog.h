#pragma once
// A /dev of the test's own with a syslog socket at /dev/log, so the agent's
// audit records (a test's, or those of a vek it starts) never reach the
// host's syslog and can be read back. Inside the private namespace only.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vektest {

// A /dev of the case's own: the host's null, zero, random and urandom bound
// into a fresh tmpfs, and a datagram socket at /dev/log that takes the
// syslog records.
class PrivateSyslog
{
public:
    // `scratch`: a private directory that keeps the host's /dev reachable.
    bool start(const QString &scratch)
    {
        m_old = QFile::encodeName(scratch + QStringLiteral("/host-dev")).toStdString();
        QDir().mkpath(QString::fromStdString(m_old));
        if (::mount("/dev", m_old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return false;
        if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
            return false;
        m_mounted = true;
        for (const char *node : {"null", "zero", "random", "urandom", "full"}) {
            const std::string target = std::string("/dev/") + node;
            QFile touch(QString::fromStdString(target));
            touch.open(QIODevice::WriteOnly);
            touch.close();
            if (::mount((m_old + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return false;
        }
        QFile::link(QStringLiteral("/proc/self/fd"), QStringLiteral("/dev/fd"));
        m_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        return m_socket >= 0 && ::bind(m_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~PrivateSyslog()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        if (m_mounted)
            ::umount2("/dev", MNT_DETACH);
        if (!m_old.empty())
            ::umount2(m_old.c_str(), MNT_DETACH);
    }
    // Every record received so far.
    QList<QByteArray> records()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            m_records << QByteArray(buffer, int(n));
        }
        return m_records;
    }
    int countHolding(const QByteArray &text)
    {
        int n = 0;
        for (const QByteArray &r : records())
            n += r.contains(text);
        return n;
    }

private:
    std::string m_old;
    bool m_mounted = false;
    int m_socket = -1;
    QList<QByteArray> m_records;
};

} // namespace vektest
