// The component analysis with the engine stand-in taking the inventory from
// the bundle where it lies (the new engine): the applicable components copied
// one by one and announced, the agent's own package, nothing applicable, the
// engine's failure with its message id, and a report whose file name leaves
// the folder. The engine's journal shows what it found at its start.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include "engine/securityutility.h"
#include "global/messageids.h"
#include "settings/clearstagingdirectorycommandexecutor.h"
#include "staging/stagecommandexecutor.h"
#include "stageenginefixture.h"

namespace {

using enginetest::kEngineDir;
using enginetest::kSourceDir;

class TestStage : public CStageCommandExecutor
{
public:
    using CStageCommandExecutor::CStageCommandExecutor;
    using CStageCommandExecutor::analyseComponents;
    using CStageCommandExecutor::StageRun;
};

QJsonObject comp(const char *file, const char *name, const char *type)
{
    QJsonObject c{{"filename", file}, {"version", "2.0"}, {"installedversion", "1.0"}, {"typeofcomponent", type}};
    if (*name)
        c.insert("name", name);
    return c;
}

struct Row
{
    const char *name;
    QJsonObject stage;
    int result;
    const char *requestStatus;
    QStringList shown;  // "Staging ..." lines, in order
    QStringList staged; // component files in the staging directory afterwards
    QString engineId = QString();
};

class Inventory : public stagingtest::StageOverEngine
{
protected:
    void SetUp() override
    {
        StageOverEngine::SetUp();
        if (HasFatalFailure())
            return;
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    }
    void put(const QString &relative)
    {
        const QString path = kSourceDir + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        ASSERT_TRUE(vektest::writeFile(path, "x"));
    }
    QStringList stagedComponents() const
    {
        return QDir(kEngineDir).entryList({QStringLiteral("*.rpm"), QStringLiteral("*.compsig"),
                                           QStringLiteral("*_conf"), QStringLiteral("bp*.xml")},
                                          QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
};

TEST_F(Inventory, EngineOutcomes)
{
    const QJsonArray two{comp("comp1.rpm", "Comp One", "Firmware"), comp("comp2.rpm", "", "Software")};
    QJsonObject own = comp("vek-3.1.0-1.linux.x86_64.rpm", "Vektools 3.1.0", "Software");
    own.insert("version", "3.1.0");
    const std::vector<Row> rows = {
        {"two applicable components", {{"exitCode", 0}, {"components", two}}, 34, "Staged",
         {"Staging comp1.rpm : Comp One", "Staging comp2.rpm"},
         {"bp0001.xml", "comp1.compsig", "comp1.rpm", "comp1_conf", "comp2.rpm"}},
        {"nothing applicable", {{"exitCode", 0}, {"components", QJsonArray()}}, 34, "Activated", {}, {}},
        {"the engine fails with its message id",
         {{"exitCode", 255}, {"components", two}, {"error", "RUK.1.0.NetErr"}}, 102, "StageFailed", {}, {},
         QStringLiteral("RUK.1.0.NetErr")},
        {"a report naming a file outside the folder",
         {{"exitCode", 0}, {"components", QJsonArray{comp("../evil.rpm", "Evil", "Software")}}}, 45,
         "StageFailed", {}, {"bp0001.xml"}},
        {"the agent's own package, newer",
         {{"exitCode", 0}, {"components", QJsonArray{own}}}, 34, "Staged",
         {"Staging vek-3.1.0-1.linux.x86_64.rpm : Vektools 3.1.0"}, {"bp0001.xml", "vek-3.1.0-1.linux.x86_64.rpm"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(kSourceDir).removeRecursively();
        put(QStringLiteral("bp0001.xml"));
        put(QStringLiteral("comp1.rpm"));
        put(QStringLiteral("comp1.compsig"));
        put(QStringLiteral("comp1_conf/sub/a.ini"));
        put(QStringLiteral("comp2.rpm"));
        put(QStringLiteral("vek-3.1.0-1.linux.x86_64.rpm"));
        vektest::writeFile(QStringLiteral("/mnt/bundle/evil.rpm"), "outside");
        for (const QString &name : stagedComponents())
            QFileInfo(kEngineDir + QLatin1Char('/') + name).isDir()
                ? (void)QDir(kEngineDir + QLatin1Char('/') + name).removeRecursively()
                : (void)QFile::remove(kEngineDir + QLatin1Char('/') + name);
        QFile::remove(kEngineDir + QStringLiteral("/RUK_Combined_Report.xml"));
        QDir(enginetest::kDetailsDir).removeRecursively();
        QDir().mkpath(enginetest::kDetailsDir);
        m_metadata->setString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"), QStringLiteral("Staging"));
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("VEKCompName"), QString());
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus"), QString());
        auto adapter = checkedAdapter(QStringLiteral("8.5.0.10"), QJsonObject{{"stage", row.stage}});

        QSharedPointer<CCommandExecutor> clear(
            new CClearStagingDirectoryCommandExecutor(false, true, m_metadata.get(), true, false));
        TestStage stage(false, false, m_adapter.get(), m_metadata.get(), clear, QSharedPointer<CSecurityUtility>(),
                        false, false);
        TestStage::StageRun run;
        run.stagingDirectory = kEngineDir;
        run.engineFolder = kSourceDir;
        run.engineRoot = kSourceDir;
        run.newEngine = true;
        run.engineOnBundle = true;
        run.engine = std::move(adapter);
        const int logStart = globaltest::logText().size();
        stage.analyseComponents(run);
        EXPECT_EQ(run.result, row.result);
        EXPECT_EQ(m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus")),
                  QLatin1String(row.requestStatus));
        const QString log = globaltest::logText().mid(logStart);
        int at = 0;
        for (const QString &line : row.shown) {
            const int next = log.indexOf(line, at);
            EXPECT_GE(next, 0) << line.toStdString();
            at = qMax(at, next);
        }
        EXPECT_EQ(stagedComponents(), row.staged);
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/var/tmp/vek/evil.rpm")));
        // The engine examined the image, with nothing of the bundle staged yet.
        const QList<QJsonObject> starts = m_engine->journal(QStringLiteral("start"));
        ASSERT_FALSE(starts.isEmpty());
        EXPECT_EQ(starts.last().value("RUK_ROOT").toString(), kSourceDir);
        EXPECT_TRUE(starts.last().value("rootFolder").toArray().contains(QJsonValue("comp1.rpm")));
        EXPECT_FALSE(starts.last().value("engineFolder").toArray().contains(QJsonValue("comp1.rpm")));
        if (!row.engineId.isEmpty()) {
            const QStringList ids = CVEKMetadataInterface::collectMessageIDs(
                m_metadata->getObjectList(SETTINGS_NAMESPACE, QStringLiteral("AdditionalMessageIDs")));
            ASSERT_FALSE(ids.isEmpty());
            EXPECT_EQ(ids.first(), row.engineId);
        }
        if (QLatin1String(row.name) == QLatin1String("the agent's own package, newer")) {
            EXPECT_EQ(m_metadata->getString(VEK_NAMESPACE, QStringLiteral("VEKCompName")),
                      QStringLiteral("vek-3.1.0-1.linux.x86_64.rpm"));
            EXPECT_EQ(m_metadata->getString(VEK_NAMESPACE, QStringLiteral("SelfUpdateStatus")),
                      QStringLiteral("Pending"));
            EXPECT_TRUE(m_metadata->getBool(VEK_NAMESPACE, QStringLiteral("IsSelfUpdate")));
        }
        if (row.result == 34 && QLatin1String(row.requestStatus) == QLatin1String("Staged")) {
            EXPECT_EQ(globaltest::countLogRecords(log, LOG_INFO,
                                                  QStringLiteral("Staged %1 components to [%2]")
                                                      .arg(row.shown.size())
                                                      .arg(kEngineDir)),
                      2);
        }
    }
}

} // namespace
