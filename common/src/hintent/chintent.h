#pragma once
// CHIntent: the generic attribute record. Named, typed members (integers,
// booleans, doubles, texts, lists of these, child records and child lists),
// deep copies, a class registry of prototypes, and the JSON, XML and SQLite
// forms of a record.
//
// Getters always write their `ok` flag (it must be given) and return the
// failure value of their type when the member cannot be delivered:
// -3276890 (integers), -65335.0 (doubles), false, the empty text, empty lists,
// a null pointer. A setter never changes the type of an existing member.
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMultiMap>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>

class CHIntent;
class CDBConnection;
class CDBStatement;
class QXmlStreamReader;
class QXmlStreamWriter;
namespace Json {
class Value;
}

typedef QSharedPointer<CHIntent> HSharedPtr;
typedef QList<HSharedPtr> HIntentList;
typedef QList<qint64> IntList;
typedef QList<double> DoubleList;
typedef QList<bool> BoolList;

Q_DECLARE_METATYPE(HSharedPtr)

// Failure values of the getters.
constexpr qint64 HINTENT_FAIL_LONGLONG = -3276890;
constexpr int HINTENT_FAIL_INT = -3276890;
constexpr double HINTENT_FAIL_DOUBLE = -65335.0;
// Failure value of the integer list element getter.
constexpr qint64 HINTENT_FAIL_INT_ITEM = -32768;

// Row storage (SQLite) is provided by the storage side of the record store,
// which installs these entry points when it starts (see CHIntent::setStorage).
// Until then `insert` and `save` give 0 and `remove` gives false.
struct CHIntentStorage
{
    int (*insert)(CHIntent &record, int parentId, const QString &parentClass) = nullptr;
    int (*save)(CHIntent &record, bool write) = nullptr;
    bool (*remove)(CHIntent &record) = nullptr;
};

class CHIntent
{
public:
    // ---- construction and virtual operations ----
    CHIntent();
    explicit CHIntent(const QString &className);
    CHIntent(const CHIntent &other);
    CHIntent &operator=(const CHIntent &other) { return assign(other); }

    // The order of these virtual operations is part of the record's design:
    // assign, destructor, clone, create, insert, save, remove, five hooks.
    virtual CHIntent &assign(const CHIntent &other);
    virtual ~CHIntent();
    virtual CHIntent *clone() const;
    virtual CHIntent *create() const;
    virtual int insert(int parentId, const QString &parentClass);
    virtual int save(bool write);
    virtual bool remove();
    virtual void noOpHook1() {}
    virtual void noOpHook2() {}
    virtual void noOpHook3() {}
    virtual bool trueHook1() { return true; }
    virtual bool trueHook2() { return true; }

    static void setStorage(const CHIntentStorage &storage);
    static const CHIntentStorage &storage();

    // ---- identity and housekeeping ----
    void clear();
    QString className() const { return m_className; }
    void setClassName(const QString &name) { m_className = name; }
    CHIntent *parent() const { return m_parent; }
    void setParent(CHIntent *parent) { m_parent = parent; }
    bool isActiveRecord() const { return m_activeRecord; }

    void addStandardMembers();
    void enableActiveRecord();
    void removeStandardMembers();
    bool addUniqueKey(const QString &name);
    QStringList uniqueKeys() const { return m_uniqueKeys; }

    // The five standard members of stored records.
    static const QStringList &standardMemberNames();
    static bool isStandardMember(const QString &name);

    // ---- member queries ----
    bool hasMember(const QString &name) const;
    QVariant memberValue(const QString &name) const;
    int memberType(const QString &name) const;
    QStringList memberNames() const;
    int memberCount() const { return m_members.size(); }
    bool removeMember(const QString &name);
    int listSize(const QString &name) const;
    // Read-only view of the member table (table order, not stable between runs).
    const QHash<QString, QVariant> &members() const { return m_members; }

    // Type ids of the registered record types, and the tag of a type id
    // ("LONGLONG", "BOOL", "DOUBLE", "STRING", "HINTENT", "STRINGLIST",
    // "INTLIST", "DOUBLELIST", "BOOLLIST", "HINTENTLIST"; "" for any other).
    static int hSharedPtrTypeId();
    static int hIntentListTypeId();
    static int intListTypeId();
    static int doubleListTypeId();
    static int boolListTypeId();
    static QString typeTag(int typeId);
    static QString typeTag(const QVariant &value) { return typeTag(value.userType()); }
    QString memberTag(const QString &name) const;
    static void registerMetaTypes();

