// The data-store adapter over a scripted controller: the URLs of both path
// tables, the tries with their waits and read-back, the controller's error
// MessageId, reads, discovery, writes and uploads, and the lock.
#include <gtest/gtest.h>

#include "channel/pask.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../global/globaltesthelpers.h"
#include "adapter/nyradapter.h"
#include "datafiles.h"
#include "namespacedocs.h"
#include "records/namespacerecords.h"
#include "records/namespacecontentcheck.h"
#include "records/arotaskqueuens.h"

using globaltest::countLogLines;

namespace {

// One call as the adapter handed it over. The body is the JSON text for REST operations, the byte
// count in decimal for an upload, and the target file path for a component download.
struct Request
{
    QString operation;
    QString path;
    QString body;
};

// The tests fill this by position (code, body, etag), so the member order must stay. A default
// Reply is a success: result 0 and a small JSON object that parses, with no ETag.
struct Reply
{
    int code = 0;
    QByteArray body = R"({"Name":"resource"})";
    QString etag;
};

// Plays the session's one raw exchange: records every request and answers
// from a script (operation and path in, reply out).
class ScriptedController
{
public:
    using Script = std::function<Reply(const Request &)>;
    // Without a script each request gets the default Reply, which is enough for tests that look
    // only at what was sent.
    explicit ScriptedController(Script script = nullptr)
        : m_script(std::move(script))
    {
    }

    // Both lambdas keep a plain pointer to this object, so it must be alive whenever the adapter
    // makes a call. Attaching a second controller to the same adapter sends the later calls to
    // that one, which tests use to start with an empty list.
    void attach(CNYRAdapter &adapter)
    {
        adapter.setExchange(
            [this](const QString &op, const QString &path, const QString &body, QByteArray &out, QString &etag) {
                const Request request {op, path, body};
                Reply reply;
                {
                    // The mutex covers only the recording. The script runs outside it, so a script
                    // that watches for overlapping calls, as the two-thread test does, is not
                    // serialised by this class and can really see an overlap.
                    const std::lock_guard<std::mutex> guard(m_mutex);
                    m_requests.push_back(request);
                }
                if (m_script)
                    reply = m_script(request);
                out = reply.body;
                // An ETag is written only when the reply has one; otherwise the caller's string
                // stays as it was. That lets a test tell which of several replies supplied the
                // value.
                if (!reply.etag.isEmpty())
                    etag = reply.etag;
                return reply.code;
            });
        // Uploads do not go through the script: their result is m_uploadCode, and of the data only
        // the length is kept, as text in the body field.
        adapter.setUpload([this](const QString &path, const char *, int length) {
            const std::lock_guard<std::mutex> guard(m_mutex);
            m_requests.push_back({QStringLiteral("putcompressed"), path, QString::number(length)});
            return m_uploadCode;
        });
    }
    // Returns a copy made under the mutex, so a test can go through it while another thread is
    // still sending.
    std::vector<Request> requests()
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests;
    }
    QStringList lines() // "OPERATION path"
    {
        QStringList out;
        for (const Request &r : requests())
            out << r.operation + QLatin1Char(' ') + r.path;
        return out;
    }
    // The result of each upload, read at the moment of the call; a test that wants a failure sets
    // it before it starts the upload.
    int m_uploadCode = 0;

private:
    Script m_script;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
};

// A global, because the sleep hook is restored through a plain function pointer, which cannot
// carry a captured vector. It has no lock, so only tests that call the adapter from one thread
// should rely on it.
std::vector<int> g_waits;
// Returns at once instead of sleeping, so cases that go through two pauses of 2000 ms take no real
// time.
void recordWait(int ms)
{
    g_waits.push_back(ms);
}

// The retry sleep and the last error MessageId are process-wide, so the fixture saves them, gives
// each test a known start, and puts them back afterwards.
class DataStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        // The old hook must be saved before the next line replaces it, or TearDown would restore
        // the recorder.
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = recordWait;
        g_waits.clear();
        m_savedMsgId = g_aroErrorMsgId;
        g_aroErrorMsgId.clear();
    }
    void TearDown() override
    {
        CNYRAdapter::s_retrySleep = m_savedSleep;
        g_aroErrorMsgId = m_savedMsgId;
        // The root-defaults test saves this local record. If it stayed on disk, a later run would
        // find a local root record and the staging directory would no longer get its default.
        QFile::remove(CHIntent::jsonFilePath(QStringLiteral("CVEKData")));
    }
    void (*m_savedSleep)(int) = nullptr;
    QString m_savedMsgId;
};

// Holds one string and one integer member, so a patch of one field can be told apart from a write
// of the whole record. The tests pass type code 3 with the string and 1 with the integer.
CHIntent requestStatusSource()
{
    CHIntent source;
    source.setString(QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
    source.setInt(QStringLiteral("PollingIntervalInMinutes"), 7);
    return source;
}

} // namespace

TEST_F(DataStore, OneMemberPatchGoesToItsNamespaceAndIsReadBack)
{
    CNYRAdapter adapter(QString(), false, true);
    adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
    // Only the read carries an ETag. The value that the caller ends up with can therefore come
    // from nowhere but the read-back.
    ScriptedController controller([](const Request &r) {
        Reply reply;
        if (r.operation == QLatin1String("rawget")) {
            reply.body = R"({"RequestStatus":"Staging","Other":1})";
            reply.etag = QStringLiteral("W/\"0000002A\"");
        }
        return reply;
    });
    controller.attach(adapter);
    const CHIntent source = requestStatusSource();
    QString etag;
    ASSERT_EQ(adapter.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, etag), 0);
    const auto requests = controller.requests();
    // The patch and its read-back, nothing else. It is an ASSERT because the lines below index
    // both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].operation, QStringLiteral("rawpatch"));
    EXPECT_EQ(requests[0].path, QStringLiteral("/redfish/v1/systems/1/kivvek/settings/"));
    // The source also holds PollingIntervalInMinutes; its absence here shows that just the named
    // member is sent.
    EXPECT_EQ(requests[0].body, QStringLiteral(R"({"RequestStatus":"Staging"})"));
    EXPECT_EQ(requests[1].operation, QStringLiteral("rawget"));
    EXPECT_EQ(requests[1].path, requests[0].path);
    EXPECT_EQ(etag, QStringLiteral("W/\"0000002A\""));
}

