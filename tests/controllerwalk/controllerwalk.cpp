// controllerwalk: the controller library's and adapter's work end to end,
// against the controller simulator, without the vek executable. It starts the simulator in High Security with a user
// of its own, then opens the host channel, logs in over the sealed channel,
// reads the controller's identity, writes a BLOB and reads it back, sends an
// audit record to the health log, registers the agent as a provider of the
// controller's data store and writes and reads back a Settings member; it
// ends with what the simulator saw.
//
// It runs inside a private namespace (it enters one itself when started
// outside vek-hermetic), so the device sockets, /opt/vek and /tmp it uses are
// private tmpfs copies, never the host's. Exit 0 when every step worked;
// --refuse-login has the simulator refuse the log-in, to show a failure.
#include "arosimprocess.h"
#include "namespacedocs.h"
#include "hermetic.h"
#include "testhelpers.h"

#include "datafiles.h"

#include "adapter/nyradapter.h"
#include "blob/blob.h"
#include "channel/pask.h"
#include "commands/paskchannel.h"
#include "commands/status.h"
#include "global/auditlog.h"
#include "global/cglobal.h"
#include "global/healthlogclient.h"
#include "records/namespacerecords.h"
#include "platform/controllerhealthlog.h"
#include "security/security.h"
#include "support/buffer.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QRandomGenerator>
#include <QSharedPointer>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The same user name serves the channel log-in and the REST adapter, so both parts of the walk act
// as one account.
const char *const kUser = "vekwalk";
const char *const kBlobNamespace = "tmp";
const char *const kBlobKey = "vekwalk-hello";

// The walk never writes to the host's syslog: audit records go to the
// controller's health log only, and this writer drops the syslog side.
class NoSyslog : public CSyslogWriter
{
public:
    void open(const char *, int, int) override {}
    void write(int, const QByteArray &) override {}
    void close() override {}
};

// Raised by step() and read by fail(), so a failure names the step announced last; it is 0 until
// the first one.
int g_step = 0;

// A walk stopped by a signal takes the simulator with it.
volatile pid_t g_simulatorPid = 0;

// Only kill and _exit are called, both allowed inside a signal handler. _exit runs no destructors,
// so the simulator must be ended here by hand. The test for a positive pid matters because kill
// with pid 0 would signal the walk's own process group. The exit status follows the shell's
// custom: SIGINT, 2, gives 130.
void stopOnSignal(int signal)
{
    if (g_simulatorPid > 0)
        ::kill(g_simulatorPid, SIGTERM);
    ::_exit(128 + signal);
}

void step(const char *title)
{
    std::printf("\n[%d] %s\n", ++g_step, title);
}

