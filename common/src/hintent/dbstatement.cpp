/*
 * Wraps a compiled SQLite statement and lets m_lastResult decide what may be done with it.
 * SQLITE_OK allows binding and the first step(), SQLITE_ROW allows reading columns and next(), and
 * another code stops both. The order is therefore bind, step() once, read, then next() until it
 * returns false. The waiting time for a busy database is shared by all statements of the process.
 */
#include "dbstatement.h"

#include "dbconnection.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <sqlite3.h>

namespace {
// A database held busy by another process must not stall the agent for ever.
std::atomic<int> g_busyLimitMs{60000};
// Exclusive upper bound of a random pause: 250 gives pauses of 0 to 249 ms.
std::atomic<int> g_busyPauseMs{250};
} // namespace

// A negative limit becomes 0, which means a single attempt without waiting.
void CDBStatement::setBusyLimitMs(int ms)
{
    g_busyLimitMs = ms < 0 ? 0 : ms;
}

int CDBStatement::busyLimitMs()
{
    return g_busyLimitMs;
}

// At least 1, because the random generator in step() needs a positive bound.
void CDBStatement::setBusyPauseMs(int ms)
{
    g_busyPauseMs = ms < 1 ? 1 : ms;
}

int CDBStatement::busyPauseMs()
{
    return g_busyPauseMs;
}

CDBStatement::CDBStatement(CDBConnection *owner, const QByteArray &sql, int id)
    : m_sql(sql), m_owner(owner), m_id(id)
{
}

// Does not take the statement out of the connection's table, so delete it through
// CDBConnection::finalize(), which erases the entry first.
CDBStatement::~CDBStatement()
{
    if (m_handle)
        sqlite3_finalize(m_handle);
}

// SQLite keeps one message per connection, so this may describe a later call made through another
// statement.
const char *CDBStatement::ownerError() const
{
    if (m_owner && m_owner->handle())
        return sqlite3_errmsg(m_owner->handle());
    return "no database connection";
}

QString CDBStatement::errorMessage() const
{
    return QString::fromUtf8(ownerError());
}

// Runs the statement for the first time; a second call fails because m_lastResult is no longer
// SQLITE_OK. True covers both a row and a finished statement without one, and m_columnCount is 0
// in the latter case.
bool CDBStatement::step()
{
    // Empty SQL compiles to SQLITE_OK with a null handle, so both have to be tested.
    if (m_lastResult != SQLITE_OK || !m_handle) {
        std::printf("Error while executing the statement  %d :: %s\n", m_lastResult, ownerError());
        std::fflush(stdout);
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    int rc = sqlite3_step(m_handle);
    // The limit is checked before each pause, so the wait can overrun it: with 60000 and 250, a
    // last pause may end near 60248 ms. Random lengths keep competing processes from retrying in
    // step.
    while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && waited.elapsed() < g_busyLimitMs) {
        const int pause = static_cast<int>(QRandomGenerator::global()->bounded(g_busyPauseMs.load()));
        QThread::msleep(static_cast<unsigned long>(pause));
        rc = sqlite3_step(m_handle);
    }
    m_lastResult = rc;
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::printf("Error while executing the statement  %d :: %s\n", rc, ownerError());
        std::fflush(stdout);
        m_columnCount = 0;
        return false;
    }
    m_columnCount = rc == SQLITE_ROW ? sqlite3_data_count(m_handle) : 0;
    return true;
}

// Does not wait on a busy database as step() does. False means either the end of the rows or an
// error; only the error is printed.
bool CDBStatement::next()
{
    // Stops after SQLITE_DONE, where another sqlite3_step() would run the query again from the
    // start.
    if ((m_lastResult != SQLITE_OK && m_lastResult != SQLITE_ROW) || !m_handle)
        return false;
    const int rc = sqlite3_step(m_handle);
    m_lastResult = rc;
    if (rc == SQLITE_ROW) {
        m_columnCount = sqlite3_data_count(m_handle);
        return true;
    }
    m_columnCount = 0;
    if (rc != SQLITE_DONE) {
        std::printf("Failed getting the next row %d :: %s\n", rc, ownerError());
        std::fflush(stdout);
    }
    return false;
}

