// XML forms of records: the plain form (elements named after members,
// attributes as "__attr" members) and the typed, self-describing form.
#include "chintent.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cerrno>

#include "global/cglobal.h"
#include "global/logger.h"

namespace {

// Marks a member that stands for an XML attribute: the plain reader appends it to the attribute's
// name and the plain writer strips it again, so attribute "id" lives in the record as "id__attr".
const QString kAttrSuffix = QStringLiteral("__attr");
// Marks the member that holds an element's own character text when the element also has attributes
// and so cannot be stored as a bare string.
const QString kValueSuffix = QStringLiteral("__value");

QString scalarText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Bool: return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::LongLong: return QString::number(value.toLongLong());
    case QMetaType::Double: return CHIntent::numberText(value.toDouble());
    default: return value.toString();
    }
}

// A text that parses as an integer counts as true only above zero, so "1" is true while "0" and
// "-1" are false. Other text is true only if it spells "true" in any letter case, so "yes" is
// false.
bool isTrueText(const QString &text)
{
    bool numeric = false;
    const qint64 n = text.trimmed().toLongLong(&numeric);
    if (numeric)
        return n > 0;
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// Appends to a list member without copying the list held by the record.
template <class L, class E>
void appendElement(CHIntent &record, const QString &name, const E &element,
                   void (CHIntent::*put)(const QString &, const QVariant &))
{
    // The local list shares its data with the record's copy. Overwriting the member with an
    // invalid value first drops the record's share, so the append finds a sole owner and does not
    // detach. Appending before that step would copy the whole list for each added element, making
    // a long run of equal names quadratic.
    L list = record.memberValue(name).template value<L>();
    (record.*put)(name, QVariant());
    list.append(element);
    (record.*put)(name, QVariant::fromValue(list));
}

// Reads to the next start tag of the root element, past comments,
// processing instructions, a document type declaration and white space.
bool advanceToRoot(QXmlStreamReader &reader)
{
    // On success the reader stands on the root's start tag, so the caller can still take its name
    // and attributes.
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            return true;
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::StartDocument:
            continue;
        // Text other than white space before the root means there is no usable root, so the search
        // stops instead of skipping it.
        case QXmlStreamReader::Characters:
            if (reader.isWhitespace())
                continue;
            return false;
        default:
            return false;
        }
    }
    return false;
}

// Nesting level of the element being read on this thread. Each reader level
// holds one guard; a level past the limit sets the error flag (logged once,
// by the level that meets it) and the readers above it give up.
thread_local int t_xmlDepth = 0;

// Counts by scope, so the early returns in the readers cannot leave the counter raised for the
// next document read on this thread.
class XmlDepthGuard
{
public:
    XmlDepthGuard() { ++t_xmlDepth; }
    ~XmlDepthGuard() { --t_xmlDepth; }
    // A copied guard would lower the counter on destruction without having raised it.
    XmlDepthGuard(const XmlDepthGuard &) = delete;
    XmlDepthGuard &operator=(const XmlDepthGuard &) = delete;

