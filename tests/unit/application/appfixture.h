#pragma once
// The application object over the whole stack: its own adapter, controller
// cache and record store against the controller simulator as a generation-5
// controller in Production. Each case builds its own CKIVTOOLSApplication
// (the binary's test main makes no QCoreApplication of its own), with the
// program directory taken as /opt/vek/bin so that "../data" and "../config"
// are the private /opt/vek/data and /opt/vek/config.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>

#include "testhelpers.h"
#include "../adapter/productionroad.h"
#include "../global/globaltesthelpers.h"
#include "application/executorcreator.h"
#include "application/kivtoolsapplication.h"
#include "commands/commandexecutorfactory.h"
#include "arosimprocess.h"
#include "datafiles.h"
#include "records/recordfile.h"

namespace apptest {

inline const QString kRootPath = QStringLiteral("/redfish/v1/systems/1/kivvek/");
inline const QString kSettingsPath = QStringLiteral("/redfish/v1/systems/1/kivvek/settings/");
inline const QString kProvidersPath = QStringLiteral("/redfish/v1/Providers/");
inline const QString kProgramDir = QStringLiteral("/opt/vek/bin");

inline void noRetryWait(int) {}

inline char **programArguments(int &argc)
{
    static char program[] = "/opt/vek/bin/vek";
    static char *argv[] = {program, nullptr};
    argc = 1;
    return argv;
}

class AppTest : public ::testing::Test
{
protected:
    // Cases that need no controller set this before SetUp runs.
    bool m_withSimulator = true;
    bool m_offline = false;
    bool m_redfish = true;

    void SetUp() override
    {
        globaltest::startLog();
        CGlobal::initTempDirectory();
        ASSERT_TRUE(vektest::installDataFiles());
        QDir().mkpath(kProgramDir);
        QDir().mkpath(QStringLiteral("/opt/vek/config"));
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData", "CVEKAroDetails"})
            CRecordFile::remove(QLatin1String(name));
        m_savedSleep = CNYRAdapter::s_retrySleep;
        CNYRAdapter::s_retrySleep = noRetryWait;
        if (m_withSimulator)
            adaptertest::startProductionRoad(m_sim);
        m_app = std::make_unique<CKIVTOOLSApplication>(m_argc, programArguments(m_argc), m_offline, m_redfish,
                                                       false);
        CGlobal::s_appDir = QDir(kProgramDir);
    }
    void TearDown() override
    {
        m_app.reset();
        if (m_sim)
            adaptertest::stopProductionRoad(m_sim);
        CNYRAdapter::s_retrySleep = m_savedSleep;
    }

    CVEKMetadataInterface *metadata() { return m_app->metadata(); }

    // The local records with their defaults, registered with the controller
    // as the agent's namespaces; the journal position after it.
    int registerAgent()
    {
        for (const char *name : {"CVEKData", "CVEKSettingsData", "CSystemInventory", "CXEData"})
            m_app->recordInterface()->ensureRecordInitialised(QLatin1String(name));
        EXPECT_EQ(metadata()->registerProvider(true), 0);
        return journalSize();
    }

    QList<QJsonObject> records(int from = 0)
    {
        QList<QJsonObject> out;
        if (!m_sim)
            return out;
        for (const QJsonObject &r : m_sim->journal(QStringLiteral("rest")).mid(from))
            if (!r.value("path").toString().contains(QLatin1String("SessionService"), Qt::CaseInsensitive))
                out << r;
        return out;
    }
    QStringList requests(int from = 0)
    {
        QStringList out;
        for (const QJsonObject &r : records(from))
            out << r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString();
        return out;
    }
    int count(const QString &request, int from = 0) { return requests(from).count(request); }
    int journalSize() { return m_sim ? m_sim->journal(QStringLiteral("rest")).size() : 0; }
    QJsonObject body(const QString &request, int from = 0)
    {
        for (const QJsonObject &r : records(from))
            if (r.value("method").toString() + QLatin1Char(' ') + r.value("path").toString() == request)
                return QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object();
        return QJsonObject();
    }
    QJsonObject controllerDoc(const QString &path)
    {
        return m_sim->control({{"action", "rest_get"}, {"path", path}}).value("doc").toObject();
    }
    // Replaces a controller resource.
    void putDoc(const QString &path, const QJsonObject &doc)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("rest_put"), {{"path", path}, {"doc", doc}}));
    }
    // The controller's document at `path` with these members replaced or added.
    void changeControllerDoc(const QString &path, const QJsonObject &members)
    {
        QJsonObject doc = controllerDoc(path);
        for (auto it = members.begin(); it != members.end(); ++it)
            doc.insert(it.key(), it.value());
        putDoc(path, doc);
    }
    void failNext(const QString &method, const QString &path, int status, int count = 1)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("rest_fault"),
                               {{"kind", "status"},
                                {"status", status},
                                {"count", count},
                                {"match", QJsonObject{{"method", method}, {"path", path}}}}));
    }
    int logLines(int level, const QString &text) { return globaltest::countLogLines(level, text); }

    // A member of the local record file of `recordClass`.
    QJsonObject recordFile(const QString &recordClass)
    {
        return QJsonDocument::fromJson(vektest::readFile(CRecordFile::path(recordClass))).object();
    }
    void writeRecordFile(const QString &recordClass, const QJsonObject &doc)
    {
        HSharedPtr record = CHIntent::fromJson(QString::fromUtf8(QJsonDocument(doc).toJson()));
        ASSERT_TRUE(record);
        ASSERT_TRUE(CRecordFile::save(*record, recordClass));
    }

    int m_argc = 1;
    std::unique_ptr<vektest::ArosimProcess> m_sim;
    std::unique_ptr<CKIVTOOLSApplication> m_app;
    void (*m_savedSleep)(int) = nullptr;
};

} // namespace apptest
