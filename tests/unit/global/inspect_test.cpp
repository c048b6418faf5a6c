// Process and service inspection.
//
// The process checks look at every process on the host. So that agent or
// engine processes of tests running in parallel cannot change the answer, the
// cases of InspectIsolated run in a copy of this binary started in a PID
// namespace of its own (with its own /proc); the Inspect cases start them.
#include "globaltesthelpers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QScopedPointer>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using globaltest::logText;

namespace {

#define REQUIRE_ISOLATION()                                                   \
    do {                                                                      \
        if (!vektest::insideOwnPidNamespace())                                \
            GTEST_SKIP() << "runs inside its own PID namespace only";         \
    } while (0)

// Runs one InspectIsolated case in a fresh PID namespace.
void runIsolated(const QString &caseName)
{
    QByteArray out, err;
    const int rc = vektest::runInOwnPidNamespace(QStringLiteral("InspectIsolated.") + caseName, &out, &err);
    EXPECT_EQ(rc, 0) << out.constData() << err.constData();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.")) << out.constData() << err.constData();
}

// A long-running process whose program file carries the given name, started
// detached in a session of its own, so it has no controlling terminal.
class NamedProcess
{
public:
    NamedProcess(const QString &dir, const QString &name, const QStringList &args = {QStringLiteral("30")})
    {
        const QString program = dir + QLatin1Char('/') + name;
        QFile::remove(program);
        QFile::copy(QStringLiteral("/bin/sleep"), program);
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        start(program, args, false);
    }
    // A shell script: the kernel names the process after the script, and the
    // command line reads "/bin/sh <script> <args>". It blocks opening a FIFO
    // that nobody writes, without starting a child that would, between its fork
    // and exec, look like a second copy of the script.
    static NamedProcess script(const QString &path, const QStringList &args)
    {
        const QByteArray fifo = QFile::encodeName(path + QStringLiteral(".fifo"));
        ::unlink(fifo.constData());
        ::mkfifo(fifo.constData(), 0600);
        globaltest::makeExecutable(path, "#!/bin/sh\nread line < \"$0.fifo\"\n");
        NamedProcess p;
        p.start(path, args, true);
        return p;
    }
    ~NamedProcess()
    {
        if (m_pid <= 0)
            return;
        ::kill(static_cast<pid_t>(m_pid), SIGKILL);
        // Gone or a zombie (no command line) before the next case looks. Inside
        // the PID namespace this process is the reaper of orphans.
        for (int i = 0; i < 3000; ++i) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (vektest::readFile(QStringLiteral("/proc/%1/cmdline").arg(m_pid)).isEmpty())
                break;
            QThread::msleep(10);
        }
    }
    NamedProcess(NamedProcess &&other) noexcept : m_pid(other.m_pid) { other.m_pid = 0; }
    qint64 pid() const { return m_pid; }

    // The terminal field of /proc/<pid>/stat (0: none).
    int terminal() const
    {
        const QByteArray stat = vektest::readFile(QStringLiteral("/proc/%1/stat").arg(m_pid));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        return fields.value(4).toInt();
    }

private:
    NamedProcess() = default;
    // A detached start runs in a session of its own: no controlling terminal.
    void start(const QString &program, const QStringList &args, bool isScript)
    {
        CGlobal::startDetachedProcess(QString(), program, args, m_pid);
        // Wait until the program itself (not the launcher) runs under that id.
        const QByteArray wanted = QFile::encodeName(program);
        for (int i = 0; i < 3000; ++i) {
            const QList<QByteArray> argv =
                vektest::readFile(QStringLiteral("/proc/%1/cmdline").arg(m_pid)).split('\0');
            if (isScript ? argv.value(1) == wanted : argv.value(0) == wanted)
                break;
            QThread::msleep(10);
        }
    }
    qint64 m_pid = 0;
};

using InspectIsolated = globaltest::ScratchLogTest;

} // namespace

// ---- engine service ----

TEST_F(InspectIsolated, NoEngineServiceRunning)
{
    REQUIRE_ISOLATION();
    NamedProcess other(dir.path(), QStringLiteral("ruk_service_x64d"));
    NamedProcess alsoOther(dir.path(), QStringLiteral("ruk_service_x86_old"));
    EXPECT_FALSE(CGlobal::isRukServiceRunning());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/vek/tmp/psCommandOutput")));
}

TEST_F(InspectIsolated, EngineServiceWithoutTerminalAndLongNameIsFound)
{
    REQUIRE_ISOLATION();
    const QString names[] = {QStringLiteral("kivruk_service_x86"), QStringLiteral("ruk_service_x86"),
                             QStringLiteral("kivruk_service_x64"), QStringLiteral("ruk_service_x64")};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(CGlobal::isRukServiceRunning());
        NamedProcess engine(dir.path(), name);
        ASSERT_GT(engine.pid(), 0);
        EXPECT_EQ(engine.terminal(), 0);
        EXPECT_TRUE(CGlobal::isRukServiceRunning());
        EXPECT_TRUE(CGlobal::isProcessListed(name));
    }
}

