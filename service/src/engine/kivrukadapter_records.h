#pragma once
// Reading the engine's XML reports (as the record store's XML reader gives
// them) and writing the SystemInventory document: the reading rules the
// report readers share. Internal to the adapter's definitions.
#include <QString>
#include <QStringList>

#include "hintent/chintent.h"

namespace enginerecords {

// A text element: its text; a missing one (or one that is a record or a
// repeated element) reads as empty text.
inline QString readText(const CHIntent &record, const QString &name)
{
    bool ok = false;
    const QString text = record.getString(name, &ok);
    return ok ? text : QString();
}

// True unless the text is empty, "0" or "false" (any case); false when the
// element is missing.
inline bool readBool(const CHIntent &record, const QString &name)
{
    if (!record.hasMember(name))
        return false;
    const QString text = readText(record, name).trimmed();
    return !(text.isEmpty() || text == QLatin1String("0") || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

// Decimal text; 0 when it is no number, the store's missing-integer value
// when the element is missing (`present` says which).
inline int readInt(const CHIntent &record, const QString &name, bool *present = nullptr)
{
    const bool there = record.hasMember(name);
    if (present)
        *present = there;
    if (!there)
        return HINTENT_FAIL_INT;
    bool number = false;
    const int value = readText(record, name).trimmed().toInt(&number);
    return number ? value : 0;
}

// The records under `name`: a single element as a list of one, a repeated one
// as the list; text gives none.
inline HIntentList readRecords(const CHIntent &record, const QString &name)
{
    bool ok = false;
    const HSharedPtr single = record.getHIntent(name, &ok);
    if (single)
        return HIntentList{single};
    HIntentList list = record.getHIntentList(name, &ok);
    list.removeAll(HSharedPtr());
    return list;
}

// The single record at the end of `path`; null when a step is missing or
// holds text or a list.
inline HSharedPtr readSection(const CHIntent &record, const QStringList &path)
{
    return record.getHIntentByPath(path);
}

// Writers that replace a member whatever it held before (a document read
// back from the store may hold another type under the same name).
inline void putText(CHIntent &record, const QString &name, const QString &value)
{
    if (!record.setString(name, value)) {
        record.removeMember(name);
        record.setString(name, value);
    }
}

inline void putBool(CHIntent &record, const QString &name, bool value)
{
    if (!record.setBool(name, value)) {
        record.removeMember(name);
        record.setBool(name, value);
    }
}

inline void putInt(CHIntent &record, const QString &name, int value)
{
    if (record.memberType(name) != QMetaType::LongLong)
        record.removeMember(name);
    record.setInt(name, value);
}

inline void putStringList(CHIntent &record, const QString &name, const QStringList &value)
{
    if (!record.setStringList(name, value)) {
        record.removeMember(name);
        record.setStringList(name, value);
    }
}

// Stores copies of `list`, each with `record` as its parent; true when stored.
inline bool putRecords(CHIntent &record, const QString &name, const HIntentList &list)
{
    if (record.setHIntentList(name, list))
        return true;
    record.removeMember(name);
    return record.setHIntentList(name, list);
}

// The integer member of a document; 0 when it holds none.
inline int documentInt(const CHIntent &record, const QString &name)
{
    bool ok = false;
    const int value = record.getInt(name, &ok);
    return ok ? value : 0;
}

} // namespace enginerecords
