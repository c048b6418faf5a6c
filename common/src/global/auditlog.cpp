/*
 * Sends audit messages to syslog and to a health-log client, and keeps the registry of that
 * client. init() opens syslog, takes the library, allocates a class and registers a feeder;
 * m_ready turns true only when the client steps succeed. log() and logText() hand text to
 * sendText(), which splits it into chunks for writeRecord(); that picks a code, describes it to
 * the client and sends one record. A failed describe clears m_ready, so the next health-log call
 * runs init() again. CAuditLog takes no lock of its own.
 */
#include "auditlog.h"

#include "cglobal.h"
#include "healthlogclient.h"
#include "logger.h"

#include <QMutex>
#include <QMutexLocker>


namespace {

const char kSyslogIdent[] = "auditLog";
const char kClassName[] = "VEK";
const char kFeederName[] = "VEK";
const quint32 kFeederFlags = 0x2000000;
const quint32 kInvalidHandle = 0xFFFFFFFFu;
const int kInvalidHandleResult = 5;
// Names start at byte 8 of the 96-byte descriptor, so the longest ends at byte 94 and byte 95
// stays zero.
const int kNameBytes = 87;

struct FieldSpec
{
    const char *name;
    int type;
    int size;
};

// The order follows the payload built in writeRecord(): two flag bytes, the GUID, then the text.
// describeCode() sends the array position as the field index and has the counts 3 and 2 written
// out, so a new entry needs changes in both.
const FieldSpec kInstallationFields[] = {
    {"Installation Flags", 2, 2}, {"Installation GUID", 1, 0}, {"Installation Data", 1, 0}};
const FieldSpec kEventFields[] = {{"Installation GUID", 1, 0}, {"Event Data", 1, 0}};

// Decides both which fields describeCode() announces and whether writeRecord() puts two flag bytes
// in front, which keeps the two in step.
bool isInstallationCode(int code)
{
    return code == 1 || code == 6 || code == 7 || code == 8;
}

QMutex g_registryMutex;
QSharedPointer<CHealthLogClient> g_healthLogClient;

QByteArray cutAtNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return nul < 0 ? bytes : bytes.left(nul);
}

} // namespace

// ---- registries ----

void CHealthLogClient::setInstance(const QSharedPointer<CHealthLogClient> &client)
{
    QMutexLocker lock(&g_registryMutex);
    g_healthLogClient = client;
}

// The shared pointer keeps the client alive past a later setInstance(); a CAuditLog stays with the
// client it took until it is released.
QSharedPointer<CHealthLogClient> CHealthLogClient::instance()
{
    QMutexLocker lock(&g_registryMutex);
    return g_healthLogClient;
}

QString CGlobal::installationGuid()
{
    return QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
}

// ---- CAuditLog ----

CAuditLog::CAuditLog()
{
    init();
}

CAuditLog::~CAuditLog()
{
    cleanup();
    m_codes.clear();
}

void CAuditLog::init()
{
    // A repeated initialisation first gives back the feeder and the library
    // count of the previous one, so recovery never leaks the channel.
    release();

    m_syslog = CSyslogWriter::instance();
    m_syslog->open(kSyslogIdent, CSyslogWriter::OpenOptions, CSyslogWriter::FacilityLocal1);

    // The values are severity, name, code, registered: the critical entry has severity 1 and code
    // 4. Refilling the table clears registered, so each code must be described again before
    // writeRecord() uses it.
    m_codes = {
        {1, QStringLiteral("VEK Critical Event"), 4, false},
        {2, QStringLiteral("VEK Warning Event"), 3, false},
        {3, QStringLiteral("VEK Information Logs"), 2, false},
        {5, QStringLiteral("VEK Component Installation Logs"), 1, false},
        {5, QStringLiteral("VEK OnDemand Logs"), 6, false},
        {5, QStringLiteral("VEK Service Logs"), 7, false},
        {5, QStringLiteral("VEK Installer Logs"), 8, false},
    };

    m_client = CHealthLogClient::instance();
    // Here 0 means failure, while for the register and describe calls 0 means success. Dropping
    // the client keeps release() from ending a library that was not taken.
    if (!m_client || m_client->InitBlackboxLibrary() == 0) {
        m_client.reset();
        VEK_LOG(LOG_INFO, QStringLiteral("InitBlackboxLibrary failed"));
        VEK_LOG(LOG_ERROR, QStringLiteral("Initialize blackbox lib failed"));
        return;
    }
    // Set before the next steps, so that release() still gives the library back when the class or
    // the feeder fails.
    m_libraryHeld = true;

    m_classNumber = m_client->AllocateBlackboxClass(kClassName);
    if (m_classNumber == -1) {
        VEK_LOG(LOG_INFO, QStringLiteral("AllocateBlackboxClass failed"));
        VEK_LOG(LOG_ERROR, QStringLiteral("KIVVEK Allocation class Failed"));
        return;
    }
    const int rc = m_client->RegisterBlackboxFeeder(kFeederName, m_classNumber, kFeederFlags, MaxRecordSize,
                                                    &m_feederHandle);
    if (rc != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("RegisterBlackboxFeeder failed %1").arg(rc));
        VEK_LOG(LOG_INFO, QStringLiteral("Feeder Registration failed %1").arg(m_feederHandle));
        m_feederHandle = 0;
        return;
    }
    m_ready = true;
}

