#pragma once
// Helpers for the crypto suites (header only: every .cpp beside the tests is
// linked into all global test binaries).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "global/cglobal.h"
#include "global/logger.h"
#include "global/opensslloader.h"
#include "testhelpers.h"

namespace cryptotest {

// Starts the global logger so that log lines can be checked.
inline void startLog()
{
    QDir().mkpath(QStringLiteral("/opt/vek/tmp"));
    CGlobal::ensureGlobalLogger(QStringLiteral("vek"));
}

inline QString logText()
{
    if (CGlobal::s_logFile.isEmpty())
        return QString();
    return QString::fromUtf8(vektest::readFile(CGlobal::s_logFile));
}

// Records of the log that carry `level` and contain `text`. The logger wraps
// long records over several lines, so line breaks are ignored on both sides.
inline int countLogLines(int level, const QString &text)
{
    static const QRegularExpression recordStart(QStringLiteral("\n(?=\\[(INFO|WARN|ERROR|DEBUG)\\] :: )"));
    QString wanted = text;
    wanted.remove(QLatin1Char('\n'));
    int n = 0;
    const QStringList records = logText().split(recordStart);
    for (QString record : records) {
        record.remove(QLatin1Char('\n'));
        if (record.startsWith(levelTag(level) + QStringLiteral(" :: ")) && record.contains(wanted))
            ++n;
    }
    return n;
}

// Loads the system's libcrypto through the production search.
inline bool loadSystemCrypto()
{
    setCryptoLibraryDirectories(QStringList());
    return CGlobal::loadCryptoLibrary() == 0;
}

// Runs the openssl command line tool; fails the test when it does not exit 0.
inline QByteArray openssl(const QStringList &args, const QByteArray &input = QByteArray())
{
    QByteArray out, err;
    const int rc = vektest::runProgram(QStringLiteral("openssl"), args, &out, &err, 60000, input);
    EXPECT_EQ(rc, 0) << "openssl " << args.join(QLatin1Char(' ')).toStdString() << ": " << err.toStdString();
    return out;
}

} // namespace cryptotest
