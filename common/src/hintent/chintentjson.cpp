// JSON form of records and the record files under /opt/vek/vital/.
#include "chintent.h"

#include <QFile>
#include <QFileInfo>

#include <json/json.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "global/cglobal.h"
#include "global/logger.h"

namespace {

const char kRecordDirectory[] = "/opt/vek/vital/";

// The writer appends the record's text straight into one growing UTF-8
// buffer: no text per value, no copies of the values out of their QVariant
// and no UTF-16 text converted afterwards. Record files are saved often and
// whole, and their text is most of what a save does besides the disk's own
// work, so this is the loop to keep tight.
class JsonWriter
{
public:
    // Writes into bytes from its start, in the room it already has.
    explicit JsonWriter(QByteArray &bytes) : m_bytes(bytes)
    {
        m_bytes.resize(qMax(m_bytes.capacity(), 4096));
        m_at = m_bytes.data();
        m_end = m_at + m_bytes.size();
    }

    void put(char c)
    {
        room(1);
        *m_at++ = c;
    }

    void put(const char *text, int size)
    {
        room(size);
        std::memcpy(m_at, text, size_t(size));
        m_at += size;
    }

    void putInteger(qint64 value)
    {
        room(24);
        m_at = std::to_chars(m_at, m_end, value).ptr;
    }

    void putBool(bool value)
    {
        if (value)
            put("true", 4);
        else
            put("false", 5);
    }

    // A non-finite double has no JSON number form; null keeps the document
    // readable instead of making the whole file unparsable.
    void putDouble(double value)
    {
        if (!std::isfinite(value)) {
            put("null", 4);
            return;
        }
        // Wide integers read from a record file are doubles: their digits
        // are written straight in, like those of an integer member.
        if (CHIntent::isExactWhole(value)) {
            putInteger(static_cast<qint64>(value));
            return;
        }
        const QByteArray text = CHIntent::numberText(value).toLatin1();
        put(text.constData(), text.size());
    }

    void putQuoted(const QString &text)
    {
        room(qint64(text.size()) * kMostPerUnit + 2);
        *m_at++ = '"';
        m_at = escape(text, m_at);
        *m_at++ = '"';
    }

    // A member's name and the colon after it.
    void putName(const QString &name)
    {
        room(qint64(name.size()) * kMostPerUnit + 3);
        *m_at++ = '"';
        m_at = escape(name, m_at);
        *m_at++ = '"';
        *m_at++ = ':';
    }

    void putEscaped(const QString &text)
    {
        room(qint64(text.size()) * kMostPerUnit);
        m_at = escape(text, m_at);
    }

    // Ends the text: bytes holds it and nothing more.
    void finish() { m_bytes.resize(int(m_at - m_bytes.constData())); }

private:
    // The most bytes one UTF-16 unit can take: "\u001f". A surrogate pair
    // takes four for its two units.
    static constexpr int kMostPerUnit = 6;

#ifdef __SSE2__
    // A lane of all ones for each unit that is printable ASCII and no quote
    // or backslash: the units that go out as they are.
    static __m128i plainUnits(__m128i units)
    {
        const __m128i printable = _mm_and_si128(_mm_cmpgt_epi16(units, _mm_set1_epi16(0x1f)),
                                                _mm_cmplt_epi16(units, _mm_set1_epi16(0x80)));
        const __m128i special = _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                             _mm_cmpeq_epi16(units, _mm_set1_epi16('\\')));
        return _mm_andnot_si128(special, printable);
    }
#endif

