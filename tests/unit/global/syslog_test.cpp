// The audit log's syslog records through the C library, captured on a log
// socket of our own inside the test's private mount namespace.
#include "global/auditlog.h"
#include "global/healthlogclient.h"

#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

TEST(AuditSyslog, RecordsReachTheLogSocketWithIdentAndFacility)
{
    // A private /dev inside this test's mount namespace, holding only our own
    // log socket; the host's syslog is never reached.
    ASSERT_EQ(::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755"), 0) << std::strerror(errno);
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    timeval tv{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    CHealthLogClient::setInstance({});
    CSyslogWriter::setInstance({});
    {
        CAuditLog audit;
        audit.log(QStringLiteral("Service started ä"), 0, QString(), false, 1);
        audit.log(QStringLiteral("ignored"), -1, QStringLiteral("Package"), true, 1);
    }
    char buf[2048];
    std::vector<QByteArray> got;
    for (int i = 0; i < 2; ++i) {
        const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << std::strerror(errno);
        got.emplace_back(buf, int(n));
    }
    ::close(sock);
    ::umount2("/dev", MNT_DETACH);

    const QByteArray tag = "auditLog[" + QByteArray::number(::getpid()) + "]: ";
    const QByteArray priority = "<" + QByteArray::number(LOG_LOCAL1 | LOG_INFO) + ">";
    ASSERT_EQ(priority, QByteArray("<142>"));
    EXPECT_TRUE(got[0].startsWith(priority)) << got[0].toStdString();
    EXPECT_TRUE(got[0].contains(tag + QStringLiteral("Service started ä").toUtf8())) << got[0].toStdString();
    EXPECT_TRUE(got[1].contains(tag + "Package Installation Failed")) << got[1].toStdString();
}