// A column can be read only while a row is current. SQL NULL counts as readable: ok is true and
// the value is 0 or empty.
bool CDBStatement::readable(int index, bool *ok) const
{
    const bool valid = m_handle && m_lastResult == SQLITE_ROW && index >= 0 && index < m_columnCount;
    if (ok)
        *ok = valid;
    return valid;
}

bool CDBStatement::bindable() const
{
    return m_lastResult == SQLITE_OK && m_handle;
}

// A failed bind stays in m_lastResult, so later binds and step() fail too, and checking step()
// alone is enough to notice it.
bool CDBStatement::bindResult(int result)
{
    m_lastResult = result;
    return m_lastResult == SQLITE_OK;
}

QString CDBStatement::columnName(int index) const
{
    if (!readable(index))
        return QString();
    return QString::fromUtf8(sqlite3_column_name(m_handle, index));
}

int CDBStatement::columnType(int index) const
{
    // 0 is none of SQLite's type codes, which run from 1 to 5.
    if (!readable(index))
        return 0;
    return sqlite3_column_type(m_handle, index);
}

// Keeps only the low 32 bits, so 4294967297 reads as 1; use columnInt64() for larger values.
int CDBStatement::columnInt(int index, bool *ok) const
{
    return readable(index, ok) ? sqlite3_column_int(m_handle, index) : 0;
}

qint64 CDBStatement::columnInt64(int index, bool *ok) const
{
    return readable(index, ok) ? sqlite3_column_int64(m_handle, index) : 0;
}

double CDBStatement::columnDouble(int index, bool *ok) const
{
    return readable(index, ok) ? sqlite3_column_double(m_handle, index) : 0.0;
}

QString CDBStatement::columnText(int index, bool *ok) const
{
    if (!readable(index, ok))
        return QString();
    // The text has to be fetched before its size, since fetching may convert the value and change
    // the byte count.
    const unsigned char *text = sqlite3_column_text(m_handle, index);
    const int bytes = sqlite3_column_bytes(m_handle, index);
    return QString::fromUtf8(reinterpret_cast<const char *>(text), bytes);
}

QByteArray CDBStatement::columnBlob(int index, bool *ok) const
{
    if (!readable(index, ok))
        return QByteArray();
    const void *data = sqlite3_column_blob(m_handle, index);
    const int bytes = sqlite3_column_bytes(m_handle, index);
    return QByteArray(static_cast<const char *>(data), bytes);
}

// The name includes its prefix, as in ":id". An unknown name gives 0, and binding to index 0 fails
// with SQLITE_RANGE, so a misspelt name shows up at step().
int CDBStatement::parameterIndex(const QString &name) const
{
    if (!bindable())
        return 0;
    return sqlite3_bind_parameter_index(m_handle, name.toUtf8().constData());
}

bool CDBStatement::bindInt(int index, int value)
{
    return bindable() && bindResult(sqlite3_bind_int(m_handle, index, value));
}

bool CDBStatement::bindInt64(int index, qint64 value)
{
    return bindable() && bindResult(sqlite3_bind_int64(m_handle, index, value));
}

bool CDBStatement::bindDouble(int index, double value)
{
    return bindable() && bindResult(sqlite3_bind_double(m_handle, index, value));
}

bool CDBStatement::bindText(int index, const char *utf8, int length)
{
    // An empty text binds as '' rather than NULL.
    return bindable() && bindResult(sqlite3_bind_text(m_handle, index, utf8 ? utf8 : "", utf8 ? length : 0,
                                                      SQLITE_TRANSIENT));
}

// The UTF-8 bytes die on return; this works because SQLITE_TRANSIENT makes SQLite take its own
// copy.
bool CDBStatement::bindText(int index, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return bindText(index, bytes.constData(), bytes.size());
}

// Null data binds SQL NULL, unlike bindText(), which turns it into an empty text.
bool CDBStatement::bindBlob(int index, const void *data, int length)
{
    return bindable() && bindResult(sqlite3_bind_blob(m_handle, index, data, length, SQLITE_TRANSIENT));
}

void CDBStatement::printError(const QString &prefix) const
{
    std::printf("%s Error %d :: %s\n", prefix.toUtf8().constData(), m_lastResult, ownerError());
    std::fflush(stdout);
}