    // Writes the text escaped for a JSON string and encoded as UTF-8 at out,
    // which has room for kMostPerUnit bytes a unit, and answers the end. A
    // surrogate without its partner becomes "?", as in QString::toUtf8.
    static char *escape(const QString &text, char *out)
    {
        static const char kHex[] = "0123456789abcdef";
        const ushort *in = reinterpret_cast<const ushort *>(text.constData());
        const ushort *const end = in + text.size();
#ifdef __SSE2__
        // Eight units at a time, then four, while they are plain printable
        // ASCII, which nearly all record text is.
        while (end - in >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            if (_mm_movemask_epi8(plainUnits(units)) != 0xffff)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(units, units));
            in += 8;
            out += 8;
        }
        if (end - in >= 4) {
            const __m128i units = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
            if ((_mm_movemask_epi8(plainUnits(units)) & 0xff) == 0xff) {
                const int four = _mm_cvtsi128_si32(_mm_packus_epi16(units, units));
                std::memcpy(out, &four, 4);
                in += 4;
                out += 4;
            }
        }
#endif
        while (in != end) {
            const uint u = *in++;
            if (u < 0x80) {
                if (u >= 0x20 && u != '"' && u != '\\') {
                    *out++ = char(u);
                    continue;
                }
                *out++ = '\\';
                switch (u) {
                case '\\': *out++ = '\\'; break;
                case '"': *out++ = '"'; break;
                case '\n': *out++ = 'n'; break;
                case '\r': *out++ = 'r'; break;
                case '\t': *out++ = 't'; break;
                case '\b': *out++ = 'b'; break;
                case '\f': *out++ = 'f'; break;
                default:
                    *out++ = 'u';
                    *out++ = '0';
                    *out++ = '0';
                    *out++ = kHex[u >> 4];
                    *out++ = kHex[u & 0xf];
                }
            } else if (u < 0x800) {
                *out++ = char(0xc0 | (u >> 6));
                *out++ = char(0x80 | (u & 0x3f));
            } else if (QChar::isHighSurrogate(u) && in != end && QChar::isLowSurrogate(*in)) {
                const uint code = QChar::surrogateToUcs4(ushort(u), *in++);
                *out++ = char(0xf0 | (code >> 18));
                *out++ = char(0x80 | ((code >> 12) & 0x3f));
                *out++ = char(0x80 | ((code >> 6) & 0x3f));
                *out++ = char(0x80 | (code & 0x3f));
            } else if (QChar::isSurrogate(u)) {
                *out++ = '?';
            } else {
                *out++ = char(0xe0 | (u >> 12));
                *out++ = char(0x80 | ((u >> 6) & 0x3f));
                *out++ = char(0x80 | (u & 0x3f));
            }
        }
        return out;
    }

    void room(qint64 size)
    {
        if (m_end - m_at >= size)
            return;
        const qint64 used = m_at - m_bytes.constData();
        m_bytes.resize(int(qMax(qint64(m_bytes.size()) * 2, used + size)));
        m_at = m_bytes.data() + used;
        m_end = m_bytes.data() + m_bytes.size();
    }

    QByteArray &m_bytes;
    char *m_at = nullptr;
    char *m_end = nullptr;
};

// The member types of the record, looked up once per document.
struct TypeIds
{
    int hSharedPtr = CHIntent::hSharedPtrTypeId();
    int hIntentList = CHIntent::hIntentListTypeId();
    int intList = CHIntent::intListTypeId();
    int doubleList = CHIntent::doubleListTypeId();
    int boolList = CHIntent::boolListTypeId();
};

void appendJson(const CHIntent &record, const TypeIds &ids, JsonWriter &out);

// A JSON array of the items, each written by putItem.
template <class List, class PutItem>
void appendArray(const List &list, PutItem putItem, JsonWriter &out)
{
    out.put('[');
    for (int i = 0; i < list.size(); ++i) {
        if (i)
            out.put(',');
        putItem(list.at(i));
    }
    out.put(']');
}

// The variant's type and value, read from its data in place: QVariant's own
// userType() and constData() are calls into the library, made here for
// every member of every record written.
int heldType(const QVariant &value)
{
    return int(value.data_ptr().type);
}

template <class T>
const T &held(const QVariant &value)
{
    const QVariant::Private &d = value.data_ptr();
    return *static_cast<const T *>(d.is_shared ? d.data.shared->ptr : static_cast<const void *>(&d.data.ptr));
}

