/*
 * Gives the cryptography tests something to compare with: the library's own log text, and the
 * output of openssl and a Python script run as child processes. A LibraryLog clears two
 * environment variables before it opens the log.
 */
#include "cryptotesthelpers.h"

#include <QFile>
#include <cstdlib>

#include "support/debuglog.h"
#include "testhelpers.h"

namespace cryptotest {

LibraryLog::LibraryLog() : m_path(m_dir.filePath(QStringLiteral("library.log")))
{
    ::unsetenv("BRELDEBUGLOG");
    ::unsetenv("BRELDEBUGLEVEL");
    kivsrv::DebugLogOpen(nullptr, QFile::encodeName(m_path).constData(), nullptr);
}

LibraryLog::~LibraryLog()
{
    // Runs before m_dir is destroyed, so the log is closed by the time its directory is removed.
    kivsrv::DebugLogClose();
}

QString LibraryLog::text() const
{
    return QString::fromLatin1(vektest::readFile(m_path));
}

QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

QString toHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

int openssl(const QStringList &args, QByteArray *out, const QByteArray &input)
{
    QByteArray err;
    return vektest::runProgram(QStringLiteral("openssl"), args, out, &err, 60000, input);
}

QList<QByteArray> channelPython(const QStringList &args)
{
    const QString script = vektest::sourceDir() + QStringLiteral("/tools/arosim/arosim/channelcrypto.py");
    QByteArray out;
    if (vektest::runProgram(QStringLiteral("python3"), QStringList{script} + args, &out) != 0)
        return {};
    // Each output line becomes one entry, and a successful run without output still gives one
    // empty entry.
    QList<QByteArray> lines;
    for (const QByteArray &line : out.trimmed().split('\n'))
        lines.append(QByteArray::fromHex(line.trimmed()));
    return lines;
}

} // namespace cryptotest
