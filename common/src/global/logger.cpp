#include "logger.h"

#include "auditlog.h"
#include "cglobal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kVersionText[] = "3.0.0..KIVTOOLS_SVN_BRANCH.KIVTOOLS_SVN_VERSION.x64";
const int kPieceLength = 100;
const qint64 kMaxLogFileSize = 9999999;
const int kAuditSendThreshold = 1024;

std::atomic<CLogger::ClockFunction> g_clock{nullptr};

// A log file is only ever a regular file of its own: a link at its name
// would have the log appended to the link's target, and a FIFO would block
// the first record. An entry of another kind is passed over, said once on
// standard error (the log itself is not there to say it).
bool isRegularEntry(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

void passOver(const QString &path)
{
    std::fprintf(stderr, "vek: not logging to %s: it is not a regular file\n", QFile::encodeName(path).constData());
}

// Writes the time stamp of a record written now into buf; answers its length.
int writeCurrentStamp(char (&buf)[64]);

// The level's tag, as levelTag gives it.
QLatin1String levelTagText(int level)
{
    switch (level) {
    case LOG_INFO:
        return QLatin1String("[INFO]");
    case LOG_WARN:
        return QLatin1String("[WARN]");
    case LOG_ERROR:
        return QLatin1String("[ERROR]");
    case LOG_DEBUG:
        return QLatin1String("[DEBUG]");
    default:
        return QLatin1String("UNKNOWN");
    }
}

// Buffer slot of a code type, or -1 when the type is not buffered.
int bufferIndex(int codeType)
{
    switch (codeType) {
    case 1:
        return 0;
    case 6:
    case 7:
        return 1;
    case 8:
        return 2;
    default:
        return -1;
    }
}

const int kBufferCodeTypes[3] = {1, 7, 8};

QString padded(const QString &text, int width)
{
    return text.leftJustified(width, QLatin1Char(' '), false) + QLatin1Char('*');
}

// A message printed as one piece: one line, short enough. Nearly every
// message is one.
bool isOnePiece(const QString &message)
{
    return message.size() <= kPieceLength && !message.contains(QLatin1Char('\n'));
}

// Splits a message into its printed pieces: lines at every line feed (empty
// lines kept), each line into pieces of at most 100 characters, each trimmed.
QStringList messagePieces(const QString &message)
{
    if (isOnePiece(message))
        return QStringList{message.trimmed()};
    QStringList pieces;
    const QStringList lines = message.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &line : lines) {
        if (line.isEmpty()) {
            pieces.append(QString());
            continue;
        }
        int pos = 0;
        while (pos < line.size()) {
            int len = qMin(kPieceLength, line.size() - pos);
            // Never split a surrogate pair: half a character would not survive
            // the conversion to UTF-8.
            if (len > 1 && pos + len < line.size() && line.at(pos + len - 1).isHighSurrogate())
                --len;
            pieces.append(line.mid(pos, len).trimmed());
            pos += len;
        }
    }
    return pieces;
}

} // namespace

// Private part of a logger: its files and its audit side.
class CLoggerPrivate : public QObject
{
public:
    CLoggerPrivate(int width0, int width1, int style)
        : widths{width0, width1}, style(style)
    {
        banner = QStringLiteral("%1: %2")
                     .arg(QStringLiteral("VEK Version"), QString::fromLatin1(kVersionText))
                     .leftJustified(width0 + width1 - 1, QLatin1Char(' '), false)
                 + QStringLiteral("\n\n");
    }

    ~CLoggerPrivate() override
    {
        delete audit;
        audit = nullptr;
        for (QFile *f : qAsConst(files)) {
            f->close();
            delete f;
        }
        files.clear();
    }

    // Appends the record, in UTF-8, to out.
    void formatRecord(QByteArray &out, QLatin1String tag, QLatin1String stamp, QLatin1String position,
                      const QString &message) const;
    void appendToAuditBuffer(int codeType, const QByteArray &record);
    bool sendAuditBuffer(int index);

    CAuditLog *audit = nullptr;
    QHash<QString, QFile *> files;
    int widths[2];
    int style;
    QString banner;
    QByteArray auditBuffers[3];
    // Set while a buffer is on its way to the health log: records the audit log
    // writes meanwhile are collected but start no nested send.
    bool sending = false;

    // The file that moves on to the next number once it passes the size
    // limit (the global logger's main file), by its registered name.
    struct Rotation
    {
        QString key;
        QString directory;
        QString baseName;
        qint64 size = 0;
    } rotating;
    // Opens `path` to append and writes the header block; null when it
    // cannot be opened (what is at the name is never followed).
    QFile *openWithHeader(const QString &path, const QString &title);
    void rotateIfFull(qint64 written);
};

