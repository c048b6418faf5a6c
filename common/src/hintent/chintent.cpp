/*
 * Records here are tables from member name to QVariant, filled at run time. The typed setters keep
 * the type a member was created with, while the convert methods and putMember() can change it.
 * Child records are held through shared pointers and carry a plain m_parent pointer back, so code
 * that stores or drops a child has to look after that pointer as well. Copying a record copies the
 * whole tree below it through clone(), copyFrom() and storedClone(). The process also shares one
 * set of storage hooks, behind insert(), save() and remove(), and one table of prototypes from
 * which createInstance() builds records by class name.
 */
#include "chintent.h"

#include <QDateTime>
#include <QLocale>
#include <QTextCodec>

#include <cmath>
#include <limits>

namespace {

// Type ids of the registered record types, fetched once.
struct MetaTypeIds
{
    // Zero stands for not registered yet. metaTypeIds() tests this one field on behalf of the
    // whole set, so it has to be filled together with the others.
    int hSharedPtr = 0;
    int hIntentList = 0;
    int intList = 0;
    int doubleList = 0;
    int boolList = 0;
};

MetaTypeIds &metaTypeIds()
{
    static MetaTypeIds ids;
    if (ids.hSharedPtr == 0) {
        ids.hSharedPtr = qRegisterMetaType<HSharedPtr>("HSharedPtr");
        ids.hIntentList = qRegisterMetaType<HIntentList>("HIntentList");
        ids.intList = qRegisterMetaType<IntList>("IntList");
        ids.doubleList = qRegisterMetaType<DoubleList>("DoubleList");
        ids.boolList = qRegisterMetaType<BoolList>("BoolList");
        // So that QVariants holding these compare by content.
        QMetaType::registerEqualsComparator<IntList>();
        QMetaType::registerEqualsComparator<DoubleList>();
        QMetaType::registerEqualsComparator<BoolList>();
        QMetaType::registerEqualsComparator<HIntentList>();
    }
    return ids;
}

// Record classes register from static initialisation, possibly before this
// file's own initialiser; the registry is created on first use.
QHash<QString, HSharedPtr> *&registry()
{
    // Handed out as a reference to the pointer so that registerClass() can store the table it
    // creates. The lookups read a null pointer as nothing registered yet.
    static QHash<QString, HSharedPtr> *table = nullptr;
    return table;
}

// One set of hooks for the whole process, built on first use so that setStorage() also works from
// static initialisation. Until hooks are installed, insert() and save() answer 0 and remove()
// answers false.
CHIntentStorage &storageHooks()
{
    static CHIntentStorage hooks;
    return hooks;
}

// Registers the types while static objects are being built, so they are known even before the
// first record exists. Initialisers that happen to run earlier get the same ids, because
// metaTypeIds() registers on demand.
const struct MetaTypeInit
{
    MetaTypeInit() { metaTypeIds(); }
} s_metaTypeInit;

// Brings any double into the range of qint64, since casting a value outside it is undefined in
// C++. NaN becomes 0, 1e19 becomes the largest qint64, and -2.9 becomes -2.
qint64 doubleToLongLong(double value)
{
    if (std::isnan(value))
        return 0;
    // A double cannot hold this number and rounds it up to 2^63, the first value that no longer
    // fits. The comparison must therefore include equality; the next lower double, 2^63 - 1024,
    // still goes through the cast.
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(value); // truncates toward zero
}

} // namespace

// ---------------------------------------------------------------------------
// construction and virtual operations

CHIntent::CHIntent() : m_className(QStringLiteral("CHIntent"))
{
    // A record may be built during static initialisation, ahead of s_metaTypeInit, and the type
    // tests on its members need the ids.
    metaTypeIds();
}

CHIntent::CHIntent(const QString &className) : m_className(className)
{
    metaTypeIds();
}

CHIntent::CHIntent(const CHIntent &other)
{
    copyFrom(other);
}

// Replaces the content with a deep copy of the other record, including its class name, unique keys
// and parent pointer. The old children are detached by clear(), and the new ones are taken over
// from a local copy rather than cloned a second time.
CHIntent &CHIntent::assign(const CHIntent &other)
{
    if (&other == this)
        return *this;
    // Copy first: `other` may live inside this record's own children.
    CHIntent copy(other);
    clear();
    m_parent = copy.m_parent;
    m_className = copy.m_className;
    m_activeRecord = copy.m_activeRecord;
    m_uniqueKeys = copy.m_uniqueKeys;
    // Swapping leaves the local copy with an empty table, so its destructor finds no children to
    // detach.
    m_members.swap(copy.m_members);
    const MetaTypeIds &ids = metaTypeIds();
    // The children were cloned into the local copy and still name it as their parent. Without this
    // loop they would point at an object that is gone once the method returns.
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        const int type = it.value().userType();
        if (type == ids.hSharedPtr) {
            HSharedPtr child = it.value().value<HSharedPtr>();
            if (child)
                child->m_parent = this;
        } else if (type == ids.hIntentList) {
            for (const HSharedPtr &child : it.value().value<HIntentList>())
                if (child)
                    child->m_parent = this;
        }
    }
    return *this;
}