    bool tooDeep(bool *error) const
    {
        // The guard has already counted its own level, so a level equal to the limit is still read
        // and the next one down is refused.
        if (t_xmlDepth <= CHIntent::kMaxXmlDepth)
            return false;
        if (!*error)
            VEK_LOG(LOG_ERROR, QStringLiteral("XML document refused: its elements nest deeper than %1 levels")
                                   .arg(CHIntent::kMaxXmlDepth));
        *error = true;
        return true;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// writing

QString CHIntent::toXml(bool plain) const
{
    // No document start is written, so the text begins directly with the root element and carries
    // no XML declaration. The empty name passed for the plain form makes the root take its class
    // name.
    QString text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    if (plain)
        writeXmlElement(*this, writer, QString());
    else
        writeTypedXmlElement(*this, writer);
    return text;
}

// Must run right after the start tag is written and before any text or child element, because the
// stream writer accepts attributes only while that tag is open.
void CHIntent::writeXmlAttributes(const CHIntent &record, QXmlStreamWriter &writer)
{
    const QHash<QString, QVariant> &members = record.members();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        // The marker is looked for anywhere in the name, the same test by which writeXmlElement
        // leaves members out, so no member is written both as an attribute and as an element.
        if (!it.key().contains(kAttrSuffix) || !it.value().isValid())
            continue;
        QString name = it.key();
        name.remove(kAttrSuffix);
        writer.writeAttribute(name, scalarText(it.value()));
    }
}

// Writes a record as one element and recurses for child records, which are named after the member
// that holds them; their own class names do not appear in the output. Members come out in hash
// order, which is not a fixed order, while the entries of one list keep theirs.
void CHIntent::writeXmlElement(const CHIntent &record, QXmlStreamWriter &writer, const QString &elementName)
{
    writer.writeStartElement(elementName.isEmpty() ? record.className() : elementName);
    writeXmlAttributes(record, writer);
    const QHash<QString, QVariant> &members = record.members();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        const QString &name = it.key();
        const QVariant &value = it.value();
        // Standard members are left out of the plain form, unlike the typed form, which writes
        // them. Attribute members were already written into the start tag.
        if (isStandardMember(name) || name.contains(kAttrSuffix) || !value.isValid())
            continue;
        const int type = value.userType();
        switch (type) {
        case QMetaType::LongLong:
        case QMetaType::Bool:
        case QMetaType::Double:
            writer.writeTextElement(name, scalarText(value));
            continue;
        case QMetaType::QString:
            // The text goes directly into the open element rather than into a child. A record
            // written as "size" with "unit__attr" = "cm" and "size__value" = "10" gives a size
            // element with attribute unit="cm" and content 10, which readXmlElement turns back
            // into the same two members.
            if (name.contains(kValueSuffix))
                writer.writeCharacters(value.toString());
            else
                writer.writeTextElement(name, value.toString());
            continue;
        case QMetaType::QStringList:
            // A list becomes a run of elements with the same name, and the plain reader rebuilds
            // it from that repetition. An empty list therefore leaves no trace, and a list of one
            // entry is read back by readXmlElement as a single string.
            for (const QString &item : value.toStringList()) {
                writer.writeStartElement(name);
                writer.writeCDATA(item);
                writer.writeEndElement();
            }
            continue;
        default:
            break;
        }
        // The type ids of these lists and records come from functions, so they are compared here
        // instead of serving as case labels above.
        if (type == intListTypeId()) {
            for (qint64 item : value.value<IntList>())
                writer.writeTextElement(name, QString::number(item));
        } else if (type == doubleListTypeId()) {
            for (double item : value.value<DoubleList>())
                writer.writeTextElement(name, numberText(item));
        } else if (type == boolListTypeId()) {
            for (bool item : value.value<BoolList>())
                writer.writeTextElement(name, item ? QStringLiteral("true") : QStringLiteral("false"));
        } else if (type == hSharedPtrTypeId()) {
            HSharedPtr child = value.value<HSharedPtr>();
            // A null child writes nothing, so after reading back the member is absent rather than
            // null.
            if (child)
                writeXmlElement(*child, writer, name);
        } else if (type == hIntentListTypeId()) {
            for (const HSharedPtr &child : value.value<HIntentList>())
                if (child)
                    writeXmlElement(*child, writer, name);
        }
    }
    writer.writeEndElement();
}

