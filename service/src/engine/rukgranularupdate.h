#pragma once
// CRukGranularUpdate: the progress watcher, one thread per engine run. It
// polls the run's execution-details file and publishes what is new in it as
// the agent's current additional message. The adapter's engine run owns it:
// built and started before the engine, stopped, waited for and destroyed
// after it. The stop flag is the only state both threads touch.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

#include "hintent/chintent.h"

class CVEKMetadataInterface;

class CRukGranularUpdate : public QThread
{
    Q_OBJECT

public:
    CRukGranularUpdate(const QStringList &existingFiles, CVEKMetadataInterface *metadata);
    ~CRukGranularUpdate() override;

    void stopWatching();
    QString findExecutionDetailsFile();
    void readExecutionDetails();
    bool processNodeStatus(const HSharedPtr &document);
    bool processBaselineStatus(const HSharedPtr &document);

    // Pause between two looks at the file (10 s); tests make it short.
    static int s_pollIntervalMs;

protected:
    void run() override;

private:
    void publish(const QString &messageId, const QString &arguments, bool split);

    QString m_filepath;
    std::atomic<bool> m_stop{false};
    QString m_lastbaselinestatus;
    QString m_lastnodestatus;
    QString m_lastnodeargs;
    QStringList m_existingfiles;
    CVEKMetadataInterface *m_metadata = nullptr; // not owned
    // When the watch began: a file of an earlier run that the engine has not
    // touched since is not taken for this run's.
    QDateTime m_watchStart;
};
