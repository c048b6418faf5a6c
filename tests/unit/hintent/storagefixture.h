/*
 * Gives each test its own SQLite file with tables for a small set of sample records, plus ways to
 * look at that file from outside the record store. The record constructors set default values,
 * which decide the names and types of the columns, and those that turn on active record get
 * tables. StoreTest registers the classes, creates the tables through openStore and clears the
 * pool at the end. Registration has to come first, because table creation works from the
 * registered classes. sqliteCli and rowCount read through a separate process, so they see
 * committed data only.
 */
#pragma once
// Record classes and a database fixture for the SQLite side of the record store.
// Header-only on purpose: the classes are registered only by the suites that
// include it, so other suites of this folder keep an empty class registry.
#include "hintent/chintent.h"
#include "hintent/dbconnection.h"
#include "hintent/dbconnectionpool.h"
#include "hintent/dbstatement.h"

#include "testhelpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <string>

namespace storagetest {

// The innermost record of the nesting: a CTask holds a COption, which in turn holds a CLeaf.
class CLeaf : public CHIntentInheritor
{
    HINTENT_CLASS(CLeaf)
    CLeaf() : CHIntentInheritor(QStringLiteral("CLeaf"))
    {
        setString(QStringLiteral("value"), QStringLiteral(""));
        enableActiveRecord();
    }
    CLeaf(const CLeaf &) = default;
};

class COption : public CHIntentInheritor
{
    HINTENT_CLASS(COption)
    COption() : CHIntentInheritor(QStringLiteral("COption"))
    {
        // The default is 1, not 0, so a level that was never set can be told from a zero.
        setLongLong(QStringLiteral("level"), 1);
        setString(QStringLiteral("note"), QStringLiteral(""));
        CLeaf leaf;
        setHIntent(QStringLiteral("leaf"), &leaf);
        enableActiveRecord();
    }
    COption(const COption &) = default;
};

class CItem : public CHIntentInheritor
{
    HINTENT_CLASS(CItem)
    CItem() : CHIntentInheritor(QStringLiteral("CItem"))
    {
        setString(QStringLiteral("label"), QStringLiteral(""));
        setHIntentList(QStringLiteral("leaves"), HIntentList());
        enableActiveRecord();
    }
    CItem(const CItem &) = default;
};

// Every member type, a child record and a child list.
class CTask : public CHIntentInheritor
{
    HINTENT_CLASS(CTask)
    CTask() : CHIntentInheritor(QStringLiteral("CTask"))
    {
        setString(QStringLiteral("name"), QStringLiteral(""));
        // This default and the entry in tags are not empty, so a test can tell a class default
        // from a blank column. Changing either one breaks the upgrade tests that expect them.
        setString(QStringLiteral("state"), QStringLiteral("pending"));
        setLongLong(QStringLiteral("owner"), 0);
        setBool(QStringLiteral("done"), false);
        setDouble(QStringLiteral("score"), 0.0);
        setStringList(QStringLiteral("tags"), QStringList{QStringLiteral("new")});
        setIntList(QStringLiteral("counts"), IntList());
        setDoubleList(QStringLiteral("ratios"), DoubleList());
        setBoolList(QStringLiteral("flags"), BoolList());
        COption option;
        setHIntent(QStringLiteral("option"), &option);
        setHIntentList(QStringLiteral("items"), HIntentList());
        enableActiveRecord();
    }
    CTask(const CTask &) = default;
};

class CPerson : public CHIntentInheritor
{
    HINTENT_CLASS(CPerson)
    CPerson() : CHIntentInheritor(QStringLiteral("CPerson"))
    {
        setString(QStringLiteral("name"), QStringLiteral(""));
        setString(QStringLiteral("alias"), QStringLiteral(""));
        enableActiveRecord();
    }
    CPerson(const CPerson &) = default;
};

// A class with a unique key.
class CKeyed : public CHIntentInheritor
{
    HINTENT_CLASS(CKeyed)
    CKeyed() : CHIntentInheritor(QStringLiteral("CKeyed"))
    {
        setString(QStringLiteral("code"), QStringLiteral(""));
        setLongLong(QStringLiteral("size"), 0);
        enableActiveRecord();
        // Names a member that was set above. It makes the code column NOT NULL in a new table and
        // puts a unique index on it.
        addUniqueKey(QStringLiteral("code"));
    }
    CKeyed(const CKeyed &) = default;
};

// Registered but not stored.
class CPlainRecord : public CHIntentInheritor
{
    // Leaves out enableActiveRecord, which is the whole difference from the other classes: no
    // table is made for it.
    HINTENT_CLASS(CPlainRecord)
    CPlainRecord() : CHIntentInheritor(QStringLiteral("CPlainRecord")) { setString(QStringLiteral("x"), "1"); }
    CPlainRecord(const CPlainRecord &) = default;
};

// Runs again for each test in the same process, so registering a name that is already present has
// to be accepted. Each name must match the one the class passes to its base constructor.
inline void registerTestClasses()
{
    CHIntent::registerClass(QStringLiteral("CLeaf"), HSharedPtr(new CLeaf));
    CHIntent::registerClass(QStringLiteral("COption"), HSharedPtr(new COption));
    CHIntent::registerClass(QStringLiteral("CItem"), HSharedPtr(new CItem));
    CHIntent::registerClass(QStringLiteral("CTask"), HSharedPtr(new CTask));
    CHIntent::registerClass(QStringLiteral("CPerson"), HSharedPtr(new CPerson));
    CHIntent::registerClass(QStringLiteral("CKeyed"), HSharedPtr(new CKeyed));
    CHIntent::registerClass(QStringLiteral("CPlainRecord"), HSharedPtr(new CPlainRecord));
}

// Runs the body and returns what it printed. Googletest allows only one capture of standard output
// at a time, so calls must not be nested; openStore captures too and therefore cannot be used
// inside a body.
inline std::string captureStdout(const std::function<void()> &body)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs SQL through the sqlite3 command-line tool, as an outside reader would.
inline QString sqliteCli(const QString &path, const QString &sql, int *rc = nullptr)
{
    QByteArray out, err;
    const int code = vektest::runProgram(QStringLiteral("sqlite3"), {path, sql}, &out, &err);
    if (rc)
        *rc = code;
    // Trimming removes the line feed that ends the tool's output, so results can be compared
    // directly. It also removes blanks that belong to the value at either end.
    return QString::fromUtf8(out).trimmed();
}

// The last argument is a full clause with its keyword, for example "WHERE size_h_LONGLONG = 5",
// and may be left empty. A failed query yields no number and so also counts as 0, which means that
// 0 does not prove the table exists.
inline int rowCount(const QString &path, const QString &table, const QString &where = QString())
{
    return sqliteCli(path, QStringLiteral("SELECT count(*) FROM %1 %2;").arg(table, where)).toInt();
}

inline int idOf(const CHIntent &record)
{
    bool ok = false;
    // The ok flag is dropped, so a caller cannot tell a failed read from a stored value.
    return record.getInt(QStringLiteral("h_id"), &ok);
}

// Points the pool at the database file `name` in `dir` and creates (or
// upgrades) the tables of every registered class there; answers its path.
inline QString openStore(const QTemporaryDir &dir, const QString &name = QStringLiteral("store.pdb"))
{
    const QString path = dir.filePath(name);
    // The pool must know the path before the tables are created. Whatever is printed here is
    // thrown away, so a test that checks creation messages has to make these two calls itself.
    captureStdout([&] {
        CDBConnectionPool::instance().init(path);
        CHIntent::createAllTables();
    });
    return path;
}

class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerTestClasses();
        ASSERT_TRUE(dir.isValid());
        path = openStore(dir);
    }
    // Runs before the members are destroyed, so the pool is cleared while the directory still
    // exists.
    void TearDown() override { CDBConnectionPool::instance().clear(); }

    // Googletest builds a new fixture object for each test, so each one gets a fresh directory,
    // which is deleted together with the object.
    QTemporaryDir dir;
    QString path;
};

} // namespace storagetest
