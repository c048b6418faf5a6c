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

#include "global/cglobal.h"
#include "global/logger.h"

namespace {

const char kRecordDirectory[] = "/opt/vek/vital/";

// The writer below appends straight into one growing text: no text per
// value, no copies of the values out of their QVariant.

void appendLatin1(const char *text, int size, QString &out)
{
    out.append(QLatin1String(text, size));
}

// Escapes text into out, copying the runs that need no escape whole.
void appendEscaped(const QString &text, QString &out)
{
    static const char kHex[] = "0123456789abcdef";
    const QChar *run = text.constData();
    const QChar *const end = run + text.size();
    for (const QChar *p = run; p != end; ++p) {
        const ushort u = p->unicode();
        if (u >= 0x20 && u != '"' && u != '\\')
            continue;
        if (p != run)
            out.append(run, int(p - run));
        run = p + 1;
        switch (u) {
        case '\\': appendLatin1("\\\\", 2, out); break;
        case '"': appendLatin1("\\\"", 2, out); break;
        case '\n': appendLatin1("\\n", 2, out); break;
        case '\r': appendLatin1("\\r", 2, out); break;
        case '\t': appendLatin1("\\t", 2, out); break;
        case '\b': appendLatin1("\\b", 2, out); break;
        case '\f': appendLatin1("\\f", 2, out); break;
        default: {
            const char code[6] = {'\\', 'u', '0', '0', kHex[(u >> 4) & 0xf], kHex[u & 0xf]};
            appendLatin1(code, 6, out);
        }
        }
    }
    if (run != end)
        out.append(run, int(end - run));
}

void appendQuoted(const QString &text, QString &out)
{
    out += QLatin1Char('"');
    appendEscaped(text, out);
    out += QLatin1Char('"');
}

void appendInteger(qint64 value, QString &out)
{
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
    appendLatin1(digits, int(r.ptr - digits), out);
}

void appendBool(bool value, QString &out)
{
    if (value)
        appendLatin1("true", 4, out);
    else
        appendLatin1("false", 5, out);
}

// A non-finite double has no JSON number form; null keeps the document
// readable instead of making the whole file unparsable.
void appendDouble(double value, QString &out)
{
    if (!std::isfinite(value))
        appendLatin1("null", 4, out);
    else
        out += CHIntent::numberText(value);
}

// The member types of the record, looked up once per document.
struct TypeIds
{
    int hSharedPtr = CHIntent::hSharedPtrTypeId();
    int hIntentList = CHIntent::hIntentListTypeId();
    int intList = CHIntent::intListTypeId();
    int doubleList = CHIntent::doubleListTypeId();
    int boolList = CHIntent::boolListTypeId();
};

void appendJson(const CHIntent &record, const TypeIds &ids, QString &out);

// A JSON array of the items, each written by appendItem.
template <class List, class AppendItem>
void appendArray(const List &list, AppendItem appendItem, QString &out)
{
    out += QLatin1Char('[');
    for (int i = 0; i < list.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        appendItem(list.at(i), out);
    }
    out += QLatin1Char(']');
}

template <class T>
const T &held(const QVariant &value)
{
    return *static_cast<const T *>(value.constData());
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

bool isStandardMember(const QString &name)
{
    // The standard names are 4, 9, 10, 13 and 15 characters long; the length
    // spares the name comparisons for nearly every member.
    switch (name.size()) {
    case 4: case 9: case 10: case 13: case 15:
        return CHIntent::isStandardMember(name);
    default:
        return false;
    }
}

void appendMember(const QString &name, const QVariant &value, int type, const TypeIds &ids, QString &out)
{
    appendQuoted(name, out);
    out += QLatin1Char(':');
    switch (type) {
    case QMetaType::Bool:
        appendBool(held<bool>(value), out);
        return;
    case QMetaType::LongLong:
        appendInteger(held<qlonglong>(value), out);
        return;
    case QMetaType::Double:
        appendDouble(held<double>(value), out);
        return;
    case QMetaType::QString: {
        const QString &text = held<QString>(value);
        if (text.size() == 4 && text.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
            appendLatin1("null", 4, out);
        else
            appendQuoted(text, out);
        return;
    }
    case QMetaType::QStringList:
        appendArray(held<QStringList>(value), appendQuoted, out);
        return;
    default:
        break;
    }
    if (type == ids.intList) {
        appendArray(held<IntList>(value), appendInteger, out);
    } else if (type == ids.doubleList) {
        appendArray(held<DoubleList>(value), appendDouble, out);
    } else if (type == ids.boolList) {
        appendArray(held<BoolList>(value), appendBool, out);
    } else if (type == ids.hIntentList) {
        out += QLatin1Char('[');
        bool first = true;
        for (const HSharedPtr &child : held<HIntentList>(value)) {
            if (!child)
                continue;
            if (!first)
                out += QLatin1Char(',');
            first = false;
            appendJson(*child, ids, out);
        }
        out += QLatin1Char(']');
    } else if (type == ids.hSharedPtr) {
        const HSharedPtr &child = held<HSharedPtr>(value);
        if (child)
            appendJson(*child, ids, out);
        else
            appendLatin1("null", 4, out);
    }
}

void appendJson(const CHIntent &record, const TypeIds &ids, QString &out)
{
    out += QLatin1Char('{');
    bool first = true;
    const QHash<QString, QVariant> &members = record.members();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        const int type = it.value().userType();
        if (!writable(type, ids) || isStandardMember(it.key()))
            continue;
        if (!first)
            out += QLatin1Char(',');
        first = false;
        appendMember(it.key(), it.value(), type, ids, out);
    }
    out += QLatin1Char('}');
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
bool parseDocument(const QByteArray &utf8, Json::Value *root)
{
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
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
    QString out;
    out.reserve(text.size() + 8);
    appendEscaped(text, out);
    return out;
}

QString CHIntent::toJson() const
{
    QString out;
    out.reserve(1024);
    appendJson(*this, TypeIds(), out);
    return out;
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
    if (text.isEmpty())
        return HSharedPtr();
    Json::Value root;
    if (!parseDocument(text.toUtf8(), &root))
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
    // The record folder that is not the agent's own is refused (its caller
    // reports it): a planted link would take the record elsewhere.
    if (!CGlobal::isSafeAgentDirectory(QLatin1String(kRecordDirectory), true))
        return false;
    VEK_LOG(LOG_INFO, QStringLiteral("Writing to Metadata in File: %1").arg(path));
    // Replaced whole, so a reader or a crash never meets a half-written file;
    // a link or a FIFO in its place is refused, never followed.
    if (!CGlobal::replaceRegularFile(path, record.toJson().toUtf8(), 0600)) {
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