void CLoggerPrivate::formatRecord(QByteArray &out, QLatin1String tag, QLatin1String stamp, QLatin1String position,
                                  const QString &message) const
{
    const auto append = [&out](QLatin1String text) { out.append(text.data(), text.size()); };
    if (style == 1) {
        // Boxed table: the first column holds level and time, the second the
        // message pieces.
        const QStringList pieces = messagePieces(message);
        const int w0 = widths[0];
        const int w1 = widths[1];
        const QString rule = QString(w0 + w1, QLatin1Char('='));
        QString text = rule + QLatin1Char('\n');
        QString head = tag + QLatin1Char(' ') + stamp;
        if (position.size() > 0)
            head += QStringLiteral(" [") + position + QLatin1Char(']');
        for (int i = 0; i < pieces.size(); ++i) {
            const QString left = i == 0 ? head : QString();
            text += left.leftJustified(w0 - 1, QLatin1Char(' '), false) + QLatin1Char('|') + pieces.at(i)
                    + QLatin1Char('\n');
        }
        text += rule + QLatin1Char('\n');
        out += text.toUtf8();
        return;
    }
    // Written part by part into the UTF-8 record: nearly every record is one
    // short line, logged on paths that run often (each record file save).
    append(tag);
    append(QLatin1String(" :: "));
    append(stamp);
    if (position.size() > 0) {
        append(QLatin1String(" :: ["));
        append(position);
        out += ']';
    }
    append(style == 2 ? QLatin1String("\n-- Message --\n") : QLatin1String(" :: "));
    if (isOnePiece(message)) {
        out += message.trimmed().toUtf8();
        out += '\n';
    } else {
        for (const QString &piece : messagePieces(message)) {
            out += piece.toUtf8();
            out += '\n';
        }
    }
    out += '\n';
}

void CLoggerPrivate::appendToAuditBuffer(int codeType, const QByteArray &record)
{
    const int index = bufferIndex(codeType);
    if (index < 0)
        return;
    QByteArray &buffer = auditBuffers[index];
    if (buffer.isEmpty())
        buffer += banner.toUtf8();
    buffer += record;
    // Code type 6 shares buffer 7 but leaves the sending to the next type 7
    // record or the next flush.
    if (codeType == 6 || sending || !audit || !audit->isReady())
        return;
    if (buffer.size() > kAuditSendThreshold)
        sendAuditBuffer(index);
}

bool CLoggerPrivate::sendAuditBuffer(int index)
{
    QByteArray &buffer = auditBuffers[index];
    const int taken = buffer.size();
    int end = buffer.indexOf('\0');
    if (end < 0)
        end = taken;
    const QString text = QString::fromUtf8(buffer.constData(), end);
    sending = true;
    const bool ok = audit->logText(text, kBufferCodeTypes[index]);
    sending = false;
    // Only what was sent goes; records logged while sending wait for the next
    // send.
    if (ok)
        auditBuffers[index].remove(0, taken);
    return ok;
}

QString levelTag(int level)
{
    return levelTagText(level);
}

void writeLogEntry(CLogger *logger, const QString &logFile, int level, const QByteArray &sourceFile,
                   int line, const QString &message, int codeType)
{
    if (!logger)
        return;
    if (level == LOG_DEBUG && !logger->isDebugEnabled())
        return;
    if (codeType == 0 && (level == LOG_WARN || level == LOG_ERROR))
        codeType = 7;

    // The source file's own name and the line: "file.cpp:123".
    char position[96];
    int positionLength = 0;
    if (logger->m_showPosition) {
        const int slash = sourceFile.lastIndexOf('/');
        const int nameLength = qMin(sourceFile.size() - slash - 1, int(sizeof position) - 16);
        std::memcpy(position, sourceFile.constData() + slash + 1, size_t(nameLength));
        position[nameLength] = ':';
        positionLength =
            int(std::to_chars(position + nameLength + 1, position + sizeof position, line).ptr - position);
    }
    char stamp[64];
    const int stampLength = writeCurrentStamp(stamp);

    // Each thread formats into a buffer of its own, kept between records.
    static constexpr int kKeptRecordBytes = 64 * 1024;
    thread_local QByteArray t_record;
    t_record.reserve(512);
    t_record.resize(0);

    QMutexLocker lock(&logger->m_mutex);
    CLoggerPrivate *d = logger->d;
    if (!d)
        return;
    QFile *file = d->files.value(logFile, nullptr);
    if (!file)
        return;
    d->formatRecord(t_record, levelTagText(level), QLatin1String(stamp, stampLength),
                    QLatin1String(position, positionLength), message);
    // Straight to the descriptor (opened to append, unbuffered): the file's
    // Qt layers would only pass the record on.
    CGlobal::writeDescriptorFully(file->handle(), t_record);
    if (!d->rotating.key.isEmpty() && logFile == d->rotating.key)
        d->rotateIfFull(t_record.size());
    if (codeType > 0)
        d->appendToAuditBuffer(codeType, t_record);
    if (t_record.capacity() > kKeptRecordBytes)
        t_record = QByteArray();
}

