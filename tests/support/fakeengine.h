#pragma once
// The update-engine stand-in (tools/fakeruk) installed for one test: an engine
// directory laid out as staging leaves it, for the newer or the older
// generation, with a scenario of the test's own and a journal read back.
// ENGINE.md beside the stand-in says what the scenario and journal hold.
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

namespace vektest {

class FakeEngine
{
public:
    // Lays out `directory` (made when missing): the program under the
    // generation's name in "x64", the other engine file names as small files,
    // the build file and the log-collection script. Points FAKERUK_SCENARIO
    // and FAKERUK_JOURNAL at files in `directory` for this process and its
    // children, until the object goes.
    explicit FakeEngine(const QString &directory, bool newer = true);
    ~FakeEngine();
    FakeEngine(const FakeEngine &) = delete;
    FakeEngine &operator=(const FakeEngine &) = delete;

    bool installed() const { return m_installed; }
    bool newer() const { return m_newer; }
    QString directory() const { return m_directory; }
    QString programDirectory() const { return m_directory + QStringLiteral("/x64"); }
    QString program() const;
    QString scenarioPath() const { return m_directory + QStringLiteral("/fakeruk.json"); }
    QString journalPath() const { return m_directory + QStringLiteral("/fakeruk-journal.jsonl"); }

    // Replaces the scenario (an empty object: every default).
    bool setScenario(const QJsonObject &scenario) const;
    // The journal's lines, in order; only those of one event when given.
    QList<QJsonObject> journal(const QString &event = QString()) const;
    // The same of a journal file elsewhere (one an agent run was pointed at).
    static QList<QJsonObject> readJournal(const QString &path, const QString &event = QString());
    // The "end" lines of the engine's runs (the version query left out).
    QList<QJsonObject> runs() const;
    void clearJournal() const;

    // The stand-in's program and script in the build tree.
    static QString standInProgram();
    static QString gatherScript();
    // Copies the log-collection script into `directory` (executable).
    static bool installGatherScript(const QString &directory);
    // Covers the running program's directory with a private writable view
    // of itself (an overlay on the test's tmpfs), so a case can put a
    // script beside the executable without touching the build tree or the
    // tests beside it. Once per process; "" or what failed.
    static std::string privateExecutableDirectory();
    // The engine's file names of a generation, in the engine's order.
    static QStringList engineFileNames(bool newer);
    // An engine copy as a bundle may lay it out, spread over the three
    // folders the copy check lists: the program in "x64", "arorest" in
    // "x64/rest", every other file at the top; the names in `leaveOut` are
    // not written. Small files only, no program that runs.
    static bool layOutEngineCopy(const QString &directory, bool newer, const QStringList &leaveOut = {});
    // A bundle image as the mounted folder shows it: `descriptorName` at its
    // top holding `descriptor`, and a "packages" folder.
    static bool makeBundleImage(const QString &directory, const QString &descriptorName, const QByteArray &descriptor);
    // The older engine's tree as a stage leaves it in `staging` (made when
    // missing): signed with the test trust set, the stand-in as its program,
    // and each of `components` beside it as a small file.
    static bool stageOlderEngineTree(const QString &staging, const QStringList &components);

private:
    QString m_directory;
    bool m_newer = true;
    bool m_installed = false;
    QByteArray m_savedScenario;
    QByteArray m_savedJournal;
    bool m_hadScenario = false;
    bool m_hadJournal = false;
};

// The stand-in's install already under way ("<program> -hold", ENGINE.md):
// started under a shell that waits for it, so that its end is seen as the
// process gone (the shell reaps it) even where the test itself is the PID
// namespace's first process, which reaps no orphan. pid() is the engine's
// own, as the agent's KIVRUKPID names it.
class HeldInstall
{
public:
    HeldInstall() = default;
    // Kills the engine (when still running) and its shell.
    ~HeldInstall();
    HeldInstall(const HeldInstall &) = delete;
    HeldInstall &operator=(const HeldInstall &) = delete;

    // `scenario` and `journal`: FAKERUK_SCENARIO and FAKERUK_JOURNAL of the
    // engine. False when it did not start or gave no pid within 5 s.
    bool start(const QString &program, const QString &scenario, const QString &journal);
    qint64 pid() const { return m_pid; }
    // True once the engine has ended and been reaped (at most `limitMs`).
    bool waitGone(int limitMs);

private:
    QProcess m_shell;
    qint64 m_pid = 0;
};

} // namespace vektest