CHIntent::~CHIntent()
{
    clear();
}

CHIntent *CHIntent::clone() const
{
    return new CHIntent(*this);
}

// Gives a new record without this one's members, where clone() gives a full copy. createInstance()
// calls it on the registered prototype.
CHIntent *CHIntent::create() const
{
    return new CHIntent();
}

int CHIntent::insert(int parentId, const QString &parentClass)
{
    const CHIntentStorage &hooks = storageHooks();
    return hooks.insert ? hooks.insert(*this, parentId, parentClass) : 0;
}

int CHIntent::save(bool write)
{
    const CHIntentStorage &hooks = storageHooks();
    return hooks.save ? hooks.save(*this, write) : 0;
}

bool CHIntent::remove()
{
    const CHIntentStorage &hooks = storageHooks();
    return hooks.remove ? hooks.remove(*this) : false;
}

void CHIntent::setStorage(const CHIntentStorage &storage)
{
    storageHooks() = storage;
}

const CHIntentStorage &CHIntent::storage()
{
    return storageHooks();
}

CHIntentInheritor::~CHIntentInheritor() = default;

// Expects an empty record, as the copy constructor supplies. Children are cloned, and their own
// children with them, because clone() comes back here through the copy constructor. The ids are
// kept. A null single child stays as a null member, but null entries in a list are dropped, so a
// list of first, null, second is copied with two entries and second moves to index 1. The copy
// keeps the source's parent pointer until someone such as storedClone() sets another.
void CHIntent::copyFrom(const CHIntent &other)
{
    m_parent = other.m_parent;
    m_className = other.m_className;
    m_activeRecord = other.m_activeRecord;
    m_uniqueKeys = other.m_uniqueKeys;
    m_members.reserve(other.m_members.size());
    const MetaTypeIds &ids = metaTypeIds();
    for (auto it = other.m_members.constBegin(); it != other.m_members.constEnd(); ++it) {
        const int type = it.value().userType();
        if (type == ids.hSharedPtr) {
            HSharedPtr child = it.value().value<HSharedPtr>();
            m_members.insert(it.key(), QVariant::fromValue(child ? storedClone(child.data(), false) : HSharedPtr()));
        } else if (type == ids.hIntentList) {
            HIntentList copies;
            for (const HSharedPtr &child : it.value().value<HIntentList>())
                if (child)
                    copies.append(storedClone(child.data(), false));
            m_members.insert(it.key(), QVariant::fromValue(copies));
        } else {
            m_members.insert(it.key(), it.value());
        }
    }
}

// Drops the members, the class name and the parent pointer. m_activeRecord and m_uniqueKeys keep
// their values here; assign() overwrites both right afterwards.
void CHIntent::clear()
{
    // Children handed out through the getters may outlive this record; they
    // must not point back at it afterwards.
    const MetaTypeIds &ids = metaTypeIds();
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        const int type = it.value().userType();
        if (type == ids.hSharedPtr) {
            HSharedPtr child = it.value().value<HSharedPtr>();
            // A child that already names another record as its parent is left alone, since that
            // link belongs to the other record.
            if (child && child->m_parent == this)
                child->m_parent = nullptr;
        } else if (type == ids.hIntentList) {
            for (const HSharedPtr &child : it.value().value<HIntentList>())
                if (child && child->m_parent == this)
                    child->m_parent = nullptr;
        }
    }
    m_members.clear();
    m_className = QString(QLatin1String(""));
    m_parent = nullptr;
}

// ---------------------------------------------------------------------------
// standard members

const QStringList &CHIntent::standardMemberNames()
{
    static const QStringList names = {QStringLiteral("h_id"), QStringLiteral("attachable_id"),
                                      QStringLiteral("attachable_type"), QStringLiteral("created_at"),
                                      QStringLiteral("update_at")};
    return names;
}

namespace {

// Whether text, known to have the literal's length, holds the literal.
template <int N>
bool holds(const QString &text, const char (&literal)[N])
{
    // N counts the literal's closing zero, so N - 1 characters are compared: for h_id N is 5 and
    // four are read. There is no bounds check here; the caller has matched the length beforehand.
    const QChar *at = text.constData();
    for (int i = 0; i < N - 1; ++i) {
        if (at[i].unicode() != uchar(literal[i]))
            return false;
    }
    return true;
}

} // namespace