// Each case makes one adapter call and compares the complete list of requests, in order, with the
// expected one. The Redfish paths end in a slash and the /rest/v1 paths do not, and the comparison
// is case-sensitive, so spelling such as updateService counts.
TEST_F(DataStore, UrlsOfBothPathTables)
{
    const CHIntent source = requestStatusSource();
    struct Case
    {
        bool redfish;
        const char *name;
        // Returns 0 when the call did what the case wants. Cases that expect another result
        // translate it themselves, so the loop has one check for all.
        std::function<int(CNYRAdapter &, QString &)> call;
        QStringList expected; // "operation path" in order
    };
    const QString p = QStringLiteral("PollingIntervalInMinutes");
    const std::vector<Case> cases = {
        {true, "patchRootField", [&](CNYRAdapter &a, QString &e) { return a.patchRootField(source, p, 1, e); },
            {"rawpatch /redfish/v1/systems/1/kivvek/", "rawget /redfish/v1/systems/1/kivvek/"}},
        {true, "patchTaskSettingsField",
            [&](CNYRAdapter &a, QString &e) { return a.patchTaskSettingsField(source, p, 1, e); },
            {"rawpatch /redfish/v1/systems/1/kivvek/tasksettings/",
                "rawget /redfish/v1/systems/1/kivvek/tasksettings/"}},
        {true, "patchBaselineSettingsField",
            [&](CNYRAdapter &a, QString &e) { return a.patchBaselineSettingsField(source, p, 1, e); },
            {"rawpatch /redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/",
                "rawget /redfish/v1/systems/1/kivserversettings/firmwaredriverbaselinesettings/"}},
        {true, "getXeTaskSettings",
            [&](CNYRAdapter &a, QString &e) {
                CXETaskSettingsNS ns;
                return a.getXeTaskSettings(ns, e);
            },
            {"rawget /redfish/v1/systems/1/kivserversettings/tasksettings/"}},
        {true, "getNamespace XETaskSettings",
            [&](CNYRAdapter &a, QString &e) {
                // The general read, given the parent path and a namespace name, must reach the
                // same URL as getXeTaskSettings in the case before.
                CHIntent ns;
                return a.getNamespace(QStringLiteral("kivserversettings"), ns, e, QStringLiteral("XETaskSettings"));
            },
            {"rawget /redfish/v1/systems/1/kivserversettings/tasksettings/"}},
        {true, "getSystemInventory",
            [&](CNYRAdapter &a, QString &e) {
                CKIVToolsSystemInventoryNS ns;
                return a.getSystemInventory(ns, e);
            },
            {"rawget /redfish/v1/systems/1/kivvek/systeminventory/"}},
        {true, "getTaskQueue",
            [&](CNYRAdapter &a, QString &e) {
                CAROTaskQueueNS ns;
                return a.getTaskQueue(ns, e);
            },
            {"rawget /redfish/v1/updateService/updatetaskqueue/"}},
        {true, "missing member",
            [&](CNYRAdapter &a, QString &e) {
                // A refused argument gives 1, which is turned into 0 for the loop, and any other
                // result into 9. The empty expected list adds that nothing was sent. The next case
                // does the same with type code 9.
                return a.patchSettingsField(source, QStringLiteral("Nope"), 3, e) == 1 ? 0 : 9;
            },
            {}},
        {true, "wrong type code",
            [&](CNYRAdapter &a, QString &e) { return a.patchSettingsField(source, p, 9, e) == 1 ? 0 : 9; }, {}},
        {false, "legacy patchSettingsField",
            [&](CNYRAdapter &a, QString &e) {
                return a.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, e);
            },
            {"rawpatch /rest/v1/systems/1/kivvek/settings", "rawget /rest/v1/systems/1/kivvek/settings"}},
        {false, "legacy patchXeTaskSettings",
            [&](CNYRAdapter &a, QString &e) {
                CXETaskSettingsNS ns;
                return a.patchXeTaskSettings(ns, e);
            },
            {"rawpatch /rest/v1/systems/1/kivserversettings/tasksettings",
                "rawget /rest/v1/systems/1/kivserversettings/tasksettings"}},
        {false, "legacy root read",
            [&](CNYRAdapter &a, QString &e) {
                CKIVToolsNS ns;
                return a.getRootNamespace(ns, e);
            },
            {"rawget /rest/v1/systems/1/kivvek"}},
        {false, "legacy getTaskQueue",
            [&](CNYRAdapter &a, QString &e) {
                CAROTaskQueueNS ns;
                // The marker member shows that the legacy call leaves the caller's record alone:
                // the result is 0, no request goes out, and the record still has exactly one
                // member.
                ns.setInt(QStringLiteral("kept"), 1);
                const int rc = a.getTaskQueue(ns, e);
                return rc == 0 && ns.memberCount() == 1 ? 0 : 9;
            },
            {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new adapter and controller for each case, since the path table is chosen by the third
        // constructor argument and the request list must start empty.
        CNYRAdapter adapter(QString(), false, c.redfish);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller;
        controller.attach(adapter);
        QString etag;
        EXPECT_EQ(c.call(adapter, etag), 0);
        EXPECT_EQ(controller.lines(), c.expected);
    }
}

// Results 18 and 72 are tried three times, while 22, 124 and 125 end the call after one try. A
// successful PATCH or POST is followed by a rawget, a DELETE is not.
TEST_F(DataStore, TriesWaitsAndReadBack)
{
    struct Case
    {
        const char *name;
        QString operation;
        Reply reply;
        int expected;
        // Counts the tries of the operation itself; the read-back comes on top and is told by the
        // next member.
        int attempts;
        bool readBack;
    };
    const std::vector<Case> cases = {
        {"500 always", "rawput", {18, "{\"error\":{}}", {}}, 18, 3, false},
        {"404 always", "rawpatch", {72, "", {}}, 72, 3, false},
        {"401 stops", "rawput", {22, "", {}}, 22, 1, false},
        {"driver missing stops", "rawget", {124, "", {}}, 124, 1, false},
        {"access denied stops", "rawpatch", {125, "", {}}, 125, 1, false},
        {"PATCH 204 is read back", "rawpatch", {20, "", {}}, 0, 1, true},
        {"POST read back", "rawpost", {}, 0, 1, true},
        {"DELETE is not read back", "rawdelete", {0, "", {}}, 0, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_waits.clear();
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller([&](const Request &r) {
            // The read-back of a write is answered with a plain success, so the case's own reply
            // applies only to the operation under test. For the PATCH case, 20 on the write
            // followed by 0 on the read gives a final 0.
            return r.operation == QLatin1String("rawget") && c.operation != QLatin1String("rawget") ? Reply {}
                                                                                                    : c.reply;
        });
        controller.attach(adapter);
        QByteArray response;
        QString etag;
        EXPECT_EQ(
            adapter.callWithRetry(c.operation, QStringLiteral("/redfish/v1/x/"), response, QStringLiteral("{}"), etag),
            c.expected);
        const auto requests = controller.requests();
        // For example, the 18 case needs 3 + 0 requests and the PATCH case 1 + 1. The indexing
        // below depends on this size.
        ASSERT_EQ(int(requests.size()), c.attempts + (c.readBack ? 1 : 0));
        for (int i = 0; i < c.attempts; ++i)
            EXPECT_EQ(requests[i].operation, c.operation);
        // The read-back has to be the last request, after the write has succeeded.
        if (c.readBack) {
            EXPECT_EQ(requests.back().operation, QStringLiteral("rawget"));
        }
        // There is a pause between tries but none after the last: three tries give {2000, 2000}
        // and one try an empty list. The round brackets matter, as braces would make a list of two
        // elements, the count and 2000.
        EXPECT_EQ(g_waits, std::vector<int>(c.attempts - 1, 2000));
        if (c.attempts == 3) {
            EXPECT_EQ(response, c.reply.body); // the last reply stays for the caller
        }
    }
    EXPECT_EQ(CNYRAdapter::s_retryDelayMs, 2000);
}

// A stop request or an unreachable controller cuts the retries short, and the call still returns
// the result of the one try it made. The results 18 and 0 with a stop request show that stopping
// does not replace the reply's own code.
TEST_F(DataStore, AStopRequestOrAControllerFoundNotAnsweringEndsTheTries)
{
    // Static, so the lambdas below can use it without capturing it; a lambda with captures could
    // not turn into the plain function pointer that the sleep hook is mixed with.
    static bool stop = false;
    struct Case
    {
        const char *name;
        QString operation;
        int result;
        bool stopBefore;      // the stop request stands before the call
        bool stopInPause;     // it comes during the first pause
        bool unreachable;     // the channel module found the controller not answering
        // Counts each request, read-backs included, so the rawpatch case with 1 shows that the
        // write went out and no rawget followed.
        int attempts;
        std::vector<int> waits;
    };
    // In the second case the first try gives 18, the 2000 ms pause is recorded and raises the
    // stop, and the second try does not happen. In the first case the stop already stands, so even
    // the pause is left out.
    const std::vector<Case> cases = {
        {"stopped: one try, no pause", "rawput", 18, true, false, false, 1, {}},
        {"stop in the pause: no second try", "rawput", 18, false, true, false, 1, {2000}},
        {"stopped: a write is not read back", "rawpatch", 0, true, false, false, 1, {}},
        {"not answering: one try", "rawget", 128, false, false, true, 1, {}},
    };
    // The fixture does not look after the stop check, so this test saves and restores it itself.
    const auto saved = CNYRAdapter::s_stopCheck;
    CNYRAdapter::s_stopCheck = [] { return stop; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stop = c.stopBefore;
        g_waits.clear();
        // The hook raises the stop from inside the pause, which makes the moment exact without a
        // second thread. Both arms of the conditional end up as a void(int) pointer.
        CNYRAdapter::s_retrySleep = c.stopInPause ? [](int ms) {
            g_waits.push_back(ms);
            stop = true;
        } : recordWait;
        // The note is made through the channel module and not through the adapter object, so it
        // must stand before the call and be cleared after the case.
        if (c.unreachable)
            PaskNoteUnreachable(PASK_TIMEOUT);
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent());
        ScriptedController controller([&](const Request &) { return Reply {c.result, "", {}}; });
        controller.attach(adapter);
        QByteArray response;
        QString etag;
        EXPECT_EQ(
            adapter.callWithRetry(c.operation, QStringLiteral("/redfish/v1/x/"), response, QStringLiteral("{}"), etag),
            c.result);
        EXPECT_EQ(int(controller.requests().size()), c.attempts);
        EXPECT_EQ(g_waits, c.waits);
        // Without this the note would outlive the case and could cut short the retries of later
        // tests.
        PaskForgetUnreachable();
    }
    // The checks in the loop are EXPECTs, which do not leave the function, so these restores are
    // reached even after a failed case.
    CNYRAdapter::s_stopCheck = saved;
    CNYRAdapter::s_retrySleep = recordWait;
    stop = false;
}

// After a failed operation the first MessageId of the reply's extended info is kept for
// lastControllerMessageId. A body without a usable entry leaves it empty, and the rawget case
// leaves it empty although its body does carry an id.
TEST_F(DataStore, ControllerErrorMessageId)
{
    struct Case
    {
        const char *name;
        QString operation;
        QString path;
        QByteArray body;
        QString expectedId;
        const char *logLine; // INFO line expected once, or null
    };
    // Two entries, so that the test shows the first one is taken and "Second" is not.
    const QByteArray typeError =
        R"({"error":{"code":"Base.1.0.GeneralError","@Message.ExtendedInfo":[{"MessageId":"Base.1.0.PropertyValueTypeError"},{"MessageId":"Second"}]}})";
    const std::vector<Case> cases = {
        {"first entry", "rawpatch", "/redfish/v1/systems/1/kivvek/settings/", typeError,
            "Base.1.0.PropertyValueTypeError", "Aro Error Msg ID is Base.1.0.PropertyValueTypeError"},
        {"empty list", "rawpatch", "/redfish/v1/systems/1/kivvek/", R"({"error":{"@Message.ExtendedInfo":[]}})", "",
            "No error details in response"},
        {"html page", "rawput", "/redfish/v1/systems/1/kivvek/", "<html><body>{ broken</body></html>", "", nullptr},
        {"no brace", "rawput", "/redfish/v1/systems/1/kivvek/", "Internal error", "", nullptr},
        {"management product read", "rawget", "/redfish/v1/systems/1/KivServerSettings/tasksettings/", typeError, "",
            nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_aroErrorMsgId.clear();
        // The log goes on growing from case to case, so each case compares with the count it
        // started from. The "No error details" line is counted separately for the cases where no
        // line may appear.
        const int before = c.logLine ? countLogLines(LOG_INFO, QLatin1String(c.logLine)) : 0;
        const int noDetails = countLogLines(LOG_INFO, QStringLiteral("No error details in response"));
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller([&](const Request &) { return Reply {21, c.body, {}}; });
        controller.attach(adapter);
        QByteArray response;
        QString etag;
        // Result 21 is tried three times, so three identical error replies arrive. The log line is
        // still expected once, which means the body is evaluated once per operation and not once
        // per try.
        EXPECT_EQ(adapter.performOperation(c.operation, c.path, response, etag, CHIntent()), 21);
        EXPECT_EQ(controller.requests().size(), 3u);
        EXPECT_EQ(lastControllerMessageId(), c.expectedId);
        EXPECT_EQ(response, c.body);
        if (c.logLine)
            EXPECT_EQ(countLogLines(LOG_INFO, QLatin1String(c.logLine)), before + 1);
        else
            EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("No error details in response")), noDetails);
    }
}