void writeAuditLog(CLogger *logger, const QString &message, int resultCode, const QString &extraText,
                   bool installResult, uint destinations)
{
    if (!logger)
        return;
    QMutexLocker lock(&logger->m_mutex);
    CLoggerPrivate *d = logger->d;
    if (!d)
        return;
    if (!d->audit)
        d->audit = new CAuditLog();
    d->audit->log(message, resultCode, extraText, installResult, destinations);
}

void flushAuditLog(CLogger *logger)
{
    if (!logger)
        return;
    QMutexLocker lock(&logger->m_mutex);
    CLoggerPrivate *d = logger->d;
    if (!d || d->sending)
        return;
    if (!d->audit)
        d->audit = new CAuditLog();
    if (!d->audit->isReady())
        return;
    for (int i = 0; i < 3; ++i) {
        if (!d->auditBuffers[i].isEmpty())
            d->sendAuditBuffer(i);
    }
}

// ---- CLogger ----

CLogger::CLogger() : CLogger(QStringLiteral("General"), true, 3) {}

CLogger::CLogger(const QString &name, bool showPosition, int style)
    : m_name(name), m_style(style), m_showPosition(showPosition)
{
}

CLogger::~CLogger()
{
    QMutexLocker lock(&m_mutex);
    if (!d)
        return;
    // The audit log says goodbye through the log while the files are still open.
    CAuditLog *audit = d->audit;
    d->audit = nullptr;
    delete audit;
    CLoggerPrivate *p = d;
    d = nullptr;
    delete p;
}

bool CLogger::init()
{
    QMutexLocker lock(&m_mutex);
    if (!d)
        d = new CLoggerPrivate(m_columnWidths[0], m_columnWidths[1], m_style);
    d->widths[0] = m_columnWidths[0];
    d->widths[1] = m_columnWidths[1];
    d->style = m_style;
    return true;
}

bool CLogger::addLogFile(const QString &path, const QString &title)
{
    QMutexLocker lock(&m_mutex);
    if (path.isEmpty() || !d || d->files.contains(path))
        return false;
    QFile *file = d->openWithHeader(path, title);
    if (!file)
        return false;
    d->files.insert(path, file);
    return true;
}

void CLogger::rotateWhenFull(const QString &path, const QString &baseName)
{
    QMutexLocker lock(&m_mutex);
    if (!d)
        return;
    QFile *file = d->files.value(path, nullptr);
    d->rotating = CLoggerPrivate::Rotation{path, QFileInfo(path).absolutePath(), baseName,
                                           file ? file->size() : 0};
}

QFile *CLoggerPrivate::openWithHeader(const QString &path, const QString &title)
{
    const int fd = CGlobal::openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
            passOver(path);
        return nullptr;
    }
    auto *file = new QFile(path);
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        delete file;
        return nullptr;
    }
    const int w = widths[0] + widths[1];
    const QString stars(w, QLatin1Char('*'));
    QString header;
    header += stars + QLatin1Char('\n');
    header += padded(QStringLiteral("*          %1").arg(title), w - 1) + QLatin1Char('\n');
    header += padded(QStringLiteral("*          %1").arg(CLogger::currentTimestamp()), w - 1) + QLatin1Char('\n');
    header += padded(QStringLiteral("*          VEK Version: %1").arg(QString::fromLatin1(kVersionText)), w - 1)
              + QLatin1Char('\n');
    header += stars + QLatin1Char('\n');
    file->write(header.toUtf8());
    file->flush();
    return file;
}

