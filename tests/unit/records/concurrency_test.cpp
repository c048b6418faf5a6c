// The service and a command-line run change the same record files: their
// load-change-write of one record must not lose the other's change.
#include "testhelpers.h"
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QThread>

#include "recordtesthelpers.h"
#include "records/jsoninterface.h"

using namespace recordtest;

namespace {

const QString kSettings = QStringLiteral("CVEKSettingsData");
constexpr int kRounds = 150;

// Runs in a forked child: its own store, as in a second agent process.
[[noreturn]] void writer(const QString &key)
{
    CJsonInterface store(nullptr);
    int failures = 0;
    for (int i = 1; i <= kRounds; ++i) {
        if (store.setInt(kSettings, key, i) != 0)
            ++failures;
        // A reader meets a whole file at every moment.
        if (!store.recordExists(kSettings))
            ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
}

} // namespace

TEST(RecordConcurrency, TwoProcessesSettingDifferentMembersKeepBothChanges)
{
    startLog();
    const QStringList keys = {QStringLiteral("CounterA"), QStringLiteral("CounterB")};
    QList<pid_t> children;
    for (const QString &key : keys) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            writer(key);
        children << pid;
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a writer saw a failed write or a torn file";
    }
    CJsonInterface store(nullptr);
    for (const QString &key : keys)
        EXPECT_EQ(store.getInt(kSettings, key), kRounds) << key.toStdString();
    EXPECT_EQ(store.getString(kSettings, QStringLiteral("RequestStatus")), QStringLiteral("Idle"));
}

TEST(RecordConcurrency, TwoThreadsOfOneProcessAreSerialisedToo)
{
    startLog();
    CJsonInterface store(nullptr);
    store.ensureRecordInitialised(kSettings);
    auto run = [&store](const QString &key) {
        for (int i = 1; i <= kRounds; ++i)
            store.setInt(kSettings, key, i);
    };
    vektest::runConcurrently({[&] { run(QStringLiteral("ThreadA")); }, [&] { run(QStringLiteral("ThreadB")); }});
    EXPECT_EQ(store.getInt(kSettings, QStringLiteral("ThreadA")), kRounds);
    EXPECT_EQ(store.getInt(kSettings, QStringLiteral("ThreadB")), kRounds);
}