    // ---- scalar and list accessors ----
    bool setLongLong(const QString &name, qint64 value);
    bool setInt(const QString &name, int value);
    bool setBool(const QString &name, bool value);
    bool setDouble(const QString &name, double value);
    bool setString(const QString &name, const QString &value);
    bool setString(const QString &name, const char *utf8);
    bool setString(const QString &name, const std::string &utf8);
    bool setStringList(const QString &name, const QStringList &value);
    bool setIntList(const QString &name, const IntList &value);
    bool setDoubleList(const QString &name, const DoubleList &value);
    bool setBoolList(const QString &name, const BoolList &value);

    qint64 getLongLong(const QString &name, bool *ok) const;
    int getInt(const QString &name, bool *ok) const;
    bool getBool(const QString &name, bool *ok) const;
    double getDouble(const QString &name, bool *ok) const;
    QString getString(const QString &name, bool *ok) const;
    QStringList getStringList(const QString &name, bool *ok) const;
    IntList getIntList(const QString &name, bool *ok) const;
    DoubleList getDoubleList(const QString &name, bool *ok) const;
    BoolList getBoolList(const QString &name, bool *ok) const;

    // ---- list elements ----
    bool appendString(const QString &name, const QString &value);
    bool appendInt(const QString &name, qint64 value);
    bool appendDouble(const QString &name, double value);
    bool appendBool(const QString &name, bool value);
    QString getStringListItem(const QString &name, int index, bool *ok) const;
    qint64 getIntListItem(const QString &name, int index, bool *ok) const;
    double getDoubleListItem(const QString &name, int index, bool *ok) const;
    bool getBoolListItem(const QString &name, int index, bool *ok) const;

    // ---- child records ----
    // The setters store clones (the caller's objects are never kept); the
    // getters hand out the stored children themselves, not copies.
    bool setHIntent(const QString &name, const CHIntent *child, bool resetIds = false);
    bool setHIntent(const QString &name, const HSharedPtr &child, bool resetIds = false);
    HSharedPtr getHIntent(const QString &name, bool *ok) const;
    bool setHIntentList(const QString &name, const HIntentList &list, bool resetIds = false);
    HIntentList getHIntentList(const QString &name, bool *ok) const;
    HSharedPtr getHIntentListItem(const QString &name, int index, bool *ok) const;
    bool appendHIntent(const QString &name, const CHIntent *child, bool resetIds = false);
    bool appendHIntent(const QString &name, const HSharedPtr &child, bool resetIds = false);
    HSharedPtr getHIntentByPath(const QStringList &path) const;

    template <class T>
    QSharedPointer<T> getHIntentAs(const QString &name, bool *ok) const
    {
        return getHIntent(name, ok).template staticCast<T>();
    }
    template <class T>
    QSharedPointer<T> getHIntentListItemAs(const QString &name, int index, bool *ok) const
    {
        return getHIntentListItem(name, index, ok).template staticCast<T>();
    }

    // ---- conversions ----
    bool convertMemberToList(const QString &name);
    bool convertMemberType(const QString &name, int typeId);

    // ---- class registry ----
    static void registerClass(const QString &name, HSharedPtr prototype);
    static HSharedPtr prototype(const QString &name);
    static bool isClassRegistered(const QString &name);
    // The caller owns the new record.
    static CHIntent *createInstance(const QString &name, bool plainFallback);
    static QStringList registeredClassNames();

    // ---- number text shared by the JSON, XML and SQLite forms ----
    // Exact: whole numbers up to 2^53 as digits ("5", "1234567890123"), other
    // values in the shortest general form that reads back the same ("0.1",
    // "1e-05", "0.30000000000000004").
    static QString numberText(double value);
    // Whether numberText writes the value as the digits of a whole number.
    static bool isExactWhole(double value);
    // Stored times: "MMM-dd-yyyy hh:mm:ss:zzz ap" in local time, English names.
    static QString timeStamp();

    // ---- JSON form and record files ----
    QString toJson() const;
    // The same text as UTF-8, the form it is stored and sent in.
    QByteArray toJsonUtf8() const;
    // Writes that text into bytes, in place of what it held, using the room
    // it already has.
    void writeJsonUtf8(QByteArray &bytes) const;
    static QString escapeJsonText(const QString &text);
    static HSharedPtr fromJson(const QString &text);
    // The same from the UTF-8 bytes, as a reply or a file holds them.
    static HSharedPtr fromJsonUtf8(const QByteArray &utf8);
    static HSharedPtr fromJsonValue(const Json::Value &value);
    static HSharedPtr buildFromJsonValue(const Json::Value &value, const QString &className);
    // "/opt/vek/vital/<className>.json"
    static QString jsonFilePath(const QString &className);
    // A class name that names one file inside the record directory, nothing else.
    static bool isRecordFileName(const QString &className);
    // Replaces the record file atomically, readable by its owner only (the
    // directory holds the controller credentials); `ok` (always written) and
    // the result are true when the file was written.
    static bool saveToJsonFile(HSharedPtr record, const QString &className, bool *ok);
    static bool saveToJsonFile(const CHIntent &record, const QString &className, bool *ok);
    // `ok` is true when the file held any text; the result is null when that
    // text is not one complete JSON object.
    static HSharedPtr loadFromJsonFile(const QString &className, bool *ok);
    static bool deleteJsonFile(const QString &className);
    // "<record file>.corrupt": where a damaged record file is kept for
    // inspection before a new record replaces it.
    static QString corruptJsonFilePath(const QString &className);
    // Moves the record file there (readable by its owner only), replacing an
    // older copy; false, with an ERROR line, when it could not be moved.
    static bool keepJsonFileAside(const QString &className);
    // Removes the temporaries that record-file writes killed before their
    // rename left in the record directory (CGlobal::removeLeftoverTemporaries);
    // whoever starts using the directory calls it.
    static int removeLeftoverJsonTemporaries();

