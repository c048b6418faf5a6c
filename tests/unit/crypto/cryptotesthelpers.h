#pragma once
// Shared by the library cryptography tests: the library's debug log caught in
// a file, hex helpers, and the openssl CLI and the simulator's channel crypto
// as references.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace cryptotest {

// Opens the library's debug log at every level into a file of this case and
// closes it again at the end.
class LibraryLog
{
public:
    LibraryLog();
    ~LibraryLog();
    QString text() const;
    int count(const QString &needle) const { return text().count(needle); }

private:
    QTemporaryDir m_dir;
    QString m_path;
};

QByteArray fromHex(const char *hex);
QString toHex(const QByteArray &bytes);

// Runs `openssl args...`, feeding `input`; its exit code, stdout in `out`.
int openssl(const QStringList &args, QByteArray *out = nullptr, const QByteArray &input = QByteArray());

// Runs the simulator's channel crypto script; its output lines as bytes
// (hex decoded). Empty when it failed.
QList<QByteArray> channelPython(const QStringList &args);

} // namespace cryptotest