// The feeder goes before the library, and the client pointer last because both calls need it. A
// second call finds no client and only resets the fields.
void CAuditLog::release()
{
    if (m_client) {
        if (m_feederHandle != 0 && m_feederHandle != kInvalidHandle) {
            const int rc = m_client->UnregisterBlackboxFeeder(m_feederHandle);
            if (rc != 0)
                VEK_LOG(LOG_INFO, QStringLiteral("UnregisterBlackboxFeeder failed %1").arg(rc));
        }
        if (m_libraryHeld)
            m_client->TerminateBlackboxLibrary();
    }
    m_feederHandle = 0;
    m_libraryHeld = false;
    m_ready = false;
    m_client.reset();
}

void CAuditLog::cleanup()
{
    VEK_LOG(LOG_INFO, QStringLiteral("In cleanup of AuditLog"));
    if (m_syslog) {
        m_syslog->close();
        m_syslog.reset();
    }
    release();
}

// The pointer leads into m_codes and is valid until init() refills the table; null for a code the
// table lacks.
CAuditLog::CodeDescription *CAuditLog::description(int code)
{
    for (CodeDescription &d : m_codes) {
        if (d.code == code)
            return &d;
    }
    return nullptr;
}

// Byte 1 holds the class, byte 2 the code, the low half of byte 4 the severity, and the name
// starts at byte 8. Class and code keep their low 8 bits, severity its low 4.
QByteArray CAuditLog::codeDescriptor(int classNumber, int code, int severity, const QByteArray &name)
{
    QByteArray block(DescriptorSize, '\0');
    block[0] = char(0x84);
    block[1] = char(classNumber & 0xFF);
    block[2] = char(code & 0xFF);
    block[3] = 0;
    block[4] = char(severity & 0x0F);
    block[5] = 0;
    block[6] = 1;
    block[7] = 0;
    const QByteArray text = name.left(kNameBytes);
    for (int i = 0; i < text.size(); ++i)
        block[8 + i] = text.at(i);
    return block;
}

QByteArray CAuditLog::fieldDescriptor(const QByteArray &codeDescriptor, int index, int type, int size,
                                      const QByteArray &name)
{
    QByteArray block = codeDescriptor.left(DescriptorSize);
    block.resize(DescriptorSize);
    block[0] = char(0x8C);
    block[3] = char(index & 0xFF);
    // Severity stays in the low half and the field type fills the high half: severity 5 with type
    // 2 gives 0x25.
    block[4] = char((codeDescriptor.at(4) & 0x0F) | ((type & 0x0F) << 4));
    block[5] = char(size & 0xFF);
    for (int i = 8; i < 8 + kNameBytes; ++i)
        block[i] = 0;
    const QByteArray text = name.left(kNameBytes);
    for (int i = 0; i < text.size(); ++i)
        block[8 + i] = text.at(i);
    return block;
}