TEST_F(InspectIsolated, ListingNameRule)
{
    REQUIRE_ISOLATION();
    NamedProcess longer(dir.path(), QStringLiteral("ruk_service_x64d"));
    EXPECT_FALSE(CGlobal::isProcessListed(QStringLiteral("ruk_service_x64")));
    NamedProcess branded(dir.path(), QStringLiteral("kivruk_service_x86"));
    // The match may begin anywhere in the name.
    EXPECT_TRUE(CGlobal::isProcessListed(QStringLiteral("ruk_service_x86")));
    EXPECT_TRUE(CGlobal::isProcessListed(QStringLiteral("kivruk_service_x86")));
    // A name is taken literally, not as a pattern.
    EXPECT_FALSE(CGlobal::isProcessListed(QStringLiteral("kivruk.service.x86")));
    // White space ends a name as the end does; any other character does not.
    NamedProcess blank(dir.path(), QStringLiteral("ruk_service_x64 old"));
    EXPECT_TRUE(CGlobal::isProcessListed(QStringLiteral("ruk_service_x64")));
    EXPECT_FALSE(CGlobal::isProcessListed(QStringLiteral("ruk_service_x6")));
}

// ---- the engine of a recorded pid ----

// A pid recorded for the engine counts only while that process runs the
// engine: a program file in the folder or the engine's service. A process
// that took the number over since (any other program), a zombie and a pid
// that names nothing do not. The folder check also counts any other process
// running from the folder; the engine-process check never does.
TEST_F(InspectIsolated, RecordedPidCountsOnlyAsTheEngine)
{
    REQUIRE_ISOLATION();
    const QString staging = dir.file(QStringLiteral("staging"));
    const QString elsewhere = dir.file(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/x64")));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    enum Kind { Other, OtherBesideStaged, StagedProgram, Service, Zombie, Gone, None };
    const struct
    {
        const char *name;
        Kind kind;
        const char *folder; // the folder asked about; null: the staging folder
        bool running;      // isProgramRunningFrom
        bool engineProcess; // isEngineProcess
    } cases[] = {
        {"another program under the number", Other, nullptr, false, false},
        {"another program, one more in the folder", OtherBesideStaged, nullptr, true, false},
        {"the program in the folder", StagedProgram, nullptr, true, true},
        {"the engine's service elsewhere", Service, nullptr, true, true},
        {"the engine's service, no such folder", Service, "/nonexistent", true, true},
        {"a zombie", Zombie, nullptr, false, false},
        {"a number no process has", Gone, nullptr, false, false},
        {"no number", None, nullptr, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = c.folder ? QString::fromLatin1(c.folder) : staging;
        qint64 pid = 0;
        QScopedPointer<NamedProcess> process;
        QScopedPointer<NamedProcess> staged;
        if (c.kind == OtherBesideStaged)
            staged.reset(new NamedProcess(staging + QStringLiteral("/x64"), QStringLiteral("kivruk_bin_x64")));
        if (c.kind == Other || c.kind == OtherBesideStaged)
            process.reset(new NamedProcess(elsewhere, QStringLiteral("sleep")));
        else if (c.kind == StagedProgram)
            process.reset(new NamedProcess(staging + QStringLiteral("/x64"), QStringLiteral("kivruk_bin_x64")));
        else if (c.kind == Service)
            process.reset(new NamedProcess(elsewhere, QStringLiteral("ruk_service_x64")));
        if (process)
            pid = process->pid();
        if (c.kind == Zombie) {
            // Our own child, left unreaped until the case is done.
            pid = ::fork();
            if (pid == 0)
                ::_exit(0);
            for (int i = 0; i < 3000 && !vektest::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).isEmpty(); ++i)
                QThread::msleep(10);
        } else if (c.kind == Gone) {
            pid = ::fork();
            if (pid == 0)
                ::_exit(0);
            ::waitpid(pid_t(pid), nullptr, 0);
        }
        if (c.kind != None) {
            ASSERT_GT(pid, 0);
        }
        EXPECT_EQ(CGlobal::isProgramRunningFrom(folder, int(pid)), c.running);
        EXPECT_EQ(CGlobal::isEngineProcess(folder, int(pid)), c.engineProcess);
        if (c.kind == Zombie)
            ::waitpid(pid_t(pid), nullptr, 0);
    }
}

// ---- agent service ----

TEST_F(InspectIsolated, ServiceProcessCount)
{
    REQUIRE_ISOLATION();
    int count = -1;
    ASSERT_TRUE(CGlobal::countServiceProcesses(count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(CGlobal::isServiceProcessRunning());

    struct Case
    {
        QStringList args;
        int counted;
    };
    const Case cases[] = {
        {{QStringLiteral("/svc")}, 1},
        {{QStringLiteral("-status")}, 0},
        {{QStringLiteral("/status")}, 0},
        {{QStringLiteral("/svc"), QStringLiteral("extra")}, 0},
        {{QStringLiteral("/SVC")}, 0},
    };
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        NamedProcess agent = NamedProcess::script(QStringLiteral("/opt/vek/bin/vek"), c.args);
        ASSERT_GT(agent.pid(), 0);
        ASSERT_TRUE(CGlobal::countServiceProcesses(count));
        EXPECT_EQ(count, c.counted);
        EXPECT_EQ(CGlobal::isServiceProcessRunning(), c.counted > 0);
    }
    NamedProcess first = NamedProcess::script(QStringLiteral("/opt/vek/bin/vek"), {QStringLiteral("/svc")});
    NamedProcess second = NamedProcess::script(dir.file(QStringLiteral("vek")), {QStringLiteral("/svc")});
    ASSERT_TRUE(CGlobal::countServiceProcesses(count));
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/browseProc")));
}

TEST(Inspect, NoEngineServiceRunning) { runIsolated(QStringLiteral("NoEngineServiceRunning")); }
TEST(Inspect, EngineServiceWithoutTerminalAndLongNameIsFound)
{
    runIsolated(QStringLiteral("EngineServiceWithoutTerminalAndLongNameIsFound"));
}
TEST(Inspect, ListingNameRule) { runIsolated(QStringLiteral("ListingNameRule")); }
TEST(Inspect, ServiceProcessCount) { runIsolated(QStringLiteral("ServiceProcessCount")); }
TEST(Inspect, RecordedPidCountsOnlyAsTheEngine) { runIsolated(QStringLiteral("RecordedPidCountsOnlyAsTheEngine")); }

// ---- hypervisor boot time ----

class BootTimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        globaltest::useFakebin();
    }
};

