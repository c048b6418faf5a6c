// Connections, statements and the pool on real SQLite files.
#include "hintent/dbconnection.h"
#include "hintent/dbconnectionpool.h"
#include "hintent/dbstatement.h"

#include "testhelpers.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QWeakPointer>
#include <atomic>
#include <cstdio>
#include <functional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Runs body with stdout redirected and returns what it printed. GoogleTest allows a single stdout
// capture at a time, so body must not call this helper itself.
std::string captureStdout(const std::function<void()> &body)
{
    // The redirection works below the stdio buffer. Text printed earlier but still buffered would
    // otherwise be written into the capture and spoil the exact comparisons in the tests.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Returns the permission bits of a file, or -1 when stat fails, so a missing file can't pass for
// one with an expected mode such as 0600.
int fileMode(const QString &path)
{
    struct stat st {};
    if (::stat(path.toUtf8().constData(), &st) != 0)
        return -1;
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

// Runs one statement that needs no parameters: prepare, a single step, finalize. False means that
// prepare gave no statement or that the step failed. Rows are not read.
bool exec(CDBConnection &c, const QString &sql)
{
    CDBStatement *s = c.prepare(sql);
    if (!s)
        return false;
    // The result is kept before finalize, which takes the statement away, and the statement is
    // finalized whether or not the step succeeded.
    const bool ok = s->step();
    c.finalize(&s);
    return ok;
}

// A second handle on the same file, standing in for another process.
struct Blocker
{
    // Uses the plain SQLite API, so its locks are independent of the connection and statement
    // classes being tested.
    explicit Blocker(const QString &path)
    {
        sqlite3_open(path.toUtf8().constData(), &db);
    }
    ~Blocker()
    {
        // Closing rolls back a transaction that is still open, so a test that stops early doesn't
        // leave its lock behind.
        sqlite3_close(db);
    }
    // Returns SQLite's own result code. No busy timeout is set on this handle, so a lock conflict
    // comes back at once as SQLITE_BUSY.
    int run(const char *sql)
    {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    sqlite3 *db = nullptr;
};

// Gives each test its own directory and database path; the file doesn't exist until something
// opens it. The pool is a single instance for the whole process, so tests that use it begin by
// calling init with a path of their own.
class DbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test works
        // with a path in an invalid directory.
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("store.pdb"));
    }
    // Points the pool at the fixture's file, which then holds an empty table t.
    CDBConnectionPool &poolWithTable()
    {
        CDBConnectionPool &pool = CDBConnectionPool::instance();
        pool.init(path);
        DBConnectionPtr c = pool.acquire();
        // ASSERT_TRUE can't be used in a function that returns a value. The failure is merely
        // recorded here, which is why callers check HasFailure() before going on.
        EXPECT_TRUE(exec(*c, QStringLiteral("CREATE TABLE t (x INTEGER)")));
        pool.release(c);
        return pool;
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(DbTest, FirstConnectionCreatesAPrivateFileEvenUnderAPermissiveUmask)
{
    // With umask 0 nothing is masked off, so 0600 must come from the code that creates the file. A
    // strict umask such as 077 would turn 0644 into 0600 and hide a wrong mode.
    const mode_t old = ::umask(0);
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    pool.init(path);
    DBConnectionPtr c = pool.acquire();
    ASSERT_TRUE(c->isOpen());
    ASSERT_TRUE(exec(*c, QStringLiteral("CREATE TABLE t (x INTEGER)")));
    // The committed write makes SQLite create the -wal and -shm files that are checked below.
    ASSERT_TRUE(exec(*c, QStringLiteral("INSERT INTO t VALUES (1)")));
    ::umask(old);
    EXPECT_EQ(fileMode(path), 0600);
    // The write-ahead files take the database file's mode.
    ASSERT_TRUE(QFileInfo::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(fileMode(path + QStringLiteral("-wal")), 0600);
    EXPECT_EQ(fileMode(path + QStringLiteral("-shm")), 0600);
    // Released after the checks because SQLite normally deletes the -wal and -shm files when the
    // last connection to the database closes.
    pool.release(c);
}

TEST_F(DbTest, InitSwitchesTheFileToWal)
{
    CDBConnectionPool::instance().init(path);
    {
        DBConnectionPtr c = CDBConnectionPool::instance().acquire();
        CDBStatement *s = c->prepare(QStringLiteral("PRAGMA journal_mode"));
        ASSERT_TRUE(s->step());
        bool ok = false;
        EXPECT_EQ(s->columnText(0, &ok), QStringLiteral("wal"));
        EXPECT_TRUE(ok);
        c->finalize(&s);
        CDBConnectionPool::instance().release(c);
    }
    // The mode is stored in the file, so an outside reader sees it too.
    QByteArray out;
    // Needs the sqlite3 command line program. The result 0 is its exit status, so a shell that
    // fails to run isn't mistaken for a wrong mode.
    ASSERT_EQ(vektest::runProgram(QStringLiteral("sqlite3"), {path, QStringLiteral("PRAGMA journal_mode;")}, &out), 0);
    EXPECT_EQ(out.trimmed(), QByteArray("wal"));
}

// An in-memory database can't use a write-ahead log, which makes it a simple way to have the
// switch refused. The pool must report this and still hand out a working connection.
TEST_F(DbTest, InitReportsWhenWalCannotBeUsed)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    const std::string printed = captureStdout([&] { pool.init(QStringLiteral(":memory:")); });
    EXPECT_NE(printed.find("Failed to enable WAL journal mode\n"), std::string::npos) << printed;
    DBConnectionPtr c = pool.acquire();
    ASSERT_TRUE(c);
    EXPECT_TRUE(exec(*c, QStringLiteral("CREATE TABLE t (x)")));
}

TEST_F(DbTest, ConnectionsComeBackInReleaseOrder)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    pool.init(path);
    DBConnectionPtr a = pool.acquire();
    DBConnectionPtr b = pool.acquire();
    ASSERT_NE(a.data(), b.data());
    // Releasing clears the caller's pointer, so the raw addresses are noted first to recognise the
    // connections later. They are compared, not dereferenced.
    CDBConnection *rawA = a.data();
    CDBConnection *rawB = b.data();
    // Statements left open are finalized on the way back.
    ASSERT_TRUE(a->prepare(QStringLiteral("SELECT 1")));
    pool.release(a);
    pool.release(b);
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(pool.idleCount(), 2);
    // First in, first out: a went back before b, so it must come out first. A stack would hand out
    // rawB here.
    DBConnectionPtr first = pool.acquire();
    DBConnectionPtr second = pool.acquire();
    EXPECT_EQ(first.data(), rawA);
    EXPECT_EQ(second.data(), rawB);
    EXPECT_EQ(first->statementCount(), 0);
}

TEST_F(DbTest, ReleaseInOrderFromTwoThreads)
{
    CDBConnectionPool &pool = poolWithTable();
    // poolWithTable() can't stop the test itself, and without the table the inserts below would
    // mean nothing.
    ASSERT_FALSE(HasFailure());
    // Thread one gives its connection back before thread two; the next two
    // acquires must see them in that order.
    QSemaphore firstDone;
    std::atomic<CDBConnection *> fromOne{nullptr}, fromTwo{nullptr};
    // Makes both threads hold a connection at the same moment, so the pool can't serve them with
    // the same one. Thread one adds 1 and then waits for 2; its own unit isn't enough, so it
    // passes only after thread two has acquired and added 2.
    QSemaphore bothHeld;
    std::thread one([&] {
        DBConnectionPtr c = pool.acquire();
        fromOne = c.data();
        bothHeld.release();
        bothHeld.acquire(2);
        exec(*c, QStringLiteral("INSERT INTO t VALUES (1)"));
        pool.release(c);
        // Signalled after the release, not before it. Thread two waits for this, which fixes the
        // order of the releases and also keeps the two inserts from competing for the write lock.
        firstDone.release();
    });
    std::thread two([&] {
        DBConnectionPtr c = pool.acquire();
        fromTwo = c.data();
        bothHeld.release(2);
        firstDone.acquire();
        exec(*c, QStringLiteral("INSERT INTO t VALUES (2)"));
        pool.release(c);
    });
    one.join();
    two.join();
    ASSERT_NE(fromOne.load(), fromTwo.load());
    DBConnectionPtr first = pool.acquire();
    DBConnectionPtr second = pool.acquire();
    EXPECT_EQ(first.data(), fromOne.load());
    EXPECT_EQ(second.data(), fromTwo.load());
}

TEST_F(DbTest, TwoThreadsShareThePoolWithoutLosingConnections)
{
    CDBConnectionPool &pool = poolWithTable();
    ASSERT_FALSE(HasFailure());
    std::atomic<int> failures{0};
    // Inserts 100 rows, taking and returning a connection for each. The bases keep the values
    // apart: 0 to 99 from one thread, 1000 to 1099 from the other.
    auto worker = [&](int base) {
        for (int i = 0; i < 100; ++i) {
            DBConnectionPtr c = pool.acquire();
            if (!exec(*c, QStringLiteral("INSERT INTO t VALUES (%1)").arg(base + i)))
                ++failures;
            pool.release(c);
        }
    };
    std::thread one(worker, 0), two(worker, 1000);
    one.join();
    two.join();
    EXPECT_EQ(failures.load(), 0);
    // Two threads never need more than two connections at once. If their turns happen not to
    // overlap, one is enough, so the count has an upper bound instead of an exact value.
    EXPECT_LE(pool.idleCount(), 2);
    DBConnectionPtr c = pool.acquire();
    CDBStatement *s = c->prepare(QStringLiteral("SELECT count(*) FROM t"));
    ASSERT_TRUE(s->step());
    bool ok = false;
    // Two threads with 100 inserts each make 200 rows, so no write was lost or made twice.
    EXPECT_EQ(s->columnInt(0, &ok), 200);
}

TEST_F(DbTest, DiscardDropsTheConnection)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    pool.init(path);
    DBConnectionPtr c = pool.acquire();
    // A weak pointer turns null when the last strong reference goes. It shows that the connection
    // was destroyed, not just left out of the idle list.
    QWeakPointer<CDBConnection> watch = c;
    pool.release(c, true);
    EXPECT_EQ(pool.idleCount(), 0);
    EXPECT_TRUE(watch.isNull());
}