// Writes every valid member, standard ones included, as a "Member" element that carries its name
// and type. The type words and item element names used here are the ones readTypedXmlElement and
// readTypedXmlList compare against, so both sides must change together.
void CHIntent::writeTypedXmlElement(const CHIntent &record, QXmlStreamWriter &writer)
{
    writer.writeStartElement(QStringLiteral("CHIntent"));
    writer.writeAttribute(QStringLiteral("CType"), record.className());
    const QHash<QString, QVariant> &members = record.members();
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        const QVariant &value = it.value();
        if (!value.isValid())
            continue;
        const int type = value.userType();
        writer.writeStartElement(QStringLiteral("Member"));
        writer.writeAttribute(QStringLiteral("Name"), it.key());
        switch (type) {
        case QMetaType::LongLong:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("LongLong"));
            writer.writeCharacters(QString::number(value.toLongLong()));
            break;
        case QMetaType::Bool:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Bool"));
            // The capital letter differs from the "true" used for list items; both are read by
            // isTrueText, which ignores case.
            writer.writeCharacters(value.toBool() ? QStringLiteral("True") : QStringLiteral("False"));
            break;
        case QMetaType::Double:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Double"));
            writer.writeCharacters(numberText(value.toDouble()));
            break;
        case QMetaType::QString:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("String"));
            writer.writeCDATA(value.toString());
            break;
        case QMetaType::QStringList:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("StringList"));
            for (const QString &item : value.toStringList()) {
                // Every entry gets its own element, so an empty string in the list survives as an
                // empty item instead of vanishing.
                writer.writeStartElement(QStringLiteral("string"));
                writer.writeCDATA(item);
                writer.writeEndElement();
            }
            break;
        // A value of a type not handled here gets a "Member" with neither a Type attribute nor
        // content. The reader then takes it as empty text of no known type and stores nothing.
        default:
            if (type == intListTypeId()) {
                writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("IntList"));
                for (qint64 item : value.value<IntList>())
                    writer.writeTextElement(QStringLiteral("qlonglong"), QString::number(item));
            } else if (type == doubleListTypeId()) {
                writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("DoubleList"));
                for (double item : value.value<DoubleList>())
                    writer.writeTextElement(QStringLiteral("double"), numberText(item));
            } else if (type == boolListTypeId()) {
                writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("BoolList"));
                for (bool item : value.value<BoolList>())
                    writer.writeTextElement(QStringLiteral("bool"),
                                            item ? QStringLiteral("true") : QStringLiteral("false"));
            } else if (type == hIntentListTypeId()) {
                writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("HIntentList"));
                // Null entries are skipped, so the list read back can be shorter than the one
                // written.
                for (const HSharedPtr &child : value.value<HIntentList>())
                    if (child)
                        writeTypedXmlElement(*child, writer);
            } else if (type == hSharedPtrTypeId()) {
                writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("CHIntent"));
                HSharedPtr child = value.value<HSharedPtr>();
                // For a null child the "Member" element stays empty; the reader meets its end tag
                // at once and leaves the member unset.
                if (child)
                    writeTypedXmlElement(*child, writer);
            }
            break;
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

// ---------------------------------------------------------------------------
// reading

HSharedPtr CHIntent::fromXmlFile(const QString &path)
{
    if (path.isEmpty())
        return HSharedPtr();
    QByteArray bytes;
    if (!CGlobal::readRegularFile(path, bytes, kMaxXmlFileBytes)) {
        // errno has to be looked at straight after the failed read, before another call can change
        // it. Only the size limit is logged here; other failures just give a null result.
        if (errno == EFBIG)
            VEK_LOG(LOG_ERROR, QStringLiteral("XML file %1 refused: it is larger than %2 bytes")
                                   .arg(path)
                                   .arg(kMaxXmlFileBytes));
        return HSharedPtr();
    }
    // The reader gets the raw bytes and not a decoded string, so it can pick the encoding from the
    // byte order mark or the XML declaration.
    QXmlStreamReader reader(bytes);
    return readXmlDocument(reader, true);
}