// Whether the member has a JSON form (the types that carry a type tag).
bool writable(int type, const TypeIds &ids)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QStringList:
        return true;
    default:
        return type != 0
               && (type == ids.hSharedPtr || type == ids.intList || type == ids.doubleList || type == ids.boolList
                   || type == ids.hIntentList);
    }
}

void appendMember(const QString &name, const QVariant &value, int type, const TypeIds &ids, JsonWriter &out)
{
    out.putName(name);
    switch (type) {
    case QMetaType::Bool:
        out.putBool(held<bool>(value));
        return;
    case QMetaType::LongLong:
        out.putInteger(held<qlonglong>(value));
        return;
    case QMetaType::Double:
        out.putDouble(held<double>(value));
        return;
    case QMetaType::QString: {
        const QString &text = held<QString>(value);
        if (text.size() == 4 && text.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
            out.put("null", 4);
        else
            out.putQuoted(text);
        return;
    }
    case QMetaType::QStringList:
        appendArray(held<QStringList>(value), [&](const QString &t) { out.putQuoted(t); }, out);
        return;
    default:
        break;
    }
    if (type == ids.intList) {
        appendArray(held<IntList>(value), [&](qint64 v) { out.putInteger(v); }, out);
    } else if (type == ids.doubleList) {
        appendArray(held<DoubleList>(value), [&](double v) { out.putDouble(v); }, out);
    } else if (type == ids.boolList) {
        appendArray(held<BoolList>(value), [&](bool v) { out.putBool(v); }, out);
    } else if (type == ids.hIntentList) {
        out.put('[');
        bool first = true;
        for (const HSharedPtr &child : held<HIntentList>(value)) {
            if (!child)
                continue;
            if (!first)
                out.put(',');
            first = false;
            appendJson(*child, ids, out);
        }
        out.put(']');
    } else if (type == ids.hSharedPtr) {
        const HSharedPtr &child = held<HSharedPtr>(value);
        if (child)
            appendJson(*child, ids, out);
        else
            out.put("null", 4);
    }
}

void appendJson(const CHIntent &record, const TypeIds &ids, JsonWriter &out)
{
    out.put('{');
    bool first = true;
    const QHash<QString, QVariant> &members = record.members();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        const int type = heldType(it.value());
        if (!writable(type, ids) || CHIntent::isStandardMember(it.key()))
            continue;
        if (!first)
            out.put(',');
        first = false;
        appendMember(it.key(), it.value(), type, ids, out);
    }
    out.put('}');
}

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

bool fitsInt32(const Json::Value &v)
{
    return (v.type() == Json::intValue || v.type() == Json::uintValue) && (v.isInt() || v.isUInt());
}

// Parses one complete JSON document: anything after the root value, or a
// text that breaks off, is a failure, so a damaged file never reads as a
// partly filled record.
std::unique_ptr<Json::CharReader> newReader()
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool parseDocument(const QByteArray &utf8, Json::Value *root)
{
    // Setting up a reader costs more than parsing a small reply: each thread
    // keeps one. A parse starts afresh, so nothing of a failed one carries.
    thread_local const std::unique_ptr<Json::CharReader> reader = newReader();
    std::string errors;
    try {
        return reader->parse(utf8.constData(), utf8.constData() + utf8.size(), root, &errors);
    } catch (const std::exception &) {
        return false;
    }
}

void buildMembers(CHIntent &record, const Json::Value &object);