void CLoggerPrivate::rotateIfFull(qint64 written)
{
    rotating.size += written;
    if (rotating.size <= kMaxLogFileSize)
        return;
    // The next number, as a new logger would choose it (the older numbered
    // files go, the full one stays); the records keep coming under the
    // registered name.
    const QString next = CGlobal::nextLogFileName(rotating.directory, rotating.baseName);
    QFile *full = files.value(rotating.key, nullptr);
    QFile *file = full && next != full->fileName() ? openWithHeader(next, QStringLiteral("VEK Log")) : nullptr;
    if (!file) {
        // Tried again once as much more has been written.
        rotating.size = 0;
        return;
    }
    files.insert(rotating.key, file);
    full->close();
    delete full;
    rotating.size = file->size();
}

void CLogger::removeLogFile(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    if (!d)
        return;
    QFile *file = d->files.take(path);
    if (file) {
        file->close();
        delete file;
    }
}

void CLogger::setDebugEnabled(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_debugEnabled = on;
}

bool CLogger::isDebugEnabled() const
{
    QMutexLocker lock(&m_mutex);
    return m_debugEnabled;
}

void CLogger::setColumnWidth(int index, int width)
{
    QMutexLocker lock(&m_mutex);
    if (index == 0 || index == 1)
        m_columnWidths[index] = width;
}

int CLogger::columnWidth(int index) const
{
    QMutexLocker lock(&m_mutex);
    return (index == 0 || index == 1) ? m_columnWidths[index] : 0;
}

void CLogger::setStyle(int style)
{
    QMutexLocker lock(&m_mutex);
    m_style = style;
}

int CLogger::style() const
{
    QMutexLocker lock(&m_mutex);
    return m_style;
}

void CLogger::setClock(ClockFunction clock)
{
    g_clock.store(clock);
}

QDateTime CLogger::now()
{
    ClockFunction clock = g_clock.load();
    return clock ? clock() : QDateTime::currentDateTime();
}

namespace {

// Writes "MMM-dd-yyyy hh:mm:ss:zzz ap" into buf and answers its length.
int writeStamp(char (&buf)[64], int year, int month, int day, int hour, int minute, int second, int msec)
{
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    const int length = std::snprintf(buf, sizeof buf, "%s-%02d-%04d %02d:%02d:%02d:%03d %s", months[(month - 1) % 12],
                                     day, year, hour12, minute, second, msec, hour < 12 ? "am" : "pm");
    return qBound(0, length, int(sizeof buf) - 1);
}

QString stampText(int year, int month, int day, int hour, int minute, int second, int msec)
{
    char buf[64];
    return QString::fromLatin1(buf, writeStamp(buf, year, month, day, hour, minute, second, msec));
}

} // namespace

QString CLogger::formatTimestamp(const QDateTime &when)
{
    const QDate date = when.date();
    const QTime time = when.time();
    if (!date.isValid() || !time.isValid())
        return QString();
    return stampText(date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second(),
                     time.msec());
}

QString CLogger::currentTimestamp()
{
    char stamp[64];
    return QString::fromLatin1(stamp, writeCurrentStamp(stamp));
}

namespace {

// A stamp made as text, copied into buf.
int copyStamp(char (&buf)[64], const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    const int length = qMin(bytes.size(), int(sizeof buf) - 1);
    std::memcpy(buf, bytes.constData(), size_t(length));
    return length;
}

int writeCurrentStamp(char (&buf)[64])
{
    if (CLogger::ClockFunction clock = g_clock.load())
        return copyStamp(buf, CLogger::formatTimestamp(clock()));
    // The system clock read directly: QDateTime re-reads the time-zone file on
    // every call, which would dominate the cost of a record. Within a second
    // only the milliseconds change, so the rest of the stamp is made once a
    // second, and the zone is looked at again then: a change still shows
    // within a second.
    static std::atomic<qint64> zoneCheckedAt{-1};
    thread_local qint64 t_second = -1;
    thread_local char t_stamp[64];
    thread_local int t_length = 0;
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const int msec = int(ts.tv_nsec / 1000000);
    if (ts.tv_sec != t_second) {
        if (zoneCheckedAt.exchange(ts.tv_sec) != ts.tv_sec)
            ::tzset();
        tm local;
        if (!::localtime_r(&ts.tv_sec, &local))
            return copyStamp(buf, CLogger::formatTimestamp(QDateTime::currentDateTime()));
        t_length = writeStamp(t_stamp, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, msec);
        if (t_length < 6)
            return copyStamp(buf, CLogger::formatTimestamp(QDateTime::currentDateTime()));
        t_second = ts.tv_sec;
    }
    // The milliseconds are the three digits before " am" or " pm".
    char *digits = t_stamp + t_length - 6;
    digits[0] = char('0' + msec / 100);
    digits[1] = char('0' + msec / 10 % 10);
    digits[2] = char('0' + msec % 10);
    std::memcpy(buf, t_stamp, size_t(t_length));
    return t_length;
}

} // namespace