TEST_F(DbTest, BusyFirstStepIsRetriedUntilTheLockGoes)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(exec(c, QStringLiteral("CREATE TABLE t (x INTEGER)")));
    Blocker other(path);
    // BEGIN EXCLUSIVE takes the lock immediately, whereas a plain BEGIN would wait for the first
    // access and leave the insert free to go through.
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE"), SQLITE_OK);
    std::thread unlock([&] {
        QThread::msleep(400);
        other.run("COMMIT");
    });
    CDBStatement *s = c.prepare(QStringLiteral("INSERT INTO t VALUES (1)"));
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(s->step());
    // The lock is held for about 400 ms, but the unlocking thread starts before the timer does.
    // The bound of 300 leaves 100 ms for that head start.
    EXPECT_GE(t.elapsed(), 300);
    // The thread uses other by reference, so it must end before other is destroyed; destroying a
    // joinable std::thread would also terminate the program.
    unlock.join();
    c.finalize(&s);
}

TEST_F(DbTest, BusyRetryGivesUpAtTheLimit)
{
    CDBStatement::setBusyLimitMs(300);
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(exec(c, QStringLiteral("CREATE TABLE t (x INTEGER)")));
    Blocker other(path);
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE"), SQLITE_OK);
    CDBStatement *s = c.prepare(QStringLiteral("INSERT INTO t VALUES (1)"));
    QElapsedTimer t;
    // Starts as true so that the false expected below must have come from step().
    bool stepped = true;
    const std::string printed = captureStdout([&] {
        t.start();
        stepped = s->step();
    });
    EXPECT_FALSE(stepped);
    EXPECT_GE(t.elapsed(), 300);
    // A generous ceiling for slow machines that still shows the wait ended soon after the 300 ms
    // limit.
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(printed, "Error while executing the statement  5 :: database is locked\n");
    EXPECT_EQ(s->lastResult(), SQLITE_BUSY);
    other.run("ROLLBACK");
}

