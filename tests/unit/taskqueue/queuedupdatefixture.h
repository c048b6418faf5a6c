#pragma once
// The queued-update executor over the agent's whole stack and the controller
// simulator in Production: the agent registered, the queue seeded, a
// recording reboot executor and clear-staging executor, a fake monotonic
// clock that the executor's sleep hook advances, and a boot-time hook.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>
#include <vector>

#include "../commands/commandtesthelpers.h"
#include "../namespaces/metadatafixture.h"
#include "global/constants.h"
#include "taskqueue/aroqueuedupdateexecutor.h"

namespace qutest {

inline const QString kQueuePath = QStringLiteral("/redfish/v1/updateService/updatetaskqueue/");
inline QString itemPath(int n)
{
    return kQueuePath + QString::number(n) + QLatin1Char('/');
}

// A reboot executor that answers a scripted code, or throws, and records
// the hooks it was given.
class RecordingReboot : public CCommandExecutor
{
public:
    explicit RecordingReboot(CVEKMetadataInterface *metadata) : CCommandExecutor(false, false, metadata) {}
    int execute() override
    {
        ++runs;
        if (throws)
            throw std::runtime_error("reboot executor failed");
        return answer;
    }
    bool isCommandAllowed() override { return true; }
    void overrideForResetServerTask(bool on) override { overridden = on; }
    void setVerifyAfterReboot(bool verify) override { verified = verify; }

    int answer = 34;
    bool throws = false;
    int runs = 0;
    bool overridden = false;
    bool verified = false;
};

class CountingClearStaging : public CCommandExecutor
{
public:
    explicit CountingClearStaging(CVEKMetadataInterface *metadata) : CCommandExecutor(false, false, metadata) {}
    int execute() override
    {
        ++runs;
        return answer;
    }
    bool isCommandAllowed() override { return true; }
    int answer = 0;
    int runs = 0;
};

// A controller interface whose update-mode code a case sets, as its last
// decision would have.
class ModeInterface : public CNYRInterface
{
public:
    using CNYRInterface::CNYRInterface;
    using CNYRInterface::keepUpdateMode;
};

// One PATCH body the agent sent to an item.
struct Patch
{
    QString path;
    QJsonObject body;
};

class QueuedUpdateRoad : public metadatatest::MetadataTest
{
public:
    void SetUp() override
    {
        metadatatest::MetadataTest::SetUp();
        if (HasFatalFailure())
            return;
        commandtest::startLog();
        m_metadata.reset();
        auto nyr = std::make_unique<ModeInterface>(m_adapter.get(), false, false);
        modes = nyr.get();
        m_nyr = std::move(nyr);
        m_metadata = std::make_unique<CVEKMetadataInterface>(m_nyr.get(), m_store.get(), false);
        m_savedDateTimeWait = CNYRInterface::s_dateTimeRetryWaitMs;
        CNYRInterface::s_dateTimeRetryWaitMs = 0;
        registerAgent();
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
        m_metadata->setString(VEK_NAMESPACE, QStringLiteral("StagingDirectory"),
                              QStringLiteral("/opt/vek/tmp/stagingdirectory"));
        boot = QDateTime::currentDateTime().addSecs(-3600);
        reboot = QSharedPointer<RecordingReboot>::create(m_metadata.get());
        clear = QSharedPointer<CountingClearStaging>::create(m_metadata.get());
    }
    void TearDown() override
    {
        executor.reset();
        CNYRInterface::s_dateTimeRetryWaitMs = m_savedDateTimeWait;
        metadatatest::MetadataTest::TearDown();
    }

    // The executor with the fixture's hooks; `rebootAllowed` and `returnCode`
    // as the factory would hand them.
    CAROQueuedUpdateExecutor &build(bool rebootAllowed = false, const QString &returnCode = QString(),
                                    bool quiet = false)
    {
        executor = std::make_unique<CAROQueuedUpdateExecutor>(quiet, true, m_metadata.get(), m_adapter.get(), clear,
                                                              reboot, QSharedPointer<CSecurityUtilityLinux>(),
                                                              rebootAllowed, false, returnCode);
        executor->setClock([this] { return now; });
        executor->setSleep([this](int ms) {
            sleeps.push_back(ms);
            now += ms;
            if (onSleep)
                onSleep();
        });
        executor->setBootTimeSource([this](QDateTime &t) {
            t = boot;
            return bootKnown;
        });
        return *executor;
    }

