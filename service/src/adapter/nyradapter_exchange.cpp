// The generic exchange with its tries and read-back, the controller error
// MessageId, and the small locked queries.
#include "nyradapter.h"

#include "channel/pask.h"
#include "global/cglobal.h"
#include "redfishlib.h"

#include <QDir>
#include <QMutex>
#include <QSet>

#include <atomic>

QString g_aroErrorMsgId;

namespace {
// Readers on other threads copy the text under this mutex; the adapter
// assigns it under the same one.
std::mutex s_msgIdMutex;

void setLastControllerMessageId(const QString &id)
{
    const std::lock_guard<std::mutex> guard(s_msgIdMutex);
    g_aroErrorMsgId = id;
}

bool isWrite(const QString &operation)
{
    return operation.compare(QLatin1String("rawpatch"), Qt::CaseInsensitive) == 0
        || operation.compare(QLatin1String("rawput"), Qt::CaseInsensitive) == 0
        || operation.compare(QLatin1String("rawpost"), Qt::CaseInsensitive) == 0;
}

// In slices of at most a second, so a stop request ends it.
void defaultSleep(int milliseconds)
{
    while (milliseconds > 0 && !CNYRAdapter::stopRequested()) {
        const int slice = qMin(milliseconds, 1000);
        CGlobal::sleepMs(slice);
        milliseconds -= slice;
    }
}
} // namespace

QString lastControllerMessageId()
{
    const std::lock_guard<std::mutex> guard(s_msgIdMutex);
    return g_aroErrorMsgId;
}

int CNYRAdapter::s_retryDelayMs = 2000;
void (*CNYRAdapter::s_retrySleep)(int) = defaultSleep;
bool (*CNYRAdapter::s_stopCheck)() = nullptr;

bool CNYRAdapter::lockForExchange()
{
    if (lock() == 0)
        return true;
    VEK_LOG(LOG_ERROR, QStringLiteral("Unable to lock arorest.lock"));
    return false;
}

int CNYRAdapter::exchangeOnce(const QString &operation, const QString &path, const QString &body,
                              QByteArray &response, QString &etag, const QString &ifMatch)
{
    m_currentIfMatch = ifMatch;
    int result;
    if (m_exchange) {
        result = m_exchange(operation, path, body, response, etag);
    } else {
        ensureClient();
        m_redfishlib->setIfMatch(ifMatch);
        result = m_redfishlib->executeRedfishCall(operation, path, body, response, etag, 0);
        m_redfishlib->setIfMatch(QString());
    }
    m_currentIfMatch.clear();
    return result;
}

int CNYRAdapter::tryLocked(const QString &operation, const QString &path, QByteArray &response,
                           const QString &body, QString &etag, const QString &ifMatch)
{
    int result = 1;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        response.clear();
        result = exchangeOnce(operation, path, body, response, etag, ifMatch);
        if (result == 0 || result == 20)
            break;
        // A changed tag stays changed: the caller reads again and decides.
        if (result == 17 && !ifMatch.isEmpty())
            break;
        // The session has already logged in again and retried these once.
        if (result == 125 || result == 22 || result == 124)
            break;
        if (attempt < 3) {
            // A stop request lets no further try start, before the pause or
            // after it; nor does a controller found not answering, whose
            // next try would fail at once all the same.
            if (stopRequested() || PaskUnreachableStatus() != 0)
                break;
            VEK_LOG(LOG_ERROR, QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n").arg(attempt));
            s_retrySleep(s_retryDelayMs);
            if (stopRequested())
                break;
        }
    }
    return result;
}

int CNYRAdapter::callWithRetry(const QString &operation, const QString &path, QByteArray &response,
                               const QString &body, QString &etag, const QString &ifMatch)
{
    if (!lockForExchange())
        return 1;
    const int result = tryLocked(operation, path, response, body, etag, ifMatch);
    unlock();
    // Read back after the lock is released, so another process's exchange
    // may come in between, as with any two requests. A stopping service
    // keeps the write's own answer: the read is one more exchange its
    // bounded end has no time for.
    if ((result == 0 || result == 20) && isWrite(operation) && !stopRequested())
        return callWithRetry(QStringLiteral("rawget"), path, response, body, etag);
    return result;
}

