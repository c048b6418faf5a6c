#pragma once
// The audit log: audit events to syslog and to the controller's health log.
#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QVector>

class CHealthLogClient;

// The syslog side, replaceable so tests can capture records on a socket of
// their own. The default writes through the C library's syslog.
class CSyslogWriter
{
public:
    // The C library's values of LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1 and
    // LOG_INFO: <syslog.h> defines LOG_INFO and LOG_DEBUG as macros, which
    // would clash with the logger's levels in any file that also logs.
    static const int OpenOptions;
    static const int FacilityLocal1;
    static const int PriorityInfo;

    virtual ~CSyslogWriter() = default;
    virtual void open(const char *ident, int options, int facility) = 0;
    virtual void write(int priority, const QByteArray &text) = 0;
    virtual void close() = 0;

    // null restores the C library writer.
    static void setInstance(const QSharedPointer<CSyslogWriter> &writer);
    static QSharedPointer<CSyslogWriter> instance();
};

class CAuditLog : public QObject
{
public:
    enum Destination : uint { DestinationSyslog = 1, DestinationHealthLog = 2 };

    // Health-log record limits: LogBlackboxData takes at most 976 bytes, and a
    // chunk of text leaves room for the GUID and the framing bytes.
    static constexpr int MaxRecordSize = 976;
    static constexpr int ChunkBudget = 971;
    static constexpr int DescriptorSize = 96;

    CAuditLog();
    ~CAuditLog() override;

    void init();
    bool log(const QString &message, int resultCode, const QString &extraText, bool installResult,
             uint destinations);
    bool logText(const QString &text, int codeType);
    void cleanup();

    bool isReady() const { return m_ready; }
    uint destinations() const { return m_destinations; }

    // Descriptor blocks as sent to the controller.
    static QByteArray codeDescriptor(int classNumber, int code, int severity, const QByteArray &name);
    static QByteArray fieldDescriptor(const QByteArray &codeDescriptor, int index, int type, int size,
                                      const QByteArray &name);
    // Splits UTF-8 text into chunks of at most `budget` bytes, never inside a
    // character; an empty text gives one empty chunk.
    static QVector<QByteArray> splitChunks(const QByteArray &utf8, int budget);
    // Text appended to an installation result in syslog and event records.
    static QString resultSuffix(int resultCode);

private:
    struct CodeDescription
    {
        int severity;
        QString name;
        int code;
        bool registered;
    };
    enum class Mode { Event, Text };

    void release();
    bool allocateAndRegister();
    CodeDescription *description(int code);
    bool describeCode(CodeDescription &desc);
    bool describeField(const QByteArray &descriptor);
    int writeRecord(Mode mode, int selector, const QByteArray &chunk, int chunkFlag);
    bool sendText(Mode mode, int selector, const QString &text);
    bool sendEvent(const QString &message, int resultCode, const QString &extraText, bool installResult);

    uint m_destinations = DestinationSyslog | DestinationHealthLog;
    bool m_ready = false;
    QVector<CodeDescription> m_codes;
    QString m_installationGuid;
    int m_classNumber = -1;
    quint32 m_feederHandle = 0;

    // What this object holds on the health-log side, so a re-initialisation or
    // cleanup gives back exactly what was taken.
    QSharedPointer<CHealthLogClient> m_client;
    bool m_libraryHeld = false;
    QSharedPointer<CSyslogWriter> m_syslog;
};