    void seedQueue(const QJsonArray &items)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("namespaces_seed"), {{"task_queue", items}}));
    }
    void setControllerTime(const QDateTime &t)
    {
        ASSERT_TRUE(m_sim->act(QStringLiteral("managers"), {{"datetime", t.toUTC().toString(Qt::ISODate)}}));
    }
    // The agent's PATCHes of queue items since `from`, in order.
    QList<Patch> itemPatches(int from)
    {
        QList<Patch> out;
        for (const QJsonObject &r : records(from)) {
            const QString path = r.value("path").toString();
            if (r.value("method").toString() == QLatin1String("PATCH") &&
                path.startsWith(kQueuePath, Qt::CaseInsensitive))
                out << Patch{path, QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object()};
        }
        return out;
    }
    bool act(const QString &action, const QJsonObject &fields) { return m_sim->act(action, fields); }
    void rebootOptions(const QString &action)
    {
        HSharedPtr options = m_metadata->getObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"));
        if (!options)
            options = HSharedPtr(new CHIntent());
        options->setString(QStringLiteral("Action"), action);
        m_metadata->setObject(SETTINGS_NAMESPACE, QStringLiteral("RebootOptions"), options);
    }
    QString messageId() { return m_metadata->getString(SETTINGS_NAMESPACE, QStringLiteral("MessageID")); }
    QString lastBootUptime() { return m_metadata->getString(VEK_NAMESPACE, QStringLiteral("LastBootUptime")); }
    int logMark() { return commandtest::logRecords().size(); }
    // Whether a log line since `mark` reads `text`, blanks aside: the log
    // wraps long lines at a blank.
    bool logged(int mark, const QString &text)
    {
        QString wanted = text;
        wanted.remove(QLatin1Char(' '));
        for (QString line : logSince(mark))
            if (line.remove(QLatin1Char(' ')) == wanted)
                return true;
        return false;
    }
    QStringList logSince(int mark) { return commandtest::messagesOf(commandtest::logRecordsSince(mark)); }

    using metadatatest::MetadataTest::m_metadata;
    std::unique_ptr<CAROQueuedUpdateExecutor> executor;
    ModeInterface *modes = nullptr;
    QSharedPointer<RecordingReboot> reboot;
    QSharedPointer<CountingClearStaging> clear;
    qint64 now = 1000000;
    std::vector<int> sleeps;
    std::function<void()> onSleep;
    QDateTime boot;
    bool bootKnown = true;
    int m_savedDateTimeWait = 0;
};

// An item document as the controller holds it.
inline QJsonObject item(const char *state, const QJsonValue &updatableBy, const char *command = "ApplyUpdate",
                        const QJsonObject &more = QJsonObject())
{
    QJsonObject doc{{"State", state}, {"Command", command}, {"Name", "item"}};
    if (!updatableBy.isUndefined())
        doc.insert(QStringLiteral("UpdatableBy"), updatableBy);
    for (auto it = more.begin(); it != more.end(); ++it)
        doc.insert(it.key(), it.value());
    return doc;
}
inline QJsonObject result(const char *messageId)
{
    return QJsonObject{{"MessageId", messageId}};
}

// Updater lists of item documents.
inline const QJsonArray kAgent{"RuntimeAgent"};
inline const QJsonArray kBmc{"Bmc"};
inline const QJsonArray kUefi{"Uefi"};

// A plain record from a JSON object.
inline HSharedPtr record(const QJsonObject &doc)
{
    return CHIntent::fromJson(QString::fromUtf8(QJsonDocument(doc).toJson()));
}

} // namespace qutest