// ---- the global logger ----

namespace {

// Log numbers are compared and counted as digit texts, so no number is too
// large to be read or passed: rotation goes on past any of them.
QString withoutLeadingZeros(const QString &digits)
{
    int first = 0;
    while (first < digits.size() - 1 && digits.at(first) == QLatin1Char('0'))
        ++first;
    return digits.mid(first);
}

bool numberLess(const QString &a, const QString &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

QString numberPlusOne(QString digits)
{
    for (int i = digits.size() - 1; i >= 0; --i) {
        if (digits.at(i) != QLatin1Char('9')) {
            digits[i] = QChar(digits.at(i).unicode() + 1);
            return digits;
        }
        digits[i] = QLatin1Char('0');
    }
    return QLatin1Char('1') + digits;
}

} // namespace

QString CGlobal::nextLogFileName(const QString &dirPath, const QString &baseName)
{
    const QDir dir(dirPath);
    const QString first = baseName + QStringLiteral("_1.log");
    if (!dir.exists())
        return dir.absoluteFilePath(first);

    // Only names of exactly this form, letter case included, are the agent's
    // log files; anything else in the directory is neither continued nor
    // deleted.
    const QRegularExpression numbered(QStringLiteral("^%1_([0-9]+)\\.log$").arg(QRegularExpression::escape(baseName)));
    // Every kind of entry is listed, so that a name taken by something else
    // is neither chosen nor continued: the log then goes on past its number.
    const QStringList all =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    QMap<QString, QString> byNumber; // normalised digits -> name, regular files only
    QStringList numbers;
    QString highestOther; // the highest number held by an entry of another kind
    int listed = 0;
    for (const QString &name : all) {
        const QRegularExpressionMatch m = numbered.match(name);
        if (!m.hasMatch())
            continue;
        const QString n = withoutLeadingZeros(m.captured(1));
        if (!isRegularEntry(dir.absoluteFilePath(name))) {
            passOver(dir.absoluteFilePath(name));
            if (highestOther.isEmpty() || numberLess(highestOther, n))
                highestOther = n;
            continue;
        }
        ++listed;
        if (!byNumber.contains(n))
            numbers.append(n);
        byNumber.insert(n, name);
    }
    std::sort(numbers.begin(), numbers.end(), numberLess);
    if (!highestOther.isEmpty() && (numbers.isEmpty() || !numberLess(highestOther, numbers.last())))
        return dir.absoluteFilePath(QStringLiteral("%1_%2.log").arg(baseName, numberPlusOne(highestOther)));
    if (numbers.isEmpty())
        return dir.absoluteFilePath(first);

    const QString highest = numbers.last();
    const QString current = byNumber.value(highest);
    if (QFileInfo(dir.absoluteFilePath(current)).size() <= kMaxLogFileSize)
        return dir.absoluteFilePath(current);

    const QString next = QStringLiteral("%1_%2.log").arg(baseName, numberPlusOne(highest));
    if (listed > 1) {
        for (const QString &n : qAsConst(numbers)) {
            if (n != highest)
                QFile::remove(dir.absoluteFilePath(byNumber.value(n)));
        }
    }
    return dir.absoluteFilePath(next);
}

void CGlobal::initGlobalLogger(const QString &baseName)
{
    if (s_logger)
        return;
    s_logger = new CLogger(QStringLiteral("Global"), true, 3);
    s_logger->init();
    s_logFile = nextLogFileName(s_logDir.absolutePath(), baseName);
    s_logger->addLogFile(s_logFile, QStringLiteral("VEK Log"));
    s_logger->rotateWhenFull(s_logFile, baseName);
}

void CGlobal::ensureGlobalLogger(const QString &baseName)
{
    initWorkDirectories();
    initGlobalLogger(baseName);
}

bool CGlobal::initWorkDirectories()
{
    s_logDir = QDir(QStringLiteral("/opt/vek/tmp"));
    initTempDirectory();
    return true;
}

bool CGlobal::initTempDirectory(const QString &path)
{
    Q_UNUSED(path);
    s_tempDir = QDir(QStringLiteral("/opt/vek/tmp"));
    return true;
}

void CGlobal::deleteGlobalLogger()
{
    CLogger *logger = s_logger;
    if (!logger)
        return;
    delete logger;
    s_logger = nullptr;
}

void CGlobal::closeGlobalLogger()
{
    if (s_logger)
        deleteGlobalLogger();
}