// The arguments go to vprintf unchecked, so they must match the format, and a QString has to pass
// through qPrintable first.
void say(const char *format, ...)
{
    std::printf("    ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

// Flushing stdout first keeps the steps already printed ahead of the error when both streams go to
// the same place. The result is always 1, so main can return the call directly as its exit status.
int fail(const char *format, ...)
{
    std::fflush(stdout);
    std::fprintf(stderr, "controllerwalk: FAILED at step %d: ", g_step);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    return 1;
}

// A fresh password for the simulator's user each run; it is never shown.
QByteArray randomPassword()
{
    // Twelve random bytes become 24 hex digits. The hex form holds no zero byte, so the password
    // survives being passed as a C string and being converted from Latin-1.
    QByteArray bytes(12, '\0');
    for (char &c : bytes)
        c = char(QRandomGenerator::system()->bounded(256));
    return bytes.toHex();
}

// An unlisted value is shown by number, so 7 reads "state 7" and nothing fails on it.
QString securityStateName(uint32_t state)
{
    switch (state) {
    case 3: return QStringLiteral("Production");
    case 4: return QStringLiteral("High Security");
    default: return QStringLiteral("state %1").arg(state);
    }
}

// Each failing path fills *error and returns false; the caller prints the text after its clean-up.
// The steps depend on their order: credentials, then the channel, then the first exchange, which
// logs in, then the commands that use the channel.
bool channelSteps(vektest::ArosimProcess &sim, const QByteArray &password, std::string *error)
{
    step("Open the host channel");
    // The credentials must be set before the ping below, because that first exchange is what logs
    // in with them.
    if (!vektest::useSimulatorUser(sim, kUser, password.constData())) {
        *error = "the simulator did not take the walk's user, or the library refused the credentials";
        return false;
    }
    PaskChannel channel(0);
    if (!channel.Handle()) {
        *error = "the host channel did not open (status " + std::to_string(channel.LastStatus()) + ")";
        return false;
    }
    say("channel open at %s", qPrintable(sim.devicePath(0)));

    step("Log in over the secured channel");
    // In High Security the library logs in on the channel's first exchange.
    const int pinged = PaskPing(channel.Handle());
    // The ping's result is held back until the journal has been printed, so a refused log-in still
    // shows which security step was turned down. An entry counts as refused if it has an "error"
    // key or its "ok" is false; a missing "ok" counts as accepted.
    for (const QJsonObject &e : sim.journal(QStringLiteral("security"))) {
        const QString what = e.value(QStringLiteral("step")).toString();
        QString detail;
        if (what == QLatin1String("agreement"))
            detail = QStringLiteral(" (%1)").arg(e.value(QStringLiteral("method")).toString());
        else if (what == QLatin1String("login"))
            detail = QStringLiteral(" as user \"%1\"").arg(e.value(QStringLiteral("user")).toString());
        say("security step: %s%s: %s", qPrintable(what), qPrintable(detail),
            e.contains(QStringLiteral("error")) || !e.value(QStringLiteral("ok")).toBool(true) ? "refused" : "ok");
    }
    if (pinged != PASK_SUCCESS || PaskVerifyCredentials() != PASK_SUCCESS) {
        *error = "the controller did not accept the log-in";
        return false;
    }
    // The privileges are only shown; if the query fails, the line is left out and the walk goes
    // on.
    uint32_t privileges = 0;
    if (PaskGetUserPrivileges(&privileges) == PASK_SUCCESS)
        say("logged in; privileges 0x%X", privileges);

    step("Read the controller's generation, firmware and security state");
    const uint32_t generation = Aro::GetGeneration(&channel);
    const std::string firmware = Aro::GetFirmwareVersionString(&channel);
    const uint32_t security = Aro::GetSecurityState(&channel);
    // Generation 0 or an empty firmware string means failure here. The security state is printed
    // but not checked.
    if (generation == 0 || firmware.empty()) {
        *error = "the status query failed";
        return false;
    }
    say("generation %u, firmware \"%s\"", generation, firmware.c_str());
    say("security state %u (%s)", security, qPrintable(securityStateName(security)));

    step("Write a BLOB and read it back");
    // The text is 10 bytes and the filler 4000, so 4010 bytes are written and expected back.
    const QByteArray data = QByteArrayLiteral("vek walk: ") + QByteArray(4000, '*');
    // The write is tried only if the create returned 0, and one check below covers both, so a
    // failed create is also reported as a failed write.
    uint32_t rc = Aro::BLOB::Create(&channel, kBlobNamespace, kBlobKey, nullptr, nullptr);
    if (rc == 0)
        rc = Aro::BLOB::Write(&channel, kBlobNamespace, kBlobKey, data.constData(), uint32_t(data.size()), nullptr,
                              nullptr);
    if (rc != 0) {
        *error = "the BLOB write failed (result " + std::to_string(rc) + ")";
        return false;
    }
    say("wrote %d bytes to \"%s/%s\"", int(data.size()), kBlobNamespace, kBlobKey);
    kivsrv::Buffer back;
    rc = Aro::BLOB::Read(&channel, kBlobNamespace, kBlobKey, &back, nullptr, nullptr);
    if (rc != 0) {
        *error = "the BLOB read failed (result " + std::to_string(rc) + ")";
        return false;
    }
    // The comparison covers length as well as content, so a short read fails too.
    const QByteArray got(reinterpret_cast<const char *>(back.data), int(back.size));
    if (got != data) {
        *error = "the BLOB read back differs from what was written";
        return false;
    }
    say("read %d bytes back: identical", int(got.size()));
    rc = Aro::BLOB::Delete(&channel, kBlobNamespace, kBlobKey, nullptr);
    if (rc != 0) {
        *error = "the BLOB delete failed (result " + std::to_string(rc) + ")";
        return false;
    }
    say("deleted it again");
    channel.Close();
    return true;
}

// The health log client and the syslog writer are process-wide instances, so this step puts them
// in place before the audit log is built and resets them afterwards, whether or not the record was
// logged.
bool healthLogStep(vektest::ArosimProcess &sim, std::string *error)
{
    step("Send an audit record to the controller's health log");
    CSyslogWriter::setInstance(QSharedPointer<NoSyslog>::create());
    CControllerHealthLog::install();
    bool logged = false;
    {
        // The inner block destroys the audit log before the instances it may still use are reset.
        CAuditLog audit;
        logged = audit.isReady()
                 && audit.log(QStringLiteral("controller walk: audit record"), 0, QString(), false,
                              CAuditLog::DestinationHealthLog);
    }
    CHealthLogClient::setInstance({});
    CSyslogWriter::setInstance({});
    if (!logged) {
        *error = "the audit log could not write to the health log";
        return false;
    }
    int records = 0;
    // The success reported by the audit log is not enough: at least one LogData entry must have
    // reached the simulator. The class and feeder entries are only shown.
    for (const QJsonObject &e : sim.journal(QStringLiteral("healthlog"))) {
        const QString name = e.value(QStringLiteral("name")).toString();
        if (name == QLatin1String("AllocateClass") || name == QLatin1String("RegisterFeeder"))
            say("%s \"%s\"", qPrintable(name),
                qPrintable(e.value(name == QLatin1String("AllocateClass") ? QStringLiteral("className")
                                                                          : QStringLiteral("feeder"))
                               .toString()));
        if (name == QLatin1String("LogData"))
            ++records;
    }
    if (records == 0) {
        *error = "the simulator's health log received no record";
        return false;
    }
    say("the health log received %d record(s)", records);
    return true;
}

// The agent's REST work in the controller's data store through its adapter:
// provider registration (namespaces, registries, schemas), then one member of
// the Settings namespace written and read back.
bool restSteps(vektest::ArosimProcess &sim, const QByteArray &password, std::string *error)
{
    step("Register the agent as a provider of the controller's data store");
    // The checks run left to right and stop at the first failure. The bin directory made last is
    // the path given to the adapter below; mkpath also succeeds if it already exists.
    if (!CGlobal::initTempDirectory() || !vektest::installDataFiles() || !QDir().mkpath(QStringLiteral("/opt/vek/bin"))) {
        *error = "the agent's data files could not be put in place";
        return false;
    }
    CNYRAdapter adapter(QStringLiteral("/opt/vek/bin"), false, true);
    adapter.setClientCredentials(QString::fromLatin1(kUser), QString::fromLatin1(password));
    CKIVToolsNS root;
    CKIVToolsSettingsNS settings;
    CKIVToolsSystemInventoryNS inventory;
    // Root and settings are filled with valid values, while the inventory is registered as
    // constructed.
    vektest::fillValidRoot(root);
    vektest::fillValidSettings(settings);
    int rc = adapter.registerProvider(root, settings, inventory, false);
    if (rc != 0) {
        *error = "the provider registration failed (result " + std::to_string(rc) + ")";
        return false;
    }
    // This one variable is handed on from the registration check to the settings write and the
    // read-back, and is printed at the end.
    QString etag;
    if (!adapter.isRegistered(etag)) {
        *error = "the controller does not list the agent as a provider after its registration";
        return false;
    }
    int namespaces = 0, uploads = 0;
    for (const QJsonObject &e : sim.journal(QStringLiteral("rest"))) {
        const QString path = e.value(QStringLiteral("path")).toString();
        // Only PUT requests are counted. A store path is tested first, so a path that also
        // contains "/kivvek/" counts as an upload, not as a namespace document.
        if (e.value(QStringLiteral("method")).toString() != QLatin1String("PUT"))
            continue;
        if (path.contains(QLatin1String("registrystore")) || path.contains(QLatin1String("schemastore")))
            ++uploads;
        else if (path.contains(QLatin1String("/kivvek/")))
            ++namespaces;
    }
    say("registered as provider; %d namespace document(s) written, %d registry or schema upload(s)", namespaces,
        uploads);

    step("Write the Settings member RequestStatus and read it back");
    const QString wanted = QStringLiteral("Activated");
    // The change holds this one field, so the other Settings members are not part of it.
    CHIntent change;
    change.setString(QStringLiteral("RequestStatus"), wanted);
    rc = adapter.patchSettingsField(change, QStringLiteral("RequestStatus"), 3, etag);
    if (rc != 0) {
        *error = "the Settings write failed (result " + std::to_string(rc) + ")";
        return false;
    }
    say("wrote RequestStatus \"%s\"", qPrintable(wanted));
    // A separate object receives the answer, so the value compared cannot be left over from the
    // one that was written. The call must succeed, the field must be present and its text must
    // match.
    CKIVToolsSettingsNS readBack;
    rc = adapter.getSettings(readBack, etag);
    bool found = false;
    const QString got = readBack.getString(QStringLiteral("RequestStatus"), &found);
    if (rc != 0 || !found || got != wanted) {
        *error = "the Settings read-back failed (result " + std::to_string(rc) + ", RequestStatus \""
                 + got.toStdString() + "\")";
        return false;
    }
    say("read back RequestStatus \"%s\" (ETag %s)", qPrintable(got), qPrintable(etag));
    return true;
}

// Runs only after every step has succeeded, and reads the journal while the simulator is still up.
void journalSummary(vektest::ArosimProcess &sim)
{
    step("What the simulator saw (its journal)");
    int in = 0, out = 0, sealed = 0, connections = 0;
    QStringList restOrder; // in the order first seen
    // QMap keeps its keys sorted, so the list beside it is needed to print requests in the order
    // they came.
    QMap<QString, int> rest;
    for (const QJsonObject &e : sim.journal()) {
        const QString event = e.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("connect")) {
            ++connections;
        } else if (event == QLatin1String("packet")) {
            (e.value(QStringLiteral("dir")).toString() == QLatin1String("in") ? in : out)++;
            // Sealed packets are counted in both directions, so the plain ones are the total less
            // these: 40 in, 40 out and 70 sealed leave 10 plain.
            if (e.value(QStringLiteral("sealed")).toBool())
                ++sealed;
        } else if (event == QLatin1String("rest")) {
            // The status is part of the key, so the same request answered 200 and then 404 gives
            // two lines.
            const QString line = QStringLiteral("%1 %2 -> %3")
                                     .arg(e.value(QStringLiteral("method")).toString(),
                                          e.value(QStringLiteral("path")).toString())
                                     .arg(e.value(QStringLiteral("status")).toInt());
            // This test must come before the increment, which creates the entry.
            if (!rest.contains(line))
                restOrder << line;
            rest[line]++;
        }
    }
    say("%d channel connection(s); %d packets in, %d out; %d sealed, %d plain", connections, in, out, sealed,
        in + out - sealed);
    if (rest.isEmpty())
        say("no REST requests");
    for (const QString &line : restOrder)
        say("REST %s%s", qPrintable(line),
            rest.value(line) > 1 ? qPrintable(QStringLiteral(" (x%1)").arg(rest.value(line))) : "");
}

} // namespace