namespace {
// Refuses every document (the namespace layer's check, played).
struct RefuseAll : INamespaceContentCheck
{
    // The interface is asked about root and settings documents. Task settings have no check here,
    // which is why they still pass below under a check that refuses everything.
    bool validateRootDocument(const CHIntent &) const override { return false; }
    bool validateSettingsDocument(const CHIntent &) const override { return false; }
};
} // namespace

// Four situations: an error reply, a success without content, a document to be read and then
// refused, and text that is no JSON. In each the caller's record or pointer may change only when a
// document was really taken over.
TEST_F(DataStore, ReadsTheirResultsAndTheCallersRecord)
{
    auto answering = [](int code, QByteArray body) {
        // The script runs long after this call has returned, so code and body are captured by
        // copy; references to the parameters would dangle.
        return [=](const Request &) { return Reply {code, body, QStringLiteral("W/\"1\"")}; };
    };
    {
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller(answering(72, R"({"error":{}})"));
        controller.attach(adapter);
        CKIVToolsNS root;
        CKIVToolsSettingsNS settings;
        CTaskSettingsNS tasks;
        QString etag;
        // The reads differ in what they report: the root read passes on the 72, while the settings
        // and task-settings reads turn the same failure into 1.
        EXPECT_EQ(adapter.getRootNamespace(root, etag), 72);
        EXPECT_EQ(adapter.getSettings(settings, etag), 1);
        EXPECT_EQ(adapter.getTaskSettings(tasks, etag), 1);
        EXPECT_FALSE(adapter.isRegistered(etag));
    }
    {
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller(answering(20, ""));
        controller.attach(adapter);
        CKIVToolsSettingsNS settings;
        // A value set beforehand makes it visible that a reply with result 20 and an empty body
        // does not clear or fill the record.
        settings.setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
        QString etag;
        EXPECT_EQ(adapter.getSettings(settings, etag), 20);
        bool ok = false;
        EXPECT_EQ(settings.getString(QStringLiteral("RequestStatus"), &ok), QStringLiteral("Idle"));
        EXPECT_EQ(settings.memberCount(), 1);
    }
    {
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        // Two stray characters stand before the object; the read must begin at the first brace to
        // get at the members.
        ScriptedController controller(answering(0, R"(xx{"Mode":"ondemand","PollingIntervalInMinutes":5})"));
        controller.attach(adapter);
        CKIVToolsNS root;
        QString etag;
        EXPECT_EQ(adapter.getRootNamespace(root, etag), 0);
        bool ok = false;
        EXPECT_EQ(root.getString(QStringLiteral("Mode"), &ok), QStringLiteral("ondemand"));
        EXPECT_EQ(etag, QStringLiteral("W/\"1\""));
        EXPECT_TRUE(adapter.isRegistered(etag));

        // A refused document: 1, the INFO line, and the caller's record as it was.
        const RefuseAll refuse;
        // The adapter is given a pointer, so the checker has to live through the calls that
        // follow; here it lives to the end of the block.
        adapter.setContentCheck(&refuse);
        CKIVToolsNS kept;
        const int before = countLogLines(LOG_INFO, QStringLiteral("Failed to get data from vek name space"));
        EXPECT_EQ(adapter.getRootNamespace(kept, etag), 1);
        EXPECT_EQ(kept.memberCount(), 0);
        EXPECT_EQ(countLogLines(LOG_INFO, QStringLiteral("Failed to get data from vek name space")), before + 1);
        CTaskSettingsNS tasks; // never refused
        EXPECT_EQ(adapter.getTaskSettings(tasks, etag), 0);
        // Refused writes send nothing.
        const size_t sent = controller.requests().size();
        // This record came from a document accepted a few lines above. It is turned away now only
        // because the check was exchanged, so writes ask the check current at the time of the
        // call.
        EXPECT_EQ(adapter.putRootNamespace(root, etag), 1);
        CKIVToolsSettingsNS settings;
        EXPECT_EQ(adapter.putSettings(settings, etag), 1);
        EXPECT_EQ(controller.requests().size(), sent);
    }
    // One body has no brace at all, the other has a brace but does not parse. Both give 1 although
    // the exchange itself reported 0, and the record pointer stays null.
    for (const QByteArray &body : {QByteArray("no object here"), QByteArray("{not json")}) {
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller(answering(0, body));
        controller.attach(adapter);
        HSharedPtr record;
        QString etag;
        EXPECT_EQ(adapter.getResource(QStringLiteral("/redfish/v1/a/"), record, etag), 1);
        EXPECT_TRUE(record.isNull());
    }
}