bool CHIntent::isStandardMember(const QString &name)
{
    // Asked of every member a record writes out: the standard names differ
    // in length, so the length picks the one name to compare.
    switch (name.size()) {
    // The lengths have to agree with standardMemberNames(). A new standard name needs a case here
    // as well, and one that shares a length with another has to be compared within the same case.
    case 4: return holds(name, "h_id");
    case 9: return holds(name, "update_at");
    case 10: return holds(name, "created_at");
    case 13: return holds(name, "attachable_id");
    case 15: return holds(name, "attachable_type");
    default: return false;
    }
}

// Also serves as a reset: on a record that has these members, the ids go back to -1 and the texts
// are emptied. storedClone() relies on that when asked to reset ids. Because the ordinary setters
// are used, a member of the same name with an incompatible type is left as it is.
void CHIntent::addStandardMembers()
{
    setLongLong(QStringLiteral("h_id"), -1);
    setLongLong(QStringLiteral("attachable_id"), -1);
    setString(QStringLiteral("attachable_type"), QString(QLatin1String("")));
    setString(QStringLiteral("created_at"), QString(QLatin1String("")));
    setString(QStringLiteral("update_at"), QString(QLatin1String("")));
}

// The flag set here is what storedClone() looks at: with resetIds, a copy has its standard members
// reset only if the record was enabled this way.
void CHIntent::enableActiveRecord()
{
    addStandardMembers();
    m_activeRecord = true;
}

void CHIntent::removeStandardMembers()
{
    for (const QString &name : standardMemberNames())
        removeMember(name);
}

// The member has to exist before it can become a key, and it must be a whole number, a bool, a
// double or a text. Lists and child records are refused, and so is a name that is already a key.
bool CHIntent::addUniqueKey(const QString &name)
{
    if (!hasMember(name) || m_uniqueKeys.contains(name))
        return false;
    const int type = memberType(name);
    if (type != QMetaType::LongLong && type != QMetaType::Bool && type != QMetaType::Double
        && type != QMetaType::QString)
        return false;
    m_uniqueKeys.append(name);
    return true;
}

// ---------------------------------------------------------------------------
// member queries and types

bool CHIntent::hasMember(const QString &name) const
{
    return !name.isEmpty() && m_members.contains(name);
}

QVariant CHIntent::memberValue(const QString &name) const
{
    if (name.isEmpty() || m_members.isEmpty())
        return QVariant();
    return m_members.value(name);
}

// Answers 0 for a missing member, which is also the id of an invalid QVariant. typeTag() turns 0
// into a null string.
int CHIntent::memberType(const QString &name) const
{
    auto it = m_members.constFind(name);
    return it == m_members.constEnd() ? 0 : it.value().userType();
}

// The names come in the table's hash order, which is unspecified and may differ from one run to
// the next.
QStringList CHIntent::memberNames() const
{
    return m_members.keys();
}

bool CHIntent::removeMember(const QString &name)
{
    auto it = m_members.find(name);
    if (it == m_members.end())
        return false;
    // This copy keeps a child or list alive after the entry is erased, so the parent pointers
    // below can still be cleared on children that others hold too.
    QVariant value = it.value();
    m_members.erase(it);
    const MetaTypeIds &ids = metaTypeIds();
    if (value.userType() == ids.hSharedPtr) {
        HSharedPtr child = value.value<HSharedPtr>();
        if (child && child->m_parent == this)
            child->m_parent = nullptr;
    } else if (value.userType() == ids.hIntentList) {
        for (const HSharedPtr &child : value.value<HIntentList>())
            if (child && child->m_parent == this)
                child->m_parent = nullptr;
    }
    return true;
}

// Answers -1 both for a missing member and for one that is no list, which keeps them apart from an
// empty list with its 0.
int CHIntent::listSize(const QString &name) const
{
    auto it = m_members.constFind(name);
    if (it == m_members.constEnd())
        return -1;
    const int type = it.value().userType();
    const MetaTypeIds &ids = metaTypeIds();
    if (type == QMetaType::QStringList)
        return it.value().toStringList().size();
    if (type == ids.intList)
        return it.value().value<IntList>().size();
    if (type == ids.doubleList)
        return it.value().value<DoubleList>().size();
    if (type == ids.boolList)
        return it.value().value<BoolList>().size();
    if (type == ids.hIntentList)
        return it.value().value<HIntentList>().size();
    return -1;
}