TEST_F(DbTest, DefaultBusyLimitIsAboutAMinute)
{
    EXPECT_EQ(CDBStatement::busyLimitMs(), 60000);
}

// next() is called here without a step() before it, so it is the call that meets the lock. It has
// its own message text, which tells its failures from those of step().
TEST_F(DbTest, NextDoesNotWaitForABusyDatabase)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(exec(c, QStringLiteral("CREATE TABLE t (x INTEGER)")));
    Blocker other(path);
    ASSERT_EQ(other.run("BEGIN EXCLUSIVE"), SQLITE_OK);
    CDBStatement *s = c.prepare(QStringLiteral("INSERT INTO t VALUES (1)"));
    bool more = true;
    const std::string printed = captureStdout([&] { more = s->next(); });
    EXPECT_FALSE(more);
    EXPECT_EQ(printed, "Failed getting the next row 5 :: database is locked\n");
    other.run("ROLLBACK");
}

// prepare() hands out a statement even for SQL that can't be compiled. A non-null result therefore
// doesn't prove the SQL valid; the error is printed by step().
TEST_F(DbTest, StatementWithSyntaxErrorFailsAtItsFirstUse)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    CDBStatement *s = c.prepare(QStringLiteral("SELEC nonsense :p"));
    ASSERT_NE(s, nullptr);
    // SQLite numbers parameters from 1, so 0 is free to mean that there is no such parameter.
    EXPECT_EQ(s->parameterIndex(QStringLiteral(":p")), 0);
    EXPECT_FALSE(s->bindInt64(1, 5));
    bool stepped = true;
    const std::string printed = captureStdout([&] { stepped = s->step(); });
    EXPECT_FALSE(stepped);
    EXPECT_EQ(printed, "Error while executing the statement  1 :: near \"SELEC\": syntax error\n");
    // Finalizing succeeds although the statement never compiled, and it sets the caller's pointer
    // to null.
    EXPECT_TRUE(c.finalize(&s));
    EXPECT_EQ(s, nullptr);
}