TEST_F(BootTimeTest, UptimeTable)
{
    struct Case
    {
        QByteArray uptime;
        qint64 secondsAgo;
        bool result;
    };
    const Case cases[] = {
        {"3600000000", 3600, true},
        {"999999", 0, false},
        {"1000000", 1, true},
        {"1999999", 1, true},
        {"  86400000000  ", 86400, true},
        {"not a number", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uptime.constData());
        qputenv("VEK_FAKE_ESXI_UPTIME", c.uptime);
        QDateTime boot;
        const QDateTime before = QDateTime::currentDateTime();
        EXPECT_EQ(CGlobal::getEsxiBootTime(boot), c.result);
        const QDateTime after = QDateTime::currentDateTime();
        ASSERT_TRUE(boot.isValid());
        EXPECT_GE(boot, before.addSecs(-c.secondsAgo).addMSecs(-1));
        EXPECT_LE(boot, after.addSecs(-c.secondsAgo));
    }
    // The answer stays in the work directory for later reading.
    EXPECT_TRUE(QFileInfo::exists(CGlobal::s_logDir.absoluteFilePath(QStringLiteral("uptime.txt"))));
    EXPECT_TRUE(logText().contains(QStringLiteral("Executing the command esxcli system stats uptime get > ")));
}

// A fixed boot time of the stand-in always reads, also one of this very
// second (a host that answers has been up a moment) or one still ahead.
TEST_F(BootTimeTest, AFixedBootTimeAlwaysReads)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const qint64 boot : {now - 10, now, now + 30}) {
        SCOPED_TRACE(boot - now);
        qputenv("VEK_FAKE_ESXI_BOOT_TIME", QByteArray::number(boot));
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QDateTime read;
        EXPECT_TRUE(CGlobal::getEsxiBootTime(read));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(read.isValid());
        // The given time, or a second before the query for one not yet past;
        // whole seconds, and the time the query took, either way.
        EXPECT_GE(read.toSecsSinceEpoch(), qMin(boot, before - 1) - 1);
        EXPECT_LE(read.toSecsSinceEpoch(), qMin(boot + (after - before) + 1, after - 1));
    }
    qunsetenv("VEK_FAKE_ESXI_BOOT_TIME");
}

TEST_F(BootTimeTest, MissingEsxcliFailsWithTheRealStatus)
{
    globaltest::useSystemPathOnly();
    QDateTime boot = QDateTime::fromSecsSinceEpoch(1000);
    EXPECT_FALSE(CGlobal::getEsxiBootTime(boot));
    EXPECT_EQ(boot, QDateTime::fromSecsSinceEpoch(1000));
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("The operation return code is : (127)")));
    EXPECT_TRUE(log.contains(QStringLiteral("system call failed to execute esxcli system stats uptime get")));
}

TEST_F(BootTimeTest, UnreadableAnswerFile)
{
    // The work directory is gone: the shell cannot even write the answer.
    CGlobal::s_logDir = QDir(QStringLiteral("/opt/vek/tmp/missing-dir"));
    QDateTime boot;
    EXPECT_FALSE(CGlobal::getEsxiBootTime(boot));
    EXPECT_FALSE(boot.isValid());
}