int CNYRAdapter::performOperation(const QString &operation, const QString &path, QByteArray &response,
                                  QString &etag, const CHIntent &body, const QString &ifMatch)
{
    VEK_LOG(LOG_INFO, QStringLiteral("Performing %1 onto %2").arg(operation, path));
    const int result = callWithRetry(operation, path, response, body.toJson(), etag, ifMatch);
    if (result == 0)
        return result;
    // Reads of the management product's settings may fail without a trace.
    if (operation.compare(QLatin1String("rawget"), Qt::CaseInsensitive) == 0
        && path.contains(QLatin1String("KivServerSettings"), Qt::CaseInsensitive))
        return result;
    const int brace = response.indexOf('{');
    if (brace < 0)
        return result;
    const QString text = QString::fromUtf8(response.mid(brace));
    if (text.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No error details in response"));
        return result;
    }
    const HSharedPtr reply = CHIntent::fromJson(text);
    if (reply.isNull())
        return result;
    bool ok = false;
    const HSharedPtr error = reply->getHIntent(QStringLiteral("error"), &ok);
    if (!ok || error.isNull())
        return result;
    const HIntentList details = error->getHIntentList(QStringLiteral("@Message.ExtendedInfo"), &ok);
    if (details.isEmpty()) {
        VEK_LOG(LOG_INFO, QStringLiteral("No error details in response"));
        return result;
    }
    const QString id = details.first()->getString(QStringLiteral("MessageId"), &ok);
    if (ok)
        setLastControllerMessageId(id);
    VEK_LOG(LOG_INFO, QStringLiteral("Aro Error Msg ID is %1").arg(ok ? id : QString()));
    return result;
}

void CNYRAdapter::relogin()
{
    if (!lockForExchange())
        return;
    if (m_clientcreated && m_redfishlib)
        m_redfishlib->relogin();
    unlock();
}

int CNYRAdapter::getTpmState()
{
    if (!lockForExchange())
        return 1;
    const int result = CRedfishLib::getTpmState();
    unlock();
    return result;
}

int CNYRAdapter::getControllerVersion(int &generation, float &firmwareVersion, QString &versionText, bool direct)
{
    if (!lockForExchange())
        return 1;
    int result;
    if (m_versionRead) {
        result = m_versionRead(direct, generation, firmwareVersion, versionText);
    } else if (direct) {
        result = CRedfishLib::getFirmwareVersion(nullptr, generation, firmwareVersion);
    } else {
        ensureClient();
        result = m_redfishlib->getFirmwareVersion(generation, firmwareVersion);
    }
    // The session gives the version as a number; its text form has the two
    // decimals the controller writes ("2.30").
    if (!m_versionRead && result == 0)
        versionText = QString::number(double(firmwareVersion), 'f', 2);
    unlock();
    return result;
}

int CNYRAdapter::checkControllerVersion(QString &versionText)
{
    int generation = 0;
    float version = 0.0f;
    const int result = getControllerVersion(generation, version, versionText, false);
    if (result != 0)
        return result;
    if (generation > 4)
        return 0;
    if (generation == 4)
        return version >= 2.3f ? 0 : 25;
    return 25;
}

int CNYRAdapter::getSecurityState(QString &state)
{
    if (!lockForExchange())
        return 1;
    ensureClient();
    const int result = m_redfishlib->getSecurityState(state);
    unlock();
    return result;
}

namespace {

std::atomic<bool> g_dataFileUnparsed{false};

} // namespace

bool CNYRAdapter::dataFileUnparsed()
{
    return g_dataFileUnparsed;
}

int CNYRAdapter::getHIntentFromJSONFile(const QString &path, CHIntent &record, bool dataFile)
{
    VEK_LOG(LOG_INFO, QStringLiteral("inside getHIntentFromJSONFile"));
    QString text;
    if (!CGlobal::readTextFile(text, path))
        return 1;
    const HSharedPtr parsed = CHIntent::fromJson(text);
    if (parsed.isNull()) {
        if (dataFile)
            g_dataFileUnparsed = true;
        // Several steps of one run read the same file: it is named once.
        static QMutex mutex;
        static QSet<QString> named;
        const QString file = QDir::cleanPath(path);
        QMutexLocker locker(&mutex);
        if (!named.contains(file)) {
            named.insert(file);
            VEK_LOG(LOG_ERROR, QStringLiteral("The file %1 does not parse as JSON").arg(file));
        }
        return 2;
    }
    record.assign(*parsed);
    return 0;
}

QString CNYRAdapter::dataFilePath(const QString &relative) const
{
    return QDir::cleanPath(m_basedir + QLatin1Char('/') + relative);
}