TEST_F(DbTest, NamedParametersAndTypedValuesRoundTrip)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(exec(c, QStringLiteral("CREATE TABLE t (i INTEGER, d DOUBLE, s TEXT, b BLOB)")));
    CDBStatement *ins = c.prepare(QStringLiteral("INSERT INTO t VALUES (:i, :d, :s, :b)"));
    // Parameters count from 1 in order of appearance, so :i, :d, :s and :b are 1 to 4. Result
    // columns further down count from 0.
    EXPECT_EQ(ins->parameterIndex(QStringLiteral(":i")), 1);
    EXPECT_EQ(ins->parameterIndex(QStringLiteral(":s")), 3);
    EXPECT_EQ(ins->parameterIndex(QStringLiteral(":missing")), 0);
    // The size passed with the text is in bytes, not characters: these 8 characters take 10 bytes
    // in UTF-8, because each é needs two.
    const QByteArray text = QStringLiteral("it's \u00e9t\u00e9").toUtf8();
    // This value needs more than 32 bits; cut down to an int it would become 0.
    EXPECT_TRUE(ins->bindInt64(1, Q_INT64_C(1) << 40));
    EXPECT_TRUE(ins->bindDouble(2, 3.14159265));
    EXPECT_TRUE(ins->bindText(3, text.constData(), text.size()));
    // The blob begins with a zero byte, so its length has to be passed along. Treated as a C
    // string it would be empty.
    EXPECT_TRUE(ins->bindBlob(4, "\0\1\2", 3));
    ASSERT_TRUE(ins->step());
    EXPECT_EQ(ins->columnCount(), 0);
    c.finalize(&ins);

    CDBStatement *sel = c.prepare(QStringLiteral("SELECT i, d, s, b FROM t"));
    bool ok = false;
    EXPECT_EQ(sel->columnInt64(0, &ok), 0); // not stepped yet
    EXPECT_FALSE(ok);
    ASSERT_TRUE(sel->step());
    ASSERT_EQ(sel->columnCount(), 4);
    EXPECT_EQ(sel->columnName(2), QStringLiteral("s"));
    EXPECT_EQ(sel->columnInt64(0, &ok), Q_INT64_C(1) << 40);
    EXPECT_TRUE(ok);
    EXPECT_DOUBLE_EQ(sel->columnDouble(1, &ok), 3.14159265);
    EXPECT_EQ(sel->columnText(2, &ok), QStringLiteral("it's \u00e9t\u00e9"));
    EXPECT_EQ(sel->columnBlob(3, &ok), QByteArray("\0\1\2", 3));
    // Columns are 0 to 3, so 4 is just past the end. It gives a null string and clears ok rather
    // than failing the statement.
    EXPECT_EQ(sel->columnText(4, &ok), QString());
    EXPECT_FALSE(ok);
    EXPECT_EQ(sel->columnName(4), QString());
    // The table holds one row, so next() reaches the end, and the row's columns are no longer
    // readable after that.
    EXPECT_FALSE(sel->next());
    EXPECT_EQ(sel->columnCount(), 0);
    EXPECT_EQ(sel->columnText(0, &ok), QString());
    EXPECT_FALSE(ok);
    c.finalize(&sel);
}

