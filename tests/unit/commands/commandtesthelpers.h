#pragma once
// Shared bits of the command-framework suites (header only: every .cpp beside
// the tests is linked into all test binaries of this folder): the global log
// as records, standard output captured around a call, and a health-log
// stand-in that shows which audit buffer a log line went to.
#include "global/cglobal.h"
#include "hintent/chintent.h"
#include "global/healthlogclient.h"
#include "global/logger.h"
#include "testhelpers.h"

#include <QDir>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

// Readable failure output for Qt texts (found by argument-dependent lookup).
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList &texts, std::ostream *os)
{
    *os << '{';
    for (const QString &text : texts)
        *os << " \"" << text.toStdString() << '"';
    *os << " }";
}

namespace commandtest {

// Starts the global logger (once per case; the case guard closes it).
inline void startLog()
{
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
}

struct LogRecord
{
    QString level;   // "INFO", "WARN", "ERROR", "DEBUG"
    QString message; // the logger's line wrapping undone
};

// Every record of the global log, in order.
inline QList<LogRecord> logRecords()
{
    QList<LogRecord> records;
    if (CGlobal::s_logFile.isEmpty())
        return records;
    static const QRegularExpression start(QStringLiteral("\n(?=\\[(INFO|WARN|ERROR|DEBUG)\\] :: )"));
    // Level, time stamp, source position, message.
    static const QRegularExpression shape(QStringLiteral("^\\[(INFO|WARN|ERROR|DEBUG)\\] :: .*? :: \\[[^\\]]*\\] :: (.*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const QString text = QString::fromUtf8(vektest::readFile(CGlobal::s_logFile));
    for (const QString &chunk : text.split(start)) {
        const QRegularExpressionMatch m = shape.match(chunk);
        if (!m.hasMatch())
            continue;
        QString message = m.captured(2);
        message.remove(QLatin1Char('\n'));
        records.append({m.captured(1), message});
    }
    return records;
}

// The records written after the first `mark` ones.
inline QList<LogRecord> logRecordsSince(int mark)
{
    return logRecords().mid(mark);
}

inline QStringList messagesOf(const QList<LogRecord> &records)
{
    QStringList out;
    for (const LogRecord &r : records)
        out << r.message;
    return out;
}

// The whole log file, line breaks removed (a secret split by the line
// wrapping is found again).
inline QString wholeLog()
{
    if (CGlobal::s_logFile.isEmpty())
        return QString();
    return QString::fromUtf8(vektest::readFile(CGlobal::s_logFile)).remove(QLatin1Char('\n'));
}

// What `body` printed on standard output.
inline std::string captureStdout(const std::function<void()> &body)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// One "parameter" record as the tests compare it.
struct Param
{
    QString name;
    QString value;
    int index;
    bool operator==(const Param &o) const { return name == o.name && value == o.value && index == o.index; }
};

inline std::ostream &operator<<(std::ostream &os, const Param &p)
{
    return os << "(" << p.name.toStdString() << ", '" << p.value.toStdString() << "', " << p.index << ")";
}

// One parameter record as the command line builds it: name, value, no index.
inline HSharedPtr parameterRecord(const char *name, const char *value = "")
{
    HSharedPtr r(new CHIntent());
    r->setString(QStringLiteral("parameter_name"), QString::fromLatin1(name));
    r->setString(QStringLiteral("parameter_value"), QString::fromLatin1(value));
    r->setInt(QStringLiteral("parameter_index"), -1);
    return r;
}

// The "parameter" records of a parameters record, in order; each must hold
// exactly the three members.
inline QList<Param> paramsOf(const HSharedPtr &parameters)
{
    QList<Param> out;
    if (!parameters)
        return out;
    bool ok = false;
    for (const HSharedPtr &r : parameters->getHIntentList(QStringLiteral("parameter"), &ok)) {
        EXPECT_EQ(r->memberNames().size(), 3);
        out.append({r->getString(QStringLiteral("parameter_name"), &ok),
                    r->getString(QStringLiteral("parameter_value"), &ok),
                    r->getInt(QStringLiteral("parameter_index"), &ok)});
    }
    return out;
}

// A controller health log that takes everything; the records it was sent,
// each with the record code it went under.
class RecordingHealthLog : public CHealthLogClient
{
public:
    struct Record
    {
        quint32 code;
        QByteArray payload;
    };
    int InitBlackboxLibrary() override { return 1; }
    void TerminateBlackboxLibrary() override {}
    int AllocateBlackboxClass(const char *) override { return 1; }
    int RegisterBlackboxFeeder(const char *, int, quint32, quint32, quint32 *handle) override
    {
        *handle = 1;
        return 0;
    }
    int UnregisterBlackboxFeeder(quint32) override { return 0; }
    int SetBlackboxFeederCode(quint32, quint32 code) override
    {
        m_code = code;
        return 0;
    }
    int DescribeBlackboxCode(quint32, quint32, const unsigned char *) override { return 0; }
    int DescribeBlackboxField(quint32, quint32, const unsigned char *) override { return 0; }
    int LogBlackboxData(quint32, const unsigned char *data, quint32 size) override
    {
        records.append({m_code, QByteArray(reinterpret_cast<const char *>(data), int(size))});
        return 0;
    }
    // The record codes whose payload holds `text`.
    QList<quint32> codesHolding(const QByteArray &text) const
    {
        QList<quint32> codes;
        for (const Record &r : records) {
            if (r.payload.contains(text))
                codes << r.code;
        }
        return codes;
    }
    QList<Record> records;

private:
    quint32 m_code = 0;
};

} // namespace commandtest
