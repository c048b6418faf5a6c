// The execution-details files: which one is read, what decides the error
// code, files of an earlier run, and their removal.
#include "enginefixture.h"

#include <sys/mount.h>
#include <utime.h>

using namespace enginetest;

namespace {

// The cases write execution-details files into kDetailsDir and let the adapter's static functions
// choose, read or remove them. The helpers node and details build the XML, and setModified dates a
// file, which has to happen after the write because writing sets the time anew. The choice depends
// on the file name, the modification time and the adapter's static start time of the last engine
// run. The directory is emptied before and after each case, so that no file of another case takes
// part in the choice.
QString detailsPath(const QString &name)
{
    return kDetailsDir + QLatin1Char('/') + name;
}

// Sets a file's modification time to `msecs` since the epoch.
bool setModified(const QString &path, qint64 msecs)
{
    // Entry 0 is the access time and entry 1 the modification time; both get the same value. The
    // milliseconds are split, so 1500 becomes 1 second and 500000000 nanoseconds.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(msecs / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((msecs % 1000) * 1000000);
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// A null error leaves the error element out, while an empty text writes it with an empty code. The
// reader has to cope with both, so they are separate rows below.
QByteArray node(const char *name, const char *error = nullptr)
{
    QByteArray xml = QByteArray("<node><name>") + name + "</name>";
    if (error)
        xml += QByteArray("<error><code>") + error + "</code></error>";
    return xml + "</node>";
}

// A null array leaves its element out and an empty one writes it empty: "" gives a start-up error
// element without text, QByteArray() gives none. The error report is inserted as it stands and
// brings its own tags.
QByteArray details(const QByteArray &startup, const QByteArray &errorReport, const QByteArray &nodes)
{
    QByteArray xml = "<?xml version=\"1.0\"?>\n<executiondetails>";
    if (!startup.isNull())
        xml += "<startuperror>" + startup + "</startuperror>";
    xml += errorReport;
    if (!nodes.isNull())
        xml += "<noderesults>" + nodes + "</noderesults>";
    return xml + "</executiondetails>\n";
}

} // namespace

class ExecutionDetails : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        QDir(kDetailsDir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kDetailsDir));
    }
    void TearDown() override { QDir(kDetailsDir).removeRecursively(); }

    SavedWaits m_waits;
};

TEST_F(ExecutionDetails, ErrorCodeComesFromStartupErrorOrTheLastLocalhostNode)
{
    const QByteArray report = "<errorreport><errorcode>StartupFailed</errorcode></errorreport>";
    // A start-up error that counts as set shuts the nodes out: with "yes" and no report the result
    // is empty, although the localhost node holds NodeFailed. Here "true", "yes" and "1" count as
    // set, while "False", "0" and an empty text do not. Among the nodes, the last localhost entry
    // that has an error decides, so a later one without an error leaves "First" standing.
    struct Case
    {
        const char *name;
        QByteArray xml;
        const char *result;
        const char *info; // an INFO line the read leaves, or nullptr
    } cases[] = {
        {"start-up error wins", details("true", report, node("localhost", "NodeFailed")), "StartupFailed", nullptr},
        {"start-up error False", details("False", report, node("localhost", "NodeFailed")), "NodeFailed", nullptr},
        {"start-up error 0", details("0", report, node("localhost", "NodeFailed")), "NodeFailed", nullptr},
        {"start-up error empty", details("", report, node("localhost", "NodeFailed")), "NodeFailed", nullptr},
        {"no start-up error", details(QByteArray(), report, node("localhost", "NodeFailed")), "NodeFailed", nullptr},
        {"start-up error without report", details("yes", QByteArray(), node("localhost", "NodeFailed")), "",
         "<errorreport> element does not exist in file"},
        {"report without code", details("1", "<errorreport><other>x</other></errorreport>", QByteArray()), "",
         nullptr},
        {"localhost in capitals", details(QByteArray(), QByteArray(), node("LOCALHOST", "Upper")), "Upper", nullptr},
        {"second localhost decides",
         details(QByteArray(), QByteArray(), node("localhost", "First") + node("localhost", "Second")), "Second",
         nullptr},
        {"localhost without error after one with",
         details(QByteArray(), QByteArray(), node("localhost", "First") + node("localhost")), "First",
         "element does not exist in file /var/log/ruk/RUK_Execution_Details_1.xml for localhost node."},
        {"other nodes skipped", details(QByteArray(), QByteArray(), node("peer", "PeerFailed")), "", nullptr},
        {"no node results", details(QByteArray(), QByteArray(), QByteArray()), "",
         "<noderesults> element does not exist in file"},
        {"error code empty", details(QByteArray(), QByteArray(), node("localhost", "")), "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, so there is one candidate to read. The expected log
        // lines contain this name, so it can't be changed alone.
        const QString path = detailsPath(QStringLiteral("RUK_Execution_Details_1.xml"));
        ASSERT_TRUE(vektest::writeFile(path, c.xml));
        // The log is not cleared between rows, so a row's own line shows as the count going up by
        // one.
        const int before = c.info ? logLines(LOG_INFO, QLatin1String(c.info)) : 0;
        EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QLatin1String(c.result));
        if (c.info) {
            EXPECT_EQ(logLines(LOG_INFO, QLatin1String(c.info)), before + 1);
        }
    }
    EXPECT_GE(logLines(LOG_INFO, QStringLiteral("RUK_Execution_Details xml /var/log/ruk/RUK_Execution_Details_1.xml "
                                                "exists.\n")),
              1);
}