int CHIntent::hSharedPtrTypeId() { return metaTypeIds().hSharedPtr; }
int CHIntent::hIntentListTypeId() { return metaTypeIds().hIntentList; }
int CHIntent::intListTypeId() { return metaTypeIds().intList; }
int CHIntent::doubleListTypeId() { return metaTypeIds().doubleList; }
int CHIntent::boolListTypeId() { return metaTypeIds().boolList; }

void CHIntent::registerMetaTypes()
{
    metaTypeIds();
}

QString CHIntent::typeTag(int typeId)
{
    const MetaTypeIds &ids = metaTypeIds();
    switch (typeId) {
    case QMetaType::LongLong: return QStringLiteral("LONGLONG");
    case QMetaType::Bool: return QStringLiteral("BOOL");
    case QMetaType::Double: return QStringLiteral("DOUBLE");
    case QMetaType::QString: return QStringLiteral("STRING");
    case QMetaType::QStringList: return QStringLiteral("STRINGLIST");
    default: break;
    }
    // The ids of the registered types are handed out at run time and cannot be case labels, so
    // they are compared one by one after the switch.
    if (typeId == 0)
        return QString();
    if (typeId == ids.hSharedPtr)
        return QStringLiteral("HINTENT");
    if (typeId == ids.intList)
        return QStringLiteral("INTLIST");
    if (typeId == ids.doubleList)
        return QStringLiteral("DOUBLELIST");
    if (typeId == ids.boolList)
        return QStringLiteral("BOOLLIST");
    if (typeId == ids.hIntentList)
        return QStringLiteral("HINTENTLIST");
    return QString();
}

QString CHIntent::memberTag(const QString &name) const
{
    return typeTag(memberType(name));
}

// ---------------------------------------------------------------------------
// setters

template <class T>
bool CHIntent::setTyped(const QString &name, const T &value, int typeId)
{
    // The first value stored under a name fixes its type. A later value of another type is refused
    // with false and the old value stays. typeId is compared only with an existing member; a new
    // one takes its type from T.
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end()) {
        m_members.insert(name, QVariant::fromValue(value));
        return true;
    }
    if (it.value().userType() != typeId)
        return false;
    it.value() = QVariant::fromValue(value);
    return true;
}

// A member that is a double stays a double and takes the number converted. Beyond 2^53 that can
// lose digits: 9007199254740993 is stored as 9007199254740992. setDouble() does the reverse, and
// the two cannot call each other endlessly because each redirects only for the other's type.
bool CHIntent::setLongLong(const QString &name, qint64 value)
{
    if (memberType(name) == QMetaType::Double)
        return setDouble(name, static_cast<double>(value));
    return setTyped<qint64>(name, value, QMetaType::LongLong);
}

bool CHIntent::setInt(const QString &name, int value)
{
    return setLongLong(name, static_cast<qint64>(value));
}

bool CHIntent::setBool(const QString &name, bool value)
{
    return setTyped<bool>(name, value, QMetaType::Bool);
}

// A whole-number member keeps its type and takes the value cut toward zero, so 3.7 is stored as 3
// and NaN as 0.
bool CHIntent::setDouble(const QString &name, double value)
{
    if (memberType(name) == QMetaType::LongLong)
        return setLongLong(name, doubleToLongLong(value));
    return setTyped<double>(name, value, QMetaType::Double);
}

bool CHIntent::setString(const QString &name, const QString &value)
{
    return setTyped<QString>(name, value, QMetaType::QString);
}

// A null pointer is accepted and stores a null QString, so the member still comes into being.
bool CHIntent::setString(const QString &name, const char *utf8)
{
    return setString(name, utf8 ? QString::fromUtf8(utf8) : QString());
}

bool CHIntent::setString(const QString &name, const std::string &utf8)
{
    // The length is passed along, so a zero byte inside the text does not end it early.
    return setString(name, QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size())));
}

bool CHIntent::setStringList(const QString &name, const QStringList &value)
{
    return setTyped<QStringList>(name, value, QMetaType::QStringList);
}

bool CHIntent::setIntList(const QString &name, const IntList &value)
{
    return setTyped<IntList>(name, value, metaTypeIds().intList);
}

bool CHIntent::setDoubleList(const QString &name, const DoubleList &value)
{
    return setTyped<DoubleList>(name, value, metaTypeIds().doubleList);
}

bool CHIntent::setBoolList(const QString &name, const BoolList &value)
{
    return setTyped<BoolList>(name, value, metaTypeIds().boolList);
}

// Stores the value as it comes, without the setters' type check, so an existing member may change
// its type. It does not touch the parent pointers of any child records involved.
void CHIntent::putMember(const QString &name, const QVariant &value)
{
    if (!name.isEmpty())
        m_members.insert(name, value);
}