    // ---- XML forms ----
    // The readers follow elements nested at most this deep (the root is level
    // 1); a deeper document is refused as unreadable, with an ERROR line,
    // instead of being read with one stack frame per level.
    static constexpr int kMaxXmlDepth = 1000;
    // A file larger than this is refused unread (an ERROR line): the tree of
    // a document takes many times its size in memory.
    static constexpr qint64 kMaxXmlFileBytes = 16 * 1024 * 1024;
    QString toXml(bool plain) const;
    // A regular file only (no link followed, nothing waited on).
    static HSharedPtr fromXmlFile(const QString &path);
    static HSharedPtr fromXml(const QString &text);
    static HSharedPtr fromTypedXml(const QString &text);
    static HSharedPtr fromRegisteredXml(const QString &text);

    static void writeXmlElement(const CHIntent &record, QXmlStreamWriter &writer, const QString &elementName);
    static void writeXmlAttributes(const CHIntent &record, QXmlStreamWriter &writer);
    static void writeTypedXmlElement(const CHIntent &record, QXmlStreamWriter &writer);
    static HSharedPtr readXmlDocument(QXmlStreamReader &reader, bool plain);
    static HSharedPtr readXmlElement(QXmlStreamReader &reader, const QString &elementName, CHIntent *parent,
                                     bool *error);
    static HSharedPtr readTypedXmlElement(QXmlStreamReader &reader, const QString &elementName, bool *error);
    static void readTypedXmlList(QXmlStreamReader &reader, int listType, const QString &elementName,
                                 const QString &memberName, CHIntent *record, bool *error);
    // `given` (when set) holds the names the document has already given the
    // parent: the first element of a name replaces what the parent's
    // defaults held under it instead of adding to it.
    static HSharedPtr readRegisteredXmlElement(QXmlStreamReader &reader, const QString &elementName,
                                               CHIntent *parent, bool *error, QSet<QString> *given = nullptr);

    // ---- SQLite storage ----
    // Declared here for the storage side of the record store, which defines
    // them in its own source files beside this one (condition finders, table
    // mapping, child links, row insert and update).

    // Finders and loaders.
    static HSharedPtr findFirstBy(const QString &className, bool *ok, const QString &attribute,
                                  const QString &value);
    static HSharedPtr findFirstByAll(const QString &className, bool *ok, const QStringList &attributes,
                                     const QStringList &values);
    static HSharedPtr findFirstWhere(const QString &className, bool *ok, const QString &condition);
    static HIntentList findBy(const QString &className, bool *ok, const QString &attribute,
                              const QString &value, int offset, int limit, const QString &orderBy,
                              bool ascending);
    static HIntentList findByAll(const QString &className, bool *ok, const QStringList &attributes,
                                 const QStringList &values, int offset, int limit, const QString &orderBy,
                                 bool ascending);
    static HIntentList findWhere(const QString &className, bool *ok, const QString &condition, int offset,
                                 int limit, const QString &orderBy, bool ascending);
    static HIntentList findAll(const QString &className, bool *ok, int offset, int limit,
                               const QString &orderBy, bool ascending);
    static HSharedPtr findFirst(const QString &className, bool *ok);
    static bool existsBy(const QString &className, bool *ok, const QString &attribute, const QString &value);
    static bool existsByAll(const QString &className, bool *ok, const QStringList &attributes,
                            const QStringList &values);
    static int count(const QString &className);
    static HIntentList query(const QStringList &selectList, bool *ok, const QString &condition,
                             const QString &groupBy, bool distinct, int offset, int limit);
    QString findBySql(const QString &attribute, const QString &value, int offset, int limit,
                      const QString &orderBy, bool ascending, bool withAttachable) const;
    QString findByAllSql(const QStringList &attributes, const QStringList &values, int offset, int limit,
                         const QString &orderBy, bool ascending, bool withAttachable) const;
    QString findWhereSql(const QString &condition, int offset, int limit, const QString &orderBy,
                         bool ascending) const;
    QString orderByClause(const QString &orderBy, bool ascending) const;
    static QString qualifiedColumnName(const QString &className, const QString &memberName);
    static HSharedPtr loadFirstRow(HSharedPtr record, const QString &sql, bool *ok);
    static HIntentList loadAllRows(const QString &sql, const QString &className, bool *ok);
    static bool removeWhere(const QString &className, const QString &attribute, const QString &value);
    static bool removeWhere(const QString &className, const QStringList &attributes, const QStringList &values);

