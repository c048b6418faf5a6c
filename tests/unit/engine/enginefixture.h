#pragma once
// The engine adapter over the whole stack: the controller simulator in
// Production behind the real adapter, cache, record store and metadata
// interface, and the engine stand-in installed in a staging directory of the
// test's private namespace. The adapter's waits are injected short and
// restored afterwards, so the binaries also pass run whole.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "../namespaces/metadatafixture.h"
#include "../smbios/smbiosfixture.h"
#include "engine/kivrukadapter.h"
#include "engine/rukgranularupdate.h"
#include "fakeengine.h"
#include "global/cglobal.h"

namespace enginetest {

inline const QString kEngineDir = QStringLiteral("/var/tmp/vek/stagingdirectory");
inline const QString kSourceDir = QStringLiteral("/mnt/bundle/packages");
inline const QString kDetailsDir = QStringLiteral("/var/log/ruk");

// The adapter's and the watcher's waits, saved and restored around a case.
class SavedWaits
{
public:
    SavedWaits()
        : m_version(CKIVRUKAdapter::s_versionTimeoutMs)
        , m_grace(CKIVRUKAdapter::s_watcherGraceMs)
        , m_gather(CKIVRUKAdapter::s_gatherLogsTimeoutMs)
        , m_lastStart(CKIVRUKAdapter::s_lastEngineStartSecs)
        , m_poll(CRukGranularUpdate::s_pollIntervalMs)
        , m_start(CGlobal::s_processStartTimeoutMs)
    {
        CKIVRUKAdapter::s_watcherGraceMs = 0;
        CKIVRUKAdapter::s_lastEngineStartSecs = -1;
        CRukGranularUpdate::s_pollIntervalMs = 20;
    }
    ~SavedWaits()
    {
        CKIVRUKAdapter::s_versionTimeoutMs = m_version;
        CKIVRUKAdapter::s_watcherGraceMs = m_grace;
        CKIVRUKAdapter::s_gatherLogsTimeoutMs = m_gather;
        CKIVRUKAdapter::s_lastEngineStartSecs = m_lastStart;
        CRukGranularUpdate::s_pollIntervalMs = m_poll;
        CGlobal::s_processStartTimeoutMs = m_start;
    }

private:
    int m_version, m_grace, m_gather;
    qint64 m_lastStart;
    int m_poll, m_start;
};

// The trusted module reported enabled and present (type 224, status 0x01), or
// no SMBIOS data at all.
inline void setTpmPresent(bool present)
{
    if (present)
        ASSERT_TRUE(smbiostest::writeDevice(smbiostest::Table().add(224, 1, smbiostest::bytes({0x01}))));
    else
        smbiostest::removeDevice();
    kivsrv::GetSmbiosReader().Unload();
}

inline int logLines(int level, const QString &text)
{
    return globaltest::countLogLines(level, text);
}

class EngineRoad : public metadatatest::MetadataTest
{
protected:
    void SetUp() override
    {
        metadatatest::MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        // The agent's run-time loaded libcrypto, for the input file.
        ASSERT_TRUE(globaltest::loadSystemCrypto());
        ASSERT_TRUE(QDir().mkpath(kSourceDir));
        ASSERT_TRUE(QDir().mkpath(kDetailsDir));
        installEngine(true);
    }
    void TearDown() override
    {
        m_engine.reset();
        setTpmPresent(false);
        metadatatest::MetadataTest::TearDown();
    }

    void installEngine(bool newer)
    {
        m_engine.reset();
        QDir(kEngineDir).removeRecursively();
        m_engine = std::make_unique<vektest::FakeEngine>(kEngineDir, newer);
        ASSERT_TRUE(m_engine->installed());
    }
    std::unique_ptr<CKIVRUKAdapter> makeAdapter(const QString &source = kSourceDir)
    {
        return std::make_unique<CKIVRUKAdapter>(kEngineDir, source, m_metadata.get(), false, m_engine->newer());
    }
    void scenario(const QJsonObject &s) { ASSERT_TRUE(m_engine->setScenario(s)); }
    // The simulator's security state: 3 Production, 4 High Security, 5 FIPS.
    void setSecurity(int state) { ASSERT_TRUE(m_sim->act(QStringLiteral("set"), {{"security", state}})); }

    // Composes one engine operation as the stage, install and verify
    // operations do: the TPM option, the input text, the encrypted file,
    // the arguments and the run. Answers the run's result.
    int runOperation(CKIVRUKAdapter &adapter, const QString &operation, int timeoutMs = 20000)
    {
        QStringList arguments;
        QString text;
        adapter.addTpmBypassOption(arguments, text);
        text += adapter.prepareInputFileContents(operation);
        const QString file = inputFile(operation);
        QString key;
        EXPECT_EQ(adapter.writeEncryptedInputFile(text, file, key), 0);
        adapter.buildEngineArguments(arguments, file, operation);
        m_lastKey = key;
        // Only staging hands the engine its root.
        return adapter.runKIVRUK(arguments, timeoutMs, key,
                                 operation == QLatin1String("Stage") ? kSourceDir : QString());
    }
    static QString inputFile(const QString &operation)
    {
        return kEngineDir + QLatin1Char('/') + operation.toLower() + QStringLiteral("inputfile.txt");
    }
    // The stand-in's last finished run.
    QJsonObject lastRun()
    {
        const QList<QJsonObject> runs = m_engine->runs();
        return runs.isEmpty() ? QJsonObject() : runs.last();
    }
    static QStringList texts(const QJsonArray &array)
    {
        QStringList out;
        for (const QJsonValue &v : array)
            out << v.toString();
        return out;
    }
    // An adapter whose version check has read `version` from the stand-in.
    std::unique_ptr<CKIVRUKAdapter> checkedAdapter(const QString &version, QJsonObject s = QJsonObject())
    {
        s.insert(QStringLiteral("version"), version);
        scenario(s);
        auto adapter = makeAdapter();
        adapter->checkKIVRUKVersion();
        m_engine->clearJournal();
        return adapter;
    }

    SavedWaits m_waits;
    QString m_lastKey;
    std::unique_ptr<vektest::FakeEngine> m_engine;
};

} // namespace enginetest
