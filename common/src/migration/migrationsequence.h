#pragma once
// CMigrationSequence: carries the controller log-in record of older
// installations into its record file, and copies record tables between two
// databases of the record store's table layout.
//
// The record class itself lives on the service side; this code reaches it only
// through the record class registry ("CVEKAroDetails" is registered there by
// the service library at static initialisation), so the common library keeps
// no dependency on the service layer.
#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "hintent/chintent.h"

class CDBConnection;
class CDBStatement;

class CMigrationSequence : public QObject
{
public:
    using Connection = QSharedPointer<CDBConnection>;

    CMigrationSequence();
    ~CMigrationSequence() override;

    // ---- migrations of older installations ----
    // 0 when the record is in place (or nothing was there to migrate); 1 when
    // the older data could not be read or the record not written: the older
    // database, the version directories and the record file are then kept.
    int migrateOldDatabase();
    int migrate();

    QStringList versionDirectoriesHolding(const QDir &baseDirectory, const QString &fileName) const;
    QString previousVersionDirectory(const QStringList &candidates) const;
    QString highestVersionDirectory(const QStringList &candidates) const;
    bool isVersionNewer(const QString &a, const QString &b) const;
    bool isPreJsonVersion(const QString &version) const;

    // The version directories lie in the parent of this directory, the one
    // that holds the running executable.
    static QString executableDirectory();

    // ---- statement helpers of the table copy ----
    bool beginOrCommitTransaction(const Connection &connection, bool begin);
    bool rollbackTransaction(const Connection &connection);
    bool executeStatement(const Connection &connection, const QString &sql, bool rollbackOnFailure);
    QString columnName(const HSharedPtr &record, const QString &member) const;

    // ---- table copy between record databases ----
    bool readControllerDetailsTable(HIntentList &records);
    void readTable(const QString &table, const HSharedPtr &schema, const Connection &connection,
                   HIntentList &records);
    HSharedPtr buildTableSchema(const QString &table, const Connection &connection);
    QList<qint64> selectRowIds(const QString &table, const Connection &connection);
    bool readRow(const QString &table, const HSharedPtr &target, const Connection &connection, qint64 rowId);
    bool readChildRows(const QString &parentTable, const HSharedPtr &parent, const Connection &connection);
    HSharedPtr cachedSchema(const QString &className) const;
    // Builds the schema of a table and keeps it in the cache, so that rows of
    // that class can be read as children.
    bool cacheTableSchema(const QString &table, const Connection &connection);
    bool saveRecords();
    HSharedPtr convertToTableSchema(const HSharedPtr &record, const Connection &connection);
    qint64 insertRecord(const HSharedPtr &record, const Connection &connection, qint64 parentId,
                        const QString &parentClassName);
    bool insertChildRecord(const Connection &connection, const HSharedPtr &child, const QString &parentClassName,
                           qint64 parentId, const QString &memberName);
    bool bindMemberValue(const QString &member, int index, CDBStatement *statement, const HSharedPtr &record);

    // The record list that saveRecords walks.
    HIntentList &records() { return m_records; }
    void setRecords(const HIntentList &records) { m_records = records; }

    // A name may stand in SQL text only when it is a plain identifier without
    // the column separator; table names must also be registered record classes.
    static bool isPlainIdentifier(const QString &name);
    static bool isAllowedTable(const QString &name);

private:
    enum TypeTag { TagNone, TagLongLong, TagBool, TagDouble, TagString, TagHIntent, TagStringList,
                   TagIntList, TagDoubleList, TagBoolList, TagHIntentList };

    TypeTag tagOfMember(const HSharedPtr &record, const QString &member) const;
    static TypeTag tagFromText(const QString &tag);
    static bool addEmptyMember(CHIntent &schema, const QString &member, TypeTag tag);
    static void setMemberFromColumn(CHIntent &record, const QString &member, const QString &tag,
                                    CDBStatement *statement, int column);
    bool copyMember(const HSharedPtr &source, const HSharedPtr &target, const QString &member, TypeTag tag,
                    const Connection &connection);
    bool saveControllerDetails(const HSharedPtr &record);
    enum class OldRow { Found, Absent, Unreadable };
    // The "localaro" row of the database the pool points at.
    OldRow readOldRow(HSharedPtr *row) const;
    void logUnreadable(const QString &database) const;
    // Puts the running version into a record that loads, else writes the
    // default record and logs defaultsWritten.
    void stampVersionOrWriteDefaults(const QString &defaultsWritten);
    HSharedPtr defaultControllerDetails() const;
    void removeCandidates(const QStringList &candidates) const;

    QString m_version;
    QDir m_baseDirectory;
    HIntentList m_records;
    QHash<QString, HSharedPtr> m_schemaCache;
    int m_typeHSharedPtr = 0;
    int m_typeHIntentList = 0;
    int m_typeIntList = 0;
    int m_typeDoubleList = 0;
    int m_typeBoolList = 0;
};