    // Table mapping and schema.
    QString columnName(const QString &name, const QVariant &value = QVariant()) const;
    QString sqlColumnType(const QString &name, const QVariant &value = QVariant()) const;
    static int typeFromTag(const QString &tag);
    static void createAllTables();
    bool createTable();
    int upgradeTable(QSharedPointer<CDBConnection> connection);
    static QStringList tableNames();
    static bool dropTables(const QStringList &tables);
    static bool qualifiedMemberNames(const QString &className, QStringList &out);
    static void dumpRegistry();
    bool transaction(QSharedPointer<CDBConnection> connection, bool begin);
    bool rollback(QSharedPointer<CDBConnection> connection);
    bool execute(QSharedPointer<CDBConnection> connection, const QString &sql, bool rollbackOnFailure);
    static bool rowExists(const QString &sql, bool *ok);

    // Child links and removal.
    QMultiMap<int, QString> fetchChildren(QSharedPointer<CDBConnection> connection, const QString &childName,
                                          const QString &className, int parentId);
    bool validateForSave();
    bool removeRow(QSharedPointer<CDBConnection> connection, bool outermost);
    bool deleteStoredChild(QSharedPointer<CDBConnection> connection, int childId, const QString &childClass,
                           const QString &memberName, int parentId, const QString &parentClass);
    bool deleteSelectedRows(QSharedPointer<CDBConnection> connection, const QString &selectSql);
    static bool removeSelected(HSharedPtr prototype, const QString &selectSql);
    static bool removeAll(const QString &className);
    static void resetChildIdentities(CHIntent *record);
    bool copyMembersTo(CHIntent *target, const QStringList &excluded) const;
    static bool copyMembers(const CHIntent *source, CHIntent *target, const QStringList &excluded);
    HSharedPtr child(const QString &name) const;

    // Row insert and update.
    int insertRow(QSharedPointer<CDBConnection> connection, int parentId, const QString &parentClass);
    int updateRow(QSharedPointer<CDBConnection> connection, bool write, bool ownTransaction);
    bool saveChild(QSharedPointer<CDBConnection> connection, HSharedPtr child, const QString &parentClass,
                   int parentId, const QString &memberName);
    bool bindMember(const QString &name, int index, CDBStatement *statement, const QVariant &value);
    bool removeListItem(const QString &name, int index);

protected:
    // Direct write into the member table, bypassing the setters' type rules;
    // used by the readers for records they build themselves.
    void putMember(const QString &name, const QVariant &value);
    // Takes ownership of a record nobody else holds as a child (no copy).
    bool adoptHIntent(const QString &name, CHIntent *child);
    bool adoptHIntentListItem(const QString &name, CHIntent *child);

private:
    void copyFrom(const CHIntent &other);
    HSharedPtr storedClone(const CHIntent *child, bool resetIds);
    template <class T>
    bool setTyped(const QString &name, const T &value, int typeId);

    QHash<QString, QVariant> m_members;
    CHIntent *m_parent = nullptr;
    QString m_className;
    bool m_activeRecord = false;
    QStringList m_uniqueKeys;
};

// Base of every record and namespace class: the class-specific clone and
// create. Subclasses add no fields; HINTENT_CLASS(ClassName) writes the
// three overrides.
class CHIntentInheritor : public CHIntent
{
public:
    CHIntentInheritor() = default;
    explicit CHIntentInheritor(const QString &className) : CHIntent(className) {}
    CHIntentInheritor(const CHIntentInheritor &other) = default;
    explicit CHIntentInheritor(const CHIntent &other) : CHIntent(other) {}
    ~CHIntentInheritor() override;
    CHIntent *clone() const override = 0;
    CHIntent *create() const override = 0;
};

#define HINTENT_CLASS(ClassName)                                 \
public:                                                          \
    ~ClassName() override {}                                     \
    CHIntent *clone() const override { return new ClassName(*this); } \
    CHIntent *create() const override { return new ClassName(); }

// Registers a default-constructed prototype from static initialisation:
//   static CHIntentRegistrar<CVEKData> s_register("CVEKData");
template <class T>
struct CHIntentRegistrar
{
    explicit CHIntentRegistrar(const QString &name) { CHIntent::registerClass(name, HSharedPtr(new T())); }
};