// Discovery reads the provider collection, then each member provider, and looks in their Resources
// for the agent and the server settings. What it does not find keeps the value the caller passed
// in.
TEST_F(DataStore, DiscoveryOfTheAgentsProvider)
{
    // path -> body; everything else 404
    using Tree = QMap<QString, QByteArray>;
    struct Case
    {
        const char *name;
        // Also selects the shape of the documents: Members with @odata.id for Redfish,
        // links.Member with href for the legacy layout.
        bool redfish;
        Tree tree;
        int expected;
        QStringList outputs; // provider, href, type, settings
    };
    // Recognisable placeholders for the four outputs. A case that finds only some of them still
    // shows the rest, as "s?" in the legacy case.
    const QStringList unchanged = {"p?", "h?", "t?", "s?"};
    // In the first case KIVVEK in capitals matches, and the href comes back as the provider wrote
    // it. In the second, provider 1 is left once its settings entry is taken, so its agent with
    // type A is passed over and provider 2 supplies type B. Finding nothing is still 0, but an
    // unreadable provider or collection is 72.
    const std::vector<Case> cases = {
        {"agent and settings from two providers", true,
            {{"/redfish/v1/Providers/",
                 R"({"Members":[{"@odata.id":"/redfish/v1/Providers/1/"},{"@odata.id":"/redfish/v1/Providers/2/"}]})"},
                {"/redfish/v1/Providers/1/", R"({"Resources":[{"href":"/redfish/v1/systems/1/kivserversettings/"}]})"},
                {"/redfish/v1/Providers/2/",
                    R"({"Resources":[{"href":"/redfish/v1/Systems/1/KIVVEK/","Type":"VEK.v3_0_0"}]})"}},
            0,
            {"/redfish/v1/Providers/2/", "/redfish/v1/Systems/1/KIVVEK/", "VEK.v3_0_0",
                "/redfish/v1/systems/1/kivserversettings/"}},
        {"settings listed first hides the agent of the same provider", true,
            {{"/redfish/v1/Providers/",
                 R"({"Members":[{"@odata.id":"/redfish/v1/Providers/1/"},{"@odata.id":"/redfish/v1/Providers/2/"}]})"},
                {"/redfish/v1/Providers/1/",
                    R"({"Resources":[{"href":"/redfish/v1/systems/1/kivserversettings/"},{"href":"/redfish/v1/systems/1/kivvek/","Type":"A"}]})"},
                {"/redfish/v1/Providers/2/", R"({"Resources":[{"href":"/redfish/v1/systems/1/kivvek/","Type":"B"}]})"}},
            0,
            {"/redfish/v1/Providers/2/", "/redfish/v1/systems/1/kivvek/", "B",
                "/redfish/v1/systems/1/kivserversettings/"}},
        {"nothing matches", true,
            {{"/redfish/v1/Providers/", R"({"Members":[{"@odata.id":"/redfish/v1/Providers/1/"}]})"},
                {"/redfish/v1/Providers/1/", R"({"Resources":[{"href":"/redfish/v1/systems/1/other/"}]})"}},
            0, unchanged},
        {"a provider that cannot be read", true,
            {{"/redfish/v1/Providers/", R"({"Members":[{"@odata.id":"/redfish/v1/Providers/9/"}]})"}}, 72, unchanged},
        {"no collection", true, {}, 72, unchanged},
        {"legacy layout", false,
            {{"/rest/v1/Providers", R"({"links":{"Member":[{"href":"/rest/v1/Providers/1"}]}})"},
                {"/rest/v1/Providers/1", R"({"Resources":[{"href":"/rest/v1/systems/1/kivvek","Type":"VEK.3.0.0"}]})"}},
            0, {"/rest/v1/Providers/1", "/rest/v1/systems/1/kivvek", "VEK.3.0.0", "s?"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CNYRAdapter adapter(QString(), false, c.redfish);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller([&](const Request &r) {
            // Any path outside the tree gives 72. The adapter retries that result, but the
            // recorded sleep keeps these cases quick.
            return c.tree.contains(r.path) ? Reply {0, c.tree.value(r.path), {}} : Reply {72, "", {}};
        });
        controller.attach(adapter);
        QStringList out = unchanged;
        EXPECT_EQ(adapter.discoverNamespaces(out[0], out[1], out[2], out[3]), c.expected);
        // Compares all four outputs at once, so one that was wrongly overwritten is seen as well
        // as one that was not filled.
        EXPECT_EQ(out, c.outputs);
    }
}

TEST_F(DataStore, RootDefaultsTaskSettingsDefaultsAndProvider)
{
    CNYRAdapter adapter(QString(), false, true);
    adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
    ScriptedController controller;
    controller.attach(adapter);
    // Returns the body of the first request with this operation, so it suits only the first write
    // of its kind in the test. If there is none it returns a null pointer, which is why the put is
    // asserted before the result is used.
    auto sentBody = [&](const QString &operation) {
        for (const Request &r : controller.requests())
            if (r.operation == operation)
                return CHIntent::fromJson(r.body);
        return HSharedPtr();
    };
    QString etag;
    bool ok = false;
    {
        CKIVToolsNS ns;
        ns.setString(QStringLiteral("StagingDirectory"), QStringLiteral("/data/stage"));
        ASSERT_EQ(adapter.putRootDefaults(ns, etag), 0);
        // The default replaces the caller's own /data/stage, and the change is made in the
        // caller's record as well as in the body sent.
        EXPECT_EQ(ns.getString(QStringLiteral("StagingDirectory"), &ok), QStringLiteral("/opt/vek/tmp/stagingdirectory"));
        EXPECT_EQ(ns.getString(QStringLiteral("ServiceVersion"), &ok), QStringLiteral("3.0.0."));
        EXPECT_EQ(sentBody(QStringLiteral("rawput"))->getString(QStringLiteral("ServiceVersion"), &ok),
            QStringLiteral("3.0.0."));
    }
    {
        // With a local root record the staging directory is left alone.
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/vital")));
        // The record's name decides which file it is saved to, and TearDown removes the file of
        // that name.
        CHIntent local(QStringLiteral("CVEKData"));
        local.setString(QStringLiteral("Mode"), QStringLiteral("autostage"));
        ASSERT_TRUE(CHIntent::saveToJsonFile(local, QStringLiteral("CVEKData"), &ok));
        CKIVToolsNS ns;
        ns.setString(QStringLiteral("StagingDirectory"), QStringLiteral("/data/stage"));
        ASSERT_EQ(adapter.putRootDefaults(ns, etag), 0);
        EXPECT_EQ(ns.getString(QStringLiteral("StagingDirectory"), &ok), QStringLiteral("/data/stage"));
    }
    // Without the data files: the task-settings defaults fail with no request,
    // and the provider POST posts the empty record.
    QDir(QStringLiteral("/opt/vek/data")).removeRecursively();
    // Later requests are addressed relative to this count, so the root writes above do not matter
    // to the indexes.
    const size_t before = controller.requests().size();
    CTaskSettingsNS tasks;
    EXPECT_EQ(adapter.putTaskSettingsDefaults(tasks), 1);
    EXPECT_EQ(controller.requests().size(), before);
    // The provider POST leaves the process in this directory, as the last check of the test shows,
    // so it has to exist first.
    QDir().mkpath(QStringLiteral("/opt/vek/bin"));
    EXPECT_EQ(adapter.postProvider(etag), 0);
    auto requests = controller.requests();
    // The POST and its read-back. The body is an empty object because there was no description
    // file to load.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].operation, QStringLiteral("rawpost"));
    EXPECT_EQ(requests[before].path, QStringLiteral("/redfish/v1/Providers/"));
    EXPECT_EQ(requests[before].body, QStringLiteral("{}"));
    EXPECT_EQ(requests[before + 1].operation, QStringLiteral("rawget"));

    // With them: the initial tasksettings document and the provider description.
    ASSERT_TRUE(vektest::installDataFiles());
    // The put and the POST are each followed by a read-back, so the put stands at before + 2, its
    // read at before + 3 and the POST at before + 4.
    EXPECT_EQ(adapter.putTaskSettingsDefaults(tasks), 0);
    EXPECT_EQ(adapter.postProvider(etag), 0);
    requests = controller.requests();
    EXPECT_EQ(requests[before + 2].path, QStringLiteral("/redfish/v1/systems/1/kivvek/tasksettings/"));
    const HSharedPtr provider = CHIntent::fromJson(requests[before + 4].body);
    ASSERT_FALSE(provider.isNull());
    EXPECT_EQ(provider->getHIntentListItem(QStringLiteral("Resources"), 0, &ok)->getString(QStringLiteral("href"), &ok),
        QStringLiteral("/redfish/v1/systems/1/kivvek/"));
    EXPECT_EQ(QDir::currentPath(), QStringLiteral("/opt/vek/bin"));
}

// The controller is exchanged between the steps on one adapter, so each request list holds only
// the uploads of its own step.
TEST_F(DataStore, UploadsSessionEndAndDownload)
{
    ASSERT_TRUE(vektest::installDataFiles());
    CNYRAdapter adapter(QString(), false, true);
    adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
    ScriptedController controller;
    controller.attach(adapter);
    EXPECT_EQ(adapter.registerRegistries(), 0);
    EXPECT_EQ(adapter.registerSchemas(), 0);
    const QStringList all = controller.lines();
    // Two registry uploads come first, at indexes 0 and 1, then eight schema uploads from index 2
    // to 9, with the Japanese file before the English one.
    ASSERT_EQ(all.size(), 10);
    EXPECT_EQ(all[0], QStringLiteral("putcompressed /redfish/v1/registrystore/registries/en/vekreg.v3_0_0.vekreg/"));
    EXPECT_EQ(all[2], QStringLiteral("putcompressed /redfish/v1/schemastore/jp/VEK.v3_0_0.json/"));
    EXPECT_EQ(all[3], QStringLiteral("putcompressed /redfish/v1/schemastore/en/VEK.v3_0_0.json/"));
    EXPECT_EQ(all[9], QStringLiteral("putcompressed /redfish/v1/schemastore/en/VEKSystemInventory.v3_0_0.json/"));
    // The gzip bytes go as they are.
    EXPECT_EQ(controller.requests()[0].body,
        QString::number(QFileInfo(QStringLiteral("/opt/vek/data/VEKRegistryEN_Redfish_zipped.json.gz")).size()));

    // Without the Settings schema file the root schema has gone out, jp then en.
    ASSERT_TRUE(QFile::remove(QStringLiteral("/opt/vek/data/VEKSettingsSchema_Redfish_zipped.json.gz")));
    ScriptedController second;
    second.attach(adapter);
    // Only a failure is required here, not a particular code. The list below shows that uploads
    // made before the missing file are not taken back.
    EXPECT_NE(adapter.registerSchemas(), 0);
    EXPECT_EQ(second.lines(),
        QStringList({"putcompressed /redfish/v1/schemastore/jp/VEK.v3_0_0.json/",
            "putcompressed /redfish/v1/schemastore/en/VEK.v3_0_0.json/"}));
    // A failed PUT stops the upload with its result.
    ScriptedController failing;
    failing.m_uploadCode = 18;
    failing.attach(adapter);
    // Unlike the retried REST calls, where 18 leads to three tries, a failed upload is sent once
    // and its code is returned directly.
    EXPECT_EQ(adapter.registerRegistries(), 18);
    EXPECT_EQ(failing.lines().size(), 1);
    EXPECT_EQ(countLogLines(LOG_INFO,
                  QStringLiteral("Failed to register schema for "
                                 "/redfish/v1/registrystore/registries/en/vekreg.v3_0_0.vekreg/")),
        1);

    ScriptedController rest;
    rest.attach(adapter);
    QString etag;
    // Ending the session returns 1 and sends nothing: the download below is still the only request
    // this controller sees.
    EXPECT_EQ(adapter.deleteSession(etag), 1);
    EXPECT_EQ(adapter.downloadComponent(QStringLiteral("comp.rpm"), QStringLiteral("/tmp/comp.rpm"), false), 0);
    ASSERT_EQ(rest.requests().size(), 1u);
    // The download goes through the same exchange hook as the REST calls, with the local target
    // path in the place of the body.
    EXPECT_EQ(rest.requests()[0].operation, QStringLiteral("downloadcomp"));
    EXPECT_EQ(rest.requests()[0].body, QStringLiteral("/tmp/comp.rpm"));
}

TEST_F(DataStore, ControllerVersion)
{
    struct Case
    {
        // The result of the version read itself. A failed read is returned as it is, so 1 stays 1,
        // and only a successful read goes on to the version comparison.
        int read;
        int generation;
        float version;
        // The limit depends on the generation: 2.20 is too low for generation 4 and gives 25, 1.10
        // is enough for generation 5, and generation 3 gives 25 even with 9.0.
        int expected;
    };
    // Generation 3 cannot come out of the session's version text (it admits
    // only 4 and 5), so the read is played here.
    const std::vector<Case> cases = {
        {0, 4, 2.30f, 0},
        {0, 4, 2.20f, 25},
        {0, 5, 1.10f, 0},
        {0, 3, 9.0f, 25},
        {1, 0, 0.0f, 1},
    };
    for (const Case &c : cases) {
        // A number that names the case in a failure message; generation 3 with version 9.0 gives
        // 300 + 90 = 390.
        SCOPED_TRACE(c.generation * 100 + int(c.version * 10));
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        // Starts as true, so the false expected afterwards also proves that the played read was
        // called.
        bool sawDirect = true;
        adapter.setVersionRead([&](bool direct, int &generation, float &version, QString &text) {
            sawDirect = direct;
            generation = c.generation;
            version = c.version;
            text = QStringLiteral("v");
            return c.read;
        });
        QString text;
        EXPECT_EQ(adapter.checkControllerVersion(text), c.expected);
        EXPECT_FALSE(sawDirect);
        // The version text reaches the caller in each case, including those that end with 25 or 1.
        EXPECT_EQ(text, QStringLiteral("v"));
    }
}

// Three answers are told apart: 1 for a file that is not there, 2 for one that does not parse, and
// 0 for a record that was read.
TEST_F(DataStore, JsonFileReader)
{
    CNYRAdapter adapter(QString(), false, true);
    adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
    const QString path = QStringLiteral("/tmp/reader.json");
    CHIntent record;
    EXPECT_EQ(adapter.getHIntentFromJSONFile(QStringLiteral("/tmp/none.json"), record), 1);
    // A file that does not parse is its own answer, named at ERROR once.
    ASSERT_TRUE(vektest::writeFile(path, "{\"a\": [1,"));
    globaltest::startLog();
    EXPECT_EQ(adapter.getHIntentFromJSONFile(path, record), 2);
    // The second call gives the same result but must add no second ERROR line for the same file.
    EXPECT_EQ(adapter.getHIntentFromJSONFile(path, record), 2);
    EXPECT_EQ(globaltest::countLogLines(LOG_ERROR, QStringLiteral("The file %1 does not parse as JSON").arg(path)), 1);
    ASSERT_TRUE(vektest::writeFile(path, "{\"a\": 1}"));
    // The same path now holds valid JSON, so an earlier parse failure must not be remembered as
    // the file's result.
    EXPECT_EQ(adapter.getHIntentFromJSONFile(path, record), 0);
    bool ok = false;
    EXPECT_EQ(record.getInt(QStringLiteral("a"), &ok), 1);
    QFile::remove(path);
}

// First the adapter has to wait for a lock held by another process, then each kind of call has to
// fail without a request when the lock cannot be had.
TEST_F(DataStore, LockFileAndItsAbsence)
{
    {
        // Another process holding the lock (the real flock tool) makes the
        // call wait for its release.
        CNYRAdapter adapter(QString(), false, true);
        adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
        ScriptedController controller;
        controller.attach(adapter);
        const QByteArray lockPath = QFile::encodeName(adapter.lockPath());
        QProcess holder;
        // The tool takes the lock and keeps it while sleep runs, about one second, which is the
        // window for the checks below.
        holder.start(QStringLiteral("flock"), {adapter.lockPath(), QStringLiteral("sleep"), QStringLiteral("1")});
        ASSERT_TRUE(holder.waitForStarted());
        // A flock belongs to the open file description, so this separate open competes for the
        // lock like another process would, whoever else in this process has the file open.
        const int probe = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        QElapsedTimer held;
        held.start();
        // waitForStarted says only that the process runs, not that it has the lock. As long as the
        // probe can take the lock, the tool does not have it, so the probe gives it back at once
        // and tries again. The first refusal ends the loop.
        while (::flock(probe, LOCK_EX | LOCK_NB) == 0) { // until the tool has it
            ::flock(probe, LOCK_UN);
            ASSERT_LT(held.elapsed(), 5000);
            ::usleep(1000);
        }
        ::close(probe);
        std::atomic<bool> done {false};
        // The call blocks until the lock is free, so it runs in its own thread and the test can
        // look at it while it waits.
        std::thread caller([&] {
            QByteArray response;
            QString etag;
            EXPECT_EQ(
                adapter.callWithRetry(QStringLiteral("rawget"), QStringLiteral("/a/"), response, QString(), etag), 0);
            done = true;
        });
        ::usleep(200 * 1000);
        // About 200 ms into a hold of one second the call must still be waiting, and no request
        // may have gone out yet.
        EXPECT_FALSE(done);
        EXPECT_TRUE(controller.requests().empty());
        ASSERT_TRUE(holder.waitForFinished(5000));
        // The join comes after the holder has ended, so the lock is free and the caller can
        // finish. It also makes the result and the request list final before they are checked.
        caller.join();
        EXPECT_TRUE(done);
        EXPECT_EQ(controller.requests().size(), 1u);

        // The descriptor is not inherited by children.
        int flags = -1;
        // Looks for the adapter's descriptor among the process's own. The entries are symbolic
        // links and some point to things that are no regular files, hence the System filter.
        for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
            if (fd.symLinkTarget() == adapter.lockPath()) {
                const QByteArray info = vektest::readFile(QStringLiteral("/proc/self/fdinfo/") + fd.fileName());
                const int at = info.indexOf("flags:");
                // The kernel prints the flags in octal, so they are read with base 8. The slice
                // starts after the six characters of "flags:" and ends at the line break.
                flags = info.mid(at + 6, info.indexOf('\n', at) - at - 6).trimmed().toInt(nullptr, 8);
            }
        }
        // Still -1 means that no descriptor for the lock file was found. Without this check the
        // next one would pass by accident, since -1 has all bits set.
        ASSERT_NE(flags, -1);
        EXPECT_NE(flags & O_CLOEXEC, 0);
    }
    struct Absent
    {
        const char *name;
        std::function<void()> arrange;
        std::function<void()> restore;
    };
    const QString lockFile = QStringLiteral("/opt/vek/tmp/arorest.lock");
    // The temporary directory is a process-wide setting, so the copy is needed to undo the first
    // arrangement.
    const QDir savedTemp = CGlobal::s_tempDir;
    const std::vector<Absent> absent = {
        {"no temporary directory", [] { CGlobal::s_tempDir = QDir(QStringLiteral("/opt/vek/missing")); },
            [&] { CGlobal::s_tempDir = savedTemp; }},
        {"lock file is a symbolic link",
            [&] {
                // A link cannot be created over an existing name, so the lock file left by earlier
                // calls has to go first.
                QFile::remove(lockFile);
                ASSERT_TRUE(QFile::link(QStringLiteral("/tmp/elsewhere"), lockFile));
            },
            [&] { QFile::remove(lockFile); }},
    };
    for (const Absent &a : absent) {
        SCOPED_TRACE(a.name);
        // The arrangement is made before the adapter is constructed, and the inner block ends the
        // adapter before the state is restored, so it never sees the ordinary lock file.
        a.arrange();
        {
            const int before = countLogLines(LOG_ERROR, QStringLiteral("Unable to lock arorest.lock"));
            CNYRAdapter adapter(QString(), false, true);
            adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
            ScriptedController controller;
            controller.attach(adapter);
            const CHIntent source = requestStatusSource();
            QString etag, state;
            QByteArray response;
            int generation = 0;
            float version = 0;
            EXPECT_EQ(adapter.lock(), 1);
            EXPECT_EQ(adapter.patchSettingsField(source, QStringLiteral("RequestStatus"), 3, etag), 1);
            EXPECT_EQ(
                adapter.callWithRetry(QStringLiteral("rawget"), QStringLiteral("/a/"), response, QString(), etag), 1);
            EXPECT_EQ(adapter.putCompressed(QStringLiteral("rawput"), QStringLiteral("/a/"), "x", 1), 1);
            EXPECT_EQ(adapter.getTpmState(), 1);
            EXPECT_EQ(adapter.getControllerVersion(generation, version, state, true), 1);
            EXPECT_EQ(adapter.getSecurityState(state), 1);
            // Without the lock nothing may reach the controller, whichever kind of call was made.
            EXPECT_TRUE(controller.requests().empty());
            // Seven calls fail above but the log grows by six lines, so the count is not simply
            // one line per call; it must be adjusted with care when a call is added here.
            EXPECT_EQ(countLogLines(LOG_ERROR, QStringLiteral("Unable to lock arorest.lock")), before + 6);
        }
        a.restore();
    }
    // The link pointed to a file that did not exist. It still does not, so opening the lock file
    // did not create anything through the link.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/elsewhere")));
}

// Two threads patch different fields through one adapter, and the script checks that the adapter
// never lets two exchanges run at the same time.
TEST_F(DataStore, TwoThreadsShareOneAdapter)
{
    CNYRAdapter adapter(QString(), false, true);
    adapter.setContentCheck(vektest::acceptAllContent()); // replies are no namespace documents
    std::atomic<int> inside {0};
    std::atomic<bool> overlapped {false};
    ScriptedController controller([&](const Request &) {
        // fetch_add returns the count before the increment, so anything but 0 means the other
        // thread is inside the exchange. The short sleep that follows widens the window in which
        // an overlap would show.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        ::usleep(20);
        inside.fetch_sub(1);
        return Reply {0, "{}", QStringLiteral("W/\"1\"")};
    });
    controller.attach(adapter);
    std::atomic<int> failures {0};
    auto body = [&](const char *field) {
        // The field is captured by copy because it is a parameter that ends when body returns,
        // while the thread runs later. The rest are locals of the test and outlive both threads.
        return [&, field] {
            CHIntent source;
            source.setString(QLatin1String(field), QStringLiteral("v"));
            for (int i = 0; i < 200; ++i) {
                QString etag;
                if (adapter.patchSettingsField(source, QLatin1String(field), 3, etag) != 0)
                    ++failures;
            }
        };
    };
    // Plain threads: the adapter's own locking is what a thread checker
    // should see here, nothing of a thread library's.
    std::thread first(body("A"));
    std::thread second(body("B"));
    // Both joins must come before the checks, and before the captured locals go out of scope.
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(overlapped);
    // Two threads with 200 rounds each, and a patch plus its read-back per round: 2 * 200 * 2 =
    // 800. A single retry or a lost read-back would change the number.
    EXPECT_EQ(controller.requests().size(), 800u);
}