// ---------------------------------------------------------------------------
// getters

namespace {

bool isRecordType(int type)
{
    const MetaTypeIds &ids = metaTypeIds();
    return type == ids.hSharedPtr || type == ids.hIntentList || type == ids.intList || type == ids.doubleList
           || type == ids.boolList;
}

// The scalar getters take a member of their own type or one that QVariant
// can convert; whether the conversion itself succeeds is not looked at.
const QVariant *scalarSource(const QHash<QString, QVariant> &members, const QString &name, int target)
{
    // The result points into the member table and is good only until the table changes, so the
    // getters read it at once. For a text member abc asked for as a whole number the pointer is
    // not null: getLongLong() then reports ok as true and returns 0.
    auto it = members.constFind(name);
    if (it == members.constEnd())
        return nullptr;
    const int type = it.value().userType();
    if (type == target)
        return &it.value();
    if (isRecordType(type))
        return nullptr;
    if (type == QMetaType::QStringList)
        return target == QMetaType::QString ? &it.value() : nullptr;
    return it.value().canConvert(target) ? &it.value() : nullptr;
}

// Lists are handed out only under their exact type, with no conversion. An empty result may be a
// missing member, another type or a list that really is empty; ok tells the last from the others.
template <class T>
T listGetter(const QHash<QString, QVariant> &members, const QString &name, int typeId, bool *ok)
{
    auto it = members.constFind(name);
    const bool found = it != members.constEnd() && it.value().userType() == typeId;
    if (ok)
        *ok = found;
    return found ? it.value().value<T>() : T();
}

} // namespace

qint64 CHIntent::getLongLong(const QString &name, bool *ok) const
{
    const QVariant *v = scalarSource(m_members, name, QMetaType::LongLong);
    if (ok)
        *ok = v != nullptr;
    return v ? v->toLongLong() : HINTENT_FAIL_LONGLONG;
}

// Keeps the low 32 bits of the 64-bit value instead of limiting it to the range of int: 4294967297
// comes back as 1 and 4294967295 as -1. ok stays true in both cases, so callers that may meet
// large values need getLongLong().
int CHIntent::getInt(const QString &name, bool *ok) const
{
    const QVariant *v = scalarSource(m_members, name, QMetaType::LongLong);
    if (ok)
        *ok = v != nullptr;
    return v ? static_cast<int>(static_cast<quint32>(static_cast<quint64>(v->toLongLong()))) : HINTENT_FAIL_INT;
}

bool CHIntent::getBool(const QString &name, bool *ok) const
{
    const QVariant *v = scalarSource(m_members, name, QMetaType::Bool);
    if (ok)
        *ok = v != nullptr;
    return v ? v->toBool() : false;
}

double CHIntent::getDouble(const QString &name, bool *ok) const
{
    const QVariant *v = scalarSource(m_members, name, QMetaType::Double);
    if (ok)
        *ok = v != nullptr;
    return v ? v->toDouble() : HINTENT_FAIL_DOUBLE;
}

QString CHIntent::getString(const QString &name, bool *ok) const
{
    const QVariant *v = scalarSource(m_members, name, QMetaType::QString);
    if (ok)
        *ok = v != nullptr;
    if (!v)
        return QString();
    if (v->userType() == QMetaType::Bool)
        return v->toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // A list reads as text only when it has exactly one entry. With none or several the result is
    // empty, although ok was already set to true.
    if (v->userType() == QMetaType::QStringList) {
        const QStringList list = v->toStringList();
        return list.size() == 1 ? list.first() : QString(QLatin1String(""));
    }
    return v->toString();
}

QStringList CHIntent::getStringList(const QString &name, bool *ok) const
{
    return listGetter<QStringList>(m_members, name, QMetaType::QStringList, ok);
}

IntList CHIntent::getIntList(const QString &name, bool *ok) const
{
    return listGetter<IntList>(m_members, name, metaTypeIds().intList, ok);
}

DoubleList CHIntent::getDoubleList(const QString &name, bool *ok) const
{
    return listGetter<DoubleList>(m_members, name, metaTypeIds().doubleList, ok);
}

BoolList CHIntent::getBoolList(const QString &name, bool *ok) const
{
    return listGetter<BoolList>(m_members, name, metaTypeIds().boolList, ok);
}

// ---------------------------------------------------------------------------
// list elements

