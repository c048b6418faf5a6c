// The log upload over the engine adapter's log gathering: the registered
// CKIVRUKEngineLogs runs the stand-in's script beside the executable and the
// upload sends the archive it made.
#include "enginefixture.h"

#include "engine/kivrukenginelogs.h"
#include "namespaces/nyrinterface.h"

#include <QCoreApplication>
#include <QMap>

using namespace enginetest;

namespace {

// The BLOB tool's namespace "tmp", kept in memory: every written file's bytes
// by key.
struct MemoryBlobStore
{
    QMap<QString, QByteArray> objects;

    int operator()(const QString &, const QString &arguments, QByteArray &response, QString &, const CHIntent &)
    {
        const QStringList words = arguments.split(QLatin1Char(' '));
        response.clear();
        if (words.value(0) == QLatin1String("--list")) {
            response = QStringList(objects.keys()).join(QLatin1Char('\n')).toUtf8();
            return 0;
        }
        if (words.value(0) == QLatin1String("--delete"))
            return objects.remove(words.value(2)) ? 0 : 1;
        const int file = words.indexOf(QStringLiteral("-f"));
        if (words.value(0) == QLatin1String("--write") && file > 0) {
            objects[words.value(2)] = vektest::readFile(words.value(file + 1));
            return 0;
        }
        return 1;
    }
};

} // namespace

class EngineLogsUpload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_EQ(vektest::FakeEngine::privateExecutableDirectory(), std::string());
        QDir(kEngineDir).removeRecursively();
        m_engine = std::make_unique<vektest::FakeEngine>(kEngineDir);
        ASSERT_TRUE(m_engine->installed());
        ASSERT_TRUE(vektest::FakeEngine::installGatherScript(QCoreApplication::applicationDirPath()));
        ASSERT_TRUE(QDir().mkpath(CNYRInterface::scratchDirectory()));
        CEngineLogs::setRegistered(&m_engineLogs);
    }
    void TearDown() override
    {
        CEngineLogs::setRegistered(nullptr);
        QFile::remove(QCoreApplication::applicationDirPath() + QStringLiteral("/gatherlogs.sh"));
        m_engine.reset();
    }

    SavedWaits m_waits;
    CKIVRUKEngineLogs m_engineLogs;
    std::unique_ptr<vektest::FakeEngine> m_engine;
};

TEST_F(EngineLogsUpload, UploadSendsTheArchiveTheScriptMade)
{
    MemoryBlobStore store;
    CNYRInterface nyr(nullptr, true, false);
    nyr.setDataStoreOperation(std::ref(store));
    EXPECT_EQ(nyr.gatherOfflineLogs(kEngineDir, QStringLiteral("Upload")), 0);

    // The agent's script ran in its own directory, asked for the agent's
    // logs and, the engine being of the newer names, the debug-log folder.
    const QList<QJsonObject> runs = m_engine->journal(QStringLiteral("gatherlogs"));
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs.first().value("cwd").toString(), QCoreApplication::applicationDirPath());
    const QJsonArray argv = runs.first().value("argv").toArray();
    ASSERT_EQ(argv.size(), 4);
    EXPECT_EQ(argv.at(1).toString(), QStringLiteral("--debuglogdir"));
    EXPECT_EQ(argv.at(3).toString(), QStringLiteral("-veklogs"));

    // One chunk: the gzip archive itself, removed from its place after.
    const QByteArray sent = store.objects.value(QStringLiteral("FWU_KIVRUKDETAILLOG_CHUNK0"));
    ASSERT_GT(sent.size(), 2);
    EXPECT_EQ(static_cast<unsigned char>(sent.at(0)), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(sent.at(1)), 0x8b);
    EXPECT_TRUE(QDir(QCoreApplication::applicationDirPath())
                    .entryList({QStringLiteral("Upload_RUK_VEK_Logs_*")}, QDir::Files)
                    .isEmpty());
}

TEST_F(EngineLogsUpload, FlagsAreTheCallerTableOrder)
{
    // (preferEngineScript, copyToLogsDirectory, addVekLogs): the engine's
    // own script, kept in the logs directory, no agent logs.
    QString archive;
    EXPECT_TRUE(m_engineLogs.gatherEngineLogs(QStringLiteral("Deploy"), 1, 1, kEngineDir, archive, 0, false));
    const QList<QJsonObject> runs = m_engine->journal(QStringLiteral("gatherlogs"));
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs.first().value("cwd").toString(), kEngineDir);
    EXPECT_EQ(runs.first().value("argv").toArray().size(), 1);
    EXPECT_TRUE(QFile::exists(QStringLiteral("/opt/vek/tmp/logs/") + QFileInfo(archive).fileName()));
    EXPECT_TRUE(m_engineLogs.isRUKDebrandedVersion(kEngineDir));
}