TEST_F(DbTest, StepThatFinishesLeavesNoColumns)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(exec(c, QStringLiteral("CREATE TABLE t (x INTEGER)")));
    CDBStatement *s = c.prepare(QStringLiteral("SELECT x FROM t"));
    // An empty result is a success for step(). Callers tell it from a row by lastResult() or by a
    // column count of 0.
    ASSERT_TRUE(s->step());
    EXPECT_EQ(s->lastResult(), SQLITE_DONE);
    EXPECT_EQ(s->columnCount(), 0);
    bool ok = true;
    s->columnInt(0, &ok);
    EXPECT_FALSE(ok);
    // A second first-step is refused.
    const std::string printed = captureStdout([&] { EXPECT_FALSE(s->step()); });
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message open. 101 is SQLITE_DONE, left by the first step.
    EXPECT_EQ(printed.rfind("Error while executing the statement  101 :: ", 0), 0u) << printed;
}

TEST_F(DbTest, FailedBindPoisonsTheStatement)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(exec(c, QStringLiteral("CREATE TABLE t (x INTEGER)")));
    CDBStatement *s = c.prepare(QStringLiteral("INSERT INTO t VALUES (:x)"));
    EXPECT_FALSE(s->bindInt64(7, 1)); // no parameter 7
    EXPECT_EQ(s->lastResult(), SQLITE_RANGE);
    // Parameter 1 does exist. It is refused because of the earlier failure, so a statement with a
    // failed bind can't go on to insert a partly bound row.
    EXPECT_FALSE(s->bindInt64(1, 1));
    captureStdout([&] { EXPECT_FALSE(s->step()); });
}

TEST_F(DbTest, NeverOpenedConnection)
{
    // Without a path there is nothing to open. prepare() then returns null, unlike the case of bad
    // SQL, while close() succeeds however often it is called.
    CDBConnection c;
    EXPECT_FALSE(c.open());
    EXPECT_FALSE(c.isOpen());
    CDBStatement *s = nullptr;
    const std::string printed = captureStdout([&] { s = c.prepare(QStringLiteral("SELECT 1")); });
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(printed, "ERROR :: Database not yet initialized");
    EXPECT_TRUE(c.close());
    EXPECT_TRUE(c.close());
}

TEST_F(DbTest, ConnectionIsOpenedOnlyOnceAndClosesCleanly)
{
    CDBConnection c(path);
    EXPECT_TRUE(c.open());
    EXPECT_FALSE(c.open());
    CDBStatement *s = c.prepare(QStringLiteral("SELECT 1"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c.statementCount(), 1);
    // Closing succeeds with a statement still outstanding and empties the statement list, so s
    // must not be used after this.
    EXPECT_TRUE(c.close());
    EXPECT_EQ(c.statementCount(), 0);
    EXPECT_FALSE(c.isOpen());
    EXPECT_TRUE(c.close());
}

TEST_F(DbTest, FailedOpenStillHandsOutAConnection)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    // SQLite creates a missing file but not missing directories, so opening this path fails with
    // code 14, SQLITE_CANTOPEN.
    const QString bad = dir.filePath(QStringLiteral("missing/dir/store.pdb"));
    captureStdout([&] { pool.init(bad); });
    DBConnectionPtr c;
    const std::string printed = captureStdout([&] { c = pool.acquire(); });
    ASSERT_TRUE(c);
    // isOpen() is true even though the open failed, so it doesn't prove that the database can be
    // used. The failure shows again when a statement is stepped.
    EXPECT_TRUE(c->isOpen());
    EXPECT_EQ(printed.rfind("ERROR 14 :: ", 0), 0u) << printed;
    CDBStatement *s = c->prepare(QStringLiteral("SELECT 1"));
    ASSERT_NE(s, nullptr);
    captureStdout([&] { EXPECT_FALSE(s->step()); });
}