namespace {

template <class L, class E>
bool appendTo(QHash<QString, QVariant> &members, const QString &name, int typeId, const E &element)
{
    // Appending does not create the member, unlike the setters. The list must already be there
    // under the exact type, or the answer is false and nothing changes.
    auto it = members.find(name);
    if (it == members.end() || it.value().userType() != typeId)
        return false;
    L list = it.value().value<L>();
    it.value() = QVariant(); // the list is the only holder now, so append does not copy it
    list.append(element);
    it.value() = QVariant::fromValue(list);
    return true;
}

template <class L, class E>
E itemOf(const QHash<QString, QVariant> &members, const QString &name, int typeId, int index, bool *ok,
         const E &failure)
{
    // A missing member, a wrong type and an index outside 0 to size - 1 all end in the same
    // failure value. That value may also occur as a real entry, so ok is the sure way to tell.
    auto it = members.constFind(name);
    if (it != members.constEnd() && it.value().userType() == typeId) {
        const L list = it.value().value<L>();
        if (index >= 0 && index < list.size()) {
            if (ok)
                *ok = true;
            return list.at(index);
        }
    }
    if (ok)
        *ok = false;
    return failure;
}

} // namespace

bool CHIntent::appendString(const QString &name, const QString &value)
{
    return appendTo<QStringList>(m_members, name, QMetaType::QStringList, value);
}

bool CHIntent::appendInt(const QString &name, qint64 value)
{
    return appendTo<IntList>(m_members, name, metaTypeIds().intList, value);
}

bool CHIntent::appendDouble(const QString &name, double value)
{
    return appendTo<DoubleList>(m_members, name, metaTypeIds().doubleList, value);
}

bool CHIntent::appendBool(const QString &name, bool value)
{
    return appendTo<BoolList>(m_members, name, metaTypeIds().boolList, value);
}

QString CHIntent::getStringListItem(const QString &name, int index, bool *ok) const
{
    return itemOf<QStringList, QString>(m_members, name, QMetaType::QStringList, index, ok,
                                        QString(QLatin1String("")));
}

qint64 CHIntent::getIntListItem(const QString &name, int index, bool *ok) const
{
    return itemOf<IntList, qint64>(m_members, name, metaTypeIds().intList, index, ok, HINTENT_FAIL_INT_ITEM);
}

double CHIntent::getDoubleListItem(const QString &name, int index, bool *ok) const
{
    return itemOf<DoubleList, double>(m_members, name, metaTypeIds().doubleList, index, ok, HINTENT_FAIL_DOUBLE);
}

bool CHIntent::getBoolListItem(const QString &name, int index, bool *ok) const
{
    return itemOf<BoolList, bool>(m_members, name, metaTypeIds().boolList, index, ok, false);
}

// ---------------------------------------------------------------------------
// child records

HSharedPtr CHIntent::storedClone(const CHIntent *child, bool resetIds)
{
    // clone() copies the whole tree below the child. Resetting reaches only the top record of that
    // copy: its children went through copyFrom(), which asks for no reset, so they keep their ids.
    CHIntent *copy = child->clone();
    if (resetIds && copy->m_activeRecord)
        copy->addStandardMembers();
    // The clone came with the parent pointer of its source and has to be moved over to the record
    // that will hold it.
    copy->m_parent = this;
    return HSharedPtr(copy);
}

// Stores a clone, so later changes to the record passed in do not show here and the caller keeps
// ownership of it. A null child is refused instead of clearing the member.
bool CHIntent::setHIntent(const QString &name, const CHIntent *child, bool resetIds)
{
    if (name.isEmpty() || !child)
        return false;
    auto it = m_members.find(name);
    if (it != m_members.end() && it.value().userType() != metaTypeIds().hSharedPtr)
        return false;
    // The clone is made before the old child is let go, because the record passed in may be that
    // old child or sit somewhere beneath it.
    HSharedPtr copy = storedClone(child, resetIds);
    if (it != m_members.end()) {
        HSharedPtr old = it.value().value<HSharedPtr>();
        if (old && old->m_parent == this)
            old->m_parent = nullptr;
        it.value() = QVariant::fromValue(copy);
    } else {
        m_members.insert(name, QVariant::fromValue(copy));
    }
    return true;
}

bool CHIntent::setHIntent(const QString &name, const HSharedPtr &child, bool resetIds)
{
    return setHIntent(name, child.data(), resetIds);
}

// Hands out the stored record itself and not a copy, so changes made through the pointer change
// this record's child. ok is false for a null child as well as for a missing member or one of
// another type.
HSharedPtr CHIntent::getHIntent(const QString &name, bool *ok) const
{
    auto it = m_members.constFind(name);
    HSharedPtr child;
    if (it != m_members.constEnd() && it.value().userType() == metaTypeIds().hSharedPtr)
        child = it.value().value<HSharedPtr>();
    if (ok)
        *ok = !child.isNull();
    return child;
}