void setArrayMember(CHIntent &record, const QString &name, const Json::Value &array)
{
    QStringList texts;
    HIntentList children;
    IntList integers;
    DoubleList doubles;
    bool integral = true;
    int numbers = 0;
    for (Json::ArrayIndex i = 0; i < array.size(); ++i) {
        const Json::Value &element = array[i];
        switch (element.type()) {
        case Json::objectValue: {
            HSharedPtr child = CHIntent::buildFromJsonValue(element, name);
            if (child)
                children.append(child);
            break;
        }
        case Json::stringValue:
            texts.append(fromUtf8(element.asString()));
            break;
        case Json::booleanValue:
            texts.append(element.asBool() ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        case Json::nullValue:
            texts.append(QString(QLatin1String("")));
            break;
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
            ++numbers;
            if (integral && (element.type() == Json::intValue || (element.type() == Json::uintValue && element.isInt64())))
                integers.append(element.asInt64());
            else
                integral = false;
            doubles.append(element.asDouble());
            break;
        default: // nested arrays have no member form; they are skipped
            break;
        }
    }
    // An array of numbers only becomes a number list; numbers mixed with
    // other elements are dropped.
    if (numbers > 0 && static_cast<Json::ArrayIndex>(numbers) == array.size()) {
        if (integral)
            record.setIntList(name, integers);
        else
            record.setDoubleList(name, doubles);
        return;
    }
    if (texts.size() >= children.size())
        record.setStringList(name, texts);
    else
        record.setHIntentList(name, children, false);
}

void buildMembers(CHIntent &record, const Json::Value &object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString name = fromUtf8(it.name());
        const Json::Value &value = *it;
        switch (value.type()) {
        case Json::nullValue:
            record.setString(name, QStringLiteral("null"));
            break;
        case Json::intValue:
        case Json::uintValue:
            if (fitsInt32(value))
                record.setLongLong(name, value.isInt() ? static_cast<qint64>(value.asInt())
                                                       : static_cast<qint64>(value.asUInt()));
            else
                record.setDouble(name, value.asDouble());
            break;
        case Json::realValue:
            record.setDouble(name, value.asDouble());
            break;
        case Json::stringValue:
            record.setString(name, fromUtf8(value.asString()));
            break;
        case Json::booleanValue:
            record.setBool(name, value.asBool());
            break;
        case Json::arrayValue:
            setArrayMember(record, name, value);
            break;
        case Json::objectValue: {
            HSharedPtr child = CHIntent::buildFromJsonValue(value, name);
            if (child)
                record.setHIntent(name, child, false);
            break;
        }
        }
    }
}

} // namespace

QString CHIntent::escapeJsonText(const QString &text)
{
    QByteArray bytes;
    JsonWriter out(bytes);
    out.putEscaped(text);
    out.finish();
    return QString::fromUtf8(bytes);
}

void CHIntent::writeJsonUtf8(QByteArray &bytes) const
{
    JsonWriter out(bytes);
    appendJson(*this, TypeIds(), out);
    out.finish();
}

QByteArray CHIntent::toJsonUtf8() const
{
    // The body of every read: no buffer for it.
    if (members().isEmpty())
        return QByteArrayLiteral("{}");
    QByteArray bytes;
    writeJsonUtf8(bytes);
    return bytes;
}

QString CHIntent::toJson() const
{
    return QString::fromUtf8(toJsonUtf8());
}

HSharedPtr CHIntent::buildFromJsonValue(const Json::Value &value, const QString &className)
{
    if (value.isNull())
        return HSharedPtr();
    HSharedPtr record(createInstance(className, true));
    if (value.isObject())
        buildMembers(*record, value);
    return record;
}

HSharedPtr CHIntent::fromJsonValue(const Json::Value &value)
{
    return buildFromJsonValue(value, QStringLiteral("anonymous"));
}

HSharedPtr CHIntent::fromJson(const QString &text)
{
    return fromJsonUtf8(text.toUtf8());
}

HSharedPtr CHIntent::fromJsonUtf8(const QByteArray &utf8)
{
    if (utf8.isEmpty())
        return HSharedPtr();
    Json::Value root;
    if (!parseDocument(utf8, &root))
        return HSharedPtr();
    if (!root.isObject() || root.empty())
        return HSharedPtr();
    return buildFromJsonValue(root, QStringLiteral("anonymous"));
}

QString CHIntent::jsonFilePath(const QString &className)
{
    return QLatin1String(kRecordDirectory) + className + QLatin1String(".json");
}

bool CHIntent::isRecordFileName(const QString &className)
{
    return !className.isEmpty() && !className.contains(QLatin1Char('/')) && !className.contains(QChar(0))
           && className != QLatin1String(".") && className != QLatin1String("..");
}