TEST_F(ExecutionDetails, NoFileOrNoXmlGivesNoCode)
{
    // The fixed part of the file name is counted before and after, to show that reading an empty
    // directory logs nothing about these files.
    const int messages = globaltest::logText().count(QStringLiteral("RUK_Execution_Details"));
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QString());
    EXPECT_EQ(globaltest::logText().count(QStringLiteral("RUK_Execution_Details")), messages) << "no message";
    // A missing directory has to give the same answer as an empty one.
    QDir(kDetailsDir).removeRecursively();
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QString());

    ASSERT_TRUE(QDir().mkpath(kDetailsDir));
    const QString path = detailsPath(QStringLiteral("RUK_Execution_Details_x.xml"));
    // The text breaks off inside noderesults, so parsing fails. That costs a warning and gives an
    // empty code.
    ASSERT_TRUE(vektest::writeFile(path, "<executiondetails><noderesults>"));
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QString());
    EXPECT_EQ(logLines(LOG_WARN, QStringLiteral("Error in reading the file or the file  %1 is not xml formatted file.\n")
                                     .arg(path)),
              1);
    // Names outside the pattern are not looked at.
    QFile::remove(path);
    // The content is well formed and would give "Other" if it were read, so an empty result shows
    // that the name kept the file out.
    ASSERT_TRUE(vektest::writeFile(detailsPath(QStringLiteral("Execution_Details.xml")),
                                   details(QByteArray(), QByteArray(), node("localhost", "Other"))));
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QString());
}

TEST_F(ExecutionDetails, NewestFileIsReadTiesByNameWithCase)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The age is in milliseconds before now. Every file carries its own name as its error code, so
    // the result tells which one was read.
    const struct
    {
        const char *name;
        qint64 age;
    } files[] = {{"RUK_Execution_Details_old.xml", 60000}, {"RUK_Execution_Details_a.xml", 1000},
                 {"RUK_Execution_Details_B.xml", 1000}, {"RUK_Execution_Details_c.xml", 1000}};
    for (const auto &f : files) {
        const QString path = detailsPath(QLatin1String(f.name));
        ASSERT_TRUE(vektest::writeFile(path, details(QByteArray(), QByteArray(), node("localhost", f.name))));
        ASSERT_TRUE(setModified(path, now - f.age));
    }
    // Equal times: "B" sorts before "a" and "c" with case.
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QStringLiteral("RUK_Execution_Details_B.xml"));
    // The older file is still listed; it only moves to the end.
    const QFileInfoList listed = CKIVRUKAdapter::executionDetailsFiles();
    ASSERT_EQ(listed.size(), 4);
    EXPECT_EQ(listed.last().fileName(), QStringLiteral("RUK_Execution_Details_old.xml"));
}