TEST_F(DbTest, FinalizeOnlyDeletesOwnStatements)
{
    CDBConnection a(path), b(path);
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    CDBStatement *sa = a.prepare(QStringLiteral("SELECT 1"));
    CDBStatement *sb = b.prepare(QStringLiteral("SELECT 2"));
    // Ids are not unique across connections. With equal ids, a lookup by id alone would make
    // a.finalize() delete its own statement when given that of b.
    ASSERT_EQ(sa->id(), sb->id());
    CDBStatement *foreign = sb;
    // A refused finalize must leave the caller's pointer as it was, so that the owning connection
    // can still finalize the statement.
    EXPECT_FALSE(a.finalize(&foreign));
    EXPECT_EQ(foreign, sb);
    EXPECT_TRUE(a.finalize(&sa));
    EXPECT_FALSE(a.finalize(&sa)); // already null
    EXPECT_TRUE(b.finalize(&sb));
}

TEST_F(DbTest, OnlineBackupCopiesEverythingPrivately)
{
    CDBConnection c(path);
    ASSERT_TRUE(c.open());
    ASSERT_TRUE(exec(c, QStringLiteral("CREATE TABLE t (x TEXT)")));
    ASSERT_TRUE(exec(c, QStringLiteral("INSERT INTO t VALUES ('secret')")));
    const QString target = dir.filePath(QStringLiteral("copy.pdb"));
    // As with the main file, umask 0 makes sure that the private mode of the copy comes from the
    // backup code.
    const mode_t old = ::umask(0);
    EXPECT_EQ(c.backupTo(target), SQLITE_OK);
    ::umask(old);
    EXPECT_EQ(fileMode(target), 0600);
    QByteArray out;
    ASSERT_EQ(vektest::runProgram(QStringLiteral("sqlite3"), {target, QStringLiteral("SELECT x FROM t;")}, &out), 0);
    EXPECT_EQ(out.trimmed(), QByteArray("secret"));
    // Without a target name the backup returns 1 instead of SQLITE_OK.
    EXPECT_EQ(c.backupTo(QString()), 1);
}

// Moving the pool to another file: no connection of the old file is handed
// out again, and the new file gets the write-ahead journal.
TEST_F(DbTest, InitOnAnotherFileDropsConnectionsOfTheOldOne)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    const QString other = dir.filePath(QStringLiteral("other.pdb"));
    pool.init(path);
    // The two connections cover both cases of a move: this one is back in the pool when the path
    // changes, the other is still held by a caller.
    DBConnectionPtr idle = pool.acquire();
    DBConnectionPtr busy = pool.acquire();
    QWeakPointer<CDBConnection> watchIdle = idle;
    pool.release(idle);
    ASSERT_EQ(pool.idleCount(), 1);

    pool.init(other);
    EXPECT_TRUE(watchIdle.isNull());
    QByteArray out;
    ASSERT_EQ(vektest::runProgram(QStringLiteral("sqlite3"), {other, QStringLiteral("PRAGMA journal_mode;")}, &out), 0);
    EXPECT_EQ(out.trimmed(), QByteArray("wal"));
    DBConnectionPtr c = pool.acquire();
    EXPECT_EQ(c->path(), other);
    pool.release(c);

    // One taken before the move is not kept when it comes back.
    const int before = pool.idleCount();
    pool.release(busy);
    // An unchanged count shows that the late connection was dropped. Had it been kept, a later
    // acquire could have returned a connection to the old file.
    EXPECT_EQ(pool.idleCount(), before);
    c = pool.acquire();
    EXPECT_EQ(c->path(), other);
    pool.release(c);
    // Leaves the shared pool without connections into the temporary directory, which is removed
    // when the fixture is destroyed.
    pool.clear();
}

TEST_F(DbTest, ClearForgetsPathAndIdleConnections)
{
    CDBConnectionPool &pool = CDBConnectionPool::instance();
    pool.init(path);
    DBConnectionPtr c = pool.acquire();
    QWeakPointer<CDBConnection> watch = c;
    pool.release(c);
    pool.clear();
    EXPECT_TRUE(pool.path().isEmpty());
    EXPECT_EQ(pool.idleCount(), 0);
    EXPECT_TRUE(watch.isNull());
    // After clear() the pool still returns a connection object, but one that isn't open, so
    // callers can't rely on a null check to notice a missing path.
    DBConnectionPtr fresh = pool.acquire();
    EXPECT_FALSE(fresh->isOpen());
}

} // namespace
