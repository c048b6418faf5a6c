// Database start-up and error-time log gathering.
#include "global/cglobal.h"
#include "global/logger.h"
#include "hintent/chintent.h"
#include "hintent/dbconnectionpool.h"

#include "testhelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdio>
#include <sys/stat.h>

namespace {

const QString kDb = QStringLiteral("/opt/vek/vital/vek.pdb");

class CStartupRecord : public CHIntentInheritor
{
    HINTENT_CLASS(CStartupRecord)
    CStartupRecord() : CHIntentInheritor(QStringLiteral("CStartupRecord"))
    {
        setString(QStringLiteral("mode"), QStringLiteral("autostage"));
        enableActiveRecord();
    }
    CStartupRecord(const CStartupRecord &) = default;
};

QString cli(const QString &sql)
{
    QByteArray out;
    vektest::runProgram(QStringLiteral("sqlite3"), {kDb, sql}, &out);
    return QString::fromUtf8(out).trimmed();
}

int quietInit()
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    const int rc = CGlobal::initDatabase();
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return rc;
}

class DatabaseStartup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CHIntent::registerClass(QStringLiteral("CStartupRecord"), HSharedPtr(new CStartupRecord));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/vital")));
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/opt/vek/tmp")));
        CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    }
};

TEST_F(DatabaseStartup, CreatesThePrivateWalDatabaseWithTables)
{
    EXPECT_EQ(quietInit(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(kDb.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(cli(QStringLiteral("PRAGMA journal_mode;")), QStringLiteral("wal"));
    EXPECT_EQ(cli(QStringLiteral("SELECT name FROM sqlite_master WHERE name LIKE 'CStartupRecord%' AND type = 'table' "
                                 "ORDER BY name;")),
              QStringLiteral("CStartupRecord\nCStartupRecord_polymorphic"));
    EXPECT_EQ(CDBConnectionPool::instance().path(), kDb);
}

TEST_F(DatabaseStartup, RegistersTheDatabaseLogOnce)
{
    const QString logPath = CGlobal::s_logDir.absoluteFilePath(QStringLiteral("database.log"));
    EXPECT_EQ(quietInit(), 0);
    const QByteArray first = vektest::readFile(logPath);
    EXPECT_TRUE(first.contains("Database Log")) << first.constData();
    // Nothing logs into it; a second start-up registers nothing new.
    VEK_LOG(LOG_INFO, QStringLiteral("main file only"));
    const QString schema = cli(QStringLiteral(".schema"));
    EXPECT_EQ(quietInit(), 0);
    EXPECT_EQ(vektest::readFile(logPath), first);
    EXPECT_EQ(cli(QStringLiteral(".schema")), schema);
}

TEST(DatabaseStartupFailure, ResultIsZeroWhenTheFileCannotBeOpened)
{
    QDir(QStringLiteral("/opt/vek/vital")).removeRecursively();
    EXPECT_EQ(quietInit(), 0);
    EXPECT_FALSE(QFile::exists(kDb));
}

// Recording stand-in for the service layer's log gathering.
struct Recorder
{
    static int calls;
    static QString toolDirectory, stagingPath, logType;
    static bool redfish, miniIso;
    static int gather(const QString &tool, bool rf, bool mini, const QString &staging, const QString &type)
    {
        ++calls;
        toolDirectory = tool;
        redfish = rf;
        miniIso = mini;
        stagingPath = staging;
        logType = type;
        return 1; // a failure must not matter to the caller
    }
};
int Recorder::calls = 0;
QString Recorder::toolDirectory, Recorder::stagingPath, Recorder::logType;
bool Recorder::redfish = false, Recorder::miniIso = false;

// Each case starts with no calls seen and leaves no gatherer registered.
class ErrorLogGathering : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Recorder::calls = 0;
        Recorder::toolDirectory.clear();
        Recorder::stagingPath.clear();
        Recorder::logType.clear();
        Recorder::redfish = Recorder::miniIso = false;
    }
    void TearDown() override { CGlobal::setErrorLogGatherer(nullptr); }
};

TEST_F(ErrorLogGathering, DisabledBuildsNothing)
{
    CGlobal::setErrorLogGatherer(&Recorder::gather);
    CGlobal::gatherLogsOnError(QStringLiteral("/opt/vek/bin"), false, true, true);
    EXPECT_EQ(Recorder::calls, 0);
}

TEST_F(ErrorLogGathering, EnabledHandsOverTheStagingDirectoryAndErrorType)
{
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
    CGlobal::setErrorLogGatherer(&Recorder::gather);
    CGlobal::gatherLogsOnError(QStringLiteral("/opt/vek/bin"), true, false, true);
    ASSERT_EQ(Recorder::calls, 1);
    EXPECT_EQ(Recorder::toolDirectory, QStringLiteral("/opt/vek/bin"));
    EXPECT_FALSE(Recorder::redfish);
    EXPECT_TRUE(Recorder::miniIso);
    EXPECT_EQ(Recorder::stagingPath, CGlobal::s_logDir.absolutePath() + QStringLiteral("/stagingdirectory"));
    EXPECT_TRUE(QDir::isAbsolutePath(Recorder::stagingPath));
    EXPECT_EQ(Recorder::logType, QStringLiteral("Error"));
}

TEST_F(ErrorLogGathering, NothingRegisteredIsHarmless)
{
    CGlobal::setErrorLogGatherer(nullptr);
    CGlobal::gatherLogsOnError(QStringLiteral("/opt/vek/bin"), true, true, false);
    SUCCEED();
}

} // namespace