bool CHIntent::setHIntentList(const QString &name, const HIntentList &list, bool resetIds)
{
    if (name.isEmpty())
        return false;
    auto it = m_members.find(name);
    if (it != m_members.end() && it.value().userType() != metaTypeIds().hIntentList)
        return false;
    // The new list is complete before the old one is released, so a list obtained from this very
    // member can be passed back in. Null entries are skipped, which can make the stored list
    // shorter than the one given.
    HIntentList copies;
    copies.reserve(list.size());
    for (const HSharedPtr &child : list)
        if (child)
            copies.append(storedClone(child.data(), resetIds));
    if (it != m_members.end()) {
        for (const HSharedPtr &old : it.value().value<HIntentList>())
            if (old && old->m_parent == this)
                old->m_parent = nullptr;
        it.value() = QVariant::fromValue(copies);
    } else {
        m_members.insert(name, QVariant::fromValue(copies));
    }
    return true;
}

HIntentList CHIntent::getHIntentList(const QString &name, bool *ok) const
{
    return listGetter<HIntentList>(m_members, name, metaTypeIds().hIntentList, ok);
}

HSharedPtr CHIntent::getHIntentListItem(const QString &name, int index, bool *ok) const
{
    return itemOf<HIntentList, HSharedPtr>(m_members, name, metaTypeIds().hIntentList, index, ok, HSharedPtr());
}

// Needs an existing list member, as the other append methods do, and stores a clone.
// adoptHIntentListItem() in contrast starts a list when there is none and takes the record itself.
bool CHIntent::appendHIntent(const QString &name, const CHIntent *child, bool resetIds)
{
    if (!child)
        return false;
    auto it = m_members.find(name);
    if (it == m_members.end() || it.value().userType() != metaTypeIds().hIntentList)
        return false;
    HIntentList list = it.value().value<HIntentList>();
    it.value() = QVariant();
    list.append(storedClone(child, resetIds));
    it.value() = QVariant::fromValue(list);
    return true;
}

bool CHIntent::appendHIntent(const QString &name, const HSharedPtr &child, bool resetIds)
{
    return appendHIntent(name, child.data(), resetIds);
}

// Takes over the record without cloning it. After true the shared pointer owns it, so it must come
// from new and must not belong to another shared pointer, or it would be deleted twice. After
// false it still belongs to the caller.
bool CHIntent::adoptHIntent(const QString &name, CHIntent *child)
{
    if (name.isEmpty() || !child)
        return false;
    auto it = m_members.find(name);
    if (it != m_members.end() && it.value().userType() != metaTypeIds().hSharedPtr)
        return false;
    child->m_parent = this;
    m_members.insert(name, QVariant::fromValue(HSharedPtr(child)));
    return true;
}

// Ownership passes as in adoptHIntent(): on true the list owns the record, on false the caller
// still does. A missing member is created as a list with this one entry.
bool CHIntent::adoptHIntentListItem(const QString &name, CHIntent *child)
{
    if (name.isEmpty() || !child)
        return false;
    auto it = m_members.find(name);
    if (it != m_members.end() && it.value().userType() != metaTypeIds().hIntentList)
        return false;
    child->m_parent = this;
    HIntentList list;
    if (it != m_members.end()) {
        list = it.value().value<HIntentList>();
        it.value() = QVariant(); // drop the table's reference so the list is not copied
    }
    list.append(HSharedPtr(child));
    // Fills the slot emptied above, or adds the member if the name was new.
    m_members.insert(name, QVariant::fromValue(list));
    return true;
}

HSharedPtr CHIntent::getHIntentByPath(const QStringList &path) const
{
    if (path.isEmpty())
        return HSharedPtr();
    bool ok = false;
    HSharedPtr current = getHIntent(path.first(), &ok);
    // Each step looks up the next name in the record found before it, and the walk ends with null
    // at the first name that gives no child. The path owner, address asks this record for owner
    // and that child for address. Only single child records are followed; a list member ends the
    // walk.
    for (int i = 1; current && i < path.size(); ++i)
        current = current->getHIntent(path.at(i), &ok);
    return current;
}

// ---------------------------------------------------------------------------
// conversions