HSharedPtr CHIntent::fromXml(const QString &text)
{
    if (text.isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(text);
    return readXmlDocument(reader, true);
}

HSharedPtr CHIntent::fromTypedXml(const QString &text)
{
    // Text of white space alone is turned away before a reader is set up; a document without a
    // root would give null in any case.
    if (text.trimmed().isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(text);
    return readXmlDocument(reader, false);
}

// Builds records through createInstance, so element names select the classes and the members an
// instance starts with decide how texts are converted.
HSharedPtr CHIntent::fromRegisteredXml(const QString &text)
{
    if (text.isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(text);
    bool error = false;
    // The root has no parent and so no set of already given names; its children are tracked in a
    // set that the call itself holds.
    HSharedPtr record = readRegisteredXmlElement(reader, QString(), nullptr, &error);
    // Reading on to the end makes anything malformed after the root fail the whole document, and
    // the record built so far is then released by its shared pointer.
    while (!error && !reader.atEnd())
        reader.readNext();
    if (error || reader.hasError())
        return HSharedPtr();
    return record;
}

// The element readers stop at the root's end tag. Without the loop here, a document with a second
// root or a broken tail would still yield a record; with it, the result is either a record from a
// fully well-formed document or null.
HSharedPtr CHIntent::readXmlDocument(QXmlStreamReader &reader, bool plain)
{
    bool error = false;
    HSharedPtr record = plain ? readXmlElement(reader, QString(), nullptr, &error)
                              : readTypedXmlElement(reader, QString(), &error);
    // The rest of the document must be well-formed too.
    while (!error && !reader.atEnd())
        reader.readNext();
    if (error || reader.hasError())
        return HSharedPtr();
    return record;
}

namespace {

// Puts a finished element (a leaf text, or a record) into its parent under
// the element's name; a name met again turns the member into a list.
void attachPlain(CHIntent &parent, const QString &name, const QString &text, CHIntent *record,
                 void (CHIntent::*put)(const QString &, const QVariant &),
                 bool (CHIntent::*adopt)(const QString &, CHIntent *),
                 bool (CHIntent::*adoptItem)(const QString &, CHIntent *))
{
    // Takes over the record: on each path it is either handed to the parent or deleted, so the
    // caller must not touch it afterwards. For three elements "a" with texts 1, 2 and 3, the first
    // call stores the string "1", the second replaces it with the list "1", "2", and the third
    // appends "3".
    const int held = parent.memberType(name);
    if (held == 0) {
        if (record)
            (parent.*adopt)(name, record);
        else
            parent.setString(name, text);
        return;
    }
    // The second text under a name: the member changes from string to string list, with the
    // earlier text kept in front. A string list cannot hold a record, so one that arrives here is
    // freed.
    if (held == QMetaType::QString) {
        const QString earlier = parent.memberValue(name).toString();
        (parent.*put)(name, QVariant(QStringList{earlier, text}));
        delete record;
        return;
    }
    if (held == QMetaType::QStringList) {
        appendElement<QStringList>(parent, name, text, put);
        delete record;
        return;
    }
    if (held == CHIntent::hSharedPtrTypeId()) {
        // The local pointer keeps the first child alive while its member is overwritten with the
        // list that then holds it.
        HSharedPtr earlier = parent.memberValue(name).value<HSharedPtr>();
        (parent.*put)(name, QVariant::fromValue(HIntentList{earlier}));
        if (record)
            (parent.*adoptItem)(name, record);
        return;
    }
    if (held == CHIntent::hIntentListTypeId()) {
        if (record)
            (parent.*adoptItem)(name, record);
        return;
    }
    // Reached when the parent holds another type, such as a number that came with a registered
    // class. The held value stays as it is and the record, if there is one, is freed.
    delete record;
}

} // namespace

// Only the root call, the one without a parent, returns a record. A nested call puts its result
// into the parent and returns null, so callers must judge failure by the error flag and not by the
// result.
HSharedPtr CHIntent::readXmlElement(QXmlStreamReader &reader, const QString &elementName, CHIntent *parent,
                                    bool *error)
{
    const XmlDepthGuard level;
    if (level.tooDeep(error))
        return HSharedPtr();
    QString name = elementName;
    if (name.isEmpty()) {
        if (!advanceToRoot(reader)) {
            *error = true;
            return HSharedPtr();
        }
        name = reader.name().toString();
    }
    // Taken before the loop, because the next readNext moves on and the attributes of this start
    // tag are gone.
    const QXmlStreamAttributes attributes = reader.attributes();
    QString text;
    // Created only when a child element or an attribute turns up. An element with neither stays
    // without a record and ends up as a plain string in its parent. The pointer is raw, so each
    // way out has to free it or pass it on.
    CHIntent *record = nullptr;
    bool finished = false;

    while (!finished) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (!record)
                record = new CHIntent(name);
            // The nested call consumes everything up to and including the child's end tag, so an
            // end tag seen in this loop belongs to this element.
            readXmlElement(reader, reader.name().toString(), record, error);
            if (*error)
                break;
        } else if (token == QXmlStreamReader::Characters) {
            // Text is collected piece by piece, since comments and child elements split it into
            // several tokens.
            text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            finished = true;
        } else if (token == QXmlStreamReader::Invalid || reader.hasError() || token == QXmlStreamReader::EndDocument) {
            *error = true;
            break;
        }
    }
    // Covers errors from this level and from nested ones: the partly filled record is dropped, and
    // as every level above does the same, no partial result gets out.
    if (*error) {
        delete record;
        return HSharedPtr();
    }

    // With attributes present even a leaf needs a record, and its text moves to the "__value"
    // member. An element that has children but no attributes does not keep its own text.
    if (!attributes.isEmpty()) {
        if (!record)
            record = new CHIntent(name);
        for (const QXmlStreamAttribute &attribute : attributes)
            record->setString(attribute.name().toString() + kAttrSuffix, attribute.value().toString());
        if (!text.isEmpty())
            record->setString(name + kValueSuffix, text);
    }
    if (parent) {
        attachPlain(*parent, name, text, record, &CHIntent::putMember, &CHIntent::adoptHIntent,
                    &CHIntent::adoptHIntentListItem);
        return HSharedPtr();
    }
    // A root that is a mere leaf has no parent to hold its text, so it is wrapped: a root "a" with
    // text 5 gives a record "anonymous" whose member "a" is the string "5".
    if (!record) {
        record = new CHIntent(QStringLiteral("anonymous"));
        record->setString(name, text);
    }
    return HSharedPtr(record);
}

// Unlike the plain reader this one returns each record, and the caller stores it. Null with the
// error flag clear is a valid outcome, for example for a child marked as NULL; only the flag means
// failure.
HSharedPtr CHIntent::readTypedXmlElement(QXmlStreamReader &reader, const QString &elementName, bool *error)
{
    const XmlDepthGuard level;
    if (level.tooDeep(error))
        return HSharedPtr();
    QString name = elementName;
    if (name.isEmpty()) {
        if (!advanceToRoot(reader)) {
            *error = true;
            return HSharedPtr();
        }
        name = reader.name().toString();
    }
    const QXmlStreamAttributes attributes = reader.attributes();
    const bool hasType = attributes.hasAttribute(QStringLiteral("CType"));
    const QString className = hasType ? attributes.value(QStringLiteral("CType")).toString() : QStringLiteral("NULL");
    // An explicit NULL type stands for no record. The element is still consumed to its end tag, so
    // the caller can carry on with what follows.
    if (hasType && className == QLatin1String("NULL")) {
        reader.skipCurrentElement();
        if (reader.hasError())
            *error = true;
        return HSharedPtr();
    }
    // Under any other element name the record stays null, yet the content is read to the end, so
    // malformed input is still detected while nothing is stored.
    HSharedPtr record;
    if (name == QLatin1String("CHIntent"))
        record = HSharedPtr(createInstance(className, true));

    // Counts the open wrapper elements. With a wrapper around one "Member", the wrapper raises it
    // to 1, the "Member" is consumed whole with its end tag, the wrapper's end tag lowers it to 0,
    // and the next end tag closes the record.
    int depth = 0;
    while (true) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Invalid || reader.hasError() || token == QXmlStreamReader::EndDocument) {
            *error = true;
            return HSharedPtr();
        }
        if (token == QXmlStreamReader::EndElement) {
            if (depth == 0)
                break;
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (reader.name() != QLatin1String("Member")) {
            ++depth; // unknown wrapper: its members still count
            continue;
        }
        // Name and type must be copied here, because reading the content moves the reader off this
        // start tag.
        const QString memberName = reader.attributes().value(QStringLiteral("Name")).toString();
        const QString type = reader.attributes().value(QStringLiteral("Type")).toString();
        if (type == QLatin1String("StringList")) {
            readTypedXmlList(reader, QMetaType::QStringList, QStringLiteral("Member"), memberName, record.data(), error);
        } else if (type == QLatin1String("IntList")) {
            readTypedXmlList(reader, intListTypeId(), QStringLiteral("Member"), memberName, record.data(), error);
        } else if (type == QLatin1String("DoubleList")) {
            readTypedXmlList(reader, doubleListTypeId(), QStringLiteral("Member"), memberName, record.data(), error);
        } else if (type == QLatin1String("BoolList")) {
            readTypedXmlList(reader, boolListTypeId(), QStringLiteral("Member"), memberName, record.data(), error);
        } else if (type == QLatin1String("HIntentList")) {
            readTypedXmlList(reader, hIntentListTypeId(), QStringLiteral("Member"), memberName, record.data(), error);
        } else if (type == QLatin1String("CHIntent")) {
            // The first start tag inside is the child; the rest up to the
            // end of "Member" is passed over.
            int inner = 0;
            bool childRead = false;
            while (true) {
                const QXmlStreamReader::TokenType t = reader.readNext();
                if (t == QXmlStreamReader::Invalid || reader.hasError() || t == QXmlStreamReader::EndDocument) {
                    *error = true;
                    return HSharedPtr();
                }
                if (t == QXmlStreamReader::StartElement) {
                    if (!childRead) {
                        childRead = true;
                        HSharedPtr child = readTypedXmlElement(reader, reader.name().toString(), error);
                        if (*error)
                            return HSharedPtr();
                        // A child that was read as null leaves the member untouched.
                        if (child && record)
                            record->setHIntent(memberName, child, false);
                    } else {
                        // Later elements beside the child are counted so that their end tags are
                        // not taken for the end of "Member". An element x holding a y raises the
                        // count to 2 and brings it back to 0, and only the end tag after that
                        // leaves the loop.
                        ++inner;
                    }
                } else if (t == QXmlStreamReader::EndElement) {
                    if (inner == 0)
                        break;
                    --inner;
                }
            }
        } else {
            // A scalar may hold text only; a child element inside it is an error and fails the
            // whole document.
            const QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            if (reader.hasError()) {
                *error = true;
                return HSharedPtr();
            }
            if (!record)
                continue;
            bool valid = false;
            if (type == QLatin1String("LongLong")) {
                // A text that is no number sets nothing, so the member keeps whatever
                // createInstance gave the record.
                const qint64 v = text.trimmed().toLongLong(&valid);
                if (valid)
                    record->setLongLong(memberName, v);
            } else if (type == QLatin1String("Double")) {
                const double v = text.trimmed().toDouble(&valid);
                if (valid)
                    record->setDouble(memberName, v);
            } else if (type == QLatin1String("Bool")) {
                record->setBool(memberName, isTrueText(text));
            } else if (type == QLatin1String("String")) {
                record->setString(memberName, text);
            }
        }
        // The list reader returns nothing and reports only through the flag, so its failures are
        // picked up here.
        if (*error)
            return HSharedPtr();
    }
    return record;
}