bool CHIntent::saveToJsonFile(HSharedPtr record, const QString &className, bool *ok)
{
    if (!record) {
        if (ok)
            *ok = false;
        return false;
    }
    return saveToJsonFile(*record, className, ok);
}

bool CHIntent::saveToJsonFile(const CHIntent &record, const QString &className, bool *ok)
{
    if (ok)
        *ok = false;
    if (!isRecordFileName(className))
        return false;
    const QString path = jsonFilePath(className);
    VEK_LOG(LOG_INFO, QLatin1String("Writing to Metadata in File: ") + path);
    // The same records are saved again and again, at much the same size: the
    // text goes into this thread's buffer of the last save, which has the
    // room already, rather than into a new one grown step by step (each new
    // page of it a page fault). A buffer grown for a very large record is
    // not kept.
    static constexpr int kKeptBufferBytes = 1 << 20;
    thread_local QByteArray t_text;
    record.writeJsonUtf8(t_text);
    // Replaced whole, so a reader or a crash never meets a half-written file;
    // a link or a FIFO in its place is refused, never followed. A record
    // folder that is not the agent's own is refused too (its caller reports
    // it): a planted link would take the record elsewhere.
    bool folderRefused = false;
    const bool written = CGlobal::replaceFileInAgentDirectory(path, t_text, 0600, &folderRefused);
    if (t_text.capacity() > kKeptBufferBytes)
        t_text = QByteArray();
    if (!written) {
        if (!folderRefused)
            VEK_LOG(LOG_ERROR, QStringLiteral("Could not write the record file %1").arg(path));
        return false;
    }
    if (ok)
        *ok = true;
    return true;
}

HSharedPtr CHIntent::loadFromJsonFile(const QString &className, bool *ok)
{
    if (ok)
        *ok = false;
    if (!isRecordFileName(className))
        return HSharedPtr();
    if (!CGlobal::isSafeAgentDirectory(QLatin1String(kRecordDirectory), true))
        return HSharedPtr();
    QByteArray bytes;
    if (!CGlobal::readRegularFile(jsonFilePath(className), bytes)) {
        if (!CGlobal::isRegularFileOrMissing(jsonFilePath(className)))
            VEK_LOG(LOG_ERROR, QStringLiteral("Refusing to read the record file %1: it is not a regular file")
                                   .arg(jsonFilePath(className)));
        return HSharedPtr();
    }
    const QString text = QString::fromUtf8(bytes);
    if (text.isEmpty())
        return HSharedPtr();
    if (ok)
        *ok = true;
    Json::Value root;
    if (!parseDocument(text.toUtf8(), &root) || !root.isObject())
        return HSharedPtr();
    return buildFromJsonValue(root, QStringLiteral("anonymous"));
}

bool CHIntent::deleteJsonFile(const QString &className)
{
    if (!isRecordFileName(className))
        return false;
    const QString path = jsonFilePath(className);
    if (QFile::remove(path))
        return true;
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

QString CHIntent::corruptJsonFilePath(const QString &className)
{
    return jsonFilePath(className) + QLatin1String(".corrupt");
}

bool CHIntent::keepJsonFileAside(const QString &className)
{
    if (!isRecordFileName(className))
        return false;
    const QString path = jsonFilePath(className);
    const QByteArray from = QFile::encodeName(path);
    const QByteArray to = QFile::encodeName(corruptJsonFilePath(className));
    if (::rename(from.constData(), to.constData()) != 0) {
        VEK_LOG(LOG_ERROR, QStringLiteral("Could not move the damaged record file %1 aside: %2")
                               .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    // It may hold credentials: owner only, whatever mode the damaged file had.
    const int fd = ::open(to.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    return true;
}

int CHIntent::removeLeftoverJsonTemporaries()
{
    return CGlobal::removeLeftoverTemporaries(QLatin1String(kRecordDirectory), QStringLiteral("*.json"));
}