bool CHIntent::convertMemberToList(const QString &name)
{
    auto it = m_members.constFind(name);
    if (it == m_members.constEnd())
        return false;
    // The value is copied out because removeMember() erases the entry behind the iterator. The
    // removal has to come first: the list setters refuse a name that still holds a member of
    // another type.
    const QVariant value = it.value();
    const int type = value.userType();
    const MetaTypeIds &ids = metaTypeIds();
    if (type == ids.hSharedPtr) {
        HSharedPtr child = value.value<HSharedPtr>();
        removeMember(name);
        HIntentList list;
        if (child)
            list.append(child);
        // setHIntentList() clones the child once more, so a pointer obtained earlier from
        // getHIntent() no longer refers to the stored record. A null child gives an empty list.
        return setHIntentList(name, list, false);
    }
    switch (type) {
    case QMetaType::Double:
        removeMember(name);
        return setDoubleList(name, DoubleList{value.toDouble()});
    case QMetaType::QString:
        removeMember(name);
        return setStringList(name, QStringList{value.toString()});
    case QMetaType::LongLong:
        removeMember(name);
        return setIntList(name, IntList{value.toLongLong()});
    case QMetaType::Bool:
        removeMember(name);
        return setBoolList(name, BoolList{value.toBool()});
    default:
        return false;
    }
}

// Changes a member's type in place. Numbers and bools convert among themselves and to text, and
// text converts to them; lists and child records are refused unless the type already matches. Text
// that is no number still counts as converted: the text 12 becomes the whole number 12, while abc
// becomes a null whole number that reads as 0, and both answer true.
bool CHIntent::convertMemberType(const QString &name, int typeId)
{
    auto it = m_members.find(name);
    if (it == m_members.end())
        return false;
    const int from = it.value().userType();
    if (from == typeId)
        return true;
    const bool fromScalar = from == QMetaType::Bool || from == QMetaType::LongLong || from == QMetaType::Double;
    const bool toNumeric = typeId == QMetaType::LongLong || typeId == QMetaType::Bool || typeId == QMetaType::Double;
    if (!((fromScalar && (toNumeric || typeId == QMetaType::QString)) || (from == QMetaType::QString && toNumeric)))
        return false;
    QVariant converted = it.value();
    if (!converted.convert(typeId)) {
        // QVariant leaves a null of the target type when the text is no number.
        converted = QVariant(static_cast<QVariant::Type>(typeId));
    }
    it.value() = converted;
    return true;
}

// ---------------------------------------------------------------------------
// class registry

void CHIntent::registerClass(const QString &name, HSharedPtr prototype)
{
    QHash<QString, HSharedPtr> *&table = registry();
    // The first registration also switches the codec for local 8-bit text to UTF-8, which affects
    // the whole process and not just records.
    if (!table) {
        table = new QHash<QString, HSharedPtr>();
        metaTypeIds();
        if (QTextCodec *utf8 = QTextCodec::codecForName("UTF-8"))
            QTextCodec::setCodecForLocale(utf8);
    }
    // The first prototype registered under a name stays; a later one for the same name is ignored
    // without notice.
    if (!table->contains(name))
        table->insert(name, prototype);
}

HSharedPtr CHIntent::prototype(const QString &name)
{
    QHash<QString, HSharedPtr> *table = registry();
    return table ? table->value(name) : HSharedPtr();
}

bool CHIntent::isClassRegistered(const QString &name)
{
    QHash<QString, HSharedPtr> *table = registry();
    return table && table->contains(name);
}

// The caller owns the result. For an unknown name it is a plain record carrying that name, or null
// when plainFallback is false.
CHIntent *CHIntent::createInstance(const QString &name, bool plainFallback)
{
    HSharedPtr proto = prototype(name);
    if (proto) {
        CHIntent *record = proto->create();
        // create() chooses its own class name, CHIntent in the base class, so the registered name
        // is put in afterwards.
        record->setClassName(name);
        return record;
    }
    return plainFallback ? new CHIntent(name) : nullptr;
}

QStringList CHIntent::registeredClassNames()
{
    QHash<QString, HSharedPtr> *table = registry();
    return table ? table->keys() : QStringList();
}

// ---------------------------------------------------------------------------
// number text and time stamps

bool CHIntent::isExactWhole(double value)
{
    constexpr double kExactWhole = 9007199254740992.0; // 2^53
    // Above 2^53 neighbouring doubles are more than 1 apart, so 2^53 + 1 already has no double of
    // its own. Infinity and NaN are turned away by the first test.
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kExactWhole;
}

QString CHIntent::numberText(double value)
{
    // Whole numbers that a double holds exactly keep every digit; any other
    // value takes the shortest text that reads back as the same double.
    if (isExactWhole(value))
        return QString::number(static_cast<qint64>(value));
    // Only values that fail the test above get here. A million is written as 1000000 by the branch
    // before, where this format would give 1e+06; 0.1 comes out as 0.1.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// The locale is fixed so that month names and the am/pm mark do not follow the host's language.
// The time is local and on a 12-hour clock because of the ap mark, so 14 hours is written as 02.
// Such texts do not sort by time, as they begin with the month's name.
QString CHIntent::timeStamp()
{
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(QDateTime::currentDateTime(), QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}
