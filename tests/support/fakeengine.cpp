#include "fakeengine.h"

#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>

namespace vektest {

namespace {

// Truncate replaces earlier content. Parent folders are not created, so callers must have made
// them; a short or failed write returns false.
bool writeSmallFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// qgetenv gives an empty value both for an unset variable and for one set to nothing, so the flag
// records which it was and restoreEnv() can tell them apart.
void saveEnv(const char *name, QByteArray &value, bool &had)
{
    had = qEnvironmentVariableIsSet(name);
    value = qgetenv(name);
}

void restoreEnv(const char *name, const QByteArray &value, bool had)
{
    if (had)
        qputenv(name, value);
    else
        qunsetenv(name);
}

} // namespace

QString FakeEngine::standInProgram()
{
    return QStringLiteral(VEK_BINARY_DIR "/tools/fakeruk/fakeruk");
}

QString FakeEngine::gatherScript()
{
    return QStringLiteral(VEK_SOURCE_DIR "/tools/fakeruk/gatherlogs.sh");
}

bool FakeEngine::installGatherScript(const QString &directory)
{
    return placeProgram(gatherScript(), directory + QStringLiteral("/gatherlogs.sh"));
}

std::string FakeEngine::privateExecutableDirectory()
{
    // The static initialiser runs once per process, and later calls get the same answer. A failure
    // is therefore kept as well and not tried again.
    static std::string result = [] {
        // applicationDirPath() needs an application object; without one the directory comes from
        // the link at /proc/self/exe.
        const QString directory = QCoreApplication::instance()
                                      ? QCoreApplication::applicationDirPath()
                                      : QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
        const QString base = QStringLiteral("/tmp/.executable-overlay");
        if (!QDir().mkpath(base))
            return std::string("cannot make ") + base.toStdString();
        if (::mount("tmpfs", QFile::encodeName(base).constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return std::string("tmpfs for the overlay: ") + std::strerror(errno);
        // Made only after the tmpfs is mounted, which would otherwise hide them. Overlayfs needs
        // its upper and work directories on the same filesystem.
        if (!QDir().mkpath(base + QStringLiteral("/upper")) || !QDir().mkpath(base + QStringLiteral("/work")))
            return std::string("overlay layers");
        const QByteArray options = "lowerdir=" + QFile::encodeName(directory) + ",upperdir=" + QFile::encodeName(base)
                                   + "/upper,workdir=" + QFile::encodeName(base) + "/work";
        // The directory is both the lower layer and the mount point: its files still show through,
        // while new or changed ones land in the upper layer on the tmpfs.
        if (::mount("overlay", QFile::encodeName(directory).constData(), "overlay", 0, options.constData()) != 0)
            return std::string("overlay on ") + directory.toStdString() + ": " + std::strerror(errno);
        return std::string();
    }();
    return result;
}

// Both the constructor and layOutEngineCopy() take their files from this list, so a name added
// here appears in both layouts.
QStringList FakeEngine::engineFileNames(bool newer)
{
    if (newer)
        return {QStringLiteral("kivoncfg"),        QStringLiteral("ruk_bin_x64"),     QStringLiteral("libkivoncfg64.so"),
                QStringLiteral("ruk_service_x64"), QStringLiteral("gatherlogs.sh"),   QStringLiteral("arorest"),
                QStringLiteral("arorest_pask.so"), QStringLiteral("redfish.conf")};
    return {QStringLiteral("kivoncfg"), QStringLiteral("kivruk_bin_x64"), QStringLiteral("libkivoncfg64.so"),
            QStringLiteral("kivruk_service_x64"), QStringLiteral("gatherlogs.sh")};
}

// The path is made absolute so that the two variables still hold when the working directory
// changes or a child runs elsewhere. Nothing is thrown on failure; callers must check installed().
FakeEngine::FakeEngine(const QString &directory, bool newer)
    : m_directory(QDir::cleanPath(QDir(directory).absolutePath()))
    , m_newer(newer)
{
    // The old values have to be read before they are replaced. Where two of these objects overlap,
    // the later one must go first, or the wrong values come back.
    saveEnv("FAKERUK_SCENARIO", m_savedScenario, m_hadScenario);
    saveEnv("FAKERUK_JOURNAL", m_savedJournal, m_hadJournal);
    qputenv("FAKERUK_SCENARIO", QFile::encodeName(scenarioPath()));
    qputenv("FAKERUK_JOURNAL", QFile::encodeName(journalPath()));

    const QString x64 = programDirectory();
    bool ok = placeProgram(standInProgram(), program())
              && installGatherScript(m_directory)
              && writeSmallFile(m_directory + (newer ? QStringLiteral("/ruk810_b1.txt")
                                                     : QStringLiteral("/kivruk740_b5.txt")),
                                "build\n");
    const QString programName = QFileInfo(program()).fileName();
    for (const QString &name : engineFileNames(newer)) {
        // The program is already in x64 and a filler file would overwrite it; the script belongs
        // one level up, in m_directory.
        if (name == programName || name == QLatin1String("gatherlogs.sh"))
            continue;
        ok = ok && writeSmallFile(x64 + QLatin1Char('/') + name, "engine file\n");
    }
    // Starts from an empty scenario, replacing one left in the directory. The chain of checks
    // stops at the first failed step, so m_installed means that all of them worked.
    m_installed = ok && setScenario(QJsonObject());
}

// Only the environment is put back; the files in the directory stay.
FakeEngine::~FakeEngine()
{
    restoreEnv("FAKERUK_SCENARIO", m_savedScenario, m_hadScenario);
    restoreEnv("FAKERUK_JOURNAL", m_savedJournal, m_hadJournal);
}

QString FakeEngine::program() const
{
    return programDirectory() + (m_newer ? QStringLiteral("/ruk_bin_x64") : QStringLiteral("/kivruk_bin_x64"));
}

bool FakeEngine::setScenario(const QJsonObject &scenario) const
{
    return writeSmallFile(scenarioPath(), QJsonDocument(scenario).toJson(QJsonDocument::Compact));
}

QList<QJsonObject> FakeEngine::journal(const QString &event) const
{
    return readJournal(journalPath(), event);
}

QList<QJsonObject> FakeEngine::readJournal(const QString &path, const QString &event)
{
    QList<QJsonObject> out;
    QFile file(path);
    // A journal that cannot be opened looks the same as one without lines: both give an empty
    // list.
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // A line that is not a JSON object becomes an empty object, which is kept when no event is
        // asked for and dropped otherwise.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (event.isEmpty() || object.value(QStringLiteral("event")).toString() == event)
            out << object;
    }
    return out;
}

QList<QJsonObject> FakeEngine::runs() const
{
    QList<QJsonObject> out;
    // An "end" line without an operation still counts as a run, since only "version" is left out.
    for (const QJsonObject &line : journal(QStringLiteral("end")))
        if (line.value(QStringLiteral("operation")).toString() != QLatin1String("version"))
            out << line;
    return out;
}

void FakeEngine::clearJournal() const
{
    QFile::remove(journalPath());
}

bool FakeEngine::layOutEngineCopy(const QString &directory, bool newer, const QStringList &leaveOut)
{
    const QString program = newer ? QStringLiteral("ruk_bin_x64") : QStringLiteral("kivruk_bin_x64");
    // Making x64/rest makes x64 too. The older generation has no arorest, so its rest folder stays
    // empty.
    bool ok = QDir().mkpath(directory + QStringLiteral("/x64/rest"));
    for (const QString &name : engineFileNames(newer)) {
        if (leaveOut.contains(name))
            continue;
        const QString folder = name == program                   ? QStringLiteral("/x64/")
                               : name == QLatin1String("arorest") ? QStringLiteral("/x64/rest/")
                                                                   : QStringLiteral("/");
        ok = ok && writeSmallFile(directory + folder + name, "engine file\n");
    }
    return ok;
}

bool FakeEngine::makeBundleImage(const QString &directory, const QString &descriptorName, const QByteArray &descriptor)
{
    return QDir().mkpath(directory + QStringLiteral("/packages"))
           && writeSmallFile(directory + QLatin1Char('/') + descriptorName, descriptor);
}

bool FakeEngine::stageOlderEngineTree(const QString &staging, const QStringList &components)
{
    if (vektest::runProgram(QStringLiteral("python3"),
                            {vektest::sourceDir() + QStringLiteral("/tools/mkbundle/mkbundle"),
                             QStringLiteral("staging"), staging, QStringLiteral("--trust"),
                             vektest::binaryDir() + QStringLiteral("/testtrust"), QStringLiteral("--route"),
                             QStringLiteral("single"), QStringLiteral("--generation"), QStringLiteral("older"),
                             QStringLiteral("--engine"), standInProgram()},
                            nullptr, nullptr, 120000)
        != 0)
        return false;
    // The components are written last, into the tree that the script has staged.
    for (const QString &component : components) {
        if (!writeSmallFile(staging + QLatin1Char('/') + component, "component"))
            return false;
    }
    return true;
}

HeldInstall::~HeldInstall()
{
    // The pid must be above 0, because kill() with 0 would signal the caller's whole process
    // group. Once the shell has ended the engine is normally reaped, and its number could belong
    // to another process.
    if (m_pid > 0 && m_shell.state() != QProcess::NotRunning)
        ::kill(pid_t(m_pid), SIGKILL);
    // With the engine dead, the shell's wait returns and the shell ends by itself; it is killed
    // only if that takes over 5 s.
    if (m_shell.state() != QProcess::NotRunning && !m_shell.waitForFinished(5000)) {
        m_shell.kill();
        m_shell.waitForFinished(5000);
    }
}

bool HeldInstall::start(const QString &program, const QString &scenario, const QString &journal)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FAKERUK_SCENARIO"), scenario);
    env.insert(QStringLiteral("FAKERUK_JOURNAL"), journal);
    m_shell.setProcessEnvironment(env);
    // Keeps error output out of the stream from which the pid is read.
    m_shell.setProcessChannelMode(QProcess::SeparateChannels);
    // The program is passed as $0, so a path with blanks needs no further quoting. The shell
    // prints the background engine's pid and then stays in wait until the engine ends.
    m_shell.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("\"$0\" -hold </dev/null & echo $!; wait"), program});
    if (!m_shell.waitForStarted(5000))
        return false;
    QElapsedTimer timer;
    timer.start();
    // Data may arrive in parts, so the loop goes on until a whole line is there or 5 s have
    // passed. With no line, the conversion below fails and the pid stays 0.
    while (!m_shell.canReadLine() && timer.elapsed() < 5000)
        m_shell.waitForReadyRead(100);
    bool ok = false;
    m_pid = QString::fromLatin1(m_shell.readLine()).trimmed().toLongLong(&ok);
    if (!ok)
        m_pid = 0;
    return m_pid > 0;
}

bool HeldInstall::waitGone(int limitMs)
{
    // waitForFinished() returns false for a process that has already ended, so the state is
    // checked first.
    return m_shell.state() == QProcess::NotRunning || m_shell.waitForFinished(limitMs);
}

} // namespace vektest