// Reads the items of one list up to and including the end tag of its "Member". One local list per
// type is kept, and only the one matching the requested type is filled and stored.
void CHIntent::readTypedXmlList(QXmlStreamReader &reader, int listType, const QString &elementName,
                                const QString &memberName, CHIntent *record, bool *error)
{
    Q_UNUSED(elementName);
    QStringList strings;
    IntList ints;
    DoubleList doubles;
    BoolList bools;
    HIntentList children;
    while (true) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Invalid || reader.hasError() || token == QXmlStreamReader::EndDocument) {
            *error = true;
            return;
        }
        // Items and skipped elements consume their own end tags, so the first end tag met here
        // must be that of the "Member".
        if (token == QXmlStreamReader::EndElement)
            break; // end of the "Member" element
        if (token != QXmlStreamReader::StartElement)
            continue;
        // Lower case makes the item names match in any spelling, so "CHIntent" and "chintent" both
        // count as child records.
        const QString item = reader.name().toString().toLower();
        bool valid = false;
        if (item == QLatin1String("chintent") && listType == hIntentListTypeId()) {
            HSharedPtr child = readTypedXmlElement(reader, reader.name().toString(), error);
            if (*error)
                return;
            if (child)
                children.append(child);
            continue;
        }
        const bool fits = (item == QLatin1String("string") && listType == QMetaType::QStringList)
                          || (item == QLatin1String("qlonglong") && listType == intListTypeId())
                          || (item == QLatin1String("double") && listType == doubleListTypeId())
                          || (item == QLatin1String("bool") && listType == boolListTypeId());
        // An item whose name does not fit the list's type is passed over with all its content and
        // does not fail the document.
        if (!fits) {
            reader.skipCurrentElement();
            if (reader.hasError()) {
                *error = true;
                return;
            }
            continue;
        }
        const QString text = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (reader.hasError()) {
            *error = true;
            return;
        }
        if (listType == QMetaType::QStringList) {
            strings.append(text);
        } else if (listType == intListTypeId()) {
            // Items that do not parse are dropped without a placeholder: 1, x, 3 gives the list 1,
            // 3.
            const qint64 v = text.trimmed().toLongLong(&valid);
            if (valid)
                ints.append(v);
        } else if (listType == doubleListTypeId()) {
            const double v = text.trimmed().toDouble(&valid);
            if (valid)
                doubles.append(v);
        } else {
            bools.append(isTrueText(text));
        }
    }
    // Checked only after the loop, since the reader has to get past the list even when there is no
    // record to fill.
    if (!record)
        return;
    // The list is stored even when it is empty, so an empty list in the document differs from a
    // missing member.
    if (listType == QMetaType::QStringList)
        record->setStringList(memberName, strings);
    else if (listType == intListTypeId())
        record->setIntList(memberName, ints);
    else if (listType == doubleListTypeId())
        record->setDoubleList(memberName, doubles);
    else if (listType == boolListTypeId())
        record->setBoolList(memberName, bools);
    else if (listType == hIntentListTypeId())
        record->setHIntentList(memberName, children, false);
}

