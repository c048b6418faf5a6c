/*
 * Builds the surroundings of one end-to-end case, drives the installed agent in them and takes
 * them down again. SetUp starts the syslog, installs the agent and then starts the simulator,
 * which the helpers for changing, reading and journalling controller data reach through `m_sim`.
 * ServiceTest adds its own /run on top of that and removes it before the base teardown. The free
 * functions need no fixture: they find leftover agents through /proc, record rpm calls through a
 * script on PATH, and time and kill runs.
 */
#include "e2efixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

#include "agentchange.h"
#include "testhelpers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace vektest {
// A service started here is found by process listings: other tests must not
// see it, nor this binary theirs.
bool casesRunInPrivatePidNamespace()
{
    return true;
}
} // namespace vektest

namespace e2e {

// A failed ASSERT leaves this function at once, so `m_sim` may still be null when TearDown runs;
// both steps there cope with that.
void AgentTest::SetUp()
{
    QDir().mkpath(QStringLiteral("/tmp/e2e"));
    ASSERT_TRUE(m_syslog.start(QStringLiteral("/tmp/e2e"))) << std::strerror(errno);
    const QString installError = vektest::installAgent();
    ASSERT_TRUE(installError.isEmpty()) << installError.toStdString();
    m_sim = std::make_unique<vektest::ArosimProcess>(vektest::agentControllerOptions(m_security));
    QString error;
    ASSERT_TRUE(m_sim->start(&error)) << error.toStdString();
    if (m_seedEmptyQueue)
        act(QStringLiteral("namespaces_seed"), {{"server_settings", true}, {"task_queue", QJsonArray()}});
}

void AgentTest::TearDown()
{
    // Agents go first, so that none is still running when its controller disappears.
    stopInstalledAgents();
    m_sim.reset();
}

void AgentTest::change(const QString &path, const QString &recordClass, const QJsonObject &members)
{
    QString error;
    // The ASSERT returns from this helper only; a case that must not go on after a failure has to
    // check HasFatalFailure itself.
    ASSERT_TRUE(vektest::changeAgentDocument(*m_sim, path, recordClass, members, &error)) << error.toStdString();
}

vektest::AgentRun AgentTest::vek(const QStringList &args, const QProcessEnvironment &extra, int timeoutMs)
{
    vektest::AgentRun run = vektest::runAgent(args, extra, timeoutMs);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(run.finished) << "vek " << args.join(' ').toStdString() << " did not end within " << timeoutMs
                              << " ms";
    return run;
}

std::string AgentTest::logExcerpt(const QStringList &needles, int from)
{
    QStringList out;
    const QStringList records = log();
    for (int i = qMax(0, from); i < records.size(); ++i) {
        for (const QString &needle : needles) {
            if (records.at(i).contains(needle, Qt::CaseInsensitive)) {
                out << vektest::agentLogText(records.at(i));
                // A record that holds several needles is listed once.
                break;
            }
        }
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

void AgentTest::act(const QString &action, const QJsonObject &fields)
{
    QString error;
    ASSERT_TRUE(m_sim->act(action, fields, &error)) << action.toStdString() << ": " << error.toStdString();
}

QJsonObject AgentTest::controllerDoc(const QString &path)
{
    return m_sim->control({{"action", "rest_get"}, {"path", path}}).value("doc").toObject();
}

void AgentTest::installedServiceStopped()
{
    // A script that does nothing and exits 0 is enough here.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/opt/vek/bin/vekd.sh"), "#!/bin/sh\n"));
    const vektest::AgentRun stop = vek({"-stop"});
    ASSERT_EQ(stop.status, 0) << stop.out.constData() << stop.err.constData();
    ASSERT_TRUE(stop.out.endsWith("VEK is not running as a service\n")) << stop.out.constData();
}

QStringList AgentTest::restRequests()
{
    QStringList out;
    for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest")))
        out << r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString();
    return out;
}

void ServiceTest::SetUp()
{
    AgentTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // mount would still go ahead.
    if (HasFatalFailure())
        return;
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << std::strerror(errno);
    // Set only after the mount succeeded, so TearDown never unmounts a /run that this case did not
    // cover.
    m_runCovered = true;
}

void ServiceTest::TearDown()
{
    // Service processes end before /run is uncovered, since they may hold files there; MNT_DETACH
    // takes the mount away even if it is still busy.
    m_service.reset();
    stopInstalledAgents();
    if (m_runCovered)
        ::umount2("/run", MNT_DETACH);
    AgentTest::TearDown();
}

void stopInstalledAgents()
{
    QList<pid_t> agents;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(name.toInt(&number));
        // A prefix match, because the kernel appends " (deleted)" to the link once a running
        // program's file is replaced or removed.
        if (number && pid != ::getpid() &&
            QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).startsWith(vektest::installedAgentPath()))
            agents << pid;
    }
    // An ended orphan stays a zombie (this process, the first of its PID
    // namespace, leaves the reaping of others' children alone): it has ended.
    for (const pid_t pid : agents) {
        const auto ended = [pid] {
            const QByteArray stat = vektest::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
            // The name in parentheses may itself hold blanks or parentheses, so the state is found
            // from the last one: in "42 (vek) Z 1" that is index 7, and the state is at 9. No
            // parenthesis means the process vanished before the read.
            const int close = stat.lastIndexOf(')');
            return ::kill(pid, 0) != 0 || close < 0 || stat.mid(close + 2, 1) == "Z";
        };
        ::kill(pid, SIGTERM);
        if (!vektest::waitFor(ended, 15000, 50000)) {
            ::kill(pid, SIGKILL);
            vektest::waitFor(ended, 5000, 50000);
        }
    }
}

QProcessEnvironment withVariable(const QString &name, const QString &value)
{
    QProcessEnvironment env;
    env.insert(name, value);
    return env;
}

bool journalRpmCalls(const QString &binDir, const QString &journal)
{
    // Looked up before `binDir` goes on PATH; afterwards the lookup would find the script, which
    // would then exec itself without end.
    const QString realRpm = QStandardPaths::findExecutable(QStringLiteral("rpm"));
    const QString script = QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> %1\n"
                                          "echo --end-- >> %1\nexec %2 \"$@\"\n")
                               .arg(journal, realRpm);
    if (realRpm.isEmpty() || !vektest::writeFile(binDir + QStringLiteral("/rpm"), script.toUtf8())
        || !QFile::setPermissions(binDir + QStringLiteral("/rpm"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    vektest::prependPath(binDir);
    return true;
}

QList<QStringList> rpmCalls(const QString &journal)
{
    // One list is always open, and each end marker opens the next. "-q", "vek", "--end--" gives
    // [[-q, vek], []], and dropping the last leaves one call. A call whose marker is not yet
    // written is dropped the same way, and empty arguments are lost.
    QList<QStringList> calls{QStringList()};
    for (const QString &line : QString::fromUtf8(vektest::readFile(journal)).split(QLatin1Char('\n'))) {
        if (line == QLatin1String("--end--"))
            calls.append(QStringList());
        else if (!line.isEmpty())
            calls.last().append(line);
    }
    calls.removeLast();
    return calls;
}

// Call it once the agent has ended, as the private folder of a running one would count as left
// over. Failed expectations do not stop the count.
int expectOnlyPrivateCopies(const QString &journal, const QStringList &outside)
{
    int packages = 0;
    for (const QStringList &call : rpmCalls(journal)) {
        const std::string text = call.join(QLatin1Char(' ')).toStdString();
        for (const QString &arg : call) {
            for (const QString &name : outside)
                EXPECT_FALSE(arg.contains(name)) << text;
            if (arg.startsWith(QLatin1Char('/'))) {
                EXPECT_TRUE(arg.startsWith(QLatin1String("/opt/vek/tmp/"))) << text;
            }
            // Everything after a leading --checksig counts as a package, so a further option there
            // would fail the check. A call without arguments never gets here, which keeps first()
            // valid.
            if (call.first() == QLatin1String("--checksig") && arg != call.first()) {
                EXPECT_TRUE(arg.startsWith(QLatin1String("/opt/vek/tmp/vekprivate."))
                            && arg.endsWith(QLatin1String("/pkg.rpm")))
                    << text;
                ++packages;
            }
        }
    }
    EXPECT_TRUE(QDir(QStringLiteral("/opt/vek/tmp")).entryList({QStringLiteral("vekprivate.*")}, QDir::AllEntries).isEmpty());
    return packages;
}

int nextKillMs(quint32 &seed, int minMs, int spanMs)
{
    // Unsigned arithmetic wraps, so a seed always gives the same series. The low 8 bits are
    // dropped because they repeat soonest. From seed 1 with minMs 20 and spanMs 100: 1103527590 >>
    // 8 is 4310654, modulo 100 is 54, giving 74. `spanMs` must be above zero, and minMs + spanMs
    // itself is never reached.
    seed = seed * 1103515245u + 12345u;
    return minMs + int((seed >> 8) % quint32(spanMs));
}

bool runAndKill(const QStringList &args, const QProcessEnvironment &env, int killAtMs)
{
    vektest::AgentProcess killed;
    if (!killed.start(args, env))
        return false;
    // Returns early when the run ends by itself. The result is true in either case, so the caller
    // must judge from what the run left behind.
    vektest::waitFor([&] { return !killed.running(); }, killAtMs, 50000);
    killed.signal(SIGKILL);
    killed.wait(10000);
    return true;
}

QString stateCounts(const QMap<QString, int> &counts)
{
    QStringList states;
    // QMap iterates in key order, so equal counts give equal text: {DONE: 2, NEW: 1} becomes "DONE
    // 2, NEW 1".
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        states << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
    return states.join(QStringLiteral(", "));
}

} // namespace e2e