bool CAuditLog::describeField(const QByteArray &descriptor)
{
    int rc = m_client->DescribeBlackboxField(m_feederHandle, DescriptorSize,
                                             reinterpret_cast<const unsigned char *>(descriptor.constData()));
    if (rc == 0)
        return true;
    // Registers a new feeder and tries once more. Calling init() here instead would refill m_codes
    // while writeRecord() and describeCode() still use one of its entries.
    if (rc == kInvalidHandleResult) {
        VEK_LOG(LOG_INFO, QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
        m_feederHandle = kInvalidHandle;
        const int classNumber = m_client->AllocateBlackboxClass(kClassName);
        if (classNumber != -1) {
            m_classNumber = classNumber;
            if (m_client->RegisterBlackboxFeeder(kFeederName, m_classNumber, kFeederFlags, MaxRecordSize,
                                                 &m_feederHandle)
                != 0)
                return false;
            // The class may have changed with the new allocation.
            QByteArray again = descriptor;
            again[1] = char(m_classNumber & 0xFF);
            rc = m_client->DescribeBlackboxField(m_feederHandle, DescriptorSize,
                                                 reinterpret_cast<const unsigned char *>(again.constData()));
            if (rc == 0)
                return true;
        }
    }
    VEK_LOG(LOG_INFO, QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1").arg(rc));
    return false;
}

// Runs for each record in the order code, fields, feeder code, and stops at the first failure. A
// failure clears m_ready but leaves registered alone, so a code described since the last init() is
// still written.
bool CAuditLog::describeCode(CodeDescription &desc)
{
    const QByteArray block = codeDescriptor(m_classNumber, desc.code, desc.severity, desc.name.toUtf8());
    bool ok = true;
    int rc = m_client->DescribeBlackboxCode(m_feederHandle, DescriptorSize,
                                            reinterpret_cast<const unsigned char *>(block.constData()));
    if (rc != 0) {
        VEK_LOG(LOG_INFO, QStringLiteral("DescribeBlackboxCode failed %1").arg(rc));
        ok = false;
    }
    if (ok) {
        const bool installation = isInstallationCode(desc.code);
        const FieldSpec *fields = installation ? kInstallationFields : kEventFields;
        const int count = installation ? 3 : 2;
        for (int i = 0; i < count && ok; ++i) {
            QByteArray current = block;
            // describeField() may have allocated another class during the previous field, so the
            // class byte is taken afresh.
            current[1] = char(m_classNumber & 0xFF);
            ok = describeField(
                fieldDescriptor(current, i, fields[i].type, fields[i].size, QByteArray(fields[i].name)));
        }
    }
    if (ok) {
        rc = m_client->SetBlackboxFeederCode(m_feederHandle, quint32(desc.code));
        if (rc != 0) {
            VEK_LOG(LOG_INFO, QStringLiteral("SetBlackboxFeederCode failed %1").arg(rc));
            ok = false;
        }
    }
    if (ok) {
        desc.registered = true;
    } else {
        m_ready = false;
        if (!desc.registered)
            VEK_LOG(LOG_WARN, QStringLiteral("Describe code failed."));
    }
    return ok;
}

// Events map by result: negative to code 4, 1 to code 3, 0 and 2 to code 2. For text, selector 7
// becomes code 7 in service mode and 6 otherwise, 8 stays 8, and the rest become 1. Returns 0 when
// written or when no record is due, 1 when the code cannot be used, otherwise the client's result.
int CAuditLog::writeRecord(Mode mode, int selector, const QByteArray &chunk, int chunkFlag)
{
    int code = 0;
    QString failure;
    if (mode == Mode::Event) {
        if (selector == 0) {
            code = 2;
            failure = QStringLiteral("Registering VEK Code Type for success, failed");
        } else if (selector < 0) {
            code = 4;
            failure = QStringLiteral("Registering VEK Code Type for failure, failed");
        } else if (selector == 1) {
            code = 3;
            failure = QStringLiteral("Registering VEK Code Type for non-critical, failed");
        } else if (selector == 2) {
            code = 2;
            failure = QStringLiteral("Registering VEK Code Type for information, failed");
        } else {
            return 0; // no record for other result codes
        }
    } else if (selector == 1) {
        code = 1;
        failure = QStringLiteral("Registering VEK Code Type for component configuration log, failed");
    } else if (selector == 7) {
        if (CGlobal::isServiceMode()) {
            code = 7;
            failure = QStringLiteral("Registering VEK Code Type for service log, failed");
        } else {
            code = 6;
            failure = QStringLiteral("Registering VEK Code Type for onDemand log, failed");
        }
    } else if (selector == 8) {
        code = 8;
        failure = QStringLiteral("Registering VEK Code Type for Installer log, failed");
    } else {
        code = 1;
        failure = QStringLiteral("Registering VEK Code Type for Installation log, failed");
    }

    CodeDescription *desc = description(code);
    if (!m_client || !desc) {
        VEK_LOG(LOG_INFO, failure);
        return 1;
    }
    describeCode(*desc);
    if (!desc->registered) {
        VEK_LOG(LOG_INFO, failure);
        return 1;
    }

    QByteArray payload;
    // Framing adds at most four bytes: these two and a NUL after the GUID and after the text. A
    // 36-byte GUID and a 935-byte chunk make 975 bytes, within MaxRecordSize.
    if (isInstallationCode(code)) {
        payload.append('\0');
        payload.append(char(chunkFlag));
    }
    payload.append(cutAtNul(m_installationGuid.toUtf8()));
    payload.append('\0');
    payload.append(cutAtNul(chunk));
    payload.append('\0');
    const int rc = m_client->LogBlackboxData(m_feederHandle,
                                             reinterpret_cast<const unsigned char *>(payload.constData()),
                                             quint32(payload.size()));
    if (rc != 0)
        VEK_LOG(LOG_INFO, QStringLiteral("Failed to Logged the Message to Blackbox with error code %1").arg(rc));
    return rc;
}

QVector<QByteArray> CAuditLog::splitChunks(const QByteArray &utf8, int budget)
{
    QVector<QByteArray> chunks;
    if (utf8.isEmpty() || budget <= 0) {
        chunks.append(utf8);
        return chunks;
    }
    int pos = 0;
    while (pos < utf8.size()) {
        int end = qMin(pos + budget, utf8.size());
        if (end < utf8.size()) {
            // Step back to the start of the character that does not fit.
            int cut = end;
            // Bytes of the form 10xxxxxx continue a UTF-8 character. With budget 4, "abcé" has
            // five bytes and byte 4 continues é, so cut moves to 3 and the chunks are "abc" and
            // "é".
            while (cut > pos && (uchar(utf8.at(cut)) & 0xC0) == 0x80)
                --cut;
            // If the walk got back to pos, the character is longer than the budget; end then stays
            // put so the loop still advances.
            if (cut > pos)
                end = cut;
        }
        chunks.append(utf8.mid(pos, end - pos));
        pos = end;
    }
    return chunks;
}

bool CAuditLog::sendText(Mode mode, int selector, const QString &text)
{
    // Events of other result codes have no health-log record.
    if (mode == Mode::Event && selector > 2)
        return true;
    // 971 less the 36-byte GUID leaves 935, so callers must set m_installationGuid first.
    const int budget = ChunkBudget - m_installationGuid.toUtf8().size();
    const QVector<QByteArray> chunks = splitChunks(text.toUtf8(), budget);
    int rc = 0;
    for (int i = 0; i < chunks.size(); ++i) {
        // A 2000-byte ASCII text gives chunks of 935, 935 and 130 bytes with flags 1, 2 and 3; a
        // lone chunk counts as the last. Only installation codes put the flag in the payload.
        int flag = 2;
        if (i == chunks.size() - 1)
            flag = 3;
        else if (i == 0)
            flag = 1;
        rc = writeRecord(mode, selector, chunks.at(i), flag);
        VEK_LOG(LOG_INFO, QStringLiteral("The return code from Blackbox is: %1").arg(rc));
    }
    return rc == 0;
}

QString CAuditLog::resultSuffix(int resultCode)
{
    if (resultCode == 0)
        return QStringLiteral(" Installation Success");
    if (resultCode < 0)
        return QStringLiteral(" Installation Failed");
    if (resultCode == 1)
        return QStringLiteral(" Installation Success, Reboot Required");
    if (resultCode == 2)
        return QStringLiteral(" Installation not needed, Upto Date");
    return QString();
}

// An install result takes two sends: the event with extraText and the outcome, then message as
// text, tried only if the first succeeded.
bool CAuditLog::sendEvent(const QString &message, int resultCode, const QString &extraText, bool installResult)
{
    m_installationGuid = CGlobal::installationGuid();
    if (!installResult)
        return sendText(Mode::Event, resultCode, message);
    if (!sendText(Mode::Event, resultCode, extraText + resultSuffix(resultCode)))
        return false;
    return sendText(Mode::Text, resultCode, message);
}

bool CAuditLog::log(const QString &message, int resultCode, const QString &extraText, bool installResult,
                    uint destinations)
{
    const uint mask = destinations & m_destinations;
    if (mask & DestinationSyslog) {
        const QString text = installResult ? extraText + resultSuffix(resultCode) : message;
        if (!m_syslog)
            m_syslog = CSyslogWriter::instance();
        m_syslog->write(CSyslogWriter::PriorityInfo, text.toUtf8());
    }
    // The return value speaks for the health log alone: false here even when syslog was written.
    if (!(mask & DestinationHealthLog))
        return false;
    if (m_ready && sendEvent(message, resultCode, extraText, installResult))
        return true;
    // Reached when the channel was not ready or the send failed. The one retry sends the event
    // again from its first chunk, but does not repeat the syslog line.
    init();
    if (m_ready && sendEvent(message, resultCode, extraText, installResult))
        return true;
    VEK_LOG(LOG_WARN, QStringLiteral("Log to Blackbox failed"));
    return false;
}

// Goes to the health log only, whatever m_destinations holds; codeType becomes the selector of
// writeRecord().
bool CAuditLog::logText(const QString &text, int codeType)
{
    if (!m_ready) {
        init();
        return false;
    }
    m_installationGuid = CGlobal::installationGuid();
    return sendText(Mode::Text, codeType, text);
}