TEST_F(ExecutionDetails, FileOlderThanTheLastEngineRunIsNotRead)
{
    const QString path = detailsPath(QStringLiteral("RUK_Execution_Details_9.xml"));
    ASSERT_TRUE(vektest::writeFile(path, details(QByteArray(), QByteArray(), node("localhost", "EarlierRun"))));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(setModified(path, now - 120000));
    // No engine run in this process: read as it is.
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QStringLiteral("EarlierRun"));

    // This is in whole seconds and takes the place of a real engine run. The file is dated 120
    // seconds earlier, so it counts as left over and its code is not reported.
    CKIVRUKAdapter::s_lastEngineStartSecs = now / 1000;
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QString());
    // A file dated in the run's very second counts, even before its start
    // within that second (a coarse file clock).
    ASSERT_TRUE(setModified(path, (now / 1000) * 1000));
    // With now at 5750 ms the file is dated 5000 ms and the start is held as second 5. Equal
    // seconds have to count as this run, so only a file from an earlier second may be dropped.
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QStringLiteral("EarlierRun"));
    // A stale file beside a fresh one: the fresh one is read.
    const QString fresh = detailsPath(QStringLiteral("RUK_Execution_Details_10.xml"));
    // The step before made this file current, so it is dated back again to be the stale one.
    ASSERT_TRUE(setModified(path, now - 120000));
    ASSERT_TRUE(vektest::writeFile(fresh, details(QByteArray(), QByteArray(), node("localhost", "ThisRun"))));
    ASSERT_TRUE(setModified(fresh, now + 1000));
    EXPECT_EQ(CKIVRUKAdapter::readExecutionDetails(), QStringLiteral("ThisRun"));
}

TEST_F(ExecutionDetails, RemovalGoesOnPastAFileThatStays)
{
    // The return value counts the files that stayed, not those removed: an empty directory gives
    // 0, and one held file among three gives 1 below.
    EXPECT_EQ(CKIVRUKAdapter::removeExecutionDetailsFiles(), 0) << "none";
    QStringList paths;
    for (const char *name : {"RUK_Execution_Details_1.xml", "RUK_Execution_Details_2.xml", "RUK_Execution_Details_3.xml"}) {
        paths << detailsPath(QLatin1String(name));
        ASSERT_TRUE(vektest::writeFile(paths.last(), "<x/>"));
    }
    const QString other = detailsPath(QStringLiteral("other.xml"));
    ASSERT_TRUE(vektest::writeFile(other, "<x/>"));
    // A mount point cannot be unlinked: the middle file stays.
    ASSERT_TRUE(vektest::writeFile(QStringLiteral("/tmp/held.xml"), "<held/>"));
    // The bind mount makes the second path a mount point, and unlinking that fails even for root.
    // Mounting needs privileges, so without them the case stops here.
    ASSERT_EQ(::mount("/tmp/held.xml", QFile::encodeName(paths.at(1)).constData(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(CKIVRUKAdapter::removeExecutionDetailsFiles(), 1);
    EXPECT_FALSE(QFile::exists(paths.at(0)));
    EXPECT_TRUE(QFile::exists(paths.at(1)));
    EXPECT_FALSE(QFile::exists(paths.at(2)));
    EXPECT_TRUE(QFile::exists(other));
    ::umount2(QFile::encodeName(paths.at(1)).constData(), MNT_DETACH);
    // With the mount gone the path is an ordinary file again, and a second pass removes it.
    // TearDown also depends on the unmount to clear the directory.
    EXPECT_EQ(CKIVRUKAdapter::removeExecutionDetailsFiles(), 0);
    EXPECT_FALSE(QFile::exists(paths.at(1)));
}