// Exit status 2 means the private namespace could not be entered, 1 that a step failed. The
// namespace is entered before anything is written under /opt/vek, so those writes land in the
// private copies.
int main(int argc, char **argv)
{
    // Line buffering has to be set before the first output. It makes each finished line appear at
    // once even through a pipe, and keeps those lines when the signal handler leaves by _exit,
    // which does not flush.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!vektest::insideHermeticNamespace()) {
        const std::string err = vektest::enterHermeticNamespace();
        if (!err.empty()) {
            std::fprintf(stderr, "controllerwalk: cannot enter a private namespace: %s\n", err.c_str());
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));

    std::printf("controller walk: the agent's controller work against the controller simulator\n");
    step("Start the controller simulator (generation 5, High Security, one user)");
    vektest::ArosimProcess::Options options;
    // Security 4 is the value securityStateName shows as "High Security".
    options.status = QJsonObject{{"generation", 5}, {"major", 2}, {"minor", 78}, {"security", 4}};
    options.pkiDir = vektest::testPkiDir();
    vektest::ArosimProcess sim(options);
    QString simError;
    if (!sim.start(&simError))
        return fail("the simulator did not start: %s", qPrintable(simError));
    // The pid is stored before the handlers are installed, so a handler never runs without it.
    g_simulatorPid = pid_t(sim.pid());
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, stopOnSignal);
    say("simulator pid %lld, host channel at %s", sim.pid(), qPrintable(sim.devicePath(0)));

    // --refuse-login: the simulator refuses the log-in, to show the failure path.
    if (app.arguments().contains(QStringLiteral("--refuse-login"))) {
        // The fault has to be in place before channelSteps makes the first exchange, which is when
        // the log-in happens.
        if (!sim.act(QStringLiteral("security"), QJsonObject{{"fault", "refuse_login"}}, &simError))
            return fail("the simulator did not take the fault: %s", qPrintable(simError));
        say("the simulator will refuse the log-in");
    }
    const QByteArray password = randomPassword();
    PaskInitialize(nullptr);
    std::string error;
    // The chain stops at the first failing group, and error then holds that group's message. The
    // same password goes to the channel and REST steps, since both log in as the same user.
    bool ok = channelSteps(sim, password, &error) && healthLogStep(sim, &error) && restSteps(sim, password, &error);
    // Reached on failure as well, as the steps report through their return value instead of
    // leaving main.
    PaskTerminate();
    if (ok)
        journalSummary(sim);
    sim.stop();
    // Cleared once the simulator has stopped, so a late signal cannot hit another process that was
    // given the same pid.
    g_simulatorPid = 0;
    CGlobal::closeGlobalLogger();
    // Reported only after the clean-up. The step number is still that of the failed step, because
    // the summary, which would announce a further one, is skipped on failure.
    if (!ok)
        return fail("%s", error.c_str());
    std::printf("\ncontroller walk: every step succeeded\n");
    return 0;
}