// Follows the same pattern as readXmlElement, but element names choose the class, and a text takes
// the type of the member the parent already has. Attributes are not read. The set belongs to the
// parent's call and tells the names the document has given from those that hold only defaults.
HSharedPtr CHIntent::readRegisteredXmlElement(QXmlStreamReader &reader, const QString &elementName,
                                              CHIntent *parent, bool *error, QSet<QString> *given)
{
    const XmlDepthGuard level;
    if (level.tooDeep(error))
        return HSharedPtr();
    QString name = elementName;
    if (name.isEmpty()) {
        if (!advanceToRoot(reader)) {
            *error = true;
            return HSharedPtr();
        }
        name = reader.name().toString();
    }
    QString text;
    CHIntent *record = nullptr;
    QSet<QString> named; // members of `record` the document has given so far
    bool finished = false;
    while (!finished) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (!record)
                record = createInstance(name, true);
            // Passing this level's set lets the children share one view of which defaults of this
            // record have been replaced.
            readRegisteredXmlElement(reader, reader.name().toString(), record, error, &named);
            if (*error)
                break;
        } else if (token == QXmlStreamReader::Characters) {
            text = reader.text().toString();
        } else if (token == QXmlStreamReader::EndElement) {
            finished = true;
        } else if (token == QXmlStreamReader::Invalid || reader.hasError() || token == QXmlStreamReader::EndDocument) {
            *error = true;
            break;
        }
    }
    if (*error) {
        delete record;
        return HSharedPtr();
    }
    if (!parent) {
        if (!record) {
            record = new CHIntent(QStringLiteral("anonymous"));
            record->setString(name, text);
        }
        return HSharedPtr(record);
    }

    // The first element of a name replaces what the parent's defaults hold
    // under it: a default child or text would otherwise be kept beside the
    // document's, and a written record would gain one entry on every read.
    // Lists keep their type with the defaults' entries dropped; scalars are
    // converted by the default's type below.
    int held = parent->memberType(name);
    // Clearing happens only at the first element of a name. With a default list of "a" and two
    // elements holding "b" and "c", the first empties the list and adds "b", the second finds its
    // name in the set and adds "c", giving "b", "c".
    if (held != 0 && given && !given->contains(name)) {
        if (held == QMetaType::QString || held == hSharedPtrTypeId()) {
            // The local type must go back to 0 along with the removal, because the steps below
            // still choose by it; attachPlain then sees a free name and stores the new value
            // alone.
            parent->removeMember(name);
            held = 0;
        } else if (held == QMetaType::QStringList) {
            // An empty list is stored instead of removing the member, so its type survives and a
            // single element still yields a list of one and not a plain string.
            parent->putMember(name, QVariant(QStringList()));
        } else if (held == hIntentListTypeId()) {
            parent->setHIntentList(name, HIntentList(), false);
        } else if (held == intListTypeId()) {
            parent->putMember(name, QVariant::fromValue(IntList()));
        } else if (held == doubleListTypeId()) {
            parent->putMember(name, QVariant::fromValue(DoubleList()));
        } else if (held == boolListTypeId()) {
            parent->putMember(name, QVariant::fromValue(BoolList()));
        }
    }
    // Must come after the test above; recorded earlier, the name would look already given and the
    // defaults would stay.
    if (given)
        given->insert(name);

    // Text for a member the parent already holds is converted by its type.
    if (!record && held != 0) {
        bool valid = false;
        if (held == QMetaType::Bool) {
            parent->setBool(name, isTrueText(text));
            return HSharedPtr();
        }
        if (held == QMetaType::LongLong || held == QMetaType::Double) {
            const QString t = text.trimmed();
            // The integer form is tried first. "2.5" fails it and is stored as a double, while
            // "abc" fails both and leaves the held number alone.
            const qint64 asInt = t.toLongLong(&valid);
            if (valid) {
                parent->setLongLong(name, asInt);
            } else {
                const double asDouble = t.toDouble(&valid);
                if (valid)
                    parent->setDouble(name, asDouble);
            }
            return HSharedPtr();
        }
        // A text that does not parse adds no entry, but the default entries are already gone by
        // then.
        if (held == intListTypeId()) {
            const qint64 v = text.trimmed().toLongLong(&valid);
            if (valid)
                appendElement<IntList>(*parent, name, v, &CHIntent::putMember);
            return HSharedPtr();
        }
        if (held == doubleListTypeId()) {
            const double v = text.trimmed().toDouble(&valid);
            if (valid)
                appendElement<DoubleList>(*parent, name, v, &CHIntent::putMember);
            return HSharedPtr();
        }
        if (held == boolListTypeId()) {
            appendElement<BoolList>(*parent, name, isTrueText(text), &CHIntent::putMember);
            return HSharedPtr();
        }
    }
    // Left for this call are child records, new names, strings, string lists and record lists. It
    // takes ownership of the record, so nothing has to be freed here.
    attachPlain(*parent, name, text, record, &CHIntent::putMember, &CHIntent::adoptHIntent,
                &CHIntent::adoptHIntentListItem);
    return HSharedPtr();
}
