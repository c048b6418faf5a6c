// The controller-details record shared by the command line and the service:
// every read-change-save holds the record's lock and reads the record under
// it, so the service's "isread" writes never put back credentials older than
// the ones the command line has just stored; the handshake itself; and a
// lock file that is a link is refused.
#include <QFile>
#include <gtest/gtest.h>

#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "records/recordfile.h"
#include "records/vekarodetails.h"

namespace {

const QString kRecord = QStringLiteral("CVEKAroDetails");
const QString kKeyFile = QStringLiteral("/opt/vek/vital/vek_aes");
constexpr int kRounds = 200;

QString storedText(const char *field)
{
    const HSharedPtr record = CRecordFile::load(kRecord);
    bool ok = false;
    return record ? record->getString(QString::fromLatin1(field), &ok) : QString();
}

bool storedRead(bool *exists = nullptr)
{
    const HSharedPtr record = CRecordFile::load(kRecord);
    if (exists)
        *exists = !record.isNull();
    bool ok = false;
    return record && record->getBool(QStringLiteral("isread"), &ok);
}

class CredentialLock : public globaltest::CryptoLogTest
{
protected:
    void SetUp() override
    {
        globaltest::CryptoLogTest::SetUp();
        CGlobal::initTempDirectory();
    }
    void TearDown() override
    {
        CRecordFile::remove(kRecord);
        QFile::remove(kKeyFile);
        QFile::remove(CRecordFile::lockPath(kRecord));
    }
};

// The service's side: the handshake's writes, as many times as asked.
[[noreturn]] void serviceWrites(int count)
{
    CNYRAdapter adapter(QString(), false, true);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        // Half "taken up" (true), half "stopped" (false).
        const int rc = (i % 2 == 0) ? adapter.takeUpStoredCredentials() : adapter.markCredentialsUnread();
        failures += rc != 0;
    }
    ::_exit(failures == 0 ? 0 : 1);
}

} // namespace

TEST_F(CredentialLock, ServiceWritesNeverLoseAStore)
{
    CNYRAdapter commandLine(QString(), false, true);
    ASSERT_EQ(commandLine.setCredentials(QStringLiteral("user0"), QStringLiteral("pw0")), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        serviceWrites(kRounds);
    int lost = 0;
    for (int i = 1; i <= kRounds; ++i) {
        const QString user = QStringLiteral("user%1").arg(i);
        ASSERT_EQ(commandLine.setCredentials(user, QStringLiteral("pw%1").arg(i)), 0);
        // Only this process writes user names: any other name read back is a
        // store the other process put an old copy over.
        lost += storedText("username") != user;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a service write failed";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(storedText("username"), QStringLiteral("user%1").arg(kRounds));
    // The last password is readable under the key file that is there now.
    CNYRAdapter fresh(QString(), false, true);
    ASSERT_EQ(fresh.loadCredentials(true), 0);
    QString user, password;
    fresh.getClientCredentials(user, password);
    EXPECT_EQ(user, QStringLiteral("user%1").arg(kRounds));
    EXPECT_EQ(password, QStringLiteral("pw%1").arg(kRounds));
}

TEST_F(CredentialLock, IsReadHandshake)
{
    CNYRAdapter service(QString(), false, true);
    bool reloaded = true;
    bool exists = true;
    // No record: nothing taken up, nothing created.
    EXPECT_EQ(service.takeUpStoredCredentials(&reloaded), 0);
    EXPECT_FALSE(reloaded);
    storedRead(&exists);
    EXPECT_FALSE(exists);
    EXPECT_EQ(service.markCredentialsUnread(), 1);
    storedRead(&exists);
    EXPECT_FALSE(exists);

    CNYRAdapter commandLine(QString(), false, true);
    ASSERT_EQ(commandLine.setCredentials(QStringLiteral("admin"), QStringLiteral("pw-1")), 0);
    EXPECT_FALSE(storedRead());
    // One pass takes the store up and marks it read; the next does nothing.
    EXPECT_EQ(service.takeUpStoredCredentials(&reloaded), 0);
    EXPECT_TRUE(reloaded);
    EXPECT_TRUE(storedRead());
    QString user, password;
    service.getClientCredentials(user, password);
    EXPECT_EQ(user, QStringLiteral("admin"));
    EXPECT_EQ(password, QStringLiteral("pw-1"));
    EXPECT_EQ(service.takeUpStoredCredentials(&reloaded), 0);
    EXPECT_FALSE(reloaded);
    // A certificate store clears the mark as a credential store does.
    ASSERT_EQ(commandLine.setCertificate(QStringLiteral("/opt/vek/vital/c.pem"), QStringLiteral("/opt/vek/vital/k.pem"),
                                         QStringLiteral("kp")),
              0);
    EXPECT_FALSE(storedRead());
    EXPECT_EQ(service.takeUpStoredCredentials(&reloaded), 0);
    EXPECT_TRUE(reloaded);
    // Stopping marks it unread again; the credentials stay.
    EXPECT_EQ(service.markCredentialsUnread(), 0);
    EXPECT_FALSE(storedRead());
    EXPECT_EQ(storedText("username"), QStringLiteral("admin"));
}

TEST_F(CredentialLock, ALockFileThatIsALinkIsRefused)
{
    CRecordFile::ensureDirectory();
    const QString target = QStringLiteral("/opt/vek/vital/elsewhere");
    QFile::remove(CRecordFile::lockPath(kRecord));
    ASSERT_TRUE(QFile::link(target, CRecordFile::lockPath(kRecord)));
    CNYRAdapter commandLine(QString(), false, true);
    {
        CRecordFile::Lock lock(kRecord);
        EXPECT_FALSE(lock.isLocked());
    }
    EXPECT_FALSE(QFile::exists(target)) << "the link was followed";
    QFile::remove(CRecordFile::lockPath(kRecord));
}

TEST(ControllerDetailsRecord, AFreshRecordHasItsTenMembersAndTheRecordOnes)
{
    const CVEKAroDetails record;
    struct Member
    {
        const char *name;
        QVariant value;
    };
    const Member members[] = {
        {"aroname", QStringLiteral("localaro")}, {"passphrase", QString("")},   {"username", QString("")},
        {"password", QString("")},               {"certificatepath", QString("")}, {"privatekeypath", QString("")},
        {"privatekeypassword", QString("")},     {"providertype", qint64(0)},   {"vekversionDB", QStringLiteral("3.0.0.")},
        {"isread", false},
    };
    QStringList own;
    for (const QString &name : record.memberNames())
        if (!CHIntent::isStandardMember(name))
            own << name;
    EXPECT_EQ(own.size(), 10) << own.join(',').toStdString();
    for (const Member &m : members) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(record.memberValue(QLatin1String(m.name)), m.value);
        EXPECT_EQ(record.memberValue(QLatin1String(m.name)).userType(), m.value.userType());
    }
    bool ok = false;
    EXPECT_TRUE(record.isActiveRecord());
    EXPECT_EQ(record.getLongLong(QStringLiteral("h_id"), &ok), -1);
    EXPECT_EQ(record.getLongLong(QStringLiteral("attachable_id"), &ok), -1);
}
